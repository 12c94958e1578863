// Pool accounting for the clip tests, from the kernel stand-in's own pool.
#include <platform/pool.h>

#include "kernel_pool.h"

namespace clips_test {

unsigned PoolBlocksOutstanding(ULONG tag) { return platform::pool::outstanding(tag).blocks; }
void PoolFailAllocations(ULONG tag, unsigned skip, unsigned count) {
  platform::pool::fail_allocations(tag, skip, int32_t(count), platform::pool::source::pool);
}
void PoolClearFailures() { platform::pool::clear_failures(); }

}  // namespace clips_test
