// The video path on the emulated camera through the real driver (the library's objects linked in): the stream
// client's requests and frame reads, the format list and a format change on an open stream, frames decoded to
// every output and compared with djpeg's decoding of the same frame, scaling to a size the camera does not have
// through the scaling library, the transform plug-in's calls, a missing decoding library, a camera switch and a
// camera unplugged under the client.
#include <gtest/gtest.h>

#include "formats.h"
#include "jpeg_check.h"
#include "frame_path.h"
#include "mjpeg_decoder.h"
#include "services.h"
#include "test_transform.h"
#include "video_property.h"
#include "video_pictures.h"
#include "video_stream_client.h"

#include <qdc518/properties.h>
#include <qdcemu/pattern.h>

#include <platform/handles.h>
#include <platform/machine.h>
#include <platform/pnp_manager.h>
#include <platform/registry_store.h>
#include <usbsim/bus.h>
#include <usbsim/machine.h>
#include <win32/loader.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

using platform::machine::TestMachine;
using video_test::FromBottomUpBgr;
using video_test::MaxDifference;
using video_test::MeanDifference;
using video_test::SizedFormat;

// VideoPlugin puts this path in the registry and also loads it itself. Both must name the same
// file, because the call counts live in the loaded module's globals and are read through the
// fixture's own handle.
constexpr char kPluginPath[] = "C:\\WINDOWS\\SYSTEM32\\VideoTestTransform.dll";

// djpeg's decoding of a frame: packed RGB rows from the top (empty when djpeg refuses it or the size differs).
std::vector<uint8_t> Djpeg(const uint8_t* frame, uint32_t length, unsigned width, unsigned height) {
  return qdcemu::testing::djpeg_rgb(frame, length, width, height);
}

// A bottom-up 5-5-5 bitmap as packed RGB rows from the top.
std::vector<uint8_t> FromBottomUp555(const uint8_t* words, unsigned width, unsigned height) {
  // The source rows are taken as exactly width * 2 bytes with nothing between them, which holds
  // for the 320-pixel rows decoded here (640 bytes, already a multiple of four).
  std::vector<uint8_t> rgb(size_t{width} * height * 3);
  for (unsigned y = 0; y < height; ++y) {
    for (unsigned x = 0; x < width; ++x) {
      uint16_t v;
      // Output row y comes from stored row height - 1 - y, so for 240 rows the top row is read
      // from row 239. The copy avoids reading a 16-bit value through a byte pointer.
      std::memcpy(&v, words + (size_t{height - 1 - y} * width + x) * 2, 2);
      uint8_t* p = &rgb[(size_t{y} * width + x) * 3];
      // Red sits in bits 10 to 14, green in 5 to 9 and blue in 0 to 4. Multiplying before dividing
      // keeps the full range: 31 becomes 255 and 16 becomes 4080 / 31 = 131.
      p[0] = uint8_t(((v >> 10) & 31) * 255 / 31);
      p[1] = uint8_t(((v >> 5) & 31) * 255 / 31);
      p[2] = uint8_t((v & 31) * 255 / 31);
    }
  }
  return rgb;
}

// 'UYVY' or 'YUY2' (studio-range BT.601, rows from the top) as packed RGB.
std::vector<uint8_t> FromYuv(const uint8_t* yuv, unsigned width, unsigned height, bool uyvy) {
  std::vector<uint8_t> rgb(size_t{width} * height * 3);
  // Adding 0.5 before the cast rounds instead of truncating, and the clamp must come before the
  // cast because a double outside 0 to 255 does not convert to a byte in a defined way.
  const auto clamp = [](double v) { return uint8_t(std::clamp(v + 0.5, 0.0, 255.0)); };
  // Four bytes carry two neighbouring pixels, so the loop runs over pairs and ignores row ends.
  // The width has to be even, otherwise a pair would straddle two rows.
  for (size_t pair = 0; pair < size_t{width} * height / 2; ++pair) {
    const uint8_t* q = yuv + pair * 4;
    // UYVY stores U, Y0, V, Y1 and YUY2 stores Y0, U, Y1, V, so the two orders differ only in
    // which bytes of each swapped couple hold brightness and which hold colour.
    const int y0 = uyvy ? q[1] : q[0], y1 = uyvy ? q[3] : q[2];
    const int u = (uyvy ? q[0] : q[1]) - 128, v = (uyvy ? q[2] : q[3]) - 128;
    for (int k = 0; k < 2; ++k) {
      // Studio range puts black at 16 and white at 235: with neutral colour 16 gives 0, and 235
      // gives 1.164 * 219 = 254.9, which rounds to 255. Both pixels of the pair share the same u
      // and v.
      const double y = 1.164 * ((k == 0 ? y0 : y1) - 16);
      uint8_t* p = &rgb[(pair * 2 + k) * 3];
      p[0] = clamp(y + 1.596 * v);
      p[1] = clamp(y - 0.392 * u - 0.813 * v);
      p[2] = clamp(y + 2.017 * u);
    }
  }
  return rgb;
}

