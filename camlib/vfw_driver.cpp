// The capture driver's two driver procedures, which the forwarding driver calls: the 32-bit one with flat
// pointers, and the 16-bit one, whose every pointer argument is a 16:16 address translated here (through the
// generic thunk's table) before the message is handled as the 32-bit one handles it. Also the empty trace entries.
// User mode, on the application's threads.
#include <vfw/wow32.h>
#include <win32/loader.h>

#include <algorithm>
#include <new>

#include "formats.h"
#include "vfw_driver.h"

namespace {

uint32_t IdOf(DWORD_PTR id) { return static_cast<uint32_t>(id); }

template <typename T>
T* Flat(LPARAM address) {
  return reinterpret_cast<T*>(address);
}

// A fixed 16:16 view for the length of one call; a null address stays null.
class Fixed16 {
 public:
  Fixed16(DWORD address, DWORD size)
      : address_(address), flat_(address != 0 ? WOWGetVDMPointerFix(address, size, TRUE) : nullptr) {}
  ~Fixed16() {
    if (flat_ != nullptr) WOWGetVDMPointerUnfix(address_);
  }
  Fixed16(const Fixed16&) = delete;
  Fixed16& operator=(const Fixed16&) = delete;
  template <typename T>
  T* as() const {
    return static_cast<T*>(flat_);
  }

