// The plugin list as the event path reads it: the list, and the lock that
// the loader inserts under while earlier plugins' workers may broadcast.
// The main loop reads `plugins` without the lock: it runs on the main
// thread, which is the loader's own, after the loading.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <vector>

#include "plugins/plugin_info.h"

struct PluginListView {
    const std::vector<PLUGININFO>& plugins;
    std::shared_mutex& pluginsLock;

    // Any thread: calls `visit` with each plugin, in list order, under
    // pluginsLock held shared. `visit` must not load or unload plugins.
    template <typename Visit>
    void ForEach(Visit&& visit) const
    {
        std::shared_lock<std::shared_mutex> listLock(pluginsLock);
        for (const PLUGININFO& plugin : plugins)
            visit(plugin);
    }
};
