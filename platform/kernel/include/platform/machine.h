// The simulated machine of this process: its root folder (registry store, per-machine files), its clock mode,
// its PnP manager and the devices plugged in at boot; plus the stand-in bus the devices sit on for now and the
// one-line machine for tests.
//
// A machine boots on first use (ensure_booted(), called by the user-mode entry points that need devices) or
// explicitly (boot()), and shuts down in order: every stack removed (query remove, remove), the devices taken off
// their buses, the drivers unloaded, so a test can then assert that no pool tag is left.
//
//   platform::machine::TestMachine m;                        // fresh temporary root, virtual clock, one device
//                                                            // on the stand-in bus driven by QDC518.sys
//   platform::machine::TestMachine m({.devices = 0});        // the same machine without a device
//   PDEVICE_OBJECT pdo = m.pdo();                            // the first device's PDO
//   m.bus().unplug(1);                                       // device_gone; m.bus().plug(1) brings it back
// The TestMachine points QDC_MACHINE_ROOT at its root while it lives (so every layer that reads the setting agrees);
// its destructor shuts the machine down, puts the setting back and deletes the root folder.
#pragma once

#include <ntkernel.h>
#include <platform/pnp_manager.h>
#include <platform/registry_store.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform::machine {

enum class ClockMode { Real, Virtual };

// Something that puts devices on a bus of the machine at boot and takes them off at shutdown (the stand-in
// bus's devices now; emulated cameras on the USB bus later).
class DeviceSource {
 public:
  virtual ~DeviceSource() = default;
  virtual void plug() = 0;    // at boot, once the PnP manager runs (PASSIVE_LEVEL)
  virtual void unplug() = 0;  // at shutdown, before the drivers are unloaded, in reverse boot order
};

struct Config {
  std::string root;                 // empty: default_root()
  ClockMode clock = ClockMode::Real;
  int64_t clock_start_ms = -1;      // the tick count at boot (virtual clock); negative: the clock's default
  // Plugged at boot in this order. Empty with use_default_devices: the kinds named by QDC_MACHINE_DEVICES
  // (comma separated), else the default kind.
  std::vector<std::shared_ptr<DeviceSource>> devices;
  bool use_default_devices = true;
  // Runs once the PnP manager is up, before the devices are plugged (choose function drivers here).
  std::function<void()> before_devices = nullptr;
};

// Kinds of device a machine plugs by default, by name: "standin" (one device on the stand-in bus, port 1) is
// built in; a bus layer adds its own at load time and may make itself the default.
PLATFORM_API void register_device_kind(const std::string& name,
                                       std::function<std::shared_ptr<DeviceSource>()> make,
                                       bool make_default = false);

// The machine root when none is configured: QDC_MACHINE_ROOT, else ~/.qdc518-machine.
PLATFORM_API std::string default_root();

PLATFORM_API void boot(Config config);
PLATFORM_API void ensure_booted();  // boot(Config{}) unless booted
PLATFORM_API void shutdown();       // nothing when not booted
PLATFORM_API bool is_booted();
// The booted machine's root folder, else default_root() (created when missing).
PLATFORM_API std::string root();

// ---- The stand-in bus ---------------------------------------------------------------------------------------
// A built-in bus driver ("\Driver\StandInBus") with one PDO per occupied port. The PDO answers the PnP and power
// requests passed down to it with a status a test chooses (success by default), at once or pending first and
// completed later from the bus's own thread; it fills the 64-byte DEVICE_CAPABILITIES. It records the PnP minors
// it receives. Any thread at PASSIVE_LEVEL.

struct PdoAnswer {
  NTSTATUS status = STATUS_SUCCESS;
  bool pend = false;  // return STATUS_PENDING and complete from the bus thread
};

class StandInBus {
 public:
  static constexpr const char* kHardwareId = "USB\\VID_0000&PID_0518";

  // The booted machine's stand-in bus (created at boot).
  PLATFORM_API static StandInBus& instance();

