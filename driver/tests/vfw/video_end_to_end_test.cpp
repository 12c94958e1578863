// The real driver module on the emulated camera, reached only as the camera library reaches it (setup API,
// CreateFile, overlapped DeviceIoControl): a Video for Windows capture from format negotiation to closing, with
// three frame reads in flight and every frame decoded; a round trip through every writable property; and the
// notifications a registered event receives from the camera's buttons, its lighting status and its removal.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <jpeglib.h>

#include <qdcemu/pattern.h>

#include <platform/machine.h>
#include <platform/pnp_manager.h>
#include <platform/pool.h>
#include <qdc518/properties.h>
#include <usbsim/machine.h>

#include "camera_client.h"

namespace vfw_test {
namespace {

constexpr ULONG kMjpg = 0x47504A4D;
constexpr DWORD kFrameWait = 10000;   // a frame comes every 33 ms; the no-signal frame after 2.5 s
constexpr DWORD kNotifyWait = 10000;

// Decodes a JPEG frame (the bytes after its end marker are the rest of the image-size buffer) to packed RGB, rows
// top to bottom; false when libjpeg cannot read it. The size it has goes to width and height.
bool DecodeFrame(const UCHAR* data, ULONG length, unsigned* width, unsigned* height, std::vector<UCHAR>* rgb = nullptr) {
  struct ErrorTrap {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
  };
  jpeg_decompress_struct info{};
  ErrorTrap trap{};
  info.err = jpeg_std_error(&trap.manager);
  trap.manager.error_exit = [](j_common_ptr common) { std::longjmp(reinterpret_cast<ErrorTrap*>(common->err)->jump, 1); };
  trap.manager.output_message = [](j_common_ptr) {};
  std::vector<UCHAR> pixels;
  if (setjmp(trap.jump) != 0) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, const_cast<UCHAR*>(data), length);
  if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  const size_t stride = size_t{info.output_width} * info.output_components;
  pixels.resize(stride * info.output_height);
  while (info.output_scanline < info.output_height) {
    JSAMPROW rows[1] = {pixels.data() + stride * info.output_scanline};
    jpeg_read_scanlines(&info, rows, 1);
  }
  *width = info.output_width;
  *height = info.output_height;
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  if (rgb != nullptr) *rgb = std::move(pixels);
  return true;
}

// The sequence number the camera's test pattern spells in a frame of the given size, or nothing when the frame
// does not decode at that size.
std::optional<uint32_t> SequenceOf(const UCHAR* data, ULONG length, unsigned width, unsigned height) {
  unsigned w = 0, h = 0;
  std::vector<UCHAR> rgb;
  if (!DecodeFrame(data, length, &w, &h, &rgb) || w != width || h != height) return std::nullopt;
  return qdcemu::read_pattern_sequence(rgb, width, height);
}

class RealCamera : public ::testing::Test {
 protected:
  // The camera as it comes (its firmware takes the driver's patch at the first bring-up).
  virtual qdcemu::Options Camera() { return {}; }

  // Builds a machine whose one device is the camera, then opens a client on it. The interface
  // count is checked first: the client needs a camera that has come up, and the tests count on
  // there being just one.
  void SetUp() override {
    usbsim::machine::Cameras cameras;
    // The call is virtual and SetUp runs after construction, so a derived fixture's override picks
    // the camera the machine starts with.
    cameras.camera = Camera();
    machine_ = std::make_unique<platform::machine::TestMachine>(
        platform::machine::TestMachine::Options{.devices = 0, .more_devices = {usbsim::machine::cameras(cameras)}});
    ASSERT_EQ(CameraInterfacePaths().size(), 1u);
    client_ = std::make_unique<CameraClient>();
    ASSERT_TRUE(client_->valid());
  }
  void TearDown() override {
    // The client goes first, so that its handle closes while the driver is still there to handle
    // it. The pool is counted after the machine is gone, when no block with either of the two tags
    // may be left, whatever the test did.
    client_.reset();
    machine_.reset();
    EXPECT_EQ(platform::pool::outstanding(platform::pool::tag("wfwi")).blocks, 0u);
    EXPECT_EQ(platform::pool::outstanding(platform::pool::tag("vpii")).blocks, 0u);
  }

  // The format most tests open with. The image size is two bytes a pixel plus 608: for 320 x 240
  // that is 153600 + 608 = 154208, which is also the buffer size of each frame read.
  static VideoFormatRecord Mjpeg(uint16_t width, uint16_t height) {
    VideoFormatRecord format{};
    format.Width = width;
    format.Height = height;
    format.BitCount = 24;
    format.Compression = kMjpg;
    format.ImageSize = width * height * 2u + 608;
    format.FramePeriod = 33;
    return format;
  }

