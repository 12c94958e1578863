// A camera library for the forwarding driver's tests: its two driver procedures note what they get (with the open
// record read through the right kind of address), and a stream start and end drive the callback side as the
// library does: open the driver named in the record with the callback tag, send the callback messages, close it.
#include <vfw/capture.h>
#include <vfw/wow32.h>
#include <win32/loader.h>

#include <cstdlib>
#include <cstring>
#include <string>

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Must equal the forwarder's own tag, 0x434451: an open without it counts there as an
// application's and is forwarded back to this library.
constexpr LPARAM kTag = 'Q' | 'D' << 8 | 'C' << 16;
std::string journal;
std::u16string callbackName;
HDRVR callbackDriver = nullptr;
// The record's 16:16 address, set and used for a 16-bit client only; callbackRecord is the flat
// view in both cases.
DWORD callbackRecord16 = 0;
BYTE* callbackRecord = nullptr;

// In 16-bit mode each call takes a fix that a Release on the same address must give back, or the
// test's TearDown finds fixes still held.
template <typename T>
T* Flat(bool wow, LPARAM address, DWORD size) {
  if (!wow) return reinterpret_cast<T*>(address);
  return static_cast<T*>(WOWGetVDMPointerFix(static_cast<DWORD>(address), size, TRUE));
}

void Release(bool wow, LPARAM address) {
  if (wow) WOWGetVDMPointerUnfix(static_cast<DWORD>(address));
}

LPARAM RecordAddress(bool wow) {
  return wow ? static_cast<LPARAM>(callbackRecord16) : reinterpret_cast<LPARAM>(callbackRecord);
}

LRESULT Proc(bool wow, DWORD_PTR id, UINT message, LPARAM lParam1, LPARAM lParam2) {
  journal += wow ? "16:" : "32:";
  switch (message) {
    case DRV_OPEN: {
      const DWORD* record = Flat<const DWORD>(wow, lParam1, 20);
      const char* name = Flat<const char>(wow, record[3], record[4] + 1);
      // Copied because the 16-bit block with the name is freed once this call returns; widening
      // char by char suits an ASCII name.
      callbackName.assign(name, name + record[4]);
      journal += "open " + std::to_string(record[1]) + " " + std::to_string(record[2]) + " " +
                 std::string(name, record[4]) + " ";
      Release(wow, record[3]);
      Release(wow, lParam1);
      if (lParam2 != 0) {
        auto* parms = Flat<VIDEO_OPEN_PARMS>(wow, lParam2, sizeof(VIDEO_OPEN_PARMS));
        parms->dwError = 0;
        Release(wow, lParam2);
      }
      // Non-zero, or OpenDriver would take the open as refused; later messages carry it and the
      // journal shows it as 119.
      return 0x77;
    }
    case DVM_STREAM_INIT: {
      if (wow) {
        HMEM16 memory;
        callbackRecord16 = WOWGlobalAllocLock16(0, 24, &memory);
        callbackRecord = static_cast<BYTE*>(WOWGetVDMPointerFix(callbackRecord16, 24, TRUE));
      } else {
        callbackRecord = static_cast<BYTE*>(std::calloc(1, 24));
      }
      // Only the 20 bytes of stream parameters are filled; the parameter at offset 20 is still
      // zero from the allocation, so the open callback reports 0.
      std::memcpy(callbackRecord, Flat<const BYTE>(wow, lParam1, 20), 20);
      Release(wow, lParam1);
      // Opens the forwarder again while it is still handling this message. The module is already
      // counted, so no second DRV_LOAD is sent, and the tag makes it answer an id of its own
      // without calling back here.
      callbackDriver = OpenDriver(callbackName.c_str(), nullptr, kTag);
      if (callbackDriver == nullptr) return DV_ERR_NONSPECIFIC;
      const LRESULT opened = SendDriverMessage(callbackDriver, 0x4000, RecordAddress(wow), kTag);
      const DWORD parameter = 1234;
      std::memcpy(callbackRecord + 20, &parameter, 4);
      const LRESULT data = SendDriverMessage(callbackDriver, 0x4002, RecordAddress(wow), kTag);
      journal += "init " + std::to_string(opened != 0) + std::to_string(data != 0) + " ";
      return DV_ERR_OK;
    }
    case DVM_STREAM_FINI:
      // The parameter still holds 1234, so the close callback carries it too; the record must live
      // until this returns.
      SendDriverMessage(callbackDriver, 0x4001, RecordAddress(wow), kTag);
      CloseDriver(callbackDriver, 0, kTag);
      if (wow) {
        // Gives back the fix held since DVM_STREAM_INIT before the block is freed.
        WOWGetVDMPointerUnfix(callbackRecord16);
        WOWGlobalUnlockFree16(callbackRecord16);
      } else {
        std::free(callbackRecord);
      }
      callbackRecord = nullptr;
      journal += "fini ";
      return DV_ERR_OK;
    case DRV_CLOSE:
      journal += "close@" + std::to_string(id) + " ";
      return 1;
    case DRV_LOAD:
    case DRV_FREE:
      journal += std::to_string(message) + " ";
      return 1;
    default:
      journal += std::to_string(message) + "@" + std::to_string(id) + " ";
      return DV_ERR_NOTSUPPORTED;
  }
}

}  // namespace

FAKE_EXPORT LRESULT CALLBACK QDCVFW32_DriverProc(DWORD_PTR id, HDRVR, UINT message, LPARAM lParam1,
                                                 LPARAM lParam2) {
  return Proc(false, id, message, lParam1, lParam2);
}

FAKE_EXPORT LRESULT CALLBACK Vfw16DriverProc(DWORD_PTR id, HDRVR, UINT message, LPARAM lParam1, LPARAM lParam2)
    LOADER_EXPORT_NAME("_DLL32_VFW16DriverProc$20");
FAKE_EXPORT LRESULT CALLBACK Vfw16DriverProc(DWORD_PTR id, HDRVR, UINT message, LPARAM lParam1, LPARAM lParam2) {
  return Proc(true, id, message, lParam1, lParam2);
}

// Empties the journal after copying it, so each check sees only what was noted since the last one.
FAKE_EXPORT void FakeLibraryTake(std::string* out) {
  *out = journal;
  journal.clear();
}
