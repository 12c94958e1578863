// The register and information commands, byte for byte as the host sends them, and the camera's power-up and
// mode-switch states.
#include "host.h"

namespace qdcemu::testing {
namespace {

// The two values differ, so a reply with the registers swapped, or one register read twice, would
// fail. They are fixed through the options when the camera is built, and no register write comes
// first.
TEST(RegisterCommands, BlockReadOfSensorTypeAndVariant) {
  Options o = small_options();
  o.sensor_type = 2;
  o.sensor_variant = 7;
  Camera cam(o);
  Host host(cam);
  // Bank 2, register 6, count 2 travels as wValue 0x0602 with a 2-byte data stage.
  auto r = host.vendor_in(0x81, 0x0602, 2);
  ASSERT_EQ(r.handshake, Handshake::Ack);
  EXPECT_EQ(r.data, (std::vector<uint8_t>{2, 7}));
}

TEST(RegisterCommands, PairWriteOfThePowerModeToTheAsicBank) {
  Camera cam(small_options());
  Host host(cam);
  // Bank 3 with one pair {0x01, 0x0D} travels as wValue 0x000B and the data 01 0D.
  ASSERT_EQ(host.vendor_out(0x01, 0x000B, {0x01, 0x0D}), Handshake::Ack);
  // The same write is checked from three sides: the stored register, the camera's log of writes
  // and a read over the control pipe.
  EXPECT_EQ(cam.register_value(Bank::Asic, 0x01), 0x0D);
  EXPECT_EQ(cam.register_writes().back(), (RegisterWrite{Bank::Asic, 0x01, 0x0D}));
  EXPECT_EQ(host.read_register(Bank::Asic, 0x01), 0x0D);
}

// Both pairs aim at register 0xC1, so the value left behind shows which was applied last. The log
// must keep both writes, including the 0x80 that 0x40 then replaces.
TEST(RegisterCommands, PairsApplyInListOrder) {
  Camera cam(small_options());
  Host host(cam);
  host.write_pairs(Bank::Asic, {{0xC1, 0x80}, {0xC1, 0x40}});
  EXPECT_EQ(cam.register_value(Bank::Asic, 0xC1), 0x40);
  const auto log = cam.register_writes();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].value, 0x80);
}

TEST(RegisterCommands, ReadModifyWriteOfTheRateHoldBitReadsBackWhatWasWritten) {
  Camera cam(small_options());
  Host host(cam);
  // 0x13 has bit 7 clear, so OR with 0x80 gives 0x93 and AND with 0x7F brings back 0x13. The other
  // bits must survive both round trips.
  host.write_register(Bank::VideoProcessor, 0x25, 0x13);
  // {0x25, 0x00, 0x80}: AND mask 0 leaves the bits, OR sets bit 7.
  uint8_t v = host.read_register(Bank::VideoProcessor, 0x25);
  host.write_register(Bank::VideoProcessor, 0x25, static_cast<uint8_t>(v | 0x80));
  EXPECT_EQ(host.read_register(Bank::VideoProcessor, 0x25), 0x93);
  // {0x25, 0x7F, 0x00}: clears bit 7 only.
  v = host.read_register(Bank::VideoProcessor, 0x25);
  host.write_register(Bank::VideoProcessor, 0x25, static_cast<uint8_t>(v & 0x7F));
  EXPECT_EQ(host.read_register(Bank::VideoProcessor, 0x25), 0x13);
}

TEST(RegisterCommands, IdentityRegistersAreReadOnly) {
  Options o = small_options();
  o.asic_id = {0x05, 0x18, 0x0A};
  Camera cam(o);
  Host host(cam);
  // write_pairs expects an Ack, so writes to these registers are accepted and then have no effect,
  // rather than being stalled. The sensor pair read back below, 16 and 0, is what the options hold
  // when a test leaves them alone.
  host.write_pairs(Bank::VideoProcessor, {{0x06, 0x55}, {0x07, 0x55}});
  host.write_pairs(Bank::Asic, {{0x02, 0}, {0x03, 0}, {0x04, 0}});
  EXPECT_EQ(host.read_registers(Bank::VideoProcessor, 0x06, 2), (std::vector<uint8_t>{16, 0}));
  EXPECT_EQ(host.read_registers(Bank::Asic, 0x02, 3), (std::vector<uint8_t>{0x05, 0x18, 0x0A}));
}

TEST(RegisterCommands, MalformedRegisterRequestsStall) {
  Camera cam(small_options());
  Host host(cam);
  struct Case {
    uint8_t type, request;
    uint16_t value;
    std::vector<uint8_t> data;
    // This is the wLength of the setup packet. Host::control resizes the data to it, so a row must
    // keep the two equal for an OUT request to carry just the bytes listed.
    uint16_t length;
  };
  // In wValue the low byte holds the bank, with 0x08 added for the pair form, and the high byte
  // holds the first register. So 0xFF02 with length 2 asks bank 2 for registers 0xFF and 0x100,
  // and 0x000D is bank 5 with the pair flag.
  const Case cases[] = {
      {0xC0, 0x81, 0x0005, {}, 1},    // bank 5
      {0xC0, 0x81, 0xFF02, {}, 2},    // runs past the bank
      {0xC0, 0x81, 0x0002, {}, 0},    // nothing to read
      {0xC0, 0x81, 0x000A, {}, 1},    // the pair flag on a read
      {0x40, 0x01, 0x000B, {1}, 1},   // half a pair
      {0x40, 0x01, 0x000D, {1, 2}, 2},  // bank 5 in pair form
      {0xC0, 0x84, 0x0001, {}, 22},   // unknown information selector
  };
  for (const auto& c : cases)
    EXPECT_EQ(host.control(c.type, c.request, c.value, 0, c.length, c.data).handshake, Handshake::Stall)
        << std::hex << int(c.request) << " " << c.value;
}

