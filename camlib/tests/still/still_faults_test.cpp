// The still-camera interface when things go wrong on the emulated camera: the camera unplugged during a block
// read, a camera that stops answering, a handle closed twice, stale and made-up handle values. Each gives its
// status code, and nothing is left behind once the library is unloaded and the machine shut down.
#include <gtest/gtest.h>

#include <qdc518u/loaded_library.h>

#include <platform/handles.h>
#include <platform/machine.h>
#include <platform/pnp_manager.h>
#include <usbsim/machine.h>

#include <vector>

namespace {

using platform::machine::TestMachine;

// The camera-unplug notification of the driver's device events.
constexpr GUID kDeviceEvents = {0x00A242B0, 0x920E, 0x11D3, {0xA0, 0x8F, 0x00, 0xA0, 0x24, 0xAD, 0x71, 0xC2}};

class StillFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_ = std::make_unique<TestMachine>(
        TestMachine::Options{.devices = 0, .more_devices = {usbsim::machine::cameras()}});
    platform::pnp::wait_idle();
    std::string missing;
    ASSERT_TRUE(lib.load(&missing)) << "missing: " << missing;
    ASSERT_EQ(lib.QDCI_HandleOpen(1, &handle), QDCI_STATUS_SUCCESS);
    uint32_t count = 0;
    ASSERT_EQ(lib.QDCI_ObjectEnum(handle, 0, 0, nullptr, 0, &count), QDCI_STATUS_SUCCESS);
    ids.resize(count);
    ASSERT_EQ(lib.QDCI_ObjectEnum(handle, 0, 0, ids.data(), count, &count), QDCI_STATUS_SUCCESS);
  }

  // Unloads the library and shuts the machine down: no handle of the machine may stay open.
  void TearDown() override {
    lib.unload();
    machine_->shutdown();
    machine_.reset();
    EXPECT_EQ(platform::handles::open_count(), 0u) << "handles left after the library and machine went";
  }

  // The largest picture (it takes several blocks).
  uint32_t large_picture(uint32_t* size) {
    uint32_t best = 0;
    *size = 0;
    for (uint32_t id : ids) {
      QDCI_OBJECT_INFO info;
      if (QdciIsObjectId(id) && lib.QDCI_GetObjectInfo(handle, id, &info) == 0 && info.ObjectFormat == 0x3801 &&
          info.ObjectSize > *size) {
        best = id;
        *size = info.ObjectSize;
      }
    }
    return best;
  }

  std::unique_ptr<TestMachine> machine_;
  CameraLibrary lib;
  QDCI_HANDLE handle = nullptr;
  std::vector<uint32_t> ids;
};

TEST_F(StillFaults, ACameraUnpluggedDuringABlockReadEndsTheReadAndTheHandleAnswersInvalidHandle) {
  uint32_t size = 0;
  const uint32_t picture = large_picture(&size);
  ASSERT_GT(size, 3 * 1024u);
  std::vector<uint8_t> buffer(1024);
  uint32_t got = 0, done = 0;
  ASSERT_EQ(lib.QDCI_ReadFirstBlock(handle, picture, buffer.data(), 1024, &got, 0), QDCI_STATUS_MORE_DATA);
  HANDLE unplugged = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  ASSERT_EQ(lib.QDCI_NotificationSet(handle, &kDeviceEvents, 0, unplugged), QDCI_STATUS_SUCCESS);

  usbsim::machine::bus()->unplug(1);
  ASSERT_EQ(WaitForSingleObject(unplugged, 30000), WAIT_OBJECT_0) << "the driver reports the unplug";
  CloseHandle(unplugged);
  // The next block fails (the camera is gone) or finds the PTP handle closed by the removal thread; either way
  // the read is over, and once the removal thread has run every call answers INVALID_HANDLE.
  uint32_t status = lib.QDCI_ReadNextBlock(handle, buffer.data(), 1024, &got, &done, 0);
  EXPECT_NE(status, QDCI_STATUS_MORE_DATA);
  EXPECT_NE(status, QDCI_STATUS_SUCCESS);
  for (int i = 0; i < 100 && status != QDCI_STATUS_INVALID_HANDLE; ++i) {
    Sleep(50);
    status = lib.QDCI_ReadNextBlock(handle, buffer.data(), 1024, &got, &done, 0);
  }
  EXPECT_EQ(status, QDCI_STATUS_INVALID_HANDLE);
  QDCI_OBJECT_INFO info;
  EXPECT_EQ(lib.QDCI_GetObjectInfo(handle, picture, &info), QDCI_STATUS_INVALID_HANDLE);
  EXPECT_EQ(lib.QDCI_HandleClose(&handle), QDCI_STATUS_INVALID_HANDLE) << "the removal thread closed PTP first";
  EXPECT_EQ(handle, nullptr);
}

