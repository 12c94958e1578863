// The stream client and the camera-property side of the video path against a scripted driver, for what the
// emulated camera never does or where the requests themselves are the point: another interface version, the
// state steps as requests, a search by USB ids over cameras with other ids, a driver call that fails under the
// client, the capture-size choice by the camera's full-field mode and sizes, software orientation by the camera's
// flip and mirror switches, and the output size written back after scaling.
#include <gtest/gtest.h>

#include "../core/fake_camera_driver.h"
#include "formats.h"
#include "frame_path.h"
#include "video_pictures.h"
#include "video_property.h"
#include "video_stream_client.h"

#include <jpeg_check.h>

#include <qdc518/control_codes.h>
#include <qdc518/properties.h>
#include <qdcemu/pattern.h>

#include <platform/pnp_manager.h>

#include <win32/loader.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

using platform::machine::TestMachine;
using video_test::FromBottomUpBgr;
using video_test::MeanDifference;
using video_test::SizedFormat;

void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) { std::memcpy(b.data() + at, &v, 2); }

// A driver of the video family: version, USB ids by device, a stream whose state moves as it is set.
struct VideoDriver {
  uint16_t version = 81;
  uint32_t ids[4][2] = {{0x1111, 0x2222}, {0x1234, 0x5678}, {0x1234, 0x5678}, {0x9999, 0x5678}};
  uint32_t state = 0;
  bool failCalls = false;
  // Camera properties: the full-field mode, the capture sizes (ids 16 on), the flip and mirror switches (-1 =
  // unreadable), and the last image size written.
  int mode = 0;
  std::vector<std::pair<uint32_t, uint32_t>> sizes = {{640, 480}, {352, 288}, {320, 240}};
  int flip = -1, mirror = -1;
  uint32_t lastSize[2] = {0, 0};
  int lastSizeWrites = 0;

  // A property request: false when the camera does not have the property.
  bool Property(std::vector<uint8_t>& b, bool write) {
    GUID set;
    uint32_t id = 0;
    std::memcpy(&set, b.data() + 4, sizeof set);
    std::memcpy(&id, b.data() + 20, 4);
    uint8_t* value = b.data() + VPI_VALUE_OFFSET;
    if (std::memcmp(&set, &PROPSETID_H4VFW_PROPERTY_SET, sizeof set) == 0) {
      const int v = id == 0 ? mode : id == 1 ? flip : id == 2 ? mirror : -1;
      if (v < 0 || write) return false;
      value[0] = uint8_t(v);
      return true;
    }
    if (std::memcmp(&set, &PROPSETID_H4_PROPERTY_SET, sizeof set) != 0) return false;
    if (id == H4_PROPERTY_LAST_IMAGE_SIZE && write) {
      std::memcpy(lastSize, value, 8);
      ++lastSizeWrites;
      return true;
    }
    if (id < 16 || id - 16 >= sizes.size() || write) return false;
    Put32(b, VPI_VALUE_OFFSET, sizes[id - 16].first);
    Put32(b, VPI_VALUE_OFFSET + 4, sizes[id - 16].second);
    return true;
  }

  fake_camera::Reply operator()(fake_camera::Request& r) {
    if (failCalls) return {STATUS_UNSUCCESSFUL, 0};
    std::vector<uint8_t>& b = r.buffer;
    b[0] = 0;
    switch (r.code) {
      case IOCTL_VFW_GET_VERSION: Put16(b, 8, version); break;
      case IOCTL_VFW_GET_PNP_ID:
        Put32(b, 8, ids[r.device - 1][0]);
        Put32(b, 12, ids[r.device - 1][1]);
        break;
      case IOCTL_VFW_STREAM_OPEN: Put32(b, 4, 5); Put32(b, 8, 5); break;
      case IOCTL_VFW_SET_STATE: std::memcpy(&state, b.data() + 8, 4); break;
      case IOCTL_VFW_GET_STATE: Put32(b, 8, state); break;
      case IOCTL_VPI_GET_PROPERTY: b[0] = Property(b, false) ? 0 : VFW_STATUS_UNRECOGNISED; break;
      case IOCTL_VPI_SET_PROPERTY: b[0] = Property(b, true) ? 0 : VFW_STATUS_UNRECOGNISED; break;
      default: break;
    }
    return {};
  }
};

class ScriptedClient : public ::testing::Test {
 protected:
  explicit ScriptedClient(int devices = 1) : machine_(fake_camera::machine(devices)) {
    fake_camera::set_handler([this](fake_camera::Request& r) { return driver_(r); });
    platform::pnp::wait_idle();
    Vpi_Startup();
    CameraNumbers_CreateMutex();
    Library_DebugSettings().UserModeErr = 0;
    VfwClient_Init(&client);
  }
  ~ScriptedClient() override {
    VfwClient_Close(&client);
    Vpi_Teardown();
    CameraNumbers_CloseMutex();
  }
  // How many requests of a code reached the driver so far.
  static size_t Sent(uint32_t code) {
    const std::vector<uint32_t> codes = fake_camera::codes();
    return size_t(std::count(codes.begin(), codes.end(), code));
  }

