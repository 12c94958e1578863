// Kernel-streaming and stream-class records that pass between a stream-class minidriver and the code it forwards
// to: the stream request block, the stream object, event descriptors and time contexts, with their i386 sizes.
#pragma once

#include <ntkernel.h>

#define STREAMAPI NTAPI

// Identifiers of kernel-streaming sets (property sets, event sets, pin mediums).
typedef struct _KSIDENTIFIER {
  GUID Set;
  ULONG Id;
  ULONG Flags;
} __attribute__((aligned(8))) KSIDENTIFIER, *PKSIDENTIFIER, KSPROPERTY, *PKSPROPERTY, KSEVENT, *PKSEVENT,
    KSPIN_MEDIUM, *PKSPIN_MEDIUM;
static_assert(sizeof(KSIDENTIFIER) == 24);

typedef enum _KSSTATE { KSSTATE_STOP = 0, KSSTATE_ACQUIRE = 1, KSSTATE_PAUSE = 2, KSSTATE_RUN = 3 } KSSTATE;

// Records reached through the request block; declared with the code that uses them.
struct _KSSTREAM_HEADER;
struct _HW_STREAM_DESCRIPTOR;
struct _STREAM_TIME_REFERENCE;
struct _STREAM_PROPERTY_DESCRIPTOR;
struct _KSDATAFORMAT;
struct _PORT_CONFIGURATION_INFORMATION;
struct _STREAM_DATA_INTERSECT_INFO;
struct _KSSCATTER_GATHER;
struct _KSEVENT_ENTRY;
struct _KSEVENTDATA;

struct _HW_STREAM_OBJECT;
struct _HW_STREAM_REQUEST_BLOCK;
struct _HW_EVENT_DESCRIPTOR;
struct _HW_TIME_CONTEXT;

typedef VOID STREAMAPI HW_RECEIVE_STREAM_SRB(struct _HW_STREAM_REQUEST_BLOCK* Srb);
typedef HW_RECEIVE_STREAM_SRB* PHW_RECEIVE_STREAM_DATA_SRB;
typedef HW_RECEIVE_STREAM_SRB* PHW_RECEIVE_STREAM_CONTROL_SRB;
typedef HW_RECEIVE_STREAM_SRB* PHW_RECEIVE_DEVICE_SRB;
typedef NTSTATUS STREAMAPI HW_EVENT_ROUTINE(struct _HW_EVENT_DESCRIPTOR* EventDescriptor);
typedef HW_EVENT_ROUTINE* PHW_EVENT_ROUTINE;
typedef VOID STREAMAPI HW_CLOCK_FUNCTION(struct _HW_TIME_CONTEXT* TimeContext);
typedef HW_CLOCK_FUNCTION* PHW_CLOCK_FUNCTION;

typedef struct _HW_CLOCK_OBJECT {
  PHW_CLOCK_FUNCTION HwClockFunction;
  ULONG ClockSupportFlags;
  ULONG Reserved[2];
} HW_CLOCK_OBJECT, *PHW_CLOCK_OBJECT;

// A stream opened on the minidriver.
typedef struct _HW_STREAM_OBJECT {
  ULONG SizeOfThisPacket;
  ULONG StreamNumber;
  PVOID HwStreamExtension;
  PHW_RECEIVE_STREAM_DATA_SRB ReceiveDataPacket;
  PHW_RECEIVE_STREAM_CONTROL_SRB ReceiveControlPacket;
  HW_CLOCK_OBJECT HWClockObject;
  BOOLEAN Dma;
  BOOLEAN Pio;
  PVOID HwDeviceExtension;
  ULONG StreamHeaderMediaSpecific;
  ULONG StreamHeaderWorkspace;
  BOOLEAN Allocator;
  PHW_EVENT_ROUTINE HwEventRoutine;
  ULONG Reserved[2];
} HW_STREAM_OBJECT, *PHW_STREAM_OBJECT;
static_assert(sizeof(HW_STREAM_OBJECT) == 68);
static_assert(offsetof(HW_STREAM_OBJECT, ReceiveDataPacket) == 12 && offsetof(HW_STREAM_OBJECT, Dma) == 36 &&
              offsetof(HW_STREAM_OBJECT, HwDeviceExtension) == 40 && offsetof(HW_STREAM_OBJECT, Reserved) == 60);

typedef ULONG SRB_COMMAND;

