// STUB: replaced by the plugin-management work.
#include "core/dvrcore.h"
void BufferHolders::Add(void*, uint32_t) {}
bool BufferHolders::Remove(void*, uint32_t) { return false; }
std::vector<std::pair<void*, uint32_t>> BufferHolders::TakeAll() { return {}; }
void dvrcore::AddBufferHolder(void* a, uint32_t h) { bufferHolders.Add(a, h); }
bool dvrcore::RemoveBufferHolder(void* a, uint32_t h) { return bufferHolders.Remove(a, h); }
void dvrcore::ReportLeakedBuffers() {}
