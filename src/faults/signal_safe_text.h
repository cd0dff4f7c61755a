// A line built in a fixed buffer without allocation or locale, for the
// crash handler. Text past the capacity is cut.
#pragma once

#include <cstddef>
#include <cstdint>

namespace faults {

class SignalSafeText {
public:
    SignalSafeText& Add(const char* text)
    {
        while (text != nullptr && *text != '\0' && length_ < kCapacity)
            buffer_[length_++] = *text++;
        return *this;
    }
    SignalSafeText& Add(const SignalSafeText& other)
    {
        for (size_t i = 0; i < other.length_ && length_ < kCapacity; ++i)
            buffer_[length_++] = other.buffer_[i];
        return *this;
    }
    SignalSafeText& Decimal(long long value, int width = 0)
    {
        char digits[24];
        int n = 0;
        unsigned long long magnitude = value < 0 ? 0ull - static_cast<unsigned long long>(value) : value;
        do {
            digits[n++] = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        while (n < width)
            digits[n++] = '0';
        if (value < 0)
            Add("-");
        while (n > 0 && length_ < kCapacity)
            buffer_[length_++] = digits[--n];
        return *this;
    }
    SignalSafeText& Hex(uintptr_t value)
    {
        char digits[2 * sizeof value];
        int n = 0;
        do {
            digits[n++] = "0123456789abcdef"[value & 0xF];
            value >>= 4;
        } while (value != 0);
        Add("0x");
        while (n > 0 && length_ < kCapacity)
            buffer_[length_++] = digits[--n];
        return *this;
    }
    const char* data() const { return buffer_; }
    size_t size() const { return length_; }
    void Clear() { length_ = 0; }

private:
    static constexpr size_t kCapacity = 1000;
    char buffer_[kCapacity];
    size_t length_ = 0;
};

}  // namespace faults