  // Declared before client_, so that member destruction, which runs in reverse, also drops the
  // client before the machine.
  std::unique_ptr<platform::machine::TestMachine> machine_;
  std::unique_ptr<CameraClient> client_;
};

TEST_F(RealCamera, ACaptureNegotiatesRunsWithThreeReadsInFlightAndEveryFrameDecodes) {
  FormatRangeRecord range{};
  ASSERT_EQ(client_->GetStreamInfo(0, &range), VFW_STATUS_SUCCESS);
  ASSERT_GE(range.FormatCount, 1);
  EXPECT_EQ(range.DefaultFormat.Compression, kMjpg);

  ULONG id = 0;
  ASSERT_EQ(client_->StreamOpen(range.DefaultFormat, &id), VFW_STATUS_SUCCESS);
  ASSERT_NE(id, 0u);
  {
    // A second handle tries to open a stream while the first one holds the camera. The id starts
    // at 1, so finding 0 afterwards proves that the refusal cleared it.
    CameraClient second;
    ULONG refused = 1;
    EXPECT_EQ(second.StreamOpen(range.DefaultFormat, &refused), VFW_STATUS_TOO_MANY_STREAMS);
    EXPECT_EQ(refused, 0u);
  }

  const VideoFormatRecord wanted = Mjpeg(320, 240);
  // The request is both input and output, so the call works on a copy and wanted stays as the
  // reference for the comparisons and the buffer sizes.
  VideoFormatRecord format = wanted;
  ASSERT_EQ(client_->ProposeFormat(id, &format), VFW_STATUS_SUCCESS);
  EXPECT_EQ(format.Width, 320);
  EXPECT_EQ(format.Height, 240);
  EXPECT_EQ(format.ImageSize, wanted.ImageSize);
  // Starts from the wanted format again, so that SetFormat is tested on the caller's values and
  // not on what the proposal may have written back.
  format = wanted;
  ASSERT_EQ(client_->SetFormat(id, &format), VFW_STATUS_SUCCESS);
  EXPECT_EQ(format.FramePeriod, 33u);

  ASSERT_TRUE(client_->StepTo(id, VFW_STATE_RUN));
  std::vector<std::unique_ptr<FrameRead>> reads;
  for (int i = 0; i < 3; ++i) {
    // The buffer has exactly the negotiated image size, the length each completed read must then
    // report.
    reads.push_back(std::make_unique<FrameRead>(*client_, wanted.ImageSize));
    ASSERT_TRUE(reads.back()->Issue(id));
  }
  // The reads are used in turn, oldest first: frame 4 waits on read 1, the one issued after read
  // 0. As each is issued again once its frame is checked, three are pending whenever the loop
  // comes round.
  for (int frame = 0; frame < 30; ++frame) {
    FrameRead& read = *reads[frame % 3];
    ASSERT_TRUE(read.Wait(kFrameWait)) << "frame " << frame;
    ASSERT_EQ(read.status(), STATUS_SUCCESS) << "frame " << frame;
    ASSERT_EQ(read.result(), VFW_STATUS_SUCCESS) << "frame " << frame;
    EXPECT_EQ(read.delivered(), wanted.ImageSize) << "every frame reports the image size";
    // Both start at zero, so a frame that does not decode fails the size checks too.
    unsigned width = 0, height = 0;
    EXPECT_TRUE(DecodeFrame(read.frame(), read.delivered(), &width, &height)) << "frame " << frame;
    EXPECT_EQ(width, 320u);
    EXPECT_EQ(height, 240u);
    // Issued again only after the decode, because the next frame goes into the same buffer.
    ASSERT_TRUE(read.Issue(id));
  }

  // Stops with all three reads pending, since the loop issued each one again. What result they
  // carry is left open, as a frame may still arrive before the stop; what counts is that none is
  // left without an answer.
  ASSERT_TRUE(client_->StepTo(id, VFW_STATE_STOP));
  for (auto& read : reads) {
    ASSERT_TRUE(read->Wait(kFrameWait));
    EXPECT_NE(read->result(), RESULT_NOT_SET) << "a read the stop ended is answered";
  }
  EXPECT_EQ(client_->StreamClose(id), VFW_STATUS_SUCCESS);
  // The id is dead after the first close, so closing it twice is answered with an error and does
  // no harm to the next open.
  EXPECT_EQ(client_->StreamClose(id), VFW_STATUS_NO_SUCH_STREAM);
  CameraClient next;
  ULONG again = 0;
  EXPECT_EQ(next.StreamOpen(wanted, &again), VFW_STATUS_SUCCESS) << "the camera is free again";
  EXPECT_EQ(next.StreamClose(again), VFW_STATUS_SUCCESS);
}

// The pin asks for the camera's own rate (33 ms a frame; the camera films every 33.3 ms and its frames end on
// the bus's 8 ms completions, or later for a larger picture): with three reads always waiting, every frame the
// camera finishes reaches a read, in order, at both sizes. A frame that came a little after its due time once
// pushed the next due time out by two periods, and the camera's next frame was refused; and a read that found no
// frame took the period due with nothing to give, so the frame coming for it just after was refused.
TEST_F(RealCamera, WithThreeReadsWaitingEveryFrameTheCameraFinishesIsDelivered) {
  auto camera = usbsim::machine::camera(1);
  ASSERT_NE(camera, nullptr);
  UCHAR alternate = 7;  // 1023-byte packets, so that the full size keeps up with the camera's rate
  ASSERT_EQ(client_->Property(IOCTL_VPI_SET_PROPERTY, PROPSETID_USB_PROPERTY_SET, USB_PROPERTY_MAXIMUM_ALTERNATE,
                              {alternate}).result(),
            VFW_STATUS_SUCCESS);
  struct Case {
    uint16_t width, height;
    bool readsBeforeRun;  // as the capture driver issues them; a DirectShow client reads once running
  };
  for (const Case& c : {Case{320, 240, true}, Case{640, 480, true}, Case{320, 240, false}, Case{640, 480, false}}) {
    const uint16_t width = c.width, height = c.height;
    SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height) +
                 (c.readsBeforeRun ? ", reads before RUN" : ", reads after RUN"));
    const VideoFormatRecord format = Mjpeg(width, height);
    ULONG id = 0;
    ASSERT_EQ(client_->StreamOpen(format, &id), VFW_STATUS_SUCCESS);
    ASSERT_TRUE(client_->StepTo(id, VFW_STATE_PAUSE));
    std::vector<std::unique_ptr<FrameRead>> reads;
    const auto issueReads = [&] {
      for (int i = 0; i < 3; ++i) {
        reads.push_back(std::make_unique<FrameRead>(*client_, format.ImageSize));
        ASSERT_TRUE(reads.back()->Issue(id));
      }
    };
    if (c.readsBeforeRun) issueReads();
    // The camera numbers its frames from power-up: the first it finishes from now on is the first of this run.
    uint32_t expected = camera->video_stats().frames_completed;
    ASSERT_TRUE(client_->StepTo(id, VFW_STATE_RUN));
    if (!c.readsBeforeRun) issueReads();
    ASSERT_EQ(reads.size(), 3u);
    std::vector<uint32_t> lost;
    for (int frame = 0; frame < 100; ++frame) {
      FrameRead& read = *reads[frame % 3];
      ASSERT_TRUE(read.Wait(kFrameWait)) << "frame " << frame;
      ASSERT_EQ(read.result(), VFW_STATUS_SUCCESS) << "frame " << frame;
      const std::optional<uint32_t> sequence = SequenceOf(read.frame(), read.delivered(), width, height);
      ASSERT_TRUE(sequence.has_value()) << "frame " << frame << " shows the camera's picture";
      ASSERT_GE(*sequence, expected) << "frames come in the camera's order";
      for (; expected < *sequence; ++expected) lost.push_back(expected);
      expected = *sequence + 1;
      ASSERT_TRUE(read.Issue(id));
    }
    EXPECT_EQ(lost, std::vector<uint32_t>{}) << "camera frames that no waiting read got";
    ASSERT_TRUE(client_->StepTo(id, VFW_STATE_STOP));
    for (auto& read : reads) EXPECT_TRUE(read->Wait(kFrameWait));
    EXPECT_EQ(client_->StreamClose(id), VFW_STATUS_SUCCESS);
  }
}

