// The power fields of the DeviceExtension: the device's power state as the power code follows it.
#pragma once

#include <ntkernel.h>

struct PowerFields {
  ULONG CurrentDeviceState;    // 0 until the first power-down, then D0 = 1 ... D3 = 4
  ULONG RequestedDeviceState;  // non-zero only while the driver issues its own device power request
  ULONG LastSystemState;       // S0 = 1 ... S5 = 6
  PIRP WaitWakeIrp;            // the remembered wait-wake request, swapped with interlocked exchanges
};
