// The video stream behind the front end, driven through the companion with the frame layer's double: device
// requests, open and close, the state table and the frame steps it drives, reads served by frames, short buffers,
// long frames, frame pending, the no-signal watchdog, cancels, properties and events, and tear-down with reads
// queued.
#include "stream_fixture.h"

#include "event_manager.h"

namespace stream_test {
namespace {

// Each test boots a machine with one device, takes stream objects and SRBs from the companion,
// sends them through the front end and then compares three things: the SRB's status and completion
// count, the driver's own counters in the device extension, and the list of steps the frame
// layer's double recorded. Frames come in from the other side, through the double's Offer or a
// direct call of Stream_FrameAvailable. Boot has to come first, since it creates the device and
// the companion that the helpers use. A stream then goes STOP, PAUSE, RUN and back the same way,
// as the driver refuses to skip PAUSE. Tests that end with a stream still open leave it to the
// fixture's tear-down, which then checks that no pool block stays.
class Stream : public StreamMachine {};

// Walks through the device-level commands in one boot. The stream info request is tried on both
// sides of its size limit, and the later commands are judged by status, completion count and the
// kind of completion the companion received.
TEST_F(Stream, DeviceRequestsAndTheirAnswers) {
  Boot();
  ks::CompanionSrb* info = Device(SRB_GET_STREAM_INFO);
  // One byte under the limit. The buffer itself has all 120 bytes, so the refusal can only come
  // from the length stated in the SRB.
  info->Srb.NumberOfBytesToTransfer = 119;
  info->Srb.CommandData.StreamBuffer = static_cast<PHW_STREAM_DESCRIPTOR>(Companion().Buffer(120));
  EXPECT_EQ(Run(info)->Srb.Status, STATUS_IO_DEVICE_ERROR) << "one stream needs 40 + 80 bytes";

  info = Device(SRB_GET_STREAM_INFO);
  auto* descriptor = static_cast<PHW_STREAM_DESCRIPTOR>(Companion().Buffer(120));
  info->Srb.NumberOfBytesToTransfer = 120;
  info->Srb.CommandData.StreamBuffer = descriptor;
  ASSERT_EQ(Run(info)->Srb.Status, STATUS_SUCCESS);
  EXPECT_EQ(info->NotificationType, ULONG{DeviceRequestComplete});
  EXPECT_EQ(descriptor->StreamHeader.NumberOfStreams, 1u);
  EXPECT_EQ(descriptor->StreamHeader.SizeOfHwStreamInformation, 80u);
  EXPECT_EQ(descriptor->StreamHeader.NumDevEventArrayEntries, 2u);
  EXPECT_NE(descriptor->StreamHeader.DeviceEventsArray, nullptr);
  EXPECT_EQ(descriptor->StreamHeader.Topology, StreamData_GetTopologyPtr());
  EXPECT_EQ(descriptor->StreamHeader.DeviceEventRoutine, Companion().Request(81).DeviceEventRoutine);
  EXPECT_EQ(descriptor->StreamInfo.NumberOfFormatArrayEntries, 1u);
  EXPECT_TRUE(IsEqualGUID(*descriptor->StreamInfo.Category, PINNAME_VIDEO_CAPTURE));

  ks::CompanionSrb* initialise = Device(SRB_INITIALIZE_DEVICE);
  auto* config = static_cast<PPORT_CONFIGURATION_INFORMATION>(Companion().Buffer(sizeof(PORT_CONFIGURATION_INFORMATION)));
  initialise->Srb.CommandData.ConfigInfo = config;
  EXPECT_EQ(Run(initialise)->Srb.Status, STATUS_SUCCESS);
  // The same 40 + 80 bytes that the stream info request needs: the companion learns here how large
  // a buffer it has to bring.
  EXPECT_EQ(config->StreamDescriptorSize, 120u);

  // A failure is planted so that the driver's answer can be told from a plain success: the SRB has
  // to carry the registration's own status back, and the attempt is still recorded once.
  Companion().SetFilterRegistrationStatus(STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(Run(Device(SRB_INITIALIZATION_COMPLETE))->Srb.Status, STATUS_OBJECT_NAME_COLLISION);
  const auto registrations = Companion().FilterRegistrations();
  ASSERT_EQ(registrations.size(), 1u);
  // The interface is registered on the physical device object, not on the functional one the
  // companion is bound to.
  EXPECT_EQ(registrations[0].DeviceObject, Ext()->PhysicalDeviceObject);
  EXPECT_TRUE(IsEqualGUID(registrations[0].InterfaceClass, KSCATEGORY_CAPTURE));
  EXPECT_EQ(registrations[0].PinCount, 1u);

  // These commands need no data. Several are answered with an error or with nothing done, but each
  // must still complete exactly once and as a device request, or the sender would wait for ever.
  struct Case {
    SRB_COMMAND command;
    NTSTATUS status;
  } cases[] = {
      {SRB_OPEN_DEVICE_INSTANCE, STATUS_NOT_IMPLEMENTED}, {SRB_CLOSE_DEVICE_INSTANCE, STATUS_NOT_IMPLEMENTED},
      {SRB_UNINITIALIZE_DEVICE, STATUS_SUCCESS},         {SRB_PAGING_OUT_DRIVER, STATUS_SUCCESS},
      {SRB_SURPRISE_REMOVAL, STATUS_SUCCESS},             {0x1F0, STATUS_SUCCESS},
  };
  for (const Case& c : cases) {
    ks::CompanionSrb* srb = Run(Device(c.command));
    EXPECT_EQ(srb->Srb.Status, c.status) << "command " << c.command;
    EXPECT_EQ(srb->Completions, 1u);
    EXPECT_EQ(srb->NotificationType, ULONG{DeviceRequestComplete});
  }
  ks::CompanionSrb* flush = Run(Companion().NewSrb(SRB_BEGIN_FLUSH, Companion().NewStream()));
  EXPECT_EQ(flush->Srb.Status, STATUS_SUCCESS);
  EXPECT_EQ(flush->NotificationType, ULONG{StreamRequestComplete}) << "a stream command goes back as one";

  // The request is sent once for the state the device is in and once for another one; only the
  // matching state gets success.
  for (auto [state, status] : {std::pair{PowerDeviceD0, STATUS_SUCCESS}, std::pair{PowerDeviceD3, STATUS_UNSUCCESSFUL}}) {
    ks::CompanionSrb* power = Device(SRB_CHANGE_POWER_STATE);
    power->Srb.CommandData.DeviceState = state;
    EXPECT_EQ(Run(power)->Srb.Status, status) << "the current state is D0";
  }
}

// Takes the capture client's usual path: ask for an intersection, then open with exactly the
// format the driver wrote. This ties the two format checks together, since a negotiated format
// that the open refused would be useless to a client.
TEST_F(Stream, AnIntersectionNegotiatesTheFormatTheStreamOpensWith) {
  Boot();
  // Starting from a copy of the registered range leaves the size as the only difference. 320x240
  // lies inside the 640x480 that the double registers.
  KS_DATARANGE_VIDEO* requested = static_cast<KS_DATARANGE_VIDEO*>(Companion().Buffer(sizeof(KS_DATARANGE_VIDEO)));
  *requested = Range();
  requested->VideoInfoHeader.bmiHeader.biWidth = 320;
  requested->VideoInfoHeader.bmiHeader.biHeight = 240;
  auto* info = static_cast<PSTREAM_DATA_INTERSECT_INFO>(Companion().Buffer(sizeof(STREAM_DATA_INTERSECT_INFO)));
  auto* format = static_cast<KS_DATAFORMAT_VIDEOINFOHEADER*>(Companion().Buffer(sizeof(KS_DATAFORMAT_VIDEOINFOHEADER)));
  *info = STREAM_DATA_INTERSECT_INFO{0, &requested->DataRange, format, sizeof(*format)};
  ks::CompanionSrb* srb = Device(SRB_GET_DATA_INTERSECTION);
  srb->Srb.CommandData.IntersectInfo = info;
  ASSERT_EQ(Run(srb)->Srb.Status, STATUS_SUCCESS);
  // 152 bytes are the 64-byte data format followed by the 88-byte video info header. The refused
  // opens below use the same number as their valid format size.
  EXPECT_EQ(srb->Srb.ActualBytesTransferred, 152u);
  // Two bytes per pixel plus 608 extra bytes: 320 * 240 * 2 = 153,600, and 153,600 + 608 =
  // 154,208.
  EXPECT_EQ(format->VideoInfoHeader.bmiHeader.biSizeImage, 154208u);

  ks::CompanionStream* stream = Companion().NewStream();
  EXPECT_EQ(Open(stream, format), STATUS_SUCCESS);
  EXPECT_EQ(SetState(stream, KSSTATE_PAUSE), STATUS_SUCCESS);
  // Only the last entry belongs to PAUSE, as the state table test shows; the first two were
  // recorded before it. The frame size in that entry proves that the negotiated format reached the
  // frame layer.
  EXPECT_EQ(Neighbours::Get().FrameCalls(), (std::vector<std::string>{"Initialise", "Acquire", "Open 320x240"}));
  EXPECT_EQ(SetState(stream, KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_EQ(Close(stream), STATUS_SUCCESS);
}

// Checks what an open takes (pool block, channel, camera claim, format list use) and that close
// returns each of them. The two refused opens in between must neither take anything more nor
// release what the first open holds.
TEST_F(Stream, OpenSetsUpTheInstanceAndCloseGivesEverythingBack) {
  Boot();
  ks::CompanionStream* stream = Companion().NewStream();
  ASSERT_EQ(Open(stream, Format(176, 144)), STATUS_SUCCESS);
  EXPECT_NE(stream->Extension[0], 0u) << "the instance lives in the stream object's extension";
  EXPECT_EQ(stream->Object.ReceiveDataPacket, Companion().Request(81).ReceivePacket);
  EXPECT_EQ(stream->Object.ReceiveControlPacket, Companion().Request(81).ReceivePacket);
  EXPECT_TRUE(stream->Object.Pio);
  EXPECT_FALSE(stream->Object.Dma);
  EXPECT_EQ(stream->Object.StreamHeaderMediaSpecific, 64u);
  EXPECT_EQ(Ext()->IOMan.OpenChannels, 1) << "an open pin counts as an open channel";
  EXPECT_EQ(Neighbours::Get().FrameUsers(), 1);
  EXPECT_EQ(platform::pool::outstanding(STREAM_POOL_TAG).blocks, 1u);

  ks::CompanionStream* second = Companion().NewStream();
  EXPECT_EQ(Open(second, Format(176, 144)), STATUS_TOO_MANY_NODES) << "one instance at a time";
  EXPECT_EQ(second->Extension[0], 0u);
  EXPECT_EQ(Ext()->Stream.StreamData.LockedRange, nullptr) << "the format list is unlocked again";
  EXPECT_EQ(Neighbours::Get().FrameUsers(), 1) << "the first instance keeps its camera claim";
  // This object's extension already names a live instance. The refusal must leave that in place,
  // or the close below could not find the instance.
  EXPECT_EQ(Open(stream, Format(176, 144)), STATUS_TOO_MANY_NODES) << "the same stream object twice";

  EXPECT_EQ(Close(stream), STATUS_SUCCESS);
  EXPECT_EQ(stream->Extension[0], 0u);
  EXPECT_EQ(Ext()->IOMan.OpenChannels, 0);
  EXPECT_EQ(Neighbours::Get().FrameUsers(), 0);
  // Zero here also covers the two refused opens: a block left behind by either would still be
  // counted after the one successful close.
  EXPECT_EQ(platform::pool::outstanding(STREAM_POOL_TAG).blocks, 0u);
  EXPECT_EQ(Close(stream), STATUS_UNSUCCESSFUL) << "a closed instance is not closed twice";
  // Read after the refused second close, so a user count that had been lowered twice would show as
  // a negative number.
  EXPECT_EQ(Ext()->Stream.FormatUsers, 0);
}

// Each row departs from a valid open in a single point, so its status belongs to that point.
// Afterwards every resource the open could have taken must be back at zero.
TEST_F(Stream, RefusedOpensLeaveNothingBehind) {
  Boot();
  // The limits behind the rows: the driver reports one stream, so number 1 is past the end; 650 is
  // wider than the registered maximum of 640; 100 bytes are fewer than the 152 of a video format.
  struct Case {
    const char* what;
    ULONG streamNumber;
    LONG width;
    ULONG formatSize;
    bool claimedElsewhere;
    NTSTATUS status;
  } cases[] = {
      {"a second stream", 1, 320, 152, false, STATUS_TOO_MANY_NODES},
      {"a size the range does not have", 0, 650, 152, false, STATUS_UNSUCCESSFUL},
      {"a format shorter than a video format", 0, 320, 100, false, STATUS_UNSUCCESSFUL},
      {"the camera claimed by another owner", 0, 320, 152, true, STATUS_DEVICE_NOT_READY},
  };
  for (const Case& c : cases) {
    // Set anew for each row, so that no row inherits the claim of another.
    Neighbours::Get().cameraClaimedElsewhere = c.claimedElsewhere;
    ks::CompanionStream* stream = Companion().NewStream(c.streamNumber);
    KS_DATAFORMAT_VIDEOINFOHEADER* format = Format(c.width, 240);
    // Format() has filled in the full size, so the row's size is written over it afterwards. The
    // buffer keeps its full length; only the stated size shrinks.
    format->DataFormat.FormatSize = c.formatSize;
    EXPECT_EQ(Open(stream, format), c.status) << c.what;
    EXPECT_EQ(stream->Extension[0], 0u) << c.what;
    EXPECT_EQ(platform::pool::outstanding(STREAM_POOL_TAG).blocks, 0u) << c.what;
    EXPECT_EQ(Ext()->IOMan.OpenChannels, 0) << c.what;
    EXPECT_EQ(Ext()->Stream.FormatUsers, 0) << c.what;
    // The counters are compared with zero because no open in this test succeeds. Something left
    // behind by one row would therefore also fail the rows after it.
    EXPECT_EQ(Ext()->Stream.InstanceCount[0], 0) << c.what;
    EXPECT_EQ(Neighbours::Get().FrameUsers(), 0) << c.what;
  }
}

// Runs one stream through allowed and refused transitions. The order of the rows matters, since
// each starts from the state the row before left; the last one ends in STOP, where both counters
// must be zero again.
TEST_F(Stream, TheStateTableDrivesTheFrameLayer) {
  Boot();
  ks::CompanionStream* stream = Companion().NewStream();
  ASSERT_EQ(Open(stream, Format(320, 240)), STATUS_SUCCESS);
  // Reads the state back with its status. In PAUSE a live source answers STATUS_NO_DATA_DETECTED
  // because it has nothing to cue, yet the SRB still carries the state and its 4 bytes, so both
  // are checked.
  auto getState = [&](NTSTATUS expected) {
    ks::CompanionSrb* srb = Run(Companion().NewSrb(SRB_GET_STREAM_STATE, stream));
    EXPECT_EQ(srb->Srb.Status, expected);
    EXPECT_EQ(srb->Srb.ActualBytesTransferred, 4u);
    return srb->Srb.CommandData.StreamState;
  };
  // Moves go one level at a time between STOP, PAUSE and RUN. A jump such as STOP to RUN or RUN to
  // STOP is refused, and so is asking for the state the stream is already in.
  struct Step {
    KSSTATE to;
    NTSTATUS status;
    KSSTATE after;
    const char* frameCall;  // the frame layer's step, or nothing
  } steps[] = {
      {KSSTATE_RUN, STATUS_UNSUCCESSFUL, KSSTATE_STOP, nullptr},
      {KSSTATE_ACQUIRE, STATUS_UNSUCCESSFUL, KSSTATE_STOP, nullptr},
      {KSSTATE_STOP, STATUS_UNSUCCESSFUL, KSSTATE_STOP, nullptr},
      {KSSTATE_PAUSE, STATUS_SUCCESS, KSSTATE_PAUSE, "Open 320x240"},
      {KSSTATE_PAUSE, STATUS_UNSUCCESSFUL, KSSTATE_PAUSE, nullptr},
      {KSSTATE_RUN, STATUS_SUCCESS, KSSTATE_RUN, "Start"},
      {KSSTATE_STOP, STATUS_UNSUCCESSFUL, KSSTATE_RUN, nullptr},
      {KSSTATE_PAUSE, STATUS_SUCCESS, KSSTATE_PAUSE, "Stop"},
      {KSSTATE_STOP, STATUS_SUCCESS, KSSTATE_STOP, "Close"},
  };
  for (const Step& step : steps) {
    // The number of calls before the step shows an extra call as well as a missing one: an
    // accepted move adds exactly one entry, a refused move must not touch the frame layer.
    const size_t before = Neighbours::Get().FrameCalls().size();
    EXPECT_EQ(SetState(stream, step.to), step.status) << "to " << step.to;
    const auto calls = Neighbours::Get().FrameCalls();
    if (step.frameCall) {
      ASSERT_EQ(calls.size(), before + 1) << "to " << step.to;
      EXPECT_EQ(calls.back(), step.frameCall);
    } else {
      EXPECT_EQ(calls.size(), before) << "to " << step.to;
    }
    EXPECT_EQ(getState(step.after == KSSTATE_PAUSE ? STATUS_NO_DATA_DETECTED : STATUS_SUCCESS), step.after);
  }
  EXPECT_EQ(Ext()->Stream.PausedCount, 0);
  EXPECT_EQ(Ext()->Stream.RunningCount, 0);
  EXPECT_EQ(Close(stream), STATUS_SUCCESS);
}

// Makes the frame layer fail first at open, then at start. Each failure must run the opposite
// step, give its own status back and leave state and counters as they were.
TEST_F(Stream, FailedFrameStepsAreUndoneAndTheStateStays) {
  Boot();
  ks::CompanionStream* stream = Companion().NewStream();
  ASSERT_EQ(Open(stream, Format(320, 240)), STATUS_SUCCESS);
  Neighbours::Get().openStatus = STATUS_UNSUCCESSFUL;
  EXPECT_EQ(SetState(stream, KSSTATE_PAUSE), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Neighbours::Get().FrameCalls().back(), "Close") << "the close action runs";
  EXPECT_EQ(Ext()->Stream.PausedCount, 0);
  Neighbours::Get().openStatus = STATUS_SUCCESS;
  // A status different from the one used for the open, so the result of RUN shows that the frame
  // layer's own status is passed on.
  Neighbours::Get().startStatus = STATUS_DEVICE_NOT_READY;
  // Success here also proves that the failed attempt left the stream in STOP, because PAUSE from
  // PAUSE is refused.
  ASSERT_EQ(SetState(stream, KSSTATE_PAUSE), STATUS_SUCCESS);
  EXPECT_EQ(SetState(stream, KSSTATE_RUN), STATUS_DEVICE_NOT_READY);
  EXPECT_EQ(Neighbours::Get().FrameCalls().back(), "Stop") << "the stop action runs";
  EXPECT_EQ(Ext()->Stream.RunningCount, 0);
  ks::CompanionSrb* state = Run(Companion().NewSrb(SRB_GET_STREAM_STATE, stream));
  EXPECT_EQ(state->Srb.CommandData.StreamState, KSSTATE_PAUSE);
  EXPECT_EQ(SetState(stream, KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_EQ(Close(stream), STATUS_SUCCESS);
}

// A client may close without stepping back to STOP. The close then has to cancel the queued read,
// leave the states and shut the frame flow before it releases the camera. The second round also
// shows that a new stream can run after the first was closed in RUN.
TEST_F(Stream, ClosingAPausedOrRunningInstanceLeavesItsStatesFirst) {
  Boot();
  for (KSSTATE last : {KSSTATE_RUN, KSSTATE_PAUSE}) {
    ks::CompanionStream* stream = Running();
    if (last == KSSTATE_PAUSE) {
      ASSERT_EQ(SetState(stream, KSSTATE_PAUSE), STATUS_SUCCESS);
    }
    // 200,000 bytes are more than the 154,208 of a 320x240 image, so the read is accepted and
    // stays queued, in PAUSE as well as in RUN.
    Read read = SendRead(stream, 200000);
    EXPECT_EQ(Close(stream), STATUS_SUCCESS);
    ASSERT_TRUE(Companion().WaitCompleted(read.srb, kWait));
    EXPECT_EQ(read.srb->Srb.Status, STATUS_CANCELLED);
    EXPECT_EQ(Ext()->Stream.PausedCount, 0);
    EXPECT_EQ(Ext()->Stream.RunningCount, 0);
    const auto calls = Neighbours::Get().FrameCalls();
    EXPECT_EQ(calls[calls.size() - 2], "Close") << "the frame flow is closed before the camera is given back";
    EXPECT_EQ(calls.back(), "Release");
  }
  // The frame layer opens again for the next instance.
  ks::CompanionStream* stream = Companion().NewStream();
  ASSERT_EQ(Open(stream, Format(176, 144)), STATUS_SUCCESS);
  ASSERT_EQ(SetState(stream, KSSTATE_PAUSE), STATUS_SUCCESS);
  // A size not used earlier in this test, so the entry cannot be one left from the rounds above.
  EXPECT_EQ(Neighbours::Get().FrameCalls().back(), "Open 176x144");
}

// Covers both orders: a read that waits for a frame, and a frame that waits for a read. The
// picture and drop counters are followed through both.
TEST_F(Stream, AReadIsServedByTheNextFrame) {
  Boot();
  ks::CompanionStream* stream = Companion().NewStream();
  ASSERT_EQ(Open(stream, Format(320, 240)), STATUS_SUCCESS);
  Read stopped = SendRead(stream, 200000);
  ASSERT_TRUE(Companion().WaitCompleted(stopped.srb, kWait));
  EXPECT_EQ(stopped.srb->Srb.Status, STATUS_UNSUCCESSFUL) << "no read in STOP";
  ASSERT_EQ(SetState(stream, KSSTATE_PAUSE), STATUS_SUCCESS);
  ASSERT_EQ(SetState(stream, KSSTATE_RUN), STATUS_SUCCESS);

  Read read = SendRead(stream, 200000);
  EXPECT_FALSE(Completed(read)) << "waits for a frame";
  std::vector<UCHAR> frame(5000);
  // The pattern repeats only every 256 bytes, so a copy that starts a few bytes off would not
  // compare equal.
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = UCHAR(i * 7);
  Neighbours::Get().Offer(Ext(), frame);
  ASSERT_TRUE(Companion().WaitCompleted(read.srb, kWait));
  EXPECT_EQ(read.srb->Completions, 1u);
  EXPECT_EQ(read.srb->NotificationType, ULONG{StreamRequestComplete});
  EXPECT_EQ(read.srb->NotifiedTarget, &stream->Object);
  EXPECT_EQ(read.srb->Srb.Status, STATUS_SUCCESS);
  EXPECT_EQ(std::memcmp(read.data, frame.data(), frame.size()), 0);
  // The frame has only 5,000 bytes, but the header reports the whole image size, so a client
  // cannot learn the frame's length from it.
  EXPECT_EQ(read.header->DataUsed, 154208u) << "always the image size";
  EXPECT_EQ(read.header->PresentationTime.Time, 0) << "no master clock";
  // An exact comparison: the flag for a valid time must be absent, which matches the zero time
  // without a master clock.
  EXPECT_EQ(read.header->OptionsFlags,
            ULONG(KSSTREAM_HEADER_OPTIONSF_DURATIONVALID | KSSTREAM_HEADER_OPTIONSF_SPLICEPOINT));
  // Every decision is due (frame period 0); a read that finds no frame waits without taking a period, so the
  // frame is the first picture and nothing was dropped.
  EXPECT_EQ(read.info->PictureNumber, 1);
  EXPECT_EQ(read.info->DropCount, 0);
  EXPECT_EQ(read.info->ExtendedHeaderSize, sizeof(KS_FRAME_INFO));

  // A frame that arrives while no read waits is pending: the next read takes it at once.
  Neighbours::Get().Offer(Ext(), frame);
  Read next = SendRead(stream, 200000);
  ASSERT_TRUE(Companion().WaitCompleted(next.srb, kWait));
  EXPECT_EQ(next.srb->Srb.Status, STATUS_SUCCESS);
  // The first frame was picture 1 with no drop. The offer without a read made it 2 pictures and 1
  // drop, and this read, served with the pending frame, makes picture 3 and leaves the drop count
  // at 1.
  EXPECT_EQ(next.info->PictureNumber, 3);
  EXPECT_EQ(next.info->DropCount, 1) << "the offer without a read counted as dropped";
  EXPECT_EQ(next.info->PictureNumber - next.info->DropCount, 2) << "two frames delivered";
  // STOP cannot be reached straight from RUN, so the stream has to pass through PAUSE before the
  // close.
  EXPECT_EQ(SetState(stream, KSSTATE_PAUSE), STATUS_SUCCESS);
  EXPECT_EQ(SetState(stream, KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_EQ(Close(stream), STATUS_SUCCESS);
}

TEST_F(Stream, ShortBuffersAndLongFramesAreNotGoodFrames) {
  Boot();
  ks::CompanionStream* stream = Running(176, 144);  // image size 51,296
  Read small = SendRead(stream, 1000);
  // 100 bytes would fit into the 1,000 of the read. It is refused all the same, so the room is
  // measured against the image size of 176 * 144 * 2 + 608 = 51,296 and not against the frame.
  Neighbours::Get().Offer(Ext(), std::vector<UCHAR>(100, 1));
  ASSERT_TRUE(Companion().WaitCompleted(small.srb, kWait));
  EXPECT_EQ(small.srb->Srb.Status, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(small.header->DataUsed, 0u) << "nothing copied";
  // The frame is filled with 1, so a zero here shows that not even its beginning was copied.
  EXPECT_EQ(small.data[0], 0);

  Read read = SendRead(stream, 60000);
  // The buffer has room for all 60,000 bytes; only the image size makes this frame too long.
  Neighbours::Get().Offer(Ext(), std::vector<UCHAR>(60000, 0x11));
  ASSERT_TRUE(Companion().WaitCompleted(read.srb, kWait));
  EXPECT_EQ(read.srb->Srb.Status, STATUS_BUFFER_OVERFLOW) << "a frame longer than the image size is not good";
  EXPECT_EQ(read.header->DataUsed, 51296u);
  // The whole image is overwritten with the filler, so none of the frame's 0x11 bytes reach the
  // client.
  EXPECT_EQ(std::count(read.data, read.data + 51296, 0xFA), 51296);
  EXPECT_EQ(read.data[51296], 0) << "nothing beyond the image size";
}

// Without frames, a waiting read must not hang: the watchdog completes it with STATUS_TIMEOUT and
// an image of 0xFF bytes. The filler and status differ from those of a frame that is too long,
// which lets a client tell the two apart.
TEST_F(Stream, NoSignalCompletesWaitingReadsWithEmptyFramesEveryTwoAndAHalfSeconds) {
  Boot();
  ks::CompanionStream* stream = Running(176, 144);
  const ULONG started = Driver_GetDriverTime(Ext());
  Read first = SendRead(stream, 51296);
  // This waits for the watchdog and not for an ordinary request, hence a limit of 10 s of virtual
  // time in place of kWait.
  ASSERT_TRUE(Companion().WaitCompleted(first.srb, 10000));
  const ULONG firstAt = Driver_GetDriverTime(Ext());
  EXPECT_EQ(first.srb->Srb.Status, STATUS_TIMEOUT);
  EXPECT_EQ(first.header->DataUsed, 51296u);
  EXPECT_EQ(std::count(first.data, first.data + 51296, 0xFF), 51296);
  EXPECT_GT(firstAt - started, 2500u) << "not before the no-signal time";

  Read second = SendRead(stream, 51296);
  ASSERT_TRUE(Companion().WaitCompleted(second.srb, 10000));
  EXPECT_EQ(second.srb->Srb.Status, STATUS_TIMEOUT);
  EXPECT_GE(Driver_GetDriverTime(Ext()) - firstAt, 2500u) << "the next empty frame follows 2.5 s later";

  // The empty offer made no frame pending: a read after it waits rather than taking the old frame as new.
  Neighbours::Get().Offer(Ext(), std::vector<UCHAR>(10, 3));
  // Taking the real frame uses up what was pending, so the next read depends on the empty offer
  // alone.
  Read taken = SendRead(stream, 51296);
  ASSERT_TRUE(Companion().WaitCompleted(taken.srb, kWait));
  EXPECT_EQ(taken.srb->Srb.Status, STATUS_SUCCESS) << "a real frame is pending";
  Stream_FrameAvailable(Ext(), NULL, 0);
  Read waits = SendRead(stream, 51296);
  // One second stays well inside the 2.5 s no-signal time; a longer pause could let the watchdog
  // complete the read and hide what is tested.
  Sleep(1000);
  EXPECT_FALSE(Completed(waits)) << "an empty offer leaves nothing pending";
  Companion().Cancel(waits.srb);
  ASSERT_TRUE(Companion().WaitCompleted(waits.srb, kWait));
  EXPECT_EQ(waits.srb->Srb.Status, STATUS_CANCELLED);
}

TEST_F(Stream, CancelTakesOnlyQueuedReads) {
  Boot();
  ks::CompanionStream* stream = Running();
  Read read = SendRead(stream, 200000);
  ks::CompanionSrb* other = Companion().NewSrb(SRB_GET_STREAM_STATE, stream);
  // A marker value on an SRB that was never sent: if the cancel wrote any status, it would be
  // gone.
  other->Srb.Status = 0x1234;
  Companion().Cancel(other);
  EXPECT_EQ(other->Srb.Status, 0x1234) << "not a queued read: untouched";
  EXPECT_EQ(other->Completions, 0u);
  Companion().Cancel(read.srb);
  ASSERT_TRUE(Companion().WaitCompleted(read.srb, kWait));
  EXPECT_EQ(read.srb->Srb.Status, STATUS_CANCELLED);
  Companion().Cancel(read.srb);
  EXPECT_EQ(read.srb->Completions, 1u) << "a second cancel finds nothing";
}

// Asks a running stream for its allocator framing and its dropped-frame counts, then tries a short
// buffer and requests that the stream does not serve.
TEST_F(Stream, StreamProperties) {
  Boot();
  ks::CompanionStream* stream = Running(176, 144);
  // Builds the request and an output buffer of the given size, runs the SRB and returns it
  // together with that buffer, so the caller can check both the status and the data.
  auto property = [&](SRB_COMMAND command, const GUID& set, ULONG id, ULONG out) {
    auto* request = static_cast<PKSPROPERTY>(Companion().Buffer(sizeof(KSPROPERTY)));
    *request = KSPROPERTY{set, id, KSPROPERTY_TYPE_GET};
    auto* descriptor = static_cast<PSTREAM_PROPERTY_DESCRIPTOR>(Companion().Buffer(sizeof(STREAM_PROPERTY_DESCRIPTOR)));
    *descriptor = STREAM_PROPERTY_DESCRIPTOR{request, 0, Companion().Buffer(out), sizeof(KSPROPERTY), out};
    ks::CompanionSrb* srb = Companion().NewSrb(command, stream);
    srb->Srb.CommandData.PropertyInfo = descriptor;
    Run(srb);
    return std::pair{srb, descriptor->PropertyInfo};
  };
  auto [framing, framingData] = property(SRB_GET_STREAM_PROPERTY, KSPROPSETID_Connection, 3, 24);
  EXPECT_EQ(framing->Srb.Status, STATUS_SUCCESS);
  EXPECT_EQ(framing->Srb.ActualBytesTransferred, 24u);
  auto* allocator = static_cast<PKSALLOCATOR_FRAMING>(framingData);
  EXPECT_EQ(allocator->RequirementsFlags, 0x80000003u);
  EXPECT_EQ(allocator->PoolType, 1u);
  EXPECT_EQ(allocator->Frames, 1u);
  // The framing follows the open format. A client that allocates buffers of this size meets the
  // room that a read needs.
  EXPECT_EQ(allocator->FrameSize, 51296u);

  Read read = SendRead(stream, 51296);
  Neighbours::Get().Offer(Ext(), std::vector<UCHAR>(10, 3));
  ASSERT_TRUE(Companion().WaitCompleted(read.srb, kWait));
  // 48 bytes: the 24-byte property head, two 8-byte counts, the 4-byte average and 4 bytes of
  // padding.
  auto [dropped, droppedData] = property(SRB_GET_STREAM_PROPERTY, PROPSETID_VIDCAP_DROPPEDFRAMES, 0, 48);
  EXPECT_EQ(dropped->Srb.ActualBytesTransferred, 48u);
  auto* counts = static_cast<PKSPROPERTY_DROPPEDFRAMES_CURRENT_S>(droppedData);
  EXPECT_EQ(counts->PictureNumber, 1);
  EXPECT_EQ(counts->DropCount, 0);
  // The only frame had 10 bytes, so the average is the image size and not a mean of the lengths
  // received.
  EXPECT_EQ(counts->AverageFrameSize, 51296u);

  // Four bytes short of the 24 that the framing takes.
  EXPECT_EQ(property(SRB_GET_STREAM_PROPERTY, KSPROPSETID_Connection, 3, 20).first->Srb.Status, STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(property(SRB_GET_STREAM_PROPERTY, KSPROPSETID_Connection, 4, 24).first->Srb.ActualBytesTransferred, 0u);
  EXPECT_EQ(property(SRB_GET_STREAM_PROPERTY, PROPSETID_VIDCAP_VIDEOPROCAMP, 0, 24).first->Srb.Status,
            STATUS_NOT_IMPLEMENTED);
  // Same set, id and size as the successful read at the top; only the direction differs.
  EXPECT_EQ(property(SRB_SET_STREAM_PROPERTY, KSPROPSETID_Connection, 3, 24).first->Srb.Status, STATUS_NOT_IMPLEMENTED);
}

// Sends reads and writes for several property sets and tells from the status which path answered.
// The rows run in order on one device, so the brightness of 5000 has to be read before a later row
// writes 7000.
TEST_F(Stream, DevicePropertiesAreRoutedByTheirSet) {
  Boot();
  // The property manager's vendor path knows the catalogue (H4VFW holds id 0 only, the processing amplifier holds
  // brightness); any other set is answered with success and no effect.
  struct Case {
    const char* what;
    GUID set;
    ULONG id;
    SRB_COMMAND command;
    ULONG size;
    LONG value;  // a value to write, or to find after a read
    // The id expected in the request afterwards. For the first row 4 | 0x80000000 has to come back
    // as 4; the rows without the mark must keep their id unchanged.
    ULONG routedId;
    NTSTATUS status;
  } cases[] = {
      {"the vendor mark: vendor path, no such property", PROPSETID_H4VFW_PROPERTY_SET, 4 | 0x80000000u,
       SRB_GET_DEVICE_PROPERTY, 32, 0, 4, STATUS_NOT_IMPLEMENTED},
      {"the same without the mark: the other path", PROPSETID_H4VFW_PROPERTY_SET, 4, SRB_GET_DEVICE_PROPERTY, 32, 0, 4,
       STATUS_SUCCESS},
      {"brightness through the processing amplifier", PROPSETID_VIDCAP_VIDEOPROCAMP, 0, SRB_GET_DEVICE_PROPERTY, 36,
       5000, 0, STATUS_SUCCESS},
      {"a brightness out of range", PROPSETID_VIDCAP_VIDEOPROCAMP, 0, SRB_SET_DEVICE_PROPERTY, 36, 10001, 0,
       STATUS_UNSUCCESSFUL},
      {"a brightness in range", PROPSETID_VIDCAP_VIDEOPROCAMP, 0, SRB_SET_DEVICE_PROPERTY, 36, 7000, 0,
       STATUS_SUCCESS},
      {"camera control goes to the vendor path", PROPSETID_VIDCAP_CAMERACONTROL, 1, SRB_GET_DEVICE_PROPERTY, 28, 0, 1,
       STATUS_NOT_IMPLEMENTED},
      {"a value buffer without room for its head", PROPSETID_H4_PROPERTY_SET, 7, SRB_GET_DEVICE_PROPERTY, 20, 0, 7,
       STATUS_BUFFER_TOO_SMALL},
  };
  for (const Case& c : cases) {
    auto* request = static_cast<PKSPROPERTY>(Companion().Buffer(sizeof(KSPROPERTY)));
    *request = KSPROPERTY{c.set, c.id, 0};
    auto* value = static_cast<PUCHAR>(Companion().Buffer(c.size));
    if (c.command == SRB_SET_DEVICE_PROPERTY) {
      // A write carries its value behind the 24-byte property head, where a read also returns it;
      // 24 bytes of head and 12 of value make the 36 in the table.
      AmplifierValue amplifier{c.value, AMPLIFIER_FLAGS_MANUAL, 0};
      std::memcpy(value + 24, &amplifier, sizeof(amplifier));
    }
    auto* descriptor = static_cast<PSTREAM_PROPERTY_DESCRIPTOR>(Companion().Buffer(sizeof(STREAM_PROPERTY_DESCRIPTOR)));
    *descriptor = STREAM_PROPERTY_DESCRIPTOR{request, 0, value, c.size, c.size};
    ks::CompanionSrb* srb = Device(c.command);
    srb->Srb.CommandData.PropertyInfo = descriptor;
    Run(srb);
    EXPECT_EQ(srb->Srb.Status, c.status) << c.what;
    // A refused request must report no bytes, even though its buffer had a size.
    EXPECT_EQ(srb->Srb.ActualBytesTransferred, c.status == STATUS_SUCCESS ? c.size : 0u) << c.what;
    EXPECT_EQ(request->Id, c.routedId) << c.what << ": the mark is cleared in the request itself";
    // Zero in the table means that there is no value to compare, so only the brightness read is
    // checked here.
    if (c.command == SRB_GET_DEVICE_PROPERTY && c.value != 0) {
      AmplifierValue read{};
      std::memcpy(&read, value + 24, sizeof(read));
      EXPECT_EQ(read.Value, c.value) << c.what << ": the value follows the 24-byte head";
    }
  }
}

// Enables one event of the driver's own table, raises it and a neighbour, then disables it and
// raises it again. The companion's list of signals must grow only for the enabled event.
TEST_F(Stream, KernelStreamingEventsAreSignalledThroughTheCompanion) {
  Boot();
  const KSEVENT_SET* sets = StreamData_GetEventTablePtr(Ext());
  ASSERT_NE(sets, nullptr);
  KSEVENT_ENTRY entry{};
  entry.EventSet = &sets[0];              // GuidH4Notify
  entry.EventItem = &sets[0].EventItem[2];  // "Video Start"
  HW_EVENT_DESCRIPTOR enable{};
  enable.Enable = TRUE;
  enable.EventEntry = &entry;
  // A made-up pointer value. It has to come back as the signal's context, which ties the signal to
  // this enable.
  enable.DeviceExtension = reinterpret_cast<PVOID>(0x5E1F);
  EXPECT_EQ(Companion().SendEvent(&enable), STATUS_SUCCESS);
  EventMan_GenerateNotify(Ext(), &GuidH4Notify, 2);
  EventMan_GenerateNotify(Ext(), &GuidH4Notify, 3);
  auto events = Companion().DeviceEvents();
  ASSERT_EQ(events.size(), 1u) << "only the enabled event";
  EXPECT_EQ(events[0].NotificationType, ULONG{SignalMultipleDeviceEvents});
  EXPECT_EQ(events[0].DeviceContext, reinterpret_cast<PVOID>(0x5E1F));
  EXPECT_TRUE(IsEqualGUID(events[0].EventSet, GuidH4Notify));
  EXPECT_EQ(events[0].EventId, 2u);

  // A copy, so the disable names the same entry and context as the enable did.
  HW_EVENT_DESCRIPTOR disable = enable;
  disable.Enable = FALSE;
  EXPECT_EQ(Companion().SendEvent(&disable), STATUS_SUCCESS);
  EventMan_GenerateNotify(Ext(), &GuidH4Notify, 2);
  // The list keeps earlier signals, so a count still at 1 means that nothing was added.
  EXPECT_EQ(Companion().DeviceEvents().size(), 1u) << "disabled: no more signals";
}

// The device disappears while three reads wait and the stream was never closed. Removal itself has
// to cancel the reads, free the instance and clear its pointer in the stream object.
TEST_F(Stream, SurpriseRemovalWithReadsQueuedCompletesEachOnceAndRemovalFinishes) {
  Boot();
  ks::CompanionStream* stream = Running();
  std::vector<Read> reads;
  for (int i = 0; i < 3; ++i) reads.push_back(SendRead(stream, 200000));
  // Taken before the unplug, because the test checks for a rise of exactly one and not for a fixed
  // value.
  const ULONG changes = CameraChange();
  machine_->bus().unplug(1);
  // Removal runs on other threads; the checks below hold only after it has come to rest.
  platform::pnp::wait_idle();
  for (const Read& read : reads) {
    ASSERT_TRUE(Companion().WaitCompleted(read.srb, kWait));
    EXPECT_EQ(read.srb->Srb.Status, STATUS_CANCELLED);
    EXPECT_EQ(read.srb->Completions, 1u);
  }
  EXPECT_EQ(CameraChange(), changes + 1);
  EXPECT_EQ(platform::pool::outstanding(STREAM_POOL_TAG).blocks, 0u);
  EXPECT_EQ(stream->Extension[0], 0u) << "the freed instance is no longer named";
  // The extension can still be read after removal because the fixture holds its own reference on
  // the device object.
  EXPECT_EQ(Ext()->Stream.PausedCount, 0) << "nothing left for the no-signal watchdog";
  EXPECT_EQ(machine_->pdo(1), nullptr) << "removal finished";
  Companion().DeviceGone();
}

}  // namespace
}  // namespace stream_test
