// A second process for the video lock tests: it boots its own machine (real clock, the machine root and devices
// of its environment), loads the camera library and answers one command per line with one line:
//   open       QDCPI_HandleOpen(1) -> status
//   lock       QDCPI_HandleLockVfWOpen -> status
//   unlock     QDCPI_HandleUnLockVfWOpen -> status
//   quit       closes the handle, unloads the library, shuts the machine down -> "bye"
// End of input (or a kill) ends it at once, leaving its lock behind as a process that dies does.
#include <qdc518u/loaded_library.h>

#include <platform/machine.h>
#include <platform/pnp_manager.h>
#include <usbsim/machine.h>

#include <iostream>
#include <string>

int main() {
  usbsim::machine::register_device_kind();
  platform::machine::boot(platform::machine::Config{});
  platform::pnp::wait_idle();
  CameraLibrary lib;
  std::string missing;
  if (!lib.load(&missing)) {
    std::cout << "missing " << missing << std::endl;
    return 1;
  }
  QDCPI_HANDLE handle = nullptr;
  std::string command;
  while (std::getline(std::cin, command)) {
    if (command == "open") {
      std::cout << lib.QDCPI_HandleOpen(1, &handle) << std::endl;
    } else if (command == "lock") {
      std::cout << lib.QDCPI_HandleLockVfWOpen(handle) << std::endl;
    } else if (command == "unlock") {
      std::cout << lib.QDCPI_HandleUnLockVfWOpen(handle) << std::endl;
    } else if (command == "quit") {
      lib.QDCPI_HandleClose(&handle);
      lib.unload();
      platform::machine::shutdown();
      std::cout << "bye" << std::endl;
      return 0;
    } else {
      std::cout << "unknown" << std::endl;
    }
  }
  std::_Exit(0);
}
