// A line built in a fixed buffer without allocation or locale, for the
// crash handler. Text past the capacity is cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "log/control_escape.h"

namespace faults {

class SignalSafeText {
public:
    SignalSafeText& Add(const char* text)
    {
        while (text != nullptr && *text != '\0' && length_ < kCapacity)
            buffer_[length_++] = *text++;
        return *this;
    }
    // A name the core does not choose (a library's file name, a symbol a
    // plugin exports) made visible the way the log shows text: it could
    // otherwise hold terminal controls. A cut never splits a UTF-8 sequence.
    SignalSafeText& AddEscaped(const char* text)
    {
        size_t length = 0;
        while (text != nullptr && text[length] != '\0')
            ++length;
        if (length == 0)
            return *this;
        EscapeForDisplay(std::string_view(text, length), [this](const char* piece, size_t size) {
            size_t take = size <= kCapacity - length_ ? size : kCapacity - length_;
            while (take > 0 && take < size && (static_cast<unsigned char>(piece[take]) & 0xC0) == 0x80)
                --take;
            for (size_t i = 0; i < take; ++i)
                buffer_[length_++] = piece[i];
        });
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
