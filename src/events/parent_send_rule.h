// Whether a plugin's buffer for the parent is sent: the rule that the
// core's event entry and the test kit both follow. The buffer is the core's
// from the call on, whatever the verdict. With no parent connected it is
// refused; a null buffer that claims a length is refused with a line
// (kNullParentBufferLine), as its send would fail, and a failed send stops
// the writer with every packet behind it: one bad record would cut the
// whole parent link.
#pragma once

#include <cstdint>

enum class ParentSend { kSend, kNoParent, kNullBuffer };

constexpr ParentSend JudgeParentSend(bool connected, const void* data, uint32_t length)
{
    if (!connected)
        return ParentSend::kNoParent;
    return data == nullptr && length != 0 ? ParentSend::kNullBuffer : ParentSend::kSend;
}

// The refusal's line, with the length and the source ID.
constexpr char kNullParentBufferLine[] = "a null buffer of %u bytes for the parent from source %08X was refused";
