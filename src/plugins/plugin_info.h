// The core's record of one loaded plugin. Private to the core.
#pragma once

#include <cstdint>
#include <string>
#include <thread>

#include "dvrcore/plugin.h"
#include "plugins/close_order.h"

struct PLUGININFO {
    void* handle = nullptr;  // dlopen handle
    PluginEntry Load = nullptr;
    PluginEntry Unload = nullptr;
    PluginEntry Open = nullptr;
    PluginEntry Close = nullptr;
    PluginEntry Read = nullptr;
    PluginEntry Write = nullptr;
    PluginEntry Seek = nullptr;
    PluginEntry IOCTL = nullptr;
    std::thread workerThread;
    std::thread readerThread;
    _LoadParmsOut info{};
    std::string filename;  // last path component; names the plugin in every message
    uint16_t library = 0;  // its index in the fault reports' library table (faults/library_table.h)
    int32_t openCode = 0;
    int64_t loadTimeMs = 0;
    int64_t openTimeMs = 0;

    PLUGININFO() = default;
    PLUGININFO(PLUGININFO&&) = default;
    PLUGININFO& operator=(PLUGININFO&&) = default;
    PLUGININFO(const PLUGININFO&) = delete;
    PLUGININFO& operator=(const PLUGININFO&) = delete;

    uint32_t id() const { return info.id; }
    uint32_t closeOrderKey() const { return info.subscriptionMasks[kCloseOrderMaskIndex]; }
    bool readEnabled() const { return info.readEnabled != 0 && Read != nullptr; }
    bool writeEnabled() const { return info.writeEnabled != 0 && Write != nullptr; }
};
