// End-to-end benchmarks of the real core process, each beside its bare
// reference in the same run, printed one figure a line:
//   <name> TAB <value> TAB <unit>
// A name ending in "/bare" (or "/plain", "/dlopen") is the reference, one
// ending in ":ratio" the core's figure divided by it.
//   bench_e2e [--core PATH] [--smoke] [--only GROUP[,GROUP...]]
// --core      the core executable to measure (default: this tree's)
// --smoke     every benchmark once with a fiftieth of the work (CI)
// --only      queued, queued-latency, sockets, log, broadcast, startup, resident
// tools/bench-ab.sh runs it for two revisions of the core alternately.
#include <cstdio>
#include <cstring>
#include <exception>
#include <set>
#include <sstream>
#include <string>

#include "e2e_benchmarks.h"

int main(int argc, char** argv)
{
    e2e::Options options;
    options.core = DVR_CORE_EXE;
    std::set<std::string> groups;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--smoke") {
            options.smoke = true;
        } else if (arg == "--core" && i + 1 < argc) {
            options.core = argv[++i];
        } else if (arg == "--only" && i + 1 < argc) {
            std::stringstream list(argv[++i]);
            for (std::string group; std::getline(list, group, ',');)
                groups.insert(group);
        } else {
            std::fprintf(stderr, "usage: %s [--core PATH] [--smoke] [--only GROUP,...]\n", argv[0]);
            return 2;
        }
    }
    try {
        for (const e2e::Group& group : e2e::Groups())
            if (groups.empty() || groups.count(group.name) != 0)
                group.run(options);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "benchmark failed: %s\n", error.what());
        return 1;
    }
    return 0;
}
