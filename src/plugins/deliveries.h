// Every delivery of an event or a packet to a plugin, each through the door
// (plugins/plugin_door.h): the main loop's Write and IOCTL code 2 of a
// queued event, the I/O thread's IOCTL code 4 of a parent packet, and a
// broadcast's Read on its handler thread.
#pragma once

#include <cstdint>
#include <vector>

#include "dvrcore/plugin.h"
#include "plugins/buffer_holders.h"
#include "plugins/plugin_door.h"
#include "plugins/plugin_info.h"
#include "plugins/plugin_records.h"

// After a call in which `plugin` kept `data`: enters its holder. False when
// the holder could not be entered (out of memory, with a line): the loop
// must then keep its own hold for good, as freeing the buffer beneath a
// plugin that kept it would be worse than losing it.
bool KeepFor(BufferHolders& holders, const PLUGININFO& plugin, void* data);

// Main thread, inside the loop's delivery of `event` (BufferHolders'
// BeginDelivery .. EndDelivery): one plugin's Write of a queued event,
// nothing for a plugin that takes no Write. False when the buffer must
// stay held for good (see KeepFor). Inline: it runs for every queued event
// and plugin.
inline bool DeliverByWrite(BufferHolders& holders, const PLUGININFO& plugin, const _EventParmsIn& event)
{
    if (!plugin.writeEnabled())
        return true;
    holders.Calling(plugin.id());
    _WriteParmsIn request = WriteRecordFor(event);
    _WriteParmsOut reply = BlankRecord<_WriteParmsOut>();
    CallAndReport(plugin, plugin.Write, faults::EntryPoint::kWrite, request, reply,
                  "plugin %s write returned %d error %d");
    return reply.keep == 0 || KeepFor(holders, plugin, event.data);
}

// As DeliverByWrite, for a configuration document: IOCTL code 2, nothing
// for a plugin without IOCTL.
inline bool DeliverByIoctl(BufferHolders& holders, const PLUGININFO& plugin, const _EventParmsIn& event)
{
    if (plugin.IOCTL == nullptr)
        return true;
    holders.Calling(plugin.id());
    _IoctlParmsIn request = UpdateConfigRecord(event.dataLength, event.data);
    _IoctlParmsOut reply = UpdateConfigReply();
    CallAndReport(plugin, plugin.IOCTL, faults::EntryPoint::kConfigIoctl, request, reply,
                  "plugin %s update config returned %d error %d");
    return reply.keep == 0 || KeepFor(holders, plugin, event.data);
}

// I/O thread: hands `packet` (`length` bytes, header included, valid during
// the call only) to the first plugin of `plugins` that it addresses, by
// IOCTL code 4. A plugin without IOCTL receives no parent packets: the
// packet is dropped rather than handed to a later plugin with the same
// number. The list is not changed while the I/O thread relays.
void RelayIpcPacket(const std::vector<PLUGININFO>& plugins, const uint8_t* packet, uint32_t length);

// A broadcast handler thread's one call: `read` (a plugin's Read) with the
// thread's copy of the payload (`length` bytes; 0 with no copy) and the
// broadcast's tag. The thread is named for the fault reports and counted
// among the library's handler Reads while it runs. The copy stays the
// caller's.
void ReadBroadcast(PluginEntry read, uint32_t length, void* copy, uint32_t tag);