// Base fixture for the tests on the emulated machine. The constructor builds the machine with its
// cameras, SetUp starts the library and an unopened client, and most tests then call Stream, open
// `path` and push frames through with Frame and Produce. TearDown undoes it all and checks that no
// handle is left, so a leak in any test shows up there.
class VideoCamera : public ::testing::Test {
 protected:
  // The default devices are switched off, so the cameras asked for here are the ones on the bus.
  // `preload` receives the registry store while the machine is being made, which lets a derived
  // fixture place settings there ahead of SetUp.
  explicit VideoCamera(unsigned cameras = 1, std::function<void(platform::registry::Store&)> preload = nullptr)
      : machine_(std::make_unique<TestMachine>(TestMachine::Options{
            .devices = 0, .preload = preload, .more_devices = {usbsim::machine::cameras({.count = cameras})}})) {}

  void SetUp() override {
    // The cameras are brought up by the plug-and-play work of the new machine. A test that opened
    // one before that work settled could find no device.
    platform::pnp::wait_idle();
    Vpi_Startup();
    CameraNumbers_CreateMutex();
    // The error field outlives a single test, and several tests compare it with one exact code, so
    // it starts from 0 each time.
    Library_DebugSettings().UserModeErr = 0;
    VfwClient_Init(&client);
  }
  // The order runs from user to provider: the read request goes before the client it reads
  // through, the path and client before the library's teardown, and the machine last. Handles are
  // counted only once all of them are gone, as an earlier count would include ones still in use.
  void TearDown() override {
    // Tests that never call Stream or bind a format have no request. For the others a result of 0
    // also proves that no read is outstanding, since freeing a running one gives RESULT_PENDING.
    if (request != nullptr) {
      EXPECT_EQ(FrameRead_Free(request), 0);
    }
    // Some tests have closed the path already and some never opened it. It is value-initialised,
    // and closing it again here covers tests that stopped at a failed assertion.
    FramePath_Close(&path);
    VfwClient_Shutdown(&client, nullptr);
    // A load failure requested by one test would otherwise carry over and make the next test's
    // decoder fail to load.
    win32::loader::ClearFailures();
    Vpi_Teardown();
    CameraNumbers_CloseMutex();
    machine_->shutdown();
    machine_.reset();
    EXPECT_EQ(platform::handles::open_count(), 0u) << "handles left after the client and machine went";
  }

  // The first camera with its stream open for `camera` and running, and a read request for its frames.
  void Stream(const VideoFormatRecord& camera) {
    ASSERT_EQ(VfwClient_OpenCamera(&client, 1, 0, 0, 0), 1u);
    ASSERT_EQ(VfwClient_StreamOpen(&client, &camera), 0);
    ASSERT_EQ(VfwClient_SetFormat(&client, &camera), 0);
    ASSERT_EQ(VfwClient_StepState(&client, nullptr, VFW_STATE_RUN), 1);
    // The request's buffer is sized to the camera format's image size, so a change to a larger
    // format needs a request with a larger capacity, as Format_Apply shows further down.
    ASSERT_EQ(FrameRead_Alloc(&client, &request, camera.ImageSize), 0);
  }

  // The next camera frame.
  std::vector<uint8_t> Frame() {
    uint32_t length = 0;
    uint8_t* data = nullptr;
    const uint8_t result = FrameRead_Sync(request, &length, &data);
    EXPECT_EQ(result, 0);
    if (result != 0 || data == nullptr) return {};
    return std::vector<uint8_t>(data, data + length);
  }

  // One camera frame through the path into an output buffer of `size` bytes; empty when nothing was produced.
  std::vector<uint8_t> Produce(const std::vector<uint8_t>& frame, uint32_t size) {
    std::vector<uint8_t> out(size);
    if (!FramePath_Process(&path, uint32_t(frame.size()), frame.data(), size, out.data())) return {};
    return out;
  }

  // Held by pointer so that TearDown can destroy the machine before it counts the open handles.
  std::unique_ptr<TestMachine> machine_;
  VfwStreamClient client;
  FramePath path{};
  FrameReadRequest* request = nullptr;
};

