// The driver module's one export: the entry the loader calls when it loads QDC518.sys (passive level).
#include "driver_shell.h"

extern "C" __attribute__((visibility("default"))) NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driverObject,
                                                                             PUNICODE_STRING registryPath) {
  return Driver_Entry(driverObject, registryPath);
}