TEST_F(RealCamera, TheAbortFreesTheCameraFromAnotherHandlesStream) {
  CameraClient owner;
  ULONG id = 0;
  ASSERT_EQ(owner.StreamOpen(Mjpeg(320, 240), &id), VFW_STATUS_SUCCESS);
  ASSERT_TRUE(owner.StepTo(id, VFW_STATE_RUN));
  // The request names no stream and comes from a handle that has none, yet it must end the running
  // stream of the other handle.
  const Reply abort = client_->AbortVfw();
  EXPECT_EQ(abort.status, STATUS_SUCCESS);
  EXPECT_EQ(abort.result(), VFW_STATUS_SUCCESS);
  // The owner is still open but its id no longer names a stream. The open that follows shows that
  // the camera was really released, not just the id.
  EXPECT_EQ(owner.SendVfw(IOCTL_VFW_GET_STATE, id).result(), VFW_STATUS_NO_SUCH_STREAM);
  ULONG mine = 0;
  EXPECT_EQ(client_->StreamOpen(Mjpeg(320, 240), &mine), VFW_STATUS_SUCCESS);
  EXPECT_EQ(client_->StreamClose(mine), VFW_STATUS_SUCCESS);
}

TEST_F(RealCamera, AHandleClosedWithItsStreamRunningGivesTheCameraBack) {
  auto owner = std::make_unique<CameraClient>();
  ULONG id = 0;
  ASSERT_EQ(owner->StreamOpen(Mjpeg(320, 240), &id), VFW_STATUS_SUCCESS);
  ASSERT_TRUE(owner->StepTo(id, VFW_STATE_RUN));
  std::vector<std::unique_ptr<FrameRead>> reads;
  for (int i = 0; i < 3; ++i) {
    reads.push_back(std::make_unique<FrameRead>(*owner, Mjpeg(320, 240).ImageSize));
    ASSERT_TRUE(reads.back()->Issue(id));
  }
  // Closes the handle without destroying the client, because the reads were made from that object
  // and are still to be waited on. No stop and no stream close come first: the driver has to do
  // both when the handle goes.
  owner->Close();
  for (auto& read : reads) EXPECT_TRUE(read->Wait(kFrameWait)) << "every read of the closed handle ends";
  ULONG mine = 0;
  EXPECT_EQ(client_->StreamOpen(Mjpeg(320, 240), &mine), VFW_STATUS_SUCCESS) << "the camera is free";
  EXPECT_EQ(client_->StreamClose(mine), VFW_STATUS_SUCCESS);
  // The frame buffers are let go only now, after the wait on each read.
  reads.clear();
}

