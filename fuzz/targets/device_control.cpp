// Requests into the driver from outside it, through the I/O manager of the driver started on an emulated camera
// on the machine's USB bus: device
// I/O controls from user mode (every family's codes and any other code, with any input and output lengths and
// bytes), and the internal controls of the stream-class companion (the 60-byte bind block, unbind, any other
// code) with any lengths and contents.
//
// Input: u8 kind (bit 0: an internal control). User mode: u8 code choice (below 0x80 one of the known codes,
// else a u32 code follows), u16 input length, u16 output length, then the input bytes. Internal: u8 code choice
// (0 bind, 1 unbind, else a u32 code follows), u16 input length, u16 output length, then the bytes of the
// block (its entries are replaced by the harness's own, or left null when bit 1 of kind is set).
#include <ntkernel.h>
#include <platform/pool.h>
#include <qdc518/control_codes.h>
#include <qdc518/request_frame.h>
#include <qdc518/stream_bind.h>

#include <algorithm>
#include <cstring>

#include "camera_machine.h"
#include "device_extension.h"
#include "fuzz_support.h"

namespace {

constexpr uint32_t kKnownCodes[] = {
    IOCTL_CTI_GET_VERSION, IOCTL_CTI_OPEN, IOCTL_CTI_CLOSE, IOCTL_CTI_LOCK, IOCTL_CTI_UNLOCK, IOCTL_CTI_ABORT,
    IOCTL_CTI_ABORT_SINGLE, IOCTL_CTI_TRANSACTION,
    IOCTL_DBG_GET_VERSION, IOCTL_DBG_GET_FLAG, IOCTL_DBG_SET_FLAG, IOCTL_DBG_GET_FLAG_NAME,
    IOCTL_DBG_GET_FLAG_BLOCK_NAME, IOCTL_DBG_SET_INTERFACE, IOCTL_DBG_COMMAND, IOCTL_DBG_TRANSFER, IOCTL_DBG_GET_ID,
    IOCTL_DBG_GET_PROPERTY_DESC, IOCTL_DBG_GET_PROPERTY_INFO, IOCTL_DBG_GET_NOTIFICATION_DESC,
    IOCTL_VFW_GET_VERSION, IOCTL_VFW_STREAM_OPEN, IOCTL_VFW_STREAM_CLOSE, IOCTL_VFW_GET_STATE, IOCTL_VFW_SET_STATE,
    IOCTL_VFW_GET_STREAM_INFO, IOCTL_VFW_PROPOSE_FORMAT, IOCTL_VFW_SET_FORMAT, IOCTL_VFW_GET_PNP_ID,
    IOCTL_VFW_READ_FRAME,
    IOCTL_VPI_GET_VERSION, IOCTL_VPI_GET_PNP_ID, IOCTL_VPI_GET_PROPERTY, IOCTL_VPI_SET_PROPERTY, IOCTL_VPI_SET_NOTIFY,
    IOCTL_VPI_CLEAR_NOTIFY, IOCTL_VPI_DEFAULT_PROPERTY, IOCTL_VPI_ABORT_VFW,
    IOCTL_PTP_GET_VERSION, IOCTL_PTP_OPEN, IOCTL_PTP_CLOSE, IOCTL_PTP_LOCK, IOCTL_PTP_UNLOCK, IOCTL_PTP_TRANSFER,
    IOCTL_PTP_COMMAND, IOCTL_PTP_WAIT_EVENT, IOCTL_PTP_OPEN_WIA,
    // Codes inside a family's block past its last function, outside every block, and the companion's own codes,
    // which user mode must never reach.
    QdcControlCode(0x0FF), QdcControlCode(0x10C), QdcControlCode(0x2FF), QdcControlCode(0x308),
    QdcControlCode(0x4FF), QdcControlCode(0x500), IOCTL_INTERNAL_STREAM_BIND, IOCTL_INTERNAL_STREAM_UNBIND,
};

// The companion's entries as the harness gives them: they do nothing.
VOID STREAMAPI NoDeviceCompletion(ULONG, PVOID, PHW_STREAM_REQUEST_BLOCK) {}
VOID STREAMAPI NoStreamCompletion(ULONG, PHW_STREAM_OBJECT, PHW_STREAM_REQUEST_BLOCK) {}
NTSTATUS STREAMAPI NoRegisterFilter(PDEVICE_OBJECT, const GUID*, ULONG, BOOL*, KSPIN_MEDIUM*, GUID*) {
  return STATUS_SUCCESS;
}
VOID STREAMAPI NoQueryClock(HANDLE, PHW_TIME_CONTEXT) {}
VOID STREAMAPI NoSignalEvents(ULONG, PVOID, ULONG, const GUID*, ULONG) {}
VOID STREAMAPI NoReceivePacket(PHW_STREAM_REQUEST_BLOCK) {}
NTSTATUS STREAMAPI NoEventRoutine(PHW_EVENT_DESCRIPTOR) { return STATUS_SUCCESS; }

void SendUserRequest(fuzz::CameraMachine& machine, fuzz::Reader& in) {
  const uint8_t choice = in.u8();
  const uint32_t code = choice < 0x80 ? kKnownCodes[choice % (sizeof kKnownCodes / sizeof kKnownCodes[0])] : in.u32();
  const uint16_t inLength = in.u16();
  const uint16_t outLength = in.u16();
  std::vector<uint8_t> input = in.rest();
  input.resize(inLength);
  // A raw transfer waits for the camera as long as its caller asks: here at most a second.
  if (code == IOCTL_DBG_TRANSFER && inLength >= DBG_HEADER_SIZE) {
    const uint32_t timeout = 1000;
    std::memcpy(input.data() + 16, &timeout, sizeof timeout);
  }
  const fuzz::DeviceReply reply = machine.Send(code, input, outLength);
  if (!reply.reached) return;
  // A camera transport channel lives for one input only, so that no later input's transaction is admitted to
  // wait for the camera for good.
  if (code == IOCTL_CTI_OPEN && reply.status == STATUS_SUCCESS && reply.output.size() >= CTI_HEADER_SIZE &&
      reply.output[0] == TRANSPORT_SUCCESS) {
    std::vector<uint8_t> close(CTI_HEADER_SIZE, 0);
    std::memcpy(close.data() + 4, reply.output.data() + 16, 4);
    machine.Send(IOCTL_CTI_CLOSE, close, CTI_HEADER_SIZE);
  }
  FUZZ_CHECK(reply.information <= outLength, "information %lu beyond the output length %u",
             static_cast<unsigned long>(reply.information), unsigned(outLength));
  if (const RequestFamilyFrame* family = QdcRequestFamilyOf(code)) {
    if (inLength < family->headerSize || outLength < family->headerSize)
      FUZZ_CHECK(reply.status == STATUS_INVALID_PARAMETER,
                 "code %#x with %u/%u bytes, shorter than its family's %u-byte header, ended %#lx", unsigned(code),
                 unsigned(inLength), unsigned(outLength), unsigned(family->headerSize),
                 static_cast<unsigned long>(reply.status));
  } else {
    FUZZ_CHECK(!NT_SUCCESS(reply.status), "code %#x of no family succeeded", unsigned(code));
  }
}

NTSTATUS SendInternal(fuzz::CameraMachine& machine, uint32_t code, PVOID in, ULONG inLength, PVOID out, ULONG outLength,
                      ULONG_PTR* information) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb = {};
  PIRP irp = IoBuildDeviceIoControlRequest(code, machine.top(), in, inLength, out, outLength, TRUE, &event, &iosb);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = IoCallDriver(machine.top(), irp);
  // Waited for even when it completed at once: the kernel frees a completed request when its issuer next waits.
  LARGE_INTEGER limit;
  limit.QuadPart = -600'000'000LL;
  FUZZ_CHECK(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &limit) == STATUS_SUCCESS,
             "an internal control never completed");
  if (status == STATUS_PENDING) status = iosb.Status;
  *information = iosb.Information;
  return status;
}

