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

}  // namespace platform::pnp::internal
