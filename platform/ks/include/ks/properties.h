// Kernel-streaming property and event tables a minidriver announces: property sets and items with the
// descriptions of their values (members lists, stepped ranges, defaults), event sets and items, and the event
// entry the stream class hands over when a client enables an event. Constant tables; i386 sizes.
#pragma once

#include <ks/stream_class.h>

// Property and event handlers of the kernel-streaming dispatcher. The tables of this driver name none: the
// stream class answers through the minidriver's own request path.
typedef NTSTATUS NTAPI KSHANDLER(PIRP Irp, PKSIDENTIFIER Request, PVOID Data);
typedef KSHANDLER* PFNKSHANDLER;
typedef NTSTATUS NTAPI KSADDEVENT(PIRP Irp, struct _KSEVENTDATA* EventData, struct _KSEVENT_ENTRY* EventEntry);
typedef KSADDEVENT* PFNKSADDEVENT;
typedef VOID NTAPI KSREMOVEEVENT(PFILE_OBJECT FileObject, struct _KSEVENT_ENTRY* EventEntry);
typedef KSREMOVEEVENT* PFNKSREMOVEEVENT;

// Request flags of a KSPROPERTY.
#define KSPROPERTY_TYPE_GET 0x00000001
#define KSPROPERTY_TYPE_SET 0x00000002

// Variant type of a property value.
#define VT_I4 3

// The kind of members a members list describes, and its flags.
#define KSPROPERTY_MEMBER_RANGES 0x00000001
#define KSPROPERTY_MEMBER_STEPPEDRANGES 0x00000002
#define KSPROPERTY_MEMBER_VALUES 0x00000003
#define KSPROPERTY_MEMBER_FLAG_DEFAULT 0x00000001

typedef struct {
  ULONG MembersFlags;  // KSPROPERTY_MEMBER_*
  ULONG MembersSize;   // bytes per member
  ULONG MembersCount;
  ULONG Flags;  // KSPROPERTY_MEMBER_FLAG_*
} KSPROPERTY_MEMBERSHEADER, *PKSPROPERTY_MEMBERSHEADER;

typedef struct {
  KSPROPERTY_MEMBERSHEADER MembersHeader;
  const VOID* Members;
} KSPROPERTY_MEMBERSLIST, *PKSPROPERTY_MEMBERSLIST;

typedef struct {
  union {
    struct {
      LONG SignedMinimum;
      LONG SignedMaximum;
    };
    struct {
      ULONG UnsignedMinimum;
      ULONG UnsignedMaximum;
    };
  };
} KSPROPERTY_BOUNDS_LONG, *PKSPROPERTY_BOUNDS_LONG;

typedef struct {
  ULONG SteppingDelta;
  ULONG Reserved;
  KSPROPERTY_BOUNDS_LONG Bounds;
} KSPROPERTY_STEPPING_LONG, *PKSPROPERTY_STEPPING_LONG;

// What a property's value is: its type (a set and a variant type) and its members lists.
typedef struct {
  KSIDENTIFIER PropTypeSet;
  ULONG MembersListCount;
  const KSPROPERTY_MEMBERSLIST* MembersList;
} KSPROPERTY_VALUES, *PKSPROPERTY_VALUES;

// One property of a set. A supported get or set without a handler of its own is marked with the BOOLEAN of the
// union (the stream class then forwards the request to the minidriver).
typedef struct {
  ULONG PropertyId;
  union {
    PFNKSHANDLER GetPropertyHandler;
    BOOLEAN GetSupported;
  };
  ULONG MinProperty;  // smallest property (request) buffer
  ULONG MinData;      // smallest value buffer
  union {
    PFNKSHANDLER SetPropertyHandler;
    BOOLEAN SetSupported;
  };
  const KSPROPERTY_VALUES* Values;
  ULONG RelationsCount;
  const KSPROPERTY* Relations;
  PFNKSHANDLER SupportHandler;
  ULONG SerializedSize;
} KSPROPERTY_ITEM, *PKSPROPERTY_ITEM;

typedef struct {
  ULONG PropertyId;
  PVOID GetPropertyHandler;
  PVOID SetPropertyHandler;
} KSFASTPROPERTY_ITEM, *PKSFASTPROPERTY_ITEM;

