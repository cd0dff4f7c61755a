#include "faults/library_table.h"

#include <dlfcn.h>
#include <elf.h>
#include <errno.h>
#include <link.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>

namespace faults {

namespace {

struct LibraryRecord {
    uintptr_t base = 0, start = 0, end = 0;
    const ElfW(Sym)* symbols = nullptr;
    const char* strings = nullptr;
    uint32_t symbolCount = 0;
    char name[64] = {};
    bool plugin = false;
    std::atomic<bool> live{false};
    std::atomic<int> handlerReads{0};
};

LibraryRecord gRecords[kMaxLibraries + 1];  // [0] unused: kNoLibrary
std::atomic<uint32_t> gCount{0};           // records 1..gCount are complete
std::mutex gWriters;
// Under gWriters: what the last walk of the loader's list saw, so that the
// next walk looks only at the objects added since (new ones come last)
// unless an object was removed meanwhile.
std::set<std::pair<uintptr_t, uintptr_t>> gKnown;  // (load address, start) of live records
int gObjectsSeen = 0;
unsigned long long gRemovalsSeen = 0;

static_assert(std::atomic<uint32_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the signal handler reads these without locks");

// The loader relocates the pointers of a loaded object's dynamic section in
// place; an entry below the load address is still an offset.
uintptr_t DynamicPointer(uintptr_t base, ElfW(Addr) value)
{
    return value < base ? base + value : value;
}

// The number of dynamic symbols: DT_HASH says it, DT_GNU_HASH must be walked
// to the end of its longest chain.
uint32_t SymbolCount(const uint32_t* sysvHash, const uint32_t* gnuHash)
{
    if (sysvHash != nullptr)
        return sysvHash[1];
    if (gnuHash == nullptr)
        return 0;
    const uint32_t buckets = gnuHash[0], offset = gnuHash[1], bloomWords = gnuHash[2];
    const uint32_t* bucket = gnuHash + 4 + bloomWords * (sizeof(ElfW(Addr)) / 4);
    const uint32_t* chain = bucket + buckets;
    uint32_t last = 0;
    for (uint32_t i = 0; i < buckets; ++i)
        if (bucket[i] > last)
            last = bucket[i];
    if (last < offset)
        return offset;
    while ((chain[last - offset] & 1) == 0)
        ++last;
    return last + 1;
}

void ReadSymbols(LibraryRecord& record, const ElfW(Dyn)* dynamic)
{
    const uint32_t *sysvHash = nullptr, *gnuHash = nullptr;
    for (const ElfW(Dyn)* entry = dynamic; entry != nullptr && entry->d_tag != DT_NULL; ++entry) {
        uintptr_t at = DynamicPointer(record.base, entry->d_un.d_ptr);
        if (entry->d_tag == DT_SYMTAB)
            record.symbols = reinterpret_cast<const ElfW(Sym)*>(at);
        else if (entry->d_tag == DT_STRTAB)
            record.strings = reinterpret_cast<const char*>(at);
        else if (entry->d_tag == DT_HASH)
            sysvHash = reinterpret_cast<const uint32_t*>(at);
        else if (entry->d_tag == DT_GNU_HASH)
            gnuHash = reinterpret_cast<const uint32_t*>(at);
    }
    if (record.symbols != nullptr && record.strings != nullptr)
        record.symbolCount = SymbolCount(sysvHash, gnuHash);
}

const char* FileName(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// One walk of the loader's list. The plugin being recorded (if any) gives
// its load address and file name, which its record takes before it is
// published: readers on other threads do not synchronise with the writer
// otherwise.
struct Walk {
    uintptr_t pluginBase = 0;
    const char* pluginName = nullptr;
    int skip = 0;  // objects at the front that the last walk saw
    int seen = 0;
    unsigned long long removals = 0;  // the loader's count of removed objects
};

int RecordOne(dl_phdr_info* info, size_t, void* data)
{
    Walk& walk = *static_cast<Walk*>(data);
    if (walk.seen == 0) {
        // A removal since the last walk may have shifted the list: then the
        // whole list is looked at again.
        walk.removals = info->dlpi_subs;
        walk.skip = walk.removals == gRemovalsSeen ? gObjectsSeen : 0;
    }
    if (walk.seen++ < walk.skip)
        return 0;
    uintptr_t start = UINTPTR_MAX, end = 0;
    const ElfW(Dyn)* dynamic = nullptr;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        if (header.p_type == PT_LOAD) {
            uintptr_t from = info->dlpi_addr + header.p_vaddr;
            if (from < start)
                start = from;
            if (from + header.p_memsz > end)
                end = from + header.p_memsz;
        } else if (header.p_type == PT_DYNAMIC) {
            dynamic = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + header.p_vaddr);
        }
    }
    uint32_t count = gCount.load(std::memory_order_relaxed);
    if (end == 0 || count == kMaxLibraries || gKnown.count({info->dlpi_addr, start}) != 0)
        return 0;
    LibraryRecord& record = gRecords[count + 1];
    record.base = info->dlpi_addr;
    record.start = start;
    record.end = end;
    record.symbols = nullptr;
    record.strings = nullptr;
    record.symbolCount = 0;
    record.plugin = walk.pluginName != nullptr && walk.pluginBase == info->dlpi_addr;
    const char* name = info->dlpi_name != nullptr && info->dlpi_name[0] != '\0' ? FileName(info->dlpi_name)
                                                                                 : program_invocation_short_name;
    std::memset(record.name, 0, sizeof record.name);
    std::strncpy(record.name, record.plugin ? walk.pluginName : name, sizeof record.name - 1);
    // The vDSO has no file and its dynamic section is not relocated.
    if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0' && std::strncmp(name, "linux-", 6) != 0)
        ReadSymbols(record, dynamic);
    record.live.store(true, std::memory_order_relaxed);
    gCount.store(count + 1, std::memory_order_release);
    gKnown.insert({record.base, record.start});
    return 0;
}

// Under gWriters.
void WalkLoadedObjects(Walk& walk)
{
    dl_iterate_phdr(RecordOne, &walk);
    gObjectsSeen = walk.seen;
    gRemovalsSeen = walk.removals;
}

}  // namespace

void RecordLoadedObjects()
{
    std::lock_guard<std::mutex> lock(gWriters);
    Walk walk;
    WalkLoadedObjects(walk);
}

uint16_t RecordPlugin(void* handle, const std::string& filename)
{
    link_map* map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr)
        return kNoLibrary;
    std::lock_guard<std::mutex> lock(gWriters);
    Walk walk;
    walk.pluginBase = map->l_addr;
    walk.pluginName = filename.c_str();
    WalkLoadedObjects(walk);
    // An object already recorded (loaded before as another's dependency)
    // stays as it was: the plugin is then reported by its call alone.
    for (uint32_t i = gCount.load(std::memory_order_relaxed); i >= 1; --i) {
        const LibraryRecord& record = gRecords[i];
        if (record.live.load(std::memory_order_relaxed) && record.base == map->l_addr && record.plugin)
            return static_cast<uint16_t>(i);
    }
    return kNoLibrary;
}

