// STUB: replaced by the monitoring work.
#include "core/dvrcore.h"
void dvrcore::OnHousekeepingTimer(const boost::system::error_code&) {}
void dvrcore::Housekeeping() {}
void dvrcore::UpdateThrottling(bool) {}
void dvrcore::PublishMemoryStatus() {}
