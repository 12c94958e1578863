// The driver's 100 ms clock: a one-shot kernel timer re-armed from its own DPC, counting the driver time and
// driving the watchdogs. The DPC runs at dispatch level; start and stop at passive level.
#include "device_extension.h"
#include "driver_shell.h"
#include "interface_modules.h"

namespace {

constexpr LONGLONG mDriver_TimerPeriod = -1000000;  // 100 ms, relative, in 100 ns units
constexpr ULONG mDriver_StopWait = 1000;            // ms the stop waits for the DPC to acknowledge

VOID mDriver_TimerArm(DeviceExtension* extension) {
  LARGE_INTEGER due;
  due.QuadPart = mDriver_TimerPeriod;
  KeSetTimer(&extension->Timer.Timer, due, &extension->Timer.Dpc);
}

VOID NTAPI mDriver_TimerDPC(PKDPC dpc, PVOID context, PVOID argument1, PVOID argument2) {
  (void)dpc;
  (void)argument1;
  (void)argument2;
  DeviceExtension* extension = static_cast<DeviceExtension*>(context);
  const ULONG ticks = static_cast<ULONG>(InterlockedIncrement(&extension->Timer.TickCount));
  if (InterlockedCompareExchange(&extension->Timer.Running, 0, 0)) {
    Stream_WatchdogTimer(extension, ticks * 100);
    mDriver_TimerArm(extension);
  } else {
    // The stop cleared the flag: acknowledge, and do not run again.
    InterlockedExchange(&extension->Timer.Running, 1);
  }
}

}  // namespace

VOID Driver_TimerStart(DeviceExtension* extension) {
  InterlockedExchange(&extension->Timer.Running, 1);
  KeInitializeTimer(&extension->Timer.Timer);
  KeInitializeDpc(&extension->Timer.Dpc, mDriver_TimerDPC, extension);
  mDriver_TimerArm(extension);
}

VOID Driver_TimerStop(DeviceExtension* extension) {
  DriverTimerBlock* timer = &extension->Timer;
  if (!InterlockedCompareExchange(&timer->Running, 0, 0)) return;
  InterlockedExchange(&timer->Running, 0);
  KSUtilityTimeOut deadline;
  KSUtility_TimeOut_Set(&deadline, mDriver_StopWait);
  BOOLEAN acknowledged = FALSE;
  for (;;) {
    acknowledged = InterlockedCompareExchange(&timer->Running, 0, 0) != 0;
    if (acknowledged || KSUtility_TimeOut_TimedOut(&deadline)) break;
  }
  InterlockedExchange(&timer->Running, 0);
  if (!acknowledged) {
    // No DPC answered: make sure none can run on a stopped or deleted device.
    KeCancelTimer(&timer->Timer);
    KeRemoveQueueDpc(&timer->Dpc);
  }
  // The acknowledging DPC may still be returning.
  KeFlushQueuedDpcs();
}

ULONG Driver_GetDriverTime(DeviceExtension* extension) {
  return static_cast<ULONG>(InterlockedCompareExchange(&extension->Timer.TickCount, 0, 0)) * 100;
}
