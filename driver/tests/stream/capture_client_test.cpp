// The companion's capture client against the stream with the frame layer's double, which offers frames faster
// than the format's rate: the client negotiates 320 x 240, runs with the master clock, and gets paced frames
// whose time stamps increase and whose picture and drop counts account for every period.
#include "stream_fixture.h"

#include <atomic>

#include <ks/capture_client.h>
#include <platform/thread.h>

namespace stream_test {
namespace {

class Capture : public StreamMachine {};

TEST_F(Capture, NegotiatesRunsReadsPacedFramesStopsAndCloses) {
  Boot();
  std::atomic<bool> offering{true};
  platform::thread camera(
      [&] {
        UCHAR picture = 0;
        while (offering) {
          Neighbours::Get().Offer(Ext(), std::vector<UCHAR>(3000, ++picture));
          Sleep(10);  // 100 frames a second, faster than the format's 30
        }
      },
      "frames");

  ks::CaptureClient client(Companion());
  ASSERT_EQ(client.Open({320, 240, STREAMDATA_FOURCC_MJPG}), STATUS_SUCCESS);
  EXPECT_EQ(client.Format().VideoInfoHeader.bmiHeader.biSizeImage, 154208u);
  EXPECT_EQ(client.Format().VideoInfoHeader.AvgTimePerFrame, 333333) << "the range's fastest rate";
  ASSERT_EQ(client.Run(), STATUS_SUCCESS);
  std::vector<ks::CapturedFrame> frames;
  ASSERT_EQ(client.Read(30, &frames), STATUS_SUCCESS);
  ASSERT_EQ(client.Stop(), STATUS_SUCCESS);
  ASSERT_EQ(client.Close(), STATUS_SUCCESS);
  offering = false;
  camera.join();

  ASSERT_EQ(frames.size(), 30u);
  for (size_t i = 0; i < frames.size(); ++i) {
    const ks::CapturedFrame& frame = frames[i];
    ASSERT_EQ(frame.status, STATUS_SUCCESS) << "frame " << i;
    EXPECT_EQ(frame.data.size(), 154208u);
    EXPECT_TRUE(frame.optionsFlags & KSSTREAM_HEADER_OPTIONSF_TIMEVALID);
    EXPECT_EQ(frame.duration, 333333);
    EXPECT_EQ(frame.pictureNumber - frame.dropCount, LONGLONG(i + 1)) << "every period is a frame or a drop";
    if (i == 0) continue;
    EXPECT_GT(frame.presentationTime, frames[i - 1].presentationTime) << "frame " << i;
  }
  // Paced by the format, not by the camera: the periods counted match the time the stamps span.
  const LONGLONG span = frames.back().presentationTime - frames.front().presentationTime;
  const LONGLONG periods = frames.back().pictureNumber - frames.front().pictureNumber;
  EXPECT_NEAR(double(span) / 333333.0, double(periods), 1.5);
  EXPECT_LE(periods, 31) << "29 intervals, at most a couple of periods dropped";
  EXPECT_EQ(Ext()->IOMan.OpenChannels, 0);
}

TEST_F(Capture, ACompressionTheCameraDoesNotHaveFindsNoMatch) {
  Boot();
  ks::CaptureClient client(Companion());
  EXPECT_EQ(client.Open({320, 240, KsFourcc('Y', 'U', 'Y', '2')}), STATUS_NO_MATCH);
  EXPECT_FALSE(client.IsOpen());
  EXPECT_EQ(client.Open({650, 240, STREAMDATA_FOURCC_MJPG}), STATUS_UNSUCCESSFUL)
      << "a size off the range is built by the intersection but refused at open";
}

}  // namespace
}  // namespace stream_test
