// Installable drivers (winmm): a driver is a module exporting "DriverProc", opened by name, sent messages through
// its driver handle and closed again. The video capture driver model and the forwarding driver ride on these calls.
#pragma once

#include <win32/types.h>

typedef LONG_PTR LPARAM;
typedef LONG_PTR LRESULT;
typedef HANDLE HDRVR;


// Messages every installable driver gets.
#define DRV_LOAD 0x0001
#define DRV_ENABLE 0x0002
#define DRV_OPEN 0x0003
#define DRV_CLOSE 0x0004
#define DRV_DISABLE 0x0005
#define DRV_FREE 0x0006
#define DRV_CONFIGURE 0x0007
#define DRV_QUERYCONFIGURE 0x0008
#define DRV_INSTALL 0x0009
#define DRV_REMOVE 0x000A

// The driver's entry, exported under the name "DriverProc". DRV_OPEN answers the driver's own id for the new
// handle (0 refuses the open); every later message of that handle carries the id.
typedef LRESULT(CALLBACK* DRIVERPROC)(DWORD_PTR driverId, HDRVR driver, UINT message, LPARAM lParam1,
                                      LPARAM lParam2);
#define DRIVER_PROC_NAME "DriverProc"

extern "C" {

// Opens the driver named `driverName`. The name is an installed driver's name (a value under
// HKLM\Software\Microsoft\Windows NT\CurrentVersion\Drivers32 naming its module) or a module's own file name,
// found as LoadLibrary finds it. The module's first open sends DRV_LOAD and DRV_ENABLE; every open sends DRV_OPEN
// with lParam1 = `sectionName` and lParam2. NULL when the driver cannot be found or refuses.
PLATFORM_API HDRVR WINAPI OpenDriver(LPCWSTR driverName, LPCWSTR sectionName, LPARAM lParam2);
// Sends a message to an open driver; 0 for a handle that names no open driver.
PLATFORM_API LRESULT WINAPI SendDriverMessage(HDRVR driver, UINT message, LPARAM lParam1, LPARAM lParam2);
// Sends DRV_CLOSE and forgets the handle; the module's last close also sends DRV_DISABLE and DRV_FREE and unloads
// it. The answer to DRV_CLOSE, or 0 for an unknown handle.
PLATFORM_API LRESULT WINAPI CloseDriver(HDRVR driver, LPARAM lParam1, LPARAM lParam2);

}  // extern "C"

// What the tests and tools need of the driver layer beyond the platform calls.
namespace vfw::drivers {
// Number of driver handles open in the process.
PLATFORM_API unsigned OpenCount();
}  // namespace vfw::drivers
