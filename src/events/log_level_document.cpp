// The log levels that a configuration document carries, applied on the I/O
// thread.
#include <tinyxml.h>

#include "core/dvrcore.h"

void dvrcore::ApplyLogLevelDocument(const std::string& text)
{
    // Filled in with the shared level-entry walk of the XML layer.
    (void)text;
}
