// The binding between the driver and the stream-class companion minidriver: the internal control codes and the
// 60-byte block that carries the companion's entries in and the driver's entries and device context out.
// Needs the kernel-streaming records (platform/ks); only the driver and the companion include it.
#pragma once

#include <ks/stream_class.h>
#include <qdc518/control_codes.h>

constexpr uint32_t IOCTL_INTERNAL_STREAM_BIND = QdcControlCode(0x1000);
constexpr uint32_t IOCTL_INTERNAL_STREAM_UNBIND = QdcControlCode(0x1001);
static_assert(IOCTL_INTERNAL_STREAM_BIND == 0x224000 && IOCTL_INTERNAL_STREAM_UNBIND == 0x224004);

// Entries the companion supplies.
// A finished SRB with a device command: (DeviceRequestComplete, the SRB's HwDeviceExtension, the SRB).
typedef VOID STREAMAPI COMPANION_DEVICE_NOTIFICATION(ULONG NotificationType, PVOID HwDeviceExtension,
                                                     PHW_STREAM_REQUEST_BLOCK Srb);
// A finished SRB with a stream command: (StreamRequestComplete, the SRB's StreamObject, the SRB).
typedef VOID STREAMAPI COMPANION_STREAM_NOTIFICATION(ULONG NotificationType, PHW_STREAM_OBJECT StreamObject,
                                                     PHW_STREAM_REQUEST_BLOCK Srb);
// A stream-class filter registration without kernel-streaming pins.
typedef NTSTATUS STREAMAPI COMPANION_REGISTER_FILTER(PDEVICE_OBJECT DeviceObject, const GUID* InterfaceClassGuid,
                                                     ULONG PinCount, BOOL* PinDirection,
                                                     KSPIN_MEDIUM* MediumList, GUID* CategoryList);
// A master-clock query: fills Time and SystemTime of the context.
typedef VOID STREAMAPI COMPANION_QUERY_MASTER_CLOCK(HANDLE MasterClockHandle, PHW_TIME_CONTEXT TimeContext);
// Kernel-streaming device events: (SignalMultipleDeviceEvents, a device context word, 0, event set, event id).
typedef VOID STREAMAPI COMPANION_SIGNAL_DEVICE_EVENTS(ULONG NotificationType, PVOID DeviceContext, ULONG Reserved,
                                                      const GUID* EventSet, ULONG EventId);

// Entries the driver answers; the companion passes the device context back as first argument.
typedef VOID STREAMAPI DRIVER_SRB_ENTRY(PVOID DeviceContext, PHW_STREAM_REQUEST_BLOCK Srb);
typedef NTSTATUS STREAMAPI DRIVER_EVENT_ENTRY(PVOID DeviceContext, PHW_EVENT_DESCRIPTOR EventDescriptor);

// The buffer of IOCTL_INTERNAL_STREAM_BIND, input and output.
struct StreamBindBlock {
  // filled by the companion
  COMPANION_DEVICE_NOTIFICATION* DeviceCompletion;
  COMPANION_STREAM_NOTIFICATION* StreamCompletion;
  COMPANION_REGISTER_FILTER* RegisterFilter;
  COMPANION_QUERY_MASTER_CLOCK* QueryMasterClock;
  COMPANION_SIGNAL_DEVICE_EVENTS* SignalDeviceEvents;
  PHW_RECEIVE_STREAM_DATA_SRB ReceivePacket;  // written into every stream object the driver opens
  ULONG Context;                              // accepted and not used
  USHORT Version;                             // must be InterfaceVersion
  USHORT Reserved1;
  PHW_EVENT_ROUTINE DeviceEventRoutine;
  // filled by the driver
  DRIVER_SRB_ENTRY* ReceiveSRB;
  DRIVER_SRB_ENTRY* CancelSRB;
  DRIVER_SRB_ENTRY* TimeoutSRB;
  DRIVER_EVENT_ENTRY* EventFn;
  PVOID DeviceContext;
  ULONG Reserved2;
};

static_assert(sizeof(StreamBindBlock) == 60);
static_assert(offsetof(StreamBindBlock, DeviceCompletion) == 0 && offsetof(StreamBindBlock, StreamCompletion) == 4 &&
              offsetof(StreamBindBlock, RegisterFilter) == 8 && offsetof(StreamBindBlock, QueryMasterClock) == 12 &&
              offsetof(StreamBindBlock, SignalDeviceEvents) == 16 && offsetof(StreamBindBlock, ReceivePacket) == 20 &&
              offsetof(StreamBindBlock, Context) == 24 && offsetof(StreamBindBlock, Version) == 28 &&
              offsetof(StreamBindBlock, DeviceEventRoutine) == 32 && offsetof(StreamBindBlock, ReceiveSRB) == 36 &&
              offsetof(StreamBindBlock, CancelSRB) == 40 && offsetof(StreamBindBlock, TimeoutSRB) == 44 &&
              offsetof(StreamBindBlock, EventFn) == 48 && offsetof(StreamBindBlock, DeviceContext) == 52);
