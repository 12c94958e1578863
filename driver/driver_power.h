// The device's power policy: system power requests become device power requests, the interfaces go down before
// the device powers down and come up after it has powered up, and the wait-wake request is kept. Power requests
// arrive at passive level; completions may run at dispatch level.
#pragma once

#include <ntkernel.h>

struct DeviceExtension;

NTSTATUS DriverPower_SetPower(DeviceExtension* extension, PIRP irp);
NTSTATUS DriverPower_QueryPower(DeviceExtension* extension, PIRP irp);
NTSTATUS DriverPower_WaitWake(DeviceExtension* extension, PIRP irp);
NTSTATUS DriverPower_Unsupported(DeviceExtension* extension, PIRP irp);
// Success when the device power state is the current one (no state recorded yet counts as D0) or the one the
// driver is requesting; STATUS_UNSUCCESSFUL otherwise.
NTSTATUS DriverPower_ChangePowerState(DeviceExtension* extension, DEVICE_POWER_STATE state);