// A close whose front-end request finds no memory for its private block must still close the stream: its id and
// stream object go whatever the answer, and a stream left open behind them would point at freed memory (a later
// open would then be refused as too many, and the unplug at the end would read the freed object). Refused at each
// of the close's first allocations in turn, the close either closes the stream or is refused leaving it as it was.
TEST_F(RealCamera, ACloseWithoutMemoryStillClosesItsStream) {
  const ULONG smallBlocks = platform::pool::tag("vUSB");
  for (uint32_t skip = 0; skip < 3; ++skip) {
    SCOPED_TRACE(skip);
    ULONG id = 0;
    ASSERT_EQ(client_->StreamOpen(Mjpeg(320, 240), &id), VFW_STATUS_SUCCESS);
    // A request before the close leaves an internal SRB in the pool, so the close's first small block is its
    // private block.
    ASSERT_EQ(client_->SendVfw(IOCTL_VFW_GET_STATE, id).result(), VFW_STATUS_SUCCESS);
    const uint64_t refusedBefore = platform::pool::outstanding(smallBlocks).failures;
    platform::pool::fail_allocations(smallBlocks, skip, 1, platform::pool::source::lookaside);
    const UCHAR closed = client_->StreamClose(id);
    platform::pool::clear_failures();
    if (skip == 0) {
      EXPECT_GT(platform::pool::outstanding(smallBlocks).failures, refusedBefore);
    }
    if (closed != VFW_STATUS_SUCCESS) {
      EXPECT_EQ(closed, VFW_STATUS_NO_MEMORY);
      EXPECT_EQ(client_->SendVfw(IOCTL_VFW_GET_STATE, id).result(), VFW_STATUS_SUCCESS) << "refused before it was sent";
      ASSERT_EQ(client_->StreamClose(id), VFW_STATUS_SUCCESS);
    }
    EXPECT_EQ(client_->SendVfw(IOCTL_VFW_GET_STATE, id).result(), VFW_STATUS_NO_SUCH_STREAM);
    ULONG again = 0;
    ASSERT_EQ(client_->StreamOpen(Mjpeg(320, 240), &again), VFW_STATUS_SUCCESS) << "the stream really closed";
    ASSERT_EQ(client_->StreamClose(again), VFW_STATUS_SUCCESS);
  }
}

// ---- properties ------------------------------------------------------------------------------------------------

struct WritableRow {
  const char* name;
  GUID set;
  ULONG id;
  std::vector<UCHAR> byDefault;  // the catalogue default, as a read answers it
  std::vector<UCHAR> written;    // a value to write
  std::vector<UCHAR> readBack;   // what a read answers after it
  // Marks the rows whose first word is a level from 0 to 10000; the round trip then also tries
  // values just outside that range.
  bool amplifier;
};

// Lays the words out least significant byte first, whatever the host's order: 7000 is 0x1B58 and
// becomes 58 1B 00 00.
std::vector<UCHAR> Le32(std::initializer_list<uint32_t> words) {
  std::vector<UCHAR> bytes;
  for (uint32_t word : words)
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<UCHAR>(word >> (8 * i)));
  return bytes;
}

