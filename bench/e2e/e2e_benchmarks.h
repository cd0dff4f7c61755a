// The groups of end-to-end benchmarks. Each starts
// the core it needs, prints its figures and throws on a failure: a core
// that does not start, a refused event, a report that never comes.
#pragma once

#include <string>
#include <vector>

namespace e2e {

struct Options {
    std::string core;
    bool smoke = false;
};

struct Group {
    const char* name;
    void (*run)(const Options&);
};

const std::vector<Group>& Groups();

// The groups, in the order they run.
void Queued(const Options& options);         // queued_benchmarks.cpp
void QueuedLatency(const Options& options);
void Sockets(const Options& options);        // link_benchmarks.cpp
void Log(const Options& options);            // plugin_call_benchmarks.cpp
void Broadcast(const Options& options);
void Startup(const Options& options);        // startup_benchmarks.cpp
void Resident(const Options& options);       // queued_benchmarks.cpp

}  // namespace e2e
