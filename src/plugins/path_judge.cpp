/*
 * Resolves an absolute path one component at a time and refuses at the first part that fails
 * judgement. Resolve keeps the components still to walk on a stack and the resolved prefix in
 * `at`; JudgePart decides on each part, JudgeHolder on the directory holding the final file.
 * Reasons travel as strings, an empty one meaning a pass. Directory verdicts sit in two maps
 * because a sticky directory may pass on the way down and still fail as a holder.
 */
#include "plugins/path_judge.h"

#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

constexpr int kMaxLinks = 40;  // as the kernel's own limit

std::string ParentOf(const std::string& resolved)
{
    // "/usr/lib" gives "/usr"; "/usr" and "/" both give "/", so ".." at the root stays there.
    const size_t slash = resolved.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : resolved.substr(0, slash);
}

std::string Join(const std::string& directory, const std::string& name)
{
    return directory == "/" ? "/" + name : directory + "/" + name;
}

// The components of `path`, last first, ready to be popped in order.
void PushComponents(const std::string& path, std::vector<std::string>& pending)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        // Empty parts are dropped: "/usr//lib/" pushes "lib" and then "usr", and pop_back yields
        // "usr" first.
        if (end > start)
            parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
}

std::string CannotCheck(const std::string& path, int error)
{
    return "cannot check " + path + ": " + std::strerror(error);
}

ResolvedPath Refused(std::string reason)
{
    ResolvedPath result;
    result.reason = std::move(reason);
    return result;
}

}  // namespace

// A POSIX access control list shows its mask in the group bits: with the
// group write bit set, the list says who may really write.
std::string PathJudge::GroupWriteReason(const std::string& path) const
{
    const std::string group = path + " is writable by its group";
    char buffer[4096];
    ssize_t size = lgetxattr(path.c_str(), "system.posix_acl_access", buffer, sizeof buffer);
    // The signed cast keeps the -1 of a failed call below the header's size.
    if (size < static_cast<ssize_t>(sizeof(posix_acl_xattr_header)))
        return group;  // no list (or one too long to read): the bits are the group's
    bool groupWrites = false;
    for (size_t at = sizeof(posix_acl_xattr_header); at + sizeof(posix_acl_xattr_entry) <= size_t(size);
         at += sizeof(posix_acl_xattr_entry)) {
        posix_acl_xattr_entry entry;
        std::memcpy(&entry, buffer + at, sizeof entry);
        if ((entry.e_perm & ACL_WRITE) == 0)
            continue;
        if (entry.e_tag == ACL_USER && !owners_.Trusts(entry.e_id))
            return path + " is writable by user " + std::to_string(entry.e_id) + " through its access control list";
        // A named group with write access always refuses, whereas a named user passes when
        // trusted.
        if (entry.e_tag == ACL_GROUP)
            return path + " is writable by group " + std::to_string(entry.e_id) + " through its access control list";
        groupWrites = groupWrites || entry.e_tag == ACL_GROUP_OBJ;
    }
    // Empty when the write permission sits only in entries such as the mask or a trusted user's,
    // although the mode shows the group write bit.
    return groupWrites ? group : "";
}

std::string PathJudge::JudgePart(const std::string& path, const struct stat& status, bool passingThrough) const
{
    if (!owners_.Trusts(status.st_uid))
        return path + " is owned by user " + std::to_string(status.st_uid);
    if (S_ISLNK(status.st_mode))
        return "";  // a link cannot be changed, only replaced through its directory
    // A directory of mode 1777 with a trusted owner passes here on the way down; as a holder it
    // falls through to the next test and is refused.
    if (passingThrough && S_ISDIR(status.st_mode) && (status.st_mode & S_ISVTX) != 0)
        return "";
    if ((status.st_mode & S_IWOTH) != 0)
        return path + " is writable by other users";
    if ((status.st_mode & S_IWGRP) != 0)
        return GroupWriteReason(path);
    return "";
}

