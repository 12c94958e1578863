// Emulated cameras on the machine's USB bus (library usbmachine: tools and tests link it; the kernel does not).
//
//   platform::machine::TestMachine m({.devices = 0, .more_devices = {usbsim::machine::cameras({.count = 2})}});
//   usbsim::machine::bus()->add_fault({...});        // the bus's fault switchboard
//   usbsim::machine::camera(1)->press_button(0);     // the camera on port 1
//
// Loading the library also makes "camera" a device kind of the machine, and the default one: a machine booted
// with its default devices gets one camera (QDC_MACHINE_DEVICES=camera,camera gives two). The cameras of that
// kind take their options from QDC_CAMERA_OPTIONS (qdcemu::options_from_text), when set.
#pragma once

#include <platform/machine.h>
#include <qdcemu/camera.h>
#include <usbsim/bus.h>

#include <memory>
#include <string>

namespace usbsim::machine {

struct Cameras {
  unsigned count = 1;
  qdcemu::Options camera = {};  // every camera of the source gets these
  // The cameras' function driver, chosen for their hardware id before they are plugged: a driver entry linked
  // into the process (named driver_name), else a module file name; with neither, plug and play's own choice.
  PDRIVER_INITIALIZE driver_entry = nullptr;
  std::string driver_name = "QDC518";
  std::string driver_module = "";
};

// A device source for the machine: at boot it plugs the cameras into the lowest free ports of the machine's USB
// bus (each plug returns once the camera's stack has started), at shutdown it unplugs them.
std::shared_ptr<platform::machine::DeviceSource> cameras(Cameras what = {});

// The machine's USB bus: it exists while a camera source holds it (from its first boot to its destruction);
// nullptr otherwise. Eight ports.
Bus* bus();
// The camera plugged into a port of the machine's bus by a camera source (nullptr when none).
std::shared_ptr<qdcemu::Camera> camera(uint32_t port);

// Registers the "camera" device kind (done when the library loads; calling it again does no harm).
void register_device_kind();

}  // namespace usbsim::machine
