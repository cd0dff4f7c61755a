/*
 * Extracts the dependency names and search paths of an ELF shared object using plain file reads.
 * ReadElfDynamic checks the identification bytes and picks the 32-bit or 64-bit layout; Read then
 * goes from the program headers to the dynamic entries and from those to the string table that
 * holds the names. A failed check or read on the way gives nullopt, not a partial result.
 */
#include "plugins/elf_dynamic.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace {

constexpr size_t kMaxTableBytes = 1 << 20;  // far beyond any real library's tables

#if defined(__x86_64__)
constexpr unsigned char kOwnClass = ELFCLASS64;
constexpr unsigned kOwnMachine = EM_X86_64;
#else
constexpr unsigned char kOwnClass = ELFCLASS32;
constexpr unsigned kOwnMachine = EM_386;
#endif

// Each struct bundles the record types of one ELF class, so that Read and FileOffset are written
// once for both.
struct Elf64 {
    using Ehdr = Elf64_Ehdr;
    using Phdr = Elf64_Phdr;
    using Dyn = Elf64_Dyn;
};
struct Elf32 {
    using Ehdr = Elf32_Ehdr;
    using Phdr = Elf32_Phdr;
    using Dyn = Elf32_Dyn;
};

// The file, its first page read at once: the headers of a library sit
// there, so most reads cost no system call.
class File {
public:
    // With O_NOFOLLOW the open fails when the last path component is a symbolic link, so callers
    // must pass a resolved path.
    explicit File(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW))
    {
        ssize_t length = fd_ >= 0 ? pread(fd_, head_, sizeof head_, 0) : -1;
        headLength_ = length > 0 ? size_t(length) : 0;
    }
    ~File() { if (fd_ >= 0) close(fd_); }
    // A copy would close the same descriptor a second time.
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    bool Read(void* into, size_t size, uint64_t offset) const
    {
        // Subtracting avoids the overflow that offset + size could have with values taken from the
        // file. With 4096 bytes held, 96 bytes at offset 4000 come from memory, and 97 need a
        // pread.
        if (offset <= headLength_ && size <= headLength_ - offset) {
            std::memcpy(into, head_ + offset, size);
            return true;
        }
        // A short read counts as failure, so a truncated file never leaves a partly filled table
        // in use.
        return fd_ >= 0 && size <= kMaxTableBytes && pread(fd_, into, size, off_t(offset)) == ssize_t(size);
    }
    bool IsOpen() const { return fd_ >= 0; }

private:
    int fd_;
    char head_[4096];
    size_t headLength_ = 0;
};

// The file offset of a virtual address, through the segment that maps it.
template <class Elf>
std::optional<uint64_t> FileOffset(const std::vector<typename Elf::Phdr>& segments, uint64_t address)
{
    // The bound is p_filesz because memory past it is not backed by the file. For a segment with
    // p_vaddr 0x2000 and p_offset 0x1000, address 0x2100 gives offset 0x1100.
    for (const auto& segment : segments)
        if (segment.p_type == PT_LOAD && address >= segment.p_vaddr && address < segment.p_vaddr + segment.p_filesz)
            return address - segment.p_vaddr + segment.p_offset;
    return std::nullopt;
}

std::string StringAt(const std::vector<char>& table, uint64_t offset)
{
    if (offset >= table.size())
        return "";
    // The table need not end in a null byte, so the scan is limited to the bytes that remain after
    // the offset.
    return std::string(&table[offset], strnlen(&table[offset], table.size() - offset));
}

template <class Elf>
std::optional<ElfDynamic> Read(const File& file, const typename Elf::Ehdr& header)
{
    // Sizes come from the file: each is bounded before anything is allocated for it.
    if (header.e_type != ET_DYN || header.e_phentsize != sizeof(typename Elf::Phdr) ||
        header.e_phnum * sizeof(typename Elf::Phdr) > kMaxTableBytes)
        return std::nullopt;
    std::vector<typename Elf::Phdr> segments(header.e_phnum);
    if (!file.Read(segments.data(), segments.size() * sizeof(typename Elf::Phdr), header.e_phoff))
        return std::nullopt;
    std::vector<typename Elf::Dyn> dynamic;
    for (const auto& segment : segments)
        if (segment.p_type == PT_DYNAMIC) {
            if (segment.p_filesz > kMaxTableBytes)
                return std::nullopt;
            // The division rounds down, dropping an incomplete entry at the end.
            dynamic.resize(segment.p_filesz / sizeof(typename Elf::Dyn));
            if (!file.Read(dynamic.data(), dynamic.size() * sizeof(typename Elf::Dyn), segment.p_offset))
                return std::nullopt;
        }
    // The string table is located in a pass of its own, because names are stored as offsets into
    // it and may be listed before DT_STRTAB.
    uint64_t tableAddress = 0, tableSize = 0;
    for (const auto& entry : dynamic) {
        if (entry.d_tag == DT_STRTAB)
            tableAddress = entry.d_un.d_ptr;
        if (entry.d_tag == DT_STRSZ)
            tableSize = entry.d_un.d_val;
    }
    ElfDynamic result;
    result.sameMachine = header.e_ident[EI_CLASS] == kOwnClass && header.e_machine == kOwnMachine;
    // A shared object without dynamic entries is still a valid result, with no names and no search
    // paths.
    if (dynamic.empty())
        return result;
    // DT_STRTAB holds a virtual address, which has to be translated before the file can be read
    // there.
    std::optional<uint64_t> tableOffset = FileOffset<Elf>(segments, tableAddress);
    if (!tableOffset || tableSize > kMaxTableBytes)
        return std::nullopt;
    std::vector<char> table(tableSize);
    if (!file.Read(table.data(), table.size(), *tableOffset))
        return std::nullopt;
    for (const auto& entry : dynamic) {
        if (entry.d_tag == DT_NEEDED)
            result.needed.push_back(StringAt(table, entry.d_un.d_val));
        else if (entry.d_tag == DT_RUNPATH)
            result.runpath = StringAt(table, entry.d_un.d_val);
        else if (entry.d_tag == DT_RPATH)
            result.rpath = StringAt(table, entry.d_un.d_val);
        else if (entry.d_tag == DT_NULL)
            break;
    }
    return result;
}

}  // namespace

std::optional<ElfDynamic> ReadElfDynamic(const std::string& path)
{
    File file(path);
    Elf64_Ehdr header{};
    // Only e_ident is read at first: its layout is the same in both classes, and it tells which
    // header follows.
    if (!file.IsOpen() || !file.Read(&header, EI_NIDENT, 0) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_DATA] != ELFDATA2LSB)
        return std::nullopt;
    if (header.e_ident[EI_CLASS] == ELFCLASS64)
        return file.Read(&header, sizeof header, 0) ? Read<Elf64>(file, header) : std::nullopt;
    // The 32-bit header has narrower fields, so it is read again from offset 0 into its own type.
    Elf32_Ehdr small{};
    if (header.e_ident[EI_CLASS] == ELFCLASS32 && file.Read(&small, sizeof small, 0))
        return Read<Elf32>(file, small);
    return std::nullopt;
}
