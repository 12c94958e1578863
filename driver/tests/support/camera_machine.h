// A machine with one emulated camera on the simulated USB bus and the driver's core as its function driver, as
// the driver's test fixtures build it: the driver's interface modules with a test's own slot in the stream
// request front end's place, the device on a port, the bus and plug and play settled, a stop and start of the
// device, and kernel event objects with handles.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <platform/machine.h>
#include <qdcemu/camera.h>
#include <usbsim/bus.h>

#include "device_extension.h"
#include "interface_modules.h"

namespace machine_test {

// The driver's own interface modules with the stream request front end's place taken by a test's slot, which
// brings up and takes down what that test needs with the interfaces. One table per process; a caller may change
// further entries of it before handing it to IOMan_SetInterfaceModules.
IOManModule* ModulesWithStreamSlot(NTSTATUS (*initialise)(DeviceExtension*), NTSTATUS (*terminate)(DeviceExtension*));

// A machine whose only device is the emulated camera on port 1 of the USB bus, with the driver's core as its
// function driver and the driver's own registry key in place.
std::unique_ptr<platform::machine::TestMachine> BootOneCamera(const qdcemu::Options& camera);

// The driver's device on the port's device stack, or nullptr when there is none.
DeviceExtension* ExtensionOnPort(usbsim::Bus& bus, ULONG port = 1);
// Waits until the bus and plug and play have dealt with every arrival and departure.
void Settle(usbsim::Bus& bus);
// A stop and a start of the port's device (a rebalance: the interfaces go down and come up).
void StopAndStart(usbsim::Bus& bus, ULONG port = 1);

// A test on that machine: the machine, its camera, the bus and the driver's device on port 1.
class OneCameraMachine : public ::testing::Test {
 protected:
  // Boots the machine with the camera and waits until plug and play has brought it up.
  void BootMachine(const qdcemu::Options& camera);
  DeviceExtension* Extension() { return ExtensionOnPort(Bus()); }
  qdcemu::Camera& Camera() { return *camera_; }
  usbsim::Bus& Bus();
  void Settle() { machine_test::Settle(Bus()); }
  void StopAndStart() { machine_test::StopAndStart(Bus()); }

  std::unique_ptr<platform::machine::TestMachine> machine_;
  std::shared_ptr<qdcemu::Camera> camera_;
};

// Kernel event objects with a handle of this process each; the handles are closed at the end.
class Events {
 public:
  Events() = default;
  ~Events();
  Events(const Events&) = delete;
  Events& operator=(const Events&) = delete;
  HANDLE New();
  PKEVENT Object(HANDLE handle);
  // Whether the event was set since the last call (a synchronization event: reading it consumes it).
  bool Signalled(HANDLE handle);
  // Waits (a platform wait, so virtual time moves on) until the event is set; false after `milliseconds`.
  bool WaitFor(HANDLE handle, ULONG milliseconds);

 private:
  std::vector<HANDLE> handles_;
};

}  // namespace machine_test