TEST_F(StillFaults, ACameraThatStopsAnsweringGivesAStatusAndTheHandleStillCloses) {
  uint32_t size = 0;
  const uint32_t picture = large_picture(&size);
  std::vector<uint8_t> buffer(size);
  // Silent in the middle of a block read: the next block fails and the read is over.
  uint32_t got = 0, done = 0;
  ASSERT_EQ(lib.QDCI_ReadFirstBlock(handle, picture, buffer.data(), 1024, &got, 0), QDCI_STATUS_MORE_DATA);
  usbsim::machine::camera(1)->set_faults({.silent = true});
  const uint32_t next = lib.QDCI_ReadNextBlock(handle, buffer.data(), 1024, &got, &done, 0);
  char name[64] = {};
  lib.QDCI_GetErrorText(next, name, sizeof name);
  // The driver answers its plain failure (result 1), which the PTP result map leaves unnamed.
  EXPECT_EQ(next, QDCI_STATUS_INVALID_STATUS) << name;
  EXPECT_EQ(lib.QDCI_ReadNextBlock(handle, buffer.data(), 1024, &got, &done, 0),
            QDCI_STATUS_NO_CURRENT_BLOCK_TRANSFER);

  QDCI_OBJECT_INFO info;
  const uint32_t status = lib.QDCI_ReadObject(handle, picture, buffer.data(), size, 0);
  EXPECT_NE(status, QDCI_STATUS_SUCCESS);
  char text[64] = {};
  lib.QDCI_GetErrorText(status, text, sizeof text);
  EXPECT_EQ(status, QDCI_STATUS_CAMERA_ERROR) << text << ": the driver cannot take the camera for the session lock";
  EXPECT_NE(lib.QDCI_GetObjectInfo(handle, picture, &info), QDCI_STATUS_SUCCESS);
  usbsim::machine::camera(1)->set_faults({});
  lib.QDCI_HandleClose(&handle);
  EXPECT_EQ(handle, nullptr);
}

TEST_F(StillFaults, ClosedStaleAndMadeUpHandlesAreRefusedWithoutBeingUsed) {
  QDCI_HANDLE stale = handle;
  ASSERT_EQ(lib.QDCI_HandleClose(&handle), QDCI_STATUS_SUCCESS);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(lib.QDCI_HandleClose(&handle), QDCI_STATUS_NULL_POINTER) << "a variable set to null";
  EXPECT_EQ(lib.QDCI_HandleClose(&stale), QDCI_STATUS_INVALID_HANDLE) << "a copy of the closed value";

  // A value the library never gave: a poisoned buffer, which ASan would catch if it were read as a record.
  std::vector<uint32_t> fake(64, 0xDEADBEEF);
  auto made_up = reinterpret_cast<QDCI_HANDLE>(fake.data());
  QDCI_OBJECT_INFO info;
  uint32_t count = 0, got = 0, done = 0;
  uint8_t byte[16];
  for (QDCI_HANDLE bad : {stale, made_up}) {
    EXPECT_EQ(lib.QDCI_GetObjectInfo(bad, ids[2], &info), QDCI_STATUS_INVALID_HANDLE);
    EXPECT_EQ(lib.QDCI_ObjectEnum(bad, 0, 0, nullptr, 0, &count), QDCI_STATUS_INVALID_HANDLE);
    EXPECT_EQ(lib.QDCI_ReadFirstBlock(bad, ids[2], byte, 16, &got, 0), QDCI_STATUS_INVALID_HANDLE);
    EXPECT_EQ(lib.QDCI_ReadNextBlock(bad, byte, 16, &got, &done, 0), QDCI_STATUS_INVALID_HANDLE);
    EXPECT_EQ(lib.QDCI_ReadPreview(bad, ids[2], byte, 16, 0), QDCI_STATUS_INVALID_HANDLE);
    EXPECT_EQ(lib.QDCI_HandleLock(bad, 0), QDCI_STATUS_INVALID_HANDLE);
    EXPECT_EQ(lib.QDCI_CancelBlockTransfer(bad), QDCI_STATUS_INVALID_HANDLE);
    QDCI_HANDLE copy = bad;
    EXPECT_EQ(lib.QDCI_HandleClose(&copy), QDCI_STATUS_INVALID_HANDLE);
  }
  EXPECT_EQ(lib.QDCI_GetObjectInfo(nullptr, ids[2], &info), QDCI_STATUS_BAD_PARAMETER);
  EXPECT_EQ(lib.QDCI_ObjectEnum(nullptr, 0, 0, nullptr, 0, &count), QDCI_STATUS_NULL_POINTER);

  auto made_up_video = reinterpret_cast<QDCPI_HANDLE>(fake.data());
  uint16_t firmware = 0;
  EXPECT_EQ(lib.QDCPI_PropertyGet(made_up_video, &kDeviceEvents, 0, 2, &firmware), QDCPI_STATUS_BAD_PARAMETER);
  EXPECT_EQ(lib.QDCPI_HandleClose(&made_up_video), QDCPI_STATUS_BAD_PARAMETER);
}

