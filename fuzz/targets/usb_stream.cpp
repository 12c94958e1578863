// Completed requests of the USB streaming engine as the USB stack hands them back: isochronous packets with
// their lengths and statuses, bulk and interrupt requests with the bytes moved, good and failed, delivered to the
// packet callback and resubmitted, through the engine's completion on a stack of the harness that holds each
// request until the input says how it completed.
//
// Input: u8 endpoint kind (0 isochronous 0x81, 1 bulk in 0x82, 2 interrupt 0x83, 3 bulk out 0x05); u16 maximum
// packet size; u8 packets per request; u8 mode (bit 0: counted); u16 requests of a counted stream; u8 packets
// in its last request; then completions, each: u8 IRP status (0 success, else an error), u32 URB status; for
// isochronous u32 number of packets and per packet u16 length and u8 status (odd: an error); for the others u32
// bytes moved.
#include <ntkernel.h>
#include <platform/drivers.h>
#include <platform/pool.h>
#include <usb_interface.h>

#include <cstring>
#include <vector>

#include "device_extension.h"
#include "fuzz_support.h"
#include "usb_layer.h"
#include "usb_stream.h"

namespace {

// The stack below the engine: it keeps every request until the harness completes it.
struct HeldRequest {
  PIRP irp;
  PURB urb;
};
std::vector<HeldRequest> gHeld;

NTSTATUS NTAPI HoldRequest(PDEVICE_OBJECT, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  FUZZ_CHECK(stack->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL &&
                 stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_INTERNAL_USB_SUBMIT_URB,
             "the engine sent something other than a URB");
  IoMarkIrpPending(irp);
  gHeld.push_back({irp, static_cast<PURB>(stack->Parameters.Others.Argument1)});
  return STATUS_PENDING;
}

NTSTATUS NTAPI StackEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = HoldRequest;
  return STATUS_SUCCESS;
}

// What the packet callback was given must lie in the request's transfer buffer.
PUCHAR gBuffer = nullptr;
ULONG gBufferSize = 0;
volatile UCHAR gSink = 0;

VOID TakePacket(DeviceExtension*, PUCHAR data, ULONG length) {
  FUZZ_CHECK(data >= gBuffer && ULONGLONG(data - gBuffer) + length <= gBufferSize,
             "a packet of %lu bytes at %ld outside the %lu-byte transfer buffer", static_cast<unsigned long>(length),
             static_cast<long>(data - gBuffer), static_cast<unsigned long>(gBufferSize));
  UCHAR sum = 0;
  for (ULONG i = 0; i < length; ++i) sum = static_cast<UCHAR>(sum + data[i]);
  gSink = sum;
}

VOID FillRequest(DeviceExtension*, PUCHAR buffer, ULONG length) {
  if (gBuffer == nullptr) gBuffer = buffer;  // the first fill comes while the request is made
  FUZZ_CHECK(buffer == gBuffer && length <= gBufferSize, "a bulk-out fill of %lu bytes beyond its buffer",
             static_cast<unsigned long>(length));
  std::memset(buffer, 0x5A, length);
}

struct Bench {
  PDEVICE_OBJECT stack = nullptr;
  DeviceExtension* extension = nullptr;

  Bench() {
    fuzz::UseVirtualClock();
    PDRIVER_OBJECT driver = nullptr;
    FUZZ_CHECK(platform::drivers::create_driver(u"\\Driver\\FuzzUsbStack", StackEntry, nullptr, &driver) ==
                   STATUS_SUCCESS,
               "no driver for the stack");
    FUZZ_CHECK(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &stack) == STATUS_SUCCESS,
               "no device for the stack");
    stack->Flags &= ~DO_DEVICE_INITIALIZING;
    extension = new DeviceExtension{};
    extension->LowerDeviceObject = stack;
    extension->PhysicalDeviceObject = stack;
    // The support library's small blocks without its worker: a crisis the engine queues is not run, so each
    // input's completions alone decide what happens.
    ExInitializeNPagedLookasideList(&extension->SmallBlocks, nullptr, nullptr, 0, KSUTILITY_SMALL_BLOCK_SIZE,
                                    KSUTILITY_POOL_TAG, 0);
    KSUtility_Excluder_Initialise(&extension->USBIF.USBIFExcluder);
    KeInitializeSpinLock(&extension->USBIF.InformationLock);
  }
};

Bench& TheBench() {
  static Bench* bench = new Bench;
  return *bench;
}

constexpr NTSTATUS kIrpStatuses[] = {STATUS_SUCCESS, STATUS_UNSUCCESSFUL, STATUS_CANCELLED,
                                     STATUS_DEVICE_NOT_CONNECTED, STATUS_IO_DEVICE_ERROR};

