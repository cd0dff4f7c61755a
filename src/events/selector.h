// Which plugins an event reaches: the selector derived from an event's type
// and the match against a plugin's subscription masks.
//
// The two delivery paths derive the selector differently, and plugins are
// built against both forms, so neither may change: queued delivery moves the
// top byte of the type (without its highest bit) one place up, broadcast
// delivery moves it one place down. Bits 0 to 23 stay where they are.
#pragma once

#include <cstdint>

#include "dvrcore/plugin_sdk.h"

// Selector for queued delivery (the main loop's Write path); bit 24 is
// always clear. The SDK gives plugins the same rule to build their masks.
constexpr uint32_t QueuedSelector(uint32_t type) { return DVR_QUEUED_SELECTOR(type); }

// Selector for broadcast delivery (events with sourceId 0, through Read).
constexpr uint32_t BroadcastSelector(uint32_t type) { return DVR_BROADCAST_SELECTOR(type); }

// The event flag bit of each subscription category, in mask order.
constexpr uint32_t kCategoryFlags[kSubscriptionCategories] = {
    kEventFlagStream,    kEventFlagCategory1, kEventFlagStatus,
    kEventFlagCategory3, kEventFlagCategory4, kEventFlagCategory5,
    kEventFlagLog,       kEventFlagCategory7, kEventFlagCategory8,
};

// True when, for at least one category bit set in `flags`, the plugin's mask
// of that category holds every bit of `selector`.
constexpr bool MatchesSelector(const uint32_t (&masks)[kSubscriptionCategories], uint32_t flags,
                               uint32_t selector)
{
    for (int category = 0; category < kSubscriptionCategories; ++category) {
        if ((flags & kCategoryFlags[category]) && (masks[category] & selector) == selector)
            return true;
    }
    return false;
}
