// The generic thunk's view of 16-bit memory for a 32-bit module called by a 16-bit driver: 16:16 addresses
// (selector in the high word, offset in the low word) turned into flat pointers and back. Every address must lie
// in a block the table knows, with the whole range asked for: anything else is a fault of the caller and asserts.
#pragma once

#include <win32/types.h>

typedef WORD HMEM16;

typedef enum _WOW_HANDLE_TYPE {
  WOW_TYPE_HWND = 0,
  WOW_TYPE_HMENU,
  WOW_TYPE_HDWP,
  WOW_TYPE_HDROP,
  WOW_TYPE_HDC,
  WOW_TYPE_HFONT,
  WOW_TYPE_HMETAFILE,
  WOW_TYPE_HRGN,
  WOW_TYPE_HBITMAP,
  WOW_TYPE_HBRUSH,
  WOW_TYPE_HPALETTE,
  WOW_TYPE_HPEN,
  WOW_TYPE_HACCEL,
  WOW_TYPE_HTASK,
  WOW_TYPE_FULLHWND
} WOW_HANDLE_TYPE;

extern "C" {

// The flat view of `size` bytes at the 16:16 address `vp`, fixed until the matching unfix.
PLATFORM_API LPVOID WINAPI WOWGetVDMPointerFix(DWORD vp, DWORD size, BOOL protectedMode);
PLATFORM_API VOID WINAPI WOWGetVDMPointerUnfix(DWORD vp);
// The 32-bit handle of a 16-bit one (windows: the registered window, or the value widened).
PLATFORM_API HANDLE WINAPI WOWHandle32(WORD handle, WOW_HANDLE_TYPE type);
// A zeroed, locked block of 16-bit global memory: its 16:16 address, its handle in *memory. 0 on failure.
PLATFORM_API DWORD WINAPI WOWGlobalAllocLock16(WORD flags, DWORD size, HMEM16* memory);
// Unlocks and frees the block at `vp`; 0 on success, as the 16-bit free answers.
PLATFORM_API WORD WINAPI WOWGlobalUnlockFree16(DWORD vp);

}  // extern "C"

// What a 16-bit caller played by a test or tool needs: its own memory made reachable by 16:16 addresses.
namespace vfw::wow {
// Gives `size` bytes of the caller's memory a 16:16 address (offset 0 of a new selector).
PLATFORM_API DWORD Map(void* flat, DWORD size);
// Forgets the selector of an address given by Map; the block must no longer be fixed.
PLATFORM_API void Unmap(DWORD vp);
// A 16-bit window handle standing for `window`.
PLATFORM_API WORD MapWindow(HWND window);
// How many fixes are held (every fix must be unfixed again) and how many blocks the table holds.
PLATFORM_API unsigned FixCount();
PLATFORM_API unsigned BlockCount();
}  // namespace vfw::wow
