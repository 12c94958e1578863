// The bus's time as a function driver sees it, on the virtual clock: one isochronous packet a frame, each frame
// the millisecond of the platform clock, a request completing in the frame of its last packet; interrupt polls
// every bInterval frames; one control transfer a frame, and a frame counter that never runs ahead of the clock.
#include <gtest/gtest.h>

#include <ntkernel.h>

#include "harness.h"

namespace usbtest {
namespace {

class BusTime : public BusTest {
 protected:
  void SetUp() override {
    BusTest::SetUp();
    plug();
  }
  static uint64_t now_ms() { return platform::clock::uptime_ms(); }
  static void sleep_ms(int64_t ms) {
    LARGE_INTEGER delay;
    delay.QuadPart = -ms * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
  }
};

TEST_F(BusTime, IsochronousPacketsComeOnePerFrameAndRequestsCompleteInTheirLastFrame) {
  ASSERT_EQ(select_alternate(2), USBD_STATUS_SUCCESS);
  constexpr ULONG kRequests = 4, kPackets = 8, kSize = 128;
  std::vector<std::vector<uint8_t>> buffers(kRequests, std::vector<uint8_t>(kPackets * kSize));
  std::vector<Urb> urbs;
  std::vector<std::unique_ptr<Call>> calls;
  for (auto& b : buffers) urbs.push_back(iso(pipe(0x81), kPackets, kSize, b.data()));
  const uint64_t sent = now_ms();
  for (Urb& u : urbs) calls.push_back(submit(pdo(), u.get()));
  for (auto& c : calls) ASSERT_TRUE(c->wait());

  // The first packet goes in the frame the request arrived in; then one packet a frame, with no gap between
  // requests; every frame number is the clock's millisecond (the fake device writes it into the packet).
  const auto frames = device->iso_frames();
  ASSERT_EQ(frames.size(), kRequests * kPackets);
  EXPECT_EQ(frames[0], static_cast<uint32_t>(sent));
  for (ULONG k = 0; k < kRequests; ++k) {
    const auto& t = urbs[k]->UrbIsochronousTransfer;
    EXPECT_EQ(t.StartFrame, static_cast<ULONG>(sent + k * kPackets)) << "request " << k;
    for (ULONG p = 0; p < kPackets; ++p) {
      EXPECT_EQ(frames[k * kPackets + p], static_cast<uint32_t>(sent + k * kPackets + p));
      EXPECT_EQ(buffers[k][p * kSize], static_cast<uint8_t>(sent + k * kPackets + p)) << "request " << k;
    }
    // Handed back in the frame of its last packet, not before and not later.
    EXPECT_EQ(calls[k]->completed_ms, sent + k * kPackets + kPackets - 1) << "request " << k;
  }
}

// A request taken away mid-way gives up the rest of its frames: the one queued behind it starts in the frame of
// the cancel, not in frames that had already passed.
TEST_F(BusTime, AfterACancelTheNextIsochronousRequestStartsInTheCurrentFrame) {
  ASSERT_EQ(select_alternate(2), USBD_STATUS_SUCCESS);
  std::vector<uint8_t> a(8 * 128), b(8 * 128);
  Urb ua = iso(pipe(0x81), 8, 128, a.data());
  Urb ub = iso(pipe(0x81), 8, 128, b.data());
  const uint64_t sent = now_ms();
  auto ca = submit(pdo(), ua.get());
  auto cb = submit(pdo(), ub.get());
  sleep_ms(3);
  EXPECT_TRUE(IoCancelIrp(ca->irp));
  ASSERT_TRUE(ca->wait());
  ASSERT_TRUE(cb->wait());
  EXPECT_EQ(ua->UrbHeader.Status, USBD_STATUS_CANCELED);
  EXPECT_EQ(ub->UrbIsochronousTransfer.StartFrame, static_cast<ULONG>(sent + 3));
  EXPECT_EQ(cb->completed_ms, sent + 3 + 7);
  const auto frames = device->iso_frames();
  for (size_t i = 1; i < frames.size(); ++i) EXPECT_LT(frames[i - 1], frames[i]) << "one packet a frame, in order";
}

TEST_F(BusTime, InterruptPollsComeEveryIntervalFrames) {
  ASSERT_EQ(select_alternate(0), USBD_STATUS_SUCCESS);  // interrupt endpoint 0x83, bInterval 10
  uint8_t buf[8] = {};
  Urb u = bulk(pipe(0x83), true, buf, sizeof buf);
  const uint64_t sent = now_ms();
  auto c = submit(pdo(), u.get());
  // Polls at sent, +10, +20, +30: data that turns up at +25 is taken by the poll at +30.
  sleep_ms(25);
  device->queue_interrupt({0x02, 0x00, 0x01});
  ASSERT_TRUE(c->wait());
  EXPECT_EQ(u->UrbHeader.Status, USBD_STATUS_SUCCESS);
  EXPECT_EQ(c->completed_ms, sent + 30);
}

// A device that announces its interrupt data is polled on the same schedule, but the polls that could only be
// NAKed are left out: the driver sees the same completion, and the device far fewer polls.
TEST_F(BusTime, AnAnnouncingDeviceGetsOnlyThePollsThatCanBeAnswered) {
  auto announcing = std::make_shared<FakeDevice>();
  announcing->announces = true;
  plug(2, announcing);
  ASSERT_EQ(select_alternate(0, 2), USBD_STATUS_SUCCESS);
  uint8_t buf[8] = {};
  Urb u = bulk(pipe(0x83, 2), true, buf, sizeof buf);
  const uint64_t sent = now_ms();
  auto c = submit(pdo(2), u.get());
  sleep_ms(95);
  const int polls_before = announcing->interrupt_polls();
  announcing->queue_interrupt({0x02, 0x00, 0x01});
  ASSERT_TRUE(c->wait());
  EXPECT_EQ(u->UrbHeader.Status, USBD_STATUS_SUCCESS);
  EXPECT_EQ(c->completed_ms, sent + 100) << "the poll at +100 takes data that came at +95";
  EXPECT_LE(polls_before, 1) << "the first poll is made; those that could only be NAKed are not";
  EXPECT_EQ(announcing->interrupt_polls(), polls_before + 1);
}

TEST_F(BusTime, ControlTransfersTakeAFrameEachAndNeverRunTheCounterAheadOfTheClock) {
  ASSERT_EQ(select_alternate(2), USBD_STATUS_SUCCESS);
  // The selection took this frame's control transfer: the first vendor request gets the next frame, and each
  // one after it the frame after that.
  const uint64_t start = now_ms();
  constexpr int kTransfers = 20;
  for (int i = 0; i < kTransfers; ++i) {
    uint8_t in[4];
    Urb u = vendor(true, 0x01, in, sizeof in);
    auto c = submit(pdo(), u.get());
    ASSERT_TRUE(c->wait());
    EXPECT_EQ(c->completed_ms, start + 1 + i) << "transfer " << i << ": one a frame";
    EXPECT_LE(bus->frame(), static_cast<uint32_t>(now_ms())) << "transfer " << i;
  }
  // An isochronous request right after them starts in its own frame: nothing is owed to the clock.
  std::vector<uint8_t> b(8 * 128);
  Urb u = iso(pipe(0x81), 8, 128, b.data());
  const uint64_t sent = now_ms();
  auto c = submit(pdo(), u.get());
  ASSERT_TRUE(c->wait());
  EXPECT_EQ(u->UrbIsochronousTransfer.StartFrame, static_cast<ULONG>(sent));
  EXPECT_EQ(c->completed_ms, sent + 7);
}

// Control traffic and isochronous packets in the same frames: the packets keep their one-a-frame spacing while a
// control transfer is served in each frame.
TEST_F(BusTime, ControlTransfersDoNotDisturbTheIsochronousFrames) {
  ASSERT_EQ(select_alternate(2), USBD_STATUS_SUCCESS);
  std::vector<uint8_t> b(64 * 128);
  Urb u = iso(pipe(0x81), 64, 128, b.data());
  const uint64_t sent = now_ms();
  auto c = submit(pdo(), u.get());
  for (int i = 0; i < 10; ++i) {
    uint8_t in[4];
    Urb v = vendor(true, 0x01, in, sizeof in);
    auto vc = submit(pdo(), v.get());
    ASSERT_TRUE(vc->wait());
  }
  ASSERT_TRUE(c->wait());
  const auto frames = device->iso_frames();
  ASSERT_EQ(frames.size(), 64u);
  for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i], static_cast<uint32_t>(sent + i));
  EXPECT_EQ(c->completed_ms, sent + 63);
}

}  // namespace
}  // namespace usbtest
