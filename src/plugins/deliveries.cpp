/*
 * Carries events, parent packets and broadcasts to plugins. The main loop's inline deliveries end
 * in KeepFor when a plugin keeps the buffer, packets go through RelayPacket to RelayIpcPacket, and
 * a handler thread runs ReadBroadcast.
 */
#include "plugins/deliveries.h"

#include <new>

#include "faults/core_thread.h"
#include "faults/library_table.h"
#include "ipc/packet.h"
#include "log/core_log.h"
#include "plugins/plugin_host.h"

bool KeepFor(BufferHolders& holders, const PLUGININFO& plugin, void* data)
{
    try {
        // Kept allocates a node once the registry's spare ones run out, so it can throw; the false
        // result tells the loop to retain its own hold.
        holders.Kept(data, plugin.id());
        return true;
    } catch (const std::bad_alloc&) {
        CoreLog(kLogError, "out of memory: the buffer plugin %s keeps is never freed", plugin.filename.c_str());
        return false;
    }
}

void RelayIpcPacket(const std::vector<PLUGININFO>& plugins, const uint8_t* packet, uint32_t length)
{
    uint32_t target = ReadIpcHeader(packet).target;
    for (const PLUGININFO& plugin : plugins) {
        if (!IpcTargetMatches(target, plugin.id()))
            continue;
        if (plugin.IOCTL == nullptr)
            return;
        _IoctlParmsIn in = IpcPacketRecord(length, packet);
        _IoctlParmsOut out = IpcPacketReply();
        CallAndReport(plugin, plugin.IOCTL, faults::EntryPoint::kIpcIoctl, in, out,
                      "plugin %s ipc ioctl returned %d error %d");
        return;
    }
}

void PluginHost::RelayPacket(const uint8_t* packet, uint32_t length) { RelayIpcPacket(plugins, packet, length); }

void ReadBroadcast(PluginEntry read, uint32_t length, void* copy, uint32_t tag)
{
    _ReadParmsIn request = BroadcastReadRecord(length, copy, tag);
    _ReadParmsOut reply = BlankRecord<_ReadParmsOut>();
    // For the fault reports: whose Read this thread runs, and how many run.
    faults::CoreThread thread(faults::ThreadKind::kHandler);
    // Looked up once, so that the begin, the call and the end all name the same library.
    const uint16_t library = faults::FindLibrary(reinterpret_cast<uintptr_t>(read));
    faults::HandlerReadBegins(library);
    CallEntry(read, library, faults::EntryPoint::kRead, request, reply);
    faults::HandlerReadEnds(library);
}
