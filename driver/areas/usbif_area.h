// The USB interface layer's per-device area of the DeviceExtension: its Excluder, the configuration descriptor
// copy, the alternate setting in force and the interface information with its pipe handles.
#pragma once

#include <ntkernel.h>
#include <usb_interface.h>

#include "../ksutility.h"

struct USBIFArea {
  KSUtilityExcluder USBIFExcluder;  // alternate selection, pipe lookup, port requests, tear-down
  // The whole configuration descriptor (non-paged, "usbi"); its wTotalLength covers only the whole descriptors
  // the device returned. NULL before USBIF_Initialise and after USBIF_Terminate.
  PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor;
  ULONG CurrentAlternate;  // the alternate setting last selected successfully
  // Copy of the interface information of the last successful selection ("usbi"); NULL when none is selected.
  PUSBD_INTERFACE_INFORMATION InterfaceInformation;
  USBD_CONFIGURATION_HANDLE ConfigurationHandle;
  KSPIN_LOCK InformationLock;  // held while the interface information copy is walked or replaced
  // Requests of this device with the stack: counted from their submission until their completion has run, across
  // bring-ups (never reset), plus USBIF_RETIRED once the device is being destroyed. The device's memory and its
  // small-block list stay until the count is USBIF_RETIRED alone.
  volatile LONG RequestsWithStack;
};

// Added to the request count when the device is retired; far above any count of requests in flight.
constexpr LONG USBIF_RETIRED = 0x40000000;
