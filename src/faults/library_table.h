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

// Records what the loader mapped for `handle` (a dlopen handle) and marks
// the object as the plugin `filename`; returns its index, or kNoLibrary
// when the table is full or the handle unknown. Not signal-safe.
uint16_t RecordPlugin(void* handle, const std::string& filename);

// Drops the record of a plugin before its library is released, so that a
// later object at the same addresses is not taken for it.
void ForgetLibrary(uint16_t index);

// --- signal-safe ---

// The live library whose mapping holds `address`, or kNoLibrary.
uint16_t FindLibrary(uintptr_t address);
// The library's file name ("" for kNoLibrary); the text stays valid.
const char* LibraryName(uint16_t index);
bool IsPlugin(uint16_t index);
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