  VideoDriver driver_;
  TestMachine machine_;
  VfwStreamClient client;
};

TEST_F(ScriptedClient, AnotherInterfaceVersionIsRefusedAndTheDeviceClosed) {
  driver_.version = 80;
  EXPECT_EQ(VfwClient_Open(&client, 1, 0), RESULT_BAD_VERSION);
  EXPECT_EQ(client.device, INVALID_HANDLE_VALUE);
  EXPECT_EQ(client.camera, 0u);
  EXPECT_EQ(VfwClient_GetPnPId(&client, nullptr, nullptr, nullptr), RESULT_NOT_OPEN) << "without a request";
  driver_.version = 81;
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
    uint32_t from, to;
    size_t sets;
  } cases[] = {{0, 2, 2}, {2, 0, 2}, {2, 1, 1}, {1, 1, 0}, {0, 0, 0}, {1, 0, 1}, {0, 1, 1}, {2, 2, 0}};
  for (const Case& c : cases) {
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
  const size_t asked = Sent(IOCTL_VFW_GET_STATE);
  EXPECT_EQ(VfwClient_QueryState(&client), 7);
  EXPECT_EQ(Sent(IOCTL_VFW_GET_STATE), asked) << "a closed device fails every later request at once";
  driver_.failCalls = false;
  VideoFormatRecord format{};
  EXPECT_EQ(VfwClient_Reopen(&client, 1, &format), 1);
  EXPECT_EQ(VfwClient_QueryState(&client), 0);
}

class ScriptedCameras : public ScriptedClient {
 protected:
  ScriptedCameras() : ScriptedClient(4) {}
};

TEST_F(ScriptedCameras, ASearchByIdsSkipsCamerasWithOtherIds) {
  EXPECT_EQ(VfwClient_OpenCamera(&client, 1, 1, 0x1234, 0x5678), 2u);
  VfwClient_Close(&client);
  EXPECT_EQ(VfwClient_OpenCamera(&client, 3, 1, 0x1234, 0x5678), 3u);
  VfwClient_Close(&client);
  EXPECT_EQ(VfwClient_OpenCamera(&client, 1, 1, 0x9999, 0x5678), 4u);
  VfwClient_Close(&client);
  EXPECT_EQ(VfwClient_OpenCamera(&client, 1, 1, 0x1234, 0x0001), 0u);
  EXPECT_EQ(client.device, INVALID_HANDLE_VALUE);
  EXPECT_EQ(client.camera, 0u);
  EXPECT_EQ(VfwClient_OpenCamera(&client, 0, 1, 0, 0), 1u) << "any camera: the first that opens";
}

// ---- The camera's properties in the video path ---------------------------------------------------------------

// The test pattern as a baseline JPEG frame, as the camera sends it (the rest of the image-size room follows).
std::vector<uint8_t> PatternFrame(unsigned width, unsigned height, uint32_t sequence) {
  std::vector<uint8_t> frame =
      qdcemu::testing::encode_plain(qdcemu::test_pattern(width, height, sequence), width, height);
  frame.resize(Format_ImageSize(kFourccMjpg, 24, width, height), 0);
  return frame;
}

class ScriptedProperties : public ScriptedClient {
 protected:
  void SetUp() override { ASSERT_EQ(VfwClient_Open(&client, 1, 0), 0); }
  void TearDown() override { FramePath_Close(&path); }
  FramePath path{};
};

TEST_F(ScriptedProperties, TheFullFieldModeChoosesTheCaptureSizeOfA24BitOutput) {
  struct Case {
    int mode;
    VideoFormatRecord output;
    uint16_t w, h;
    uint32_t size;
  } cases[] = {
      {0, SizedFormat(640, 480, 24, kCompressionRgb), 640, 480, 615008},
      {1, SizedFormat(400, 300, 24, kCompressionRgb), 352, 288, 203360},  // the first smaller size
      {2, SizedFormat(400, 300, 24, kCompressionRgb), 640, 480, 615008},  // the larger size
      {0, SizedFormat(400, 300, 24, kCompressionRgb), 400, 300, 240608},
      {1, SizedFormat(400, 300, 16, kFourccUyvy), 400, 300, 240608},      // only 24-bit RGB looks at the sizes
      {2, SizedFormat(400, 300, 16, kCompressionRgb), 400, 300, 240608},
  };
  for (const Case& c : cases) {
    driver_.mode = c.mode;
    VideoFormatRecord camera{};
    ASSERT_EQ(Format_ChooseCameraFormat(&client, &c.output, &camera), 0);
    EXPECT_EQ(camera.Compression, kFourccMjpg) << c.mode;
    EXPECT_EQ(camera.BitCount, 24);
    EXPECT_EQ(camera.Width, c.w) << c.mode << " " << c.output.Width;
    EXPECT_EQ(camera.Height, c.h) << c.mode << " " << c.output.Width;
    EXPECT_EQ(camera.ImageSize, c.size) << c.mode << " " << c.output.Width;
  }
  // An unreadable mode keeps the size.
  driver_.mode = -1;
  VideoFormatRecord camera{};
  const VideoFormatRecord output = SizedFormat(400, 300, 24, kCompressionRgb);
  ASSERT_EQ(Format_ChooseCameraFormat(&client, &output, &camera), 0);
  EXPECT_EQ(camera.Width, 400);
}

