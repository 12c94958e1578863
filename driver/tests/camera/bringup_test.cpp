// The camera's bring-up and tear-down against the emulated camera: readiness, mode switch, clocks and power,
// sensor detection and the format family, the stored size, the claim, and the notifications of a tear-down.
#include <gtest/gtest.h>

#include <platform/pnp_manager.h>

#include <qdc518/properties.h>

#include "camera_fixture.h"
#include "driver_shell.h"
#include "registry.h"
#include "stream_data.h"

namespace camera_test {
namespace {

using qdcemu::Bank;


// A camera whose firmware takes no patch, so that only the bring-up proper runs.
qdcemu::Options Unpatchable(uint8_t sensorType = 16, uint16_t level = 5) {
  qdcemu::Options o;
  o.sensor_type = sensorType;
  o.firmware_version = {0x04, 0x00};
  o.firmware_level = level;
  return o;
}

std::vector<ULONG> NotificationIds(DeviceExtension* extension) {
  std::vector<ULONG> ids;
  for (const NotificationRecord& n : Notifications())
    if (n.extension == extension && IsEqualGUID(n.set, GuidH4Notify)) ids.push_back(n.id);
  return ids;
}

class BringUpTest : public CameraMachine {};

TEST_F(BringUpTest, LeavesTheCameraIdleOnItsClocksWithTheFormatOfItsSensor) {
  Boot({.camera = Unpatchable(16)});
  const BringUp b = LastBringUp();
  ASSERT_EQ(b.status, STATUS_SUCCESS);
  EXPECT_EQ(b.sensorType, 16);

  EXPECT_EQ(Register(Bank::Asic, 0x19), 7);
  EXPECT_EQ(Register(Bank::Asic, 0x1A), 3);
  EXPECT_EQ(Register(Bank::Asic, 0x1B), 7);
  EXPECT_EQ(Register(Bank::Asic, 0x1C), 1);
  EXPECT_EQ(Register(Bank::Asic, 0xC1), 0x40) << "clock sequencing ends with 0x40";
  EXPECT_EQ(Register(Bank::Asic, 0x01), 0x0D) << "idle power mode";
  EXPECT_EQ(Register(Bank::Asic, 0x06), 0x26);

  ASSERT_EQ(b.formats.size(), 1u);
  const FormatRecord& f = b.formats[0];
  EXPECT_EQ(f.fourcc, STREAMDATA_FOURCC_MJPG);
  EXPECT_EQ(f.bitCount, 24u);
  EXPECT_EQ(std::make_pair(f.minWidth, f.minHeight), std::make_pair(64ul, 56ul));
  EXPECT_EQ(std::make_pair(f.maxWidth, f.maxHeight), std::make_pair(640ul, 480ul));
  EXPECT_EQ(std::make_pair(f.widthStep, f.heightStep), std::make_pair(16ul, 8ul));
  EXPECT_EQ(f.minFrameInterval, 10000000 / 30) << "30 frames a second at the fastest";
  EXPECT_EQ(f.maxFrameInterval, 10000000) << "1 frame a second at the slowest";
  EXPECT_TRUE(IsEqualGUID(f.subtype, GuidQDCMJPEG));
}

// Readiness and the mode switch: the bring-up waits for the camera to leave its boot state, and asks firmware of
// level 5 or more to switch (SYSTEM 0x02 = 1); a camera that never gets there holds the bring-up up (10 s, 5 s)
// but does not fail it.
struct ModeCase {
  const char* name;
  uint16_t level;
  unsigned bootReads;
  unsigned switchReads;
  bool ignoreSwitch;
  size_t modeWrites;
};

void PrintTo(const ModeCase& c, std::ostream* out) { *out << c.name; }

class ModeSwitch : public BringUpTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ModeSwitch, IsAskedOfFirmwareLevelFiveOrMore) {
  const ModeCase c = GetParam();
  qdcemu::Options o = Unpatchable(16, c.level);
  o.boot_reads = c.bootReads;
  o.mode_switch_reads = c.switchReads;
  Boot({.camera = o, .faults = [c](qdcemu::Faults& f) { f.ignore_mode_switch = c.ignoreSwitch; }});
  EXPECT_EQ(LastBringUp().status, STATUS_SUCCESS);
  EXPECT_EQ(Writes(Bank::System, 0x02), c.modeWrites);
  EXPECT_EQ(Register(Bank::System, 0x02), c.modeWrites ? 1 : 0);
  EXPECT_EQ(Register(Bank::Asic, 0x01), 0x0D) << "the bring-up went on to the end";
}

INSTANTIATE_TEST_SUITE_P(Levels, ModeSwitch,
                         ::testing::Values(ModeCase{"Level4", 4, 0, 0, false, 0},
                                           ModeCase{"Level5", 5, 0, 0, false, 1},
                                           ModeCase{"Level6", 6, 0, 0, false, 1},
                                           ModeCase{"SlowBootAndSwitch", 5, 5, 5, false, 1},
                                           ModeCase{"NeverSwitches", 5, 0, 0, true, 1},
                                           ModeCase{"NeverLeavesBoot", 4, 100000, 0, false, 0}),
                         [](const ::testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

// Sensor detection: VP 0x06, or "Sensor Type" in the registry when VP 0x06 reads 0 or 0xFF, decides the family.
struct SensorCase {
  const char* name;
  uint8_t vpType;
  int64_t registryType;  // -1: no value
  bool neverReady;
  NTSTATUS status;
  UCHAR sensorType;
  ULONG maxWidth;  // 0: no format
};

void PrintTo(const SensorCase& c, std::ostream* out) { *out << c.name; }

class SensorDetection : public BringUpTest, public ::testing::WithParamInterface<SensorCase> {};

TEST_P(SensorDetection, ChoosesTheFamily) {
  const SensorCase c = GetParam();
  Boot({.camera = Unpatchable(c.vpType),
        .faults = [c](qdcemu::Faults& f) { f.sensor_never_ready = c.neverReady; },
        .preload = [c](platform::registry::Store& store) {
          if (c.registryType >= 0) {
            const uint32_t value = static_cast<uint32_t>(c.registryType);
            store.set_value(kDriverKey, "Sensor Type", platform::registry::kTypeDword, &value, sizeof(value));
          }
        }});
  const BringUp b = LastBringUp();
  EXPECT_EQ(b.status, c.status);
  if (c.status == STATUS_SUCCESS) {
    EXPECT_EQ(b.sensorType, c.sensorType);
  }
  const auto& formats = b.formats;
  if (c.maxWidth == 0) {
    EXPECT_TRUE(formats.empty());
  } else {
    ASSERT_EQ(formats.size(), 1u);
    EXPECT_EQ(formats[0].maxWidth, c.maxWidth);
    EXPECT_EQ(formats[0].maxHeight, c.maxWidth == 352 ? 288u : 480u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Types, SensorDetection,
    ::testing::Values(SensorCase{"Type1", 1, -1, false, STATUS_SUCCESS, 1, 352},
                      SensorCase{"Type2", 2, -1, false, STATUS_SUCCESS, 2, 352},
                      SensorCase{"Type4", 4, -1, false, STATUS_SUCCESS, 4, 352},
                      SensorCase{"Type0", 0, -1, false, STATUS_SUCCESS, 0, 640},
                      SensorCase{"Type16", 16, -1, false, STATUS_SUCCESS, 16, 640},
                      SensorCase{"Type32", 32, -1, false, STATUS_SUCCESS, 32, 640},
                      SensorCase{"UnknownWithRegistry2", 0xFF, 2, false, STATUS_SUCCESS, 2, 352},
                      SensorCase{"ZeroWithRegistry32", 0, 32, false, STATUS_SUCCESS, 32, 640},
                      SensorCase{"UnknownWithoutRegistry", 0xFF, -1, false, STATUS_SUCCESS, 0, 640},
                      SensorCase{"KnownTypeBeatsRegistry", 4, 16, false, STATUS_SUCCESS, 4, 352},
                      SensorCase{"NeverReadyStillReadsVp", 16, 1, true, STATUS_SUCCESS, 16, 640},
                      SensorCase{"Type3Fails", 3, -1, false, STATUS_UNSUCCESSFUL, 3, 0},
                      SensorCase{"RegistryNamesUnknownType", 0xFF, 3, false, STATUS_UNSUCCESSFUL, 3, 0},
                      SensorCase{"RegistryBeyondAByte", 0xFF, 0x101, false, STATUS_UNSUCCESSFUL, 0, 0}),
    [](const ::testing::TestParamInfo<SensorCase>& info) { return std::string(info.param.name); });

// The stored "Last Image Size" is moved into the new format at bring-up: a 731 camera corrects a size beyond
// 352 x 288, and a size the format refuses gives way to 352 x 288 instead of failing the bring-up.
struct StoredSizeCase {
  const char* name;
  uint8_t sensorType;
  ULONG stored[2];
  ULONG expected[2];
};

void PrintTo(const StoredSizeCase& c, std::ostream* out) { *out << c.name; }

class StoredSize : public BringUpTest, public ::testing::WithParamInterface<StoredSizeCase> {};

TEST_P(StoredSize, IsMovedIntoTheFormat) {
  const StoredSizeCase c = GetParam();
  Boot({.camera = Unpatchable(c.sensorType), .bringUpAtStart = false});
  DeviceExtension* extension = Extension();
  ASSERT_NE(extension, nullptr);
  ASSERT_TRUE(Registry_Device_Binary_Write(extension, "Last Image Size", c.stored, sizeof(c.stored)));
  PropMan_Load(extension);  // as a start after an earlier driver stored it

  ASSERT_EQ(Camera_Initialise(extension), STATUS_SUCCESS);
  ULONG size[2] = {};
  ASSERT_EQ(PropMan_VPIPropertyRequest(extension, &PROPSETID_H4_PROPERTY_SET, 7, size, sizeof(size), 0), STATUS_SUCCESS);
  EXPECT_EQ(size[0], c.expected[0]);
  EXPECT_EQ(size[1], c.expected[1]);
}

INSTANTIATE_TEST_SUITE_P(Sizes, StoredSize,
                         ::testing::Values(StoredSizeCase{"VgaOn731", 1, {640, 480}, {352, 288}},
                                           StoredSizeCase{"TallOn731", 2, {176, 480}, {352, 288}},
                                           StoredSizeCase{"QcifOn731", 4, {176, 144}, {176, 144}},
                                           StoredSizeCase{"VgaOn952", 16, {640, 480}, {640, 480}},
                                           StoredSizeCase{"OffGridOn952", 16, {400, 300}, {352, 288}}),
                         [](const ::testing::TestParamInfo<StoredSizeCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(BringUpTest, ClaimHasOneOwnerAtATime) {
  Boot({.camera = Unpatchable()});
  DeviceExtension* extension = Extension();
  ASSERT_NE(extension, nullptr);
  EXPECT_EQ(Camera_Acquire(extension, 0), STATUS_SUCCESS);
  EXPECT_EQ(Camera_Acquire(extension, 0), STATUS_DEVICE_NOT_READY);
  EXPECT_EQ(Camera_Acquire(extension, 7), STATUS_DEVICE_NOT_READY) << "the word passed is no owner identity";
  Camera_Release(extension);
  EXPECT_EQ(Camera_Acquire(extension, 0), STATUS_SUCCESS);
}

TEST_F(BringUpTest, ClaimLeftWhenTheInterfacesWentDownIsGoneAfterTheNextBringUp) {
  // Level 4: the camera stays in state 4, so the second bring-up finds it ready at once.
  Boot({.camera = Unpatchable(16, 4)});
  DeviceExtension* extension = Extension();
  ASSERT_EQ(Camera_Acquire(extension, 0), STATUS_SUCCESS);

  PDEVICE_OBJECT pdo = Bus().pdo(1);
  ASSERT_EQ(platform::pnp::query_stop(pdo), STATUS_SUCCESS);
  ASSERT_EQ(platform::pnp::stop(pdo), STATUS_SUCCESS);
  ASSERT_EQ(platform::pnp::restart(pdo), STATUS_SUCCESS);
  ASSERT_EQ(BringUps().size(), 2u);
  EXPECT_EQ(LastBringUp().status, STATUS_SUCCESS);
  EXPECT_EQ(Camera_Acquire(extension, 0), STATUS_SUCCESS);
}

TEST_F(BringUpTest, TearDownRaisesUnplugAndFreesTheCamera) {
  Boot({.camera = Unpatchable()});
  DeviceExtension* extension = Extension();
  ASSERT_NE(extension, nullptr);
  EXPECT_GT(platform::pool::outstanding(CAMERA_POOL_TAG).blocks, 0u);
  machine_->shutdown();
  EXPECT_EQ(NotificationIds(extension), (std::vector<ULONG>{0})) << "Camera Unplug alone";
  EXPECT_EQ(platform::pool::outstanding(CAMERA_POOL_TAG).blocks, 0u);
}

// A system sleep takes the interfaces down while the device is powered down (Camera Sleep, then Camera Unplug);
// the wake brings the camera up again, on the power request's own thread.
TEST_F(BringUpTest, SleepRaisesSleepThenUnplugAndWakeBringsTheCameraBack) {
  Boot({.camera = Unpatchable(16, 4)});
  DeviceExtension* extension = Extension();
  POWER_STATE power;
  power.SystemState = PowerSystemSleeping3;
  ASSERT_EQ(platform::pnp::power_request(Bus().pdo(1), IRP_MN_SET_POWER, SystemPowerState, power), STATUS_SUCCESS);
  EXPECT_EQ(NotificationIds(extension), (std::vector<ULONG>{H4_NOTIFY_CAMERA_SLEEP, H4_NOTIFY_CAMERA_UNPLUG}));
  EXPECT_EQ(platform::pool::outstanding(CAMERA_POOL_TAG).blocks, 0u) << "nothing of the camera is left asleep";

  power.SystemState = PowerSystemWorking;
  ASSERT_EQ(platform::pnp::power_request(Bus().pdo(1), IRP_MN_SET_POWER, SystemPowerState, power), STATUS_SUCCESS);
  ASSERT_EQ(BringUps().size(), 2u);
  EXPECT_EQ(LastBringUp().status, STATUS_SUCCESS);
  EXPECT_EQ(LastBringUp().formats.size(), 1u);
  EXPECT_EQ(Register(Bank::Asic, 0x01), 0x0D);
}

}  // namespace
}  // namespace camera_test
