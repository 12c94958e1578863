// The property manager and the property handlers on the emulated camera: what a written value does to the
// camera's registers, what is refused and what stays stored, what is persisted in the device's driver key and
// re-applied when video next opens, across stops, starts, removals and re-plugs.
#include <cstring>

#include "neighbours.h"
#include "property_fixture.h"
#include "registry.h"

namespace props_test {
namespace {

using qdcemu::Bank;

class PropertyManager : public PropertyMachine {
 protected:
  void BootCamera(MachineSetup setup = {}) {
    Boot(std::move(setup));
    // Ends only this helper when it fails. The calling test carries on, so later failures in the
    // same test may just follow from this one.
    ASSERT_EQ(LastBringUp(), STATUS_SUCCESS);
  }
};

// ---- Values reaching the camera ---------------------------------------------------------------------------

TEST_F(PropertyManager, AmplifierWritesProgramTheirRegistersWhileVideoIsOpen) {
  BootCamera();
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  struct Case {
    ULONG id;
    LONG value;
    UCHAR reg;
    UCHAR expected;
  };
  // The brightness rows fit value * 140 / 10000, doubled less 70 and never below 1: 5100 gives 71
  // and then 72, while 0 would be negative and gives 1. Saturation is value * 255 / 10000 rounded
  // down, so 5000 gives 127. Contrast jumps from 147 at 5000 to 152 at 5001, so the midpoint
  // belongs to the lower part.
  const Case cases[] = {
      {WDM_PROPERTY_BRIGHTNESS, 5000, 0x23, 70},  {WDM_PROPERTY_BRIGHTNESS, 10000, 0x23, 210},
      {WDM_PROPERTY_BRIGHTNESS, 0, 0x23, 1},      {WDM_PROPERTY_BRIGHTNESS, 5100, 0x23, 72},
      {WDM_PROPERTY_CONTRAST, 5000, 0x3E, 147},   {WDM_PROPERTY_CONTRAST, 5001, 0x3E, 152},
      {WDM_PROPERTY_CONTRAST, 10000, 0x3E, 255},  {WDM_PROPERTY_SATURATION, 10000, 0x40, 255},
      {WDM_PROPERTY_SATURATION, 5000, 0x40, 127}, {WDM_PROPERTY_SHARPNESS, 10000, 0x37, 80},
      {WDM_PROPERTY_GAMMA, 10000, 0x36, 31},      {WDM_PROPERTY_GAMMA, 5000, 0x36, 15},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(SetAmplifier(c.id, c.value), STATUS_SUCCESS) << c.id << " " << c.value;
    EXPECT_EQ(Register(Bank::VideoProcessor, c.reg), c.expected) << c.id << " " << c.value;
    // The stored value is the one the client wrote, not one worked back from the register, so
    // rounding in the conversion is invisible to a reader.
    EXPECT_EQ(GetAmplifier(c.id).Value, c.value);
  }
}

TEST_F(PropertyManager, AmplifierRowsStoreTheValueOnlyAndKeepTheirFlags) {
  BootCamera();
  // Asks for automatic on a row that supports manual only. The request succeeds, but just the
  // value is taken over.
  ASSERT_EQ(SetAmplifier(WDM_PROPERTY_BRIGHTNESS, 6000, AMPLIFIER_FLAGS_AUTO), STATUS_SUCCESS);
  const AmplifierValue stored = GetAmplifier(WDM_PROPERTY_BRIGHTNESS);
  EXPECT_EQ(stored.Value, 6000);
  EXPECT_EQ(stored.Flags, AMPLIFIER_FLAGS_MANUAL);
  EXPECT_EQ(stored.Capabilities, AMPLIFIER_FLAGS_MANUAL);
}

TEST_F(PropertyManager, WhiteBalanceFollowsTheFlagsWritten) {
  BootCamera();
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  ASSERT_EQ(SetAmplifier(WDM_PROPERTY_WHITEBALANCE, 3000, AMPLIFIER_FLAGS_MANUAL), STATUS_SUCCESS);
  // Register 0x27 is 1 for manual and 0 for automatic, and the gains in 0x41 to 0x43 are written
  // only in the manual case.
  EXPECT_EQ(Register(Bank::VideoProcessor, 0x27), 1);
  EXPECT_EQ(Register(Bank::VideoProcessor, 0x41), 0x00);
  EXPECT_EQ(Register(Bank::VideoProcessor, 0x42), 0x00);
  EXPECT_EQ(Register(Bank::VideoProcessor, 0x43), 0x27);

  ASSERT_EQ(SetAmplifier(WDM_PROPERTY_WHITEBALANCE, 9000, AMPLIFIER_FLAGS_MANUAL), STATUS_SUCCESS);
  EXPECT_EQ(Register(Bank::VideoProcessor, 0x41), 0x6D);  // row 6
  EXPECT_EQ(Register(Bank::VideoProcessor, 0x42), 0x1A);

  // Clears the log so that the counts below cover the automatic request alone. The gain registers
  // keep their old contents, so reading them would not show whether they had been written.
  Camera().clear_logs();
  // With both flags set, automatic wins.
  ASSERT_EQ(SetAmplifier(WDM_PROPERTY_WHITEBALANCE, 3000, AMPLIFIER_FLAGS_AUTO | AMPLIFIER_FLAGS_MANUAL),
            STATUS_SUCCESS);
  EXPECT_EQ(Register(Bank::VideoProcessor, 0x27), 0);
  EXPECT_EQ(Writes(Bank::VideoProcessor, 0x41) + Writes(Bank::VideoProcessor, 0x43), 0u) << "no gains when automatic";
}

TEST_F(PropertyManager, FlipAndMirrorEachOwnOneOrientationBit) {
  BootCamera();
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  const UCHAR before = Register(Bank::VideoProcessor, 0x15);
  ASSERT_EQ(SetByte(PROPSETID_H4_PROPERTY_SET, H4_PROPERTY_IMAGE_FLIP, 1), STATUS_SUCCESS);
  EXPECT_EQ(Register(Bank::VideoProcessor, 0x15), before | 0x40);
  // Any value other than zero switches the mirror on, not just 1. It owns bit 0x04 and the flip
  // owns bit 0x40, so together they add 0x44 to the register.
  ASSERT_EQ(SetByte(PROPSETID_H4_PROPERTY_SET, H4_PROPERTY_IMAGE_MIRROR, 0x80), STATUS_SUCCESS);
  EXPECT_EQ(Register(Bank::VideoProcessor, 0x15), before | 0x44);
  ASSERT_EQ(SetByte(PROPSETID_H4_PROPERTY_SET, H4_PROPERTY_IMAGE_FLIP, 0), STATUS_SUCCESS);
  // Taking the flip away must leave the mirror bit set, which shows that the register is changed
  // bit by bit and not rewritten from one property.
  EXPECT_EQ(Register(Bank::VideoProcessor, 0x15), (before | 0x04) & ~0x40);
}

TEST_F(PropertyManager, MaximumAlternateIsLimitedToSevenAndRestartsStreamingOnIt) {
  BootCamera();
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  EXPECT_EQ(Camera().alternate(), 4) << "the default alternate";
  // 9 is cut down to 7 and accepted, unlike an amplifier value out of range, which is refused.
  ASSERT_EQ(SetByte(PROPSETID_USB_PROPERTY_SET, USB_PROPERTY_MAXIMUM_ALTERNATE, 9), STATUS_SUCCESS);
  EXPECT_EQ(GetByte(PROPSETID_USB_PROPERTY_SET, USB_PROPERTY_MAXIMUM_ALTERNATE), 7);
  // The new alternate takes effect while video is open, without a close and open by the client.
  EXPECT_EQ(Camera().alternate(), 7);
  EXPECT_EQ(GetByte(PROPSETID_USB_PROPERTY_SET, USB_PROPERTY_CURRENT_ALTERNATE), 7);
}

// The sensor frame rate: clock dividers and timing chosen by the sensor family, with the clocks held meanwhile.
TEST_F(PropertyManager, SensorRateProgramsTheClocksOfTheSensorFamily) {
  struct Case {
    UCHAR sensorType;
    UCHAR rate;
    UCHAR clocks[3];
    UCHAR timing;  // VP 0x14 afterwards
  };
  // For sensor 16 the dividers are 2 * rate - 1, rate - 1 and 2 * rate - 1, so rate 4 gives 7, 3,
  // 7. For sensor 2 they are 6 * rate - 1 and twice 3 * rate - 1, so rate 4 gives 23, 11, 11. The
  // timing is its value at rate 1 divided by the square of the rate: 0x20, 8, 2 and 0x10, 4, 1.
  const Case cases[] = {
      {16, 1, {1, 0, 1}, 0x20}, {16, 2, {3, 1, 3}, 8}, {16, 4, {7, 3, 7}, 2},
      // 320 x 240 on a small sensor opens with VP 0x13 = 1 and VP 0x14 = 1.
      {2, 1, {5, 2, 2}, 0x10},  {2, 2, {11, 5, 5}, 4}, {2, 4, {23, 11, 11}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "sensor " << int(c.sensorType) << " rate " << int(c.rate));
    MachineSetup setup;
    setup.camera = UnpatchableCamera(c.sensorType);
    BootCamera(setup);
    ASSERT_EQ(Open(), STATUS_SUCCESS);
    // Read before the rate is set, so that the check below can show that bit 0x80 was added and
    // the other bits were kept.
    const UCHAR power = Register(Bank::Asic, 0x01);
    ASSERT_EQ(SetByte(PROPSETID_H4_PROPERTY_SET, H4_PROPERTY_SENSOR_RATE, c.rate), STATUS_SUCCESS);
    EXPECT_EQ(Register(Bank::Asic, 0x19), c.clocks[0]);
    EXPECT_EQ(Register(Bank::Asic, 0x1A), c.clocks[1]);
    EXPECT_EQ(Register(Bank::Asic, 0x1B), c.clocks[2]);
    EXPECT_EQ(Register(Bank::VideoProcessor, 0x14), c.timing);
    EXPECT_EQ(Register(Bank::VideoProcessor, 0x25) & 0x80, 0) << "the sensor is released again";
    EXPECT_EQ(Register(Bank::Asic, 0x01), power | 0x80);
    EXPECT_EQ(Register(Bank::Asic, 0xC1), 0x00) << "no FPGA";
    EXPECT_EQ(GetByte(PROPSETID_H4_PROPERTY_SET, H4_PROPERTY_SENSOR_RATE), c.rate);
    // Takes this machine down before the next pass boots another. Assigning the new one in Boot
    // would build it while the old one still existed.
    machine_.reset();
  }
}

TEST_F(PropertyManager, ReadOnlyRowsAnswerFromTheCamera) {
  BootCamera();
  UCHAR firmware[2] = {};
  ASSERT_EQ(Get(PROPSETID_H4_PROPERTY_SET, H4_PROPERTY_FIRMWARE_VERSION, firmware, 2), STATUS_SUCCESS);
  EXPECT_EQ(firmware[0], Camera().camera_info()[0]);
  EXPECT_EQ(firmware[1], Camera().camera_info()[1]);

  UCHAR sensor[2] = {};
  ASSERT_EQ(Get(PROPSETID_H4_PROPERTY_SET, H4_PROPERTY_SENSOR_TYPE, sensor, 2), STATUS_SUCCESS);
  // The sensor type that UnpatchableCamera sets by default.
  EXPECT_EQ(sensor[0], 16);

  ULONG native[2][2] = {};
  ASSERT_EQ(Get(PROPSETID_H4_PROPERTY_SET, H4_PROPERTY_NATIVE_SIZE_0, native[0], 8), STATUS_SUCCESS);
  ASSERT_EQ(Get(PROPSETID_H4_PROPERTY_SET, H4_PROPERTY_NATIVE_SIZE_1, native[1], 8), STATUS_SUCCESS);
  EXPECT_EQ(native[0][0], 640u);
  EXPECT_EQ(native[0][1], 480u);
  EXPECT_EQ(native[1][0], 320u);
  EXPECT_EQ(native[1][1], 240u);

  UCHAR asic[8] = {};
  ASSERT_EQ(Get(PROPSETID_518_PROPERTY_SET, QDC518_PROPERTY_ASIC_ID, asic, 8), STATUS_SUCCESS);
  // Only the first three of the eight bytes are compared.
  EXPECT_EQ(std::vector<UCHAR>(asic, asic + 3), std::vector<UCHAR>({0x05, 0x18, 0x01}));

  char name[32];
  // Filled with a visible character, so the terminator and the zero at the end of the buffer must
  // come from the request itself.
  std::memset(name, 'x', sizeof(name));
  ASSERT_EQ(Get(PROPSETID_USB_PROPERTY_SET, USB_PROPERTY_VP5_PATCH_NAME, name, 32), STATUS_SUCCESS);
  EXPECT_STREQ(name, "VP5 ROM");
  EXPECT_EQ(name[31], 0);

  // A write to a read-only row is answered as a read.
  UCHAR written[2] = {0x55, 0x55};
  // Set works on a copy of the buffer, so the answer is not seen here. Only the status is checked.
  ASSERT_EQ(Set(PROPSETID_H4_PROPERTY_SET, H4_PROPERTY_FIRMWARE_VERSION, written, 2), STATUS_SUCCESS);
}

TEST_F(PropertyManager, OpenOnlyRowsLeaveTheCameraAloneWhileClosed) {
  BootCamera();
  Camera().clear_logs();
  // The requests succeed and store their values even though video is closed. Only the register
  // writes are put off until it opens.
  ASSERT_EQ(SetAmplifier(WDM_PROPERTY_BRIGHTNESS, 8000), STATUS_SUCCESS);
  ASSERT_EQ(SetByte(PROPSETID_H4_PROPERTY_SET, H4_PROPERTY_IMAGE_FLIP, 1), STATUS_SUCCESS);
  EXPECT_EQ(Writes(Bank::VideoProcessor, 0x23) + Writes(Bank::VideoProcessor, 0x15), 0u);

  // The sensor rate needs an open camera: a write fails and stores nothing, a read leaves the caller's byte.
  EXPECT_EQ(SetByte(PROPSETID_H4_PROPERTY_SET, H4_PROPERTY_SENSOR_RATE, 4), STATUS_UNSUCCESSFUL);
  UCHAR rate = 0xEE;
  ASSERT_EQ(Get(PROPSETID_H4_PROPERTY_SET, H4_PROPERTY_SENSOR_RATE, &rate, 1), STATUS_SUCCESS);
  EXPECT_EQ(rate, 0xEE);
  // Unlike the sensor rate, the buttons are answered while video is closed: the preset bytes are
  // overwritten with zeros.
  UCHAR buttons[2] = {0xEE, 0xEE};
  ASSERT_EQ(Get(PROPSETID_518_PROPERTY_SET, QDC518_PROPERTY_CAMERA_BUTTONS, buttons, 2), STATUS_SUCCESS);
  EXPECT_EQ(buttons[0] | buttons[1], 0);

  // Opening applies what was stored meanwhile: 8000 gives 112, doubled less 70.
  Camera().clear_logs();
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  EXPECT_EQ(Register(Bank::VideoProcessor, 0x23), 154);
  EXPECT_NE(Register(Bank::VideoProcessor, 0x15) & 0x40, 0);
  // Had the refused rate been stored, this divider would be 7, the value for rate 4 on this
  // sensor.
  EXPECT_EQ(Register(Bank::Asic, 0x19), 1) << "the stored rate (1) applied, not the refused 4";
  EXPECT_EQ(GetByte(PROPSETID_H4_PROPERTY_SET, H4_PROPERTY_SENSOR_RATE), 1);
}

// ---- Refusals: what is refused is not stored ----------------------------------------------------------------

TEST_F(PropertyManager, LengthAndRangeRulesRefuseWithoutStoring) {
  BootCamera();
  UCHAR alternate[8] = {};
  // This row holds one byte. Lengths of 1 and 8 are served but 4 is refused, so a buffer that is
  // merely larger than the value is not enough.
  EXPECT_EQ(Get(PROPSETID_USB_PROPERTY_SET, USB_PROPERTY_MAXIMUM_ALTERNATE, alternate, 1), STATUS_SUCCESS);
  EXPECT_EQ(Get(PROPSETID_USB_PROPERTY_SET, USB_PROPERTY_MAXIMUM_ALTERNATE, alternate, 8), STATUS_SUCCESS);
  EXPECT_EQ(Get(PROPSETID_USB_PROPERTY_SET, USB_PROPERTY_MAXIMUM_ALTERNATE, alternate, 4), STATUS_UNSUCCESSFUL);
  // A property or set without a handler gets a status of its own, distinct from the one for a
  // wrong length.
  EXPECT_EQ(Get(PROPSETID_H4_PROPERTY_SET, H4_PROPERTY_WAKE_ENABLE, alternate, 1), STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(Get(PROPSETID_531_PROPERTY_SET, 0, alternate, 1), STATUS_NOT_IMPLEMENTED);

  struct Case {
    LONG value;
    NTSTATUS status;
  };
  // Both ends of the range, 0 and 10000, are accepted, and the values one step beyond them are
  // refused.
  for (const Case& c : {Case{10001, STATUS_UNSUCCESSFUL}, Case{-1, STATUS_UNSUCCESSFUL}, Case{10000, STATUS_SUCCESS},
                        Case{0, STATUS_SUCCESS}}) {
    // Read again for each case, so that a refused write is compared with whatever the case before
    // it left stored.
    const LONG before = GetAmplifier(WDM_PROPERTY_BRIGHTNESS).Value;
    EXPECT_EQ(SetAmplifier(WDM_PROPERTY_BRIGHTNESS, c.value), c.status) << c.value;
    EXPECT_EQ(GetAmplifier(WDM_PROPERTY_BRIGHTNESS).Value, c.status == STATUS_SUCCESS ? c.value : before);
  }

  UCHAR twelve[12] = {1, 2, 3};
  // The name takes 32 bytes and nothing shorter, even if the text itself would fit.
  EXPECT_EQ(Set(PROPSETID_H4_PROPERTY_SET, H4_PROPERTY_CAMERA_NAME, twelve, 12), STATUS_UNSUCCESSFUL);
  char name[40];
  // The filler makes the last eight bytes meaningful: they must be overwritten with zeros, not
  // just left alone.
  std::memset(name, 'x', sizeof(name));
  char written[32] = "Desk camera";
  ASSERT_EQ(Set(PROPSETID_H4_PROPERTY_SET, H4_PROPERTY_CAMERA_NAME, written, 32), STATUS_SUCCESS);
  ASSERT_EQ(Get(PROPSETID_H4_PROPERTY_SET, H4_PROPERTY_CAMERA_NAME, name, 40), STATUS_SUCCESS);
  EXPECT_STREQ(name, "Desk camera");
  EXPECT_EQ(std::vector<char>(name + 32, name + 40), std::vector<char>(8, 0)) << "the slot beyond the value is zero";
}

// A size off the video format's grid is refused by the stream descriptor; it must not stay stored, or it would be
// persisted and make every later bring-up write it back and fail.
TEST_F(PropertyManager, AnOffGridImageSizeIsNeitherStoredNorPersisted) {
  BootCamera();
  const ULONG offGrid[2] = {400, 300};
  EXPECT_EQ(Set(PROPSETID_H4_PROPERTY_SET, H4_PROPERTY_LAST_IMAGE_SIZE, offGrid, 8), STATUS_UNSUCCESSFUL);
  ULONG stored[2] = {};
  ASSERT_EQ(Get(PROPSETID_H4_PROPERTY_SET, H4_PROPERTY_LAST_IMAGE_SIZE, stored, 8), STATUS_SUCCESS);
  // Nothing has been written successfully yet, so this is the default size.
  EXPECT_EQ(stored[0], 352u);
  EXPECT_EQ(stored[1], 288u);

  const ULONG onGrid[2] = {320, 240};
  ASSERT_EQ(Set(PROPSETID_H4_PROPERTY_SET, H4_PROPERTY_LAST_IMAGE_SIZE, onGrid, 8), STATUS_SUCCESS);
  // A second refusal, now with a stored size of 320 x 240. The checks after the restart show that
  // this size survives and is not replaced by the default.
  EXPECT_EQ(Set(PROPSETID_H4_PROPERTY_SET, H4_PROPERTY_LAST_IMAGE_SIZE, offGrid, 8), STATUS_UNSUCCESSFUL);

  // The stop persists the stored size, and the start loads it and hands it to the stream
  // descriptor. An off-grid size would make that bring-up fail.
  StopAndStart();
  EXPECT_EQ(LastBringUp(), STATUS_SUCCESS);
  ULONG width = 0, height = 0;
  DefaultSize(Extension(), &width, &height);
  EXPECT_EQ(width, 320u);
  EXPECT_EQ(height, 240u);
  const ULONG expected[2] = {320, 240};
  EXPECT_EQ(Persisted("Last Image Size", 8), std::vector<UCHAR>(reinterpret_cast<const UCHAR*>(expected),
                                                                reinterpret_cast<const UCHAR*>(expected) + 8));
}

// A value the camera did not take (its register write failed) is not kept in place of the one it holds.
TEST_F(PropertyManager, AValueThatCouldNotBeAppliedIsNotKept) {
  BootCamera();
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  ASSERT_EQ(SetAmplifier(WDM_PROPERTY_CONTRAST, 7000), STATUS_SUCCESS);
  qdcemu::Faults faults;
  faults.stall_requests = {0x01};  // register writes
  // From here on register writes stall. Both requests below need one because video is open, so
  // both must fail after their value has passed the range check.
  Camera().set_faults(faults);
  EXPECT_NE(SetAmplifier(WDM_PROPERTY_CONTRAST, 9000), STATUS_SUCCESS);
  EXPECT_NE(SetByte(PROPSETID_USB_PROPERTY_SET, USB_PROPERTY_MAXIMUM_ALTERNATE, 6), STATUS_SUCCESS);
  // The camera works normally again before the close and the restart, so the fault touches only
  // the two requests above.
  Camera().set_faults({});
  EXPECT_EQ(GetAmplifier(WDM_PROPERTY_CONTRAST).Value, 7000);
  // Back to the default alternate of 4, since no other value was accepted before the failed write.
  EXPECT_EQ(GetByte(PROPSETID_USB_PROPERTY_SET, USB_PROPERTY_MAXIMUM_ALTERNATE), 4);

  Close();
  StopAndStart();
  AmplifierValue persisted{};
  const std::vector<UCHAR> bytes = Persisted("Contrast", sizeof(persisted));
  // Stops the test if the value is missing, because the copy below would read past an empty
  // vector.
  ASSERT_EQ(bytes.size(), sizeof(persisted));
  std::memcpy(&persisted, bytes.data(), sizeof(persisted));
  EXPECT_EQ(persisted.Value, 7000);
  EXPECT_EQ(Persisted("Maximum Alternate", 1), std::vector<UCHAR>({4}));
}

// ---- Persistence ------------------------------------------------------------------------------------------

TEST_F(PropertyManager, AWrittenValueIsPersistedAndReappliedAfterAStopAndStart) {
  BootCamera();
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  ASSERT_EQ(SetAmplifier(WDM_PROPERTY_BRIGHTNESS, 8000), STATUS_SUCCESS);
  ASSERT_EQ(Register(Bank::VideoProcessor, 0x23), 154);
  // Closing does not clear the stored value. It is written to the registry when the stop takes the
  // property manager down.
  Close();

  StopAndStart();
  ASSERT_EQ(LastBringUp(), STATUS_SUCCESS);
  const AmplifierValue expected = {8000, AMPLIFIER_FLAGS_MANUAL, AMPLIFIER_FLAGS_MANUAL};
  // The whole record is persisted, flags and capabilities included, not just the value.
  EXPECT_EQ(Persisted("Brightness", sizeof(expected)),
            std::vector<UCHAR>(reinterpret_cast<const UCHAR*>(&expected),
                               reinterpret_cast<const UCHAR*>(&expected) + sizeof(expected)));
  EXPECT_EQ(GetAmplifier(WDM_PROPERTY_BRIGHTNESS).Value, 8000);

  // Starts the count afresh, so the single write expected below must come from opening video.
  Camera().clear_logs();
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  EXPECT_EQ(Writes(Bank::VideoProcessor, 0x23), 1u) << "re-applied when video opens";
  EXPECT_EQ(Register(Bank::VideoProcessor, 0x23), 154);
}

TEST_F(PropertyManager, TheSameCameraGetsItsValuesBackAfterRemovalAndReAdd) {
  BootCamera();
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  ASSERT_EQ(SetAmplifier(WDM_PROPERTY_SATURATION, 2000), STATUS_SUCCESS);
  ASSERT_EQ(SetByte(PROPSETID_USB_PROPERTY_SET, USB_PROPERTY_MAXIMUM_ALTERNATE, 6), STATUS_SUCCESS);
  char name[32] = "Lab bench";
  ASSERT_EQ(Set(PROPSETID_H4_PROPERTY_SET, H4_PROPERTY_CAMERA_NAME, name, 32), STATUS_SUCCESS);
  ASSERT_EQ(Camera().alternate(), 6);

  // Video is still open here. The slot closes it on the way down and then persists the values, so
  // an unplug while streaming loses nothing.
  Replug();
  ASSERT_NE(Extension(), nullptr);
  ASSERT_EQ(LastBringUp(), STATUS_SUCCESS);
  // Loading the stored values does not touch the camera. The register changes only when video
  // opens.
  EXPECT_EQ(Register(Bank::VideoProcessor, 0x40), 0) << "the re-plugged camera starts from its power-up state";
  char back[32] = {};
  ASSERT_EQ(Get(PROPSETID_H4_PROPERTY_SET, H4_PROPERTY_CAMERA_NAME, back, 32), STATUS_SUCCESS);
  EXPECT_STREQ(back, "Lab bench");

  ASSERT_EQ(Open(), STATUS_SUCCESS);
  // 2000 * 255 / 10000 is 51.
  EXPECT_EQ(Register(Bank::VideoProcessor, 0x40), 2000 * 255 / 10000);
  EXPECT_EQ(Camera().alternate(), 6) << "video opens on the stored alternate";
}

TEST_F(PropertyManager, ReadOnlyRowsAreNeverPersisted) {
  BootCamera();
  UCHAR firmware[2] = {};
  // Writes to a read-only row first, so that a value stored by mistake would turn up in the
  // registry after the stop.
  ASSERT_EQ(Set(PROPSETID_H4_PROPERTY_SET, H4_PROPERTY_FIRMWARE_VERSION, firmware, 2), STATUS_SUCCESS);
  StopAndStart();
  for (ULONG i = 0; i < CamData_GetPropertyCount(); ++i) {
    const PropertyDescriptor* row = CamData_GetPropertyDescriptor(i);
    // Checks both directions: a read-only row has no value in the key, and every other row has
    // one, even if no client ever wrote it.
    EXPECT_EQ(Persisted(row->Name, row->Size).empty(), row->ReadOnly != 0) << row->Name;
  }
}

// What the registry holds is checked as a client's value is: out of range gives the default; a value longer
// than the row leaves the default too; a good value is taken.
TEST_F(PropertyManager, PersistedValuesAreRangeCheckedWhenLoaded) {
  MachineSetup setup;
  // Runs before the property manager starts, so these values are in the key when it loads its
  // rows.
  setup.beforeBringUp = [](DeviceExtension* extension) {
    const AmplifierValue tooBright = {20000, AMPLIFIER_FLAGS_MANUAL, AMPLIFIER_FLAGS_MANUAL};
    const AmplifierValue negative = {-5, AMPLIFIER_FLAGS_MANUAL, AMPLIFIER_FLAGS_MANUAL};
    // The first two bytes read as 10000 in little-endian order, which is within range. If the
    // beginning of the long value were used, the contrast would be 10000 and not the default of
    // 5000.
    const UCHAR tooLong[16] = {0x10, 0x27};
    const AmplifierValue good = {7000, AMPLIFIER_FLAGS_MANUAL, AMPLIFIER_FLAGS_MANUAL};
    Registry_Device_Binary_Write(extension, "Brightness", &tooBright, sizeof(tooBright));
    Registry_Device_Binary_Write(extension, "Whitebalance", &negative, sizeof(negative));
    Registry_Device_Binary_Write(extension, "Contrast", tooLong, sizeof(tooLong));
    Registry_Device_Binary_Write(extension, "Saturation", &good, sizeof(good));
  };
  BootCamera(setup);
  EXPECT_EQ(GetAmplifier(WDM_PROPERTY_BRIGHTNESS).Value, 5000);
  EXPECT_EQ(GetAmplifier(WDM_PROPERTY_WHITEBALANCE).Value, 5000);
  EXPECT_EQ(GetAmplifier(WDM_PROPERTY_CONTRAST).Value, 5000);
  EXPECT_EQ(GetAmplifier(WDM_PROPERTY_SATURATION).Value, 7000);
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  // The default of 5000 reaches the camera as 70, so the rejected 20000 was not applied either.
  EXPECT_EQ(Register(Bank::VideoProcessor, 0x23), 70);
  EXPECT_EQ(Register(Bank::VideoProcessor, 0x27), 0) << "automatic white balance, the default";
}

// A client that sizes its value by the MinData the video pin announces meets the length rule.
TEST_F(PropertyManager, ValuesSizedByTheAnnouncedItemsAreServed) {
  BootCamera();
  // The second entry of the announced table is the H4 set, so this depends on the order of the
  // sets in it.
  const KSPROPERTY_SET& h4 = CamData_GetVideoCapturePropertyTablePtr()[1];
  for (ULONG i = 0; i < h4.PropertiesCount; ++i) {
    const KSPROPERTY_ITEM& item = h4.PropertyItem[i];
    // Announced items without a property row are skipped, since no success is promised for them.
    if (!CamData_GetPropertyIndex(&PROPSETID_H4_PROPERTY_SET, item.PropertyId, nullptr)) continue;
    // The buffer has exactly the announced minimum size, so a row whose length rule asked for more
    // would fail here.
    std::vector<UCHAR> value(item.MinData, 0);
    EXPECT_EQ(Get(PROPSETID_H4_PROPERTY_SET, item.PropertyId, value.data(), item.MinData), STATUS_SUCCESS)
        << item.PropertyId;
  }
}

}  // namespace
}  // namespace props_test