TEST_F(ScriptedProperties, FlipOnAndAnUnreadableMirrorFlipsTheFrameOnly) {
  driver_.flip = 1;
  const VideoFormatRecord camera = SizedFormat(320, 240, 24, kFourccMjpg);
  const VideoFormatRecord rgb = SizedFormat(320, 240, 24, kCompressionRgb);
  ASSERT_EQ(FramePath_Open(&client, &path, &rgb, &camera), 1);
  EXPECT_EQ(path.orientWidth, 320u);
  const std::vector<uint8_t> frame = PatternFrame(320, 240, 8);
  std::vector<uint8_t> out(rgb.ImageSize);
  ASSERT_EQ(FramePath_Process(&path, uint32_t(frame.size()), frame.data(), rgb.ImageSize, out.data()), 1);
  const std::vector<uint8_t> picture = FromBottomUpBgr(out.data(), 320, 240);
  EXPECT_LT(MeanDifference(picture, qdcemu::test_pattern(320, 240, 8, 0, false, true)), 4.0) << "flipped";
  // The white block the camera films at the top left is at the bottom left now (sequence 8 leaves the first
  // block of the number band black).
  EXPECT_GT(picture[(235 * 320 + 4) * 3], 220);
  EXPECT_LT(picture[(4 * 320 + 4) * 3], 40);

  // Switched per frame: mirror on as well now, flip off.
  driver_.flip = 0;
  driver_.mirror = 1;
  ASSERT_EQ(FramePath_Process(&path, uint32_t(frame.size()), frame.data(), rgb.ImageSize, out.data()), 1);
  const std::vector<uint8_t> mirrored = FromBottomUpBgr(out.data(), 320, 240);
  EXPECT_LT(MeanDifference(mirrored, qdcemu::test_pattern(320, 240, 8, 0, true, false)), 4.0);
  EXPECT_GT(mirrored[(4 * 320 + 315) * 3], 220) << "the white block at the top right";
  EXPECT_LT(mirrored[(4 * 320 + 4) * 3], 40);
}

TEST_F(ScriptedProperties, WithoutOrientationSwitchesTheFrameStaysAsFilmed) {
  const VideoFormatRecord camera = SizedFormat(320, 240, 24, kFourccMjpg);
  const VideoFormatRecord rgb = SizedFormat(320, 240, 24, kCompressionRgb);
  ASSERT_EQ(FramePath_Open(&client, &path, &rgb, &camera), 1);
  EXPECT_EQ(path.orientWidth, 0u);
  const std::vector<uint8_t> frame = PatternFrame(320, 240, 3);
  std::vector<uint8_t> out(rgb.ImageSize);
  ASSERT_EQ(FramePath_Process(&path, uint32_t(frame.size()), frame.data(), rgb.ImageSize, out.data()), 1);
  EXPECT_LT(MeanDifference(FromBottomUpBgr(out.data(), 320, 240), qdcemu::test_pattern(320, 240, 3)), 4.0);
}

TEST_F(ScriptedProperties, AScaledPathDecodesAtTheCameraSizeAndWritesTheOutputSizeBackAtClose) {
  const VideoFormatRecord camera = SizedFormat(352, 288, 24, kFourccMjpg);
  const VideoFormatRecord rgb = SizedFormat(320, 240, 24, kCompressionRgb);
  ASSERT_EQ(FramePath_Open(&client, &path, &rgb, &camera), 1);
  EXPECT_EQ(path.scaling, 1u);
  EXPECT_EQ(path.intermediateSize, 304128u);
  const std::vector<uint8_t> frame = PatternFrame(352, 288, 4);
  std::vector<uint8_t> out(rgb.ImageSize);
  ASSERT_EQ(FramePath_Process(&path, uint32_t(frame.size()), frame.data(), rgb.ImageSize, out.data()), 1);
  EXPECT_LT(MeanDifference(FromBottomUpBgr(path.intermediate, 352, 288),
                           qdcemu::test_pattern(352, 288, 4)), 4.0);
  EXPECT_EQ(driver_.lastSizeWrites, 0);
  FramePath_Close(&path);
  EXPECT_EQ(driver_.lastSizeWrites, 1);
  EXPECT_EQ(driver_.lastSize[0], 320u);
  EXPECT_EQ(driver_.lastSize[1], 240u);
}

TEST_F(ScriptedProperties, WithoutTheScalingLibraryAPathThatNeedsScalingCannotOpen) {
  win32::loader::FailLoad("QDCScale");
  const VideoFormatRecord camera = SizedFormat(352, 288, 24, kFourccMjpg);
  const VideoFormatRecord rgb = SizedFormat(320, 240, 24, kCompressionRgb);
  EXPECT_EQ(FramePath_Open(&client, &path, &rgb, &camera), 0);
  EXPECT_EQ(Library_DebugSettings().UserModeErr, LOG_ERROR_SCALER_LOAD);
  win32::loader::ClearFailures();
}

}  // namespace