  // Puts a device on `port` (1-based) and announces it to the PnP manager; returns the start's status (or
  // STATUS_PENDING when called from the PnP thread). The instance id is "<hardware id>\STANDIN&<port>".
  PLATFORM_API NTSTATUS plug(int port, const std::string& hardware_id = kHardwareId);
  // Takes the device off the port (device_gone); the PDO is deleted once the stack above it is removed.
  PLATFORM_API void unplug(int port);
  PLATFORM_API PDEVICE_OBJECT pdo(int port);  // nullptr when the port is empty
  PLATFORM_API static pnp::DeviceIdentity identity(int port, const std::string& hardware_id = kHardwareId);

  // How every PDO answers a PnP minor passed down to it (the default: success, at once).
  PLATFORM_API void set_answer(UCHAR minor, PdoAnswer answer);
  PLATFORM_API void clear_answers();
  // The capabilities the PDOs answer; the default: Removable and SurpriseRemovalOK, S0->D0, S1..S5->D3,
  // SystemWake and DeviceWake unspecified.
  PLATFORM_API void set_capabilities(const DEVICE_CAPABILITIES& caps);
  PLATFORM_API static DEVICE_CAPABILITIES default_capabilities();
  // PnP minors received by the PDO on a port since it was plugged, in order.
  PLATFORM_API std::vector<UCHAR> minors_seen(int port);
  // Completes a held IRP_MN_WAIT_WAKE on the port with success (the device woke the system).
  PLATFORM_API bool inject_wake(int port);

  // Machine lifecycle.
  StandInBus();
  ~StandInBus();
  StandInBus(const StandInBus&) = delete;
  StandInBus& operator=(const StandInBus&) = delete;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// One device on the stand-in bus (a DeviceSource); plugged at boot, unplugged at shutdown.
class StandInDevice : public DeviceSource {
 public:
  explicit StandInDevice(int port, std::string hardware_id = StandInBus::kHardwareId)
      : port_(port), hardware_id_(std::move(hardware_id)) {}
  void plug() override;
  void unplug() override;

 private:
  int port_;
  std::string hardware_id_;
};

// ---- The machine for one test -------------------------------------------------------------------------------

class TestMachine {
 public:
  struct Options {
    ClockMode clock = ClockMode::Virtual;
    int64_t clock_start_ms = -1;         // the tick count at boot; negative: 0
    int devices = 1;                     // stand-in bus devices on ports 1..devices
    std::string driver = "QDC518.sys";   // their function driver module ("" keeps the manager's choice)
    // Or a driver entry linked into the test (the driver's code built into the test): used instead of the module.
    PDRIVER_INITIALIZE driver_entry = nullptr;
    std::string driver_name = "QDC518";  // names the entry's driver object and service key
    // Runs with the fresh root's registry before boot, to write installer values, e.g.
    //   .preload = [](platform::registry::Store& s) { s.create_key(path, true); s.set_value(path, ...); }
    std::function<void(registry::Store&)> preload = nullptr;
    std::vector<std::shared_ptr<DeviceSource>> more_devices = {};  // plugged after the stand-in devices
  };

  PLATFORM_API TestMachine();
  PLATFORM_API explicit TestMachine(Options options);
  PLATFORM_API ~TestMachine();
  TestMachine(const TestMachine&) = delete;
  TestMachine& operator=(const TestMachine&) = delete;

  const std::string& root() const { return root_; }
  StandInBus& bus() { return StandInBus::instance(); }
  PDEVICE_OBJECT pdo(int port = 1) { return bus().pdo(port); }
  // The top of the port's device stack (the function driver's device), referenced: ObDereferenceObject it.
  PDEVICE_OBJECT top(int port = 1) { return pdo(port) ? pnp::top_device(pdo(port)) : nullptr; }
  // Shuts the machine down now (the destructor then only deletes the root).
  PLATFORM_API void shutdown();

 private:
  std::string root_;
  bool running_ = false;
  std::optional<std::string> saved_root_setting_;
};

// A fresh, empty temporary folder (for a test's machine root or files); the caller deletes it
// (remove_tree).
PLATFORM_API std::string make_temp_folder(const std::string& prefix = "qdc518-machine-");
PLATFORM_API void remove_tree(const std::string& folder);

}  // namespace platform::machine