TEST(RegisterCommands, StallFaultRefusesTheChosenRequestOnly) {
  Camera cam(small_options());
  Host host(cam);
  Faults f;
  f.stall_requests = {request::kCameraInfo};
  cam.set_faults(f);
  EXPECT_EQ(host.vendor_in(request::kCameraInfo, 0, 22).handshake, Handshake::Stall);
  EXPECT_EQ(host.vendor_in(request::kReadRegisters, 0x0000, 1).handshake, Handshake::Ack);
  // Refused requests are logged too. The information request was sent first, so it is the front
  // entry, and the register read that followed it shows that other requests still work.
  ASSERT_FALSE(cam.vendor_requests().empty());
  EXPECT_TRUE(cam.vendor_requests().front().stalled);
}

TEST(CameraInfo, CarriesFirmwareVersionAndBigEndianLevel) {
  Options o = small_options();
  o.firmware_version = {0x01, 0x03};
  // The level is sent high byte first, so 0x0105 must arrive as 01 05 in bytes 2 and 3. The
  // version is an array and keeps its own order in bytes 0 and 1.
  o.firmware_level = 0x0105;
  Camera cam(o);
  Host host(cam);
  auto r = host.vendor_in(request::kCameraInfo, 0, 22);
  ASSERT_EQ(r.data.size(), 22u);
  EXPECT_EQ(r.data[0], 0x01);
  EXPECT_EQ(r.data[1], 0x03);
  EXPECT_EQ(r.data[2], 0x01);
  EXPECT_EQ(r.data[3], 0x05);
  // A shorter wLength cuts the reply instead of stalling it.
  EXPECT_EQ(host.vendor_in(request::kCameraInfo, 0, 4).data.size(), 4u);
}

TEST(CameraState, BootsToReadyThenSwitchesModeOnlyForLevelFiveFirmware) {
  struct Case {
    uint16_t level;
    uint8_t final_state;
  };
  for (const Case c : {Case{5, 5}, Case{4, 4}}) {
    Options o = small_options();
    o.firmware_level = c.level;
    // Both delays are counted in reads of the state register, not in time, so the sequences below
    // are exact. With 2 boot reads the first two return 1 and the third returns 4.
    o.boot_reads = 2;
    o.mode_switch_reads = 3;
    Camera cam(o);
    Host host(cam);
    std::vector<uint8_t> states;
    for (int i = 0; i < 3; ++i) states.push_back(host.read_register(Bank::System, 0x00));
    EXPECT_EQ(states, (std::vector<uint8_t>{1, 1, 4})) << "booting, then ready";
    host.write_register(Bank::System, 0x02, 1);
    // This reads register 2, not the state register, so it must not use up one of the three
    // mode-switch reads. The loop below still has to see 4 three times before the first 5.
    EXPECT_EQ(host.read_register(Bank::System, 0x02), 1);
    states.clear();
    for (int i = 0; i < 5; ++i) states.push_back(host.read_register(Bank::System, 0x00));
    if (c.level >= 5)
      EXPECT_EQ(states, (std::vector<uint8_t>{4, 4, 4, 5, 5}));
    else
      EXPECT_EQ(states, (std::vector<uint8_t>(5, 4)));
    // The reset must restart the boot count from whichever state the round ended in, 5 for level 5
    // firmware and 4 for level 4.
    cam.reset();
    EXPECT_EQ(host.read_register(Bank::System, 0x00), 1) << "a reset boots the camera again";
  }
}

// The ready bit needs the power mode written to register 0x01 of the Asic bank. The fault leaves
// that write accepted and only keeps the bit at 0, so each round differs in the last check alone.
TEST(CameraState, SensorIsReadyOncePoweredUnlessFaulted) {
  for (bool fault : {false, true}) {
    Camera cam(small_options());
    Host host(cam);
    Faults f;
    f.sensor_never_ready = fault;
    cam.set_faults(f);
    EXPECT_EQ(host.read_register(Bank::VideoProcessor, 0x02) & kVpSensorReady, 0) << "lowest power mode";
    host.write_pairs(Bank::Asic, {{0x01, 0x0D}});
    EXPECT_EQ((host.read_register(Bank::VideoProcessor, 0x02) & kVpSensorReady) != 0, !fault);
  }
}

TEST(CameraState, PatchNamePortSpellsTheNameThenZeroThenStartsOver) {
  Options o = small_options();
  o.patch_name = "AB";
  Camera cam(o);
  Host host(cam);
  std::vector<uint8_t> chars;
  // Each read returns one character and moves the port on, so the order of reads matters. Two
  // letters and the closing zero make a cycle of three, and five reads therefore run past the end
  // and into the name again.
  for (int i = 0; i < 5; ++i) chars.push_back(host.read_register(Bank::VideoProcessor, 0x0F));
  EXPECT_EQ(chars, (std::vector<uint8_t>{'A', 'B', 0, 'A', 'B'}));
}

TEST(PatchChecksum, WorkedExamples) {
  const std::vector<uint8_t> abc = {'a', 'b', 'c'};
  // The same payload gives 0x9F with the first pair and 0xA0, one more, with the second. The last
  // check uses the second pair without a payload to show that the extra one is then left out.
  const uint8_t marked[2] = {'5', '2'}, unmarked[2] = {'x', 'y'};
  EXPECT_EQ(patch_checksum(abc, marked), 0x9F);
  EXPECT_EQ(patch_checksum(abc, unmarked), 0xA0);
  EXPECT_EQ(patch_checksum({}, unmarked), 0xFF) << "no payload: the seed's low byte, without the +1";
}

}  // namespace
}  // namespace qdcemu::testing