TEST_F(StillFaults, TheSessionLockIsTheCallersAcrossCallsAndABlockReadHoldsItUntilItEnds) {
  QDCI_HANDLE other = nullptr;
  ASSERT_EQ(lib.QDCI_HandleOpen(1, &other), QDCI_STATUS_SUCCESS);
  EXPECT_EQ(lib.QDCI_HandleUnLock(handle), QDCI_STATUS_NOT_LOCKED);
  ASSERT_EQ(lib.QDCI_HandleLock(handle, 2000), QDCI_STATUS_SUCCESS);
  EXPECT_EQ(lib.QDCI_HandleLock(handle, 2000), QDCI_STATUS_ALREADY_LOCKED);

  // A second client of the same camera waits in vain for the lock while this one holds it.
  uint32_t count = 0;
  EXPECT_EQ(lib.QDCI_ObjectEnum(other, 0, 0, nullptr, 0, &count), QDCI_STATUS_TIMEDOUT);
  ASSERT_EQ(lib.QDCI_HandleUnLock(handle), QDCI_STATUS_SUCCESS);
  EXPECT_EQ(lib.QDCI_ObjectEnum(other, 0, 0, nullptr, 0, &count), QDCI_STATUS_SUCCESS);

  // While this handle's block read is in progress the other client cannot come between its blocks.
  uint32_t size = 0;
  const uint32_t picture = large_picture(&size);
  std::vector<uint8_t> buffer(1024);
  uint32_t got = 0, done = 0;
  ASSERT_EQ(lib.QDCI_ReadFirstBlock(handle, picture, buffer.data(), 1024, &got, 0), QDCI_STATUS_MORE_DATA);
  EXPECT_EQ(lib.QDCI_ObjectEnum(other, 0, 0, nullptr, 0, &count), QDCI_STATUS_TIMEDOUT);
  EXPECT_EQ(lib.QDCI_ReadNextBlock(handle, buffer.data(), 1024, &got, &done, 0), QDCI_STATUS_MORE_DATA);
  EXPECT_EQ(lib.QDCI_CancelBlockTransfer(handle), QDCI_STATUS_SUCCESS);
  EXPECT_EQ(lib.QDCI_ObjectEnum(other, 0, 0, nullptr, 0, &count), QDCI_STATUS_SUCCESS) << "the cancel gave it back";

  // Closing a handle in the middle of a block read gives the lock back too. (Its close also ends the camera's
  // one PTP session, which the other client shares: the lock is what it can still take.)
  ASSERT_EQ(lib.QDCI_ReadFirstBlock(handle, picture, buffer.data(), 1024, &got, 0), QDCI_STATUS_MORE_DATA);
  EXPECT_EQ(lib.QDCI_HandleLock(other, 0), QDCI_STATUS_TIMEDOUT);
  EXPECT_EQ(lib.QDCI_HandleClose(&handle), QDCI_STATUS_SUCCESS);
  EXPECT_EQ(lib.QDCI_HandleLock(other, 0), QDCI_STATUS_SUCCESS);
  EXPECT_EQ(lib.QDCI_HandleUnLock(other), QDCI_STATUS_SUCCESS);
  EXPECT_EQ(lib.QDCI_HandleClose(&other), QDCI_STATUS_SUCCESS);
}

TEST_F(StillFaults, WithoutTheJpegLibraryNoHandleOpensAndWithoutTheScalerNoPreviewIsMade) {
  win32::loader::FailLoad("ijl15", 1);
  QDCI_HANDLE second = nullptr;
  EXPECT_EQ(lib.QDCI_HandleOpen(1, &second), QDCI_STATUS_DLL_LOAD_ERROR);
  EXPECT_EQ(second, nullptr);

  win32::loader::FailLoad("qdcscale", 1);
  ASSERT_EQ(lib.QDCI_HandleOpen(1, &second), QDCI_STATUS_SUCCESS) << "the handle works without the scaler";
  uint32_t size = 0;
  const uint32_t picture = large_picture(&size);
  std::vector<uint8_t> preview(QDCI_PREVIEW_SIZE);
  EXPECT_EQ(lib.QDCI_ReadPreview(second, picture, preview.data(), QDCI_PREVIEW_SIZE, 0), QDCI_STATUS_DLL_LOAD_ERROR);
  std::vector<uint8_t> bytes(size);
  EXPECT_EQ(lib.QDCI_ReadObject(second, picture, bytes.data(), size, 0), QDCI_STATUS_SUCCESS);
  EXPECT_EQ(lib.QDCI_HandleClose(&second), QDCI_STATUS_SUCCESS);
  win32::loader::ClearFailures();
}

}  // namespace
