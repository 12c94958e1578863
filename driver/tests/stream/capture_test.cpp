// End to end on the emulated camera, the whole driver running: the companion's capture client negotiates
// 320 x 240 MJPG, runs the stream, reads 60 frames that libjpeg decodes at that size with increasing time
// stamps and counts that account for every period, then stops and closes; a camera that goes silent ends the
// waiting reads with empty frames; a surprise removal mid-stream completes every read once and the removal
// finishes, and reads the stream answers at once without a frame end the client's reading with their failure; a
// system sleep is refused while the stream is open, and a sleep and wake without one takes the
// interfaces down and up.
#include <gtest/gtest.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <memory>
#include <vector>

#include <jpeglib.h>

#include <ks/capture_client.h>
#include <platform/machine.h>
#include <platform/pnp_manager.h>
#include <platform/pool.h>
#include <qdc518/device_interface.h>
#include <qdc518/properties.h>
#include <qdcemu/camera.h>
#include <usbsim/machine.h>

#include "device_extension.h"
#include "driver_shell.h"
#include "registry.h"
#include "stream.h"
#include "stream_data.h"

namespace {

constexpr ULONG kWait = 10000;

struct Picture {
  bool ok = false;
  unsigned width = 0, height = 0;
};

struct JpegError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  int warnings = 0;
};

// Decodes a whole JPEG picture; ok only without error or warning.
Picture Decode(const std::vector<UCHAR>& bytes) {
  Picture picture;
  jpeg_decompress_struct decoder;
  JpegError error;
  decoder.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = [](j_common_ptr info) { std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1); };
  error.manager.emit_message = [](j_common_ptr info, int level) {
    if (level < 0) ++reinterpret_cast<JpegError*>(info->err)->warnings;
  };
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&decoder);
    return picture;
  }
  jpeg_create_decompress(&decoder);
  jpeg_mem_src(&decoder, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&decoder, TRUE);
  jpeg_start_decompress(&decoder);
  std::vector<JSAMPLE> row(decoder.output_width * decoder.output_components);
  while (decoder.output_scanline < decoder.output_height) {
    JSAMPROW rows[1] = {row.data()};
    jpeg_read_scanlines(&decoder, rows, 1);
  }
  picture.width = decoder.output_width;
  picture.height = decoder.output_height;
  jpeg_finish_decompress(&decoder);
  jpeg_destroy_decompress(&decoder);
  picture.ok = error.warnings == 0;
  return picture;
}

// The JPEG picture at the start of a delivered frame: the frame is the image size long, the picture ends with
// its end marker.
std::vector<UCHAR> PictureOf(const ks::CapturedFrame& frame) {
  const std::vector<UCHAR>& d = frame.data;
  for (size_t i = 2; i + 1 < d.size(); ++i)
    if (d[i] == 0xFF && d[i + 1] == 0xD9) return std::vector<UCHAR>(d.begin(), d.begin() + i + 2);
  return d;
}

