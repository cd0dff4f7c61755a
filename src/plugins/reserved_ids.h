// The two plugin IDs that the core treats apart from every other.
#pragma once

#include <cstdint>

// The plugin that reports this ID heads the plugin list, however late it
// was loaded: it is opened and handed events before the others.
constexpr uint32_t kHeadOfListId = 0x60000;

// The library of the plugin with this ID stays loaded after its Unload until
// the process ends: threads of its own may outlive the call.
constexpr uint32_t kResidentPluginId = 0x470000;
