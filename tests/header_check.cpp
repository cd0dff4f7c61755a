// The SDK headers must compile alone as C++: this file includes nothing else.
#include "dvrcore/plugin.h"
#include "dvrcore/plugin_log.h"
#include "dvrcore/plugin_sdk.h"
#include "dvrcore/testkit.h"
int dvr_header_check_cxx() { return static_cast<int>(sizeof(_EventParmsIn)); }
