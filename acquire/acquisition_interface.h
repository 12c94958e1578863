// The interface through which the TWAIN data source drives this library: the records it exchanges, the parameter
// identifiers, the frame modes, the notification callback and its codes, and the exported functions. This header
// is the one definition of that interface; the data source includes it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define ZELTO_API __attribute__((stdcall))

// The current picture, as MGetImageInfo copies it out.
struct MImageInfo {
  int32_t xResolution;
  int32_t yResolution;
  int32_t width;
  int32_t length;
  int32_t bitsPerPixel;
  int32_t bytesPerRow;  // rows padded to 4 bytes
  int32_t pixelType;    // 2 (RGB) for 24 and 32 bits; 0 before any picture
  int32_t compression;  // 0
  uint8_t* rows;        // bottom-up B, G, R rows inside this library, bytesPerRow apart
};
static_assert(sizeof(MImageInfo) == 36 && offsetof(MImageInfo, bytesPerRow) == 20 && offsetof(MImageInfo, rows) == 32);

// One call of a memory transfer.
struct MBufferChunk {
  int32_t rows;     // out: rows written by this call
  int32_t yOffset;  // out: the first row written, counted from the top of the picture
  uint8_t* buffer;  // in: the caller's memory
};
static_assert(sizeof(MBufferChunk) == 12 && offsetof(MBufferChunk, buffer) == 8);

// The callback the data source registers; its result is ignored. The codes have the values of the application
// messages the data source turns them into.
typedef uint16_t(ZELTO_API* MNotifyProc)(uint16_t code);
enum : uint16_t {
  MNOTIFY_XFERREADY = 0x101,
  MNOTIFY_CLOSEDSREQ = 0x102,
  MNOTIFY_SETTINGS_CHANGED = 0x103,
};

enum : uint32_t {
  MPARAM_UNITS = 0,
  MPARAM_PIXEL_FLAVOR = 1,
  MPARAM_PIXEL_TYPE = 2,
  MPARAM_XFER_MECH = 4,
  MPARAM_RESOLUTION = 8,
  MPARAM_BIT_DEPTH = 16,
  MPARAM_NOTIFY = 32,
  MPARAM_APP_NAME = 64,
  MPARAM_BRIGHTNESS = 128,
  MPARAM_SCALING = 256,
  MPARAM_FILE_FORMAT = 512,
};

enum : int32_t { MFRAME_GET = 0, MFRAME_GETDEFAULT = 1, MFRAME_SET = 2, MFRAME_RESET = 3 };

// Results where they are results of a transfer.
enum : int32_t { MRESULT_SUCCESS = 0, MRESULT_FAILURE = 1, MRESULT_CANCEL = 3, MRESULT_XFERDONE = 6 };

// The stored file name's room.
constexpr size_t kMFileNameSize = 128;

#define ZELTO_EXPORT extern "C" __attribute__((visibility("default")))

ZELTO_EXPORT int32_t ZELTO_API MGetImageWidth();
ZELTO_EXPORT int32_t ZELTO_API MGetBufferImage(MBufferChunk* chunk, uint32_t length);
ZELTO_EXPORT int32_t ZELTO_API MGetDIBHandle(void** dib);
ZELTO_EXPORT int32_t ZELTO_API MGetFileName(char* name);
ZELTO_EXPORT int32_t ZELTO_API MSetFileName(const char* name);
ZELTO_EXPORT int32_t ZELTO_API MGetFile();
ZELTO_EXPORT int32_t ZELTO_API MGetImageInfo(MImageInfo* info);
ZELTO_EXPORT int32_t ZELTO_API MGetDefaultInfo(void* unused);
ZELTO_EXPORT int32_t ZELTO_API MAbort();
ZELTO_EXPORT int32_t ZELTO_API MGetUI();
ZELTO_EXPORT int32_t ZELTO_API MShowUI(int32_t show, int32_t parent);
ZELTO_EXPORT int32_t ZELTO_API MTerminateUI();
ZELTO_EXPORT int32_t ZELTO_API MScanFrame(int16_t* frame, int32_t mode);
ZELTO_EXPORT int32_t ZELTO_API MSetParameter(uint32_t id, intptr_t value);
ZELTO_EXPORT int32_t ZELTO_API MGetParameter(uint16_t* value, uint32_t id);
ZELTO_EXPORT int32_t ZELTO_API MGetPalette8(void* palette);
ZELTO_EXPORT int32_t ZELTO_API MIsScanning();
ZELTO_EXPORT int32_t ZELTO_API MInitScanner(int32_t a, int32_t b);
ZELTO_EXPORT int32_t ZELTO_API MProcDialogMessage(void* message);
ZELTO_EXPORT int32_t ZELTO_API MShowSettingUI(int32_t show, int32_t parent);
ZELTO_EXPORT int32_t ZELTO_API MFlashScanBtn(int32_t unused);
ZELTO_EXPORT int32_t ZELTO_API MXferNextImage();

// Types of the exports, for the data source's binding by name.
typedef int32_t(ZELTO_API* MGETIMAGEWIDTH_PROC)();
typedef int32_t(ZELTO_API* MGETBUFFERIMAGE_PROC)(MBufferChunk*, uint32_t);
typedef int32_t(ZELTO_API* MGETDIBHANDLE_PROC)(void**);
typedef int32_t(ZELTO_API* MGETFILENAME_PROC)(char*);
typedef int32_t(ZELTO_API* MSETFILENAME_PROC)(const char*);
typedef int32_t(ZELTO_API* MGETFILE_PROC)();
typedef int32_t(ZELTO_API* MGETIMAGEINFO_PROC)(MImageInfo*);
typedef int32_t(ZELTO_API* MGETDEFAULTINFO_PROC)(void*);
typedef int32_t(ZELTO_API* MABORT_PROC)();
typedef int32_t(ZELTO_API* MGETUI_PROC)();
typedef int32_t(ZELTO_API* MSHOWUI_PROC)(int32_t, int32_t);
typedef int32_t(ZELTO_API* MTERMINATEUI_PROC)();
typedef int32_t(ZELTO_API* MSCANFRAME_PROC)(int16_t*, int32_t);
typedef int32_t(ZELTO_API* MSETPARAMETER_PROC)(uint32_t, intptr_t);
typedef int32_t(ZELTO_API* MGETPARAMETER_PROC)(uint16_t*, uint32_t);
typedef int32_t(ZELTO_API* MGETPALETTE8_PROC)(void*);
typedef int32_t(ZELTO_API* MISSCANNING_PROC)();
typedef int32_t(ZELTO_API* MINITSCANNER_PROC)(int32_t, int32_t);
typedef int32_t(ZELTO_API* MPROCDIALOGMESSAGE_PROC)(void*);
typedef int32_t(ZELTO_API* MSHOWSETTINGUI_PROC)(int32_t, int32_t);
typedef int32_t(ZELTO_API* MFLASHSCANBTN_PROC)(int32_t);
typedef int32_t(ZELTO_API* MXFERNEXTIMAGE_PROC)();