// One request to the minidriver: a device command (0x100 and above) or a stream command (below 0x100).
typedef struct _HW_STREAM_REQUEST_BLOCK {
  ULONG SizeOfThisPacket;
  SRB_COMMAND Command;
  NTSTATUS Status;
  PHW_STREAM_OBJECT StreamObject;
  PVOID HwDeviceExtension;
  PVOID SRBExtension;  // the minidriver's per-request area
  union {
    struct _KSSTREAM_HEADER* DataBufferArray;
    struct _HW_STREAM_DESCRIPTOR* StreamBuffer;
    KSSTATE StreamState;
    struct _STREAM_TIME_REFERENCE* TimeReference;
    struct _STREAM_PROPERTY_DESCRIPTOR* PropertyInfo;
    struct _KSDATAFORMAT* OpenFormat;
    struct _PORT_CONFIGURATION_INFORMATION* ConfigInfo;
    HANDLE MasterClockHandle;
    DEVICE_POWER_STATE DeviceState;
    struct _STREAM_DATA_INTERSECT_INFO* IntersectInfo;
  } CommandData;
  ULONG NumberOfBuffers;
  ULONG TimeoutCounter;
  ULONG TimeoutOriginal;
  struct _HW_STREAM_REQUEST_BLOCK* NextSRB;
  PIRP Irp;
  ULONG Flags;
  PVOID HwInstanceExtension;
  union {
    ULONG NumberOfBytesToTransfer;
    ULONG ActualBytesTransferred;
  };
  struct _KSSCATTER_GATHER* ScatterGatherBuffer;
  ULONG NumberOfPhysicalPages;
  ULONG NumberOfScatterGatherElements;
  ULONG Reserved[1];
} HW_STREAM_REQUEST_BLOCK, *PHW_STREAM_REQUEST_BLOCK;
static_assert(sizeof(HW_STREAM_REQUEST_BLOCK) == 76);
static_assert(offsetof(HW_STREAM_REQUEST_BLOCK, SRBExtension) == 20 &&
              offsetof(HW_STREAM_REQUEST_BLOCK, CommandData) == 24 &&
              offsetof(HW_STREAM_REQUEST_BLOCK, TimeoutCounter) == 32 &&
              offsetof(HW_STREAM_REQUEST_BLOCK, NumberOfBytesToTransfer) == 56);

// An event enable or disable on a device or a stream.
typedef struct _HW_EVENT_DESCRIPTOR {
  BOOLEAN Enable;
  struct _KSEVENT_ENTRY* EventEntry;
  struct _KSEVENTDATA* EventData;
  union {
    PHW_STREAM_OBJECT StreamObject;
    PVOID DeviceExtension;
  };
  ULONG EnableEventSetIndex;
  PVOID HwInstanceExtension;
  ULONG Reserved;
} HW_EVENT_DESCRIPTOR, *PHW_EVENT_DESCRIPTOR;
static_assert(sizeof(HW_EVENT_DESCRIPTOR) == 28);

typedef enum _TIME_FUNCTION { TIME_GET_STREAM_TIME = 0, TIME_READ_ONBOARD_CLOCK = 1, TIME_SET_ONBOARD_CLOCK = 2 } TIME_FUNCTION;

// A clock query: the stream time and the system time it was taken at.
typedef struct _HW_TIME_CONTEXT {
  PVOID HwDeviceExtension;
  PHW_STREAM_OBJECT HwStreamObject;
  TIME_FUNCTION Function;
  ULONGLONG Time;
  ULONGLONG SystemTime;
} HW_TIME_CONTEXT, *PHW_TIME_CONTEXT;
static_assert(sizeof(HW_TIME_CONTEXT) == 32 && offsetof(HW_TIME_CONTEXT, Time) == 16);

// Notification codes a minidriver hands to the stream class with a finished request or a device event.
typedef enum _STREAM_MINIDRIVER_DEVICE_NOTIFICATION_TYPE {
  DeviceRequestComplete = 1,
  SignalMultipleDeviceEvents = 2,
} STREAM_MINIDRIVER_DEVICE_NOTIFICATION_TYPE;
typedef enum _STREAM_MINIDRIVER_STREAM_NOTIFICATION_TYPE {
  StreamRequestComplete = 3,
} STREAM_MINIDRIVER_STREAM_NOTIFICATION_TYPE;
