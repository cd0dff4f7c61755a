// What every role of the end-to-end benchmarks' plugin shares: who this
// copy is (from its file name), the event function it got at Load, and
// the reports it sends to the parent.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dvrcore/plugin.h"
#include "protocol.h"
#include "samples.h"

namespace e2e {

enum class Role { Driver, Reader, Counter, Unknown };

struct Identity {
    uint32_t number = 0;
    Role role = Role::Unknown;
};

// From "e2e_<number>_<role>.so"; Role::Unknown for any other name.
const Identity& Self();
inline uint32_t OwnId() { return Self().number << 16; }

// Set by Load before any other call.
void SetEventFunc(EventFunc function);
_EventParmsIn EventRecord(uint32_t sourceId, uint32_t flags, uint32_t type, void* data, uint32_t length);
// Returns the reply's result.
int32_t SendEvent(_EventParmsIn& event);
// A malloc copy of the bytes, which becomes the core's.
void SendToParent(const void* bytes, size_t length);
void SendReport(Report report);
// Sorts the samples and reports their count and quantiles.
void SendLatencies(Op op, Samples& samples);

// The driver's side (driver_commands.cpp): the worker thread's whole
// body, the packets from the parent, and the end of the worker at Close.
void RunWorker();
void OnParentPacket(const uint8_t* packet, uint32_t length);
void StopWorker();

}  // namespace e2e
