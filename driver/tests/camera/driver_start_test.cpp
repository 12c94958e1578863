// The driver's own start path (stream request front end, video stream, frame buffer manager, camera device) on
// the emulated camera: the camera comes up with the interfaces, a patch installed in the registry brings it back
// patched through the port cycle, and a sleep and wake take it down and up again.
#include <gtest/gtest.h>

#include <platform/pnp_manager.h>

#include "camera_fixture.h"
#include "stream_data.h"

namespace camera_test {
namespace {

using qdcemu::Bank;

qdcemu::Options CameraOf(uint8_t sensorType, std::array<uint8_t, 2> firmware = {0x04, 0x00}, uint16_t level = 4) {
  qdcemu::Options o;
  o.sensor_type = sensorType;
  o.firmware_version = firmware;
  o.firmware_level = level;
  return o;
}

class DriverStart : public CameraMachine {
 protected:
  NTSTATUS System(SYSTEM_POWER_STATE state) {
    POWER_STATE power;
    power.SystemState = state;
    return platform::pnp::power_request(Bus().pdo(1), IRP_MN_SET_POWER, SystemPowerState, power);
  }
  void ExpectBroughtUp(DeviceExtension* extension, UCHAR sensorType, ULONG maxWidth) {
    ASSERT_NE(extension, nullptr);
    EXPECT_EQ(extension->IOMan.InterfacesDown, 0) << "every interface module came up";
    EXPECT_NE(extension->Camera.Info, nullptr);
    EXPECT_EQ(extension->Camera.SensorType, sensorType);
    const auto formats = Formats(extension);
    ASSERT_EQ(formats.size(), 1u);
    EXPECT_EQ(formats[0].maxWidth, maxWidth);
    EXPECT_EQ(Register(Bank::Asic, 0x01), 0x0D) << "idle power mode";
    EXPECT_EQ(Register(Bank::Asic, 0x19), 7);
  }
};

TEST_F(DriverStart, BringsTheCameraUpWithTheInterfaces) {
  Boot({.camera = CameraOf(1), .driverModules = true});
  ExpectBroughtUp(Extension(), 1, 352);
}

TEST_F(DriverStart, PatchInTheRegistryBringsTheCameraBackPatched) {
  const PatchImage image(6000);
  Boot({.camera = CameraOf(16, {0x01, 0x03}, 5),
        .preload = [&image](platform::registry::Store& s) { image.Install(s); },
        .driverModules = true});
  Settle();
  EXPECT_EQ(Camera().patch().accepted, std::optional<bool>(true));
  EXPECT_EQ(Bus().enumerations(1), 2u) << "the port was cycled";
  DeviceExtension* extension = Extension();
  ExpectBroughtUp(extension, 16, 640);
  EXPECT_EQ(extension->Camera.Info->FirmwareVersion[0] | (extension->Camera.Info->FirmwareVersion[1] << 8), 0x010A);
  EXPECT_EQ(PatchingStatus(), 6);
}

TEST_F(DriverStart, SleepTakesTheCameraDownAndWakeBringsItBack) {
  Boot({.camera = CameraOf(16), .driverModules = true});
  DeviceExtension* extension = Extension();
  ExpectBroughtUp(extension, 16, 640);
  ASSERT_EQ(System(PowerSystemSleeping3), STATUS_SUCCESS);
  EXPECT_EQ(extension->IOMan.InterfacesDown, 1);
  EXPECT_EQ(extension->Camera.Info, nullptr);
  EXPECT_EQ(platform::pool::outstanding(CAMERA_POOL_TAG).blocks, 0u);
  ASSERT_EQ(System(PowerSystemWorking), STATUS_SUCCESS);
  ExpectBroughtUp(extension, 16, 640);
}

}  // namespace
}  // namespace camera_test
