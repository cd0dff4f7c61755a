// How a plugin is named in the source-name map and the log.
#pragma once

#include <string>

// The file name without its last extension, A to Z lowered (no locale):
// "Media-Server.so" is shown as "media-server".
std::string DisplayName(const std::string& filename);