class Capture : public ::testing::Test {
 protected:
  static NTSTATUS NTAPI Entry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    return Driver_Entry(driver, registryPath);
  }

  void Boot(qdcemu::Options camera = {}) {
    usbsim::machine::Cameras cameras;
    cameras.camera = camera;
    cameras.driver_entry = Entry;
    platform::machine::TestMachine::Options options;
    options.devices = 0;
    options.more_devices.push_back(usbsim::machine::cameras(cameras));
    machine_ = std::make_unique<platform::machine::TestMachine>(options);
    PDEVICE_OBJECT pdo = usbsim::machine::bus()->pdo(1);
    ASSERT_NE(pdo, nullptr);
    fdo_ = platform::pnp::top_device(pdo);
    ASSERT_NE(fdo_, nullptr);
    companion_ = std::make_unique<ks::StreamCompanion>(fdo_);
    ASSERT_EQ(companion_->Bind(), STATUS_SUCCESS);
  }

  void TearDown() override {
    client_.reset();
    companion_.reset();
    if (fdo_ != nullptr) ObDereferenceObject(fdo_);
    machine_.reset();
    for (ULONG tag : {platform::pool::tag("strm"), platform::pool::tag("srbi"), platform::pool::tag("stda"),
                      platform::pool::tag("frm ")})
      EXPECT_EQ(platform::pool::outstanding(tag).blocks, 0u) << platform::pool::tag_name(tag);
  }

  DeviceExtension* Ext() { return DeviceExtensionOf(fdo_); }
  qdcemu::Camera& Camera() { return *usbsim::machine::camera(1); }

  ks::CaptureClient& Client() {
    if (!client_) client_ = std::make_unique<ks::CaptureClient>(*companion_, kWait);
    return *client_;
  }

  // Opens 320 x 240 MJPG and runs it.
  void StartCapture() {
    ASSERT_EQ(Client().Open({320, 240, KsFourcc('M', 'J', 'P', 'G')}), STATUS_SUCCESS);
    ASSERT_EQ(Client().Run(), STATUS_SUCCESS);
  }

  ULONG CameraChange() {
    ULONG value = 0;
    Registry_Read(QDC518_CAMERA_CHANGE_KEY, QDC518_CAMERA_CHANGE_VALUE, &value);
    return value;
  }

  NTSTATUS System(UCHAR minor, SYSTEM_POWER_STATE state) {
    POWER_STATE power;
    power.SystemState = state;
    return platform::pnp::power_request(Ext()->PhysicalDeviceObject, minor, SystemPowerState, power);
  }

  static void Sleep(ULONG milliseconds) {
    LARGE_INTEGER wait;
    wait.QuadPart = -LONGLONG(milliseconds) * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &wait);
  }

  std::unique_ptr<platform::machine::TestMachine> machine_;
  PDEVICE_OBJECT fdo_ = nullptr;
  std::unique_ptr<ks::StreamCompanion> companion_;
  std::unique_ptr<ks::CaptureClient> client_;
};

TEST_F(Capture, SixtyFramesOfThreeTwentyByTwoFortyMjpegDecodeInOrder) {
  Boot();
  StartCapture();
  const KS_DATAFORMAT_VIDEOINFOHEADER& format = Client().Format();
  EXPECT_EQ(format.VideoInfoHeader.bmiHeader.biWidth, 320);
  EXPECT_EQ(format.VideoInfoHeader.bmiHeader.biHeight, 240);
  EXPECT_EQ(format.VideoInfoHeader.bmiHeader.biSizeImage, 154208u);
  std::vector<ks::CapturedFrame> frames;
  ASSERT_EQ(Client().Read(60, &frames), STATUS_SUCCESS);
  ASSERT_EQ(Client().Stop(), STATUS_SUCCESS);
  ASSERT_EQ(Client().Close(), STATUS_SUCCESS);

  ASSERT_EQ(frames.size(), 60u);
  for (size_t i = 0; i < frames.size(); ++i) {
    const ks::CapturedFrame& frame = frames[i];
    ASSERT_EQ(frame.status, STATUS_SUCCESS) << "frame " << i;
    EXPECT_EQ(frame.data.size(), 154208u) << "every frame reports the image size";
    const Picture picture = Decode(PictureOf(frame));
    EXPECT_TRUE(picture.ok) << "frame " << i << " decodes";
    EXPECT_EQ(picture.width, 320u) << "frame " << i;
    EXPECT_EQ(picture.height, 240u) << "frame " << i;
    EXPECT_TRUE(frame.optionsFlags & KSSTREAM_HEADER_OPTIONSF_TIMEVALID);
    EXPECT_EQ(frame.pictureNumber - frame.dropCount, LONGLONG(i + 1)) << "frame " << i;
    if (i > 0) {
      EXPECT_GT(frame.presentationTime, frames[i - 1].presentationTime) << "frame " << i;
    }
  }
  EXPECT_EQ(Ext()->IOMan.OpenChannels, 0);
  EXPECT_EQ(platform::pool::outstanding(STREAM_POOL_TAG).blocks, 0u);
}

