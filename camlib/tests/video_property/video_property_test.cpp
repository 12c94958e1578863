// The video property interface on the emulated camera through the loaded library: camera properties read,
// written and reset, cameras listed by USB ids, a handle that learns of its camera's removal, the video lock
// inside one process, and the camera watches fired by a camera plugged in (not by one unplugged) and ended
// cleanly when the library unloads.
#include <gtest/gtest.h>

#include <qdc518u/loaded_library.h>

#include <platform/handles.h>
#include <platform/machine.h>
#include <platform/pnp_manager.h>
#include <usbsim/machine.h>

#include <cstring>
#include <memory>

namespace {

using platform::machine::TestMachine;

// The camera's own property set and the device events, as the driver names them.
constexpr GUID kCameraProperties = {0x2BBD8342, 0x6AA2, 0x11D3, {0xA0, 0x76, 0x00, 0xA0, 0x24, 0xAD, 0x71, 0xC2}};
constexpr GUID kDeviceEvents = {0x00A242B0, 0x920E, 0x11D3, {0xA0, 0x8F, 0x00, 0xA0, 0x24, 0xAD, 0x71, 0xC2}};
constexpr uint32_t kFirmwareVersion = 0, kCameraName = 2, kCameraUnplug = 0;

class VideoProperty : public ::testing::Test {
 protected:
  explicit VideoProperty(unsigned cameras = 1)
      : machine_(std::make_unique<TestMachine>(TestMachine::Options{
            .devices = 0, .more_devices = {usbsim::machine::cameras({.count = cameras})}})) {}

  void SetUp() override {
    platform::pnp::wait_idle();
    std::string missing;
    ASSERT_TRUE(lib.load(&missing)) << "missing: " << missing;
  }
  void TearDown() override {
    lib.unload();
    machine_->shutdown();
    machine_.reset();
    EXPECT_EQ(platform::handles::open_count(), 0u) << "handles left after the library and machine went";
  }

  QDCPI_HANDLE open(uint32_t camera) {
    QDCPI_HANDLE h = nullptr;
    EXPECT_EQ(lib.QDCPI_HandleOpen(camera, &h), QDCPI_STATUS_SUCCESS);
    return h;
  }

