// The address ranges of the objects mapped into the core (the executable,
// the system libraries, every plugin and what it brought in), recorded when
// they are loaded, so that a signal handler can tell whose code an address
// belongs to without asking the dynamic loader (which takes locks).
//
// Writers (the recording functions) run on the thread that loads and
// unloads plugins; the readers marked signal-safe take no lock, allocate
// nothing and only read records that were complete before they were
// published.
#pragma once

#include <cstdint>
#include <string>

namespace faults {

constexpr uint16_t kNoLibrary = 0;  // index 0 names no library
constexpr uint16_t kMaxLibraries = 1024;  // an index fits the 12 bits of a call word

// Records every mapped object not yet in the table. Not signal-safe.
void RecordLoadedObjects();

// Reserves the record of the plugin `filename` before its library is
// opened: dlopen runs the library's constructors before anything of it can
// be recorded, and a call marked with this index names the plugin meanwhile.
// Returns the index, or kNoLibrary when the table is full. Not signal-safe.
uint16_t ReservePlugin(const std::string& filename);

// Records what the loader mapped for `handle` (a dlopen handle) and gives
// the plugin's own object the record `reserved` (from ReservePlugin), also
// when that object was recorded before as another's dependency; returns
// `reserved`, or kNoLibrary when the handle is unknown. Not signal-safe.
uint16_t RecordPlugin(void* handle, uint16_t reserved);

// After a dlclose: drops the record of every object that is mapped no
// more, the plugin's and those of the libraries it brought in alike, so
// that an object later mapped at the same addresses is recorded under its
// own name. Not signal-safe.
void ForgetUnloaded();

// --- signal-safe ---

// The live library whose mapping holds `address`, or kNoLibrary.
uint16_t FindLibrary(uintptr_t address);
// The library's file name ("" for kNoLibrary); the text stays valid.
const char* LibraryName(uint16_t index);
bool IsPlugin(uint16_t index);
// The core's own executable.
bool IsCore(uint16_t index);
// `address` less the library's load address.
uintptr_t LibraryOffset(uint16_t index, uintptr_t address);
// The exported function holding `address`, with the offset into it; null
// when the library's dynamic symbols do not cover it.
const char* SymbolAt(uint16_t index, uintptr_t address, uintptr_t* offset);

// Broadcast handler threads inside a plugin's Read, counted so that the
// stop's report can name the plugins it waits for.
void HandlerReadBegins(uint16_t index);
void HandlerReadEnds(uint16_t index);
int HandlerReads(uint16_t index);
uint16_t LibraryCount();  // indexes run from 1 to LibraryCount()

}  // namespace faults