TEST_F(VideoCamera, TheClientOpensTheCameraAndListsDecodedOutputsBeforeTheCamerasRanges) {
  // Number 0 with the search flag set and both ids 0 accepts any camera. The id query below
  // confirms that number 1 was bound.
  ASSERT_EQ(VfwClient_OpenCamera(&client, 0, 1, 0, 0), 1u);
  EXPECT_NE(client.device, INVALID_HANDLE_VALUE);
  uint32_t number = 0, vendor = 0, product = 0;
  ASSERT_EQ(VfwClient_GetPnPId(&client, &number, &vendor, &product), 0);
  EXPECT_EQ(number, 1u);
  EXPECT_EQ(vendor, qdcemu::kDefaultVendorId);
  EXPECT_EQ(product, qdcemu::kDefaultProductId);

  uint32_t count = 0;
  ASSERT_EQ(Format_Enumerate(&client, &count, nullptr), 0);
  ASSERT_GT(count, 0u);
  ASSERT_EQ(count % 5, 0u) << "every 24-bit MJPEG range gives four decoded outputs and itself";
  const uint32_t ranges = count / 5;
  // One spare entry is offered on purpose. The second call has to lower `room` from count + 1 to
  // the number it really wrote, which a list of exactly the right length could not show.
  std::vector<FormatRangeRecord> list(count + 1);
  uint32_t room = count + 1;
  ASSERT_EQ(Format_Enumerate(&client, &room, list.data()), 0);
  EXPECT_EQ(room, count);
  const uint32_t decodedKinds[][2] = {
      {kCompressionRgb, 24}, {kCompressionRgb, 16}, {kFourccUyvy, 16}, {kFourccYuy2, 16}};
  for (uint32_t r = 0; r < ranges; ++r) {
    // The decoded entries come first, four per range, and the camera's own ranges follow. With 2
    // ranges there are 10 entries: 0 to 3 and 4 to 7 are decoded, and 8 and 9 are the raw ones
    // they belong to.
    const VideoFormatRecord& raw = list[4 * ranges + r].DefaultFormat;
    EXPECT_EQ(raw.Compression, kFourccMjpg) << r;
    EXPECT_EQ(raw.BitCount, 24) << r;
    for (uint32_t n = 0; n < 4; ++n) {
      const VideoFormatRecord& decoded = list[4 * r + n].DefaultFormat;
      EXPECT_EQ(decoded.Compression, decodedKinds[n][0]) << r << " " << n;
      EXPECT_EQ(decoded.BitCount, decodedKinds[n][1]) << r << " " << n;
      EXPECT_EQ(decoded.Width, raw.Width);
      EXPECT_EQ(decoded.Height, raw.Height);
    }
  }

  // The probe opens the stream for the first listed format: 24-bit RGB, served by MJPEG of its size.
  VideoFormatRecord camera{};
  FormatRangeRecord first{};
  // `first` is what the application sees and `camera` is what the device must send for it, so the
  // two differ in compression while their widths agree.
  ASSERT_EQ(VfwClient_OpenStream(&client, 0, 1, &camera, &first), 1);
  EXPECT_NE(client.streamId, 0u);
  EXPECT_EQ(first.DefaultFormat.Compression, kCompressionRgb);
  EXPECT_EQ(first.DefaultFormat.BitCount, 24);
  EXPECT_EQ(camera.Compression, kFourccMjpg);
  EXPECT_EQ(camera.Width, first.DefaultFormat.Width);
  EXPECT_EQ(camera.ImageSize, Format_ImageSize(kFourccMjpg, 24, camera.Width, camera.Height));
  const uint32_t stream = client.streamId;
  EXPECT_EQ(VfwClient_StreamOpen(&client, &camera), 0) << "a client with a stream sends nothing";
  EXPECT_EQ(client.streamId, stream);
}

TEST_F(VideoCamera, TheStreamStepsThroughItsStatesOneAtATime) {
  ASSERT_EQ(VfwClient_OpenCamera(&client, 1, 0, 0, 0), 1u);
  const VideoFormatRecord camera = SizedFormat(320, 240, 24, kFourccMjpg);
  ASSERT_EQ(VfwClient_StreamOpen(&client, &camera), 0);
  // The state starts at 9 so that a query which succeeds without writing its result cannot pass
  // the comparison.
  uint32_t cached = VFW_STATE_STOP, state = 9;
  struct Step {
    uint32_t target;
  } steps[] = {{VFW_STATE_RUN}, {VFW_STATE_PAUSE}, {VFW_STATE_RUN}, {VFW_STATE_STOP}, {VFW_STATE_PAUSE},
               {VFW_STATE_STOP}};
  for (const Step& s : steps) {
    ASSERT_EQ(VfwClient_StepState(&client, &cached, s.target), 1) << s.target;
    EXPECT_EQ(cached, s.target);
    ASSERT_EQ(VfwClient_GetState(&client, &state), 0);
    EXPECT_EQ(state, s.target);
  }
  EXPECT_EQ(VfwClient_QueryState(&client), 0);
  EXPECT_EQ(VfwClient_StreamClose(&client), 0);
  EXPECT_EQ(client.streamId, 0u);
  // The query tells three cases apart in these tests: 0 for a live stream, 1 for no stream and 7
  // for a device that failed.
  EXPECT_EQ(VfwClient_QueryState(&client), 1) << "no stream any more";
}

TEST_F(VideoCamera, DecodedFramesMatchDjpegsDecodingOfTheSameFrame) {
  const VideoFormatRecord camera = SizedFormat(320, 240, 24, kFourccMjpg);
  const VideoFormatRecord rgb = SizedFormat(320, 240, 24, kCompressionRgb);
  Stream(camera);
  ASSERT_EQ(FramePath_Open(&client, &path, &rgb, &camera), 1);
  EXPECT_EQ(path.scaling, 0u);
  uint32_t last = 0;
  for (int i = 0; i < 5; ++i) {
    const std::vector<uint8_t> frame = Frame();
    ASSERT_FALSE(frame.empty());
    EXPECT_EQ(frame.size(), camera.ImageSize) << "the driver delivers the image size";
    const std::vector<uint8_t> out = Produce(frame, rgb.ImageSize);
    // 320 * 240 * 3 = 230400 bytes.
    ASSERT_EQ(out.size(), 230400u);
    const std::vector<uint8_t> expected = Djpeg(frame.data(), uint32_t(frame.size()), 320, 240);
    ASSERT_FALSE(expected.empty()) << "djpeg reads the camera's frame";
    const std::vector<uint8_t> picture = FromBottomUpBgr(out.data(), 320, 240);
    // Two JPEG decoders may round the inverse transform and the colour conversion differently, so
    // a byte may be off by 2. A wrong row order or swapped colours would exceed that by far on the
    // pattern.
    EXPECT_LE(MaxDifference(picture, expected), 2) << "frame " << i;
    const auto sequence = qdcemu::read_pattern_sequence(picture, 320, 240);
    ASSERT_TRUE(sequence.has_value());
    if (i > 0) {
      // The sequence number is read from the picture itself. It has to rise but need not rise by
      // one, because the stream keeps running while a frame is decoded and compared, and frames
      // may be missed.
      EXPECT_GT(*sequence, last) << "frames come in order";
    }
    last = *sequence;
  }
}

