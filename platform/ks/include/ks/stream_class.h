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

// Records reached through the request block that no code here looks inside.
struct _STREAM_TIME_REFERENCE;
struct _KSSCATTER_GATHER;
struct _KSEVENT_ENTRY;
struct _KSEVENTDATA;
struct _HW_STREAM_DESCRIPTOR;
struct _KSPROPERTY_SET;
struct _KSEVENT_SET;

// Which way data flows through a pin.
typedef enum _KSPIN_DATAFLOW { KSPIN_DATAFLOW_IN = 1, KSPIN_DATAFLOW_OUT = 2 } KSPIN_DATAFLOW;

// The head of every data format and data range: its size, the sample size and the three GUIDs that name the
// kind of data (major type, subtype, and the specifier that says what record follows the head).
typedef struct _KSDATAFORMAT {
  ULONG FormatSize;
  ULONG Flags;
  ULONG SampleSize;
  ULONG Reserved;
  GUID MajorFormat;
  GUID SubFormat;
  GUID Specifier;
} __attribute__((aligned(8))) KSDATAFORMAT, *PKSDATAFORMAT, KSDATARANGE, *PKSDATARANGE;
static_assert(sizeof(KSDATAFORMAT) == 64 && offsetof(KSDATAFORMAT, MajorFormat) == 16 &&
              offsetof(KSDATAFORMAT, SubFormat) == 32 && offsetof(KSDATAFORMAT, Specifier) == 48);

// A time with its rate: Time x Numerator / Denominator in 100 ns units.
typedef struct {
  LONGLONG Time;
  ULONG Numerator;
  ULONG Denominator;
} KSTIME, *PKSTIME;
static_assert(sizeof(KSTIME) == 16);

// The header in front of every data buffer of a read or a write; media-specific data (StreamHeaderMediaSpecific
// bytes of it) follows each header.
typedef struct _KSSTREAM_HEADER {
  ULONG Size;
  ULONG TypeSpecificFlags;
  KSTIME PresentationTime;
  LONGLONG Duration;
  ULONG FrameExtent;  // bytes the buffer holds
  ULONG DataUsed;     // bytes of data in it
  PVOID Data;
  ULONG OptionsFlags;
} KSSTREAM_HEADER, *PKSSTREAM_HEADER;
static_assert(sizeof(KSSTREAM_HEADER) == 48 && offsetof(KSSTREAM_HEADER, PresentationTime) == 8 &&
              offsetof(KSSTREAM_HEADER, Duration) == 24 && offsetof(KSSTREAM_HEADER, FrameExtent) == 32 &&
              offsetof(KSSTREAM_HEADER, DataUsed) == 36 && offsetof(KSSTREAM_HEADER, Data) == 40 &&
              offsetof(KSSTREAM_HEADER, OptionsFlags) == 44);

#define KSSTREAM_HEADER_OPTIONSF_SPLICEPOINT 0x00000001
#define KSSTREAM_HEADER_OPTIONSF_TIMEVALID 0x00000010
#define KSSTREAM_HEADER_OPTIONSF_DURATIONVALID 0x00000100

// How a pin wants its frames allocated.
typedef struct {
  union {
    ULONG OptionsFlags;
    ULONG RequirementsFlags;
  };
  ULONG PoolType;
  ULONG Frames;
  ULONG FrameSize;
  union {
    ULONG FileAlignment;
    LONG FramePitch;
  };
  ULONG Reserved;
} KSALLOCATOR_FRAMING, *PKSALLOCATOR_FRAMING;
static_assert(sizeof(KSALLOCATOR_FRAMING) == 24);

#define KSALLOCATOR_REQUIREMENTF_INPLACE_MODIFIER 0x00000001
#define KSALLOCATOR_REQUIREMENTF_SYSTEM_MEMORY 0x00000002
#define KSALLOCATOR_REQUIREMENTF_PREFERENCES_ONLY 0x80000000

// The connection property set and its allocator framing property.
#define KSPROPERTY_CONNECTION_ALLOCATORFRAMING 3

