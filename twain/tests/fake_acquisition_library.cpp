// A stand-in for the acquisition library, installed as "Zelto.DLL" beside the data source in its tests: it plays
// the library through exactly its exported interface, with pictures of a known pattern instead of the camera's.
// A test queues a batch (as the user's Acquire would) through FakeAcquire; with FAKE_ZELTO_AUTO=<count>x<w>x<h>
// in the environment, showing the window queues such a batch by itself once the application pumps its messages.
// It keeps a log of the parameters it was sent, and tests can make its calls fail.
#include "acquisition_interface.h"

#include <gui.h>
#include <win32/global_memory.h>
#include <win32/loader.h>
#include <win32/paths.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

// GetProcAddress looks exports up by their plain names, so they need C linkage; default visibility
// keeps them exported in a build that hides symbols.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

// Declared outside the unnamed namespace, so that FrameProc calls the external function defined
// below it.
void Acquire(int count, int width, int height);

namespace {

constexpr UINT kAutoAcquire = WM_USER + 1;
constexpr char kWindowClass[] = "FakeAcquisitionFrame";

// Set through MPARAM_NOTIFY and cleared by MTerminateUI; null means that notifications are
// dropped.
MNotifyProc notify = nullptr;
char fileName[128] = "";
HWND frame = nullptr;
// FreePicture clears only the rows pointer, so the sizes of the last picture stay readable.
MImageInfo info{};
HGLOBAL picture = nullptr;  // bottom-up B, G, R rows while a picture is published
int rowsDelivered = 0;
int picturesLeft = 0;  // after the published one
// Publish counts pictureNumber up after drawing, so between pictures it is the number of the next
// one.
int batchWidth = 0, batchHeight = 0, pictureNumber = 0;
int showResult = 0, terminateResult = 0;
std::vector<std::pair<uint32_t, uintptr_t>> parameters;

void NotifySource(uint16_t code) {
  if (notify != nullptr) notify(code);
}

void FreePicture() {
  // The block stays locked while it is published, since info.rows points into it. The null check
  // allows repeated calls.
  if (picture != nullptr) {
    GlobalUnlock(picture);
    GlobalFree(picture);
  }
  picture = nullptr;
  info.rows = nullptr;
}

// Picture n's pixel (x, y), counted from the top left.
void Pattern(int n, int x, int y, int width, int height, uint8_t rgb[3]) {
  // Runs from 0 at the left edge to 255 at the right: with 33 pixels, x = 16 gives 4080 / 32 =
  // 127. A width of 1 divides by 1 instead of 0.
  rgb[0] = static_cast<uint8_t>(x * 255 / (width > 1 ? width - 1 : 1));
  rgb[1] = static_cast<uint8_t>(y * 255 / (height > 1 ? height - 1 : 1));
  rgb[2] = static_cast<uint8_t>(n * 80 + (x ^ y));
}

void Publish() {
  FreePicture();
  const int width = batchWidth, height = batchHeight;
  // Rows are padded to four bytes: 33 pixels need 792 bits, rounded up to 800, which is 100 bytes.
  const int bytesPerRow = ((24 * width + 31) & ~31) / 8;
  picture = GlobalAlloc(GHND, static_cast<SIZE_T>(bytesPerRow) * height);
  auto* rows = static_cast<uint8_t*>(GlobalLock(picture));
  for (int y = 0; y < height; ++y) {
    // The top row goes last in memory: of 21 rows, y = 0 lands at index 20.
    uint8_t* row = rows + static_cast<size_t>(height - 1 - y) * bytesPerRow;
    for (int x = 0; x < width; ++x) {
      uint8_t rgb[3];
      Pattern(pictureNumber, x, y, width, height, rgb);
      row[3 * x] = rgb[2];
      row[3 * x + 1] = rgb[1];
      row[3 * x + 2] = rgb[0];
    }
  }
  info = MImageInfo{300, 300, width, height, 24, bytesPerRow, 2, 0, rows};
  rowsDelivered = 0;
  ++pictureNumber;
}

LRESULT CALLBACK FrameProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kAutoAcquire) {
    int count = 0, width = 0, height = 0;
    // The value "2x640x480" queues two pictures; one that does not yield all three numbers queues
    // none.
    if (const char* automatic = std::getenv("FAKE_ZELTO_AUTO");
        automatic != nullptr && std::sscanf(automatic, "%dx%dx%d", &count, &width, &height) == 3) {
      Acquire(count, width, height);
    }
    return 0;
  }
  return DefWindowProcA(window, message, wParam, lParam);
}

}  // namespace

