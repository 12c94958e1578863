// Shared data sections over the machine-wide named blocks: a module's block, zero-filled for the first process
// of the machine root that maps it. Any thread.
#include "internal.h"
#include "shared_objects.h"

#include <platform/irql.h>

#include <map>
#include <mutex>

using namespace platform::win32::internal;

namespace {

std::mutex g_sections_mutex;
// The block behind each data pointer this process was given, with the mappings it holds.
std::map<void*, std::pair<SharedBlock*, unsigned>>& sections() {
  static auto* m = new std::map<void*, std::pair<SharedBlock*, unsigned>>;
  return *m;
}

}  // namespace

namespace platform::win32 {

void* map_shared_section(const char* name, size_t size) {
  if (name == nullptr || *name == '\0' || size == 0) return fail(ERROR_INVALID_PARAMETER, static_cast<void*>(nullptr));
  SharedBlock* block = attach_shared_block("section", name, size, nullptr);
  if (block == nullptr) return nullptr;
  void* data = shared_block_data(block);
  std::lock_guard<std::mutex> g(g_sections_mutex);
  auto& entry = sections()[data];
  entry.first = block;
  entry.second += 1;
  return data;
}

void unmap_shared_section(void* block) {
  SharedBlock* shared = nullptr;
  {
    std::lock_guard<std::mutex> g(g_sections_mutex);
    auto it = sections().find(block);
    if (it == sections().end()) platform::fatal("unmap_shared_section(%p): not a mapped section", block);
    shared = it->second.first;
    if (--it->second.second == 0) sections().erase(it);
  }
  detach_shared_block(shared);
}

}  // namespace platform::win32
