// The exported functions the TWAIN data source calls, and the notification callback it registers. All of them
// run on the application's window thread and return plain results.
#include "acquisition_interface.h"

#include "application.h"
#include "picture_files.h"
#include "transfer_engine.h"

#include <afxext.h>
#include <gui.h>
#include <win32/loader.h>

#include <cstring>

namespace {

// Data source calls act on state shared here and in the transfer engine: settings and the
// notification callback enter through MSetParameter, MShowUI opens the window, and the picture in
// gImageInfo leaves as rows, a DIB handle or a file. A finished transfer frees the transfer
// buffers; one that fails before its end keeps them. MSetFileName has to come before MGetFile,
// which takes its format from the stored name. MIsScanning and MXferNextImage ask the engine for
// the next picture.
char gFileName[kMFileNameSize] = {};
// Null until MPARAM_NOTIFY sets it and again after MTerminateUI, so a new session has to register
// its callback again.
MNotifyProc gNotify = nullptr;
char gAppName[50] = {};
uint16_t gPixelFlavor = 0;
// Decides whether MPARAM_BIT_DEPTH is stored, so the pixel type has to be set before the depth.
uint16_t gPixelType = 0;
uint16_t gXferMech = 0;
uint16_t gBitDepth = 0;
uint16_t gFileFormat = 0;
int32_t gBrightness = 0;
// Kept as a handle because a frame object deletes itself with its window; a handle can still be
// tested with IsWindow.
HWND gFrameWindow = nullptr;

// What MGetFile writes for the stored name: 0 a BMP, 1 a TIFF, -1 no picture file.
int FileKind() {
  // The last dot counts: "a.b.TIF" gives 1. The comparison knows all-capital and all-small
  // spellings, so "scan.Bmp" gives -1.
  const char* dot = std::strrchr(gFileName, '.');
  if (dot == nullptr) return -1;
  const char* extension = dot + 1;
  if (std::strcmp(extension, "BMP") == 0 || std::strcmp(extension, "bmp") == 0) return 0;
  if (std::strcmp(extension, "TIF") == 0 || std::strcmp(extension, "tif") == 0) return 1;
  return -1;
}

// The frame window, forgotten when it has gone away by another path than MTerminateUI.
HWND LiveFrame() {
  // Without this test MShowUI would try to raise a window that is gone instead of making a new
  // one.
  if (gFrameWindow != nullptr && !IsWindow(gFrameWindow)) gFrameWindow = nullptr;
  return gFrameWindow;
}

}  // namespace

void NotifySource(uint16_t code) {
  if (gNotify != nullptr) gNotify(code);
}

ZELTO_EXPORT int32_t ZELTO_API MGetImageWidth() { return gImageInfo.width; }

ZELTO_EXPORT int32_t ZELTO_API MGetBufferImage(MBufferChunk* chunk, uint32_t length) {
  if (chunk == nullptr) {
    FreeTransferBuffers();
    return MRESULT_XFERDONE;
  }
  int32_t count = 0;
  if (chunk->buffer != nullptr && length != 0 && gImageInfo.bytesPerRow > 0) {
    // Whole rows only: 65536 bytes at 1920 bytes per row offer room for 34 rows, and the remaining
    // 256 bytes stay unused.
    count = CopyBufferRows(chunk->buffer, static_cast<int32_t>(length / uint32_t(gImageInfo.bytesPerRow)));
  }
  chunk->rows = count;
  // Read before this call's rows are added, so it names the chunk's own first row: with 34 rows
  // delivered earlier it is 34.
  chunk->yOffset = RowsDelivered();
  AddRowsDelivered(count);
  // The last rows arrive together with MRESULT_XFERDONE, so the caller must use chunk->rows then
  // too. A call that copies nothing also ends the transfer, which keeps a caller from looping
  // forever.
  if (count > 0 && RowsDelivered() < gImageInfo.length) return MRESULT_SUCCESS;
  FreeTransferBuffers();
  return MRESULT_XFERDONE;
}

