// The groups of end-to-end benchmarks (e2e_benchmarks.cpp). Each starts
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

}  // namespace e2e
