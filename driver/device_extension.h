// The per-device context of the camera driver (zero-filled with the device object, freed with it) and the
// driver-wide block kept with the driver object. Every module keeps its per-device state in its own area here.
#pragma once

#include <ntkernel.h>

#include "areas/camera_area.h"
#include "areas/camptp_area.h"
#include "areas/ctiif_area.h"
#include "areas/dbgif_area.h"
#include "areas/eventman_area.h"
#include "areas/frame_area.h"
#include "areas/power_area.h"
#include "areas/propman_area.h"
#include "areas/ptpif_area.h"
#include "areas/srbif_area.h"
#include "areas/stream_area.h"
#include "areas/usbif_area.h"
#include "areas/usbstrm_area.h"
#include "areas/vfwif_area.h"
#include "areas/vpiif_area.h"
#include "ksutility.h"

struct IOManModule;

// Driver-wide block allocated with the driver object under client identification value 1.
struct DriverObjectExtension {
  volatile LONG DeviceCounter;  // 0 at driver load, +1 per AddDevice, never decremented
};
#define DRIVER_OBJECT_EXTENSION_ID ((PVOID)1)

// Plug-and-play and power state of a device.
enum DriverGlobalState : ULONG {
  DRIVER_STATE_ADDED = 1,         // AddDevice done, not started
  DRIVER_STATE_STARTED = 2,
  DRIVER_STATE_POWERED_DOWN = 3,
  DRIVER_STATE_POWERED_UP = 4,
  DRIVER_STATE_STOPPED = 5,
  DRIVER_STATE_REMOVED = 6,       // removal or surprise removal seen
};

// The 100 ms driver clock.
struct DriverTimerBlock {
  volatile LONG Running;
  volatile LONG TickCount;
  KTIMER Timer;
  KDPC Dpc;
};

// The I/O manager's block.
struct IOManBlock {
  KSUtilityIRPQueue Queue;       // requests held while paused
  volatile LONG Outstanding;     // admitted and not completed, held ones included, plus one while initialised
  KEVENT IdleEvent;              // set when the outstanding count falls to 0
  volatile LONG OpenChannels;    // camera transport and still-image channels (and video pins) open
  volatile LONG Initialised;
  volatile LONG Paused;
  volatile LONG InterfacesDown;
  volatile LONG Admitting;       // requests between admission and the return of their handler
  const IOManModule* Modules;    // the six interface modules in their fixed order
};

struct DeviceExtension {
  PDEVICE_OBJECT PhysicalDeviceObject;
  PDEVICE_OBJECT LowerDeviceObject;
  KSUtilityWorkerBlock Worker;
  NPAGED_LOOKASIDE_LIST SmallBlocks;
  DriverTimerBlock Timer;
  DEVICE_CAPABILITIES Capabilities;
  PowerFields Power;
  UNICODE_STRING InterfaceLink;
  volatile ULONG GlobalState;
  IOManBlock IOMan;
  // module areas
  SRBIFArea SRBIF;
  StreamArea Stream;
  USBIFArea USBIF;
  PropManArea PropMan;
  FrameArea Frame;
  USBSTRMArea USBSTRM;
  CTIIFArea CTIIF;
  PTPIFArea PTPIF;
  VPIIFArea VPIIF;
  EventManArea EventMan;
  VFWIFArea VFWIF;
  DBGIFArea DBGIF;
  CameraArea Camera;
  CamPTPArea CamPTP;
  // the device object this extension belongs to
  PDEVICE_OBJECT DeviceObject;
};

inline DeviceExtension* DeviceExtensionOf(PDEVICE_OBJECT device) {
  return static_cast<DeviceExtension*>(device->DeviceExtension);
}
