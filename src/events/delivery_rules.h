// Which plugins an event reaches, and through which entry: the rules that
// the main loop, the broadcasts and the test kit all follow.
#pragma once

#include <cstdint>

#include "dvrcore/plugin.h"
#include "events/selector.h"
#include "plugins/plugin_info.h"

// A queued event: a configuration document reaches every plugin but its
// sender through IOCTL code 2, whatever their masks say (none for a plugin
// without IOCTL); any other event reaches the write-enabled plugins whose
// masks match, through Write.
enum class QueuedPath { kNone, kWrite, kConfigIoctl };

// `selector` is QueuedSelector(event.type), taken once per event.
inline QueuedPath QueuedPathOf(const PLUGININFO& plugin, const _EventParmsIn& event, uint32_t selector)
{
    if ((event.flags & kEventFlagConfig) != 0 && plugin.id() != event.sourceId)
        return plugin.IOCTL != nullptr ? QueuedPath::kConfigIoctl : QueuedPath::kNone;
    if (plugin.writeEnabled() && MatchesSelector(plugin.info.subscriptionMasks, event.flags, selector))
        return QueuedPath::kWrite;
    return QueuedPath::kNone;
}

// A broadcast reaches the read-enabled plugins whose masks match, through
// Read; `selector` is BroadcastSelector(event.type), taken once per event.
inline bool BroadcastReaches(const PLUGININFO& plugin, const _EventParmsIn& event, uint32_t selector)
{
    return plugin.readEnabled() && MatchesSelector(plugin.info.subscriptionMasks, event.flags, selector);
}
