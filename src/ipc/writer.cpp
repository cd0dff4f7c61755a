// STUB: replaced by the parent-link work.
#include "core/dvrcore.h"
void dvrcore::QueueIpcSend(void*, uint32_t) {}
void dvrcore::SendNextIpcPacket() {}
void dvrcore::OnIpcSent(const boost::system::error_code&, std::size_t) {}
void dvrcore::FreeSendQueue() {}
