// The power fields of the DeviceExtension: the device's power state as the power code follows it.
#pragma once

#include <ntkernel.h>

struct PowerFields {
  ULONG CurrentDeviceState;            // 0 until the first power-down, then D0 = 1 ... D3 = 4
  volatile ULONG RequestedDeviceState; // non-zero only while the driver issues its own device power request
  ULONG LastSystemState;               // S0 = 1 ... S5 = 6
  PIRP volatile WaitWakeIrp;           // the remembered wait-wake request, swapped with interlocked exchanges
  // Ours: a granted device power-down query holds the I/O manager paused; this says so, so that the working
  // state arriving instead of the power-down lets the held requests run again.
  volatile LONG QueryPaused;
};
