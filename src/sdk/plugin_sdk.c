/* The plugin-side helpers of the SDK (compiled into its static library,
 * which the core links too). */
#include <stdlib.h>

#include "dvrcore/plugin_sdk.h"
#include "plugins/plugin_records.h"

void InitEvent(_EventParmsIn* event, uint32_t sourceId, uint32_t flags, uint32_t type)
{
    /* The record is cleared first, so callers set data and dataLength after this call, not before. */
    ClearRecord(event, sizeof *event, 1);
    event->sourceId = sourceId;
    event->flags = flags;
    event->type = type;
}

int SendEvent(EventFunc handler, _EventParmsIn* event)
{
    _EventParmsOut out;
    if (handler == NULL)
        return kEventRefused;
    ClearRecord(&out, sizeof out, 1);
    /* Preset, so a handler that leaves the result alone reads as kEventOk. */
    out.result = kEventOk;
    handler(event, &out);
    return out.result;
}

int SendXmlDocument(uint32_t sourceId, EventFunc handler, uint32_t flags, const char* text,
                    uint32_t length)
{
    _EventParmsIn event;
    InitEvent(&event, sourceId, flags, kEventTypeXml);
    event.dataLength = length;
    /* The core only reads the text (it copies it before returning). */
    event.data = (void*)text;
    return SendEvent(handler, &event);
}

int SendToParent(uint32_t sourceId, EventFunc handler, void* buffer, uint32_t length)
{
    _EventParmsIn event;
    /* With no handler nobody can take the buffer over, so it is freed here and must come from
       malloc; the caller must not touch it after this refusal. */
    if (handler == NULL) {
        free(buffer);
        return kEventRefused;
    }
    InitEvent(&event, sourceId, kEventSendToParent, 0);
    event.dataLength = length;
    event.data = buffer;
    return SendEvent(handler, &event);
}

int ReleaseBuffer(uint32_t pluginId, EventFunc handler, void* buffer)
{
    _EventParmsIn event;
    InitEvent(&event, pluginId, kEventRelease, 0);
    /* Only the address goes along, no length. With a null handler SendEvent refuses and the buffer
       is not freed. */
    event.data = buffer;
    return SendEvent(handler, &event);
}
