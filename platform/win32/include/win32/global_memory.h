// Global memory: blocks reached through a handle that callers lock for an address, as pictures, bitmaps and
// capability containers travel between an application, a data source and its user interface. A handle is a
// 32-bit value of its own (not the block's address) for a movable block; a fixed block's handle is its address.
#pragma once

#include <win32/types.h>

typedef HANDLE HGLOBAL;

#define GMEM_FIXED 0x0000
#define GMEM_MOVEABLE 0x0002
#define GMEM_ZEROINIT 0x0040
#define GHND (GMEM_MOVEABLE | GMEM_ZEROINIT)
#define GPTR (GMEM_FIXED | GMEM_ZEROINIT)

// A block of `bytes` bytes (zeroed with GMEM_ZEROINIT); NULL when it cannot be had.
WINBASEAPI HGLOBAL WINAPI GlobalAlloc(UINT uFlags, SIZE_T dwBytes);
// The block's address; each lock is counted. NULL for a handle that names no block.
WINBASEAPI LPVOID WINAPI GlobalLock(HGLOBAL hMem);
// One lock less; TRUE while the block is still locked. FALSE with ERROR_NOT_LOCKED when it was not locked.
WINBASEAPI BOOL WINAPI GlobalUnlock(HGLOBAL hMem);
// NULL on success; the handle itself when it names no block.
WINBASEAPI HGLOBAL WINAPI GlobalFree(HGLOBAL hMem);
// The block's size in bytes; 0 for a handle that names no block.
WINBASEAPI SIZE_T WINAPI GlobalSize(HGLOBAL hMem);
// A new size for an unlocked block (its contents kept, a grown part zeroed with GMEM_ZEROINIT); NULL on failure,
// the block then unchanged.
WINBASEAPI HGLOBAL WINAPI GlobalReAlloc(HGLOBAL hMem, SIZE_T dwBytes, UINT uFlags);
// The handle of a locked block from its address; NULL when the address starts no block.
WINBASEAPI HGLOBAL WINAPI GlobalHandle(LPCVOID pMem);

namespace win32::global_memory {
// Blocks allocated and not yet freed in the process, for leak checks.
PLATFORM_API unsigned LiveBlocks();
// Makes the next `count` allocations fail (a negative count: until cleared with 0).
PLATFORM_API void FailAllocations(int count);
}  // namespace win32::global_memory