void SendInternalRequest(fuzz::CameraMachine& machine, fuzz::Reader& in, bool nullEntries) {
  const uint8_t choice = in.u8();
  const uint32_t code = choice == 0 ? IOCTL_INTERNAL_STREAM_BIND
                        : choice == 1 ? IOCTL_INTERNAL_STREAM_UNBIND
                                      : in.u32() & ~3u;  // buffered, as the companion's codes are
  const uint16_t inLength = in.u16();
  const uint16_t outLength = in.u16();
  std::vector<uint8_t> bytes = in.rest();
  bytes.resize(std::max<size_t>({size_t(inLength), size_t(outLength), sizeof(StreamBindBlock)}));
  StreamBindBlock block;
  std::memcpy(&block, bytes.data(), sizeof block);
  block.DeviceCompletion = nullEntries ? nullptr : NoDeviceCompletion;
  block.StreamCompletion = nullEntries ? nullptr : NoStreamCompletion;
  block.RegisterFilter = nullEntries ? nullptr : NoRegisterFilter;
  block.QueryMasterClock = nullEntries ? nullptr : NoQueryClock;
  block.SignalDeviceEvents = nullEntries ? nullptr : NoSignalEvents;
  block.ReceivePacket = nullEntries ? nullptr : NoReceivePacket;
  block.DeviceEventRoutine = nullEntries ? nullptr : NoEventRoutine;
  std::memcpy(bytes.data(), &block, sizeof block);
  std::vector<uint8_t> out(outLength);

  ULONG_PTR information = 0;
  const uint32_t irpsBefore = platform::pool::irps_outstanding();
  const NTSTATUS status = SendInternal(machine, code, bytes.data(), inLength, out.data(), outLength, &information);
  FUZZ_CHECK(platform::pool::irps_outstanding() == irpsBefore, "an internal control's request was never freed");
  if (code == IOCTL_INTERNAL_STREAM_BIND) {
    const bool valid = inLength == sizeof(StreamBindBlock) && outLength == sizeof(StreamBindBlock) &&
                       block.Version == InterfaceVersion;
    FUZZ_CHECK(NT_SUCCESS(status) == valid, "bind with %u/%u bytes, version %u ended %#lx", unsigned(inLength),
               unsigned(outLength), unsigned(block.Version), static_cast<unsigned long>(status));
    if (valid) {
      StreamBindBlock answer;
      std::memcpy(&answer, out.data(), sizeof answer);
      FUZZ_CHECK(information == sizeof(StreamBindBlock) && answer.ReceiveSRB != nullptr &&
                     answer.DeviceContext == DeviceExtensionOf(machine.top()),
                 "a bind that succeeded did not hand the driver's entries back");
      ULONG_PTR ignored = 0;
      SendInternal(machine, IOCTL_INTERNAL_STREAM_UNBIND, nullptr, 0, nullptr, 0, &ignored);
    }
  } else if (code != IOCTL_INTERNAL_STREAM_UNBIND) {
    FUZZ_CHECK(!NT_SUCCESS(status), "internal code %#x succeeded", unsigned(code));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::CameraMachine& machine = fuzz::CameraMachine::Get();
  fuzz::Reader in(data, size);
  const uint8_t kind = in.u8();
  if (kind & 1)
    SendInternalRequest(machine, in, (kind & 2) != 0);
  else
    SendUserRequest(machine, in);
  return 0;
}
