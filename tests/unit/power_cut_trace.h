// The file-system operations a piece of code performs in one directory, as
// the kernel sees them: the code runs in a forked child under ptrace, and
// every create, truncation, write (with its data), flush of a file or of the
// directory, rename and unlink that succeeds on a name in the directory is
// recorded in order. What is recorded is the input of the power-cut model
// (power_cut_states.h).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace powercut {

struct FileOp {
    enum Kind { Create, Truncate, Write, FlushFile, FlushDirectory, Rename, Unlink };
    Kind kind;
    std::string name;  // Create, Rename (from), Unlink
    std::string to;    // Rename
    int inode = -1;    // Create, Truncate, Write, FlushFile
    uint64_t offset = 0;  // Write; Truncate: the new length
    std::string data;  // Write
};

// The directory when the recording began, and what was done to it then.
struct Trace {
    std::map<std::string, int> names;  // name -> inode, regular files only
    std::vector<std::string> contents;  // by inode: content at the start
    std::vector<FileOp> ops;
    std::string error;  // why the recording failed; empty when it worked
};

// Marks, in the recorded child, where the recording begins: what the body
// does before (building a core, chdir into the directory) is not recorded.
void BeginRecording();

// Runs `body` in a forked child whose working directory must be
// `directory` by the time it calls BeginRecording(), and records its
// operations on the files of `directory` until it exits.
Trace RecordFileOperations(const std::string& directory, const std::function<void()>& body);

}  // namespace powercut
