// A pool for the clip tests while the kernel stand-in's pool is not yet built: tagged blocks from the C heap,
// accounted by tag, with refusals on demand.
#include "test_pool.h"

#include <cstdlib>
#include <map>

namespace {

struct Failure {
  unsigned skip = 0;
  unsigned count = 0;
};
std::map<void*, ULONG> g_blocks;
std::map<ULONG, Failure> g_failures;

}  // namespace

extern "C" PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE, SIZE_T bytes, ULONG tag) {
  auto it = g_failures.find(tag);
  if (it != g_failures.end() && it->second.count) {
    if (it->second.skip) {
      --it->second.skip;
    } else {
      --it->second.count;
      return nullptr;
    }
  }
  void* block = std::malloc(bytes ? bytes : 1);
  g_blocks[block] = tag;
  return block;
}

extern "C" VOID NTAPI ExFreePoolWithTag(PVOID block, ULONG tag) {
  auto it = g_blocks.find(block);
  if (it == g_blocks.end() || it->second != tag) std::abort();
  g_blocks.erase(it);
  std::free(block);
}

namespace clips_test {

unsigned PoolBlocksOutstanding(ULONG tag) {
  unsigned n = 0;
  for (const auto& [block, t] : g_blocks) n += t == tag;
  return n;
}

void PoolFailAllocations(ULONG tag, unsigned skip, unsigned count) {
  g_failures[tag] = {skip, count};
}
void PoolClearFailures() {
  g_failures.clear();
}

}  // namespace clips_test
