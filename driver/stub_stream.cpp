// Stand-in for the video stream's watchdog until the stream is built: nothing to watch yet. Dispatch level.
#include "interface_modules.h"

VOID Stream_WatchdogTimer(DeviceExtension* extension, ULONG driverTime) {
  (void)extension;
  (void)driverTime;
}