// A batch of `count` pictures of the pattern: the first is published and announced.
void Acquire(int count, int width, int height) {
  if (count <= 0 || width <= 0 || height <= 0) return;
  batchWidth = width;
  batchHeight = height;
  pictureNumber = 0;
  picturesLeft = count - 1;
  // The picture must be in place before the notification, as the source may ask for it from within
  // the callback.
  Publish();
  NotifySource(MNOTIFY_XFERREADY);
}

FAKE_EXPORT void FakeAcquire(int count, int width, int height) { Acquire(count, width, height); }
FAKE_EXPORT void FakeSetResults(int show, int terminate) {
  showResult = show;
  terminateResult = terminate;
}
// The last value sent for a parameter and how often it was sent.
FAKE_EXPORT int FakeParameterCount(uint32_t id, uintptr_t* last) {
  int count = 0;
  for (const auto& [sent, value] : parameters) {
    // The log is in sending order, so the last match wins; without a match the caller's value is
    // left alone.
    if (sent == id) {
      ++count;
      *last = value;
    }
  }
  return count;
}
FAKE_EXPORT void FakeClearParameters() { parameters.clear(); }
FAKE_EXPORT void FakeSendNotification(uint16_t code) { NotifySource(code); }
FAKE_EXPORT int FakeCallbackRegistered() { return notify != nullptr; }
FAKE_EXPORT void FakePattern(int n, int x, int y, int width, int height, uint8_t rgb[3]) {
  Pattern(n, x, y, width, height, rgb);
}

FAKE_EXPORT int WINAPI MGetImageWidth() { return info.width; }

FAKE_EXPORT int WINAPI MGetBufferImage(MBufferChunk* chunk, uint32_t length) {
  int count = 0;
  if (picture != nullptr && chunk->buffer != nullptr && length != 0 && info.bytesPerRow > 0) {
    // Only whole rows are delivered: 64800 bytes hold 27 rows of 2400. With 594 of 600 rows gone,
    // the minimum below cuts this to 6.
    const int wanted = static_cast<int>(length / static_cast<uint32_t>(info.bytesPerRow));
    count = std::min(wanted, info.length - rowsDelivered);
    auto* rows = info.rows;
    auto* out = chunk->buffer;
    for (int i = 0; i < count; ++i) {
      // Storage is bottom-up and delivery top-down: after 594 of 600 rows the next one is index
      // 600 - 1 - 594 = 5.
      const uint8_t* in = rows + static_cast<size_t>(info.length - 1 - rowsDelivered - i) * info.bytesPerRow;
      uint8_t* to = out + static_cast<size_t>(i) * info.bytesPerRow;
      std::memcpy(to, in, info.bytesPerRow);
      for (int x = 0; x < info.width; ++x) std::swap(to[3 * x], to[3 * x + 2]);
    }
  }
  chunk->rows = count;
  chunk->yOffset = rowsDelivered;
  rowsDelivered += count;
  // Zero rows, from a missing picture or a buffer smaller than one row, also end the transfer and
  // release the picture.
  if (count > 0 && rowsDelivered < info.length) return MRESULT_SUCCESS;
  FreePicture();
  return MRESULT_XFERDONE;
}

