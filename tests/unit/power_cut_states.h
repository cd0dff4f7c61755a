// Every state of a directory that a power cut during a recorded run may
// leave on the disk, under this persistence model:
//
// 1. What a flush covers is on the disk: a file's truncations and writes
//    before an fsync or fdatasync of that file, and the directory's entries
//    (creates, renames, unlinks) before an fsync of the directory. Nothing
//    else is certain.
// 2. Of the operations not covered, any may be lost, and they may be lost
//    out of order: a later one on the disk, an earlier one not.
// 3. Operations on one name reach the disk in their order: a rename or an
//    unlink of an entry whose creation (or earlier move) was lost is lost
//    with it. A rename itself is atomic: the target name holds the old file
//    or the new one, never neither.
// 4. A write not covered by a flush may be torn at any 512-byte boundary of
//    the file: a prefix of it up to the boundary is on the disk, and the
//    rest is missing (the file ends there) or reads as zeros (its size got
//    there, its data did not).
// 5. The files present when the recording began are on the disk.
#pragma once

#include <map>
#include <set>
#include <string>

#include "power_cut_trace.h"

namespace powercut {

// name -> content of each file in the directory.
using DirectoryState = std::map<std::string, std::string>;

// The distinct states a power cut at any point of the trace (before its
// first operation, between any two, or after the last) may leave.
std::set<DirectoryState> PowerCutStates(const Trace& trace);

// The state at the end of the trace, everything on the disk.
DirectoryState FinalState(const Trace& trace);

}  // namespace powercut