// A filter's topology: its categories, nodes and connections.
typedef struct {
  ULONG CategoriesCount;
  const GUID* Categories;
  ULONG TopologyNodesCount;
  const GUID* TopologyNodes;
  ULONG TopologyConnectionsCount;
  const VOID* TopologyConnections;
  const GUID* TopologyNodesNames;
  ULONG Reserved;
} KSTOPOLOGY, *PKSTOPOLOGY;
static_assert(sizeof(KSTOPOLOGY) == 32);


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

// One stream (pin) a minidriver offers: how many instances it allows, its data flow, its format ranges, its
// property and event sets, its category, name and mediums.
typedef struct _HW_STREAM_INFORMATION {
  ULONG NumberOfPossibleInstances;
  KSPIN_DATAFLOW DataFlow;
  BOOLEAN DataAccessible;
  ULONG NumberOfFormatArrayEntries;
  PKSDATAFORMAT* StreamFormatsArray;
  PVOID ClassReserved[4];
  ULONG NumStreamPropArrayEntries;
  const struct _KSPROPERTY_SET* StreamPropertiesArray;
  ULONG NumStreamEventArrayEntries;
  const struct _KSEVENT_SET* StreamEventsArray;
  const GUID* Category;
  const GUID* Name;
  ULONG MediumsCount;
  const KSPIN_MEDIUM* Mediums;
  BOOLEAN BridgeStream;
  ULONG Reserved[2];
} HW_STREAM_INFORMATION, *PHW_STREAM_INFORMATION;
static_assert(sizeof(HW_STREAM_INFORMATION) == 80 && offsetof(HW_STREAM_INFORMATION, NumberOfFormatArrayEntries) == 12 &&
              offsetof(HW_STREAM_INFORMATION, StreamFormatsArray) == 16 &&
              offsetof(HW_STREAM_INFORMATION, NumStreamPropArrayEntries) == 36 &&
              offsetof(HW_STREAM_INFORMATION, Category) == 52 && offsetof(HW_STREAM_INFORMATION, Mediums) == 64 &&
              offsetof(HW_STREAM_INFORMATION, BridgeStream) == 68);

// The head of the stream descriptor a minidriver answers SRB_GET_STREAM_INFO with; the streams' information
// follows it.
typedef struct _HW_STREAM_HEADER {
  ULONG NumberOfStreams;
  ULONG SizeOfHwStreamInformation;
  ULONG NumDevPropArrayEntries;
  const struct _KSPROPERTY_SET* DevicePropertiesArray;
  ULONG NumDevEventArrayEntries;
  const struct _KSEVENT_SET* DeviceEventsArray;
  const KSTOPOLOGY* Topology;
  PHW_EVENT_ROUTINE DeviceEventRoutine;
  LONG NumDevMethodArrayEntries;
  const VOID* DeviceMethodsArray;
} HW_STREAM_HEADER, *PHW_STREAM_HEADER;
static_assert(sizeof(HW_STREAM_HEADER) == 40 && offsetof(HW_STREAM_HEADER, Topology) == 24 &&
              offsetof(HW_STREAM_HEADER, DeviceEventRoutine) == 28);

typedef struct _HW_STREAM_DESCRIPTOR {
  HW_STREAM_HEADER StreamHeader;
  HW_STREAM_INFORMATION StreamInfo;  // the first of NumberOfStreams
} HW_STREAM_DESCRIPTOR, *PHW_STREAM_DESCRIPTOR;
static_assert(sizeof(HW_STREAM_DESCRIPTOR) == 120);

// What the stream class tells a minidriver when it initialises the device, and the descriptor size it asks back.
typedef struct _PORT_CONFIGURATION_INFORMATION {
  ULONG SizeOfThisPacket;
  PVOID HwDeviceExtension;
  PDEVICE_OBJECT ClassDeviceObject;
  PDEVICE_OBJECT PhysicalDeviceObject;
  ULONG SystemIoBusNumber;
  ULONG AdapterInterfaceType;
  ULONG BusInterruptLevel;
  ULONG BusInterruptVector;
  ULONG InterruptMode;
  ULONG DmaChannel;
  ULONG NumberOfAccessRanges;
  PVOID AccessRanges;
  ULONG StreamDescriptorSize;
  PIRP Irp;
  PDEVICE_OBJECT RealPhysicalDeviceObject;
} PORT_CONFIGURATION_INFORMATION, *PPORT_CONFIGURATION_INFORMATION;
static_assert(sizeof(PORT_CONFIGURATION_INFORMATION) == 60 &&
              offsetof(PORT_CONFIGURATION_INFORMATION, StreamDescriptorSize) == 48);

