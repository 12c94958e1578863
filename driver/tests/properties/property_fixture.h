// A machine with one emulated camera on a simulated USB bus and the driver's core as its function driver. The
// stream request front end's place among the interface modules is taken by a slot that brings up and takes down
// what the video stream does for the camera: the property manager, the camera device and the notification
// manager, in the stream's order. So every start, stop, removal and re-plug runs them on the plug-and-play
// thread as the driver's own start path does.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include <platform/machine.h>
#include <qdc518/properties.h>
#include <qdcemu/camera.h>
#include <usbsim/bus.h>

#include "camera.h"
#include "camera_machine.h"
#include "camera_properties.h"
#include "device_extension.h"
#include "event_manager.h"
#include "property_manager.h"

namespace props_test {

// A camera whose firmware takes no patch and needs no mode switch (neither is what these tests are about).
inline qdcemu::Options UnpatchableCamera(uint8_t sensorType = 16) {
  qdcemu::Options options;
  options.sensor_type = sensorType;
  options.firmware_version = {0x04, 0x00};
  options.firmware_level = 4;
  return options;
}

struct MachineSetup {
  qdcemu::Options camera = UnpatchableCamera();
  // Called at every bring-up with the device being brought up, before the property manager starts (a test writes
  // persisted values here as an earlier driver could have left them).
  std::function<void(DeviceExtension*)> beforeBringUp;
};

class PropertyMachine : public machine_test::OneCameraMachine {
 protected:
  void SetUp() override;
  void TearDown() override;

  void Boot(MachineSetup setup = {});
  // The status the last bring-up of the slot ended with.
  NTSTATUS LastBringUp();

  // Plug and play: the camera leaving the bus and coming back on the same port.
  void Replug();

  // Video open at a size (as the frame buffer manager does) and close.
  NTSTATUS Open(ULONG width = 320, ULONG height = 240);
  void Close();

  // Property requests through the property manager.
  NTSTATUS Set(const GUID& set, ULONG id, const void* data, ULONG length);
  NTSTATUS Get(const GUID& set, ULONG id, void* data, ULONG length);
  NTSTATUS SetAmplifier(ULONG id, LONG value, ULONG flags = AMPLIFIER_FLAGS_MANUAL);
  AmplifierValue GetAmplifier(ULONG id);
  NTSTATUS SetByte(const GUID& set, ULONG id, UCHAR value) { return Set(set, id, &value, 1); }
  UCHAR GetByte(const GUID& set, ULONG id);

  // The emulated camera's register as it stands now.
  UCHAR Register(qdcemu::Bank bank, UCHAR reg) { return camera_->register_value(bank, reg); }
  // Writes to a register since the camera's logs were last cleared.
  size_t Writes(qdcemu::Bank bank, UCHAR reg);

  // The first `size` bytes of a value in the device's driver key (empty when missing).
  std::vector<UCHAR> Persisted(const char* name, ULONG size);
};

using machine_test::Events;

}  // namespace props_test
