// A removal and a machine shutdown while the bus holds the camera's video requests and gives them back to neither
// cancel nor abort: both end after the engine's drain times and report what the driver had to give up. The bus
// gives those requests back only when the removal reaches it, after the driver's tear-down and possibly after its
// device is destroyed: they come back to memory that is still there, and then everything goes, the device and
// the driver with it.
#include <gtest/gtest.h>

#include <platform/pnp_manager.h>

#include "camera_fixture.h"
#include "usb_layer.h"

namespace camera_test {
namespace {

constexpr ULONG kMJPG = 0x47504A4D;
// The video stream keeps 8 isochronous requests in flight (the status stream's 2 wait for data that never comes
// and stay as they were sent, before the fault).
constexpr uint32_t kVideoRequests = 8;

VOID Wait(ULONG milliseconds) {
  LARGE_INTEGER interval;
  interval.QuadPart = -static_cast<int64_t>(milliseconds) * 10000;
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

uint32_t Blocks(const char (&tag)[5]) { return platform::pool::outstanding(platform::pool::tag(tag)).blocks; }

class DeafBusRemoval : public CameraMachine {
 protected:
  // Boots an unpatchable camera, opens its video, and from then on holds every request of its streams.
  void StreamIntoADeafBus() {
    qdcemu::Options camera;
    camera.sensor_type = 16;
    camera.firmware_version = {0x04, 0x00};
    Boot({.camera = camera});
    ASSERT_EQ(LastBringUp().status, STATUS_SUCCESS);
    ULONG raw = 0;
    ASSERT_EQ(Camera_Open(Extension(), kMJPG, 24, 320, 240, &raw), STATUS_SUCCESS);
    for (usbsim::Traffic traffic : {usbsim::Traffic::Isochronous, usbsim::Traffic::Interrupt})
      Bus().add_fault({.action = usbsim::FaultAction::NeverCompleteIgnoreCancel, .traffic = traffic,
                       .times = usbsim::kAlways});
    // The video requests in flight come back once more and go out again, deaf.
    Wait(500);
    ASSERT_GE(Bus().outstanding(1), kVideoRequests);
    abandonedBefore_ = USBIF_AbandonedRequestCount();
    pdo_ = Bus().pdo(1);
  }

  // What the removal leaves once the bus has given everything back: nothing of the driver's.
  void ExpectEverythingBack() {
    for (int waited = 0; Blocks("usbs") != 0 && waited < 5000; ++waited) Wait(1);
    EXPECT_EQ(Blocks("usbs"), 0u) << "the streams and their requests went once the bus gave them back";
    EXPECT_EQ(Blocks("vUSB"), 0u) << "the small-block list went with the last of them";
  }

  LONG abandonedBefore_ = 0;
  PDEVICE_OBJECT pdo_ = nullptr;
};

TEST_F(DeafBusRemoval, AnOrderlyRemovalEnds) {
  StreamIntoADeafBus();
  ASSERT_EQ(platform::pnp::query_remove(pdo_), STATUS_SUCCESS);
  ASSERT_EQ(platform::pnp::remove(pdo_), STATUS_SUCCESS);
  EXPECT_EQ(platform::pnp::device_state(pdo_), platform::pnp::DeviceState::Removed);
  EXPECT_GE(USBIF_AbandonedRequestCount() - abandonedBefore_, static_cast<LONG>(kVideoRequests))
      << "what it gave up is reported";
  ExpectEverythingBack();
  EXPECT_EQ(Bus().outstanding(1), 0u);
  machine_->shutdown();
}

TEST_F(DeafBusRemoval, AMachineShutdownEnds) {
  StreamIntoADeafBus();
  machine_->shutdown();
  EXPECT_GE(USBIF_AbandonedRequestCount() - abandonedBefore_, static_cast<LONG>(kVideoRequests));
  ExpectEverythingBack();
  EXPECT_EQ(Blocks("Devi"), 0u) << "every device object went, the camera's with its driver";
}

}  // namespace
}  // namespace camera_test
