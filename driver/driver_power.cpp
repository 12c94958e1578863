// Power requests: passed down to the USB stack unchanged while the device follows the system's power only
// through plug and play. Passive level (the device object is power pageable).
#include "device_extension.h"
#include "driver_shell.h"

NTSTATUS NTAPI Driver_Power(PDEVICE_OBJECT deviceObject, PIRP irp) {
  DeviceExtension* extension = DeviceExtensionOf(deviceObject);
  PoStartNextPowerIrp(irp);
  IoSkipCurrentIrpStackLocation(irp);
  return PoCallDriver(extension->LowerDeviceObject, irp);
}
