/*
 * Reads the heap figure from tcmalloc's named properties when built with it.
 */
#include "core/allocator_stats.h"

#ifdef DVR_HAVE_TCMALLOC
#include <gperftools/malloc_extension.h>
#endif

std::optional<uint64_t> AllocatedHeapBytes()
{
#ifdef DVR_HAVE_TCMALLOC
    size_t bytes = 0;
    if (MallocExtension::instance()->GetNumericProperty("generic.current_allocated_bytes", &bytes))
        return bytes;
#endif
    // Also reached when the property query fails; returning 0 instead could lift throttling.
    return std::nullopt;
}
