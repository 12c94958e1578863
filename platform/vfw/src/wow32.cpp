// The 16:16 address table: blocks of flat memory reachable through a selector each. Fixes are counted per block
// so that a caller that forgets an unfix, or frees a block still fixed, is caught.
#include <vfw/wow32.h>

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace {

struct Block {
  BYTE* flat = nullptr;
  DWORD size = 0;
  unsigned fixes = 0;
  bool ownsMemory = false;  // made by WOWGlobalAllocLock16
};

struct WowTable {
  std::mutex lock;
  std::map<WORD, Block> blocks;  // by selector
  std::map<WORD, HWND> windows;
  WORD nextSelector = 0x0107;
  WORD nextWindow = 0x2000;
  unsigned fixes = 0;
};

WowTable& Table() {
  static WowTable table;
  return table;
}

[[noreturn]] void Fault(const char* what, DWORD vp) {
  std::fprintf(stderr, "wow32: %s (16:16 address %04lx:%04lx)\n", what, vp >> 16, vp & 0xFFFF);
  std::abort();
}

WORD NewSelectorLocked(WowTable& table) {
  // Selectors are multiples of 8 with the low bits of a user-mode local descriptor, as on the platform.
  const WORD selector = table.nextSelector;
  table.nextSelector = static_cast<WORD>(table.nextSelector + 8);
  if (table.nextSelector < 0x0107) Fault("out of selectors", 0);
  return selector;
}

}  // namespace

extern "C" PLATFORM_API LPVOID WINAPI WOWGetVDMPointerFix(DWORD vp, DWORD size, BOOL /*protectedMode*/) {
  WowTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  auto it = table.blocks.find(static_cast<WORD>(vp >> 16));
  if (it == table.blocks.end()) Fault("fix of an unknown address", vp);
  const DWORD offset = vp & 0xFFFF;
  if (uint64_t{offset} + size > it->second.size) Fault("fix past the end of its block", vp);
  ++it->second.fixes;
  ++table.fixes;
  return it->second.flat + offset;
}

extern "C" PLATFORM_API VOID WINAPI WOWGetVDMPointerUnfix(DWORD vp) {
  WowTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  auto it = table.blocks.find(static_cast<WORD>(vp >> 16));
  if (it == table.blocks.end()) Fault("unfix of an unknown address", vp);
  if (it->second.fixes == 0) Fault("unfix without a fix", vp);
  --it->second.fixes;
  --table.fixes;
}

extern "C" PLATFORM_API HANDLE WINAPI WOWHandle32(WORD handle, WOW_HANDLE_TYPE type) {
  WowTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  if (type == WOW_TYPE_HWND || type == WOW_TYPE_FULLHWND) {
    auto it = table.windows.find(handle);
    if (it != table.windows.end()) return it->second;
  }
  return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(handle));
}

extern "C" PLATFORM_API DWORD WINAPI WOWGlobalAllocLock16(WORD /*flags*/, DWORD size, HMEM16* memory) {
  if (size == 0 || size > 0xFFFF) return 0;  // one 16-bit segment
  BYTE* flat = static_cast<BYTE*>(std::calloc(1, size));
  if (flat == nullptr) return 0;
  WowTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  const WORD selector = NewSelectorLocked(table);
  table.blocks[selector] = Block{flat, size, 0, true};
  if (memory != nullptr) *memory = selector;
  return DWORD{selector} << 16;
}

extern "C" PLATFORM_API WORD WINAPI WOWGlobalUnlockFree16(DWORD vp) {
  WowTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  auto it = table.blocks.find(static_cast<WORD>(vp >> 16));
  if (it == table.blocks.end() || !it->second.ownsMemory || (vp & 0xFFFF) != 0) Fault("free of an unknown block", vp);
  if (it->second.fixes != 0) Fault("free of a block still fixed", vp);
  std::free(it->second.flat);
  table.blocks.erase(it);
  return 0;
}

namespace vfw::wow {

PLATFORM_API DWORD Map(void* flat, DWORD size) {
  if (flat == nullptr || size == 0 || size > 0x10000) Fault("map of a block that no segment can hold", 0);
  WowTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  const WORD selector = NewSelectorLocked(table);
  table.blocks[selector] = Block{static_cast<BYTE*>(flat), size, 0, false};
  return DWORD{selector} << 16;
}

PLATFORM_API void Unmap(DWORD vp) {
  WowTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  auto it = table.blocks.find(static_cast<WORD>(vp >> 16));
  if (it == table.blocks.end() || it->second.ownsMemory) Fault("unmap of an unknown block", vp);
  if (it->second.fixes != 0) Fault("unmap of a block still fixed", vp);
  table.blocks.erase(it);
}

PLATFORM_API WORD MapWindow(HWND window) {
  WowTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  for (const auto& [handle, known] : table.windows) {
    if (known == window) return handle;
  }
  const WORD handle = table.nextWindow;
  table.nextWindow = static_cast<WORD>(table.nextWindow + 4);
  table.windows[handle] = window;
  return handle;
}

PLATFORM_API unsigned FixCount() {
  WowTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  return table.fixes;
}

PLATFORM_API unsigned BlockCount() {
  WowTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  return static_cast<unsigned>(table.blocks.size());
}

}  // namespace vfw::wow