// The path must already be resolved: lstat does not follow links, and JudgePart passes a link once
// its owner is trusted. Failures are remembered like any other verdict.
std::string PathJudge::JudgeHolder(const std::string& resolvedDirectory)
{
    auto known = holders_.find(resolvedDirectory);
    if (known != holders_.end())
        return known->second;
    struct stat status {};
    std::string reason = lstat(resolvedDirectory.c_str(), &status) != 0 ? CannotCheck(resolvedDirectory, errno)
                                                                       : JudgePart(resolvedDirectory, status, false);
    holders_.emplace(resolvedDirectory, reason);
    return reason;
}

// The root is never a component on the stack, so the loop in Resolve would not judge it.
std::string PathJudge::JudgeRoot()
{
    auto known = passed_.find("/");
    if (known != passed_.end())
        return known->second;
    struct stat status {};
    std::string reason = lstat("/", &status) != 0 ? CannotCheck("/", errno) : JudgePart("/", status, true);
    passed_.emplace("/", reason);
    return reason;
}

ResolvedPath PathJudge::Resolve(const std::string& path)
{
    if (path.empty() || path[0] != '/')
        return Refused(CannotCheck(path, EINVAL));
    std::vector<std::string> pending;
    PushComponents(path, pending);
    std::string at = "/";
    ResolvedPath result;
    if (std::string reason = JudgeRoot(); !reason.empty())
        return Refused(reason);
    result.status.st_mode = S_IFDIR;
    int links = 0;
    while (!pending.empty()) {
        const std::string name = pending.back();
        pending.pop_back();
        if (name == ".")
            continue;
        // `at` contains no links, so cutting off its last component gives the real parent
        // directory.
        if (name == "..") {
            at = ParentOf(at);  // every prefix of `at` has been judged
            continue;
        }
        if (!S_ISDIR(result.status.st_mode) && at != "/")
            return Refused(CannotCheck(at + "/" + name, ENOTDIR));
        const std::string next = Join(at, name);
        auto known = passed_.find(next);
        if (known != passed_.end()) {
            if (!known->second.empty())
                return Refused(known->second);
            at = next;
            // passed_ holds only directories, so the type is known without an lstat; the other
            // status fields are left from an earlier part.
            result.status.st_mode = S_IFDIR;
            continue;
        }
        if (lstat(next.c_str(), &result.status) != 0) {
            const int error = errno;
            if (error != ENOENT)
                return Refused(CannotCheck(next, error));
            // The walk stops at the first absent name: if /opt/x does not exist, /opt/x/y returns
            // /opt/x as its path, judged by /opt.
            result.reason = JudgeHolder(at);
            result.trusted = result.missing = result.reason.empty();
            result.path = next;
            return result;
        }
        std::string reason = JudgePart(next, result.status, true);
        // Only directories are remembered, refused ones included; links and files get a fresh
        // lstat on each walk.
        if (S_ISDIR(result.status.st_mode))
            passed_.emplace(next, reason);
        if (!reason.empty())
            return Refused(reason);
        if (S_ISLNK(result.status.st_mode)) {
            // The count spans the whole walk, so a cycle of links ends at the 41st.
            if (++links > kMaxLinks)
                return Refused(CannotCheck(next, ELOOP));
            // The spare bytes reveal a target that grew after the lstat: for a size of 10 the
            // buffer has 12 bytes, and a length of 12 may be cut short, so it is refused.
            std::vector<char> target(size_t(result.status.st_size) + 2);
            ssize_t length = readlink(next.c_str(), target.data(), target.size());
            if (length < 0 || size_t(length) >= target.size())
                return Refused(CannotCheck(next, length < 0 ? errno : EAGAIN));
            const std::string text(target.data(), size_t(length));
            // The target's parts go on top of what remains: in /a/l/b with l pointing to c/d, the
            // walk goes on with c, d, then b. A relative target starts from `at`, which is still
            // the link's own directory.
            PushComponents(text, pending);
            if (text.empty() || text[0] == '/')
                at = "/";
            result.status.st_mode = S_IFDIR;  // `at` is a directory again
            continue;
        }
        at = next;
    }
    // The way down allowed sticky directories, so the file's own directory is judged again without
    // that exception.
    if (!S_ISDIR(result.status.st_mode) && at != "/") {
        if (std::string reason = JudgeHolder(ParentOf(at)); !reason.empty())
            return Refused(reason);
    }
    result.trusted = true;
    result.path = at;
    return result;
}
