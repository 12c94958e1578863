// Global memory blocks: movable blocks behind handles of their own, with counted locks; fixed blocks whose handle
// is their address. The table is the process's; an unknown handle is refused, never dereferenced.
#include <win32/global_memory.h>

#include "internal.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#ifndef ERROR_NOT_LOCKED
#define ERROR_NOT_LOCKED 158L
#endif

namespace {

struct Block {
  BYTE* memory = nullptr;
  // The size asked for, without the extra byte each allocation carries.
  SIZE_T size = 0;
  // Raised by GlobalLock for movable blocks only; GlobalReAlloc refuses a block while this is not
  // 0.
  UINT locks = 0;
  bool movable = false;
};

struct GlobalTable {
  std::mutex lock;
  std::map<ULONG_PTR, Block> blocks;  // by handle
  ULONG_PTR nextHandle = 0x000A0004;  // movable handles: small values no allocation lands on
  // GlobalAlloc calls still to be failed: a positive count drops by one per call, a negative one
  // fails them all until it is set again, and 0 lets them through.
  int failures = 0;
};

// Built on first use, so it is ready even for a caller that runs during static initialisation.
GlobalTable& Table() {
  static GlobalTable table;
  return table;
}

using platform::win32::internal::fail;

}  // namespace

WINBASEAPI HGLOBAL WINAPI GlobalAlloc(UINT uFlags, SIZE_T dwBytes) {
  GlobalTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  if (table.failures != 0) {
    if (table.failures > 0) --table.failures;
    return fail(ERROR_NOT_ENOUGH_MEMORY, HGLOBAL(nullptr));
  }
  // A block of 0 bytes still gets memory of its own, so that its handle stays unique.
  BYTE* memory = static_cast<BYTE*>((uFlags & GMEM_ZEROINIT) ? std::calloc(1, dwBytes + 1) : std::malloc(dwBytes + 1));
  if (memory == nullptr) return fail(ERROR_NOT_ENOUGH_MEMORY, HGLOBAL(nullptr));
  const bool movable = (uFlags & GMEM_MOVEABLE) != 0;
  ULONG_PTR handle = reinterpret_cast<ULONG_PTR>(memory);
  if (movable) {
    // Successive movable handles are 0x000A0004, 0x000A000C and so on. GlobalFree does not wind
    // the counter back, so a freed handle is not given straight to another block.
    handle = table.nextHandle;
    table.nextHandle += 8;
  }
  table.blocks[handle] = Block{memory, dwBytes, 0, movable};
  return reinterpret_cast<HGLOBAL>(handle);
}

WINBASEAPI LPVOID WINAPI GlobalLock(HGLOBAL hMem) {
  GlobalTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  auto it = table.blocks.find(reinterpret_cast<ULONG_PTR>(hMem));
  if (it == table.blocks.end()) return fail(ERROR_INVALID_HANDLE, LPVOID(nullptr));
  if (it->second.movable) ++it->second.locks;
  return it->second.memory;
}

// After two GlobalLock calls on a movable block, the first unlock returns TRUE, the second FALSE
// with ERROR_SUCCESS, and a third FALSE with ERROR_NOT_LOCKED.
WINBASEAPI BOOL WINAPI GlobalUnlock(HGLOBAL hMem) {
  GlobalTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  auto it = table.blocks.find(reinterpret_cast<ULONG_PTR>(hMem));
  if (it == table.blocks.end()) return fail(ERROR_INVALID_HANDLE, FALSE);
  if (it->second.locks == 0) return fail(ERROR_NOT_LOCKED, FALSE);
  --it->second.locks;
  if (it->second.locks != 0) return TRUE;
  // FALSE here means the last lock is gone, not a failure; the cleared last error is the caller's
  // only way to tell the two apart.
  SetLastError(ERROR_SUCCESS);
  return FALSE;
}

// Returns NULL on success and the handle itself on failure. The lock count is not consulted, so
// pointers from GlobalLock end with the block.
WINBASEAPI HGLOBAL WINAPI GlobalFree(HGLOBAL hMem) {
  GlobalTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  auto it = table.blocks.find(reinterpret_cast<ULONG_PTR>(hMem));
  if (it == table.blocks.end()) return fail(ERROR_INVALID_HANDLE, hMem);
  std::free(it->second.memory);
  table.blocks.erase(it);
  return nullptr;
}

WINBASEAPI SIZE_T WINAPI GlobalSize(HGLOBAL hMem) {
  GlobalTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  auto it = table.blocks.find(reinterpret_cast<ULONG_PTR>(hMem));
  if (it == table.blocks.end()) return fail(ERROR_INVALID_HANDLE, SIZE_T(0));
  return it->second.size;
}

WINBASEAPI HGLOBAL WINAPI GlobalReAlloc(HGLOBAL hMem, SIZE_T dwBytes, UINT uFlags) {
  GlobalTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  auto it = table.blocks.find(reinterpret_cast<ULONG_PTR>(hMem));
  if (it == table.blocks.end()) return fail(ERROR_INVALID_HANDLE, HGLOBAL(nullptr));
  Block& block = it->second;
  if (block.locks != 0 || !block.movable) return fail(ERROR_NOT_ENOUGH_MEMORY, HGLOBAL(nullptr));
  // The table is changed only after realloc succeeds: on failure the old memory is still allocated
  // and still recorded with its old size.
  BYTE* memory = static_cast<BYTE*>(std::realloc(block.memory, dwBytes + 1));
  if (memory == nullptr) return fail(ERROR_NOT_ENOUGH_MEMORY, HGLOBAL(nullptr));
  // Growing from 10 to 16 bytes clears bytes 10 to 15; the first 10 keep their contents.
  if ((uFlags & GMEM_ZEROINIT) && dwBytes > block.size) std::memset(memory + block.size, 0, dwBytes - block.size);
  block.memory = memory;
  block.size = dwBytes;
  return hMem;
}

// Searches the blocks one by one and matches only a block's start; a pointer into its middle is
// refused.
WINBASEAPI HGLOBAL WINAPI GlobalHandle(LPCVOID pMem) {
  GlobalTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  for (const auto& [handle, block] : table.blocks) {
    if (block.memory == pMem) return reinterpret_cast<HGLOBAL>(handle);
  }
  return fail(ERROR_INVALID_HANDLE, HGLOBAL(nullptr));
}

namespace win32::global_memory {

PLATFORM_API unsigned LiveBlocks() {
  GlobalTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  return static_cast<unsigned>(table.blocks.size());
}

PLATFORM_API void FailAllocations(int count) {
  GlobalTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  table.failures = count;
}

}  // namespace win32::global_memory
