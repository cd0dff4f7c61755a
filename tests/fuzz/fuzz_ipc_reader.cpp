// The reader's packet cutting over arbitrary receives. The input is a run of
// chunks, each a 2-byte little-endian size and then that many bytes, which
// arrive one receive at a time in a 64 KiB buffer of exactly that size, as
// in the core. Beyond crashes, hangs and out-of-bounds reads it checks what
// the reader relies on: every packet handed on starts at the buffer's start
// with a valid length within what was held, a bad length empties the
// buffer, and what is kept is never a whole packet. The identity payload of
// every packet is split too.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ipc/packet.h"

namespace {

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

void SplitPayload(const uint8_t* packet, uint32_t length)
{
    // A heap copy of exactly the payload's size, so that a read past it
    // shows (new[] of 0 bytes still gives a pointer, as the buffer would).
    const std::size_t size = length - kIpcHeaderSize;
    std::unique_ptr<char[]> payload(new char[size]);
    std::memcpy(payload.get(), packet + kIpcHeaderSize, size);
    std::vector<std::string> fields = SplitString(payload.get(), size, '\0');
    std::size_t total = fields.size() - 1;  // the delimiters
    for (const std::string& field : fields)
        total += field.size();
    Check(total == size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    auto buffer = std::make_unique<uint8_t[]>(kIpcMaxPacketSize);
    uint32_t held = 0;
    while (size >= 2) {
        std::size_t chunk = data[0] | (data[1] << 8);
        data += 2;
        size -= 2;
        // A receive takes at most what is left of the buffer and of the input.
        chunk = std::min({chunk, size, static_cast<std::size_t>(kIpcMaxPacketSize - held)});
        std::memcpy(buffer.get() + held, data, chunk);
        data += chunk;
        size -= chunk;
        held += static_cast<uint32_t>(chunk);

        uint32_t before = held;
        uint32_t handled = 0;
        bool bad = false;
        held = CutIpcPackets(
            buffer.get(), held,
            [&](const uint8_t* packet, uint32_t length) {
                Check(packet == buffer.get());
                Check(length >= kIpcHeaderSize && length <= kIpcMaxPacketSize);
                handled += length;
                Check(handled <= before);
                SplitPayload(packet, length);
            },
            [&](uint32_t length) {
                Check(length < kIpcHeaderSize || length > kIpcMaxPacketSize);
                bad = true;
            });
        if (bad) {
            Check(held == 0);
        } else {
            Check(held == before - handled);
            // What stays is the start of a packet still to come.
            Check(held < kIpcHeaderSize || ReadIpcHeader(buffer.get()).length > held);
        }
        Check(held < kIpcMaxPacketSize);
    }
    return 0;
}
