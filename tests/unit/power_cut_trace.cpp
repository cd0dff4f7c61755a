// The ptrace recorder behind RecordFileOperations: it stops the child at
// every system call's entry and exit, and at the exit of a call that
// succeeded on a file of the directory turns it into FileOps, keeping its
// own account of names, inodes, descriptors and file positions.
#include "power_cut_trace.h"

#include "traced_child.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace powercut {

namespace {

// The registers at one stop. `result` means something only at the exit, where the kernel reports a
// failure as a negative number.
struct Call {
    long number;
    unsigned long args[6];
    long result;
};

#if defined(__x86_64__)
// orig_rax keeps the call's number, while rax is overwritten by the result. The fourth argument is
// in r10, not rcx as in a function call, because the syscall instruction overwrites rcx.
Call ReadCall(const user_regs_struct& r)
{
    return {static_cast<long>(r.orig_rax), {r.rdi, r.rsi, r.rdx, r.r10, r.r8, r.r9}, static_cast<long>(r.rax)};
}
#elif defined(__i386__)
Call ReadCall(const user_regs_struct& r)
{
    return {r.orig_eax,
            {static_cast<unsigned long>(r.ebx), static_cast<unsigned long>(r.ecx), static_cast<unsigned long>(r.edx),
             static_cast<unsigned long>(r.esi), static_cast<unsigned long>(r.edi), static_cast<unsigned long>(r.ebp)},
            r.eax};
}
#else
#error "only x86 targets are traced"
#endif

// Follows the child's view of the directory: names_ says which inode a name has now, files_ which
// inode a descriptor writes to and where. Descriptors hold inodes rather than names, so a write
// after a rename still reaches the right file. The first error is kept, and recording goes on
// after it.
class Recorder {
public:
    Recorder(pid_t pid, std::string directory, Trace& trace)
        : pid_(pid), directory_(std::move(directory)), trace_(trace)
    {
    }

    // The regular files of the directory become the starting inodes.
    void ReadStartingFiles()
    {
        DIR* dir = opendir(directory_.c_str());
        if (dir == nullptr) {
            trace_.error = "cannot list " + directory_;
            return;
        }
        while (const dirent* entry = readdir(dir)) {
            const std::string path = directory_ + "/" + entry->d_name;
            struct stat info;
            // lstat does not follow links, so a symbolic link is left out even if it points to a
            // regular file; "." and ".." drop out here too.
            if (lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
                std::ifstream in(path, std::ios::binary);
                std::ostringstream text;
                text << in.rdbuf();
                names_[entry->d_name] = NewInode(text.str());
            }
        }
        closedir(dir);
        // A copy: names_ changes with the calls that follow, while the trace keeps the names of
        // the start.
        trace_.names = names_;
    }