ZELTO_EXPORT int32_t ZELTO_API MGetDIBHandle(void** dib) {
  // Built before the buffers are released. On failure they are kept and the caller's pointer is
  // left unwritten.
  HGLOBAL block = BuildNativeBitmap(gImageInfo);
  if (block == nullptr) return MRESULT_CANCEL;
  if (dib != nullptr) *dib = block;
  FreeTransferBuffers();
  return MRESULT_XFERDONE;
}

ZELTO_EXPORT int32_t ZELTO_API MGetFileName(char* name) {
  // Copies the full 128 bytes however short the name is, so the caller's memory must have that
  // size.
  if (name != nullptr) std::memcpy(name, gFileName, kMFileNameSize);
  return 0;
}

ZELTO_EXPORT int32_t ZELTO_API MSetFileName(const char* name) {
  // Clearing first makes a null name an empty one and leaves the terminator after at most 127
  // characters. A longer name is cut and may lose its extension, which MGetFile then refuses.
  std::memset(gFileName, 0, sizeof gFileName);
  if (name != nullptr) std::strncpy(gFileName, name, sizeof gFileName - 1);
  return 0;
}

// The picture is written to the stored name, as a BMP or a TIFF by its extension; a name of another kind is
// refused with 3 as before, and a picture that cannot be written answers 1 so that the transfer is not reported
// done without its file.
ZELTO_EXPORT int32_t ZELTO_API MGetFile() {
  const int kind = FileKind();
  if (kind < 0) return MRESULT_CANCEL;
  // Leaves before the buffers are freed, so a failed write does not release them.
  if (!WritePictureFile(gImageInfo, gFileName, kind == 1)) return MRESULT_FAILURE;
  FreeTransferBuffers();
  return MRESULT_SUCCESS;
}

ZELTO_EXPORT int32_t ZELTO_API MGetImageInfo(MImageInfo* info) {
  if (info != nullptr) *info = gImageInfo;
  return 0;
}

ZELTO_EXPORT int32_t ZELTO_API MGetDefaultInfo(void*) { return 0; }
ZELTO_EXPORT int32_t ZELTO_API MAbort() { return MRESULT_CANCEL; }

ZELTO_EXPORT int32_t ZELTO_API MGetUI() {
  return static_cast<int32_t>(reinterpret_cast<uintptr_t>(LiveFrame()));
}

// Showing twice keeps one window: the second call only raises it. A zero show changes nothing and
// does not hide the window.
ZELTO_EXPORT int32_t ZELTO_API MShowUI(int32_t show, int32_t) {
  if (show == 0) return 0;
  if (HWND frame = LiveFrame()) {
    BringWindowToTop(frame);
    return 0;
  }
  CSingleDocTemplate* docTemplate = AcquisitionTemplate();
  if (docTemplate == nullptr) return 1;
  CDocument* document = docTemplate->CreateNewDocument();
  if (document == nullptr) return 1;
  CFrameWnd* frame = docTemplate->CreateNewFrame(document, nullptr);
  if (frame == nullptr) {
    delete document;
    return 1;
  }
  docTemplate->InitialUpdateFrame(frame, document, TRUE);
  gFrameWindow = frame->GetSafeHwnd();
  return 0;
}

ZELTO_EXPORT int32_t ZELTO_API MTerminateUI() {
  // Cleared before the window is destroyed, so a NotifySource call during or after the destruction
  // no longer reaches the data source.
  gNotify = nullptr;
  if (HWND frame = LiveFrame()) DestroyWindow(frame);
  gFrameWindow = nullptr;
  return 0;
}

ZELTO_EXPORT int32_t ZELTO_API MScanFrame(int16_t*, int32_t) { return 0; }

