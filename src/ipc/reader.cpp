// STUB: replaced by the parent-link work.
#include "core/dvrcore.h"
void dvrcore::StartIpcRead() {}
void dvrcore::OnIpcRead(const boost::system::error_code&, std::size_t) {}
void dvrcore::DisconnectIpc() {}
void dvrcore::RelayIpcPacket(const uint8_t*, uint32_t) {}