FAKE_EXPORT int WINAPI MGetDIBHandle(void** handle) {
  const SIZE_T image = static_cast<SIZE_T>(info.bytesPerRow) * info.length;
  HGLOBAL block = GlobalAlloc(GHND, 40 + image);
  if (block == nullptr) return MRESULT_CANCEL;
  auto* bytes = static_cast<uint8_t*>(GlobalLock(block));
  // 1 | (24 << 16) packs two 16-bit fields, one plane and 24 bits per pixel, into one
  // little-endian number. The positive height marks bottom-up rows, so they can be copied as
  // stored.
  const int32_t header[10] = {40, info.width, info.length, 1 | (24 << 16), 0, static_cast<int32_t>(image), 0, 0, 0, 0};
  std::memcpy(bytes, header, 40);
  if (picture != nullptr) std::memcpy(bytes + 40, info.rows, image);
  GlobalUnlock(block);
  *handle = block;
  FreePicture();
  return MRESULT_XFERDONE;
}

FAKE_EXPORT int WINAPI MGetFileName(char* name) {
  std::strcpy(name, fileName);
  return 0;
}

FAKE_EXPORT int WINAPI MSetFileName(const char* name) {
  // strncpy writes no terminator when the name fills its limit, hence the next line. Longer names
  // are cut to 127 characters.
  std::strncpy(fileName, name, sizeof fileName - 1);
  fileName[sizeof fileName - 1] = '\0';
  return 0;
}

// Writes the picture as a bitmap file under the stored name.
FAKE_EXPORT int WINAPI MGetFile() {
  const char* dot = std::strrchr(fileName, '.');
  // The picture stays published after this cancel, so it can still be fetched in another way.
  if (dot == nullptr || (std::strcmp(dot, ".bmp") != 0 && std::strcmp(dot, ".BMP") != 0)) return MRESULT_CANCEL;
  std::string path;
  if (picture == nullptr || !win32::paths::ToLinux(fileName, path)) return MRESULT_FAILURE;
  const uint32_t image = static_cast<uint32_t>(info.bytesPerRow) * info.length;
  // For 33 x 21 pixels the rows take 100 x 21 = 2100 bytes and the file 2154.
  const uint32_t total = 14 + 40 + image;
  uint8_t fileHeader[14] = {'B', 'M'};
  std::memcpy(fileHeader + 2, &total, 4);
  const uint32_t offset = 54;
  std::memcpy(fileHeader + 10, &offset, 4);
  const int32_t header[10] = {40, info.width, info.length, 1 | (24 << 16), 0, static_cast<int32_t>(image), 0, 0, 0, 0};
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(fileHeader), 14);
  out.write(reinterpret_cast<const char*>(header), 40);
  out.write(reinterpret_cast<const char*>(info.rows), image);
  if (!out) return MRESULT_FAILURE;
  FreePicture();
  return MRESULT_SUCCESS;
}

FAKE_EXPORT int WINAPI MGetImageInfo(MImageInfo* out) {
  *out = info;
  return 0;
}
FAKE_EXPORT int WINAPI MGetDefaultInfo(void*) { return 0; }
FAKE_EXPORT int WINAPI MAbort() { return MRESULT_CANCEL; }
FAKE_EXPORT int32_t WINAPI MGetUI() { return static_cast<int32_t>(reinterpret_cast<intptr_t>(frame)); }

FAKE_EXPORT int WINAPI MShowUI(int32_t show, int32_t) {
  if (show == 0) return 0;
  if (showResult != 0) return showResult;
  // A second show while the window exists posts nothing, so an automatic batch is not queued
  // twice.
  if (frame != nullptr && IsWindow(frame)) return 0;
  WNDCLASSA windowClass{};
  windowClass.lpfnWndProc = FrameProc;
  windowClass.lpszClassName = kWindowClass;
  RegisterClassA(&windowClass);
  frame = CreateWindowExA(0, kWindowClass, "acquisition", WS_POPUP | WS_VISIBLE, 0, 0, 640, 480, nullptr, nullptr,
                          nullptr, nullptr);
  if (frame == nullptr) return 1;
  // Posted and not sent, so FrameProc runs after this call has returned to the source.
  PostMessageA(frame, kAutoAcquire, 0, 0);
  return 0;
}

