/*
 * Helpers for plugins: the events every plugin otherwise builds by hand.
 *
 * Include this one header to get the whole SDK: the interface records
 * (plugin.h), the log call (plugin_log.h) and the helpers below. Link the
 * SDK's static library (CMake target dvrcore::plugin, pkg-config package
 * dvrcore-plugin). Plain C99; usable from C++.
 *
 * Every helper takes the sender's ID and the event function that the plugin
 * received at Load, like LogMessage, and returns the core's result code
 * (kEventOk, kEventRefused, ...). The helpers never block: the core copies
 * or takes over what it is given and returns.
 */
#ifndef DVRCORE_PLUGIN_SDK_H
#define DVRCORE_PLUGIN_SDK_H

#include "plugin.h"
#include "plugin_log.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The selector that an event's `type` is matched with, per delivery path. A
 * plugin receives an event when, for a category bit set in the event's
 * `flags`, its subscription mask holds every bit of the selector. So, to get
 * events of type T through Write, put DVR_QUEUED_SELECTOR(T) into the mask
 * of their category; to get broadcasts of type T through Read, put
 * DVR_BROADCAST_SELECTOR(T) there. Bit 24 of `type` (kEventTypeBit24, set on
 * everything the core itself sends) moves to bit 25 when queued and to bit
 * 23 when broadcast. */
#define DVR_QUEUED_SELECTOR(type) \
    ((((uint32_t)(type)) & 0x00FFFFFFu) | ((((uint32_t)(type)) << 1) & 0xFE000000u))
#define DVR_BROADCAST_SELECTOR(type) \
    ((((uint32_t)(type)) & 0x00FFFFFFu) | ((((uint32_t)(type)) >> 1) & 0x7F800000u))

/* Zeroes `event` and sets size, version, sourceId, flags and type. */
void InitEvent(_EventParmsIn* event, uint32_t sourceId, uint32_t flags, uint32_t type);

/* Sends a prepared event and returns its result (for a level query: the
 * level). Returns kEventRefused when `handler` is NULL. */
int SendEvent(EventFunc handler, _EventParmsIn* event);

/* Sends the XML text of `length` bytes (no terminating NUL counted) as a
 * document of `sourceId`: with kEventFlagConfig every other plugin receives
 * it through IOCTL kIoctlUpdateConfig, and a root element with Delta="1"
 * changes the log levels it lists; with a category bit such as
 * kEventFlagStatus it reaches the subscribers of that category through
 * Write. The core copies the text; the caller keeps it. */
int SendXmlDocument(uint32_t sourceId, EventFunc handler, uint32_t flags, const char* text,
                    uint32_t length);

/* Hands `buffer` (from malloc, `length` bytes: a whole packet for the
 * parent) to the core, which sends it to the parent and frees it. The buffer
 * belongs to the core from this call on whatever the result: do not touch
 * or free it afterwards. kEventRefused means that there is no parent (the
 * core runs stand-alone or the parent went away); the buffer is freed then
 * too. With a NULL handler the buffer is freed here and kEventRefused
 * returned, so that it is never lost. */
int SendToParent(uint32_t sourceId, EventFunc handler, void* buffer, uint32_t length);

/* Gives back a buffer that the plugin kept (it answered `keep` nonzero in a
 * Write or kIoctlUpdateConfig reply). `pluginId` must be the plugin's own ID,
 * the holder the core recorded. The buffer must not be used afterwards. */
int ReleaseBuffer(uint32_t pluginId, EventFunc handler, void* buffer);

#ifdef __cplusplus
}
#endif

#endif /* DVRCORE_PLUGIN_SDK_H */