// A fixed field of 32 bytes padded with zeros: "Desk" gives four letters and 28 zeros. The text
// may have at most 32 characters, as the copy is not limited to the field.
std::vector<UCHAR> Text32(const char* text) {
  std::vector<UCHAR> bytes(32, 0);
  std::memcpy(bytes.data(), text, std::strlen(text));
  return bytes;
}

// Every row that is not read-only, with the camera closed ("Sensor Frame Rate" needs it open: its own test).
std::vector<WritableRow> WritableRows() {
  // Written and read back differ where the driver does not take a value as it is. Brightness
  // {7000, 1, 1} reads as {7000, 2, 2} and Whitebalance {3000, 2, 3} as {3000, 1, 3}: the level is
  // stored, the other two words stay those of the catalogue. Maximum Alternate 9 is held to 7.
  return {
      {"Camera Name", PROPSETID_H4_PROPERTY_SET, H4_PROPERTY_CAMERA_NAME, Text32(""), Text32("Desk"), Text32("Desk"), false},
      {"Last Image Size", PROPSETID_H4_PROPERTY_SET, H4_PROPERTY_LAST_IMAGE_SIZE, Le32({352, 288}), Le32({320, 240}),
       Le32({320, 240}), false},
      {"Image Flip", PROPSETID_H4_PROPERTY_SET, H4_PROPERTY_IMAGE_FLIP, {0}, {1}, {1}, false},
      {"Image Mirror", PROPSETID_H4_PROPERTY_SET, H4_PROPERTY_IMAGE_MIRROR, {0}, {1}, {1}, false},
      {"50Hz Banding Filter", PROPSETID_H4_PROPERTY_SET, H4_PROPERTY_BANDING_FILTER_50HZ, {0}, {1}, {1}, false},
      {"VFFOV Control", PROPSETID_H4VFW_PROPERTY_SET, H4VFW_PROPERTY_VFFOV_CONTROL, {0}, {3}, {3}, false},
      {"Brightness", PROPSETID_WDM_PROPERTY_SET, WDM_PROPERTY_BRIGHTNESS, Le32({5000, 2, 2}), Le32({7000, 1, 1}),
       Le32({7000, 2, 2}), true},
      {"Contrast", PROPSETID_WDM_PROPERTY_SET, WDM_PROPERTY_CONTRAST, Le32({5000, 2, 2}), Le32({100, 2, 2}),
       Le32({100, 2, 2}), true},
      {"Saturation", PROPSETID_WDM_PROPERTY_SET, WDM_PROPERTY_SATURATION, Le32({5000, 2, 2}), Le32({10000, 2, 2}),
       Le32({10000, 2, 2}), true},
      {"Gamma", PROPSETID_WDM_PROPERTY_SET, WDM_PROPERTY_GAMMA, Le32({5000, 2, 2}), Le32({0, 2, 2}), Le32({0, 2, 2}),
       true},
      {"Sharpness", PROPSETID_WDM_PROPERTY_SET, WDM_PROPERTY_SHARPNESS, Le32({5000, 2, 2}), Le32({2500, 2, 2}),
       Le32({2500, 2, 2}), true},
      {"Whitebalance", PROPSETID_WDM_PROPERTY_SET, WDM_PROPERTY_WHITEBALANCE, Le32({5000, 1, 3}), Le32({3000, 2, 3}),
       Le32({3000, 1, 3}), true},
      {"Allow Corrupt Data", PROPSETID_USB_PROPERTY_SET, USB_PROPERTY_ALLOW_CORRUPT_DATA, {0}, {1}, {1}, false},
      {"Maximum Alternate", PROPSETID_USB_PROPERTY_SET, USB_PROPERTY_MAXIMUM_ALTERNATE, {4}, {9}, {7}, false},
  };
}

// The lengths the property manager takes for a value of size s: s, and s rounded up past the next multiple of 8.
ULONG RoundedLength(size_t size) { return static_cast<ULONG>((size & ~size_t{7}) + 8); }

// Cuts the value out of a reply, behind the header. The buffer must hold at least length bytes
// from the value offset on.
std::vector<UCHAR> ValueOf(const Reply& reply, size_t length) {
  return std::vector<UCHAR>(reply.buffer.begin() + VPI_VALUE_OFFSET, reply.buffer.begin() + VPI_VALUE_OFFSET + length);
}

