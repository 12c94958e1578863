// The camera's forwarding capture driver: what Video for Windows opens for the camera. It hands every driver
// message on to the camera library's driver procedure (the 32-bit one, or the 16-bit one with 16:16 addresses
// for a client that opened with the section name "wow"), giving the library an open record that names this
// driver, and plays the callback side: the library opens it again by that name and asks it, with the callback
// tag, to call the application's stream callback.
#include <vfw/capture.h>
#include <vfw/wow32.h>
#include <win32/loader.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>

#define FORWARDER_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The record the camera library reads from lParam1 of DRV_OPEN and DRV_CONFIGURE.
struct OpenRecord {
  DWORD reserved;
  DWORD productId;  // 0 = any camera
  DWORD vendorId;   // 0 = any camera
  DWORD name;       // the callback driver's name: a flat pointer, or a 16:16 address for the 16-bit entry
  DWORD nameLength;
};
static_assert(sizeof(OpenRecord) == 20 && offsetof(OpenRecord, name) == 12);

// The callback record the library passes with its callback messages: the application's stream parameters, then
// the parameter of the message.
struct CallbackRecord {
  VIDEO_STREAM_INIT_PARMS stream;
  DWORD parameter;
};
static_assert(sizeof(CallbackRecord) == 24 && offsetof(CallbackRecord, parameter) == 20);

constexpr LPARAM kCallbackTag = 'Q' | 'D' << 8 | 'C' << 16;
constexpr UINT kCallbackOpen = 0x4000, kCallbackClose = 0x4001, kCallbackData = 0x4002, kCallbackError = 0x4003;
constexpr DWORD_PTR kCallbackIdBase = 0xCB000000;  // ids of callback-side opens; the library's are its own
constexpr const char16_t kWowSection[] = u"wow";

struct Forwarder {
  std::mutex lock;
  HMODULE library = nullptr;
  DRIVERPROC entry32 = nullptr;
  DRIVERPROC entry16 = nullptr;
  bool wow = false;  // the client is a 16-bit one: messages go to the 16-bit entry
  DWORD_PTR nextCallbackId = kCallbackIdBase;
};

Forwarder& State() {
  static Forwarder forwarder;
  return forwarder;
}

bool IsCallbackId(DWORD_PTR id) { return (id & 0xFF000000) == kCallbackIdBase; }

bool SameText(LPCWSTR a, const char16_t* b) {
  if (a == nullptr) return false;
  for (; *a != u'\0' || *b != u'\0'; ++a, ++b) {
    if (*a != *b) return false;
  }
  return true;
}