 private:
  DWORD address_;
  void* flat_;
};

DWORD Address16(LPARAM value) { return static_cast<DWORD>(value); }
DWORD Address16(const void* value) { return static_cast<DWORD>(reinterpret_cast<uintptr_t>(value)); }

// ---- The handlers with flat pointers -------------------------------------------------------------------------------

uint32_t Open32(HDRVR driver, LPARAM lParam1, LPARAM lParam2) {
  const auto* record = Flat<const VfwOpenRecord>(lParam1);
  const char* name = record != nullptr ? reinterpret_cast<const char*>(static_cast<uintptr_t>(record->name)) : nullptr;
  return Channel_Open(IdOf(reinterpret_cast<uintptr_t>(driver)), record, name, Flat<VIDEO_OPEN_PARMS>(lParam2));
}

uint32_t StreamInit32(uint32_t id, LPARAM lParam1) {
  auto* record = new (std::nothrow) VfwCallbackRecord{};
  if (record == nullptr) return DV_ERR_NOMEM;
  int taken = 0;
  const uint32_t result = Channel_StreamInit(id, Flat<const VIDEO_STREAM_INIT_PARMS>(lParam1), record, 0, &taken);
  if (!taken) delete record;
  return result;
}

uint32_t StreamFini(uint32_t id) {
  VfwCallbackRecord* record = nullptr;
  DWORD record16 = 0;
  const uint32_t result = Channel_StreamFini(id, &record, &record16);
  if (record != nullptr) Channel_FreeCallbackRecord(record, record16);
  return result;
}

// The stream messages that name a header or the error words, on the channel's initialised stream.
uint32_t StreamMessage32(CaptureStreamContext* stream, UINT message, LPARAM lParam1, LPARAM lParam2) {
  auto* header = Flat<VIDEOHDR>(lParam1);
  switch (message) {
    case DVM_STREAM_PREPAREHEADER:
      return header != nullptr ? Capture_PrepareHeader(stream, header, header->lpData, 0) : DV_ERR_PARAM1;
    case DVM_STREAM_UNPREPAREHEADER:
      return header != nullptr ? Capture_UnprepareHeader(stream, header) : DV_ERR_PARAM1;
    case DVM_STREAM_ADDBUFFER:
      return header != nullptr ? Capture_AddBuffer(stream, header) : DV_ERR_PARAM1;
    case DVM_STREAM_GETERROR:
      return Capture_GetError(stream, Flat<DWORD>(lParam1), Flat<DWORD>(lParam2));
    default:
      return DV_ERR_NOTSUPPORTED;
  }
}

// ---- The 16-bit twins -----------------------------------------------------------------------------------------------

uint32_t Open16(HDRVR driver, LPARAM lParam1, LPARAM lParam2) {
  Fixed16 parms(Address16(lParam2), sizeof(VIDEO_OPEN_PARMS));
  Fixed16 record(parms.as<void>() != nullptr ? Address16(lParam1) : 0, sizeof(VfwOpenRecord));
  const auto* open = record.as<const VfwOpenRecord>();
  // A name longer than the driver takes is refused before it is read.
  const bool readName = open != nullptr && open->nameLength <= VFW_CALLBACK_NAME_MAX;
  Fixed16 name(readName ? open->name : 0, readName ? open->nameLength : 0);
  return Channel_Open(IdOf(reinterpret_cast<uintptr_t>(driver)), open, name.as<const char>(),
                      parms.as<VIDEO_OPEN_PARMS>());
}

uint32_t Format16(uint32_t id, uint32_t flags, LPARAM lParam2) {
  Fixed16 parms(Address16(lParam2), sizeof(VIDEOCONFIGPARMS));
  const auto* params = parms.as<const VIDEOCONFIGPARMS>();
  if (params == nullptr) return VfwFormatMessage(id, flags, nullptr);
  // The data block is a bitmap header; a shorter block is fixed only as far as it goes (the message refuses it).
  Fixed16 returned(Address16(params->lpdwReturn), sizeof(DWORD));
  Fixed16 data(Address16(params->lpData1), std::min<DWORD>(params->dwSize1, 40));
  VIDEOCONFIGPARMS flat = *params;
  flat.lpdwReturn = returned.as<DWORD>();
  flat.lpData1 = data.as<void>();
  flat.lpData2 = nullptr;
  flat.dwSize2 = 0;
  return VfwFormatMessage(id, flags, &flat);
}

uint32_t Frame16(uint32_t id, LPARAM lParam1) {
  Fixed16 header(Address16(lParam1), sizeof(VIDEOHDR));
  auto* flat = header.as<VIDEOHDR>();
  if (flat == nullptr) return VfwFrameMessage(id, nullptr, nullptr);
  Fixed16 data(Address16(flat->lpData), flat->dwBufferLength);
  return VfwFrameMessage(id, flat, data.as<uint8_t>());
}

uint32_t StreamInit16(uint32_t id, LPARAM lParam1) {
  Fixed16 parms(Address16(lParam1), sizeof(VIDEO_STREAM_INIT_PARMS));
  // The record lives in 16-bit memory so that the forwarding driver can read it by its 16:16 address.
  HMEM16 memory = 0;
  const DWORD record16 = WOWGlobalAllocLock16(0, sizeof(VfwCallbackRecord), &memory);
  if (record16 == 0) return DV_ERR_NOMEM;
  auto* record = static_cast<VfwCallbackRecord*>(WOWGetVDMPointerFix(record16, sizeof(VfwCallbackRecord), TRUE));
  int taken = 0;
  const uint32_t result =
      Channel_StreamInit(id, parms.as<const VIDEO_STREAM_INIT_PARMS>(), record, record16, &taken);
  if (!taken) Channel_FreeCallbackRecord(record, record16);
  return result;
}

uint32_t StreamMessage16(CaptureStreamContext* stream, UINT message, LPARAM lParam1, LPARAM lParam2) {
  const DWORD header16 = Address16(lParam1);
  switch (message) {
    case DVM_STREAM_PREPAREHEADER: {
      if (header16 == 0) return DV_ERR_PARAM1;
      // The header and its buffer stay fixed until the header is unprepared.
      auto* header = static_cast<VIDEOHDR*>(WOWGetVDMPointerFix(header16, sizeof(VIDEOHDR), TRUE));
      const DWORD data16 = Address16(header->lpData);
      auto* data = data16 != 0 ? static_cast<uint8_t*>(WOWGetVDMPointerFix(data16, header->dwBufferLength, TRUE))
                               : nullptr;
      const uint32_t result = Capture_PrepareHeader(stream, header, data, header16);
      if (result != DV_ERR_OK) {
        if (data16 != 0) WOWGetVDMPointerUnfix(data16);
        WOWGetVDMPointerUnfix(header16);
      }
      return result;
    }
    case DVM_STREAM_UNPREPAREHEADER: {
      Fixed16 fixed(header16, sizeof(VIDEOHDR));
      auto* header = fixed.as<VIDEOHDR>();
      if (header == nullptr) return DV_ERR_PARAM1;
      const bool prepared = header->dwReserved[0] != 0;
      const uint32_t result = Capture_UnprepareHeader(stream, header);
      if (prepared) Vfw_ReleaseHeader16(header, header16);
      return result;
    }
    case DVM_STREAM_ADDBUFFER: {
      Fixed16 fixed(header16, sizeof(VIDEOHDR));
      return fixed.as<VIDEOHDR>() != nullptr ? Capture_AddBuffer(stream, fixed.as<VIDEOHDR>()) : DV_ERR_PARAM1;
    }
    case DVM_STREAM_GETERROR: {
      Fixed16 error(header16, sizeof(DWORD));
      Fixed16 skipped(Address16(lParam2), sizeof(DWORD));
      return Capture_GetError(stream, error.as<DWORD>(), skipped.as<DWORD>());
    }
    default:
      return DV_ERR_NOTSUPPORTED;
  }
}

}  // namespace

void Vfw_ReleaseHeader16(VIDEOHDR* header, DWORD header16) {
  if (const DWORD data16 = Address16(header->lpData); data16 != 0) WOWGetVDMPointerUnfix(data16);
  WOWGetVDMPointerUnfix(header16);
}

