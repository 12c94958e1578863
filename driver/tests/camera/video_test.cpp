// Opening and closing the camera's video path against the emulated camera: the register lists of both sensor
// families for every size class, the power modes, the alternate the stored "Maximum Alternate" gives, the
// transfer mode register, and a restart that finds no bandwidth.
#include <gtest/gtest.h>

#include <atomic>

#include <qdc518/properties.h>

#include "camera_fixture.h"
#include "driver_shell.h"

namespace camera_test {
namespace {

using qdcemu::Bank;

// The code reads from the low byte up, as FOURCC values do: 0x4D is 'M', 0x4A 'J', 0x50 'P' and
// 0x47 'G'.
constexpr ULONG kMJPG = 0x47504A4D;

// patch_test.cpp expects firmware bytes 04 00 to take no patch, so bring-up here keeps the sensor
// type it was given. A patch attempt would end on the 731 formats instead.
qdcemu::Options Unpatchable(uint8_t sensorType) {
  qdcemu::Options o;
  o.sensor_type = sensorType;
  o.firmware_version = {0x04, 0x00};
  return o;
}

// Counts what reaches the frame callback (dispatch level).
std::atomic<ULONG> gCollected{0};
std::atomic<ULONG> gCalls{0};
// Runs on the bus side while the test thread reads the counters, hence the atomics. It must not
// block at dispatch level, so it only adds.
VOID Collector(DeviceExtension*, PUCHAR, ULONG length) {
  gCalls += 1;
  gCollected += length;
}

// A negative interval is relative, in units of 100 ns: 500 ms becomes -5,000,000. The cast comes
// before the minus sign because negating the unsigned ULONG would wrap to a large positive number.
// Only the calling thread sleeps, so the simulated bus keeps running.
VOID Wait(ULONG milliseconds) {
  LARGE_INTEGER interval;
  interval.QuadPart = -static_cast<int64_t>(milliseconds) * 10000;
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

class VideoTest : public CameraMachine {
 protected:
  // Uses EXPECT because the ASSERT macros return without a value and do not compile in a function
  // that returns one. The slot has already brought the camera up when this returns, so tests can
  // call Camera_Open directly.
  DeviceExtension* BootCamera(uint8_t sensorType) {
    Boot({.camera = Unpatchable(sensorType)});
    EXPECT_EQ(LastBringUp().status, STATUS_SUCCESS);
    return Extension();
  }
  // Call this before Camera_Open, which picks its alternate from the stored value. A failed ASSERT
  // here leaves only this helper, not the calling test.
  void SetMaximumAlternate(DeviceExtension* extension, UCHAR alternate) {
    ASSERT_EQ(PropMan_VPIPropertyRequest(extension, &PROPSETID_USB_PROPERTY_SET, 0, &alternate, 1, 1), STATUS_SUCCESS);
  }
};

// The registers after opening, in the order VP 0x13, 0x14, 0x12, then the 23 compressor registers. VP 0x14 is as
// the re-applied "Sensor Frame Rate" (1) leaves it: on a 731 sensor it becomes 0x10 when the list wrote 1, 4 or
// 16 there, else 0x20, so it still shows which value the list wrote.
constexpr UCHAR kVpOrder[3] = {0x13, 0x14, 0x12};
// Entry i of this array names the register whose expected value is vc[i] in every ListCase row,
// for instance vc[6] for 0xE4. Reordering it means reordering all the rows.
constexpr UCHAR kVcOrder[23] = {0xD9, 0xF3, 0xF2, 0xF0, 0xDD, 0xDE, 0xE4, 0xE5, 0xDF, 0xE0, 0xE1, 0xE2,
                                0xE3, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA, 0xEB, 0xEC, 0xED, 0xEE, 0xEF};

// Sensor type and size together select the expected lists: Cif731 and Cif952 ask for the same
// 352x288 but differ in values, while Vga952 and Qcif952 share type 16 and differ by size.
struct ListCase {
  const char* name;
  uint8_t sensorType;
  ULONG width, height;
  UCHAR vp[3];
  UCHAR vc[23];
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. Without it a failing case would be printed as raw bytes.
void PrintTo(const ListCase& c, std::ostream* out) { *out << c.name; }

class RegisterLists : public VideoTest, public ::testing::WithParamInterface<ListCase> {};

TEST_P(RegisterLists, AreInTheCameraAfterOpen) {
  const ListCase c = GetParam();
  DeviceExtension* extension = BootCamera(c.sensorType);
  ULONG raw = 0;
  ASSERT_EQ(Camera_Open(extension, kMJPG, 24, c.width, c.height, &raw), STATUS_SUCCESS);
  // For 352x288 this is 352 * 288 * 2 + 608 = 203360 bytes.
  EXPECT_EQ(raw, c.width * c.height * 2 + 608);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Register(Bank::VideoProcessor, kVpOrder[i]), c.vp[i]) << "VP " << i;
  // EXPECT lets one run report every wrong register. The unary plus in the message promotes the
  // UCHAR to int, so it prints as a number and not as a character.
  for (int i = 0; i < 23; ++i)
    EXPECT_EQ(Register(Bank::VideoCompressor, kVcOrder[i]), c.vc[i]) << "VC register 0x" << std::hex << +kVcOrder[i];
  EXPECT_EQ(Register(Bank::Asic, 0x01), 0xCD) << "video power mode";
  EXPECT_EQ(Register(Bank::Asic, 0x2F), 0);

  // The camera sends frames of the size its compressor registers give.
  Wait(500);
  // Frames flow after Camera_Open alone; no Camera_Start is needed for these counters to move.
  const qdcemu::VideoStats stats = Camera().video_stats();
  EXPECT_GT(stats.frames_started, 0u);
  EXPECT_EQ(stats.width, c.width);
  EXPECT_EQ(stats.height, c.height);
  Camera_Close(extension);
}

// The lambda turns each row's name into the test's suffix, so names must be unique and
// alphanumeric. Qvga731 is the only row whose VP 0x14 ends at 0x10.
INSTANTIATE_TEST_SUITE_P(
    Sizes, RegisterLists,
    ::testing::Values(
        ListCase{"Cif731", 1, 352, 288, {0x01, 0x20, 0x01},
                 {0x00, 0x46, 0x32, 0x3C, 0x09, 0x00, 0x58, 0x48, 0x58, 0x01, 0xA0, 0x01,
                  0x40, 0x00, 0x00, 0x00, 0x00, 0x1F, 0x1F, 0x00, 0x00, 0x81, 0x81}},
        ListCase{"Qvga731", 2, 320, 240, {0x01, 0x10, 0x01},
                 {0x00, 0x46, 0x32, 0x3C, 0x01, 0x00, 0x50, 0x3C, 0x58, 0x01, 0xA0, 0x01,
                  0x40, 0x04, 0x06, 0x00, 0x00, 0x1F, 0x1F, 0x00, 0x00, 0x81, 0x81}},
        ListCase{"Qcif731", 4, 176, 144, {0x02, 0x20, 0x01},
                 {0x00, 0x46, 0x32, 0x3C, 0x01, 0x80, 0x2C, 0x24, 0x2C, 0x00, 0xD0, 0x00,
                  0xA0, 0x00, 0x00, 0x00, 0x00, 0x1F, 0x1F, 0x00, 0x00, 0x81, 0x81}},
        ListCase{"Small731", 1, 160, 120, {0x02, 0x20, 0x01},
                 {0x00, 0x46, 0x32, 0x3C, 0x01, 0x80, 0x28, 0x1E, 0x2C, 0x00, 0xD0, 0x00,
                  0xA0, 0x02, 0x03, 0x00, 0x00, 0x1F, 0x1F, 0x00, 0x00, 0x81, 0x81}},
        ListCase{"Vga952", 16, 640, 480, {0x20, 0x20, 0x01},
                 {0x00, 0x32, 0x32, 0x3D, 0x01, 0x00, 0xA0, 0x78, 0xA0, 0x02, 0xFA, 0x02,
                  0x0C, 0x00, 0x00, 0x00, 0x00, 0x1F, 0x1F, 0x00, 0x00, 0x81, 0x81}},
        ListCase{"Cif952", 32, 352, 288, {0x08, 0x20, 0x01},
                 {0x00, 0x32, 0x32, 0x3D, 0x01, 0x80, 0x58, 0x48, 0x50, 0x01, 0xA0, 0x01,
                  0x40, 0x00, 0x00, 0x24, 0x20, 0x1A, 0x15, 0x00, 0x00, 0x2B, 0x13}},
        ListCase{"Qvga952", 0, 320, 240, {0x08, 0x20, 0x01},
                 {0x00, 0x32, 0x32, 0x3D, 0x01, 0x80, 0x50, 0x3C, 0x50, 0x01, 0xA0, 0x01,
                  0x40, 0x00, 0x00, 0x00, 0x00, 0x1F, 0x1F, 0x00, 0x00, 0x81, 0x81}},
        ListCase{"Qcif952", 16, 176, 144, {0x08, 0x20, 0x01},
                 {0x00, 0x32, 0x32, 0x3D, 0x01, 0x80, 0x2C, 0x24, 0x50, 0x01, 0xA0, 0x01,
                  0x40, 0x12, 0x0C, 0x00, 0x00, 0x1F, 0x1F, 0x00, 0x00, 0x81, 0x81}}),
    [](const ::testing::TestParamInfo<ListCase>& info) { return std::string(info.param.name); });

TEST_F(VideoTest, OpenStreamsOnTheStoredMaximumAlternateAndCloseGivesTheBandwidthBack) {
  DeviceExtension* extension = BootCamera(16);
  ULONG raw = 0;
  ASSERT_EQ(Camera_Open(extension, kMJPG, 24, 640, 480, &raw), STATUS_SUCCESS);
  // Nothing in this test stores a maximum, so the open falls on the default.
  EXPECT_EQ(Bus().alternate(1, 0), 4) << "the default maximum alternate";
  EXPECT_TRUE(extension->Camera.IsochronousMode);
  EXPECT_EQ(extension->Camera.IsoPacketSize, 640u);
  EXPECT_TRUE(extension->Camera.PropertiesActive);
  EXPECT_EQ(Register(Bank::Asic, 0x21), 0x05);

  Camera_Close(extension);
  EXPECT_EQ(Bus().alternate(1, 0), 0);
  EXPECT_FALSE(extension->Camera.PropertiesActive);
  EXPECT_EQ(extension->Camera.IsoPacketSize, 0u);
  EXPECT_EQ(Register(Bank::Asic, 0x01), 0x0D) << "idle power mode";
  EXPECT_EQ(Register(Bank::Asic, 0x21), 0x05) << "closing leaves the transfer mode as it was";
  // Sampled after the close, so frames sent while the path was open do not count against it.
  const uint32_t started = Camera().video_stats().frames_started;
  Wait(500);
  EXPECT_EQ(Camera().video_stats().frames_started, started) << "no video after close";
}

// Both opens must happen in one boot, because the register accumulates: the bulk open leaves 0x06,
// closing keeps it, and the bits of an isochronous open (0x05 on its own) bring it to 0x07.
TEST_F(VideoTest, TransferModeCollectsBulkAndIsochronousUse) {
  DeviceExtension* extension = BootCamera(1);
  ULONG raw = 0;
  SetMaximumAlternate(extension, 1);
  ASSERT_EQ(Camera_Open(extension, kMJPG, 24, 352, 288, &raw), STATUS_SUCCESS);
  EXPECT_EQ(Bus().alternate(1, 0), 1);
  EXPECT_FALSE(extension->Camera.IsochronousMode);
  EXPECT_EQ(Register(Bank::Asic, 0x21), 0x06);
  Camera_Close(extension);

  SetMaximumAlternate(extension, 7);
  ASSERT_EQ(Camera_Open(extension, kMJPG, 24, 352, 288, &raw), STATUS_SUCCESS);
  EXPECT_EQ(Bus().alternate(1, 0), 7);
  EXPECT_EQ(extension->Camera.IsoPacketSize, 1023u);
  EXPECT_EQ(Register(Bank::Asic, 0x21), 0x07);
  Camera_Close(extension);
}

// What the restart on the stored alternate finds on the bus decides the open.
struct BandwidthCase {
  const char* name;
  uint32_t refuseFrom;  // every alternate from this one on is refused
  NTSTATUS status;
  int alternate;
  // Zero both for bulk, which has no isochronous packets, and when no alternate was selected.
  ULONG packetSize;
};

void PrintTo(const BandwidthCase& c, std::ostream* out) { *out << c.name; }

class Bandwidth : public VideoTest, public ::testing::WithParamInterface<BandwidthCase> {};

TEST_P(Bandwidth, DecidesTheOpen) {
  const BandwidthCase c = GetParam();
  DeviceExtension* extension = BootCamera(16);
  // Set after bring-up and before the open, so only the open's own choice of alternate meets the
  // refusals.
  Bus().refuse_alternates(1, c.refuseFrom);
  ULONG raw = 0;
  EXPECT_EQ(Camera_Open(extension, kMJPG, 24, 320, 240, &raw), c.status);
  EXPECT_EQ(Bus().alternate(1, 0), c.alternate);
  EXPECT_EQ(extension->Camera.IsoPacketSize, c.packetSize);
  // Runs after a failed open too, and must leave alternate 0 in either case.
  Camera_Close(extension);
  EXPECT_EQ(Bus().alternate(1, 0), 0);
}

// The default maximum is 4. Refusing from 4 leaves 3 as the next lower one, refusing from 2 leaves
// only the bulk alternate 1, and refusing from 1 leaves nothing, so the open fails.
INSTANTIATE_TEST_SUITE_P(Refusals, Bandwidth,
                         ::testing::Values(BandwidthCase{"FallsBackToThree", 4, STATUS_SUCCESS, 3, 384},
                                           BandwidthCase{"FallsBackToBulk", 2, STATUS_SUCCESS, 1, 0},
                                           BandwidthCase{"NoneLeft", 1, STATUS_IO_DEVICE_ERROR, 0, 0}),
                         [](const ::testing::TestParamInfo<BandwidthCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(VideoTest, SensorThatNeverGetsReadyFailsTheOpenInVideoPower) {
  DeviceExtension* extension = BootCamera(16);
  qdcemu::Faults faults;
  faults.sensor_never_ready = true;
  // The fault starts only now because bring-up has to succeed first.
  Camera().set_faults(faults);
  ULONG raw = 0;
  EXPECT_EQ(Camera_Open(extension, kMJPG, 24, 640, 480, &raw), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Register(Bank::Asic, 0x01), 0xCD) << "power stays in the video mode";
  // Every register list includes 0xE4, so a count of zero since the camera's last reset shows that
  // the open gave up before writing one.
  EXPECT_EQ(Writes(Bank::VideoCompressor, 0xE4), 0u) << "no register list was written";
  // Cleared first so that the close, which must restore idle power even after a failed open, is
  // tested on a working sensor.
  Camera().set_faults(qdcemu::Faults());
  Camera_Close(extension);
  EXPECT_EQ(Register(Bank::Asic, 0x01), 0x0D);
}

TEST_F(VideoTest, VideoReachesTheFrameCallbackFromStartToStop) {
  DeviceExtension* extension = BootCamera(16);
  ULONG raw = 0;
  ASSERT_EQ(Camera_Open(extension, kMJPG, 24, 320, 240, &raw), STATUS_SUCCESS);
  // The camera is already streaming here without a callback, so Camera_Start joins a running
  // stream.
  Wait(300);
  gCalls = 0;
  ASSERT_EQ(Camera_Start(extension, Collector), STATUS_SUCCESS);
  EXPECT_EQ(extension->Camera.FrameCallback, Collector);
  Wait(500);
  Camera_Stop(extension);
  EXPECT_EQ(extension->Camera.FrameCallback, nullptr);
  EXPECT_GT(gCollected.load(), 0u) << "payload arrived while frames were wanted";
  // Taken once Camera_Stop has returned. The path stays open during the wait that follows, so an
  // unchanged count shows that the stop alone silences the callback.
  const ULONG calls = gCalls;
  Wait(300);
  EXPECT_EQ(gCalls.load(), calls) << "nothing after the stop";
  Camera_Close(extension);

  // Collected after the close and compared as a whole, so an extra, repeated or reordered event
  // from the open or close would fail too.
  std::vector<ULONG> ids;
  for (const NotificationRecord& n : Notifications())
    if (n.extension == extension && IsEqualGUID(n.set, GuidH4Notify)) ids.push_back(n.id);
  EXPECT_EQ(ids, (std::vector<ULONG>{H4_NOTIFY_VIDEO_START, H4_NOTIFY_VIDEO_STOP}));
}

}  // namespace
}  // namespace camera_test
