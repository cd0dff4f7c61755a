/*
 * Reads a whole library into memory and walks its ELF tables there, without loading or running it.
 * JudgeHardening first settles that the file is a shared object for this build, because the
 * readers after it dereference the ELF header unchecked. The program headers, dynamic entries and
 * symbols then add to one Findings, which becomes the list of lacking properties only when nothing
 * was damaged. HardeningSummary turns that judgement into one line of text.
 */
#include "plugin_hardening.h"

#include <elf.h>
#include <link.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

namespace {

// The whole file is held in memory at once, so this also bounds the allocation: 512 * 1,048,576 =
// 536,870,912 bytes.
constexpr std::streamoff kLargestLibrary = 512LL << 20;

// C library functions that have a fortified __*_chk variant, from
// tools/fortifiable.txt (the list check-hardening.sh reads).
const std::set<std::string> kFortifiable = {
#include "fortifiable.inc"
};

// The file's bytes, read through bounds-checked views: a damaged file gives
// null views and empty names, never a read outside it.
class ElfFile {
public:
    explicit ElfFile(std::vector<char> bytes) : bytes_(std::move(bytes)) {}

    // The pointer leads into bytes_, so it is valid only while this ElfFile lives. A count of 0
    // gives a non-null pointer as long as the offset is not past the end.
    template <typename T>
    const T* At(uint64_t offset, uint64_t count = 1) const
    {
        // Dividing the remaining bytes avoids the overflow that count * sizeof(T) could have with
        // counts taken from the file. With 100 bytes, offset 40 and a 64-byte T, 60 / 64 is 0, so
        // even one element is refused.
        if (offset > bytes_.size() || count > (bytes_.size() - offset) / sizeof(T))
            return nullptr;
        return reinterpret_cast<const T*>(bytes_.data() + offset);
    }
    const ElfW(Ehdr)* Header() const { return At<ElfW(Ehdr)>(0); }
    // Needs a file whose Header() is not null, which JudgeHardening establishes before any section
    // is looked up.
    const ElfW(Shdr)* Section(uint32_t index) const
    {
        const ElfW(Ehdr)* header = Header();
        if (index >= header->e_shnum || header->e_shentsize != sizeof(ElfW(Shdr)))
            return nullptr;
        return At<ElfW(Shdr)>(header->e_shoff + uint64_t{index} * sizeof(ElfW(Shdr)));
    }
    // The NUL-terminated name at `offset` of string table section `table`.
    std::string String(uint32_t table, uint64_t offset) const
    {
        const ElfW(Shdr)* strings = Section(table);
        if (strings == nullptr || offset >= strings->sh_size)
            return "";
        const char* text = At<char>(strings->sh_offset + offset, strings->sh_size - offset);
        // strnlen stops at the end of the table, so a last name without its NUL is still bounded.
        return text != nullptr ? std::string(text, strnlen(text, strings->sh_size - offset)) : "";
    }

private:
    std::vector<char> bytes_;
};

bool IsSharedObjectOfThisBuild(const ElfW(Ehdr)* header)
{
    // The null test comes first: a file shorter than an ELF header, an empty one included, has no
    // header to compare.
    return header != nullptr && std::memcmp(header->e_ident, ELFMAG, SELFMAG) == 0 &&
           header->e_ident[EI_CLASS] == (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32) &&
           header->e_type == ET_DYN && header->e_machine == (sizeof(void*) == 8 ? EM_X86_64 : EM_386);
}

// The flags start false and are only ever or-ed in, so the order in which sections are read does
// not matter.
struct Findings {
    // Only the pointer is kept, so callers pass string literals.
    const char* damage = nullptr;  // what could not be read, if anything
    bool relro = false, bindNow = false, stackProtector = false, fortified = false, fortifiable = false;
    std::vector<std::string> runPath;
};

// The first thing found unreadable is the one reported.
void Damaged(Findings& found, const char* what)
{
    if (found.damage == nullptr)
        found.damage = what;
}

void ReadSegments(const ElfFile& file, Findings& found)
{
    const ElfW(Ehdr)* header = file.Header();
    const ElfW(Phdr)* segments = file.At<ElfW(Phdr)>(header->e_phoff, header->e_phnum);
    // The entry size is checked before any segment is indexed, since the array steps by this
    // build's own structure size.
    if (header->e_phentsize != sizeof(ElfW(Phdr)) || segments == nullptr) {
        Damaged(found, "its program headers are cut off or damaged");
        return;
    }
    for (int i = 0; i < header->e_phnum; ++i)
        found.relro |= segments[i].p_type == PT_GNU_RELRO;
}

void ReadDynamic(const ElfFile& file, const ElfW(Shdr)& section, Findings& found)
{
    const auto* entries = file.At<ElfW(Dyn)>(section.sh_offset, section.sh_size / sizeof(ElfW(Dyn)));
    if (entries == nullptr)
        Damaged(found, "its dynamic section is cut off");
    for (uint64_t i = 0; entries != nullptr && i < section.sh_size / sizeof(ElfW(Dyn)); ++i) {
        const ElfW(Dyn)& entry = entries[i];
        // DT_NULL ends the array; the section may hold spare entries after it.
        if (entry.d_tag == DT_NULL)
            break;
        // Immediate binding can be recorded in three ways, as a tag of its own or as a bit in
        // either flags entry; one is enough.
        found.bindNow |= entry.d_tag == DT_BIND_NOW || (entry.d_tag == DT_FLAGS && (entry.d_un.d_val & DF_BIND_NOW)) ||
                         (entry.d_tag == DT_FLAGS_1 && (entry.d_un.d_val & DF_1_NOW));
        if (entry.d_tag == DT_RUNPATH || entry.d_tag == DT_RPATH)
            found.runPath.push_back(file.String(section.sh_link, entry.d_un.d_val));
    }
}

void ReadSymbols(const ElfFile& file, const ElfW(Shdr)& section, Findings& found)
{
    const uint64_t count = section.sh_size / sizeof(ElfW(Sym));
    const auto* symbols = file.At<ElfW(Sym)>(section.sh_offset, count);
    if (symbols == nullptr || file.Section(section.sh_link) == nullptr)
        Damaged(found, "its symbol table is cut off");
    // Entry 0 of a symbol table is the reserved null symbol.
    for (uint64_t i = 1; symbols != nullptr && i < count; ++i) {
        std::string name = file.String(section.sh_link, symbols[i].st_name);
        name = name.substr(0, name.find('@'));
        // Tested before the imports filter, because __stack_chk_fail_local is linked into the
        // library itself and is not an import.
        found.stackProtector |= name == "__stack_chk_fail" || name == "__stack_chk_fail_local";
        if (section.sh_type != SHT_DYNSYM || symbols[i].st_shndx != SHN_UNDEF)
            continue;  // imports only, as a fortified call is one
        found.fortifiable |= kFortifiable.count(name) != 0;
        // The length test asks for at least one character between "__" and "_chk" and keeps size()
        // - 4 from wrapping. "__memcpy_chk" has 12 characters, and its last four are compared from
        // position 8.
        found.fortified |= name.size() > 6 && name.rfind("__", 0) == 0 && name.compare(name.size() - 4, 4, "_chk") == 0;
    }
}

// Each entry of a run path that the dynamic loader would take relative to
// the working directory (empty or relative, not $ORIGIN).
void JudgeRunPath(const std::vector<std::string>& runPaths, std::vector<std::string>& lacks)
{
    for (const std::string& runPath : runPaths) {
        size_t from = 0;
        // "/opt/lib::lib" splits into "/opt/lib", "" and "lib", and the last two are reported. A
        // trailing colon leaves one more empty entry, which counts too.
        for (;;) {
            const size_t end = runPath.find(':', from);
            const std::string entry = runPath.substr(from, end - from);
            // The slash in "$ORIGIN/" keeps a longer name such as "$ORIGINAL" from passing.
            const bool safe = (!entry.empty() && entry[0] == '/') || entry == "$ORIGIN" || entry.rfind("$ORIGIN/", 0) == 0;
            if (!safe)
                lacks.push_back("run path entry " + (entry.empty() ? std::string("(empty)") : entry) +
                                ": searched relative to the working directory");
            if (end == std::string::npos)
                break;
            from = end + 1;
        }
    }
}

}  // namespace

