// The real driver module on the machine, reached from user mode as the camera library reaches it: the setup API
// finds the interface path, the path opens, and the version requests of the five families and the frame's
// length checks answer as the camera library expects.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <ks/companion.h>
#include <platform/machine.h>
#include <platform/pnp_manager.h>
#include <platform/pool.h>
#include <usbsim/machine.h>
#include <qdc518/device_interface.h>
#include <qdc518/request_frame.h>
#include <win32.h>

#include "camera_interface.h"

namespace {

using interface_test::CameraInterfacePaths;

// Opens the camera's interface as a user-mode program does and checks the version requests, the
// length check, the companion's binding and the removal. The fixture finds the path, opens it for
// overlapped use and keeps one event for its requests. Request presets the result byte, sends the
// buffer both ways and waits for the end, so a test can tell an answer from an untouched buffer.
// The last two tests also work on the device objects beneath the handle.
class RealDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    // The driver brings the camera up with its interfaces: the machine has the emulated camera.
    machine_ = std::make_unique<platform::machine::TestMachine>(
        platform::machine::TestMachine::Options{.devices = 0, .more_devices = {usbsim::machine::cameras()}});
    const auto paths = CameraInterfacePaths();
    ASSERT_EQ(paths.size(), 1u) << "the camera's interface is listed once";
    const std::string path = paths[0] + QDC518_CONNECT_SUFFIX;
    device_ = CreateFile(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                         OPEN_EXISTING, FILE_FLAG_OVERLAPPED, NULL);
    ASSERT_NE(device_, INVALID_HANDLE_VALUE);
    // A manual-reset event stays signalled after completion until the next request resets it.
    event_ = CreateEvent(NULL, TRUE, FALSE, NULL);
  }
  // This also runs when SetUp stops at a failed assertion, hence the checks on both handles. They
  // are closed while the machine still exists.
  void TearDown() override {
    if (event_ != NULL) CloseHandle(event_);
    if (device_ != INVALID_HANDLE_VALUE) CloseHandle(device_);
    machine_.reset();
  }

  // Sends one request as the camera library does (byte 0 = RESULT_NOT_SET, same buffer in and out) and answers
  // the final NTSTATUS.
  NTSTATUS Request(ULONG code, std::vector<UCHAR>& buffer) {
    buffer[0] = RESULT_NOT_SET;
    OVERLAPPED overlapped{};
    overlapped.hEvent = event_;
    DWORD got = 0;
    const ULONG length = static_cast<ULONG>(buffer.size());
    // A pending request is waited for here, because the buffer and the OVERLAPPED on this stack
    // frame must outlive it. Internal then holds the final status.
    if (!DeviceIoControl(device_, code, buffer.data(), length, buffer.data(), length, &got, &overlapped) &&
        GetLastError() == ERROR_IO_PENDING)
      GetOverlappedResult(device_, &overlapped, &got, TRUE);
    return static_cast<NTSTATUS>(overlapped.Internal);
  }

  std::unique_ptr<platform::machine::TestMachine> machine_;
  HANDLE device_ = INVALID_HANDLE_VALUE;
  HANDLE event_ = NULL;
};

TEST_F(RealDriver, EveryFamilysVersionRequestAnswersTheInterfaceVersionWithResultZero) {
  struct Case {
    ULONG code;
    ULONG length;
    ULONG offset;
  };
  const Case cases[] = {
      {IOCTL_CTI_GET_VERSION, 20, 16}, {IOCTL_DBG_GET_VERSION, 20, 12}, {IOCTL_VFW_GET_VERSION, 44, 8},
      {IOCTL_VPI_GET_VERSION, 28, 4},  {IOCTL_PTP_GET_VERSION, 28, 8},
  };
  for (const Case& c : cases) {
    // With this fill a version the driver did not write would read 0xEEEE, not 81.
    std::vector<UCHAR> buffer(c.length, 0xEE);
    ASSERT_EQ(Request(c.code, buffer), STATUS_SUCCESS) << std::hex << c.code;
    EXPECT_EQ(buffer[0], 0) << std::hex << c.code;
    USHORT version = 0;
    std::memcpy(&version, &buffer[c.offset], sizeof(version));
    EXPECT_EQ(version, 81) << std::hex << c.code;
  }
  std::vector<UCHAR> debug(20, 0xEE);
  ASSERT_EQ(Request(IOCTL_DBG_GET_VERSION, debug), STATUS_SUCCESS);
  // Starts at 1 and is read over 0xEE bytes, so a 0 can come only from the driver.
  ULONG zero = 1;
  std::memcpy(&zero, &debug[8], sizeof(zero));
  EXPECT_EQ(zero, 0u) << "the debug family also answers a 32-bit 0 at byte 8";
}

TEST_F(RealDriver, ARequestShorterThanItsFamilysHeaderFailsAndLeavesByteZeroAlone) {
  // One byte less than the 28 with which the PTP version request succeeds above.
  std::vector<UCHAR> buffer(27, 0);
  EXPECT_EQ(Request(IOCTL_PTP_OPEN, buffer), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(buffer[0], RESULT_NOT_SET);
  std::vector<UCHAR> version(27, 0);
  EXPECT_EQ(Request(IOCTL_PTP_GET_VERSION, version), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(version[0], RESULT_NOT_SET);
}

TEST_F(RealDriver, TheCompanionBindsWithVersion81Only) {
  // The device comes with a reference, which is given back at the end, after the inner block has
  // destroyed the companion that uses it.
  PDEVICE_OBJECT fdo = platform::pnp::top_device(usbsim::machine::bus()->pdo(1));
  {
    ks::StreamCompanion companion(fdo);
    // A refused version leaves the companion usable: the same object binds with 81 next.
    EXPECT_EQ(companion.Bind(80), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(companion.Bind(81), STATUS_SUCCESS);
    EXPECT_EQ(companion.AnswerInformation(), 60u);
    EXPECT_EQ(companion.Answer().DeviceContext, fdo->DeviceExtension);
    EXPECT_NE(companion.Answer().ReceiveSRB, nullptr);
    EXPECT_NE(companion.Answer().EventFn, nullptr);
  }
  ObDereferenceObject(fdo);
}

TEST_F(RealDriver, RemovalLeavesNoPoolOfTheDriverBehind) {
  // The handle is closed first so that no open file stands in the way of the removal. Resetting
  // the member keeps TearDown from closing it twice.
  CloseHandle(device_);
  device_ = INVALID_HANDLE_VALUE;
  PDEVICE_OBJECT pdo = usbsim::machine::bus()->pdo(1);
  ASSERT_EQ(platform::pnp::query_remove(pdo), STATUS_SUCCESS);
  ASSERT_EQ(platform::pnp::remove(pdo), STATUS_SUCCESS);
  EXPECT_TRUE(CameraInterfacePaths().empty());
  // Counted while the machine still runs, so the blocks must have been freed by the device's
  // removal and not by the machine's end.
  EXPECT_EQ(platform::pool::outstanding(platform::pool::tag("vUSB")).blocks, 0u);
  EXPECT_EQ(platform::pool::outstanding(platform::pool::tag("reg ")).blocks, 0u);
}

}  // namespace