TEST_F(VideoCamera, SixteenBitAndYuvOutputsHaveTheirSizesAndThePatternsColours) {
  const VideoFormatRecord camera = SizedFormat(320, 240, 24, kFourccMjpg);
  Stream(camera);
  struct Case {
    VideoFormatRecord output;
    uint32_t size;
  } cases[] = {{SizedFormat(320, 240, 16, kCompressionRgb), 153600},
               {SizedFormat(320, 240, 16, kFourccUyvy), 153600},
               {SizedFormat(320, 240, 16, kFourccYuy2), 153600}};
  // One running stream serves all three outputs. Only the path is closed and reopened in each
  // turn, so every case starts with a fresh decoder while the camera format stays the same.
  for (const Case& c : cases) {
    ASSERT_EQ(c.output.ImageSize, c.size);
    ASSERT_EQ(FramePath_Open(&client, &path, &c.output, &camera), 1);
    EXPECT_EQ(path.orientWidth, 0u) << "only 24-bit output is turned in software";
    const std::vector<uint8_t> frame = Frame();
    ASSERT_FALSE(frame.empty());
    const std::vector<uint8_t> out = Produce(frame, c.size);
    ASSERT_EQ(out.size(), c.size);
    EXPECT_TRUE(Produce(frame, c.size + 1).empty()) << "a buffer of another size gets nothing";
    const std::vector<uint8_t> picture =
        c.output.Compression == kCompressionRgb ? FromBottomUp555(out.data(), 320, 240)
                                               : FromYuv(out.data(), 320, 240, c.output.Compression == kFourccUyvy);
    const std::vector<uint8_t> expected = Djpeg(frame.data(), uint32_t(frame.size()), 320, 240);
    ASSERT_FALSE(expected.empty());
    // A mean is used here because single bytes can be far off at colour edges: 5-bit channels drop
    // three bits each, and the 4:2:2 outputs share one colour between two pixels.
    EXPECT_LT(MeanDifference(picture, expected), 6.0) << std::hex << c.output.Compression;
    EXPECT_TRUE(qdcemu::read_pattern_sequence(picture, 320, 240).has_value());
    // The white block at the top left, on the black band.
    EXPECT_GT(picture[(4 * 320 + 4) * 3], 220);
    EXPECT_LT(picture[(4 * 320 + 100) * 3], 40);
    FramePath_Close(&path);
  }
  // The code left behind comes from the deliberate size + 1 calls in the loop, since SetUp had
  // cleared the field.
  EXPECT_EQ(Library_DebugSettings().UserModeErr, LOG_ERROR_FRAME_SIZE);
}

TEST_F(VideoCamera, ASizeTheCameraDoesNotHaveIsScaledByTheScalingLibrary) {
  const VideoFormatRecord camera = SizedFormat(320, 240, 24, kFourccMjpg);
  const VideoFormatRecord output = SizedFormat(400, 300, 24, kCompressionRgb);
  Stream(camera);
  // The camera has no 400 by 300 MJPEG, so the path decodes at 320 by 240 into its intermediate
  // buffer (230400 bytes) and scales from there to 400 * 300 * 3 = 360000 bytes.
  ASSERT_EQ(FramePath_Open(&client, &path, &output, &camera), 1);
  ASSERT_EQ(path.scaling, 1u);
  EXPECT_EQ(path.intermediateSize, 230400u);
  const std::vector<uint8_t> frame = Frame();
  const std::vector<uint8_t> out = Produce(frame, output.ImageSize);
  ASSERT_EQ(out.size(), 360000u);

  // The decoded picture is djpeg's, and the output is what the scaling library makes of it.
  const std::vector<uint8_t> expected = Djpeg(frame.data(), uint32_t(frame.size()), 320, 240);
  // The intermediate buffer still holds the last decoded picture. Checking it apart from the
  // output shows whether a mismatch comes from decoding or from scaling, and it has to happen
  // while the path is open.
  EXPECT_LE(MaxDifference(FromBottomUpBgr(path.intermediate, 320, 240), expected), 2);
  HMODULE scaler = LoadLibraryA("QDCScale.dll");
  ASSERT_NE(scaler, nullptr);
  auto open = reinterpret_cast<QDCSCALE_HANDLE_OPEN_PROC>(GetProcAddress(scaler, "QDCScaleHandleOpen"));
  auto process = reinterpret_cast<QDCSCALE_PROCESS_PROC>(GetProcAddress(scaler, "QDCScaleProcess"));
  auto close = reinterpret_cast<QDCSCALE_HANDLE_CLOSE_PROC>(GetProcAddress(scaler, "QDCScaleHandleClose"));
  QDCSCALE_HANDLE context = nullptr;
  ASSERT_EQ(open(&context, 320, 240, 400, 300), 0);
  std::vector<uint8_t> scaled(360000);
  // The library is run directly on the same intermediate picture, so the path's output must match
  // byte for byte with no tolerance.
  ASSERT_EQ(process(&context, path.intermediate, 230400, scaled.data(), 360000), 0);
  close(&context);
  FreeLibrary(scaler);
  EXPECT_EQ(out, scaled);
  EXPECT_TRUE(Produce(frame, 360001).empty()) << "the scaler takes only the output size";
}