TEST_F(Capture, ACameraThatGoesSilentEndsWaitingReadsWithEmptyFrames) {
  Boot();
  StartCapture();
  std::vector<ks::CapturedFrame> frames;
  ASSERT_EQ(Client().Read(5, &frames), STATUS_SUCCESS);
  qdcemu::Faults faults = Camera().faults();
  faults.no_video = true;
  Camera().set_faults(faults);
  const ULONG silentFrom = Driver_GetDriverTime(Ext());
  std::vector<ks::CapturedFrame> silent;
  ASSERT_EQ(Client().Read(12, &silent, 2), STATUS_SUCCESS);
  // A frame or two may still have been on its way; then only empty frames come.
  size_t empty = 0;
  for (const ks::CapturedFrame& frame : silent) {
    if (frame.status == STATUS_SUCCESS) {
      EXPECT_EQ(empty, 0u) << "no good frame after an empty one";
      continue;
    }
    ASSERT_EQ(frame.status, STATUS_TIMEOUT);
    ASSERT_EQ(frame.data.size(), 154208u);
    EXPECT_EQ(std::count(frame.data.begin(), frame.data.end(), 0xFF), 154208);
    ++empty;
  }
  EXPECT_GE(empty, 9u);
  EXPECT_GE(Driver_GetDriverTime(Ext()) - silentFrom, 2500u) << "empty frames only after the no-signal time";
  ASSERT_EQ(Client().Stop(), STATUS_SUCCESS);
  ASSERT_EQ(Client().Close(), STATUS_SUCCESS);
}

TEST_F(Capture, ASurpriseRemovalMidStreamCompletesEveryReadOnceAndRemovalFinishes) {
  Boot();
  StartCapture();
  std::vector<ks::CapturedFrame> frames;
  ASSERT_EQ(Client().Read(3, &frames), STATUS_SUCCESS);
  // Reads outstanding when the camera is pulled, and a frame just on its way.
  std::vector<ks::CompanionSrb*> reads;
  for (int i = 0; i < 4; ++i) {
    ks::CompanionSrb* read = companion_->NewSrb(SRB_READ_DATA, Client().Stream());
    auto* header = static_cast<PKSSTREAM_HEADER>(companion_->Buffer(sizeof(KSSTREAM_HEADER) + sizeof(KS_FRAME_INFO)));
    header->Size = sizeof(KSSTREAM_HEADER) + sizeof(KS_FRAME_INFO);
    header->FrameExtent = 154208;
    header->Data = companion_->Buffer(154208);
    read->Srb.CommandData.DataBufferArray = header;
    read->Srb.NumberOfBuffers = 1;
    companion_->Send(read);
    reads.push_back(read);
  }
  const ULONG changes = CameraChange();
  usbsim::machine::bus()->unplug(1);
  platform::pnp::wait_idle();
  for (ks::CompanionSrb* read : reads) {
    ASSERT_TRUE(companion_->WaitCompleted(read, kWait));
    EXPECT_EQ(read->Completions, 1u);
    EXPECT_TRUE(read->Srb.Status == STATUS_CANCELLED || read->Srb.Status == STATUS_SUCCESS) << read->Srb.Status;
  }
  EXPECT_EQ(CameraChange(), changes + 1);
  EXPECT_EQ(usbsim::machine::bus()->pdo(1), nullptr) << "removal finished";
  companion_->DeviceGone();
  Client().DeviceGone();
}

TEST_F(Capture, ReadsTheStreamNoLongerHoldsEndTheReadingWithTheirFailure) {
  Boot();
  StartCapture();
  std::vector<ks::CapturedFrame> frames;
  ASSERT_EQ(Client().Read(3, &frames), STATUS_SUCCESS);
  // The camera is pulled; a file left open on its stack holds the removal back after the surprise removal has
  // taken the interfaces down, so the stream still answers, but every read at once and without a frame.
  platform::pnp::file_opened(fdo_);
  usbsim::machine::bus()->unplug(1);
  platform::pnp::wait_idle();
  std::vector<ks::CapturedFrame> after;
  EXPECT_EQ(Client().Read(10, &after), STATUS_CANCELLED) << "fewer frames than asked is a failure";
  EXPECT_LT(after.size(), 10u);
  for (const ks::CapturedFrame& frame : after) EXPECT_EQ(frame.status, STATUS_CANCELLED);
  companion_->DeviceGone();
  Client().DeviceGone();
  platform::pnp::file_closed(fdo_);
  platform::pnp::wait_idle();
  EXPECT_EQ(usbsim::machine::bus()->pdo(1), nullptr) << "removal finished";
}

