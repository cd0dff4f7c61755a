// The core's private copy of an event payload.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

// A malloc copy of `length` bytes at `data`; null when there is nothing to
// copy (null data or length 0) or the allocation failed.
inline void* CopyPayload(const void* data, uint32_t length)
{
    if (data == nullptr || length == 0)
        return nullptr;
    void* copy = std::malloc(length);
    if (copy != nullptr)
        std::memcpy(copy, data, length);
    return copy;
}