HardeningJudgement JudgeHardening(const std::string& path)
{
    HardeningJudgement judgement;
    // Opened at the end so that tellg gives the size; the seek back to 0 must come before the
    // read.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in || in.tellg() > kLargestLibrary) {
        judgement.problem = in ? "larger than 512 MiB" : "the file cannot be read";
        return judgement;
    }
    std::vector<char> bytes(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) {
        judgement.problem = "the file cannot be read";
        return judgement;
    }
    const ElfFile file(std::move(bytes));
    if (!IsSharedObjectOfThisBuild(file.Header())) {
        judgement.problem = "not a shared object of this architecture";
        return judgement;
    }
    Findings found;
    ReadSegments(file, found);
    const ElfW(Ehdr)& header = *file.Header();
    // Testing for 0 first keeps e_shnum - 1 from wrapping. Looking up the last header reveals a
    // table that runs past the end of the file.
    if (header.e_shnum == 0 || file.Section(header.e_shnum - 1) == nullptr)
        Damaged(found, "its section headers are cut off or missing");
    for (uint32_t index = 1; index < header.e_shnum && file.Section(index) != nullptr; ++index) {
        const ElfW(Shdr)& section = *file.Section(index);
        if (section.sh_type == SHT_DYNAMIC)
            ReadDynamic(file, section, found);
        else if (section.sh_type == SHT_DYNSYM || section.sh_type == SHT_SYMTAB)
            ReadSymbols(file, section, found);
    }
    // Damage discards the partial findings, as a property that was merely unreadable would
    // otherwise be listed as lacking.
    if (found.damage != nullptr) {
        judgement.problem = found.damage;
        return judgement;
    }
    judgement.readable = true;
    judgement.fortifiableCalls = found.fortifiable;
    if (!found.relro)
        judgement.lacks.push_back("no RELRO segment");
    if (!found.bindNow)
        judgement.lacks.push_back("no BIND_NOW (partial RELRO)");
    if (!found.stackProtector)
        judgement.lacks.push_back("no stack protector");
    // One fortified import is enough, and a library that calls nothing fortifiable is not faulted.
    if (found.fortifiable && !found.fortified)
        judgement.lacks.push_back("fortifiable calls, none fortified");
    JudgeRunPath(found.runPath, judgement.lacks);
    return judgement;
}

std::string HardeningSummary(const HardeningJudgement& judgement)
{
    if (!judgement.readable)
        return "unknown: " + judgement.problem;
    // With nothing lacking, fortifiableCalls also means that a fortified import was found.
    if (judgement.lacks.empty())
        return std::string("yes (full RELRO with BIND_NOW, stack protector, ") +
               (judgement.fortifiableCalls ? "fortified calls)" : "no call with a fortified variant)");
    // Two lacks read "no: no RELRO segment; no stack protector".
    std::string summary = "no:";
    for (size_t i = 0; i < judgement.lacks.size(); ++i)
        summary += (i == 0 ? " " : "; ") + judgement.lacks[i];
    return summary;
}