void ForgetLibrary(uint16_t index)
{
    std::lock_guard<std::mutex> lock(gWriters);
    if (index != kNoLibrary && index <= gCount.load()) {
        gRecords[index].live.store(false);
        gKnown.erase({gRecords[index].base, gRecords[index].start});
    }
}

uint16_t FindLibrary(uintptr_t address)
{
    const uint32_t count = gCount.load(std::memory_order_acquire);
    for (uint32_t i = 1; i <= count; ++i) {
        const LibraryRecord& record = gRecords[i];
        if (record.live.load(std::memory_order_relaxed) && address >= record.start && address < record.end)
            return static_cast<uint16_t>(i);
    }
    return kNoLibrary;
}

const char* LibraryName(uint16_t index)
{
    return index != kNoLibrary && index <= gCount.load(std::memory_order_acquire) ? gRecords[index].name : "";
}

bool IsPlugin(uint16_t index)
{
    return index != kNoLibrary && index <= gCount.load(std::memory_order_acquire) && gRecords[index].plugin;
}

uintptr_t LibraryOffset(uint16_t index, uintptr_t address)
{
    return index != kNoLibrary ? address - gRecords[index].base : address;
}

const char* SymbolAt(uint16_t index, uintptr_t address, uintptr_t* offset)
{
    if (index == kNoLibrary || index > gCount.load(std::memory_order_acquire))
        return nullptr;
    const LibraryRecord& record = gRecords[index];
    for (uint32_t i = 0; i < record.symbolCount; ++i) {
        const ElfW(Sym)& symbol = record.symbols[i];
        if (symbol.st_shndx == SHN_UNDEF || ELF32_ST_TYPE(symbol.st_info) != STT_FUNC)
            continue;
        uintptr_t from = record.base + symbol.st_value;
        if (address >= from && address < from + symbol.st_size) {
            *offset = address - from;
            return record.strings + symbol.st_name;
        }
    }
    return nullptr;
}

void HandlerReadBegins(uint16_t index)
{
    if (index != kNoLibrary)
        gRecords[index].handlerReads.fetch_add(1, std::memory_order_relaxed);
}

void HandlerReadEnds(uint16_t index)
{
    if (index != kNoLibrary)
        gRecords[index].handlerReads.fetch_sub(1, std::memory_order_relaxed);
}

int HandlerReads(uint16_t index)
{
    return index != kNoLibrary ? gRecords[index].handlerReads.load(std::memory_order_relaxed) : 0;
}

uint16_t LibraryCount() { return static_cast<uint16_t>(gCount.load(std::memory_order_acquire)); }

}  // namespace faults