  std::unique_ptr<TestMachine> machine_;
  CameraLibrary lib;
};

TEST_F(VideoProperty, ReadsWritesAndResetsTheCamerasProperties) {
  QDCPI_HANDLE h = open(1);
  uint16_t firmware = 0;
  ASSERT_EQ(lib.QDCPI_PropertyGet(h, &kCameraProperties, kFirmwareVersion, 2, &firmware), QDCPI_STATUS_SUCCESS);
  EXPECT_NE(firmware, 0);
  char name[32] = "Hall camera";
  ASSERT_EQ(lib.QDCPI_PropertySet(h, &kCameraProperties, kCameraName, 32, name), QDCPI_STATUS_SUCCESS);
  char back[32] = {};
  ASSERT_EQ(lib.QDCPI_PropertyGet(h, &kCameraProperties, kCameraName, 32, back), QDCPI_STATUS_SUCCESS);
  EXPECT_STREQ(back, "Hall camera");

  EXPECT_EQ(lib.QDCPI_PropertyGet(h, &kCameraProperties, kFirmwareVersion, 0, &firmware), QDCPI_STATUS_BAD_PARAMETER);
  EXPECT_EQ(lib.QDCPI_PropertyGet(h, &kCameraProperties, kFirmwareVersion, 2, nullptr), QDCPI_STATUS_NULL_POINTER);
  EXPECT_EQ(lib.QDCPI_PropertyGet(h, nullptr, kFirmwareVersion, 2, &firmware), QDCPI_STATUS_NULL_POINTER);
  EXPECT_EQ(lib.QDCPI_PropertyGet(nullptr, &kCameraProperties, kFirmwareVersion, 2, &firmware),
            QDCPI_STATUS_BAD_PARAMETER);
  // The driver does not recognise a property it does not have (its result 2).
  EXPECT_EQ(lib.QDCPI_PropertyGet(h, &kCameraProperties, 0x7777, 2, &firmware), QDCPI_STATUS_BAD_PARAMETER);

  EXPECT_EQ(lib.QDCPI_HandleClose(&h), QDCPI_STATUS_SUCCESS);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(lib.QDCPI_HandleClose(&h), QDCPI_STATUS_BAD_PARAMETER) << "a variable holding null";
  EXPECT_EQ(lib.QDCPI_HandleClose(nullptr), QDCPI_STATUS_NULL_POINTER);
  EXPECT_EQ(lib.QDCPI_HandleOpen(0, &h), QDCPI_STATUS_BAD_PARAMETER);
  EXPECT_EQ(lib.QDCPI_HandleOpen(0, nullptr), QDCPI_STATUS_BAD_PARAMETER) << "camera 0 decides first";
  EXPECT_EQ(lib.QDCPI_HandleOpen(1, nullptr), QDCPI_STATUS_NULL_POINTER);
  EXPECT_EQ(lib.QDCPI_HandleOpen(9, &h), QDCPI_STATUS_CAMERA_NOT_FOUND);
  EXPECT_EQ(h, nullptr);
}

TEST_F(VideoProperty, AHandleLearnsOfItsCamerasRemovalAndAnswersCameraRemoved) {
  QDCPI_HANDLE h = open(1);
  HANDLE unplugged = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  ASSERT_EQ(lib.QDCPI_NotificationSet(h, &kDeviceEvents, kCameraUnplug, unplugged), QDCPI_STATUS_SUCCESS);
  usbsim::machine::bus()->unplug(1);
  ASSERT_EQ(WaitForSingleObject(unplugged, 30000), WAIT_OBJECT_0);
  CloseHandle(unplugged);
  uint16_t firmware = 0;
  uint32_t status = lib.QDCPI_PropertyGet(h, &kCameraProperties, kFirmwareVersion, 2, &firmware);
  for (int i = 0; i < 100 && status != QDCPI_STATUS_CAMERA_REMOVED; ++i) {
    Sleep(50);
    status = lib.QDCPI_PropertyGet(h, &kCameraProperties, kFirmwareVersion, 2, &firmware);
  }
  EXPECT_EQ(status, QDCPI_STATUS_CAMERA_REMOVED);
  EXPECT_EQ(lib.QDCPI_HandleClose(&h), QDCPI_STATUS_SUCCESS) << "a removed camera's handle still closes";
}

TEST_F(VideoProperty, TheVideoLockInsideOneProcessGoesByCameraAndProcess) {
  QDCPI_HANDLE h1 = open(1), h2 = open(1);
  ASSERT_EQ(lib.QDCPI_HandleLockVfWOpen(h1), QDCPI_STATUS_SUCCESS);
  EXPECT_EQ(lib.QDCPI_HandleLockVfWOpen(h1), QDCPI_STATUS_IN_USE) << "also for the handle holding it";
  EXPECT_EQ(lib.QDCPI_HandleLockVfWOpen(h2), QDCPI_STATUS_IN_USE);
  EXPECT_EQ(lib.QDCPI_HandleUnLockVfWOpen(h2), QDCPI_STATUS_SUCCESS) << "the camera and the process decide";
  EXPECT_EQ(lib.QDCPI_HandleUnLockVfWOpen(h2), QDCPI_STATUS_BAD_PARAMETER) << "nothing to give back";
  ASSERT_EQ(lib.QDCPI_HandleLockVfWOpen(h2), QDCPI_STATUS_SUCCESS);
  EXPECT_EQ(lib.QDCPI_HandleClose(&h2), QDCPI_STATUS_SUCCESS);
  EXPECT_EQ(lib.QDCPI_HandleLockVfWOpen(h1), QDCPI_STATUS_SUCCESS) << "the owner handle's close gave it back";
  EXPECT_EQ(lib.QDCPI_HandleLockVfWOpen(nullptr), QDCPI_STATUS_BAD_PARAMETER);
  // h1 stays open and locked: unloading the library closes it and joins the heartbeat thread (the tear-down
  // then finds no handle of the machine left open).
}

TEST_F(VideoProperty, AWatchFiresOnceWhenACameraArrivesAndNotWhenOneLeaves) {
  HANDLE arrived = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  ASSERT_EQ(lib.QDCPI_CameraNotifyNew(0, 0, arrived), QDCPI_STATUS_SUCCESS);
  EXPECT_EQ(WaitForSingleObject(arrived, 5000), static_cast<DWORD>(WAIT_TIMEOUT)) << "no camera came yet";
  ASSERT_EQ(usbsim::machine::bus()->plug(2, std::make_shared<qdcemu::Camera>()), STATUS_SUCCESS);
  EXPECT_EQ(WaitForSingleObject(arrived, 30000), WAIT_OBJECT_0);

  // A new watch counts both cameras; one leaving lowers its count and does not fire it; one coming back does.
  ResetEvent(arrived);
  ASSERT_EQ(lib.QDCPI_CameraNotifyNew(0, 0, arrived), QDCPI_STATUS_SUCCESS);
  usbsim::machine::bus()->unplug(2);
  EXPECT_EQ(WaitForSingleObject(arrived, 10000), static_cast<DWORD>(WAIT_TIMEOUT)) << "a camera that went";
  ASSERT_EQ(usbsim::machine::bus()->plug(2, std::make_shared<qdcemu::Camera>()), STATUS_SUCCESS);
  EXPECT_EQ(WaitForSingleObject(arrived, 30000), WAIT_OBJECT_0);

  // A watch still waiting when the library unloads ends with it; its dispatcher is never cut off.
  HANDLE never = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  ASSERT_EQ(lib.QDCPI_CameraNotifyNew(0x1111, 0x2222, never), QDCPI_STATUS_SUCCESS);
  usbsim::machine::bus()->unplug(2);  // the registry change puts its callback in its pause
  const unsigned terminated = platform::win32::terminated_threads();
  lib.unload();
  EXPECT_EQ(platform::win32::terminated_threads(), terminated);
  CloseHandle(arrived);
  CloseHandle(never);
}

// Sets the machine's "CameraWokeSystem" value, as something outside this system would.
void SetWokeSystem(DWORD value) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Ormaven\\USB Camera (QDC518)", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(key, "CameraWokeSystem", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

TEST_F(VideoProperty, AWokeSystemWatchFiresWhenTheValueAppearsOrChangesButNotWhenItIsWrittenAgainTheSame) {
  const auto notify = lib.QDCPI_CameraNotifyWokeSystem;
  HANDLE woke = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  ASSERT_EQ(notify(woke), QDCPI_STATUS_SUCCESS);
  SetWokeSystem(1);  // its appearance counts as a change
  EXPECT_EQ(WaitForSingleObject(woke, 30000), WAIT_OBJECT_0);

  ResetEvent(woke);
  ASSERT_EQ(notify(woke), QDCPI_STATUS_SUCCESS);
  SetWokeSystem(1);
  EXPECT_EQ(WaitForSingleObject(woke, 5000), static_cast<DWORD>(WAIT_TIMEOUT)) << "the same value again";
  SetWokeSystem(2);
  EXPECT_EQ(WaitForSingleObject(woke, 30000), WAIT_OBJECT_0);
  CloseHandle(woke);
}

class ThreeCameras : public VideoProperty {
 protected:
  ThreeCameras() : VideoProperty(3) {}
};

TEST_F(ThreeCameras, CamerasAreListedByTheirUsbIdsAndCountedBeyondTheList) {
  int list[1] = {};
  int count = 0;
  ASSERT_EQ(lib.QDCPI_CameraEnum(0, 0, list, 1, &count), QDCPI_STATUS_SUCCESS);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(list[0], 1);
  const qdcemu::Options defaults;
  int all[4] = {};
  ASSERT_EQ(lib.QDCPI_CameraEnum(defaults.vendor_id, defaults.product_id, all, 4, &count), QDCPI_STATUS_SUCCESS);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(all[2], 3);
  ASSERT_EQ(lib.QDCPI_CameraEnum(defaults.vendor_id, defaults.product_id + 1, all, 4, &count), QDCPI_STATUS_SUCCESS);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(lib.QDCPI_CameraEnum(0, 0, nullptr, 0, &count), QDCPI_STATUS_NULL_POINTER);
  EXPECT_EQ(lib.QDCPI_CameraEnum(0, 0, all, 4, nullptr), QDCPI_STATUS_NULL_POINTER);
}

}  // namespace
