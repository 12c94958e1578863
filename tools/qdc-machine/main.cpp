// The machine console: boots the simulated machine (root from QDC_MACHINE_ROOT, real time, the configured
// devices: one emulated camera on the USB bus unless QDC_MACHINE_DEVICES names others), lets plug and play add
// and start them, lists the camera interfaces as the camera library finds them
// through the setup API, asks each camera's driver for its interface version, and shuts the machine down in
// order, listing any pool allocation left behind. Exit status: 0 when at least one camera was found, every camera
// answered and the shutdown left no pool allocation; 1 when none was found; 2 when a camera did not answer; 3
// when pool allocations, IRPs or handles were left after the shutdown.
#include "console.h"

#include <ntkernel.h>
#include <platform/handles.h>
#include <platform/machine.h>
#include <usbsim/machine.h>
#include <platform/pnp_manager.h>
#include <platform/pool.h>

#include <cstdio>
#include <string>
#include <vector>

int main() {
  usbsim::machine::register_device_kind();  // the emulated camera, the machine's default device
  platform::machine::boot(platform::machine::Config{});
  std::printf("machine root:  %s\n", platform::machine::root().c_str());
  std::printf("system folder: %s\n", platform::pnp::system_folder().c_str());
  platform::pnp::wait_idle();

  std::vector<std::string> paths = console::camera_paths();
  int status = paths.empty() ? 1 : 0;
  if (paths.empty()) std::printf("no camera found\n");
  for (const auto& interface : platform::pnp::present_interfaces(console::camera_interface())) {
    std::printf("camera %s\n", platform::pnp::instance_id(interface.pdo).c_str());
  }
  for (const std::string& path : paths) {
    std::printf("  interface %s\n", path.c_str());
    int version = console::interface_version(path);
    if (version < 0) {
      status = 2;
    } else {
      std::printf("    interface version %d\n", version);
    }
  }

  platform::machine::shutdown();
  std::printf("machine shut down\n");
  std::fflush(stdout);
  size_t left = platform::pool::report_outstanding("pool allocations left after shutdown");
  if (uint32_t irps = platform::pool::irps_outstanding(); irps != 0) {
    std::fprintf(stderr, "%u IRP(s) left after shutdown\n", irps);
    ++left;
  }
  if (size_t handles = platform::handles::open_count(); handles != 0) {
    std::fprintf(stderr, "%zu handle(s) left open after shutdown\n", handles);
    ++left;
  }
  if (left != 0 && status == 0) status = 3;
  return status;
}