TEST_F(VideoCamera, WithoutTheDecodingLibraryOnlyPassthroughWorks) {
  // The failure is set before the path opens, because opening the path is what loads the decoder.
  // The stream itself does not depend on it and still starts.
  win32::loader::FailLoad("picn20");
  const VideoFormatRecord camera = SizedFormat(320, 240, 24, kFourccMjpg);
  const VideoFormatRecord rgb = SizedFormat(320, 240, 24, kCompressionRgb);
  Stream(camera);
  EXPECT_EQ(FramePath_Open(&client, &path, &rgb, &camera), 0);
  EXPECT_EQ(Library_DebugSettings().UserModeErr, LOG_ERROR_DECODER_LOAD);
  FramePath_Close(&path);
  // Giving the camera's format as the output too selects passthrough, which copies the frame
  // without decoding and so opens even though the decoder cannot load.
  ASSERT_EQ(FramePath_Open(&client, &path, &camera, &camera), 1);
  EXPECT_EQ(path.decoder.passthrough, 1u);
  const std::vector<uint8_t> frame = Frame();
  const std::vector<uint8_t> out = Produce(frame, camera.ImageSize);
  EXPECT_EQ(out, frame) << "MJPEG output is the camera's frame";
}

TEST_F(VideoCamera, AReadStillRunningIsNeitherFreedNorIssuedAgain) {
  const VideoFormatRecord camera = SizedFormat(320, 240, 24, kFourccMjpg);
  Stream(camera);
  uint32_t cached = VFW_STATE_RUN;
  // `cached` has to hold the true current state, because the client works out its steps from it.
  // Stream left the stream running without filling in a cached value.
  ASSERT_EQ(VfwClient_StepState(&client, &cached, VFW_STATE_PAUSE), 1);
  // Paused, the driver holds reads: the single-frame read times out and stays outstanding.
  uint32_t length = 0;
  uint8_t* data = nullptr;
  EXPECT_NE(FrameRead_Sync(request, &length, &data), 0);
  EXPECT_EQ(request->idle, 0u);
  EXPECT_EQ(FrameRead_GetLength(request, &length), RESULT_PENDING);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(FrameRead_GetData(request, &data), RESULT_PENDING);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(FrameRead_Free(request), RESULT_PENDING) << "the record stays while its read runs";
  // The next single frame waits for the old read, and gives up while it still runs without issuing the record.
  EXPECT_EQ(FrameRead_Sync(request, &length, &data), RESULT_PENDING);
  ASSERT_EQ(VfwClient_StepState(&client, &cached, VFW_STATE_RUN), 1);
  // Frame first lets the old read finish and then issues a new one. That leaves the request idle,
  // which TearDown relies on when it expects the free to return 0.
  EXPECT_FALSE(Frame().empty()) << "once the old read is in, the next one brings a frame";
}

// ---- Format changes ------------------------------------------------------------------------------------------

TEST_F(VideoCamera, AFormatChangeOnARunningStreamReopensThePathAndRestoresTheState) {
  const VideoFormatRecord camera320 = SizedFormat(320, 240, 24, kFourccMjpg);
  Stream(camera320);
  VideoFormatRecord cameraFormat = camera320;
  const VideoFormatRecord rgb320 = SizedFormat(320, 240, 24, kCompressionRgb);
  ASSERT_EQ(FramePath_Open(&client, &path, &rgb320, &camera320), 1);
  uint32_t cached = VFW_STATE_RUN;

  // The last argument is the wanted output, compared with the output and camera formats now in
  // use: the same 320 by 240 RGB gives 0 and the 640 by 480 one gives 1.
  EXPECT_EQ(Format_Differs(&client, &rgb320, &camera320, &rgb320), 0);
  const VideoFormatRecord rgb640 = SizedFormat(640, 480, 24, kCompressionRgb);
  EXPECT_EQ(Format_Differs(&client, &rgb320, &camera320, &rgb640), 1);
  // The path, camera format, request and cached state are all passed by address because the change
  // touches each of them: the path reopens for the new size, the request needs a larger buffer,
  // and the stream has to end in the state it had before, here running.
  ASSERT_EQ(Format_Apply(&client, &path, &rgb640, &cameraFormat, &request, &cached), 0u);
  EXPECT_EQ(cameraFormat.Width, 640);
  EXPECT_EQ(cameraFormat.Compression, kFourccMjpg);
  EXPECT_EQ(cameraFormat.ImageSize, 615008u);
  EXPECT_EQ(request->capacity, 615008u);
  EXPECT_EQ(cached, VFW_STATE_RUN);
  uint32_t state = 0;
  ASSERT_EQ(VfwClient_GetState(&client, &state), 0);
  EXPECT_EQ(state, VFW_STATE_RUN);
  // 640 * 480 * 3 = 921600 bytes. Reading a pattern number from the result shows that the new path
  // and the new request work together, beyond the sizes being right.
  const std::vector<uint8_t> out = Produce(Frame(), 921600);
  ASSERT_EQ(out.size(), 921600u);
  EXPECT_TRUE(qdcemu::read_pattern_sequence(FromBottomUpBgr(out.data(), 640, 480), 640, 480).has_value());

  // A size off the camera's grid is refused by the camera and changes nothing.
  const VideoFormatRecord odd = SizedFormat(333, 222, 8, kFourccQdcx);
  EXPECT_EQ(Format_Apply(&client, &path, &odd, &cameraFormat, &request, &cached), uint32_t{DV_ERR_NOTSUPPORTED});
  EXPECT_EQ(cameraFormat.Width, 640);
  EXPECT_EQ(request->capacity, 615008u);
}