TEST_F(RealCamera, EveryWritablePropertyRoundTripsAndItsDefaultComesBack) {
  // All rows run on one machine. None disturbs the next, because each ends with its default
  // restored.
  for (const WritableRow& row : WritableRows()) {
    SCOPED_TRACE(row.name);
    const size_t size = row.byDefault.size();
    // The 0xEE filler makes a reply that copied nothing back differ from the defaults, several of
    // which are zero.
    Reply got = client_->Property(IOCTL_VPI_GET_PROPERTY, row.set, row.id, std::vector<UCHAR>(size, 0xEE));
    ASSERT_EQ(got.result(), VFW_STATUS_SUCCESS);
    EXPECT_EQ(ValueOf(got, size), row.byDefault) << "a fresh machine holds the catalogue default";

    EXPECT_EQ(client_->Property(IOCTL_VPI_SET_PROPERTY, row.set, row.id, row.written).result(), VFW_STATUS_SUCCESS);
    got = client_->Property(IOCTL_VPI_GET_PROPERTY, row.set, row.id, std::vector<UCHAR>(size, 0xEE));
    EXPECT_EQ(ValueOf(got, size), row.readBack);

    // The length rule: the row's size or that size rounded past the next multiple of 8, nothing else.
    got = client_->Property(IOCTL_VPI_GET_PROPERTY, row.set, row.id, std::vector<UCHAR>(RoundedLength(size), 0xEE));
    EXPECT_EQ(got.result(), VFW_STATUS_SUCCESS);
    EXPECT_EQ(ValueOf(got, size), row.readBack);
    // One byte more than the size is neither of the two lengths taken: 2 against 1 and 8, 13
    // against 12 and 16, 33 against 32 and 40.
    std::vector<UCHAR> wrong(size + 1, 0x5A);
    got = client_->Property(IOCTL_VPI_SET_PROPERTY, row.set, row.id, wrong);
    EXPECT_EQ(got.result(), VFW_STATUS_FAILURE) << "length " << size + 1;
    EXPECT_EQ(ValueOf(got, size + 1), wrong) << "nothing copied back";

    if (row.amplifier) {
      // The nearest values outside the range at either end; -1 travels as 0xFFFFFFFF. The limits
      // themselves are accepted, as the Gamma row writes 0 and the Saturation row 10000.
      for (int32_t outside : {10001, -1}) {
        got = client_->Property(IOCTL_VPI_SET_PROPERTY, row.set, row.id,
                                Le32({static_cast<uint32_t>(outside), 2, 2}));
        EXPECT_EQ(got.result(), VFW_STATUS_FAILURE) << outside << " is out of range";
      }
      got = client_->Property(IOCTL_VPI_GET_PROPERTY, row.set, row.id, std::vector<UCHAR>(size, 0));
      EXPECT_EQ(ValueOf(got, size), row.readBack) << "a refused value is not stored";
    }

    // The default request carries no value and states length 0, so the restored default has to be
    // fetched with a separate read.
    EXPECT_EQ(client_->Property(IOCTL_VPI_DEFAULT_PROPERTY, row.set, row.id, {}, 0).result(), VFW_STATUS_SUCCESS);
    got = client_->Property(IOCTL_VPI_GET_PROPERTY, row.set, row.id, std::vector<UCHAR>(size, 0xEE));
    EXPECT_EQ(ValueOf(got, size), row.byDefault) << "the default request restores the catalogue default";
  }
}

TEST_F(RealCamera, TheSensorFrameRateRoundTripsWhileTheCameraIsOpen) {
  const GUID& set = PROPSETID_H4_PROPERTY_SET;
  EXPECT_EQ(client_->Property(IOCTL_VPI_SET_PROPERTY, set, H4_PROPERTY_SENSOR_RATE, {2}).result(), VFW_STATUS_FAILURE)
      << "refused while the camera is closed";
  ULONG id = 0;
  ASSERT_EQ(client_->StreamOpen(Mjpeg(320, 240), &id), VFW_STATUS_SUCCESS);
  ASSERT_TRUE(client_->StepTo(id, VFW_STATE_PAUSE));  // the camera opens with the first pause
  // Each rate differs from the one before it, beginning with the default of 1, so a write that did
  // not take effect shows in the read.
  for (UCHAR rate : {UCHAR{2}, UCHAR{4}, UCHAR{1}}) {
    EXPECT_EQ(client_->Property(IOCTL_VPI_SET_PROPERTY, set, H4_PROPERTY_SENSOR_RATE, {rate}).result(),
              VFW_STATUS_SUCCESS);
    const Reply got = client_->Property(IOCTL_VPI_GET_PROPERTY, set, H4_PROPERTY_SENSOR_RATE, {0xEE});
    EXPECT_EQ(got.result(), VFW_STATUS_SUCCESS);
    EXPECT_EQ(ValueOf(got, 1), std::vector<UCHAR>{rate});
  }
  // States two bytes with only one in the buffer. No result is written in this case, so the reply
  // still holds the client's own marker.
  EXPECT_EQ(client_->Property(IOCTL_VPI_SET_PROPERTY, set, H4_PROPERTY_SENSOR_RATE, {2}, 2).result(), RESULT_NOT_SET)
      << "a length beyond the buffer is refused before the property manager";
  // Here the buffer does hold the two bytes stated, so the request gets through to the length
  // rule, which takes 1 or 8 for this property.
  EXPECT_EQ(client_->Property(IOCTL_VPI_SET_PROPERTY, set, H4_PROPERTY_SENSOR_RATE, {4, 0}).result(),
            VFW_STATUS_FAILURE)
      << "a length the property manager does not take";
  // The loop ended on 1, which is also the default. Moving to 4 first makes the restore visible.
  EXPECT_EQ(client_->Property(IOCTL_VPI_SET_PROPERTY, set, H4_PROPERTY_SENSOR_RATE, {4}).result(), VFW_STATUS_SUCCESS);
  EXPECT_EQ(client_->Property(IOCTL_VPI_DEFAULT_PROPERTY, set, H4_PROPERTY_SENSOR_RATE, {}, 0).result(),
            VFW_STATUS_SUCCESS);
  const Reply restored = client_->Property(IOCTL_VPI_GET_PROPERTY, set, H4_PROPERTY_SENSOR_RATE, {0xEE});
  EXPECT_EQ(ValueOf(restored, 1), std::vector<UCHAR>{1}) << "the catalogue default";
  ASSERT_TRUE(client_->StepTo(id, VFW_STATE_STOP));
  EXPECT_EQ(client_->StreamClose(id), VFW_STATUS_SUCCESS);
}