ZELTO_EXPORT int32_t ZELTO_API MSetParameter(uint32_t id, intptr_t value) {
  const auto low = static_cast<uint16_t>(value & 0xFFFF);
  switch (id) {
    case MPARAM_UNITS:
    case MPARAM_RESOLUTION:
      return 0;
    case MPARAM_PIXEL_FLAVOR:
      gPixelFlavor = low;
      return 0;
    case MPARAM_PIXEL_TYPE:
      gPixelType = low;
      return low == 0 || low == 1 ? 0 : 1;
    case MPARAM_XFER_MECH:
      gXferMech = low;
      return 0;
    case MPARAM_BIT_DEPTH:
      // For any other pixel type the depth is dropped, still with the answer 0.
      if (gPixelType == 1) gBitDepth = low;
      return 0;
    case MPARAM_NOTIFY:
      gNotify = reinterpret_cast<MNotifyProc>(value);
      return 0;
    case MPARAM_APP_NAME:
      std::memset(gAppName, 0, sizeof gAppName);
      if (value != 0) std::strncpy(gAppName, reinterpret_cast<const char*>(value), sizeof gAppName - 1);
      return 0;
    case MPARAM_BRIGHTNESS: {
      const auto number = static_cast<int32_t>(value);
      // A value out of range becomes 0 and is not clamped: 200 stays 200, 201 gives 0.
      gBrightness = number >= -200 && number <= 200 ? number : 0;
      return 0;
    }
    case MPARAM_FILE_FORMAT:
      gFileFormat = low;
      return 0;
    default:
      return 1;
  }
}

// The answers are fixed and do not reflect what MSetParameter stored. Here 1 means answered and 0
// unknown, the reverse of MSetParameter; an unknown identifier leaves the value untouched.
ZELTO_EXPORT int32_t ZELTO_API MGetParameter(uint16_t* value, uint32_t id) {
  uint16_t answer = 0;
  switch (id) {
    case MPARAM_PIXEL_FLAVOR:
    case MPARAM_BIT_DEPTH:
      answer = 1;
      break;
    case MPARAM_PIXEL_TYPE:
      answer = 2;
      break;
    case MPARAM_RESOLUTION:
      answer = 300;
      break;
    default:
      return 0;
  }
  if (value != nullptr) *value = answer;
  return 1;
}

// A TWAIN palette: its colour count and type; the colours are left.
ZELTO_EXPORT int32_t ZELTO_API MGetPalette8(void* palette) {
  if (palette != nullptr) {
    const uint16_t count = 256, type = 0;
    std::memcpy(static_cast<uint8_t*>(palette), &count, 2);
    std::memcpy(static_cast<uint8_t*>(palette) + 2, &type, 2);
  }
  return 0;
}

ZELTO_EXPORT int32_t ZELTO_API MIsScanning() {
  // Polling drives the batch: while one runs, each call asks for the next picture. Without a
  // batch, TransferNextImage is not called.
  if (BatchRunning() && TransferNextImage(LiveFrame())) return 1;
  // The view is disabled during a batch, so it must be enabled here once no picture follows.
  if (gViewWindow != nullptr && IsWindow(gViewWindow)) EnableWindow(gViewWindow, TRUE);
  return 0;
}

ZELTO_EXPORT int32_t ZELTO_API MInitScanner(int32_t, int32_t) { return 0; }
ZELTO_EXPORT int32_t ZELTO_API MProcDialogMessage(void*) { return 0; }
ZELTO_EXPORT int32_t ZELTO_API MShowSettingUI(int32_t show, int32_t parent) { return MShowUI(show, parent); }
ZELTO_EXPORT int32_t ZELTO_API MFlashScanBtn(int32_t) { return 1; }

ZELTO_EXPORT int32_t ZELTO_API MXferNextImage() { return TransferNextImage(LiveFrame()) ? 0 : MRESULT_CANCEL; }

// The exports' ordinals.
extern "C" __attribute__((visibility("default"))) const LOADER_ORDINAL LoaderOrdinalTable[] = {
    {1, "MGetImageWidth"},  {2, "MGetBufferImage"}, {3, "MGetDIBHandle"},     {4, "MGetFileName"},
    {5, "MSetFileName"},    {6, "MGetFile"},        {7, "MGetImageInfo"},     {8, "MGetDefaultInfo"},
    {9, "MAbort"},          {10, "MGetUI"},         {11, "MShowUI"},          {12, "MTerminateUI"},
    {13, "MScanFrame"},     {14, "MSetParameter"},  {15, "MGetParameter"},    {16, "MGetPalette8"},
    {17, "MIsScanning"},    {18, "MInitScanner"},   {19, "MProcDialogMessage"}, {20, "MShowSettingUI"},
    {21, "MFlashScanBtn"},  {22, "MXferNextImage"}, {0, nullptr}};