TEST_F(VideoCamera, TheFormatMessageSetsAndGetsTheChannelsFormat) {
  const VideoFormatRecord camera320 = SizedFormat(320, 240, 24, kFourccMjpg);
  Stream(camera320);
  VideoFormatRecord output = SizedFormat(320, 240, 24, kCompressionRgb);
  VideoFormatRecord camera = camera320;
  ASSERT_EQ(FramePath_Open(&client, &path, &output, &camera), 1);
  uint32_t cached = VFW_STATE_RUN;
  // The channel holds pointers to this test's own variables, so a set message shows its effect
  // directly in `output`, `camera` and `request`, and these must outlive the channel.
  FormatChannel channel{&client, &path, &output, &camera, &request, &cached, 0};
  uint8_t header[40] = {};
  const int32_t fields[] = {40, 640, 480};
  // The bytes follow the BITMAPINFOHEADER layout: header size, width and height at 0, 4 and 8,
  // planes at 12, bit count at 14, compression at 16 and image size at 20.
  std::memcpy(header, fields, sizeof fields);
  header[12] = 1;
  header[14] = 16;
  const uint32_t yuy2 = kFourccYuy2;
  std::memcpy(header + 16, &yuy2, 4);  // biSizeImage left 0
  DWORD returned = 0;
  VIDEOCONFIGPARMS params{&returned, header, sizeof header, nullptr, 0};
  ASSERT_EQ(Format_ConfigureMessage(&channel, VIDEO_CONFIGURE_SET, &params), 0u);
  EXPECT_EQ(output.Compression, kFourccYuy2);
  // At two bytes per pixel, 640 * 480 * 2 = 614400.
  EXPECT_EQ(output.ImageSize, 614400u) << "a size of 0 comes from the size table";
  EXPECT_EQ(camera.ImageSize, 615008u);
  const std::vector<uint8_t> out = Produce(Frame(), output.ImageSize);
  EXPECT_EQ(out.size(), 614400u) << "frames decode at the computed size";

  uint8_t back[40];
  params.lpData1 = back;
  // The same parameter block is reused with only the data pointer changed, so the length is still
  // 40. Reading offset 20 shows that the computed size is reported back, not the 0 that was sent.
  ASSERT_EQ(Format_ConfigureMessage(&channel, VIDEO_CONFIGURE_GET, &params), 0u);
  uint32_t size = 0;
  std::memcpy(&size, back + 20, 4);
  EXPECT_EQ(size, 614400u);
  EXPECT_EQ(back[14], 16);
}

// ---- The transform plug-in -------------------------------------------------------------------------------------

class VideoPlugin : public VideoCamera {
 protected:
  // The lambda captures the pointer, not the text, so the string must live until the machine has
  // been built. The literals and constants passed by these fixtures do.
  explicit VideoPlugin(const char* value = kPluginPath)
      : VideoCamera(1, [value](platform::registry::Store& s) {
          const std::string key = std::string("\\Registry\\Machine\\") + kCameraKey;
          s.create_key(key, true);
          const std::u16string wide(value, value + std::strlen(value) + 1);  // the store keeps UTF-16 text
          // The length is in bytes and includes the terminator: a 3-character name is 4 units and
          // so 8 bytes.
          s.set_value(key, kValueTransformDll, platform::registry::kTypeSz, wide.data(), wide.size() * 2);
        }) {}

  void SetUp() override {
    VideoCamera::SetUp();
    // This loads the real plug-in whatever the registry names, so tests with a missing path can
    // still read the counts. The extra reference keeps the module and its globals in place after
    // the path lets go of it.
    plugin_ = LoadLibraryA(kPluginPath);
    ASSERT_NE(plugin_, nullptr);
    get_ = reinterpret_cast<TEST_TRANSFORM_GET_PROC>(GetProcAddress(plugin_, "TestTransform_Get"));
    reset_ = reinterpret_cast<TEST_TRANSFORM_RESET_PROC>(GetProcAddress(plugin_, "TestTransform_Reset"));
    ASSERT_NE(get_, nullptr);
    ASSERT_NE(reset_, nullptr);
    // The record and the answer are globals of the module, so both are set to known values before
    // a test opens a path.
    reset_(kTransformAnswer);
  }
  void TearDown() override {
    // The base teardown closes the path, which may still call the plug-in, so the fixture's
    // reference is released only afterwards.
    VideoCamera::TearDown();
    FreeLibrary(plugin_);
  }
  TestTransformCalls Calls() {
    TestTransformCalls calls;
    get_(&calls);
    return calls;
  }

