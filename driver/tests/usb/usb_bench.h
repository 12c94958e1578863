// A bench for the driver's USB layers: a simulated bus with the emulated camera (or another device model) on
// port 1, and a device extension whose lower device is that port's PDO, with the support library running, as
// the driver's device has it once it is attached. No driver start, no plug and play: each test drives the USB
// interface layer, the command set and the streaming engine directly. Time is virtual.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include <platform/pool.h>
#include <qdcemu/camera.h>
#include <usbsim/bus.h>

#include "device_extension.h"

namespace usbtest {

// Sleeps one millisecond of platform time at a time until `done` holds or `limit_ms` have passed.
bool WaitFor(const std::function<bool()>& done, ULONG limit_ms = 20000);
void SleepMs(ULONG ms);

// Pool blocks outstanding under the layers' tags, to compare before and after.
struct PoolSnapshot {
  uint32_t usbi = 0, usbs = 0, small = 0, irps = 0;
  static PoolSnapshot Take();
  bool operator==(const PoolSnapshot&) const = default;
};
std::ostream& operator<<(std::ostream& out, const PoolSnapshot& s);

class UsbBench : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Replaces the default camera: plugs `device` (or a camera made with `options`) into port 1.
  void PlugCamera(const qdcemu::Options& options);
  void PlugDevice(std::shared_ptr<usbsim::Device> device);
  // Runs the USB interface layer's initialisation and checks it.
  void InitialiseInterface(ULONG expected_interface = 0);
  // Selects an alternate setting and checks that it was obtained.
  void Select(ULONG alternate);
  // Powers the camera's video path at a small frame size, through the command set.
  void PowerVideo();

  // Waits until the device's worker thread has run every step queued so far.
  void DrainWorker();
  // Waits until the bus holds no request and every completion it has handed back has run.
  void Quiesce();

  usbsim::Bus& bus() { return *bus_; }
  qdcemu::Camera& camera() { return *camera_; }

  DeviceExtension* ext_ = nullptr;
  ULONG interface_ = static_cast<ULONG>(-1);
  bool interface_up_ = false;
  // A test that abandons requests to the bus on purpose leaves their blocks behind.
  bool expect_abandoned_ = false;

 private:
  void Unplug();

  std::unique_ptr<usbsim::Bus> bus_;
  std::shared_ptr<qdcemu::Camera> camera_;
  PoolSnapshot baseline_;
  LONG excluder_time_outs_ = 0;
};

}  // namespace usbtest
