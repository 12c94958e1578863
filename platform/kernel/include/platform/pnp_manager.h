// The plug-and-play manager of the simulated machine: device arrival and departure announced by bus drivers,
// function-driver loading (DriverEntry, AddDevice, DriverUnload), the PnP request sequences sent to a device
// stack, and the device interfaces that user mode finds through the setup API.
//
// Every PnP request is sent from the manager's own PnP thread, at PASSIVE_LEVEL, one at a time. The calls
// below queue their work there; the ones that return a status wait for it, except when they are called from the
// PnP thread itself (from inside a PnP request, e.g. a bus that re-enumerates during a start) or above
// PASSIVE_LEVEL: then the work is queued and the call returns STATUS_PENDING at once.
#pragma once

#include <ntkernel.h>

#include <functional>
#include <string>
#include <vector>

namespace platform::pnp {

struct DeviceIdentity {
  std::string instance_id;  // stable per port, e.g. "USB\\VID_xxxx&PID_xxxx\\<port-based suffix>"
  std::string hardware_id;  // "USB\\VID_xxxx&PID_xxxx"
};

// Called on the PnP thread once IRP_MN_REMOVE_DEVICE has been sent to the stack of a device that has left its
// bus: the function driver has detached and deleted its device by then, so the bus deletes the PDO here.
using RemovedCallback = std::function<void(PDEVICE_OBJECT pdo)>;

// A bus driver announces a new physical device object: the manager loads the function driver (QDC518.sys)
// if not yet loaded (DriverEntry), calls AddDevice(driver, pdo), sends IRP_MN_QUERY_CAPABILITIES and
// IRP_MN_START_DEVICE to the top of the new stack (PASSIVE, serially). Returns the start's status. A failed
// start is followed by IRP_MN_REMOVE_DEVICE, as the system does; the failure is returned.
PLATFORM_API NTSTATUS device_arrived(PDEVICE_OBJECT pdo, const DeviceIdentity& id,
                                     RemovedCallback on_removed = nullptr);

// The device has left the bus (unplug or port cycle): IRP_MN_SURPRISE_REMOVAL now, IRP_MN_REMOVE_DEVICE
// when no file object on the stack stays open (immediately when none is open). Returns at once; the requests
// run on the PnP thread (wait_idle() waits for them).
PLATFORM_API void device_gone(PDEVICE_OBJECT pdo);

// ---- Function drivers -------------------------------------------------------------------------------------

// The function driver for a hardware id (case-insensitive), chosen before the device arrives. Without a choice
// every device gets the module "QDC518.sys".
// - A module file name: loaded from system_folder() with dlopen, DriverEntry(driver, registry path
//   "\Registry\Machine\System\CurrentControlSet\Services\<module stem>") called, DriverUnload called and the
//   module closed when its last device object is gone and at shutdown.
PLATFORM_API void set_function_driver(const std::string& hardware_id, const std::string& module_file_name);
// - A driver entry linked into the process (a test linking a driver's code directly): handled like a module's
//   DriverEntry, with the driver object named "\Driver\<name>" and the service key of <name>.
PLATFORM_API void set_function_driver(const std::string& hardware_id, PDRIVER_INITIALIZE entry,
                                      const std::string& name);
// - A driver object made by the caller (IoCreateDriver): AddDevice is called on it; the manager never unloads it.
PLATFORM_API void set_function_driver(const std::string& hardware_id, PDRIVER_OBJECT driver);
PLATFORM_API void clear_function_drivers();

// The folder modules are loaded from: QDC_SYSTEM_DIR, else the folder holding libntkernel.so (build/<preset>/bin).
PLATFORM_API std::string system_folder();

// ---- Request sequences (tests and tools) ------------------------------------------------------------------
// Each sends the requests of one system sequence to the top of the PDO's stack and returns the driver stack's
// final status. A sequence that does not fit the device's state returns STATUS_INVALID_DEVICE_STATE without
// sending anything.

// IRP_MN_QUERY_STOP_DEVICE; a refusal is followed by IRP_MN_CANCEL_STOP_DEVICE (the system does so).
PLATFORM_API NTSTATUS query_stop(PDEVICE_OBJECT pdo);
// After a granted query stop: IRP_MN_STOP_DEVICE, or IRP_MN_CANCEL_STOP_DEVICE.
PLATFORM_API NTSTATUS stop(PDEVICE_OBJECT pdo);
PLATFORM_API NTSTATUS cancel_stop(PDEVICE_OBJECT pdo);
// After a stop: IRP_MN_START_DEVICE again (the rebalance's restart).
PLATFORM_API NTSTATUS restart(PDEVICE_OBJECT pdo);
// IRP_MN_QUERY_REMOVE_DEVICE; a refusal is followed by IRP_MN_CANCEL_REMOVE_DEVICE.
PLATFORM_API NTSTATUS query_remove(PDEVICE_OBJECT pdo);
// After a granted query remove: IRP_MN_REMOVE_DEVICE (the stack is gone; the PDO stays on its bus and can
// arrive again with device_arrived), or IRP_MN_CANCEL_REMOVE_DEVICE.
PLATFORM_API NTSTATUS remove(PDEVICE_OBJECT pdo);
PLATFORM_API NTSTATUS cancel_remove(PDEVICE_OBJECT pdo);
// IRP_MN_QUERY_PNP_DEVICE_STATE; *state (optional) gets the information word.
PLATFORM_API NTSTATUS query_device_state(PDEVICE_OBJECT pdo, ULONG* state = nullptr);
// IRP_MN_QUERY_CAPABILITIES again; *caps (optional) gets what the stack answered.
PLATFORM_API NTSTATUS query_capabilities(PDEVICE_OBJECT pdo, DEVICE_CAPABILITIES* caps = nullptr);

// Waits until every queued PnP request (including a deferred removal that can run now) has been sent.
PLATFORM_API void wait_idle();

// ---- What the manager knows -------------------------------------------------------------------------------

enum class DeviceState {
  Unknown,         // not a device the manager has seen
  Added,           // AddDevice done, not started
  Started,
  StopQueried,     // query stop granted
  Stopped,
  RemoveQueried,   // query remove granted
  SurpriseRemoved, // gone from the bus; the removal waits for the open files to close
  Removed,         // the stack has been removed
};
PLATFORM_API DeviceState device_state(PDEVICE_OBJECT pdo);
// The capabilities the stack answered at arrival (zeros before).
PLATFORM_API DEVICE_CAPABILITIES device_capabilities(PDEVICE_OBJECT pdo);
// The top of the PDO's stack (the function driver's device once AddDevice has attached it), referenced
// (ObDereferenceObject it); nullptr for a PDO the manager does not know or whose stack is removed.
PLATFORM_API PDEVICE_OBJECT top_device(PDEVICE_OBJECT pdo);
// The power states PoSetPowerState recorded for a device, in order.
struct PowerStateRecord {
  POWER_STATE_TYPE type;
  POWER_STATE state;
};
PLATFORM_API std::vector<PowerStateRecord> power_states_set(PDEVICE_OBJECT device);
// Number of PoStartNextPowerIrp calls since boot.
PLATFORM_API unsigned power_irps_started();
// Sends one power request (IRP_MN_SET_POWER or IRP_MN_QUERY_POWER of either type, or IRP_MN_WAIT_WAKE) to the top
// of the PDO's stack from the PnP thread and returns its final status (the system power manager's part, for
// tests: a system set is the driver's cue to request its own device power IRP).
PLATFORM_API NTSTATUS power_request(PDEVICE_OBJECT pdo, UCHAR minor, POWER_STATE_TYPE type, POWER_STATE state);
// The instance id the PDO arrived with ("" for a PDO the manager does not know).
PLATFORM_API std::string instance_id(PDEVICE_OBJECT pdo);

struct InterfaceInfo {
  GUID interface_class;
  std::string user_path;  // "\\?\<instance with \ as #>#{GUID}", what the setup API gives
  PDEVICE_OBJECT pdo;
};
// The enabled interfaces of present devices of a class, in registration order.
PLATFORM_API std::vector<InterfaceInfo> present_interfaces(const GUID& interface_class);
// Resolves a user-mode path ("\\?\...#{GUID}" optionally followed by "\<file name>", case-insensitive) to the
// top of the device's stack (referenced: ObDereferenceObject it) when the interface is enabled and the device
// present; *file_name gets the remainder ("\QDC518Connect" or ""). nullptr otherwise.
PLATFORM_API PDEVICE_OBJECT open_interface(const std::string& user_path, std::string* file_name);

// ---- Machine lifecycle (platform::machine calls these) ----------------------------------------------------

// Starts the PnP thread.
PLATFORM_API void start();
// Removes every stack still standing, in order: a started or stopped device gets a query remove and, when
// granted, the removal; a refused query is cancelled and followed by a surprise removal and the removal (so is a
// surprise-removed device whose files are still open). The PDOs stay with their buses.
PLATFORM_API void remove_all();
// remove_all(), then unloads the drivers and ends the PnP thread. Forgets every device and interface.
PLATFORM_API void shutdown();

// The count of files open on a device stack. The manager observes every file the I/O layer opens
// (platform::io::set_file_observer): file_opened before its IRP_MJ_CREATE is sent, file_closed once its
// IRP_MJ_CLOSE has completed (or its create failed); a surprise-removed device whose last file closed gets its
// IRP_MN_REMOVE_DEVICE. `device` is any device of the stack (the one the file was opened on). Calling them
// directly adds a count of the caller's own, harmless when the calls are balanced.
PLATFORM_API void file_opened(PDEVICE_OBJECT device);
PLATFORM_API void file_closed(PDEVICE_OBJECT device);
// Files open on the PDO's stack.
PLATFORM_API size_t open_files(PDEVICE_OBJECT pdo);

}  // namespace platform::pnp