  HMODULE plugin_ = nullptr;
  TEST_TRANSFORM_GET_PROC get_ = nullptr;
  TEST_TRANSFORM_RESET_PROC reset_ = nullptr;
};

TEST_F(VideoPlugin, ThePluginGreetedWithTheTextGetsEveryFinishedFrame) {
  const VideoFormatRecord camera = SizedFormat(320, 240, 24, kFourccMjpg);
  const VideoFormatRecord yuy2 = SizedFormat(320, 240, 16, kFourccYuy2);
  Stream(camera);
  ASSERT_EQ(FramePath_Open(&client, &path, &yuy2, &camera), 1);
  EXPECT_EQ(path.pluginLoaded, 1u);
  EXPECT_EQ(path.scaling, 0u);
  TestTransformCalls calls = Calls();
  EXPECT_EQ(calls.initialise, 1);
  EXPECT_STREQ(calls.greeting, kTransformGreeting);

  const std::vector<uint8_t> frame = Frame();
  const std::vector<uint8_t> out = Produce(frame, yuy2.ImageSize);
  ASSERT_FALSE(out.empty());
  calls = Calls();
  EXPECT_EQ(calls.transform, 1);
  // The length is that of the finished YUY2 frame, 320 * 240 * 2 = 153600, not that of the MJPEG
  // frame that came in.
  EXPECT_EQ(calls.length, 153600u);
  EXPECT_EQ(calls.descriptor.compression, kFourccYuy2);
  EXPECT_EQ(calls.descriptor.bitCount, 16u);
  EXPECT_EQ(calls.descriptor.width, 320u);
  EXPECT_EQ(calls.descriptor.height, 240u);
  // The plug-in marked the frame: the first three bytes inverted, the rest as decoded.
  MjpgDecoder plain{};
  ASSERT_EQ(MjpgDec_Open(&plain, &yuy2, &camera), 1);
  std::vector<uint8_t> decoded(yuy2.ImageSize);
  ASSERT_EQ(MjpgDec_Decode(&plain, uint32_t(frame.size()), frame.data(), yuy2.ImageSize, decoded.data()), 1);
  MjpgDec_Close(&plain);
  // The complement is computed as an int, so ~0x10 would be negative; the cast brings it back to
  // the byte 0xEF that the plug-in stores.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(out[i], uint8_t(~decoded[i]));
  EXPECT_TRUE(std::equal(out.begin() + 3, out.end(), decoded.begin() + 3));

  EXPECT_TRUE(Produce(frame, yuy2.ImageSize + 2).empty());
  EXPECT_EQ(Calls().transform, 1) << "a frame that was not produced is not handed over";
  FramePath_Close(&path);
  // The count can be read after the close because the fixture's own reference keeps the module
  // loaded.
  EXPECT_EQ(Calls().terminate, 1);
}

TEST_F(VideoPlugin, APluginWithAnotherAnswerIsLetGoAndFramesPassUnchanged) {
  // XOR with a mask that is not zero always gives a different value, so the answer cannot match.
  // It has to be set before the path opens, when the greeting is sent.
  reset_(kTransformAnswer ^ 0x20202020u);
  const VideoFormatRecord camera = SizedFormat(320, 240, 24, kFourccMjpg);
  Stream(camera);
  ASSERT_EQ(FramePath_Open(&client, &path, &camera, &camera), 1);
  EXPECT_EQ(path.pluginLoaded, 0u);
  EXPECT_EQ(path.plugin, nullptr);
  EXPECT_EQ(Calls().initialise, 1);
  const std::vector<uint8_t> frame = Frame();
  EXPECT_EQ(Produce(frame, camera.ImageSize), frame);
  FramePath_Close(&path);
  const TestTransformCalls calls = Calls();
  EXPECT_EQ(calls.transform, 0);
  // A plug-in that was greeted but refused is released without a Terminate call, so Initialise and
  // Terminate are paired only for accepted plug-ins.
  EXPECT_EQ(calls.terminate, 0);
}

// A bare file name is looked for only beside the library and in the system folder, where this one lies.
class VideoPluginByName : public VideoPlugin {
 protected:
  VideoPluginByName() : VideoPlugin(kTestTransformFile) {}
};

TEST_F(VideoPluginByName, ABareNameIsFoundInTheSystemFolder) {
  const VideoFormatRecord camera = SizedFormat(320, 240, 24, kFourccMjpg);
  Stream(camera);
  ASSERT_EQ(FramePath_Open(&client, &path, &camera, &camera), 1);
  EXPECT_EQ(path.pluginLoaded, 1u);
}

class VideoPluginMissing : public VideoPlugin {
 protected:
  VideoPluginMissing() : VideoPlugin("C:\\nowhere\\transform.dll") {}
};

TEST_F(VideoPluginMissing, APathThatDoesNotLoadLeavesNoPluginAndNoError) {
  const VideoFormatRecord camera = SizedFormat(320, 240, 24, kFourccMjpg);
  Stream(camera);
  // A plug-in is optional: the path opens with the same result of 1 whether or not the registered
  // file loads.
  ASSERT_EQ(FramePath_Open(&client, &path, &camera, &camera), 1);
  EXPECT_EQ(path.pluginLoaded, 0u);
  // The fixture has the real plug-in loaded all the same, so a count of 0 shows that the path did
  // not fall back to it.
  EXPECT_EQ(Calls().initialise, 0);
}

