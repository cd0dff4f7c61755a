// STUB: replaced by the parent-link work.
#include <sys/stat.h>
#include "core/dvrcore.h"
bool dvrcore::Initialize(int descriptor)
{
    SetSourceName(kCoreSourceId, "core");
    umask(077);
    return descriptor == -1;
}
void dvrcore::SetCapabilities(uint32_t) {}
