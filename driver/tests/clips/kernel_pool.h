// Pool accounting for the clip tests: outstanding blocks by tag and refused allocations.
#pragma once

#include <ntkernel.h>

namespace clips_test {

// Blocks outstanding under a tag.
unsigned PoolBlocksOutstanding(ULONG tag);
// After `skip` more allocations with the tag succeed, the next `count` are refused.
void PoolFailAllocations(ULONG tag, unsigned skip, unsigned count);
void PoolClearFailures();

}  // namespace clips_test
