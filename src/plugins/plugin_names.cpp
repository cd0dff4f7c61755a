/*
 * Derives the lowercase display name; without a dot, rfind returns npos and substr keeps
 * everything.
 */
#include "plugins/plugin_names.h"

std::string DisplayName(const std::string& filename)
{
    std::string name = filename.substr(0, filename.rfind('.'));
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return name;
}