// ---- notifications -------------------------------------------------------------------------------------------

class RealCameraNotifications : public RealCamera {
 protected:
  // A camera that comes up the same way every time (no patch, no mode switch), so the interfaces can go down and
  // come back up.
  qdcemu::Options Camera() override {
    qdcemu::Options options;
    options.firmware_version = {0x04, 0x00};
    options.firmware_level = 4;
    return options;
  }

  // Waits up to the given time; 0 just looks. The events in these tests reset themselves, so a
  // true answer also uses up the signal and a later call sees only a new one.
  static bool Signalled(HANDLE event, DWORD wait = kNotifyWait) { return WaitForSingleObject(event, wait) == WAIT_OBJECT_0; }
  // The interrupt endpoint is read while the camera is open: a paused stream keeps it open.
  void OpenCamera() {
    // The id goes to stream_, so that the test can stop and close the stream itself.
    ASSERT_EQ(client_->StreamOpen(Mjpeg(320, 240), &stream_), VFW_STATUS_SUCCESS);
    ASSERT_TRUE(client_->StepTo(stream_, VFW_STATE_PAUSE));
  }
  ULONG stream_ = 0;
};

TEST_F(RealCameraNotifications, ButtonsAndLightingSetTheEventsRegisteredForThem) {
  HANDLE pressed = CreateEvent(NULL, FALSE, FALSE, NULL);
  HANDLE released = CreateEvent(NULL, FALSE, FALSE, NULL);
  HANDLE dark = CreateEvent(NULL, FALSE, FALSE, NULL);
  // Registered before the camera is opened: a registration belongs to the handle and needs no
  // stream.
  ASSERT_EQ(client_->SetNotify(Guid518Notify, Qdc518ButtonPressed(0), pressed), VFW_STATUS_SUCCESS);
  ASSERT_EQ(client_->SetNotify(Guid518Notify, Qdc518ButtonReleased(0), released), VFW_STATUS_SUCCESS);
  ASSERT_EQ(client_->SetNotify(Guid518Notify, QDC518_NOTIFY_LIGHTING_DARK, dark), VFW_STATUS_SUCCESS);
  OpenCamera();
  auto camera = usbsim::machine::camera(1);
  ASSERT_NE(camera, nullptr);
  camera->press_button(0);
  EXPECT_TRUE(Signalled(pressed)) << "button A pressed";
  EXPECT_FALSE(Signalled(released, 0));
  camera->release_button(0);
  EXPECT_TRUE(Signalled(released)) << "button A released";
  camera->set_lighting(qdcemu::Lighting::Dark);
  EXPECT_TRUE(Signalled(dark)) << "lighting conditions dark";
  EXPECT_FALSE(Signalled(pressed, 0)) << "each event for its own notification";
  // A clear names the event, not the notification, and leaves the registrations of the other two
  // events in place.
  ASSERT_EQ(client_->ClearNotify(pressed), VFW_STATUS_SUCCESS);
  // The lighting change is sent after the button press and serves as a marker: once dark is
  // signalled, the press has been handled too, and a look without waiting at pressed is
  // conclusive. The camera is dark already, so it goes through Ok to make a fresh change.
  camera->press_button(0);
  camera->set_lighting(qdcemu::Lighting::Ok);
  camera->set_lighting(qdcemu::Lighting::Dark);
  EXPECT_TRUE(Signalled(dark)) << "packets after the clear still arrive";
  EXPECT_FALSE(Signalled(pressed, 0)) << "the cleared event is not set";
  ASSERT_TRUE(client_->StepTo(stream_, VFW_STATE_STOP));
  EXPECT_EQ(client_->StreamClose(stream_), VFW_STATUS_SUCCESS);
  for (HANDLE event : {pressed, released, dark}) CloseHandle(event);
}

