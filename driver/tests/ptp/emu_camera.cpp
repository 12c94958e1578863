// The still-image interface's camera services over the emulated camera model, without a bus.
#include "emu_camera.h"

#include <chrono>

#include <ntkernel.h>
#include <qdcemu/protocol.h>

namespace ptp_test {
namespace {

using usbsim::Handshake;

// Emu() dereferences this unchecked, so ResetEmu must run before a service or a test uses the
// camera. Replacing it destroys the old mutex and condition variable too, so no thread may still
// be waiting in StartBulkIn at that moment.
std::unique_ptr<EmuCamera> gEmu;

constexpr NTSTATUS kStall = static_cast<NTSTATUS>(0xC0000001);  // what a stalled control request answers

// Takes the mutex itself, as Log does. The mutex is not recursive, so neither may be called with
// it held.
bool Unplugged() {
  std::lock_guard<std::mutex> lock(Emu().mutex);
  return Emu().unplugged;
}

// Logs the request; the one a test chose fails on the camera (a stall, or the error packet as its reply).
void Log(uint8_t request) {
  std::lock_guard<std::mutex> lock(Emu().mutex);
  Emu().requests.push_back(request);
  // Zero means that no request is chosen, so a request with code 0 cannot be made to fail this
  // way.
  if (Emu().failRequest != 0 && Emu().failRequest == request) {
    // Cleared before the request is sent, so a retry of the same request goes through.
    Emu().failRequest = 0;
    // The faults are read, changed and written back, so the others a test has set stay in force.
    qdcemu::Faults faults = Emu().camera->faults();
    faults.error_packets = 1;
    Emu().camera->set_faults(faults);
  }
}

// For an IN request the size of data on entry is the length asked for, and on success it becomes
// the length received. For an OUT request data is the payload. An unplugged camera is answered
// before Log, so such requests never appear in the request list.
NTSTATUS Control(bool in, uint8_t request, uint16_t value, std::vector<uint8_t>& data) {
  if (Unplugged()) return kStall;
  // Must come before the control call, because Log arms the fault that this very request is to
  // meet.
  Log(request);
  // 0xC0 is a vendor request from the device and 0x40 one to the device, both with index 0.
  usbsim::SetupPacket setup{static_cast<uint8_t>(in ? 0xC0 : 0x40), request, value, 0,
                            static_cast<uint16_t>(data.size())};
  const usbsim::Reply reply = Emu().camera->control(setup, data);
  if (reply.handshake != Handshake::Ack) return kStall;
  // A camera may acknowledge with fewer bytes than asked for, so callers check the size before
  // they index the data.
  if (in) data.resize(reply.length);
  return STATUS_SUCCESS;
}

NTSTATUS Out(uint8_t request, uint16_t value, std::vector<uint8_t> data = {}) {
  return Control(false, request, value, data);
}

std::vector<uint8_t> Be32(uint32_t v) {
  return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

// Reads a big-endian number: the bytes 00 01 02 03 give 0x00010203. On failure or a wrong length
// *out is left as it was.
NTSTATUS InU32(uint8_t request, uint16_t value, PULONG out) {
  std::vector<uint8_t> data(4);
  const NTSTATUS status = Control(true, request, value, data);
  if (status != STATUS_SUCCESS) return status;
  if (data.size() != 4) return kStall;
  *out = ULONG(data[0]) << 24 | ULONG(data[1]) << 16 | ULONG(data[2]) << 8 | data[3];
  return STATUS_SUCCESS;
}

// ---- services -----------------------------------------------------------------------------------------------

NTSTATUS Acquire(DeviceExtension*) {
  std::lock_guard<std::mutex> lock(Emu().mutex);
  if (Emu().claimedElsewhere || Emu().claims != 0) return STATUS_DEVICE_NOT_READY;
  ++Emu().claims;
  return STATUS_SUCCESS;
}

VOID Release(DeviceExtension*) {
  std::lock_guard<std::mutex> lock(Emu().mutex);
  --Emu().claims;
}

NTSTATUS SelectAlternate(DeviceExtension*, ULONG alternate, PULONG obtained) {
  *obtained = 0;
  {
    std::lock_guard<std::mutex> lock(Emu().mutex);
    // Alternate 0 can still be selected under refuseAlternate, so the way back to the idle setting
    // stays open.
    if (Emu().unplugged || (Emu().refuseAlternate && alternate != 0)) return kStall;
    Emu().alternates.push_back(static_cast<uint8_t>(alternate));
  }
  std::vector<uint8_t> none;
  // The standard SET_INTERFACE request: the alternate goes in the value and interface 0 in the
  // index.
  usbsim::SetupPacket setup{0x01, 11, static_cast<uint16_t>(alternate), 0, 0};
  if (Emu().camera->control(setup, none).handshake != Handshake::Ack) return kStall;
  *obtained = alternate;
  return STATUS_SUCCESS;
}

// The streaming engine's part: whole bulk requests of up to 64 packets, each handed to the packet callback at
// dispatch level when it is full or a short packet ended it; nothing more once the camera has nothing to give.
NTSTATUS StartBulkIn(DeviceExtension* extension, ULONG length) {
  {
    std::unique_lock<std::mutex> lock(Emu().mutex);
    // Counted even when nothing is held; the notification wakes WaitHeld, which waits on the same
    // condition variable.
    ++Emu().bulkReadsHeld;
    Emu().changed.notify_all();
    // The time limit keeps a test that never releases the read from hanging: after 20 seconds the
    // read simply goes on.
    Emu().changed.wait_for(lock, std::chrono::seconds(20), [] { return !Emu().holdBulk || Emu().bulkPasses > 0; });
    if (Emu().holdBulk && Emu().bulkPasses > 0) --Emu().bulkPasses;
    --Emu().bulkReadsHeld;
    // Looked at after the wait, so a camera unplugged while the read was held delivers nothing
    // either.
    if (Emu().unplugged) return STATUS_SUCCESS;  // the read starts and nothing ever comes
  }
  ULONG left = length;
  while (left > 0) {
    // Rounds up to whole 64-byte packets and caps at 4096. A length of 5000 gives a request of
    // 4096, then 904 are left and the next request is 960.
    const ULONG requestSize = std::min<ULONG>((left + 63) / 64 * 64, 4096);
    std::vector<uint8_t> request;
    bool ended = false;
    while (request.size() < requestSize) {
      std::vector<uint8_t> room(qdcemu::kBulkPacketSize);
      const usbsim::Reply reply = Emu().camera->in(qdcemu::kEndpointBulkIn, room);
      if (reply.handshake != Handshake::Ack) {
        // Bytes gathered before the refusal are still delivered below; the flag only stops the
        // outer loop afterwards.
        ended = true;
        break;
      }
      request.insert(request.end(), room.begin(), room.begin() + reply.length);
      // A short packet ends this request but not the read, which goes on with a new request while
      // bytes are left to fetch.
      if (reply.length < qdcemu::kBulkPacketSize) break;
    }
    if (!request.empty()) {
      KIRQL irql;
      KeRaiseIrql(DISPATCH_LEVEL, &irql);
      // Called without the mutex. The buffer lives only until the end of this pass of the loop.
      PTPIF_PacketCompleted(extension, request.data(), static_cast<ULONG>(request.size()));
      KeLowerIrql(irql);
    }
    if (ended || request.empty()) break;
    // Rounding can deliver more than was left, such as 128 bytes for 100; the minimum keeps the
    // unsigned count from wrapping.
    left -= std::min<ULONG>(left, static_cast<ULONG>(request.size()));
  }
  return STATUS_SUCCESS;
}

// Nothing to stop, since StartBulkIn makes all its callbacks before it returns.
VOID StopBulkIn(DeviceExtension*) {}

// info must have room for 22 bytes and is written only when exactly that many arrived.
NTSTATUS GetCameraInfo(DeviceExtension*, PUCHAR info) {
  std::vector<uint8_t> data(22);
  const NTSTATUS status = Control(true, qdcemu::request::kCameraInfo, 0, data);
  if (status != STATUS_SUCCESS) return status;
  if (data.size() != 22) return kStall;
  std::copy(data.begin(), data.end(), info);
  return STATUS_SUCCESS;
}

NTSTATUS GetStorageID(DeviceExtension*, PUCHAR storage) {
  std::vector<uint8_t> data(1);
  const NTSTATUS status = Control(true, qdcemu::request::kStorageId, 0, data);
  if (status == STATUS_SUCCESS && data.size() == 1) *storage = data[0];
  return status == STATUS_SUCCESS && data.size() != 1 ? kStall : status;
}

NTSTATUS GetStorageInfo(DeviceExtension*, UCHAR storage) {
  return Out(qdcemu::request::kStorageInfo, uint16_t(storage << 8), {0x00, 0x0C});
}

// The value carries the storage in its high byte and the kind in its low byte: storage 1 and kind
// 2 give 0x0102.
NTSTATUS GetFreeSpace(DeviceExtension*, UCHAR storage, UCHAR kind, PULONG value) {
  return InU32(qdcemu::request::kFreeSpace, uint16_t(storage << 8 | kind), value);
}

NTSTATUS GetNumObjects(DeviceExtension*, UCHAR storage, PULONG count) {
  return InU32(qdcemu::request::kObjectCount, uint16_t(storage << 8), count);
}

NTSTATUS GetStatusInfo(DeviceExtension*, UCHAR storage, PUCHAR status) {
  std::vector<uint8_t> data(2);
  const NTSTATUS result = Control(true, qdcemu::request::kStatus, uint16_t(storage << 8), data);
  if (result == STATUS_SUCCESS && data.size() == 2) {
    status[0] = data[0];
    status[1] = data[1];
  }
  return result;
}

// The camera command set reads the camera's status after these fail, which clears its error condition.
NTSTATUS WithStatusOnFailure(UCHAR storage, NTSTATUS status) {
  if (status != STATUS_SUCCESS) {
    UCHAR word[2];
    GetStatusInfo(nullptr, storage, word);
  }
  return status;
}

NTSTATUS GetObjectIDs(DeviceExtension*, UCHAR storage) {
  return WithStatusOnFailure(storage, Out(qdcemu::request::kObjectIds, uint16_t(storage << 8)));
}

NTSTATUS FormatStorage(DeviceExtension*, UCHAR storage) {
  return Out(qdcemu::request::kFormatStorage, uint16_t(storage << 8));
}

NTSTATUS DeleteObject(DeviceExtension*, UCHAR storage, ULONG id) {
  return Out(qdcemu::request::kDeleteObject, uint16_t(storage << 8), Be32(id));
}

NTSTATUS GetObjectInfo(DeviceExtension*, UCHAR storage, ULONG id) {
  std::vector<uint8_t> data = Be32(id);
  data.insert(data.end(), {0x00, 0x56});
  return WithStatusOnFailure(storage, Out(qdcemu::request::kObjectInfo, uint16_t(storage << 8), data));
}

NTSTATUS OpenObjectRead(DeviceExtension*, UCHAR storage, ULONG id) {
  const NTSTATUS status = Out(qdcemu::request::kOpenObject, uint16_t(storage << 8), Be32(id));
  UCHAR word[2];
  // The result of the open is kept first, so this read cannot replace it.
  GetStatusInfo(nullptr, storage, word);  // after every open
  return status;
}

NTSTATUS CloseObject(DeviceExtension*, UCHAR storage, ULONG id) {
  return WithStatusOnFailure(storage, Out(qdcemu::request::kCloseObject, uint16_t(storage << 8), Be32(id)));
}

// The payload is eight bytes, the id and then the length, both big-endian.
NTSTATUS ReadObject(DeviceExtension*, UCHAR storage, UCHAR part, ULONG id, ULONG length) {
  std::vector<uint8_t> data = Be32(id);
  const std::vector<uint8_t> n = Be32(length);
  data.insert(data.end(), n.begin(), n.end());
  return WithStatusOnFailure(storage, Out(qdcemu::request::kReadObject, uint16_t(storage << 8 | part), data));
}

}  // namespace

EmuCamera& Emu() { return *gEmu; }

void ResetEmu(qdcemu::Options options) {
  gEmu = std::make_unique<EmuCamera>();
  gEmu->camera = std::make_shared<qdcemu::Camera>(std::move(options));
  gEmu->camera->reset();
  std::vector<uint8_t> none;
  // Sent straight to the camera model and not through Control, so a fresh camera starts with an
  // empty request list.
  gEmu->camera->control(usbsim::SetupPacket{0x00, 9, 1, 0, 0}, none);  // configuration 1
}

bool EmuCamera::WaitHeld(int count) {
  std::unique_lock<std::mutex> lock(mutex);
  return changed.wait_for(lock, std::chrono::seconds(20), [&] { return bulkReadsHeld >= count; });
}

// A pass given while no read waits is kept, and the next held read takes it. All waiters are woken
// because tests and reads share one condition variable.
void EmuCamera::ReleaseOneBulk() {
  std::lock_guard<std::mutex> lock(mutex);
  ++bulkPasses;
  changed.notify_all();
}

void EmuCamera::ReleaseBulk() {
  std::lock_guard<std::mutex> lock(mutex);
  holdBulk = false;
  changed.notify_all();
}

// The entries are matched by position. Several share a signature, such as GetStorageInfo,
// GetObjectIDs and FormatStorage, so swapping them would still compile.
const PTP_CAMERA_SERVICES kEmuServices = {
    Acquire,       Release,       SelectAlternate, StartBulkIn,  StopBulkIn,     GetCameraInfo,
    GetStorageID,  GetStorageInfo, GetFreeSpace,   GetNumObjects, GetObjectIDs,  GetStatusInfo,
    FormatStorage, DeleteObject,   GetObjectInfo,  OpenObjectRead, CloseObject,  ReadObject,
};

}  // namespace ptp_test
