#include "safe_file.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace xml {

namespace {

std::string WithErrno(const char* what)
{
    return std::string(what) + " " + std::to_string(errno);
}

// One write(2) of the whole text, so that a short count is seen as such and
// an error is seen where it happens. The file is flushed to stable storage
// before it may replace the old version: a rename that reaches the disk
// before the data would leave an empty or partial file after a power cut.
std::string WritePendingFile(const std::string& pending, const std::string& text)
{
    // A name left by an interrupted save, or put there by someone else in a
    // directory others may write, is removed, never written through: the
    // file is created afresh and a link in its place is not followed. Mode
    // 0666 less the creation mask, like fopen(..., "wb").
    ::unlink(pending.c_str());
    const int fd = ::open(pending.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        return WithErrno("create error");
    }
    std::string message;
    ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
        message = WithErrno("write error");
        written = 0;
    } else if (::fsync(fd) != 0) {
        message = WithErrno("write error");
    }
    if (::close(fd) != 0 && message.empty()) {
        message = WithErrno("close error");
    }
    if (message.empty() && static_cast<std::size_t>(written) != text.size()) {
        message = "only wrote " + std::to_string(written) + " of " + std::to_string(text.size()) + " bytes";
    }
    return message;
}

void SyncDirectoryOf(const std::string& path);

bool SwapIn(const std::string& path, const std::string& pending, const std::string& backup)
{
    if (::unlink(backup.c_str()) != 0 && errno != ENOENT) {
        ::unlink(pending.c_str());
        return false;
    }
    if (std::rename(path.c_str(), backup.c_str()) != 0 && errno != ENOENT) {
        ::unlink(pending.c_str());
        return false;
    }
    if (std::rename(pending.c_str(), path.c_str()) != 0) {
        ::unlink(pending.c_str());
        std::rename(backup.c_str(), path.c_str());
        return false;
    }
    // The renames reach the disk before the removal of the backup: else a
    // power cut could keep the removal, lose the renames and leave neither
    // version under either name.
    SyncDirectoryOf(path);
    ::unlink(backup.c_str());
    return true;
}

// Makes the directory's changes so far durable. The renames are made
// whatever this returns, so a failure here is not reported.
void SyncDirectoryOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    const std::string directory =
        slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace

std::string SaveTextSafely(const std::string& path, const std::string& text)
{
    const std::string pending = path + ".pending";
    std::string message = WritePendingFile(pending, text);
    if (!message.empty()) {
        ::unlink(pending.c_str());
        return message;
    }
    if (!SwapIn(path, pending, path + ".bak")) {
        return "xml file swap failed";
    }
    SyncDirectoryOf(path);
    return "";
}

}  // namespace xml
