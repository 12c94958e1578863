// Plug-and-play and power records that IRP stack locations carry (power states, device capabilities, the
// query types of the PnP minors). The PnP and power calls and minor codes are declared in nt/pnp.h and
// nt/power.h.
#pragma once

#include <nt/basetypes.h>

// Fixes the numbering and memory layout that plug-and-play and power code must agree on; it holds
// only data types and constants, no functions. The system and device power scales meet in two
// places: a union that carries either one, and a capabilities record whose table maps each system
// state to a device state. Compile-time checks pin the sizes and offsets, so a changed field or
// enum width stops the build.
typedef enum _SYSTEM_POWER_STATE {
  PowerSystemUnspecified = 0,
  PowerSystemWorking = 1,  // S0
  PowerSystemSleeping1 = 2,
  PowerSystemSleeping2 = 3,
  PowerSystemSleeping3 = 4,
  PowerSystemHibernate = 5,  // S4
  PowerSystemShutdown = 6,   // S5
  PowerSystemMaximum = 7
} SYSTEM_POWER_STATE, *PSYSTEM_POWER_STATE;

// Each value is one more than its D number, since 0 means unspecified: D2 is 3. Higher values mean
// less power.
typedef enum _DEVICE_POWER_STATE {
  PowerDeviceUnspecified = 0,
  PowerDeviceD0 = 1,
  PowerDeviceD1 = 2,
  PowerDeviceD2 = 3,
  PowerDeviceD3 = 4,
  PowerDeviceMaximum = 5
} DEVICE_POWER_STATE, *PDEVICE_POWER_STATE;

// The union holds no tag, so a POWER_STATE_TYPE must travel with it: the value 4 reads as
// PowerSystemSleeping3 or as PowerDeviceD3.
typedef union _POWER_STATE {
  SYSTEM_POWER_STATE SystemState;
  DEVICE_POWER_STATE DeviceState;
} POWER_STATE, *PPOWER_STATE;

typedef enum _POWER_STATE_TYPE { SystemPowerState = 0, DevicePowerState = 1 } POWER_STATE_TYPE, *PPOWER_STATE_TYPE;

typedef enum _POWER_ACTION {
  PowerActionNone = 0,
  PowerActionReserved,
  PowerActionSleep,
  PowerActionHibernate,
  PowerActionShutdown,
  PowerActionShutdownReset,
  PowerActionShutdownOff,
  PowerActionWarmEject
} POWER_ACTION, *PPOWER_ACTION;

// Bits of DEVICE_CAPABILITIES.Flags (the platform declares them as one-bit fields of the word at offset 4).
#define DEVCAPS_DEVICE_D1 0x00000001
#define DEVCAPS_DEVICE_D2 0x00000002
#define DEVCAPS_LOCK_SUPPORTED 0x00000004
#define DEVCAPS_EJECT_SUPPORTED 0x00000008
#define DEVCAPS_REMOVABLE 0x00000010
#define DEVCAPS_DOCK_DEVICE 0x00000020
#define DEVCAPS_UNIQUE_ID 0x00000040
#define DEVCAPS_SILENT_INSTALL 0x00000080
#define DEVCAPS_RAW_DEVICE_OK 0x00000100
#define DEVCAPS_SURPRISE_REMOVAL_OK 0x00000200
// The four wake bits are consecutive, so a DEVICE_POWER_STATE s maps to 0x400 << (s - 1); D2 (3)
// gives 0x1000.
#define DEVCAPS_WAKE_FROM_D0 0x00000400
#define DEVCAPS_WAKE_FROM_D1 0x00000800
#define DEVCAPS_WAKE_FROM_D2 0x00001000
#define DEVCAPS_WAKE_FROM_D3 0x00002000
#define DEVCAPS_HARDWARE_DISABLED 0x00004000
#define DEVCAPS_NON_DYNAMIC 0x00008000
#define DEVCAPS_WARM_EJECT_SUPPORTED 0x00010000
#define DEVCAPS_NO_DISPLAY_IN_UI 0x00020000

typedef struct _DEVICE_CAPABILITIES {
  USHORT Size;
  USHORT Version;
  ULONG Flags;  // DEVCAPS_*
  ULONG Address;
  ULONG UINumber;
  // Seven slots, with slot 0 for PowerSystemUnspecified, so a state indexes directly without
  // subtracting one.
  DEVICE_POWER_STATE DeviceState[PowerSystemMaximum];  // indexed by SYSTEM_POWER_STATE
  SYSTEM_POWER_STATE SystemWake;
  DEVICE_POWER_STATE DeviceWake;
  ULONG D1Latency;
  ULONG D2Latency;
  ULONG D3Latency;
} DEVICE_CAPABILITIES, *PDEVICE_CAPABILITIES;

static_assert(sizeof(DEVICE_CAPABILITIES) == 64);
// DeviceState takes 7 * 4 = 28 bytes from offset 16, which puts SystemWake at 44; adding a system
// state before PowerSystemMaximum would shift everything after the table.
static_assert(offsetof(DEVICE_CAPABILITIES, Flags) == 4 && offsetof(DEVICE_CAPABILITIES, DeviceState) == 16 &&
              offsetof(DEVICE_CAPABILITIES, SystemWake) == 44 && offsetof(DEVICE_CAPABILITIES, DeviceWake) == 48);
static_assert(sizeof(POWER_STATE) == 4 && sizeof(SYSTEM_POWER_STATE) == 4);

// Values count up from 0, so inserting an entry would renumber the later ones.
typedef enum _DEVICE_RELATION_TYPE {
  BusRelations = 0,
  EjectionRelations,
  PowerRelations,
  RemovalRelations,
  TargetDeviceRelation,
  SingleBusRelations,
  TransportRelations
} DEVICE_RELATION_TYPE, *PDEVICE_RELATION_TYPE;

typedef enum _BUS_QUERY_ID_TYPE {
  BusQueryDeviceID = 0,
  BusQueryHardwareIDs = 1,
  BusQueryCompatibleIDs = 2,
  BusQueryInstanceID = 3,
  BusQueryDeviceSerialNumber = 4,
  BusQueryContainerID = 5
} BUS_QUERY_ID_TYPE, *PBUS_QUERY_ID_TYPE;

typedef enum _DEVICE_TEXT_TYPE { DeviceTextDescription = 0, DeviceTextLocationInformation = 1 } DEVICE_TEXT_TYPE;

typedef enum _DEVICE_USAGE_NOTIFICATION_TYPE {
  DeviceUsageTypeUndefined = 0,
  DeviceUsageTypePaging,
  DeviceUsageTypeHibernation,
  DeviceUsageTypeDumpFile
} DEVICE_USAGE_NOTIFICATION_TYPE;

// Records passed by pointer; declared by the layers that use them.
struct _INTERFACE;
// Incomplete here: pointers to it compile, but sizeof or member access needs the full definition.
struct _CM_RESOURCE_LIST;
struct _IO_RESOURCE_REQUIREMENTS_LIST;
