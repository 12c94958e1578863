// Drivers and the device namespace, for the stand-ins that load drivers and route opens (loader, PnP manager).
#pragma once

#include <nt/io.h>

namespace platform::drivers {

// Creates a driver object named `name` (e.g. u"\\Driver\\QDC518") and calls `entry`(driver, registry_path).
// On success *driver holds it; on failure the object is deleted and the entry's status returned.
PLATFORM_API NTSTATUS create_driver(const WCHAR* name, PDRIVER_INITIALIZE entry, PUNICODE_STRING registry_path,
                                    PDRIVER_OBJECT* driver);
// Calls the driver's DriverUnload (when set) and deletes the driver object; fails loudly while it has devices.
PLATFORM_API void unload_driver(PDRIVER_OBJECT driver);

// The named device (case-insensitive), referenced (ObDereferenceObject when done), or NULL.
PLATFORM_API PDEVICE_OBJECT find_device(const WCHAR* name);

// The next lower device of the stack (not referenced), NULL at the bottom.
PLATFORM_API PDEVICE_OBJECT lower_device(PDEVICE_OBJECT device);

// Device objects of the driver whose memory is still there: its devices, and deleted ones still referenced (the
// driver's code may still run for them, so it is not unloaded while there are any).
PLATFORM_API LONG device_objects(PDRIVER_OBJECT driver);

// IRPs currently inside the device (sent to it and not yet completed past it).
PLATFORM_API LONG irps_in_device(PDEVICE_OBJECT device);

}  // namespace platform::drivers
