// A second process of the machine for the camera library's cross-process tests: it boots the machine on the root
// and with the cameras its environment names (QDC_MACHINE_ROOT, QDC_MACHINE_DEVICES), loads the library, opens
// cameras 1 and 2 by number and reports, one "key value" a line, the user's camera numbers and the interface path
// of the camera on each port. With "port2-first" the camera on port 1 is unplugged while the library numbers the
// cameras for the first time, and plugged in again afterwards. Real time.
#include "library.h"

#include <platform/machine.h>
#include <platform/pnp_manager.h>
#include <usbsim/machine.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  const bool port2First = argc > 1 && std::strcmp(argv[1], "port2-first") == 0;
  usbsim::machine::register_device_kind();
  platform::machine::ensure_booted();
  platform::pnp::wait_idle();
  const GUID guid = {0x85D32A80, 0xB3FE, 0x11D4, {0xA4, 0x46, 0x00, 0x50, 0x04, 0x47, 0x8C, 0xB4}};
  for (const auto& info : platform::pnp::present_interfaces(guid)) {
    const std::string instance = platform::pnp::instance_id(info.pdo);
    std::printf("port%c %s\n", instance.back(), info.user_path.c_str());
  }
  {
    camlib_test::Library lib;
    if (!lib.loaded()) return 2;
    if (port2First) {
      std::shared_ptr<qdcemu::Camera> first = usbsim::machine::camera(1);
      usbsim::machine::bus()->unplug(1);
      platform::pnp::wait_idle();  // its stack is gone
      PTP_HANDLE handle = nullptr;
      const uint32_t result = lib.Open(0, nullptr, &handle);
      if (result != 0) {
        std::fprintf(stderr, "camlib_peer: the first open failed with %u\n", result);
        return 3;
      }
      lib.Close(handle);
      usbsim::machine::bus()->plug(1, first);
      platform::pnp::wait_idle();
      Sleep(1100);  // past the refresh interval, so the next open numbers the camera that came back
    }
    for (uint32_t number = 1; number <= 2; ++number) {
      PTP_HANDLE handle = nullptr;
      uint8_t opened = 0;
      const uint32_t result = lib.Open(number, &opened, &handle);
      std::printf("open%u %u %u\n", number, result, opened);
      if (result == 0) lib.Close(handle);
    }
    for (unsigned number = 1; number <= 3; ++number)
      std::printf("devices%u %s\n", number, camlib_test::numbered_path(number).c_str());
  }
  platform::machine::shutdown();
  return 0;
}