TEST_F(RealCameraNotifications, ATearDownSignalsTheRemovalNotificationOnceAndForgetsTheRegistrations) {
  HANDLE removal = CreateEvent(NULL, FALSE, FALSE, NULL);
  ASSERT_EQ(client_->SetNotify(GuidH4Notify, H4_NOTIFY_CAMERA_UNPLUG, removal), VFW_STATUS_SUCCESS);
  PDEVICE_OBJECT pdo = usbsim::machine::bus()->pdo(1);
  ASSERT_NE(pdo, nullptr);
  // The stop is asked for before it is made, the order in which Plug and Play does it. The
  // client's handle stays open through both rounds.
  ASSERT_EQ(platform::pnp::query_stop(pdo), STATUS_SUCCESS);
  ASSERT_EQ(platform::pnp::stop(pdo), STATUS_SUCCESS);
  // No waiting: the signal must be there once the stop has returned. The look also resets the
  // event, so the one after the second stop can find only a second signal.
  EXPECT_TRUE(Signalled(removal, 0)) << "the interfaces going down signal the removal notification";
  // Brings the interfaces back, so that the second stop is a full tear-down with the same event
  // still open.
  ASSERT_EQ(platform::pnp::restart(pdo), STATUS_SUCCESS);
  ASSERT_EQ(platform::pnp::query_stop(pdo), STATUS_SUCCESS);
  ASSERT_EQ(platform::pnp::stop(pdo), STATUS_SUCCESS);
  EXPECT_FALSE(Signalled(removal, 0)) << "the registration did not survive the first tear-down";
  // Leaves the device started for the fixture's own tear-down.
  ASSERT_EQ(platform::pnp::restart(pdo), STATUS_SUCCESS);
  CloseHandle(removal);
}

TEST_F(RealCameraNotifications, UnpluggingTheCameraSignalsTheRemovalNotificationAndEndsEveryRegistration) {
  HANDLE removal = CreateEvent(NULL, FALSE, FALSE, NULL);
  HANDLE button = CreateEvent(NULL, FALSE, FALSE, NULL);
  ASSERT_EQ(client_->SetNotify(GuidH4Notify, H4_NOTIFY_CAMERA_UNPLUG, removal), VFW_STATUS_SUCCESS);
  ASSERT_EQ(client_->SetNotify(Guid518Notify, Qdc518ButtonPressed(1), button), VFW_STATUS_SUCCESS);
  // Held across the unplugging, because the same camera is plugged in again further down.
  auto camera = usbsim::machine::camera(1);
  ASSERT_NE(camera, nullptr);
  usbsim::machine::bus()->unplug(1);
  EXPECT_TRUE(Signalled(removal)) << "the removal notification";
  EXPECT_FALSE(Signalled(button, 0));
  client_.reset();  // the library closes its handle on the removal; the stack then goes
  // The bus has to settle and the Plug and Play work has to run out before the interface list is
  // read; sooner, the old path could still be there.
  ASSERT_TRUE(usbsim::machine::bus()->settle());
  platform::pnp::wait_idle();
  EXPECT_TRUE(CameraInterfacePaths().empty());

  // The same camera again: a new device whose removal no longer reaches the old registration.
  ASSERT_EQ(usbsim::machine::bus()->plug(1, camera), STATUS_SUCCESS);
  ASSERT_TRUE(usbsim::machine::bus()->settle());
  platform::pnp::wait_idle();
  client_ = std::make_unique<CameraClient>();
  ASSERT_TRUE(client_->valid());
  OpenCamera();
  // The press and the unplugging on the new device would set the two old events if either
  // registration had survived. The stream is still paused and is left to the removal to end.
  camera->press_button(1);
  usbsim::machine::bus()->unplug(1);
  client_.reset();
  // Only after this can the looks without waiting count as proof that no signal came.
  ASSERT_TRUE(usbsim::machine::bus()->settle());
  platform::pnp::wait_idle();
  EXPECT_FALSE(Signalled(button, 0)) << "the registration went with the first removal";
  EXPECT_FALSE(Signalled(removal, 0));
  CloseHandle(removal);
  CloseHandle(button);
}

}  // namespace
}  // namespace vfw_test
