// The still-image interface where things go short: the counted bulk read against packets of every shape (longer
// than asked, short, the camera's error packet, late), memory that cannot be had for a dataset or the responder,
// and a queued request whose worker step cannot be made.
#include <gtest/gtest.h>

#include <cstring>

#include <platform/pool.h>

#include "camera_objects.h"
#include "device_extension.h"
#include "driver_shell.h"
#include "ptp_fixture.h"
#include "ptp_responder.h"

namespace ptp_test {
namespace {

// Drives the still-image interface into shortages by two means: a replacement bulk-in service that
// hands over scripted packets, and pool allocations made to fail under a chosen tag. The first
// test calls the counted read inside the driver directly, while the others go through a client or
// through the start of a device. Allocation failures are switched on just before the step under
// test and cleared after it, so that preparation and recovery run with memory available.
NTSTATUS NTAPI Entry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) { return Driver_Entry(driver, registryPath); }

// Packets the next bulk read receives, in order.
std::vector<Bytes> gPackets;
// Set at the end of each scripted start, so that a test can still deliver a packet after the read
// has returned.
DeviceExtension* gLateTarget = nullptr;

// Delivers the whole script from inside the start call, raising to DISPATCH_LEVEL around each
// packet because completions may arrive at that level. It reports success even with an empty
// script, so a shortage has to show up in the read's own status.
NTSTATUS ScriptedBulkIn(DeviceExtension* extension, ULONG) {
  for (Bytes& packet : gPackets) {
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    PTPIF_PacketCompleted(extension, packet.data(), static_cast<ULONG>(packet.size()));
    KeLowerIrql(irql);
  }
  gLateTarget = extension;
  return STATUS_SUCCESS;
}

// Marks the first two bytes and, from 64 bytes up, bytes 62 and 63 as well, so the 12-byte form
// carries only the leading mark. The fixed writes need a length of at least 4.
Bytes ErrorPacket(size_t length = 64) {
  Bytes p(length, 0);
  p[0] = 0xED;
  p[1] = 0x15;
  if (length >= 64) {
    p[62] = 0xED;
    p[63] = 0x15;
  }
  p[2] = 0x00;
  p[3] = 0x07;
  return p;
}

// Values wrap at 256. A second packet carries the pattern on when its seed is raised by the first
// one's length: 64 bytes from 5 are followed by a seed of 69.
Bytes Pattern(size_t length, uint8_t seed) {
  Bytes p(length);
  for (size_t i = 0; i < length; ++i) p[i] = uint8_t(seed + i);
  return p;
}

class Robustness : public PtpMachine {
 protected:
  void SetUp() override {
    // Has to come before Boot, which starts a driver that relies on the modules and services
    // installed here.
    PtpMachine::SetUp();
    Boot();
  }
};

TEST_F(Robustness, TheCountedBulkReadTakesExactlyItsLengthAndKnowsTheCamerasErrorPacket) {
  // A copy of the usual table with one entry changed, so the other services remain the
  // emulation's.
  PTP_CAMERA_SERVICES scripted = kEmuServices;
  scripted.StartBulkIn = ScriptedBulkIn;
  DeviceExtension* extension = Extension();
  extension->PTPIF.Services = &scripted;
  Bytes shortReply = ErrorPacket(12);  // a 12-byte reply that begins like the error packet is still data
  struct Case {
    const char* what;
    ULONG length;
    std::vector<Bytes> packets;
    NTSTATUS status;
    Bytes expected;  // the destination afterwards (when the read succeeds)
  } cases[] = {
      {"one packet longer than asked", 64, {Pattern(100, 1)}, STATUS_SUCCESS, Pattern(64, 1)},
      {"two packets that make the length", 80, {Pattern(64, 5), Pattern(16, 69)}, STATUS_SUCCESS, Pattern(80, 5)},
      {"too few bytes", 64, {Pattern(30, 0), Pattern(30, 30)}, STATUS_TIMEOUT, {}},
      {"nothing at all", 12, {}, STATUS_TIMEOUT, {}},
      {"the error packet for a longer reply", 86, {ErrorPacket(64), Bytes(22, 0)}, STATUS_DEVICE_DATA_ERROR, {}},
      {"the error packet for a shorter reply", 12, {ErrorPacket(64)}, STATUS_DEVICE_DATA_ERROR, {}},
      {"a short reply that looks like it", 12, {shortReply}, STATUS_SUCCESS, shortReply},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gPackets = c.packets;
    // Sixteen guard bytes of 0xA5 follow the length asked for. They catch a surplus being copied,
    // such as the last 36 bytes of the 100-byte packet given to a 64-byte read.
    Bytes destination(c.length + 16, 0xA5);
    EXPECT_EQ(PTPIF_ReadBulkData(extension, destination.data(), c.length, 0), c.status);
    for (size_t i = c.length; i < destination.size(); ++i) ASSERT_EQ(destination[i], 0xA5) << "written past the read";
    if (c.status == STATUS_SUCCESS) {
      EXPECT_TRUE(Bytes(destination.begin(), destination.begin() + c.length) == c.expected);
    }
    // A packet that comes after the read ended goes nowhere.
    Bytes late = Pattern(64, 9);
    // The copy includes the guard bytes. The destination is still alive here, so a pointer kept by
    // the ended read would show up as a changed byte.
    Bytes before = destination;
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    PTPIF_PacketCompleted(gLateTarget, late.data(), 64);
    KeLowerIrql(irql);
    EXPECT_TRUE(destination == before);
  }
  gPackets.clear();
  UCHAR nothing = 0xA5;
  // The script is empty by now, so a read that waited for data would end in a timeout instead of
  // success.
  EXPECT_EQ(PTPIF_ReadBulkData(extension, &nothing, 0, 0), STATUS_SUCCESS) << "a read of nothing ends at once";
  // The scripted table is a local of this test, so the extension has to point at the lasting one
  // again before teardown shuts the device down.
  extension->PTPIF.Services = &kEmuServices;
}

// Works in two passes: the first runs whole transactions and looks only at the refused command,
// the second sends the phases by hand to see what the interface holds after the refusal. Channel,
// lock and session are made beforehand, while memory can still be had.
TEST_F(Robustness, ADatasetWithoutMemoryAnswersOutOfMemoryAndLeavesNothingToDeliver) {
  auto client = Connect();
  const uint32_t channel = StartSession(*client);
  Session s(*client, channel);
  const uint32_t handle = CameraObjects()[0].handle;
  for (uint16_t code : {PTP_OC_GET_DEVICE_INFO, PTP_OC_GET_STORAGE_INFO, PTP_OC_GET_OBJECT_INFO}) {
    SCOPED_TRACE(code);
    const Bytes parameters = code == PTP_OC_GET_STORAGE_INFO ? Parameters({0x00010000})
                             : code == PTP_OC_GET_OBJECT_INFO ? Parameters({handle})
                                                              : Bytes{};
    platform::pool::fail_allocations(CAMPTP_POOL_TAG, 0, -1);
    const Transaction t = s.Run(code, parameters);
    platform::pool::clear_failures();
    EXPECT_EQ(t.commandResult, TRANSPORT_NO_MEMORY);
  }
  // The command phases answered 6 and the transactions were not run on: each operation still works afterwards.
  for (uint16_t code : {PTP_OC_GET_DEVICE_INFO, PTP_OC_GET_OBJECT_INFO}) {
    // One id serves all three phases sent by hand, so that data and response belong to the refused
    // command.
    const uint32_t id = s.NextTransaction();
    const Bytes parameters = code == PTP_OC_GET_OBJECT_INFO ? Parameters({handle}) : Bytes{};
    const uint32_t n = static_cast<uint32_t>(parameters.size());
    platform::pool::fail_allocations(CAMPTP_POOL_TAG, 0, -1);
    // n is both the total and the room: 4 bytes for the one handle of GetObjectInfo, 0 for
    // GetDeviceInfo.
    EXPECT_EQ(client->Phase(channel, PTP_PHASE_COMMAND, code, id, n, n, 0, parameters).result(), TRANSPORT_NO_MEMORY);
    platform::pool::clear_failures();
    EXPECT_EQ(client->Phase(channel, PTP_PHASE_DATA, code, id, 0, 200, 0).result(), TRANSPORT_PROTOCOL_ERROR)
        << "no dataset to deliver";
    EXPECT_EQ(client->Phase(channel, PTP_PHASE_RESPONSE, code, id, 0, 0, 0).header().Code, PTP_RC_OK);
    EXPECT_TRUE(s.Run(code, parameters).ok());
  }
}

// The order of steps makes the case: the command is held in its bulk transfer, the data phase
// queues behind it, and only then do small allocations fail, so the failure meets the hand-over
// and not the queuing.
TEST_F(Robustness, AQueuedRequestWhoseWorkerStepCannotBeMadeRunsInTheThreadThatFinishedItsPredecessor) {
  auto client = Connect();
  const uint32_t channel = StartSession(*client);
  Emu().holdBulk = true;
  // Needs a thread of its own because the command does not return until ReleaseBulk.
  Background first([&] {
    client->Phase(channel, PTP_PHASE_COMMAND, PTP_OC_GET_STORAGE_INFO, 1, 4, 4, 0, Parameters({0x00010000}));
  });
  // Without this wait the data phase could arrive before the command and would not be queued
  // behind it.
  ASSERT_TRUE(Emu().WaitHeld(1));
  Pending queued(client->Handle(), IOCTL_PTP_TRANSFER,
                 Client::PhaseBuffer(channel, PTP_PHASE_DATA, PTP_OC_GET_STORAGE_INFO, 1, 0, 200, 0));
  ASSERT_TRUE(queued.WasPending());
  // No small block for the worker step.
  platform::pool::fail_allocations(platform::pool::tag("vUSB"), 0, -1);
  Emu().ReleaseBulk();
  first.Wait();
  const Reply r = queued.Wait();
  // Failures stay on until both requests are done; clearing them sooner could let the worker step
  // be made after all.
  platform::pool::clear_failures();
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.result(), 0);
  EXPECT_EQ(r.header().Total, 32u) << "it ran, and not left behind";
}

TEST_F(Robustness, AResponderThatCannotHaveItsBuffersKeepsTheInterfaceDown) {
  // The interfaces of a fresh device come up again only with the responder's buffers.
  machine_.reset();
  platform::pool::fail_allocations(CAMPTP_POOL_TAG, 0, -1);
  platform::machine::TestMachine::Options options;
  options.devices = 1;
  options.driver_entry = Entry;
  // Built by hand because Boot insists on finding one camera interface, the very thing that has to
  // be missing here. The module table and services from setup are still installed.
  machine_ = std::make_unique<platform::machine::TestMachine>(options);
  platform::pool::clear_failures();
  EXPECT_TRUE(CameraPaths().empty()) << "the device did not start";
  EXPECT_EQ(platform::pool::outstanding(CAMPTP_POOL_TAG).blocks, 0u);
}

}  // namespace
}  // namespace ptp_test