FAKE_EXPORT int WINAPI MTerminateUI() {
  // A forced failure leaves the callback and the window untouched.
  if (terminateResult != 0) return terminateResult;
  notify = nullptr;
  if (frame != nullptr) DestroyWindow(frame);
  frame = nullptr;
  return 0;
}

FAKE_EXPORT int WINAPI MScanFrame(int16_t*, int32_t) { return 0; }

FAKE_EXPORT int WINAPI MSetParameter(uint32_t id, intptr_t value) {
  // Logged before the switch, so refused parameters are counted too.
  parameters.emplace_back(id, value);
  switch (id) {
    case MPARAM_NOTIFY: notify = reinterpret_cast<MNotifyProc>(value); return 0;
    case MPARAM_PIXEL_TYPE: return (value & 0xFFFF) <= 1 ? 0 : 1;
    case MPARAM_UNITS: case MPARAM_PIXEL_FLAVOR: case MPARAM_XFER_MECH: case MPARAM_RESOLUTION:
    case MPARAM_BIT_DEPTH: case MPARAM_APP_NAME: case MPARAM_BRIGHTNESS: case MPARAM_FILE_FORMAT:
      return 0;
    default:
      return 1;
  }
}

FAKE_EXPORT int WINAPI MGetParameter(uint16_t* value, uint32_t id) {
  // An answer of 0 means that the parameter is unknown and *value was not written; MSetParameter
  // answers 1 for an unknown one.
  switch (id) {
    case MPARAM_PIXEL_FLAVOR: *value = 1; return 1;
    case MPARAM_PIXEL_TYPE: *value = 2; return 1;
    case MPARAM_RESOLUTION: *value = 300; return 1;
    case MPARAM_BIT_DEPTH: *value = 1; return 1;
    default: return 0;
  }
}

FAKE_EXPORT int WINAPI MGetPalette8(void* palette) {
  // Only the first two 16-bit fields are written; whatever follows keeps the caller's contents.
  auto* counts = static_cast<uint16_t*>(palette);
  counts[0] = 256;
  counts[1] = 0;
  return 0;
}

FAKE_EXPORT int WINAPI MIsScanning() {
  if (picturesLeft <= 0) return 0;
  // Asking has an effect: each answer of 1 replaces the published picture with the next. After a
  // batch of 3 the answers are 1, 1 and 0, and an extra call skips a picture.
  --picturesLeft;
  Publish();
  return 1;
}

FAKE_EXPORT int WINAPI MInitScanner(int, int) { return 0; }
FAKE_EXPORT int WINAPI MProcDialogMessage(void*) { return 0; }
FAKE_EXPORT int WINAPI MShowSettingUI(int32_t show, int32_t parent) { return MShowUI(show, parent); }
FAKE_EXPORT int WINAPI MFlashScanBtn(int) { return 1; }
// Takes the same step as MIsScanning with the answer turned round: 0 means that a picture was
// published.
FAKE_EXPORT int WINAPI MXferNextImage() { return MIsScanning() != 0 ? 0 : MRESULT_CANCEL; }

FAKE_EXPORT BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_DETACH) {
    // The library's application object shuts down with a close request to whoever is still registered.
    NotifySource(MNOTIFY_CLOSEDSREQ);
    FreePicture();
    // The window goes before its class, which cannot be unregistered while a window uses it, and
    // before its procedure is unloaded with the module.
    if (frame != nullptr) DestroyWindow(frame);
    frame = nullptr;
    UnregisterClassA(kWindowClass, nullptr);
  }
  return TRUE;
}
