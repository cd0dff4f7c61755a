#include "plugins/loader_cache.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

const char kCacheFile[] = "/etc/ld.so.cache";
const char kMagic[] = "glibc-ld.so.cache1.1";

// The layout the C library's ldconfig writes (its cache_file_new).
struct CacheHeader {
    char magic[sizeof kMagic - 1];
    uint32_t libraries;
    uint32_t stringBytes;
    uint8_t flags;
    uint8_t padding[3];
    uint32_t extensionOffset;
    uint32_t unused[3];
};
struct CacheEntry {
    int32_t flags;
    uint32_t key, value;  // offsets of the name and the path from the file's start
    uint32_t osVersion;
    uint64_t hardwareCaps;
};
static_assert(sizeof(CacheHeader) == 48 && sizeof(CacheEntry) == 24, "ldconfig's layout");

constexpr int32_t kTypeMask = 0x00ff, kElfLibc6 = 0x0003, kRequiredMask = 0xff00;
#if defined(__x86_64__)
constexpr int32_t kOwnKind = 0x0300;  // x86-64 libraries
#else
constexpr int32_t kOwnKind = 0x0000;  // 32-bit x86 ones
#endif

std::string StringAt(const std::vector<char>& file, uint32_t offset)
{
    if (offset >= file.size())
        return "";
    return std::string(&file[offset], strnlen(&file[offset], file.size() - offset));
}

}  // namespace

void LoaderCache::Read()
{
    read_ = true;
    std::ifstream in(kCacheFile, std::ios::binary);
    const std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    CacheHeader header{};
    if (file.size() < sizeof header)
        return;
    std::memcpy(&header, file.data(), sizeof header);
    if (std::memcmp(header.magic, kMagic, sizeof header.magic) != 0 ||
        header.libraries > (file.size() - sizeof header) / sizeof(CacheEntry))
        return;
    for (uint32_t i = 0; i < header.libraries; ++i) {
        CacheEntry entry{};
        std::memcpy(&entry, file.data() + sizeof header + i * sizeof entry, sizeof entry);
        // Entries for a processor level live in glibc-hwcaps subdirectories,
        // which the search of each directory covers; the plain entry counts.
        if ((entry.flags & kTypeMask) != kElfLibc6 || (entry.flags & kRequiredMask) != kOwnKind ||
            entry.hardwareCaps != 0)
            continue;
        paths_.emplace(StringAt(file, entry.key), StringAt(file, entry.value));
    }
}

std::optional<std::string> LoaderCache::Find(const std::string& name)
{
    if (!read_)
        Read();
    auto found = paths_.find(name);
    if (found == paths_.end() || found->second.empty())
        return std::nullopt;
    return found->second;
}