    // One system call, seen at its exit with the arguments of its entry.
    void Handle(const Call& c)
    {
        switch (c.number) {
#ifdef SYS_open
        case SYS_open: Opened(AT_FDCWD, c.args[0], static_cast<int>(c.args[1]), c.result); break;
#endif
#ifdef SYS_creat
        case SYS_creat: Opened(AT_FDCWD, c.args[0], O_CREAT | O_WRONLY | O_TRUNC, c.result); break;
#endif
        case SYS_openat: Opened(static_cast<int>(c.args[0]), c.args[1], static_cast<int>(c.args[2]), c.result); break;
        // Only as many bytes as the kernel accepted are read: a write of 1000 that returns 600 is
        // recorded with 600. A failed call gives empty data, which Wrote ignores.
        case SYS_write: Wrote(static_cast<int>(c.args[0]), ReadMemory(c.args[1], Positive(c.result)), -1); break;
        case SYS_pwrite64: Wrote(static_cast<int>(c.args[0]), ReadMemory(c.args[1], Positive(c.result)), PwriteOffset(c)); break;
        case SYS_writev: Wrote(static_cast<int>(c.args[0]), ReadVector(c.args[1], static_cast<int>(c.args[2]), Positive(c.result)), -1); break;
        case SYS_lseek: Seeked(static_cast<int>(c.args[0]), c.result); break;
#ifdef SYS__llseek
        // This call returns only 0 or an error; the new position is in the child's memory, at the
        // address in its fourth argument.
        case SYS__llseek: Seeked(static_cast<int>(c.args[0]), c.result == 0 ? ReadOffsetAt(c.args[3]) : -1); break;
#endif
        case SYS_ftruncate: Truncated(static_cast<int>(c.args[0]), c.args[1], c.result); break;
#ifdef SYS_ftruncate64
        // A 32-bit child passes the length in two halves, low word first: 0 and 1 mean 4294967296.
        case SYS_ftruncate64: Truncated(static_cast<int>(c.args[0]), c.args[1] | (uint64_t(c.args[2]) << 32), c.result); break;
#endif
        case SYS_fsync:
        case SYS_fdatasync: Flushed(static_cast<int>(c.args[0]), c.result); break;
        // Linux frees the descriptor even when close reports an error such as EINTR, so the result
        // is not looked at. A stale entry would charge writes to the old inode once the number is
        // reused for a file elsewhere.
        case SYS_close: files_.erase(static_cast<int>(c.args[0])); break;
#ifdef SYS_rename
        case SYS_rename: Renamed(AT_FDCWD, c.args[0], AT_FDCWD, c.args[1], c.result); break;
#endif
        case SYS_renameat:
        case SYS_renameat2:
            Renamed(static_cast<int>(c.args[0]), c.args[1], static_cast<int>(c.args[2]), c.args[3], c.result);
            break;
#ifdef SYS_unlink
        case SYS_unlink: Unlinked(AT_FDCWD, c.args[0], c.result); break;
#endif
        case SYS_unlinkat: Unlinked(static_cast<int>(c.args[0]), c.args[1], c.result); break;
        case SYS_pwritev:
        case SYS_pwritev2:
        case SYS_fallocate:
        case SYS_dup:
        case SYS_dup2:
        case SYS_dup3:
        case SYS_copy_file_range:
        case SYS_sendfile:
            // Setting the error keeps an incomplete trace from passing for a whole one. A
            // duplicated descriptor, for one, shares its file position with the original, which
            // the separate positions in files_ cannot express.
            if (files_.count(static_cast<int>(c.args[0])) && trace_.error.empty())
                trace_.error = "call " + std::to_string(c.number) + " on a recorded file is not modelled";
            break;
        default: break;
        }
    }

private:
    struct OpenFile {
        int inode;  // -1: the directory itself
        uint64_t position;
    };

    static size_t Positive(long result) { return result > 0 ? static_cast<size_t>(result) : 0; }

    // An inode here is an index into trace_.contents, not the file system's number. It is never
    // reused, so operations on a file whose name is gone stay apart from those on a new file of
    // that name.
    int NewInode(const std::string& content)
    {
        trace_.contents.push_back(content);
        return static_cast<int>(trace_.contents.size()) - 1;
    }

    void Add(FileOp::Kind kind, std::string name = "", std::string to = "", int inode = -1, uint64_t offset = 0,
             std::string data = "")
    {
        trace_.ops.push_back({kind, std::move(name), std::move(to), inode, offset, std::move(data)});
    }

    std::string ReadMemory(unsigned long address, size_t length)
    {
        std::string data(length, '\0');
        if (length == 0)
            return data;
        struct iovec local = {data.data(), length}, remote = {reinterpret_cast<void*>(address), length};
        // The child is stopped during the read. After a failed or short read the missing bytes
        // stay zero, and the error marks the trace as unusable.
        if (process_vm_readv(pid_, &local, 1, &remote, 1, 0) != static_cast<ssize_t>(length) && trace_.error.empty())
            trace_.error = "cannot read the child's memory";
        return data;
    }

    std::string ReadString(unsigned long address)
    {
        std::string text;
        // Reads byte by byte, because a longer read could run past the string into memory that is
        // not mapped. A failed read yields a zero byte and so ends the loop.
        for (size_t at = 0; at < 4096; ++at) {
            const char c = ReadMemory(address + at, 1)[0];
            if (c == '\0')
                break;
            text += c;
        }
        return text;
    }