// A property request: the KSPROPERTY (set, id, flags), the set's index in the announced table, and the value
// buffer (the KSPROPERTY-sized head followed by the value) with its input and output sizes.
typedef struct _STREAM_PROPERTY_DESCRIPTOR {
  PKSPROPERTY Property;
  ULONG PropertySetID;
  PVOID PropertyInfo;
  ULONG PropertyInputSize;
  ULONG PropertyOutputSize;
} STREAM_PROPERTY_DESCRIPTOR, *PSTREAM_PROPERTY_DESCRIPTOR;
static_assert(sizeof(STREAM_PROPERTY_DESCRIPTOR) == 20);

// A data-intersection request: the client's range for a stream and the buffer for the format built from it.
typedef struct _STREAM_DATA_INTERSECT_INFO {
  ULONG StreamNumber;
  PKSDATARANGE DataRange;
  PVOID DataFormatBuffer;
  ULONG SizeOfDataFormatBuffer;
} STREAM_DATA_INTERSECT_INFO, *PSTREAM_DATA_INTERSECT_INFO;
static_assert(sizeof(STREAM_DATA_INTERSECT_INFO) == 16);

// Sets, categories and names every kernel-streaming filter uses. Only equality matters.
inline constexpr GUID KSPROPSETID_Connection = {
    0x1D58C920, 0xAC9B, 0x11CF, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
inline constexpr GUID KSMEDIUMSETID_Standard = {
    0x4747B320, 0x62CE, 0x11CF, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
inline constexpr GUID KSCATEGORY_VIDEO = {
    0x6994AD05, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
inline constexpr GUID KSCATEGORY_CAPTURE = {
    0x65E8773D, 0x8F56, 0x11D0, {0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
inline constexpr GUID PINNAME_VIDEO_CAPTURE = {
    0xFB6C4281, 0x0353, 0x11D1, {0x90, 0x5F, 0x00, 0x00, 0xC0, 0xCC, 0x16, 0xBA}};

// Stream request codes: stream commands below 0x100, device commands from 0x100.
enum : SRB_COMMAND {
  SRB_READ_DATA = 0x000,
  SRB_WRITE_DATA = 0x001,
  SRB_GET_STREAM_STATE = 0x002,
  SRB_SET_STREAM_STATE = 0x003,
  SRB_SET_STREAM_PROPERTY = 0x004,
  SRB_GET_STREAM_PROPERTY = 0x005,
  SRB_OPEN_MASTER_CLOCK = 0x006,
  SRB_INDICATE_MASTER_CLOCK = 0x007,
  SRB_UNKNOWN_STREAM_COMMAND = 0x008,
  SRB_SET_STREAM_RATE = 0x009,
  SRB_PROPOSE_DATA_FORMAT = 0x00A,
  SRB_CLOSE_MASTER_CLOCK = 0x00B,
  SRB_PROPOSE_STREAM_RATE = 0x00C,
  SRB_SET_DATA_FORMAT = 0x00D,
  SRB_GET_DATA_FORMAT = 0x00E,
  SRB_BEGIN_FLUSH = 0x00F,
  SRB_END_FLUSH = 0x010,
  SRB_GET_STREAM_INFO = 0x100,
  SRB_OPEN_STREAM = 0x101,
  SRB_CLOSE_STREAM = 0x102,
  SRB_OPEN_DEVICE_INSTANCE = 0x103,
  SRB_CLOSE_DEVICE_INSTANCE = 0x104,
  SRB_GET_DEVICE_PROPERTY = 0x105,
  SRB_SET_DEVICE_PROPERTY = 0x106,
  SRB_INITIALIZE_DEVICE = 0x107,
  SRB_CHANGE_POWER_STATE = 0x108,
  SRB_UNINITIALIZE_DEVICE = 0x109,
  SRB_UNKNOWN_DEVICE_COMMAND = 0x10A,
  SRB_PAGING_OUT_DRIVER = 0x10B,
  SRB_GET_DATA_INTERSECTION = 0x10C,
  SRB_INITIALIZATION_COMPLETE = 0x10D,
  SRB_SURPRISE_REMOVAL = 0x10E,
};
