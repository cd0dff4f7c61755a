/*
 * Gives a plugin copy its identity and its way to talk to the core. The number and role come from
 * the library's file name, and the number also forms the source ID of what it sends. Reports pass
 * from SendLatencies or a role's own code through SendReport and SendToParent to SendEvent, which
 * calls the stored event function, so SetEventFunc must come first.
 */
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "plugin_events.h"

namespace e2e {

namespace {

Identity OwnIdentity()
{
    Dl_info info;
    Identity identity;
    // Looking up the address of a function in this library yields the path the library was loaded
    // from.
    if (dladdr(reinterpret_cast<void*>(&OwnIdentity), &info) == 0 || info.dli_fname == nullptr)
        return identity;
    const char* name = std::strrchr(info.dli_fname, '/');
    name = name != nullptr ? name + 1 : info.dli_fname;
    unsigned number = 0;
    char role[32] = "";
    // The name e2e_10_counter.so gives 10 and "counter", as the role stops at the dot. The limit
    // of 31 letters leaves room for the terminator.
    if (std::sscanf(name, "e2e_%u_%31[a-z]", &number, role) != 2)
        return identity;
    identity.number = number;
    const std::string text = role;
    identity.role = text == "driver" ? Role::Driver : text == "reader" ? Role::Reader
                  : text == "counter" ? Role::Counter : Role::Unknown;
    return identity;
}

EventFunc eventFunc = nullptr;

}  // namespace

const Identity& Self()
{
    static const Identity self = OwnIdentity();
    return self;
}

void SetEventFunc(EventFunc function) { eventFunc = function; }

_EventParmsIn EventRecord(uint32_t sourceId, uint32_t flags, uint32_t type, void* data, uint32_t length)
{
    _EventParmsIn event{};
    event.size = sizeof event;
    event.version = 1;
    event.dataLength = length;
    event.data = data;
    event.sourceId = sourceId;
    event.flags = flags;
    event.type = type;
    return event;
}

int32_t SendEvent(_EventParmsIn& event)
{
    _EventParmsOut reply{sizeof reply, 1, 0};
    eventFunc(&event, &reply);
    return reply.result;
}

// The buffer becomes the core's, which sends it to the parent and frees it.
void SendToParent(const void* bytes, size_t length)
{
    // A Report lives on its sender's stack and is gone after the call, so the core is handed a
    // heap copy.
    void* copy = std::malloc(length);
    if (copy == nullptr)
        return;
    std::memcpy(copy, bytes, length);
    _EventParmsIn event = EventRecord(OwnId(), kEventSendToParent, 0, copy, uint32_t(length));
    SendEvent(event);
}

void SendReport(Report report)
{
    report.from = Self().number;
    SendToParent(&report, sizeof report);
}

void SendLatencies(Op op, Samples& samples)
{
    // Must precede the quantiles, which need the samples in order.
    samples.Finish();
    Report report;
    report.op = op;
    report.count = samples.Count();
    report.p50 = samples.Quantile(0.50);
    report.p99 = samples.Quantile(0.99);
    report.max = samples.Max();
    report.end = Now();
    SendReport(report);
}

}  // namespace e2e
