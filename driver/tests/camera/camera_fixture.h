// A machine with one emulated camera on a simulated USB bus, driven by the driver's core linked into the test.
// The stream request front end's place among the interface modules is taken by a slot that brings up and down
// what the video stream does around the camera (stream descriptor, property manager, camera device, notification
// manager, in the stream's order), so every start, stop, removal and port cycle runs the camera's bring-up and
// tear-down on the plug-and-play thread as the driver's own start path does. Each bring-up is logged, and the
// slot registers for the device events, as the stream-class companion would, to see them raised.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <platform/machine.h>
#include <platform/pool.h>
#include <platform/registry_store.h>
#include <qdcemu/camera.h>
#include <usbsim/bus.h>

#include "camera.h"
#include "camera_patch.h"
#include "device_extension.h"
#include "property_manager.h"

namespace camera_test {

// One video format range as the stream descriptor holds it.
struct FormatRecord {
  ULONG fourcc, bitCount, minWidth, minHeight, maxWidth, maxHeight, widthStep, heightStep;
  LONGLONG minFrameInterval, maxFrameInterval;
  GUID subtype;
};
// The ranges the device's stream descriptor holds now.
std::vector<FormatRecord> Formats(DeviceExtension* extension);

// A device event the camera raised, as the notification manager signalled it to a registration of the
// stream-class companion.
struct NotificationRecord {
  DeviceExtension* extension;
  GUID set;
  ULONG id;
};
// Every device event (GuidH4Notify) raised since the test began, in order.
std::vector<NotificationRecord> Notifications();

// The driver's own key, in the registry store's spelling.
inline constexpr char kDriverKey[] = "\\Registry\\Machine\\Software\\Ormaven\\USB Camera (QDC518)";

// One bring-up of the camera device, as the slot saw it end.
struct BringUp {
  DeviceExtension* extension = nullptr;
  NTSTATUS status = STATUS_PENDING;
  UCHAR sensorType = 0;
  std::array<UCHAR, 4> info{};  // camera information bytes 0-3 (firmware version and level)
  std::vector<FormatRecord> formats;  // the stream's format ranges once the bring-up ended
};

struct CameraSetup {
  qdcemu::Options camera;
  // Device-level faults of the camera, in force from the start.
  std::function<void(qdcemu::Faults&)> faults;
  // Installer values written before boot (the driver's key exists by then).
  std::function<void(platform::registry::Store&)> preload;
  // Bring the camera up with the interfaces (false: the test calls Camera_Initialise itself).
  bool bringUpAtStart = true;
  // Faults of the camera's bus, in force from the moment the camera is plugged.
  std::vector<usbsim::FaultRule> busFaults;
  // Called on the bring-up's thread each time "Patching Status" takes a new value, with the device being
  // brought up.
  std::function<void(DeviceExtension*, int)> onPatchingStatus;
  // Run the driver's own interface modules instead of the slot: the real stream request front end brings the
  // camera up (no bring-up log, no device-event registrations).
  bool driverModules = false;
};

class CameraMachine : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  void Boot(CameraSetup setup = {});
  // The camera's current device (after a port cycle: the new one), or nullptr.
  DeviceExtension* Extension();
  qdcemu::Camera& Camera() { return *camera_; }
  usbsim::Bus& Bus();
  // Waits until the bus has reported every arrival and departure and plug and play has dealt with them.
  void Settle();

  std::vector<BringUp> BringUps();
  BringUp LastBringUp();

  // The emulated camera's register as it stands now (not what was written).
  UCHAR Register(qdcemu::Bank bank, UCHAR reg) { return camera_->register_value(bank, reg); }
  // Times a register was written since the camera's last reset, with any value.
  size_t Writes(qdcemu::Bank bank, UCHAR reg);

  // Registry: the driver's key (binary and DWORD values) and the device's driver key.
  void SetBinary(const char* name, std::vector<UCHAR> data);
  void SetDword(const char* name, ULONG value);
  std::vector<UCHAR> Binary(const char* name);  // empty when missing
  // "Patching Status" in the device's driver key; -1 when missing.
  int PatchingStatus();
  // Every value "Patching Status" took since boot, in order (each write of a new value).
  std::vector<int> PatchingStatusHistory();

  std::unique_ptr<platform::machine::TestMachine> machine_;
  std::shared_ptr<qdcemu::Camera> camera_;
  std::shared_ptr<platform::registry::Store> store_;
  LONG excluderTimeOuts_ = 0;
  int observer_ = 0;
};

// A patch image as the installer stores it: the image of `length` bytes (L at 99-100, big-endian) with the
// marker and a payload pattern, and the registry values that request it.
struct PatchImage {
  UCHAR major = 0x01, minor = 0x0A;
  std::vector<UCHAR> bytes;
  explicit PatchImage(size_t length, bool marker52 = false);
  // Writes "ForcePatch" (unless `request` is false), the pieces "Patch vMM.mm_n" of 4096 bytes and
  // "TotalPatchLength" (unless `total` is 0: then the value is left out).
  void Install(platform::registry::Store& store, bool request = true, uint16_t total = 0xFFFF) const;
  // The image as the camera must receive it: the checksum in bytes 4-5.
  std::vector<UCHAR> WithChecksum() const;
};

}  // namespace camera_test
