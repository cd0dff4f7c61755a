// The memory status document that tells plugins whether video is throttled.
#pragma once

#include <ctime>

class TiXmlDocument;

// Fills an empty `document`: a bare declaration, root "Zolt" and one
// "Memory" element with the core's ID, the throttling state and the
// wall-clock time `now`.
void BuildMemoryStatusDocument(TiXmlDocument& document, bool throttled, time_t now);
