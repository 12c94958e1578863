// The driver shell: entry and dispatch table, the device object per camera with its interface, and the device's
// global plug-and-play and power state. Passive level except the dispatch entries for device controls.
#include "driver_shell.h"

#include <qdc518/device_interface.h>

#include "device_extension.h"
#include "iomanager.h"
#include "usb_layer.h"

namespace {

// Flags taken over from the lower device: buffered and direct I/O, power pageable and in-rush.
constexpr ULONG mDriver_InheritedFlags = DO_BUFFERED_IO | DO_DIRECT_IO | DO_POWER_PAGABLE | DO_POWER_INRUSH;
// Pins the sum of the four flags: 0x4 + 0x10 + 0x2000 + 0x4000 = 0x6014.
static_assert(mDriver_InheritedFlags == 0x6014);

// Hands the request down with this driver's own stack location reused by the next driver, so no
// completion routine can be set on this path. The request must not be touched after the call; only
// the returned status is passed back.
NTSTATUS mDriver_IrpSkip(DeviceExtension* extension, PIRP irp) {
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(extension->LowerDeviceObject, irp);
}

// A digit of the GUID text: '0'-'9' count c - '0', anything else c - '7' (so 'A'-'F' give 10-15).
BOOLEAN mDriver_HexDigits(const char* text, ULONG count, ULONG* value) {
  ULONG result = 0;
  for (ULONG i = 0; i < count; ++i) {
    const char c = text[i];
    ULONG digit;
    // Lower-case letters are refused, so the GUID text has to be written in upper case.
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'A' && c <= 'F')
      digit = c - '7';
    else
      return FALSE;
    // Each digit moves the earlier ones up by four bits: "1F" gives 1, then (1 << 4) | 15 = 31.
    // Eight digits fill the ULONG exactly, so count must not exceed 8.
    result = (result << 4) | digit;
  }
  *value = result;
  return TRUE;
}

NTSTATUS mDriver_RegisterInterface(DeviceExtension* extension, PDEVICE_OBJECT physicalDeviceObject) {
  GUID guid;
  if (!Driver_GuidFromText(QDC518_INTERFACE_GUID_TEXT, &guid)) return STATUS_UNSUCCESSFUL;
  // Registration needs the physical device object and leaves the interface disabled. The system
  // allocates the link's buffer, which Driver_EnableInterface frees when it disables the
  // interface.
  return IoRegisterDeviceInterface(physicalDeviceObject, &guid, NULL, &extension->InterfaceLink);
}

}  // namespace

NTSTATUS Driver_Entry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
  (void)registryPath;
  driverObject->MajorFunction[IRP_MJ_CREATE] = Driver_FileOperation;
  driverObject->MajorFunction[IRP_MJ_CLOSE] = Driver_FileOperation;
  driverObject->MajorFunction[IRP_MJ_CLEANUP] = Driver_FileOperation;
  driverObject->MajorFunction[IRP_MJ_READ] = Driver_FileOperation;
  driverObject->MajorFunction[IRP_MJ_WRITE] = Driver_FileOperation;
  driverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = Driver_FileOperation;
  driverObject->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = Driver_IOCTL_Internal;
  driverObject->MajorFunction[IRP_MJ_POWER] = Driver_Power;
  driverObject->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = Driver_SystemControl;
  driverObject->MajorFunction[IRP_MJ_PNP] = Driver_PnP;
  driverObject->DriverExtension->AddDevice = Driver_PnPAddDevice;
  driverObject->DriverUnload = Driver_Unload;

  // Without the driver-wide block every AddDevice fails; loading still succeeds.
  PVOID block = NULL;
  if (NT_SUCCESS(IoAllocateDriverObjectExtension(driverObject, DRIVER_OBJECT_EXTENSION_ID,
                                                 sizeof(DriverObjectExtension), &block)))
    static_cast<DriverObjectExtension*>(block)->DeviceCounter = 0;
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI Driver_PnPAddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject) {
  return DriverPnP_AddDevice(driverObject, physicalDeviceObject);
}

NTSTATUS NTAPI Driver_FileOperation(PDEVICE_OBJECT deviceObject, PIRP irp) {
  return IOMan_IncomingRequest(DeviceExtensionOf(deviceObject), irp);
}

NTSTATUS NTAPI Driver_IOCTL_Internal(PDEVICE_OBJECT deviceObject, PIRP irp) {
  return IOMan_IOCTL_Internal(DeviceExtensionOf(deviceObject), irp);
}

NTSTATUS NTAPI Driver_SystemControl(PDEVICE_OBJECT deviceObject, PIRP irp) {
  // WMI requests are not handled here; the lower driver completes them.
  return mDriver_IrpSkip(DeviceExtensionOf(deviceObject), irp);
}

// Nothing is freed here because the I/O manager releases the driver object extension together with
// the driver object. The routine must still exist, as a driver without one cannot be unloaded.
VOID NTAPI Driver_Unload(PDRIVER_OBJECT driverObject) { (void)driverObject; }

