// The packet format of the ipc pipe to the parent, and the pure rules over
// it: cutting a receive buffer into packets, splitting the identity payload,
// building a packet. Depends on the standard library only, so that the
// parent simulator and the fuzz target can build it on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Every packet starts with this header, four host-order words.
struct IpcHeader {
    uint32_t length;  // the whole packet, header included: 16 to 65536
    uint32_t target;  // bits 20 to 31: the plugin number of a relayed packet
    uint32_t kind;
    uint32_t extra;   // not read by the core; the plugin sees it
};

constexpr uint32_t kIpcHeaderSize = 16;
constexpr uint32_t kIpcMaxPacketSize = 65536;  // also the most one send writes
// The receive buffer: packets are acted on in place, so the largest must fit
// whole; a full buffer then always holds a packet to hand on and empty it.
constexpr uint32_t kIpcBufferSize = 65536;
constexpr uint32_t kIpcKindIdentity = 7;
constexpr uint32_t kIpcKindStop = 8;

static_assert(sizeof(IpcHeader) == kIpcHeaderSize, "IpcHeader is four words");
static_assert(kIpcMaxPacketSize <= kIpcBufferSize, "one packet fits the receive buffer");

// Reads the header at the start of `packet` (which may be unaligned).
IpcHeader ReadIpcHeader(const uint8_t* packet);

// True when `target` addresses the plugin with this ID: bits 20 to 31 of the
// target equal the ID's source index (bits 16 to 27); the rest is ignored.
inline bool IpcTargetMatches(uint32_t target, uint32_t pluginId)
{
    return (((pluginId << 4) ^ target) & 0xFFF00000u) == 0;
}

// Called for each whole packet, which starts at the front of the buffer.
using IpcPacketHandler = std::function<void(const uint8_t* packet, uint32_t length)>;
// Called with the announced length of a header outside 16 to 65536.
using IpcBadLengthHandler = std::function<void(uint32_t length)>;

// Hands every whole packet held in the first `count` bytes of `buffer` to
// `onPacket`, in order, moving the bytes after each handled packet to the
// front so that every packet starts at the buffer's (aligned) start. A bad
// header length empties the buffer. Returns the number of bytes still held:
// the start of a packet whose rest is still to come.
//
// A length below the header size is treated like an over-long one: taking
// it at its word would never advance (a length of 0) or cut a packet out of
// the next one's header.
uint32_t CutIpcPackets(uint8_t* buffer, uint32_t count, const IpcPacketHandler& onPacket,
                       const IpcBadLengthHandler& onBadLength);

// The fields between `delimiter` bytes: n delimiters give n + 1 fields, empty
// ones included. A length of SIZE_MAX means "up to the terminating NUL"; a
// null pointer gives no field at all. Never reads outside the range.
std::vector<std::string> SplitString(const char* text, std::size_t length, char delimiter);

// A packet: the header {16 + payload size, target, kind, extra} and payload.
std::string BuildIpcPacket(uint32_t kind, uint32_t target, uint32_t extra, const std::string& payload);
