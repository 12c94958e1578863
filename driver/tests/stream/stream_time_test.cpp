// Pacing and time stamps on explicit times: the millisecond clock's decisions at 30 frames per second, across
// the 32-bit wrap and after a restart; the master clock's periods due; the millisecond clock from a performance
// counter whose product with 1000 would overflow; and what a delivered frame's header and frame information say.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <platform/clock.h>

#include "stream.h"

namespace {

constexpr ULONG kPeriod30 = 333333;  // 100 ns units, 30 frames per second

StreamContext Started(ULONG period = kPeriod30) {
  StreamContext context;
  std::memset(&context, 0, sizeof(context));
  StreamTime_StreamStart(&context, period);
  return context;
}

// The decisions that are due among those taken every `step` ms from `start` for `span` ms, as offsets.
std::vector<ULONG> DueOffsets(StreamContext& context, ULONG start, ULONG step, ULONG span) {
  std::vector<ULONG> due;
  for (ULONG offset = 0; offset <= span; offset += step)
    if (mStreamTime_MsDue(&context, start + offset)) due.push_back(offset);
  return due;
}

TEST(MillisecondPacing, ThirtyFramesPerSecondDecidedEveryTenMilliseconds) {
  const std::vector<ULONG> expected = {0, 20, 60, 90, 120, 150, 190, 220, 250, 290, 320, 350, 390};
  for (ULONG start : {1000u, 0x7FFFFFF0u, 0xFFFFFF00u, 0xFFFFFFE0u}) {
    StreamContext context = Started();
    EXPECT_EQ(context.MsPeriod, 33u);
    EXPECT_EQ(DueOffsets(context, start, 10, 390), expected) << "starting at " << start;
  }
}

TEST(MillisecondPacing, ALateDecisionIsDueWhenWaitingWouldOvershootMore) {
  StreamContext context = Started();
  ASSERT_TRUE(mStreamTime_MsDue(&context, 5000));
  EXPECT_EQ(context.MsNextDue, 5033u);
  EXPECT_TRUE(mStreamTime_MsDue(&context, 5024)) << "1.5 x 24 >= 9";
  EXPECT_EQ(context.MsNextDue, 5066u);
  EXPECT_EQ(context.MsPreviousDue, 5033u);
  EXPECT_FALSE(mStreamTime_MsDue(&context, 5030)) << "not past the previous due time";
}

// A decision a little after its due time takes that period only: the next period is due one period after the
// one it took, so a frame at the camera's rate (every 33.3 ms, seen on 8 ms bus completions) is never refused.
TEST(MillisecondPacing, ADecisionAfterItsDueTimeTakesOnlyThatPeriod) {
  StreamContext context = Started();
  ASSERT_TRUE(mStreamTime_MsDue(&context, 5000));
  EXPECT_EQ(context.MsNextDue, 5033u);
  EXPECT_TRUE(mStreamTime_MsDue(&context, 5034)) << "1 ms after the due time";
  EXPECT_EQ(context.MsNextDue, 5066u) << "the next period, not the one after";
  EXPECT_EQ(context.MsPreviousDue, 5033u);
  EXPECT_TRUE(mStreamTime_MsDue(&context, 5066)) << "32 ms later, at the next due time";
  EXPECT_EQ(context.MsNextDue, 5099u);
  // Periods that passed wholly without a decision are skipped, never owed.
  EXPECT_TRUE(mStreamTime_MsDue(&context, 5200));
  EXPECT_EQ(context.MsNextDue, 5231u);
  EXPECT_FALSE(mStreamTime_MsDue(&context, 5201)) << "a ms later: the next period is not due yet";

  // Frames at the camera's rate, each seen at the next 8 ms completion after it ends: every one is due.
  StreamContext camera = Started();
  for (ULONG frame = 0; frame < 300; ++frame) {
    const ULONG ends = 1000 + frame * 100 / 3;
    const ULONG seen = (ends + 7) / 8 * 8;
    EXPECT_TRUE(mStreamTime_MsDue(&camera, seen)) << "camera frame " << frame << " seen at " << seen;
  }
}

TEST(MillisecondPacing, NeitherStallsNorRushesAcrossTheWrap) {
  // One decision per ms across the wrap of the 32-bit count: the frames stay one period (33 ms) apart or less,
  // never more than one per period on average.
  StreamContext context = Started();
  const ULONG start = 0xFFFFFF00u;
  std::vector<ULONG> due = DueOffsets(context, start, 1, 2000);
  ASSERT_GE(due.size(), 2u);
  for (size_t i = 1; i < due.size(); ++i) {
    EXPECT_LE(due[i] - due[i - 1], 33u) << "a frame at offset " << due[i];
    EXPECT_GE(due[i] - due[i - 1], 22u) << "a frame at offset " << due[i];
  }
  EXPECT_NEAR(double(due.size()), 2000.0 / 33.3, 2.0);
}

TEST(MillisecondPacing, ARestartIsDueAtOnceWhateverTheClockSays) {
  for (ULONG now : {4000u, 0x90000000u, 0xFFFFFFF0u}) {
    StreamContext context = Started();
    ASSERT_TRUE(mStreamTime_MsDue(&context, now - 500));
    ASSERT_TRUE(mStreamTime_MsDue(&context, now - 460));
    StreamTime_StreamStart(&context, kPeriod30);  // RUN again after a pause
    EXPECT_TRUE(mStreamTime_MsDue(&context, now)) << "at " << now;
    EXPECT_EQ(context.MsNextDue - now, 33u);
    EXPECT_FALSE(mStreamTime_MsDue(&context, now + 10));
  }
}

TEST(MasterClockPacing, TheFirstDecisionWaitsThenPeriodsAreCounted) {
  StreamContext context = Started();
  const ULONGLONG t = 50000000;
  EXPECT_EQ(mStreamTime_ClockDue(&context, t), 0u) << "the first decision only takes the clock";
  EXPECT_EQ(context.NextDue, t);
  EXPECT_EQ(mStreamTime_ClockDue(&context, t + kPeriod30 * 5 / 2), 3u) << "2.5 periods past next due";
  EXPECT_EQ(context.NextDue, t + 3 * kPeriod30);
  EXPECT_EQ(mStreamTime_ClockDue(&context, t + 3 * kPeriod30 - 1), 0u) << "still before next due";
  EXPECT_EQ(mStreamTime_ClockDue(&context, t + 3 * kPeriod30), 1u) << "at next due";
}

TEST(MasterClockPacing, AZeroFramePeriodDeliversEveryDecision) {
  StreamContext context = Started(0);
  EXPECT_EQ(mStreamTime_ClockDue(&context, 100), 0u);
  EXPECT_EQ(mStreamTime_ClockDue(&context, 100), 1u);
  EXPECT_EQ(mStreamTime_ClockDue(&context, 200), 1u);
}

TEST(FrameStamps, HeaderAndFrameInformationOfADeliveredFrame) {
  StreamContext context = Started();
  context.State = KSSTATE_RUN;
  context.FrameInfo.PictureNumber = 7;
  context.FrameInfo.DropCount = 2;
  context.FrameInfo.dwFrameFlags = 0x55;
  struct {
    KSSTREAM_HEADER header;
    KS_FRAME_INFO info;
  } buffer;
  std::memset(&buffer, 0, sizeof(buffer));
  buffer.info.ExtendedHeaderSize = 64;
  buffer.header.OptionsFlags = KSSTREAM_HEADER_OPTIONSF_TIMEVALID;

  StreamTime_StreamFrameDone(&context, &buffer.header);  // no master clock
  EXPECT_EQ(buffer.header.PresentationTime.Time, 0);
  EXPECT_EQ(buffer.header.PresentationTime.Numerator, 1u);
  EXPECT_EQ(buffer.header.PresentationTime.Denominator, 1u);
  EXPECT_EQ(buffer.header.OptionsFlags,
            ULONG(KSSTREAM_HEADER_OPTIONSF_DURATIONVALID | KSSTREAM_HEADER_OPTIONSF_SPLICEPOINT));
  EXPECT_EQ(buffer.header.Duration, LONGLONG(kPeriod30));
  EXPECT_EQ(buffer.info.ExtendedHeaderSize, 64u) << "the client's value stays";
  EXPECT_EQ(buffer.info.PictureNumber, 7);
  EXPECT_EQ(buffer.info.DropCount, 2);
  EXPECT_EQ(buffer.info.dwFrameFlags, 0u);

  context.MasterClock = reinterpret_cast<HANDLE>(0x1234);
  context.LastStreamTime = 987654321;
  buffer.header.OptionsFlags = 0;
  StreamTime_StreamFrameDone(&context, &buffer.header);
  EXPECT_EQ(buffer.header.PresentationTime.Time, 987654321);
  EXPECT_EQ(buffer.header.OptionsFlags, ULONG(KSSTREAM_HEADER_OPTIONSF_TIMEVALID | KSSTREAM_HEADER_OPTIONSF_DURATIONVALID |
                                              KSSTREAM_HEADER_OPTIONSF_SPLICEPOINT));

  context.State = KSSTATE_PAUSE;
  buffer.header.OptionsFlags = 0;
  buffer.header.Duration = 0;
  buffer.info.PictureNumber = 99;
  StreamTime_StreamFrameDone(&context, &buffer.header);
  EXPECT_EQ(buffer.header.Duration, 0) << "only a running stream gives a duration";
  EXPECT_EQ(buffer.info.PictureNumber, 99) << "and the frame information";
}

// counter x 1000 / frequency with a 128-bit product, by long division one bit at a time.
uint64_t ExactMilliseconds(uint64_t counter, uint64_t frequency) {
  const uint64_t low32 = (counter & 0xFFFFFFFFu) * 1000, high32 = (counter >> 32) * 1000;
  uint64_t low = low32 + (high32 << 32);
  uint64_t high = (high32 >> 32) + (low < low32 ? 1 : 0);
  uint64_t quotient = 0, remainder = 0;
  for (int bit = 127; bit >= 0; --bit) {
    const uint64_t next = bit >= 64 ? (high >> (bit - 64)) & 1 : (low >> bit) & 1;
    remainder = (remainder << 1) | next;
    if (remainder >= frequency) {
      remainder -= frequency;
      if (bit < 64) quotient |= uint64_t(1) << bit;
    }
  }
  return quotient;
}

TEST(MillisecondClock, ACounterWhoseProductWithAThousandOverflowsStillGivesMilliseconds) {
  struct Case {
    int64_t counter, frequency;
  } cases[] = {
      {0x7FFFFFFFFFFF0000LL, 10000000},   // x 1000 leaves 64 bits
      {0x0123456789ABCDEFLL, 3579545},    // an odd frequency
      {1999, 1000},
  };
  for (const Case& c : cases) {
    platform::clock::settings settings;
    settings.clock_mode = platform::clock::mode::virtual_time;
    settings.start_uptime_ms = 1001;
    settings.performance_counter_start = c.counter;
    settings.performance_frequency = c.frequency;
    platform::clock::configure(settings);
    EXPECT_EQ(mGetMSAccurateTime(), ULONG(ExactMilliseconds(uint64_t(c.counter), uint64_t(c.frequency))))
        << c.counter << " at " << c.frequency;
  }
}

}  // namespace