// Kernel-streaming event registrations of the camera's sleep and unplug notifications, made through the
// companion with the device event sets of the stream descriptor.
class StreamInfoEvents {
 public:
  StreamInfoEvents(ks::StreamCompanion& companion, DeviceExtension* extension) {
    const KSEVENT_SET* sets = StreamData_GetEventTablePtr(extension);
    for (ULONG id : {ULONG(H4_NOTIFY_CAMERA_SLEEP), ULONG(H4_NOTIFY_CAMERA_UNPLUG)}) {
      entries_[id == H4_NOTIFY_CAMERA_SLEEP ? 0 : 1] = KSEVENT_ENTRY{};
      KSEVENT_ENTRY& entry = entries_[id == H4_NOTIFY_CAMERA_SLEEP ? 0 : 1];
      entry.EventSet = &sets[0];
      entry.EventItem = &sets[0].EventItem[id];
      HW_EVENT_DESCRIPTOR enable{};
      enable.Enable = TRUE;
      enable.EventEntry = &entry;
      enable.DeviceExtension = &companion;
      EXPECT_EQ(companion.SendEvent(&enable), STATUS_SUCCESS);
    }
  }

 private:
  KSEVENT_ENTRY entries_[2];
};

// A camera whose firmware takes no patch and needs no mode switch, so that its second bring-up (after the wake)
// finds it ready at once.
qdcemu::Options SteadyCamera() {
  qdcemu::Options options;
  options.firmware_version = {0x04, 0x00};
  options.firmware_level = 4;
  return options;
}

TEST_F(Capture, ASleepIsRefusedWhileTheStreamIsOpenAndASleepWithoutOneTakesTheInterfacesDownAndUp) {
  Boot(SteadyCamera());
  StartCapture();
  EXPECT_EQ(System(IRP_MN_QUERY_POWER, PowerSystemSleeping3), STATUS_UNSUCCESSFUL);
  std::vector<ks::CapturedFrame> frames;
  ASSERT_EQ(Client().Read(3, &frames), STATUS_SUCCESS) << "the stream goes on";
  for (const ks::CapturedFrame& frame : frames) EXPECT_EQ(frame.status, STATUS_SUCCESS);
  ASSERT_EQ(Client().Stop(), STATUS_SUCCESS);
  ASSERT_EQ(Client().Close(), STATUS_SUCCESS);

  // A capture client listening for the camera's sleep and unplug notifications.
  StreamInfoEvents listening(*companion_, Ext());
  const ULONG changes = CameraChange();
  ASSERT_EQ(System(IRP_MN_QUERY_POWER, PowerSystemSleeping3), STATUS_SUCCESS);
  ASSERT_EQ(System(IRP_MN_SET_POWER, PowerSystemSleeping3), STATUS_SUCCESS);
  EXPECT_EQ(CameraChange(), changes + 1);
  std::vector<ULONG> raised;
  for (const ks::CompanionDeviceEvent& event : companion_->DeviceEvents())
    if (IsEqualGUID(event.EventSet, GuidH4Notify)) raised.push_back(event.EventId);
  EXPECT_EQ(raised, (std::vector<ULONG>{H4_NOTIFY_CAMERA_SLEEP, H4_NOTIFY_CAMERA_UNPLUG}))
      << "going down while powered down: sleep, then unplug";
  ASSERT_EQ(System(IRP_MN_SET_POWER, PowerSystemWorking), STATUS_SUCCESS);
  EXPECT_EQ(CameraChange(), changes + 2);

  // The camera streams again after the wake.
  ks::CaptureClient again(*companion_, kWait);
  ASSERT_EQ(again.Open({320, 240, KsFourcc('M', 'J', 'P', 'G')}), STATUS_SUCCESS);
  ASSERT_EQ(again.Run(), STATUS_SUCCESS);
  std::vector<ks::CapturedFrame> after;
  ASSERT_EQ(again.Read(3, &after), STATUS_SUCCESS);
  for (const ks::CapturedFrame& frame : after) EXPECT_EQ(frame.status, STATUS_SUCCESS);
  ASSERT_EQ(again.Stop(), STATUS_SUCCESS);
  ASSERT_EQ(again.Close(), STATUS_SUCCESS);
}

}  // namespace