BOOLEAN Driver_GuidFromText(const char* text, GUID* guid) {
  ULONG value = 0;
  if (!mDriver_HexDigits(text, 8, &value)) return FALSE;
  guid->Data1 = value;
  if (!mDriver_HexDigits(text + 9, 4, &value)) return FALSE;
  guid->Data2 = static_cast<USHORT>(value);
  if (!mDriver_HexDigits(text + 14, 4, &value)) return FALSE;
  guid->Data3 = static_cast<USHORT>(value);
  // Offsets of the last eight bytes in the 8-4-4-4-12 layout: 19 and 21 are the fourth group, 24
  // to 34 the fifth. The step from 21 to 24 passes the dash at 23.
  static const ULONG pairs[8] = {19, 21, 24, 26, 28, 30, 32, 34};
  for (ULONG i = 0; i < 8; ++i) {
    if (!mDriver_HexDigits(text + pairs[i], 2, &value)) return FALSE;
    guid->Data4[i] = static_cast<UCHAR>(value);
  }
  return TRUE;
}

// The array holds 7 prefix characters, 3 digits and the terminator. A counter of 300 (0x12C) gives
// "QDC518_12C".
VOID Driver_DeviceNameStub(ULONG counter, char (&stub)[11]) {
  static const char digits[] = "0123456789ABCDEF";
  const char prefix[] = "QDC518_";
  for (ULONG i = 0; i < 7; ++i) stub[i] = prefix[i];
  stub[7] = digits[(counter >> 8) & 0xF];
  stub[8] = digits[(counter >> 4) & 0xF];
  stub[9] = digits[counter & 0xF];
  stub[10] = '\0';
}

NTSTATUS Driver_DeviceCreate(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject,
                             PUNICODE_STRING name, DeviceExtension** extension) {
  *extension = NULL;
  PDEVICE_OBJECT device = NULL;
  // The system zeroes the new extension, so fields not set below start as 0 or NULL.
  NTSTATUS status =
      IoCreateDevice(driverObject, sizeof(DeviceExtension), name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
  if (!NT_SUCCESS(status)) return status;
  DeviceExtension* created = DeviceExtensionOf(device);
  created->DeviceObject = device;
  created->PhysicalDeviceObject = physicalDeviceObject;

  status = KSUtility_Initialise(created);
  if (!NT_SUCCESS(status)) {
    IoDeleteDevice(device);
    return status;
  }
  // From here the timer and its DPC live inside the extension, so each later failure path must
  // stop the clock before deleting the device.
  Driver_TimerStart(created);

  PDEVICE_OBJECT lower = IoAttachDeviceToDeviceStack(device, physicalDeviceObject);
  if (lower == NULL) {
    Driver_TimerStop(created);
    KSUtility_Terminate(created);
    IoDeleteDevice(device);
    return STATUS_NO_SUCH_DEVICE;
  }
  created->LowerDeviceObject = lower;
  // The I/O manager prepares buffers by the flags of the topmost device, so this one has to match
  // the device below it.
  device->Flags |= lower->Flags & mDriver_InheritedFlags;
  device->DeviceType = lower->DeviceType;
  device->Characteristics = lower->Characteristics;
  device->AlignmentRequirement = lower->AlignmentRequirement;
  device->Flags |= DO_BUFFERED_IO | DO_POWER_PAGABLE;

  status = mDriver_RegisterInterface(created, physicalDeviceObject);
  if (!NT_SUCCESS(status)) {
    // Without its interface nobody can reach the camera: undo everything, in the reverse order.
    IoDetachDevice(lower);
    Driver_TimerStop(created);
    KSUtility_Terminate(created);
    IoDeleteDevice(device);
    return status;
  }
  // Cleared last, because the I/O manager refuses opens while the flag is set. A device created in
  // AddDevice must clear it itself.
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  *extension = created;
  return status;
}

// Disabling also gives up the link, whatever the status of the call. A later call of either kind
// then returns STATUS_UNSUCCESSFUL, so enabling again needs a new registration.
NTSTATUS Driver_EnableInterface(DeviceExtension* extension, BOOLEAN enable) {
  if (extension->InterfaceLink.Buffer == NULL) return STATUS_UNSUCCESSFUL;
  const NTSTATUS status = IoSetDeviceInterfaceState(&extension->InterfaceLink, enable);
  if (!enable) {
    RtlFreeUnicodeString(&extension->InterfaceLink);
    extension->InterfaceLink.Buffer = NULL;
    extension->InterfaceLink.Length = extension->InterfaceLink.MaximumLength = 0;
  }
  return status;
}

VOID Driver_DeviceDestroy(PDEVICE_OBJECT deviceObject, DeviceExtension* extension) {
  Driver_EnableInterface(extension, FALSE);
  Driver_TimerStop(extension);
  KSUtility_TerminateWorker(extension);
  // USB requests a tear-down had to abandon may still come back: the small-block list and the extension stay
  // until they have.
  USBIF_RetireDevice(extension);
  IoDeleteDevice(deviceObject);
}

BOOLEAN Driver_SetGlobalState(DeviceExtension* extension, ULONG state) {
  const ULONG current = extension->GlobalState;
  const BOOLEAN powerChange = state == DRIVER_STATE_POWERED_DOWN || state == DRIVER_STATE_POWERED_UP;
  // A device that is only added or is stopped keeps that state: a power-up while stopped returns
  // FALSE and changes nothing. Other requested states are stored without a check of the current
  // one.
  if (powerChange && (current == DRIVER_STATE_ADDED || current == DRIVER_STATE_STOPPED)) return FALSE;
  extension->GlobalState = state;
  return TRUE;
}

ULONG Driver_GetGlobalState(DeviceExtension* extension) { return extension->GlobalState; }