    // The iovec array lies in the child's memory as well, so each entry is fetched before the
    // buffer it points to. `total` is what the kernel wrote: with buffers of 10 and 20 bytes and a
    // result of 15, the second gives only 5.
    std::string ReadVector(unsigned long address, int count, size_t total)
    {
        std::string data;
        for (int i = 0; i < count && data.size() < total; ++i) {
            const std::string entry = ReadMemory(address + i * sizeof(struct iovec), sizeof(struct iovec));
            struct iovec vector;
            std::memcpy(&vector, entry.data(), sizeof vector);
            const size_t take = std::min(vector.iov_len, total - data.size());
            data += ReadMemory(reinterpret_cast<unsigned long>(vector.iov_base), take);
        }
        return data;
    }

    long long ReadOffsetAt(unsigned long address)
    {
        long long offset = 0;
        const std::string bytes = ReadMemory(address, sizeof offset);
        std::memcpy(&offset, bytes.data(), sizeof offset);
        return offset;
    }

    static long long PwriteOffset(const Call& c)
    {
        // With 4-byte registers the offset comes in two, low word first. It is not negative for a
        // call that succeeded, so Wrote cannot mistake it for its -1.
        if (sizeof(long) == 4)
            return static_cast<long long>(c.args[3] | (uint64_t(c.args[4]) << 32));
        return static_cast<long long>(c.args[3]);
    }

    // The name in the directory that a path names, "." for the directory
    // itself, or "" for anything else.
    std::string NameOf(int dirfd, const std::string& path) const
    {
        // Paths are compared as text, with no links or ".." resolved. For the directory "/tmp/d",
        // "/tmp/d/a" gives "a", "/tmp/d/sub/a" gives "", and "/tmp/dx/a" gives "" because the
        // slash is part of the comparison.
        std::string rest;
        if (!path.empty() && path[0] == '/') {
            if (path == directory_)
                return ".";
            if (path.compare(0, directory_.size() + 1, directory_ + "/") != 0)
                return "";
            rest = path.substr(directory_.size() + 1);
        } else if (dirfd == AT_FDCWD) {
            rest = path;  // the child works in the directory
        } else {
            const auto file = files_.find(dirfd);
            // A relative path counts only if its descriptor was opened on the directory itself.
            if (file == files_.end() || file->second.inode != -1)
                return "";
            rest = path;
        }
        if (rest.empty() || rest == ".")
            return ".";
        return rest.find('/') == std::string::npos ? rest : "";
    }

    void Opened(int dirfd, unsigned long pathAddress, int flags, long fd)
    {
        if (fd < 0)
            return;
        const std::string name = NameOf(dirfd, ReadString(pathAddress));
        if (name == ".") {
            // Kept so that an fsync of this descriptor is recorded as a directory flush and paths
            // relative to it can be resolved.
            files_[static_cast<int>(fd)] = {-1, 0};
            return;
        }
        if (name.empty())
            return;
        auto found = names_.find(name);
        // The open succeeded, so a name not known yet is taken as created by this call, whatever
        // the flags say. It starts empty and needs no Truncate.
        if (found == names_.end()) {
            const int inode = NewInode("");
            names_[name] = inode;
            Add(FileOp::Create, name, "", inode);
            found = names_.find(name);
        } else if ((flags & O_TRUNC) != 0 && (flags & O_ACCMODE) != O_RDONLY) {
            Add(FileOp::Truncate, "", "", found->second, 0);
        }
        // An appending write goes to the end of the file, not to the position tracked here.
        if ((flags & O_APPEND) != 0 && trace_.error.empty())
            trace_.error = "appending writes are not modelled";
        files_[static_cast<int>(fd)] = {found->second, 0};
    }

