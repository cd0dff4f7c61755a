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
    bool core = false;
    // Set (release) once the range and symbols are complete; a reserved
    // plugin's record is published with its name alone and goes live later.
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
    uint16_t plugin = kNoLibrary;  // the plugin's reserved record
    bool everything = false;       // also the objects the last walk saw
    int skip = 0;  // objects at the front that the last walk saw
    int seen = 0;
    unsigned long long removals = 0;  // the loader's count of removed objects
};

// The address range of a loaded object (end 0 when it maps nothing) and its dynamic section.
struct ObjectRange {
    uintptr_t start = UINTPTR_MAX, end = 0;
    const ElfW(Dyn)* dynamic = nullptr;
};

ObjectRange RangeOf(const dl_phdr_info* info)
{
    ObjectRange range;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        if (header.p_type == PT_LOAD) {
            uintptr_t from = info->dlpi_addr + header.p_vaddr;
            if (from < range.start)
                range.start = from;
            if (from + header.p_memsz > range.end)
                range.end = from + header.p_memsz;
        } else if (header.p_type == PT_DYNAMIC) {
            range.dynamic = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + header.p_vaddr);
        }
    }
    return range;
}

// Under gWriters: the live records of an object, but for `except`, stop
// being live (the object now has another record).
void RetireRecordsOf(uintptr_t base, uintptr_t start, uint16_t except)
{
    for (uint32_t i = 1; i <= gCount.load(std::memory_order_relaxed); ++i) {
        LibraryRecord& record = gRecords[i];
        if (i != except && record.base == base && record.start == start)
            record.live.store(false, std::memory_order_release);
    }
}

int RecordOne(dl_phdr_info* info, size_t, void* data)
{
    Walk& walk = *static_cast<Walk*>(data);
    if (walk.seen == 0) {
        // A removal since the last walk may have shifted the list: then the
        // whole list is looked at again.
        walk.removals = info->dlpi_subs;
        walk.skip = walk.removals == gRemovalsSeen && !walk.everything ? gObjectsSeen : 0;
    }
    if (walk.seen++ < walk.skip)
        return 0;
    const ObjectRange range = RangeOf(info);
    const bool known = gKnown.count({info->dlpi_addr, range.start}) != 0;
    const bool plugin = walk.plugin != kNoLibrary && walk.pluginBase == info->dlpi_addr;
    const uint32_t count = gCount.load(std::memory_order_relaxed);
    if (range.end == 0 || (known && !plugin) || (!plugin && count == kMaxLibraries))
        return 0;
    // A plugin's record was published with its name before its library was
    // opened; every other record is new and published by the count.
    LibraryRecord& record = plugin ? gRecords[walk.plugin] : gRecords[count + 1];
    record.base = info->dlpi_addr;
    record.start = range.start;
    record.end = range.end;
    record.symbols = nullptr;
    record.strings = nullptr;
    record.symbolCount = 0;
    const bool named = info->dlpi_name != nullptr && info->dlpi_name[0] != '\0';
    record.core = !named;  // the executable; the vDSO has a name
    if (!plugin) {
        record.plugin = false;
        std::memset(record.name, 0, sizeof record.name);
        std::strncpy(record.name, named ? FileName(info->dlpi_name) : program_invocation_short_name,
                     sizeof record.name - 1);
    }
    // The vDSO has no file and its dynamic section is not relocated.
    if (named && std::strncmp(FileName(info->dlpi_name), "linux-", 6) != 0)
        ReadSymbols(record, range.dynamic);
    record.live.store(true, std::memory_order_release);
    if (known)
        RetireRecordsOf(record.base, record.start, walk.plugin);
    else
        gCount.store(count + 1, std::memory_order_release);
    gKnown.insert({record.base, record.start});
    return 0;
}

int NoteMapped(dl_phdr_info* info, size_t, void* data)
{
    static_cast<std::set<std::pair<uintptr_t, uintptr_t>>*>(data)->insert({info->dlpi_addr, RangeOf(info).start});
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

uint16_t ReservePlugin(const std::string& filename)
{
    std::lock_guard<std::mutex> lock(gWriters);
    const uint32_t count = gCount.load(std::memory_order_relaxed);
    if (count == kMaxLibraries)
        return kNoLibrary;
    LibraryRecord& record = gRecords[count + 1];
    record.plugin = true;
    std::memset(record.name, 0, sizeof record.name);
    std::strncpy(record.name, filename.c_str(), sizeof record.name - 1);
    gCount.store(count + 1, std::memory_order_release);
    return static_cast<uint16_t>(count + 1);
}

uint16_t RecordPlugin(void* handle, uint16_t reserved)
{
    link_map* map = nullptr;
    if (reserved == kNoLibrary || dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr)
        return kNoLibrary;
    std::lock_guard<std::mutex> lock(gWriters);
    Walk walk;
    walk.pluginBase = map->l_addr;
    walk.plugin = reserved;
    // An object loaded before (as another plugin's dependency) lies among
    // those the last walk saw.
    const auto known = gKnown.lower_bound({map->l_addr, 0});
    walk.everything = known != gKnown.end() && known->first == map->l_addr;
    WalkLoadedObjects(walk);
    return gRecords[reserved].live.load(std::memory_order_relaxed) ? reserved : kNoLibrary;
}

void ForgetUnloaded()
{
    std::lock_guard<std::mutex> lock(gWriters);
    std::set<std::pair<uintptr_t, uintptr_t>> mapped;
    dl_iterate_phdr(NoteMapped, &mapped);
    for (uint32_t i = 1; i <= gCount.load(std::memory_order_relaxed); ++i) {
        LibraryRecord& record = gRecords[i];
        if (!record.live.load(std::memory_order_relaxed) || mapped.count({record.base, record.start}) != 0)
            continue;
        record.live.store(false, std::memory_order_release);
        gKnown.erase({record.base, record.start});
    }
}

uint16_t FindLibrary(uintptr_t address)
{
    const uint32_t count = gCount.load(std::memory_order_acquire);
    for (uint32_t i = 1; i <= count; ++i) {
        const LibraryRecord& record = gRecords[i];
        if (record.live.load(std::memory_order_acquire) && address >= record.start && address < record.end)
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

bool IsCore(uint16_t index)
{
    return index != kNoLibrary && index <= gCount.load(std::memory_order_acquire) && gRecords[index].core;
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
