// The loaded plugins and the passes over them: the loading, Open and the
// reader threads, Close in close order, Unload, and the relay of parent
// packets. The owner gives it, once, what the passes use beside the list.
//
// Threads and locks: the passes run on the main thread, one at a time.
// Other threads (the I/O thread relaying packets, worker, reader and
// handler threads delivering broadcasts) read `plugins` until every plugin
// thread has ended, so the list stays in load order and is never changed
// before Unload: the close order is kept apart, as indexes. The loader
// inserts under `pluginsLock` while earlier plugins' workers may walk the
// list (ForEachPlugin); the last pass clears it under the lock too.
// No lock is held while a plugin entry point runs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "dvrcore/plugin.h"
#include "ipc/parent_link.h"
#include "log/source_names.h"
#include "log/log_levels.h"
#include "plugins/plugin_info.h"

class PluginTrust;

class PluginHost : public PacketRelay {
public:
    // What the passes use beside the list.
    struct Given {
        void* core;               // the `core` of each Load request
        EventFunc eventFunction;  // the event function of each Load request
        // Any thread: steady-clock nanoseconds, for the Load and Open times.
        std::function<int64_t()> now;
        SourceNames& sourceNames;  // the IDs taken; a loaded plugin's name is added
        // A loaded plugin's default level is recorded here (log/default_levels.h).
        LogLevels& levels;
    };

    explicit PluginHost(Given given) : given(std::move(given)) {}
    PluginHost(const PluginHost&) = delete;
    PluginHost& operator=(const PluginHost&) = delete;

    // Main thread: loads every candidate library beside `exePath` (the
    // trust checks, the quarantine, Load and its verdict); a refused one
    // gets a critical line and, where plugins.xml shows it, a failedPlugins
    // entry. Inserts into the list under pluginsLock. False when none loaded.
    bool Load(const std::string& exePath);
    // Main thread, during the loading: the worker thread a plugin asked for;
    // none for a plugin without IOCTL.
    void ProvideWorkerThread(PLUGININFO& plugin);
    // Main thread, in this order: Open each plugin (its code and time),
    // start the reader threads, Close in close order, Unload (each plugin's
    // threads are joined before its Unload, and its library released).
    // A failing Close or Unload is logged at debug; the pass goes on.
    void Open();
    void StartReaders();
    void Close();
    void Unload();

    // Any thread: calls `visit` with each plugin of the list, in list order,
    // under pluginsLock held shared (a worker may broadcast while the loader
    // still adds plugins). `visit` must not load or unload plugins.
    template <typename Visit>
    void ForEachPlugin(Visit&& visit)
    {
        std::shared_lock<std::shared_mutex> listLock(pluginsLock);
        for (const PLUGININFO& plugin : plugins)
            visit(plugin);
    }

    // I/O thread: a packet from the parent goes to the first plugin it
    // addresses (plugins/deliveries.h).
    void RelayPacket(const uint8_t* packet, uint32_t length) override;

    std::vector<PLUGININFO> plugins;
    std::vector<size_t> closeOrder;  // indexes into plugins; the list itself never moves while threads read it
    std::shared_mutex pluginsLock;   // the loader inserts under it while earlier plugins' workers may walk the list
    std::map<std::string, std::string> failedPlugins;  // file name -> why it was refused, for plugins.xml

private:
    // The loading of one candidate (plugins/loader.cpp).
    void LoadCandidate(PluginTrust& trust, const std::string& path);
    bool CallLoad(PLUGININFO& plugin, _LoadParmsOut& reply);
    void Accept(PLUGININFO plugin, const _LoadParmsOut& reply);
    void StartAsyncReader(PLUGININFO& plugin);

    const Given given;
};