    // A negative offset means the write goes to the descriptor's position and moves it: 50 bytes
    // at position 100 are recorded at 100 and leave it at 150. A write with its own offset leaves
    // the position alone.
    void Wrote(int fd, const std::string& data, long long offset)
    {
        const auto file = files_.find(fd);
        if (file == files_.end() || file->second.inode < 0 || data.empty())
            return;
        const uint64_t at = offset >= 0 ? static_cast<uint64_t>(offset) : file->second.position;
        Add(FileOp::Write, "", "", file->second.inode, at, data);
        if (offset < 0)
            file->second.position = at + data.size();
    }

    // Takes the position the kernel arrived at, so it need not know what the seek was relative to.
    void Seeked(int fd, long long position)
    {
        const auto file = files_.find(fd);
        if (file != files_.end() && position >= 0)
            file->second.position = static_cast<uint64_t>(position);
    }

    void Truncated(int fd, uint64_t length, long result)
    {
        const auto file = files_.find(fd);
        if (result == 0 && file != files_.end() && file->second.inode >= 0)
            Add(FileOp::Truncate, "", "", file->second.inode, length);
    }

    // A failed flush is left out, since the model takes a recorded one as proof that the data is
    // on the disk. It counts for the inode, whichever descriptor wrote the data.
    void Flushed(int fd, long result)
    {
        const auto file = files_.find(fd);
        if (result != 0 || file == files_.end())
            return;
        if (file->second.inode < 0)
            Add(FileOp::FlushDirectory);
        else
            Add(FileOp::FlushFile, "", "", file->second.inode);
    }

    void Renamed(int fromDir, unsigned long fromAddress, int toDir, unsigned long toAddress, long result)
    {
        const std::string from = NameOf(fromDir, ReadString(fromAddress));
        const std::string to = NameOf(toDir, ReadString(toAddress));
        if (result != 0 || from.empty() || to.empty() || from == "." || to == ".")
            return;
        const auto found = names_.find(from);
        if (found == names_.end())
            return;
        // A file that `to` named before loses its name only; its inode, content and open
        // descriptors stay.
        names_[to] = found->second;
        names_.erase(from);
        Add(FileOp::Rename, from, to);
    }

    void Unlinked(int dirfd, unsigned long pathAddress, long result)
    {
        const std::string name = NameOf(dirfd, ReadString(pathAddress));
        // The erase must come last, so that a failed call leaves the name in place. A name that
        // was not recorded adds no operation.
        if (result == 0 && !name.empty() && name != "." && names_.erase(name) > 0)
            Add(FileOp::Unlink, name);
    }

    pid_t pid_;
    std::string directory_;
    Trace& trace_;
    std::map<std::string, int> names_;
    std::map<int, OpenFile> files_;
};

}  // namespace

// The stop raised here is what the parent waits for first. A body that ends without it makes the
// recording fail.
void BeginRecording() { tracedchild::BeginTracing(); }

Trace RecordFileOperations(const std::string& directory, const std::function<void()>& body)
{
    Trace trace;
    std::unique_ptr<Recorder> recorder;
    // Lives outside the callback to carry the number and arguments from the entry stop to the exit
    // stop, where only the result is taken from the registers.
    Call entry{};
    const auto end = tracedchild::TraceSystemCalls(
        body,
        [&](pid_t pid) {
            // Runs while the child is stopped in BeginRecording(), so the starting files are read
            // before its first recorded call.
            recorder = std::make_unique<Recorder>(pid, directory, trace);
            recorder->ReadStartingFiles();
        },
        [&](pid_t pid, bool entering) {
            user_regs_struct regs;
            ptrace(PTRACE_GETREGS, pid, nullptr, &regs);
            const Call call = ReadCall(regs);
            if (entering) {
                entry = call;
            } else {
                entry.result = call.result;
                recorder->Handle(entry);
            }
            return true;
        });
    // An error found earlier says more and is kept. A child that exits with a status other than 0
    // also counts as failed.
    if (end != tracedchild::TraceEnd::Exited && trace.error.empty())
        trace.error = "the recorded child failed";
    return trace;
}

}  // namespace powercut