typedef struct _KSPROPERTY_SET {
  const GUID* Set;
  ULONG PropertiesCount;
  const KSPROPERTY_ITEM* PropertyItem;
  ULONG FastIoCount;
  const KSFASTPROPERTY_ITEM* FastIoTable;
} KSPROPERTY_SET, *PKSPROPERTY_SET;

// One event of a set.
typedef struct {
  ULONG EventId;
  ULONG DataInput;       // smallest event data a client passes when enabling
  ULONG ExtraEntryData;  // bytes the minidriver wants after the event entry
  PFNKSADDEVENT AddHandler;
  PFNKSREMOVEEVENT RemoveHandler;
  PFNKSHANDLER SupportHandler;
} KSEVENT_ITEM, *PKSEVENT_ITEM;

typedef struct _KSEVENT_SET {
  const GUID* Set;
  ULONG EventsCount;
  const KSEVENT_ITEM* EventItem;
} KSEVENT_SET, *PKSEVENT_SET;

// An enabled event, as the stream class keeps it: it names the set and the item the client enabled.
typedef struct _KSEVENT_ENTRY {
  LIST_ENTRY ListEntry;
  PVOID Object;
  PVOID DpcItem;
  struct _KSEVENTDATA* EventData;
  ULONG NotificationType;
  const KSEVENT_SET* EventSet;
  const KSEVENT_ITEM* EventItem;
  PFILE_OBJECT FileObject;
  ULONG SemaphoreAdjustment;
  ULONG Reserved;
  ULONG Flags;
} KSEVENT_ENTRY, *PKSEVENT_ENTRY;

// The standard processing-amplifier property set and its request record.
inline constexpr GUID PROPSETID_VIDCAP_VIDEOPROCAMP = {
    0xC6E13360, 0x30AC, 0x11D0, {0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56}};
// The property type set of plain values.
inline constexpr GUID KSPROPTYPESETID_General = {
    0x97E99BA0, 0xBDEA, 0x11CF, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};

enum {
  KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS = 0,
  KSPROPERTY_VIDEOPROCAMP_CONTRAST = 1,
  KSPROPERTY_VIDEOPROCAMP_HUE = 2,
  KSPROPERTY_VIDEOPROCAMP_SATURATION = 3,
  KSPROPERTY_VIDEOPROCAMP_SHARPNESS = 4,
  KSPROPERTY_VIDEOPROCAMP_GAMMA = 5,
  KSPROPERTY_VIDEOPROCAMP_COLORENABLE = 6,
  KSPROPERTY_VIDEOPROCAMP_WHITEBALANCE = 7,
};
#define KSPROPERTY_VIDEOPROCAMP_FLAGS_AUTO 0x0001
#define KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL 0x0002

typedef struct {
  KSPROPERTY Property;
  LONG Value;
  ULONG Flags;
  ULONG Capabilities;
} KSPROPERTY_VIDEOPROCAMP_S, *PKSPROPERTY_VIDEOPROCAMP_S;

static_assert(sizeof(KSPROPERTY_MEMBERSHEADER) == 16 && sizeof(KSPROPERTY_MEMBERSLIST) == 20);
static_assert(sizeof(KSPROPERTY_BOUNDS_LONG) == 8 && sizeof(KSPROPERTY_STEPPING_LONG) == 16);
static_assert(sizeof(KSPROPERTY_VALUES) == 32 && offsetof(KSPROPERTY_VALUES, MembersList) == 28);
static_assert(sizeof(KSPROPERTY_ITEM) == 40 && offsetof(KSPROPERTY_ITEM, MinProperty) == 8 &&
              offsetof(KSPROPERTY_ITEM, Values) == 20 && offsetof(KSPROPERTY_ITEM, SerializedSize) == 36);
static_assert(sizeof(KSPROPERTY_SET) == 20 && sizeof(KSFASTPROPERTY_ITEM) == 12);
static_assert(sizeof(KSEVENT_ITEM) == 24 && sizeof(KSEVENT_SET) == 12);
static_assert(sizeof(KSPROPERTY_VIDEOPROCAMP_S) == 40, "MinProperty and MinData of the amplifier items");
