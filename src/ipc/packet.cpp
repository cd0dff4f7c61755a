// Cutting, splitting and building ipc packets.
#include "packet.h"

#include <cstring>

IpcHeader ReadIpcHeader(const uint8_t* packet)
{
    IpcHeader header;
    // Copies 16 bytes, so the caller must hold a whole header; a cast pointer would require
    // alignment.
    std::memcpy(&header, packet, sizeof header);
    return header;
}

uint32_t CutIpcPackets(uint8_t* buffer, uint32_t count, const IpcPacketHandler& onPacket,
                       const IpcBadLengthHandler& onBadLength)
{
    while (count >= kIpcHeaderSize) {
        uint32_t length = ReadIpcHeader(buffer).length;
        // Checked before waiting for the rest, since a packet longer than the maximum might never
        // fit the buffer.
        if (length < kIpcHeaderSize || length > kIpcMaxPacketSize) {
            onBadLength(length);
            return 0;
        }
        if (count < length)
            break;
        onPacket(buffer, length);
        count -= length;
        // Overwrites the packet just handled, so onPacket must not keep its pointer. With 40 bytes
        // held and lengths 16 and 30, the first is handled, 24 bytes move to the front and 24 is
        // returned.
        std::memmove(buffer, buffer + length, count);
    }
    return count;
}

std::vector<std::string> SplitString(const char* text, std::size_t length, char delimiter)
{
    std::vector<std::string> fields;
    if (text == nullptr)
        return fields;
    if (length == SIZE_MAX)
        length = std::strlen(text);
    const char* end = text + length;
    const char* start = text;
    for (;;) {
        // After a trailing delimiter the range is empty and memchr finds nothing, so "a;" split at
        // ';' gives "a" and "".
        const char* stop = static_cast<const char*>(std::memchr(start, delimiter, end - start));
        if (stop == nullptr) {
            fields.emplace_back(start, end);
            return fields;
        }
        fields.emplace_back(start, stop);
        start = stop + 1;
    }
}

std::string BuildIpcPacket(uint32_t kind, uint32_t target, uint32_t extra, const std::string& payload)
{
    // The header stores target before kind, the reverse of the parameter order.
    IpcHeader header{static_cast<uint32_t>(kIpcHeaderSize + payload.size()), target, kind, extra};
    std::string packet(reinterpret_cast<const char*>(&header), sizeof header);
    return packet + payload;
}