// Completes the held request as the stack would, at dispatch level.
void Complete(HeldRequest held, NTSTATUS irpStatus, USBD_STATUS urbStatus) {
  held.irp->IoStatus.Status = irpStatus;
  held.urb->UrbHeader.Status = urbStatus;
  KIRQL irql;
  KeRaiseIrql(DISPATCH_LEVEL, &irql);
  IoCompleteRequest(held.irp, IO_NO_INCREMENT);
  KeLowerIrql(irql);
}

HeldRequest TakeHeld() {
  FUZZ_CHECK(gHeld.size() <= 1, "%u requests in flight, the stream has one", unsigned(gHeld.size()));
  HeldRequest held = gHeld.front();
  gHeld.clear();
  return held;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bench& bench = TheBench();
  fuzz::Reader in(data, size);
  static const UCHAR kEndpoints[] = {0x81, 0x82, 0x83, 0x05};
  const UCHAR endpoint = kEndpoints[in.u8() % 4];
  const USHORT maxPacket = in.u16() & 0x7FF;
  const ULONG packets = in.u8();
  const bool counted = (in.u8() & 1) != 0;
  const USHORT requests = in.u16();
  const ULONG packetsInLast = in.u8();

  const uint32_t usbsBefore = platform::pool::outstanding(USBSTRM_POOL_TAG).blocks;
  const uint32_t irpsBefore = platform::pool::irps_outstanding();
  UsbStream* stream = nullptr;
  if (USBSTRM_Initialise(bench.extension, &stream, 0, endpoint, 1, packets, "fuzz") != STATUS_SUCCESS) return 0;

  // The stream as a start leaves it, with a pipe of the input's packet size.
  USBD_PIPE_INFORMATION pipe = {};
  pipe.MaximumPacketSize = maxPacket;
  pipe.EndpointAddress = endpoint;
  pipe.PipeType = endpoint == 0x81 ? UsbdPipeTypeIsochronous : endpoint == 0x83 ? UsbdPipeTypeInterrupt : UsbdPipeTypeBulk;
  pipe.PipeHandle = &pipe;
  stream->Pipe = &pipe;
  stream->PacketCallback = TakePacket;
  stream->PreProcessCallback = FillRequest;
  stream->RequestsLeft = counted ? requests : USBSTRM_ENDLESS;
  stream->PacketsInLastRequest = counted ? packetsInLast : packets;
  stream->Running = 1;
  gBufferSize = ULONG(maxPacket) * packets;
  gBuffer = nullptr;

  PIRP irp = nullptr;
  if (mCreateRequest(stream, &irp) == STATUS_SUCCESS) {
    gBuffer = static_cast<PUCHAR>(
        static_cast<PURB>(IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1)->UrbBulkOrInterruptTransfer.TransferBuffer);
    InterlockedIncrement(&stream->Outstanding);
    USBIF_SubmitDataIRP(bench.extension, irp);

    for (int completions = 0; completions < 32 && !in.empty() && !gHeld.empty(); ++completions) {
      HeldRequest held = TakeHeld();
      const NTSTATUS irpStatus = kIrpStatuses[in.u8() % (sizeof kIrpStatuses / sizeof kIrpStatuses[0])];
      const USBD_STATUS urbStatus = static_cast<USBD_STATUS>(in.u32());
      if (stream->Isochronous) {
        auto& iso = held.urb->UrbIsochronousTransfer;
        const ULONG room = (held.urb->UrbHeader.Length - offsetof(struct _URB_ISOCH_TRANSFER, IsoPacket)) /
                           sizeof(USBD_ISO_PACKET_DESCRIPTOR);
        iso.NumberOfPackets = in.u32();
        for (ULONG i = 0; i < iso.NumberOfPackets && i < room; ++i) {
          iso.IsoPacket[i].Length = in.u16();
          iso.IsoPacket[i].Status = (in.u8() & 1) ? USBD_STATUS_ISO_NOT_ACCESSED_BY_HW : USBD_STATUS_SUCCESS;
        }
      } else {
        held.urb->UrbBulkOrInterruptTransfer.TransferBufferLength = in.u32();
      }
      Complete(held, irpStatus, urbStatus);
      FUZZ_CHECK(stream->Outstanding == static_cast<LONG>(gHeld.size()), "%ld requests counted outstanding, %u held",
                 static_cast<long>(stream->Outstanding), unsigned(gHeld.size()));
    }
  }

  // The stack gives every request back on a stop.
  InterlockedExchange(reinterpret_cast<volatile LONG*>(&stream->Running), 0);
  while (!gHeld.empty()) Complete(TakeHeld(), STATUS_CANCELLED, USBD_STATUS_CANCELED);
  USBSTRM_Terminate(&stream);

  FUZZ_CHECK(platform::pool::outstanding(USBSTRM_POOL_TAG).blocks == usbsBefore, "the engine left blocks behind");
  FUZZ_CHECK(platform::pool::irps_outstanding() == irpsBefore, "the engine left IRPs behind");
  return 0;
}
