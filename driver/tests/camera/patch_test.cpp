// The firmware patch at bring-up against the emulated camera's patch acceptance: the image from its registry
// pieces, the checksum and header, the bulk upload, the acknowledgement, the port cycle and the camera coming
// back with its new firmware; and how each failure ends ("Patching Status", no cycle, the 731 formats).
#include <gtest/gtest.h>

#include <platform/pnp_manager.h>

#include "camera_fixture.h"
#include "ksutility.h"

namespace camera_test {
namespace {

// Firmware 0x0201 takes a patch.
qdcemu::Options Patchable(uint8_t sensorType = 16) {
  qdcemu::Options o;
  o.sensor_type = sensorType;
  o.firmware_version = {0x01, 0x02};
  o.firmware_level = 5;
  return o;
}

const std::vector<int> kAttempted = {0, 1, 2, 3, 4, 6};
const std::vector<int> kNotRequested = {0, 5};

class PatchTest : public CameraMachine {
 protected:
  void BootWith(const PatchImage& image, std::function<void(qdcemu::Faults&)> faults = nullptr, bool request = true, uint16_t total = 0xFFFF) {
    Boot({.camera = Patchable(), .faults = faults, .preload = [&image, request, total](platform::registry::Store& s) {
            image.Install(s, request, total);
          }});
  }
  // The outcome every attempt that did not end in a port cycle shares.
  void ExpectFailedAttempt() {
    EXPECT_EQ(Bus().enumerations(1), 1u) << "no port cycle";
    const auto ups = BringUps();
    ASSERT_EQ(ups.size(), 1u);
    EXPECT_EQ(ups[0].status, STATUS_SUCCESS) << "the bring-up succeeds all the same";
    EXPECT_EQ(ups[0].sensorType, 1);
    const auto& formats = ups[0].formats;
    ASSERT_EQ(formats.size(), 1u);
    EXPECT_EQ(formats[0].maxWidth, 352u) << "the 731 formats";
    EXPECT_EQ(PatchingStatusHistory(), kAttempted);
    EXPECT_EQ(Binary("ForcePatch"), (std::vector<UCHAR>{0, 0})) << "the request is consumed";
  }
};

TEST_F(PatchTest, InstalledPatchIsUploadedAcknowledgedAndTheCameraComesBackPatched) {
  const PatchImage image(9000);  // three pieces
  BootWith(image);
  Settle();

  const qdcemu::PatchRecord record = Camera().patch();
  ASSERT_TRUE(record.header_received);
  const std::vector<UCHAR> expected = image.WithChecksum();
  EXPECT_EQ(record.header, (std::array<uint8_t, 10>{0, 0, 0x23, 0x28, 0x01, 0x0A, 0, 0, expected[5], 0}));
  ASSERT_TRUE(record.complete);
  EXPECT_EQ(std::vector<UCHAR>(record.image.begin(), record.image.end()), expected) << "all three pieces";
  EXPECT_EQ(record.accepted, std::optional<bool>(true));

  EXPECT_EQ(Bus().enumerations(1), 2u) << "the port was cycled";
  const auto ups = BringUps();
  ASSERT_EQ(ups.size(), 2u);
  EXPECT_EQ(ups[0].status, STATUS_SUCCESS);
  EXPECT_EQ(ups[0].sensorType, 1) << "the patching bring-up ends on the 731 formats";
  EXPECT_NE(ups[1].extension, nullptr);
  EXPECT_EQ(ups[1].status, STATUS_SUCCESS);
  EXPECT_EQ(ups[1].info[0] | (ups[1].info[1] << 8), 0x010A) << "the camera runs the patch";
  EXPECT_EQ(ups[1].sensorType, 16) << "and is brought up as what it is";
  EXPECT_EQ(PatchingStatusHistory(), kAttempted) << "the patched camera takes no further patch";
  EXPECT_EQ(PatchingStatus(), 6);
  EXPECT_EQ(Binary("ForcePatch"), (std::vector<UCHAR>{0, 0}));
}

TEST_F(PatchTest, ChecksumCoversThePayloadAndTheHeaderCarriesIt) {
  // "52" at bytes 2-3 and a payload "abc": the checksum is 0x9F; without the marker it would be 0xA0. The
  // announced length 0x1234 goes out big-endian whatever the image says of itself.
  PatchImage image(101, true);
  image.bytes[6] = 'a';
  image.bytes[7] = 'b';
  image.bytes[8] = 'c';
  for (size_t i = 9; i < image.bytes.size(); ++i) image.bytes[i] = 0;
  image.bytes[99] = 0;
  image.bytes[100] = 9;
  BootWith(image, nullptr, true, 0x1234);
  Settle();

  const qdcemu::PatchRecord record = Camera().patch();
  ASSERT_TRUE(record.header_received);
  EXPECT_EQ(record.header[2], 0x12);
  EXPECT_EQ(record.header[3], 0x34);
  EXPECT_EQ(record.header[8], 0x9F);
  EXPECT_EQ(record.header[9], 0x00);
  ASSERT_GE(record.image.size(), 6u);
  EXPECT_EQ(record.image[4], 0x00);
  EXPECT_EQ(record.image[5], 0x9F);
  EXPECT_EQ(record.image.size(), 0x1234u) << "the bytes beyond the image go out as zeros";
}

// The camera answers "not accepted" (01 00 00): its checksum over what arrived does not match, because it was
// refused outright or because the image claims more bytes than were announced and sent.
struct RefusalCase {
  const char* name;
  bool refuse;
  uint16_t total;  // "TotalPatchLength"; 0xFFFF: the image's length
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class Refusal : public PatchTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusal, EndsWithoutPortCycle) {
  const RefusalCase c = GetParam();
  BootWith(PatchImage(5000), [c](qdcemu::Faults& f) { f.refuse_patch = c.refuse; }, true, c.total);
  ASSERT_TRUE(Camera().patch().complete);
  EXPECT_EQ(Camera().patch().accepted, std::optional<bool>(false));
  ExpectFailedAttempt();
}

INSTANTIATE_TEST_SUITE_P(Checks, Refusal,
                         ::testing::Values(RefusalCase{"CameraRefuses", true, 0xFFFF},
                                           RefusalCase{"ImageLongerThanSent", false, 4000}),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST_F(PatchTest, MissingAcknowledgementEndsWithoutPortCycle) {
  BootWith(PatchImage(5000), [](qdcemu::Faults& f) { f.withhold_patch_ack = true; });
  EXPECT_EQ(Camera().patch().accepted, std::optional<bool>(true)) << "the camera took it but never said so";
  ExpectFailedAttempt();
}

TEST_F(PatchTest, MissingTotalLengthSendsNothing) {
  BootWith(PatchImage(5000), nullptr, true, 0);
  EXPECT_FALSE(Camera().patch().header_received);
  ExpectFailedAttempt();
}

// An upload the bus never lets finish: the transfer step gives up after 5 s, stops its stream and the image
// goes only after that; the bring-up ends as for any failed attempt.
struct UploadFaultCase {
  const char* name;
  usbsim::FaultAction action;
};

void PrintTo(const UploadFaultCase& c, std::ostream* out) { *out << c.name; }

class UploadFault : public PatchTest, public ::testing::WithParamInterface<UploadFaultCase> {};

TEST_P(UploadFault, IsStoppedAndEndsWithoutPortCycle) {
  const PatchImage image(9000);
  Boot({.camera = Patchable(),
        .preload = [&image](platform::registry::Store& s) { image.Install(s); },
        .busFaults = {{.action = GetParam().action,
                       .traffic = usbsim::Traffic::Bulk,
                       .endpoint = CAMERA_ENDPOINT_BULK_OUT,
                       .times = usbsim::kAlways}}});
  EXPECT_TRUE(Camera().patch().header_received);
  EXPECT_FALSE(Camera().patch().complete);
  ExpectFailedAttempt();
  EXPECT_EQ(Bus().outstanding(1), 0u) << "nothing of the upload is left with the bus";
}

INSTANTIATE_TEST_SUITE_P(Faults, UploadFault,
                         ::testing::Values(UploadFaultCase{"Stall", usbsim::FaultAction::Stall},
                                           UploadFaultCase{"NeverComplete", usbsim::FaultAction::NeverComplete}),
                         [](const ::testing::TestParamInfo<UploadFaultCase>& info) {
                           return std::string(info.param.name);
                         });

// A worker busy for longer than the bring-up waits: the transfer step has not started when the wait ends, so it
// is abandoned and never touches the image the bring-up then frees.
VOID BusyStep(DeviceExtension*, ULONG milliseconds, ULONG) {
  LARGE_INTEGER interval;
  interval.QuadPart = -static_cast<int64_t>(milliseconds) * 10000;
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

TEST_F(PatchTest, TransferStepThatCannotStartInTimeIsAbandoned) {
  const PatchImage image(9000);
  Boot({.camera = Patchable(),
        .preload = [&image](platform::registry::Store& s) { image.Install(s); },
        .onPatchingStatus = [](DeviceExtension* extension, int status) {
          if (status == CAMERA_PATCHING_EXAMINING) KSUtility_Worker_Create(extension, 8000, 0, BusyStep);
        }});
  EXPECT_TRUE(Camera().patch().header_received);
  EXPECT_TRUE(Camera().patch().image.empty()) << "not one byte went out";
  ExpectFailedAttempt();
}

TEST_F(PatchTest, RequestWithoutPieceZeroIsConsumedAndNothingIsPatched) {
  Boot({.camera = Patchable(), .preload = [](platform::registry::Store& s) {
          const UCHAR request[2] = {0x01, 0x0A};
          s.set_value(kDriverKey, "ForcePatch", platform::registry::kTypeBinary, request, 2);
        }});
  EXPECT_FALSE(Camera().patch().header_received);
  EXPECT_EQ(PatchingStatusHistory(), kNotRequested);
  EXPECT_EQ(Binary("ForcePatch"), (std::vector<UCHAR>{0, 0}));
  EXPECT_EQ(LastBringUp().status, STATUS_SUCCESS);
  EXPECT_EQ(LastBringUp().sensorType, 16) << "a normal bring-up";
}

TEST_F(PatchTest, StandingRequestIsRenewedAfterABringUpWithoutPatchAndPatchesTheNext) {
  const PatchImage image(5000);
  qdcemu::Options o = Patchable();
  o.firmware_level = 4;  // no mode switch: the second bring-up finds the camera ready at once
  Boot({.camera = o, .preload = [&image](platform::registry::Store& s) {
          image.Install(s, false);
          const UCHAR always[2] = {0x01, 0x0A};
          s.set_value(kDriverKey, "ForcePatchAlways", platform::registry::kTypeBinary, always, 2);
        }});
  EXPECT_FALSE(Camera().patch().header_received);
  EXPECT_EQ(PatchingStatusHistory(), kNotRequested);
  EXPECT_EQ(Binary("ForcePatch"), (std::vector<UCHAR>{0x01, 0x0A})) << "renewed from ForcePatchAlways";

  PDEVICE_OBJECT pdo = Bus().pdo(1);
  ASSERT_EQ(platform::pnp::query_stop(pdo), STATUS_SUCCESS);
  ASSERT_EQ(platform::pnp::stop(pdo), STATUS_SUCCESS);
  ASSERT_EQ(platform::pnp::restart(pdo), STATUS_SUCCESS);
  Settle();
  EXPECT_EQ(Camera().patch().accepted, std::optional<bool>(true));
  EXPECT_EQ(Bus().enumerations(1), 2u);
  EXPECT_EQ(LastBringUp().info[0] | (LastBringUp().info[1] << 8), 0x010A);
}

TEST_F(PatchTest, FirmwareThatTakesNoPatchLeavesTheRequestAlone) {
  qdcemu::Options o = Patchable();
  o.firmware_version = {0x04, 0x00};
  Boot({.camera = o, .preload = [](platform::registry::Store& s) { PatchImage(5000).Install(s); }});
  EXPECT_FALSE(Camera().patch().header_received);
  EXPECT_TRUE(PatchingStatusHistory().empty());
  EXPECT_EQ(Binary("ForcePatch"), (std::vector<UCHAR>{0x01, 0x0A}));
}

}  // namespace
}  // namespace camera_test