// ---- Two cameras, and a camera that goes --------------------------------------------------------------------------

class VideoTwoCameras : public VideoCamera {
 protected:
  VideoTwoCameras() : VideoCamera(2) {}
};

TEST_F(VideoTwoCameras, ASwitchBindsTheOtherCameraAndItsFirstFormat) {
  ASSERT_EQ(VfwClient_OpenCamera(&client, 1, 0, 0, 0), 1u);
  VideoFormatRecord camera{}, output{};
  FormatRangeRecord range{};
  ASSERT_EQ(VfwClient_OpenStream(&client, 0, 1, &camera, &range), 1);
  // Stream is not used here, so `request` is still null and the path unopened. This call fills in
  // the output, the path and the request from the listed range.
  ASSERT_EQ(Channel_BindFormat(&client, &range, &output, &path, &camera, &request), 1);
  EXPECT_EQ(output.Compression, kCompressionRgb);
  uint32_t cached = VFW_STATE_STOP;

  // This differs from the new camera's first listed format in size, depth and compression, so the
  // checks below can pass only if the switch really replaced it.
  output = SizedFormat(160, 120, 16, kFourccUyvy);  // what the application had chosen for the first camera
  ASSERT_EQ(Format_SwitchCamera(&client, 2, &path, &output, &camera, &request, &cached), 1);
  EXPECT_EQ(client.camera, 2u);
  EXPECT_EQ(request->client, &client);
  EXPECT_EQ(output.Compression, kCompressionRgb) << "the new camera's first listed format";
  EXPECT_EQ(output.BitCount, 24);
  EXPECT_EQ(cached, VFW_STATE_STOP);
  // The switch keeps the stopped state, so the stream has to be set running before a frame can be
  // read from the second camera.
  ASSERT_EQ(VfwClient_StepState(&client, &cached, VFW_STATE_RUN), 1);
  const std::vector<uint8_t> out = Produce(Frame(), output.ImageSize);
  EXPECT_EQ(out.size(), output.ImageSize);

  // The failed switch gets the same live objects as the successful one, and the camera number must
  // still be 2 afterwards.
  EXPECT_EQ(Format_SwitchCamera(&client, 7, &path, &output, &camera, &request, &cached), 0) << "no camera 7";
  EXPECT_EQ(client.camera, 2u) << "a failed switch keeps the channel as it was";
}

TEST_F(VideoTwoCameras, ASearchByIdsFindsTheFirstMatchingCamera) {
  EXPECT_EQ(VfwClient_OpenCamera(&client, 1, 1, qdcemu::kDefaultVendorId, qdcemu::kDefaultProductId), 1u);
  VfwClient_Close(&client);
  // All emulated cameras carry the same default ids, so the starting number decides: a search from
  // 1 stops at 1 and a search from 2 stops at 2.
  EXPECT_EQ(VfwClient_OpenCamera(&client, 2, 1, qdcemu::kDefaultVendorId, qdcemu::kDefaultProductId), 2u);
  VfwClient_Close(&client);
  EXPECT_EQ(VfwClient_OpenCamera(&client, 1, 1, 0x1234, 0x5678), 0u);
  EXPECT_EQ(client.device, INVALID_HANDLE_VALUE);
  EXPECT_EQ(client.camera, 0u);
}

TEST_F(VideoCamera, AnUnpluggedCameraClosesTheClientAndAReopenWorksAfterReplug) {
  const VideoFormatRecord camera = SizedFormat(320, 240, 24, kFourccMjpg);
  Stream(camera);
  ASSERT_FALSE(Frame().empty());
  // Holding the device keeps the emulated camera alive while it is off the bus, so the very same
  // one can be plugged in again.
  std::shared_ptr<qdcemu::Camera> device = usbsim::machine::camera(1);
  usbsim::machine::bus()->unplug(1);
  // The removal has to be fully processed before the read, otherwise the driver might still answer
  // for the old device.
  platform::pnp::wait_idle();
  uint32_t length = 0;
  uint8_t* data = nullptr;
  EXPECT_NE(FrameRead_Sync(request, &length, &data), 0);
  EXPECT_EQ(VfwClient_QueryState(&client), 7) << "the device failed";
  EXPECT_EQ(client.device, INVALID_HANDLE_VALUE);
  EXPECT_NE(client.camera, 0u) << "number and stream are kept for the reopen";
  EXPECT_EQ(VfwClient_Reopen(&client, 1, &camera), 0) << "no camera yet";

  ASSERT_EQ(usbsim::machine::bus()->plug(1, device), STATUS_SUCCESS);
  platform::pnp::wait_idle();
  ASSERT_EQ(VfwClient_Reopen(&client, 1, &camera), 1);
  // Reopening brings back the device and the stream but not the running state, so the state is set
  // again. The request allocated before the unplug is then used as it is.
  ASSERT_EQ(VfwClient_StepState(&client, nullptr, VFW_STATE_RUN), 1);
  EXPECT_FALSE(Frame().empty());
}

}  // namespace
