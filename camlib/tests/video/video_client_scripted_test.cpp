// The stream client against a scripted driver, for what the emulated camera never does or where the requests
// themselves are the point: another interface version, the state steps as requests, a search by USB ids over
// cameras with other ids, and a driver call that fails under the client.
#include <gtest/gtest.h>

#include "../core/fake_camera_driver.h"
#include "video_stream_client.h"

#include <qdc518/control_codes.h>

#include <platform/pnp_manager.h>

#include <algorithm>
#include <cstring>

namespace {

using platform::machine::TestMachine;

// These write in the machine's own byte order at any offset, aligned or not. The caller has to
// make sure the buffer reaches past the last byte written.
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) { std::memcpy(b.data() + at, &v, 2); }

// A driver of the video family: version, USB ids by device, a stream whose state moves as it is set.
struct VideoDriver {
  uint16_t version = 81;
  // The row is the device number less one. Cameras 2 and 3 share both ids, and camera 4 shares
  // only the product id with them, so a search that compared one id alone would stop at the wrong
  // camera.
  uint32_t ids[4][2] = {{0x1111, 0x2222}, {0x1234, 0x5678}, {0x1234, 0x5678}, {0x9999, 0x5678}};
  uint32_t state = 0;
  bool failCalls = false;

  fake_camera::Reply operator()(fake_camera::Request& r) {
    // Every request fails while this is set, whatever its code, which stands in for a device that
    // has gone without taking the machine apart.
    if (failCalls) return {STATUS_UNSUCCESSFUL, 0};
    std::vector<uint8_t>& b = r.buffer;
    b[0] = 0;
    switch (r.code) {
      case IOCTL_VFW_GET_VERSION: Put16(b, 8, version); break;
      case IOCTL_VFW_GET_PNP_ID:
        Put32(b, 8, ids[r.device - 1][0]);
        Put32(b, 12, ids[r.device - 1][1]);
        break;
      // The client is expected to end up with stream id 5.
      case IOCTL_VFW_STREAM_OPEN: Put32(b, 4, 5); Put32(b, 8, 5); break;
      // The requested state is stored without checking that it is a neighbour of the old one. The
      // tests therefore count the requests to see whether the client went step by step.
      case IOCTL_VFW_SET_STATE: std::memcpy(&state, b.data() + 8, 4); break;
      case IOCTL_VFW_GET_STATE: Put32(b, 8, state); break;
      default: break;
    }
    return {};
  }
};

// Runs the client against VideoDriver instead of the emulated camera. The handler calls into
// driver_, so a test scripts the driver by changing its fields and reads Sent to learn which
// requests really went out.
class ScriptedClient : public ::testing::Test {
 protected:
  explicit ScriptedClient(int devices = 1) : machine_(fake_camera::machine(devices)) {
    // The handler is in place before the wait, so requests sent while the devices come up are
    // answered by the script too. It captures this fixture and must not be called after the
    // fixture is gone.
    fake_camera::set_handler([this](fake_camera::Request& r) { return driver_(r); });
    platform::pnp::wait_idle();
    CameraNumbers_CreateMutex();
    VfwClient_Init(&client);
  }
  ~ScriptedClient() override {
    VfwClient_Close(&client);
    CameraNumbers_CloseMutex();
  }
  // How many requests of a code reached the driver so far.
  static size_t Sent(uint32_t code) {
    const std::vector<uint32_t> codes = fake_camera::codes();
    return size_t(std::count(codes.begin(), codes.end(), code));
  }

  // Members are destroyed in reverse order, so the driver, declared first, outlives the machine
  // whose requests it answers.
  VideoDriver driver_;
  TestMachine machine_;
  VfwStreamClient client;
};

TEST_F(ScriptedClient, AnotherInterfaceVersionIsRefusedAndTheDeviceClosed) {
  driver_.version = 80;
  EXPECT_EQ(VfwClient_Open(&client, 1, 0), RESULT_BAD_VERSION);
  EXPECT_EQ(client.device, INVALID_HANDLE_VALUE);
  EXPECT_EQ(client.camera, 0u);
  // The null outputs are never reached: with no device open the call returns before it sends or
  // writes anything.
  EXPECT_EQ(VfwClient_GetPnPId(&client, nullptr, nullptr, nullptr), RESULT_NOT_OPEN) << "without a request";
  driver_.version = 81;
  // A refused open leaves the client usable, and the same one opens as soon as the version is
  // right.
  EXPECT_EQ(VfwClient_Open(&client, 1, 0), 0);
  EXPECT_NE(client.device, INVALID_HANDLE_VALUE);
}

