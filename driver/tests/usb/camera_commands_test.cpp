// The camera command set against the emulated camera: what goes over the bus, byte for byte, and what comes back.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "camera_commands.h"
#include "usb_bench.h"

namespace usbtest {
namespace {

using Bytes = std::vector<uint8_t>;

// Fixture for the command tests. Each test starts with the interface up and an empty camera log,
// so the requests in the log are those of the test. A test that plugs another camera gets a new
// device extension and must initialise the interface again.
class CameraCommandsTest : public UsbBench {
 protected:
  void SetUp() override {
    // The order matters: the base plugs the camera and creates ext_, which the initialisation
    // needs, and the log is cleared last so that start-up traffic cannot pass for a command under
    // test.
    UsbBench::SetUp();
    InitialiseInterface();
    camera().clear_logs();
  }

  // The first vendor request of the log with this bRequest.
  std::optional<qdcemu::VendorRequestRecord> Sent(uint8_t request) {
    for (const auto& r : camera().vendor_requests()) {
      // Searching by request code skips follow-ups with another code, such as the status read
      // after an open. The record is copied out, so it outlives a later clear_logs.
      if (r.setup.bRequest == request) return r;
    }
    return std::nullopt;
  }
};

struct WireCase {
  const char* name;
  std::function<NTSTATUS(DeviceExtension*)> command;
  // 0xC0 is a vendor request to the device with data coming in, 0x40 the same going out; bit 7 is
  // the direction.
  uint8_t request_type;
  uint8_t request;
  // For block commands the high byte is the first register: 0x06 gives 0x0602 and 0xD9 gives
  // 0xD901. A pair list names its registers in the data stage instead.
  uint16_t value;
  uint16_t length;
  Bytes data;  // OUT data stage (checked only for OUT requests)
};

TEST_F(CameraCommandsTest, EachCommandGoesOverTheBusAsTheProtocolSays) {
  // Static, like the buffers below, because the lambdas in the table capture nothing and could not
  // use locals. The pair 0x27, 0x10 is the image length, high byte first: 10000.
  static const PatchHeader header = {0, 0, {0x27, 0x10}, 1, 2, 0, 0, {0x9F, 0}};
  static const CameraRegisterPair pair[] = {{0x01, 0x0D}};
  static const UCHAR compressor[] = {0x11, 0x22, 0x33};
  static UCHAR room[32];
  static ULONG out;
  // Numbers in the OUT data travel high byte first: 4096 becomes 00 00 10 00. In wValue the
  // storage number takes the high byte, so storage 1 gives 0x0100.
  const WireCase cases[] = {
      {"read block VP 0x06 x2", [](auto* e) { return CameraAccess_ReadBlock(e, CAMERAACCESS_VP, 0x06, 2, room); },
       0xC0, 0x81, 0x0602, 2, {}},
      {"write block VC 0xD9 x3",
       [](auto* e) { return CameraAccess_WriteBlock(e, CAMERAACCESS_VC, 0xD9, 3, compressor); }, 0x40, 0x01, 0xD901, 3,
       {0x11, 0x22, 0x33}},
      {"pair list ASIC {01,0D}", [](auto* e) { return CameraAccess_WriteRandom(e, CAMERAACCESS_ASIC, 1, pair); }, 0x40,
       0x01, 0x000B, 2, {0x01, 0x0D}},
      {"camera info", [](auto* e) { return CameraAccess_GetCamerainfo(e, 0, room); }, 0xC0, 0x84, 0x0000, 22, {}},
      {"patch header", [](auto* e) { return CameraAccess_BulkWriteFwPatch(e, &header); }, 0x40, 0x06, 0x0000, 10,
       {0, 0, 0x27, 0x10, 1, 2, 0, 0, 0x9F, 0}},
      {"storage id", [](auto* e) { return CameraAccess_GetStorageID(e, room); }, 0xC0, 0x80, 0x0000, 1, {}},
      {"free space in pictures", [](auto* e) { return CameraAccess_GetFreeSpace(e, 0, 1, &out); }, 0xC0, 0x82, 0x0001,
       4, {}},
      {"object count of storage 1", [](auto* e) { return CameraAccess_GetNumObjects(e, 1, &out); }, 0xC0, 0x83, 0x0100,
       4, {}},
      {"object ids", [](auto* e) { return CameraAccess_GetObjectIDs(e, 0); }, 0x40, 0x85, 0x0000, 0, {}},
      {"status", [](auto* e) { return CameraAccess_GetStatusInfo(e, 0, room); }, 0xC0, 0x86, 0x0000, 2, {}},
      {"storage info", [](auto* e) { return CameraAccess_GetStorageInfo(e, 0); }, 0x40, 0x08, 0x0000, 2, {0x00, 0x0C}},
      {"object info of 5", [](auto* e) { return CameraAccess_GetObjectInfo(e, 0, 5); }, 0x40, 0x0A, 0x0000, 6,
       {0, 0, 0, 5, 0x00, 0x56}},
      {"close 0x12345678", [](auto* e) { return CameraAccess_CloseObject(e, 0, 0x12345678); }, 0x40, 0x09, 0x0000, 4,
       {0x12, 0x34, 0x56, 0x78}},
      {"open 7", [](auto* e) { return CameraAccess_OpenObjectRead(e, 0, 7); }, 0x40, 0x03, 0x0000, 4, {0, 0, 0, 7}},
      {"read image of 5, 4096 bytes", [](auto* e) { return CameraAccess_ReadObject(e, 0, 8, 5, 4096); }, 0x40, 0x05,
       0x0008, 8, {0, 0, 0, 5, 0, 0, 0x10, 0x00}},
      {"delete 7", [](auto* e) { return CameraAccess_DeleteObject(e, 0, 7); }, 0x40, 0x02, 0x0000, 4, {0, 0, 0, 7}},
      {"erase all", [](auto* e) { return CameraAccess_FormatStorage(e, 0); }, 0x40, 0x87, 0x0000, 0, {}},
  };
  for (const WireCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Several cases share a request code: the block write and the pair list both send 0x01. With
    // the old log kept, Sent would return the earlier case's request.
    camera().clear_logs();
    c.command(ext_);  // the camera may refuse some of them; only the wire matters here
    auto sent = Sent(c.request);
    ASSERT_TRUE(sent.has_value()) << "request not seen on the bus";
    EXPECT_EQ(sent->setup.bmRequestType, c.request_type);
    EXPECT_EQ(sent->setup.wValue, c.value);
    EXPECT_EQ(sent->setup.wIndex, 0);
    EXPECT_EQ(sent->setup.wLength, c.length);
    // For an IN request the record holds the camera's reply, which depends on its state, so those
    // rows leave data empty.
    if ((c.request_type & 0x80) == 0) {
      EXPECT_EQ(sent->data, c.data);
    }
  }
}

TEST_F(CameraCommandsTest, ReadModifyWriteAppliesOnlyNonZeroMasks) {
  const UCHAR start = 0x12;
  ASSERT_EQ(CameraAccess_WriteBlock(ext_, CAMERAACCESS_VP, 0x25, 1, &start), STATUS_SUCCESS);
  // The fields are register, AND mask, OR mask. A zero AND mask is skipped: 0x12 | 0x80 gives
  // 0x92, whereas applying it would wipe the register and leave 0x80.
  const CameraRegisterMask set_bit7 = {0x25, 0x00, 0x80};
  ASSERT_EQ(CameraAccess_WriteMask(ext_, CAMERAACCESS_VP, 1, &set_bit7), STATUS_SUCCESS);
  EXPECT_EQ(camera().register_value(qdcemu::Bank::VideoProcessor, 0x25), 0x92) << "bit 7 set, the others kept";
  // Starts from the 0x92 left by the previous step: 0x92 & 0x7F is 0x12.
  const CameraRegisterMask clear_bit7 = {0x25, 0x7F, 0x00};
  ASSERT_EQ(CameraAccess_WriteMask(ext_, CAMERAACCESS_VP, 1, &clear_bit7), STATUS_SUCCESS);
  EXPECT_EQ(camera().register_value(qdcemu::Bank::VideoProcessor, 0x25), 0x12) << "bit 7 cleared only";
}

TEST_F(CameraCommandsTest, FailedStorageCommandsQueryTheCameraStatusAndKeepTheirFailure) {
  struct Case {
    const char* name;
    uint8_t request;
    std::function<NTSTATUS(DeviceExtension*)> command;
  };
  const Case cases[] = {
      {"object ids", 0x85, [](auto* e) { return CameraAccess_GetObjectIDs(e, 0); }},
      {"close", 0x09, [](auto* e) { return CameraAccess_CloseObject(e, 0, 1); }},
      {"object info", 0x0A, [](auto* e) { return CameraAccess_GetObjectInfo(e, 0, 1); }},
      {"read", 0x05, [](auto* e) { return CameraAccess_ReadObject(e, 0, 8, 1, 64); }},
      {"open (status read after every open)", 0x03, [](auto* e) { return CameraAccess_OpenObjectRead(e, 0, 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qdcemu::Faults faults;
    faults.stall_requests = {c.request};
    camera().set_faults(faults);
    camera().clear_logs();
    // The stall comes back as the USBD status itself, even though the status query that follows is
    // not stalled.
    EXPECT_EQ(c.command(ext_), USBD_STATUS_STALL_PID);
    const auto log = camera().vendor_requests();
    // Exactly two requests: the failed command is not retried, and one status query follows it.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].setup.bRequest, c.request);
    EXPECT_EQ(log[1].setup.bRequest, CAMERAACCESS_REQUEST_GET_STATUS_INFO);
    camera().set_faults({});
  }
}

TEST_F(CameraCommandsTest, BigEndianRepliesAreConvertedOnlyWhenTheyArriveWhole) {
  // An empty 65536-byte storage makes a missed conversion visible: the reply 00 01 00 00 would
  // read as 256 on a little-endian machine.
  PlugCamera([] {
    qdcemu::Options o;
    o.capacity_bytes = 65536;
    o.content = qdcemu::Content::none();
    return o;
  }());
  InitialiseInterface();
  ULONG free_bytes = 0;
  ASSERT_EQ(CameraAccess_GetFreeSpace(ext_, 0, 0, &free_bytes), STATUS_SUCCESS);
  auto sent = Sent(CAMERAACCESS_REQUEST_GET_FREE_SPACE);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->data, (Bytes{0x00, 0x01, 0x00, 0x00}));
  EXPECT_EQ(free_bytes, 65536u);

  // A reply cut short by the device leaves the value untouched.
  bus().add_fault({.action = usbsim::FaultAction::Short, .value = 2, .traffic = usbsim::Traffic::Vendor,
                   .request = CAMERAACCESS_REQUEST_GET_NUM_OBJECTS});
  // A non-zero start value tells an untouched result from one that was cleared or half filled by
  // the two bytes that arrive.
  ULONG count = 0xCAFE;
  EXPECT_NE(CameraAccess_GetNumObjects(ext_, 0, &count), STATUS_SUCCESS);
  EXPECT_EQ(count, 0xCAFEu);
}

// The checksum reads the marker four and three bytes before the payload: the payload lives inside an image.
struct ChecksumCase {
  const char* marker;
  std::string payload;
  // The figures fit an exclusive-or over the payload: the low seed byte 0xFF with 0x61, 0x62 and
  // 0x63 gives 0x9F. Without the "52" marker one is added, giving 0xA0.
  USHORT expected;
};

TEST(PatchChecksum, FollowsTheMarkerRule) {
  const ChecksumCase cases[] = {
      {"52", "abc", 0x9F},
      {"xx", "abc", 0xA0},
      {"52", "", 0xFF},
      {"xx", "", 0xFF},  // an empty payload gives the seed's low byte, without the +1
  };
  for (const ChecksumCase& c : cases) {
    SCOPED_TRACE(std::string(c.marker) + " / \"" + c.payload + "\"");
    // Six bytes precede the payload, with the marker at 2 and 3. The spare byte at the end keeps
    // image[6] a valid element when the payload is empty.
    std::vector<UCHAR> image(6 + c.payload.size() + 1, 0);
    std::memcpy(&image[2], c.marker, 2);
    std::memcpy(&image[6], c.payload.data(), c.payload.size());
    // The checksum is both seed and result, so it is set afresh for each case. The high byte of
    // the seed does not survive: the result is 0x009F, not 0xFF9F.
    USHORT checksum = 0xFFFF;
    calculateCRC16(&image[6], static_cast<USHORT>(c.payload.size()), &checksum);
    EXPECT_EQ(checksum, c.expected);
  }
}

}  // namespace
}  // namespace usbtest
