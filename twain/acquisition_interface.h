// The interface through which the data source drives the acquisition library (Zelto.dll): its records, parameter
// identifiers, frame modes, notification codes and the types of its exported functions, which the source binds by
// name. All of it runs on the application's window thread.
#pragma once

#include <win32/types.h>

#include <cstddef>
#include <cstdint>

// The picture that is ready, as MGetImageInfo copies it out.
struct MImageInfo {
  int32_t xResolution;   // dots per inch
  int32_t yResolution;
  int32_t width;         // pixels
  int32_t length;        // rows
  int32_t bitsPerPixel;  // 24
  int32_t bytesPerRow;   // padded to a multiple of 4
  int32_t pixelType;     // 2 (RGB) for 24 or 32 bits; 0 before any picture
  int32_t compression;   // 0
  uint32_t rows;         // address of the rows inside the library: bottom-up, B, G, R
};
static_assert(sizeof(MImageInfo) == 36 && offsetof(MImageInfo, rows) == 32);

// One call's worth of memory rows (MGetBufferImage).
struct MBufferChunk {
  int32_t rows;     // out: rows written by this call
  int32_t yOffset;  // out: first row written, counted from the top
  void* buffer;     // in: the caller's memory
};
static_assert(sizeof(MBufferChunk) == 12 && offsetof(MBufferChunk, buffer) == 8);

// Results of the transfer calls.
#define MRESULT_SUCCESS 0
#define MRESULT_FAILURE 1
#define MRESULT_CANCEL 3
#define MRESULT_XFERDONE 6

// Parameter identifiers of MSetParameter and MGetParameter.
#define MPARAM_UNITS 0
#define MPARAM_PIXEL_FLAVOR 1
#define MPARAM_PIXEL_TYPE 2
#define MPARAM_XFER_MECH 4
#define MPARAM_RESOLUTION 8
#define MPARAM_BIT_DEPTH 16
#define MPARAM_NOTIFY 32
#define MPARAM_APP_NAME 64
#define MPARAM_BRIGHTNESS 128
#define MPARAM_SCALING 256
#define MPARAM_FILE_FORMAT 512

// Frame modes of MScanFrame; the frame is four 16-bit pixel coordinates: left, top, right, bottom.
#define MFRAME_GET 0
#define MFRAME_GETDEFAULT 1
#define MFRAME_SET 2
#define MFRAME_RESET 3

// Notification codes the library sends the registered callback.
#define MNOTIFY_XFERREADY 0x101
#define MNOTIFY_CLOSEDSREQ 0x102
#define MNOTIFY_SETTINGS_CHANGED 0x103

typedef uint16_t(WINAPI* MNotifyProc)(uint16_t code);

// The exported functions, as the data source calls them.
typedef int(WINAPI* MIsScanningProc)();
typedef int(WINAPI* MInitScannerProc)(int, int);
typedef int(WINAPI* MGetBufferImageProc)(MBufferChunk* chunk, uint32_t length);
typedef int(WINAPI* MGetDIBHandleProc)(HANDLE* handle);
typedef int(WINAPI* MGetFileNameProc)(char* name);
typedef int(WINAPI* MSetFileNameProc)(const char* name);
typedef int(WINAPI* MGetFileProc)();
typedef int(WINAPI* MGetImageInfoProc)(MImageInfo* info);
typedef int(WINAPI* MAbortProc)();
typedef int(WINAPI* MShowUIProc)(int show, HWND parent);
typedef HWND(WINAPI* MGetUIProc)();
typedef int(WINAPI* MTerminateUIProc)();
typedef int(WINAPI* MScanFrameProc)(uint16_t* frame, int mode);
typedef int(WINAPI* MSetParameterProc)(uint32_t id, uintptr_t value);
typedef int(WINAPI* MGetParameterProc)(uint16_t* value, uint32_t id);
typedef int(WINAPI* MGetImageWidthProc)();
typedef int(WINAPI* MGetPalette8Proc)(void* palette);
typedef int(WINAPI* MProcDialogMessageProc)(void* message);
typedef int(WINAPI* MXferNextImageProc)();
