// What the process's allocator reports about its heap.
#pragma once

#include <cstdint>
#include <optional>

// Bytes the application has allocated and not yet freed, as tcmalloc counts
// them ("generic.current_allocated_bytes"). A build without tcmalloc (the
// sanitizer builds) has no such count: the result is then always empty, and
// the core makes no throttling decision.
std::optional<uint64_t> AllocatedHeapBytes();