// Routes one driver message; with `wow` every pointer argument is a 16:16 address.
LRESULT VfwDriverProc(DWORD_PTR driverId, HDRVR driver, UINT message, LPARAM lParam1, LPARAM lParam2, int wow) {
  const uint32_t id = IdOf(driverId);
  switch (message) {
    case DRV_LOAD:
    case DRV_FREE:
    case DRV_QUERYCONFIGURE:
      return 1;
    case DRV_OPEN:
      return wow ? Open16(driver, lParam1, lParam2) : Open32(driver, lParam1, lParam2);
    case DRV_CLOSE:
      return Channel_Close(id);
    case DRV_CONFIGURE: {
      if (!wow) return Channel_Configure(Flat<const VfwOpenRecord>(lParam1));
      Fixed16 record(Address16(lParam1), sizeof(VfwOpenRecord));
      return Channel_Configure(record.as<const VfwOpenRecord>());
    }
    case DVM_FORMAT:
      return wow ? Format16(id, static_cast<uint32_t>(lParam1), lParam2)
                 : VfwFormatMessage(id, static_cast<uint32_t>(lParam1), Flat<VIDEOCONFIGPARMS>(lParam2));
    case DVM_DIALOG: {
      HWND parent = wow ? static_cast<HWND>(WOWHandle32(static_cast<WORD>(lParam1), WOW_TYPE_HWND))
                        : reinterpret_cast<HWND>(lParam1);
      return VfwChannelDialog(id, parent, static_cast<uint32_t>(lParam2));
    }
    case DVM_FRAME: {
      if (wow) return Frame16(id, lParam1);
      auto* header = Flat<VIDEOHDR>(lParam1);
      return VfwFrameMessage(id, header, header != nullptr ? header->lpData : nullptr);
    }
    case DVM_STREAM_INIT:
      return wow ? StreamInit16(id, lParam1) : StreamInit32(id, lParam1);
    case DVM_STREAM_FINI:
      return StreamFini(id);
    case DVM_STREAM_PREPAREHEADER:
    case DVM_STREAM_UNPREPAREHEADER:
    case DVM_STREAM_ADDBUFFER:
    case DVM_STREAM_GETERROR:
    case DVM_STREAM_START:
    case DVM_STREAM_STOP:
    case DVM_STREAM_RESET: {
      CaptureStreamContext* stream = nullptr;
      if (const uint32_t refused = Channel_Stream(id, &stream); refused != DV_ERR_OK) return refused;
      if (message == DVM_STREAM_START) return Capture_Start(stream);
      if (message == DVM_STREAM_STOP) return Capture_Stop(stream);
      if (message == DVM_STREAM_RESET) return Capture_Reset(stream);
      return wow ? StreamMessage16(stream, message, lParam1, lParam2)
                 : StreamMessage32(stream, message, lParam1, lParam2);
    }
    default:
      return DV_ERR_NOTSUPPORTED;
  }
}

QDCLIB_EXPORT LRESULT CALLBACK QDCVFW32_DriverProc(DWORD_PTR driverId, HDRVR driver, UINT message, LPARAM lParam1,
                                                   LPARAM lParam2) {
  return VfwDriverProc(driverId, driver, message, lParam1, lParam2, 0);
}

QDCLIB_EXPORT LRESULT CALLBACK VfwDriverProc16(DWORD_PTR driverId, HDRVR driver, UINT message, LPARAM lParam1,
                                               LPARAM lParam2) LOADER_EXPORT_NAME("_DLL32_VFW16DriverProc$20");
QDCLIB_EXPORT LRESULT CALLBACK VfwDriverProc16(DWORD_PTR driverId, HDRVR driver, UINT message, LPARAM lParam1,
                                               LPARAM lParam2) {
  return VfwDriverProc(driverId, driver, message, lParam1, lParam2, 1);
}

// Trace entries the forwarding driver may call; they do nothing.
QDCLIB_EXPORT void CALLBACK QDCVFW32_TraceMessage() {}
QDCLIB_EXPORT void CALLBACK QDCVFW32_DebugText() __attribute__((alias("QDCVFW32_TraceMessage")));
QDCLIB_EXPORT void CALLBACK VfwTrace16(DWORD) LOADER_EXPORT_NAME("_DLL32_TraceVfW16Msg$4");
QDCLIB_EXPORT void CALLBACK VfwTrace16(DWORD) {}
QDCLIB_EXPORT void CALLBACK VfwDebugText16(DWORD) LOADER_EXPORT_NAME("_DLL32_DebugText$4");
QDCLIB_EXPORT void CALLBACK VfwDebugText16(DWORD) __attribute__((alias("_DLL32_TraceVfW16Msg$4")));
