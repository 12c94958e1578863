// USB streaming engine: streams of reused requests on the camera's bulk, interrupt and isochronous pipes, counted
// or endless, with stall recovery (the crisis). Start, stop and crisis run at passive level; completions and the
// watchdog at dispatch level.
#pragma once

#include <ntkernel.h>
#include <usb_interface.h>

#include "ksutility.h"

struct DeviceExtension;

#define USBSTRM_POOL_TAG 0x73627375u  // "usbs"

// Requests left of an endless stream.
#define USBSTRM_ENDLESS 0x0FFFFFFF

// Packet callback: every received isochronous packet with data, every completed bulk or interrupt request (for
// bulk out: the request's buffer and the bytes moved). Dispatch level.
typedef VOID (*USBSTRM_PACKET_CALLBACK)(DeviceExtension* extension, PUCHAR data, ULONG length);
// Pre-process callback: fills a bulk-out request's buffer before it is (re)submitted.
typedef VOID (*USBSTRM_PREPROCESS_CALLBACK)(DeviceExtension* extension, PUCHAR buffer, ULONG length);
// Crisis callback: phase 1 before the alternate toggle, 0 after; the work area is the same for both calls.
typedef VOID (*USBSTRM_CRISIS_CALLBACK)(DeviceExtension* extension, ULONG phase, PVOID workArea);

// One stream of one endpoint. Flags are 32-bit words written with plain stores; the counters that completions
// change are interlocked.
struct UsbStream {
  UCHAR Endpoint;  // 0x81 isochronous, 0x82 bulk in, 0x05 bulk out, 0x83 interrupt
  ULONG InterfaceNumber;
  volatile ULONG Running;       // requests are resubmitted while set
  volatile ULONG HeldByCrisis;  // another stream's crisis stopped this stream and holds its Excluder
  ULONG Isochronous;
  ULONG BulkOut;
  ULONG PacketsPerRequest;
  volatile LONG RequestsLeft;  // USBSTRM_ENDLESS = endless
  volatile ULONG PacketsInLastRequest;
  volatile LONG Outstanding;        // requests with the USB stack
  volatile LONG CompletionNesting;  // completions of this stream running now
  ULONG RequestCount;  // fixed at creation; 0 once the stream has been left to requests the stack never gave back
  volatile ULONG ErrorPending;
  volatile ULONG CrisisTries;
  volatile ULONG LastGoodTime;  // driver ms of the last good isochronous packet
  const char* Name;
  PUSBD_PIPE_INFORMATION Pipe;  // NULL while stopped
  KSUtilityExcluder StreamExcluder;
  USBSTRM_PACKET_CALLBACK PacketCallback;
  USBSTRM_PREPROCESS_CALLBACK PreProcessCallback;
  USBSTRM_CRISIS_CALLBACK CrisisCallback;
  DeviceExtension* Extension;
  UsbStream* Next;
};
static_assert(sizeof(UsbStream) == 104);

NTSTATUS USBSTRM_Initialise(DeviceExtension* extension, UsbStream** stream, ULONG interfaceNumber, UCHAR endpoint,
                            ULONG requestCount, ULONG packetsPerRequest, const char* name);
// Unlinks the stream and clears the pointer; frees it, or, when the stack still holds requests of it after a
// drain time, leaves it to them (reported; the last one back frees it).
VOID USBSTRM_Terminate(UsbStream** stream);
NTSTATUS USBSTRM_Find(DeviceExtension* extension, UsbStream** stream, UCHAR endpoint);
NTSTATUS USBSTRM_StartLength(UsbStream* stream, ULONG length, USBSTRM_PACKET_CALLBACK packetCallback,
                             USBSTRM_PREPROCESS_CALLBACK preProcessCallback, USBSTRM_CRISIS_CALLBACK crisisCallback);
VOID USBSTRM_Stop(UsbStream* stream, BOOLEAN fromCrisis);
VOID USBSTRM_WatchdogTimer(UsbStream* stream, ULONG time);

NTSTATUS mUSBSTRM_USBCallback(DeviceExtension* extension, PIRP irp, PURB urb, PVOID stream);
VOID mUSBSTRM_Crisis(DeviceExtension* extension, ULONG stream, ULONG ignored);
NTSTATUS mCreateRequest(UsbStream* stream, PIRP* irp);
NTSTATUS mReuseRequest(UsbStream* stream, PURB urb, PIRP irp);
VOID mDeleteRequest(UsbStream* stream, PURB urb, PIRP irp);