// This driver's own file name, the name the library opens it again by.
std::string OwnName() {
  char path[260] = {};
  GetModuleFileNameA(win32::loader::ModuleOfAddress(reinterpret_cast<const void*>(&OwnName)), path, sizeof path);
  std::string name(path);
  const size_t slash = name.find_last_of('\\');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

LRESULT Forward(DWORD_PTR id, HDRVR driver, UINT message, LPARAM lParam1, LPARAM lParam2) {
  Forwarder& state = State();
  DRIVERPROC entry = state.wow ? state.entry16 : state.entry32;
  return entry != nullptr ? entry(id, driver, message, lParam1, lParam2) : 0;
}

// Forwards a message that carries the open record, building the record (and, for the 16-bit entry, placing it
// and the name in 16-bit memory for the length of the call).
LRESULT ForwardWithOpenRecord(DWORD_PTR id, HDRVR driver, UINT message, LPARAM lParam2) {
  static const std::string name = OwnName();
  if (!State().wow) {
    OpenRecord record{0, 0, 0, static_cast<DWORD>(reinterpret_cast<uintptr_t>(name.c_str())),
                      static_cast<DWORD>(name.size())};
    return Forward(id, driver, message, reinterpret_cast<LPARAM>(&record), lParam2);
  }
  HMEM16 memory = 0;
  const DWORD block = WOWGlobalAllocLock16(0, sizeof(OpenRecord) + name.size() + 1, &memory);
  if (block == 0) return 0;
  auto* flat = static_cast<BYTE*>(WOWGetVDMPointerFix(block, sizeof(OpenRecord) + name.size() + 1, TRUE));
  OpenRecord record{0, 0, 0, block + sizeof(OpenRecord), static_cast<DWORD>(name.size())};
  std::memcpy(flat, &record, sizeof record);
  std::memcpy(flat + sizeof record, name.c_str(), name.size() + 1);
  const LRESULT answer = Forward(id, driver, message, static_cast<LPARAM>(block), lParam2);
  WOWGetVDMPointerUnfix(block);
  WOWGlobalUnlockFree16(block);
  return answer;
}

// The application's stream callback for one of the library's callback messages.
LRESULT CallApplication(UINT message, LPARAM lParam1) {
  static constexpr UINT kApplicationMessage[] = {MM_DRVM_OPEN, MM_DRVM_CLOSE, MM_DRVM_DATA, MM_DRVM_ERROR};
  CallbackRecord record;
  if (State().wow) {
    const DWORD vp = static_cast<DWORD>(lParam1);
    std::memcpy(&record, WOWGetVDMPointerFix(vp, sizeof record, TRUE), sizeof record);
    WOWGetVDMPointerUnfix(vp);
  } else {
    if (lParam1 == 0) return 0;
    std::memcpy(&record, reinterpret_cast<const void*>(lParam1), sizeof record);
  }
  // Only function callbacks are offered; a client without a callback gets nothing, and the message is still done.
  if ((record.stream.dwFlags & CALLBACK_TYPEMASK) == CALLBACK_FUNCTION && record.stream.dwCallback != 0) {
    auto callback = reinterpret_cast<VIDEO_STREAM_CALLBACK>(record.stream.dwCallback);
    callback(record.stream.hVideo, kApplicationMessage[message - kCallbackOpen], record.stream.dwCallbackInst,
             record.parameter, 0);
  }
  return 1;
}

}  // namespace

FORWARDER_EXPORT LRESULT CALLBACK DriverProc(DWORD_PTR id, HDRVR driver, UINT message, LPARAM lParam1,
                                             LPARAM lParam2) {
  Forwarder& state = State();
  switch (message) {
    case DRV_LOAD: {
      std::lock_guard<std::mutex> guard(state.lock);
      state.library = LoadLibraryA("QDC518u");
      if (state.library == nullptr) return 0;
      state.entry32 = reinterpret_cast<DRIVERPROC>(GetProcAddress(state.library, "QDCVFW32_DriverProc"));
      state.entry16 = reinterpret_cast<DRIVERPROC>(GetProcAddress(state.library, "_DLL32_VFW16DriverProc@20"));
      if (state.entry32 == nullptr || state.entry16 == nullptr) {
        FreeLibrary(state.library);
        state.library = nullptr;
        return 0;
      }
      break;
    }
    case DRV_OPEN:
      if (lParam2 == kCallbackTag) {
        std::lock_guard<std::mutex> guard(state.lock);
        return static_cast<LRESULT>(++state.nextCallbackId);
      }
      state.wow = SameText(reinterpret_cast<LPCWSTR>(lParam1), kWowSection);
      return ForwardWithOpenRecord(id, driver, DRV_OPEN, lParam2);
    case DRV_CONFIGURE:
      return ForwardWithOpenRecord(id, driver, DRV_CONFIGURE, lParam2);
    case DRV_CLOSE:
      if (IsCallbackId(id)) return 1;
      break;
    case kCallbackOpen:
    case kCallbackClose:
    case kCallbackData:
    case kCallbackError:
      // The same numbers are capture driver messages when they do not come with the tag on a callback handle.
      if (IsCallbackId(id) && lParam2 == kCallbackTag) return CallApplication(message, lParam1);
      break;
    default:
      break;
  }
  const LRESULT answer = Forward(id, driver, message, lParam1, lParam2);
  if (message == DRV_FREE) {
    std::lock_guard<std::mutex> guard(state.lock);
    if (state.library != nullptr) FreeLibrary(state.library);
    state.library = nullptr;
    state.entry32 = state.entry16 = nullptr;
  }
  return answer;
}