TEST_F(ScriptedClient, TheStateMovesOneStepPerRequest) {
  ASSERT_EQ(VfwClient_Open(&client, 1, 0), 0);
  ASSERT_EQ(VfwClient_StreamOpen(&client, nullptr), 0);
  EXPECT_EQ(client.streamId, 5u);
  const size_t opens = Sent(IOCTL_VFW_STREAM_OPEN);
  EXPECT_EQ(VfwClient_StreamOpen(&client, nullptr), 0);
  EXPECT_EQ(Sent(IOCTL_VFW_STREAM_OPEN), opens) << "a client with a stream sends nothing";
  struct Case {
    // `sets` is the distance between the two states: 0 to 2 passes through 1 and needs two
    // requests, 2 to 1 needs one, and equal states need none.
    uint32_t from, to;
    size_t sets;
  } cases[] = {{0, 2, 2}, {2, 0, 2}, {2, 1, 1}, {1, 1, 0}, {0, 0, 0}, {1, 0, 1}, {0, 1, 1}, {2, 2, 0}};
  for (const Case& c : cases) {
    // The driver's state is set directly and `cached` is given the same value, so each case starts
    // in agreement without sending requests that would spoil the count.
    driver_.state = c.from;
    uint32_t cached = c.from;
    const size_t before = Sent(IOCTL_VFW_SET_STATE);
    ASSERT_EQ(VfwClient_StepState(&client, &cached, c.to), 1) << c.from << "->" << c.to;
    EXPECT_EQ(Sent(IOCTL_VFW_SET_STATE) - before, c.sets) << c.from << "->" << c.to;
    EXPECT_EQ(driver_.state, c.to);
    EXPECT_EQ(cached, c.to);
  }
}

TEST_F(ScriptedClient, AFailingCallClosesTheDeviceButKeepsNumberAndStream) {
  ASSERT_EQ(VfwClient_Open(&client, 1, 0), 0);
  ASSERT_EQ(VfwClient_StreamOpen(&client, nullptr), 0);
  driver_.failCalls = true;
  EXPECT_EQ(VfwClient_QueryState(&client), 7);
  EXPECT_EQ(client.device, INVALID_HANDLE_VALUE);
  EXPECT_EQ(client.camera, 1u);
  EXPECT_EQ(client.streamId, 5u);
  // The count is taken after the first failure, so an unchanged number proves that the second
  // query never reached the driver.
  const size_t asked = Sent(IOCTL_VFW_GET_STATE);
  EXPECT_EQ(VfwClient_QueryState(&client), 7);
  EXPECT_EQ(Sent(IOCTL_VFW_GET_STATE), asked) << "a closed device fails every later request at once";
  driver_.failCalls = false;
  VideoFormatRecord format{};
  // The kept camera number and stream are what make this possible: the reopen returns 1, and the
  // query after it gives 0, so there is a live stream again.
  EXPECT_EQ(VfwClient_Reopen(&client, 1, &format), 1);
  EXPECT_EQ(VfwClient_QueryState(&client), 0);
}

class ScriptedCameras : public ScriptedClient {
 protected:
  // Four devices match the four rows of the id table, which is indexed by device number and has no
  // row for a fifth.
  ScriptedCameras() : ScriptedClient(4) {}
};

TEST_F(ScriptedCameras, ASearchByIdsSkipsCamerasWithOtherIds) {
  EXPECT_EQ(VfwClient_OpenCamera(&client, 1, 1, 0x1234, 0x5678), 2u);
  VfwClient_Close(&client);
  // The starting camera is itself a candidate: a search from 3 returns 3, although camera 2 has
  // the same ids.
  EXPECT_EQ(VfwClient_OpenCamera(&client, 3, 1, 0x1234, 0x5678), 3u);
  VfwClient_Close(&client);
  EXPECT_EQ(VfwClient_OpenCamera(&client, 1, 1, 0x9999, 0x5678), 4u);
  VfwClient_Close(&client);
  // Camera 2 has this vendor id but another product id, so a half match is not enough. The result
  // is 0 and the client is left closed.
  EXPECT_EQ(VfwClient_OpenCamera(&client, 1, 1, 0x1234, 0x0001), 0u);
  EXPECT_EQ(client.device, INVALID_HANDLE_VALUE);
  EXPECT_EQ(client.camera, 0u);
  EXPECT_EQ(VfwClient_OpenCamera(&client, 0, 1, 0, 0), 1u) << "any camera: the first that opens";
}

}  // namespace
