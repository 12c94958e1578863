// What the PnP manager shares with the Io and Po calls built on it (same library, not exported).
#pragma once

#include <ntkernel.h>

#include <string>

namespace platform::pnp::internal {

// Registers (or finds again) the interface of the class on the PDO; *link gets "\??\...".
NTSTATUS register_interface(PDEVICE_OBJECT pdo, const GUID& guid, const std::string& reference, std::string* link);
NTSTATUS set_interface_state(const std::string& link, bool enable);
void record_power_state(PDEVICE_OBJECT device, POWER_STATE_TYPE type, POWER_STATE state, POWER_STATE* previous);
void count_power_irp_started();
// A power IRP for the top of a stack, as the power manager builds one: STATUS_NOT_SUPPORTED until a driver
// answers, the next stack location set for the minor (IRP_MN_WAIT_WAKE carries the system state, the others the
// type and state). NULL when no IRP can be had.
PIRP allocate_power_irp(PDEVICE_OBJECT top, UCHAR minor, POWER_STATE_TYPE type, POWER_STATE state);

}  // namespace platform::pnp::internal
