// Whether a plugin library was built with the hardening the core itself is
// built with, judged the way tools/check-hardening.sh judges the core's own
// binaries, from the file alone (nothing of it runs): full RELRO (a
// GNU_RELRO segment and BIND_NOW), the stack protector, fortified calls
// wherever the library calls a C library function that has a fortified
// variant, and a run path without relative entries.
//
// What a symbol check cannot see: whether every object of the library was
// compiled with the flags. The stack protector and the fortified calls show
// as the library's imports, which an object that was (the SDK's own
// library, for one) provides for all; RELRO and BIND_NOW are properties of
// the link and are seen exactly.
#pragma once

#include <string>
#include <vector>

struct HardeningJudgement {
    bool readable = false;       // false: `problem` says why nothing was judged
    std::string problem;
    std::vector<std::string> lacks;  // one entry per missing property, as check-hardening.sh words it
    bool fortifiableCalls = false;   // it calls a function that has a fortified variant
};

// Reads the ELF file at `path`; never throws, a file that is no shared
// object of this build's architecture is not readable.
HardeningJudgement JudgeHardening(const std::string& path);

// The inspector's value for its "hardened" line: "yes (...)", "no: ..." or
// "unknown: ...".
std::string HardeningSummary(const HardeningJudgement& judgement);
