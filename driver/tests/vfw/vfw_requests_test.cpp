// The Video for Windows requests against the stream front end double: what each request becomes, what comes back,
// the stream ids and who owns them, the frame reads (length rule, delivery, cancel), the abort and the cleanup
// of a closing handle, and the status translation.
#include <gtest/gtest.h>

#include <cstring>
#include <atomic>
#include <thread>

#include <platform/clock.h>

#include "vfw_fixture.h"

namespace vfw_test {
namespace {

using VfwRequests = FakeStreamMachine;

// Calls the translation directly, so no driver or machine is started. The table fixes which stream
// answers share a result byte: 8 takes both device errors, and 1 takes the remaining failures,
// including a timeout and a cancel.
TEST(VfwStatusTranslation, StreamAnswersBecomeTheFamilysResultByte) {
  struct Case {
    NTSTATUS status;
    UCHAR result;
  };
  // STATUS_NO_DATA_DETECTED and STATUS_BUFFER_OVERFLOW are both warning codes, yet the first
  // becomes 0 and the second 1. The translation must therefore go by the code itself; a test on
  // severity alone would get one of them wrong.
  const Case cases[] = {
      {STATUS_SUCCESS, 0},          {STATUS_NO_DATA_DETECTED, 0},       {STATUS_INSUFFICIENT_RESOURCES, 6},
      {STATUS_TOO_MANY_NODES, 7},   {STATUS_DEVICE_DATA_ERROR, 8},      {STATUS_IO_DEVICE_ERROR, 8},
      {STATUS_TIMEOUT, 1},          {STATUS_CANCELLED, 1},              {STATUS_UNSUCCESSFUL, 1},
      {STATUS_DEVICE_NOT_READY, 1}, {STATUS_BUFFER_OVERFLOW, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(mVFWIF_TranslateStatus(c.status), c.result) << std::hex << c.status;
}

TEST_F(VfwRequests, AnOpenConvertsTheRecordIntoTheStreamsVideoFormat) {
  ULONG id = 0;
  ASSERT_EQ(client_->StreamOpen(CifFormat(), &id), VFW_STATUS_SUCCESS);
  EXPECT_NE(id, 0u);
  const auto format = Fake().LastFormat();
  ASSERT_TRUE(format.has_value());
  EXPECT_EQ(format->DataFormat.FormatSize, sizeof(KS_DATAFORMAT_VIDEOINFOHEADER)) << "the format's own size";
  // The record counts whole milliseconds and the stream format 100 ns units, so the factor is
  // 10000: 33 * 10000 = 330000.
  EXPECT_EQ(format->VideoInfoHeader.AvgTimePerFrame, 330000) << "33 ms in 100 ns units";
  EXPECT_EQ(format->VideoInfoHeader.bmiHeader.biWidth, 176);
  EXPECT_EQ(format->VideoInfoHeader.bmiHeader.biHeight, 144);
  EXPECT_EQ(format->VideoInfoHeader.bmiHeader.biSizeImage, kCifImageSize);
  EXPECT_EQ(format->VideoInfoHeader.bmiHeader.biCompression, kMjpg);
  // The record has no subformat field, so this value can't be copied from the request; it shows
  // that the open started from the matched range's header and filled in the record's numbers.
  EXPECT_EQ(format->DataFormat.SubFormat.Data1, kMjpg) << "the range's header";
}

// Reads the raw reply instead of going through StreamOpen, to pin the byte layout that user mode
// depends on. The request passes 0 as its stream id because no stream exists yet.
TEST_F(VfwRequests, TheOpenAnswersTheNewIdAtBytesFourAndEight) {
  const VideoFormatRecord format = CifFormat();
  const Reply reply = client_->SendVfw(IOCTL_VFW_STREAM_OPEN, 0, &format, sizeof(format));
  ASSERT_EQ(reply.status, STATUS_SUCCESS);
  ASSERT_EQ(reply.result(), VFW_STATUS_SUCCESS);
  EXPECT_NE(reply.U32(4), 0u);
  // The id is answered twice: in the header's stream field at byte 4 and again as the payload at
  // byte 8. A caller may read either, so both must hold the same value.
  EXPECT_EQ(reply.U32(8), reply.U32(4));
}

TEST_F(VfwRequests, ProposeAndSetAnswerTheFormatAsTheDriverConvertedIt) {
  const ULONG id = OpenStream(*client_);
  // Both codes run on the same stopped stream and must give identical replies, so a difference
  // between propose and set in the conversion back to a record shows here.
  for (ULONG code : {IOCTL_VFW_PROPOSE_FORMAT, IOCTL_VFW_SET_FORMAT}) {
    VideoFormatRecord asked{};
    asked.Width = 320;
    asked.Height = 240;
    asked.BitCount = 16;  // not compared for a compressed format: the range's count comes back
    // A non-zero marker: had the driver cleared or rebuilt the whole record, the padding would
    // come back as something other than 0xAB.
    std::memset(asked.Padding, 0xAB, sizeof(asked.Padding));
    asked.Compression = kMjpg;
    asked.ImageSize = 320 * 240 * 2 + 608;
    asked.FramePeriod = 66;
    const Reply reply = client_->SendVfw(code, id, &asked, sizeof(asked));
    ASSERT_EQ(reply.result(), VFW_STATUS_SUCCESS) << std::hex << code;
    VideoFormatRecord back{};
    // The record starts right after the eight header bytes, the same place where an open answers
    // its id.
    std::memcpy(&back, reply.buffer.data() + 8, sizeof(back));
    EXPECT_EQ(back.Width, 320);
    EXPECT_EQ(back.Height, 240);
    EXPECT_EQ(back.BitCount, 24);
    EXPECT_EQ(back.Compression, kMjpg);
    EXPECT_EQ(back.ImageSize, asked.ImageSize);
    EXPECT_EQ(back.FramePeriod, 66u);
    EXPECT_EQ(back.Padding[0], 0xAB) << "the padding is left as sent";
    // 66 ms became 660000 units on the way to the stream, and dividing by 10000 gives the 66
    // checked above, so the period survives both conversions.
    EXPECT_EQ(Fake().LastFormat()->VideoInfoHeader.AvgTimePerFrame, 660000);
  }
}

TEST_F(VfwRequests, AnOpenWithoutAMatchingRangeIsRefusedAndItsIdNamesNothing) {
  VideoFormatRecord offGrid = CifFormat();
  // 170 lies inside the 64 to 352 range but off its grid: 170 - 64 = 106 is no multiple of 16. The
  // nearest widths that fit are 160 and 176, and the driver must refuse instead of rounding.
  offGrid.Width = 170;
  const Reply reply = client_->SendVfw(IOCTL_VFW_STREAM_OPEN, 0, &offGrid, sizeof(offGrid));
  // The call itself succeeds and the refusal travels in the result byte. A failing status would
  // return no buffer, and the caller could not tell why the open was refused.
  EXPECT_EQ(reply.status, STATUS_SUCCESS);
  EXPECT_EQ(reply.result(), VFW_STATUS_BAD_FORMAT_INDEX);
  // Whatever the refused open left in the id field is used as an id on purpose: it must not reach
  // a half-made stream.
  const ULONG id = reply.U32(4);
  EXPECT_EQ(client_->SendVfw(IOCTL_VFW_GET_STATE, id).result(), VFW_STATUS_NO_SUCH_STREAM);
  EXPECT_TRUE(Fake().Commands().empty()) << "nothing reached the stream";
  EXPECT_EQ(Fake().LiveStreamObjects(), 0u);
}

TEST_F(VfwRequests, ASecondOpenIsRefusedAsTooManyAndLeavesTheFirstAlone) {
  const ULONG first = OpenStream(*client_, VFW_STATE_PAUSE);
  // Starts at 1 so that the 0 expected below can only come from the failed open.
  ULONG second = 1;
  EXPECT_EQ(client_->StreamOpen(CifFormat(), &second), VFW_STATUS_TOO_MANY_STREAMS);
  EXPECT_EQ(second, 0u) << "a failed open answers no id";
  // One object is the first stream's; a count of two would mean the refused open kept the object
  // it had created.
  EXPECT_EQ(Fake().LiveStreamObjects(), 1u);
  ULONG state = 0;
  EXPECT_EQ(client_->GetState(first, &state), VFW_STATUS_SUCCESS);
  EXPECT_EQ(state, VFW_STATE_PAUSE);
}

TEST_F(VfwRequests, StateRequestsTranslateBothWays) {
  const ULONG id = OpenStream(*client_);
  struct Case {
    ULONG from;
    ULONG asked;
    UCHAR result;
    ULONG stateAfter;
  };
  // The rows run in order on one stream, so each starts from the state the row before it left.
  // StepTo then walks to the row's starting state, which is already reached except where the table
  // jumps.
  const Case cases[] = {
      {VFW_STATE_STOP, VFW_STATE_RUN, VFW_STATUS_FAILURE, VFW_STATE_STOP},     // the stream refuses the jump
      {VFW_STATE_STOP, 5, VFW_STATUS_UNRECOGNISED, VFW_STATE_STOP},            // no such state
      {VFW_STATE_STOP, VFW_STATE_PAUSE, VFW_STATUS_SUCCESS, VFW_STATE_PAUSE},
      {VFW_STATE_PAUSE, VFW_STATE_RUN, VFW_STATUS_SUCCESS, VFW_STATE_RUN},
      {VFW_STATE_RUN, VFW_STATE_STOP, VFW_STATUS_FAILURE, VFW_STATE_RUN},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(client_->StepTo(id, c.from));
    // Counted after StepTo, whose own state changes would otherwise be taken for the request under
    // test.
    const size_t setsBefore = Fake().StatesSet().size();
    EXPECT_EQ(client_->SetState(id, c.asked), c.result) << c.from << " -> " << c.asked;
    if (c.result == VFW_STATUS_UNRECOGNISED) {
      EXPECT_EQ(Fake().StatesSet().size(), setsBefore) << "never sent";
    }
    // 99 is no stream state, so a GetState that reports success without writing an answer fails
    // the comparison below.
    ULONG state = 99;
    EXPECT_EQ(client_->GetState(id, &state), VFW_STATUS_SUCCESS) << "paused answers no-data, which is success";
    EXPECT_EQ(state, c.stateAfter);
  }
}

TEST_F(VfwRequests, AStreamIdIsKnownOnlyToTheHandleThatOpenedIt) {
  const ULONG id = OpenStream(*client_, VFW_STATE_RUN);
  CameraClient other;
  ASSERT_TRUE(other.valid());
  VideoFormatRecord format = CifFormat();
  const ULONG capacity = kCifImageSize;
  // The frame read is laid out by hand: id at byte 4, capacity at byte 8, and full room for the
  // frame behind the header. With the lengths correct, ownership is the only ground left for
  // refusing it.
  std::vector<UCHAR> read(VFW_FRAME_OFFSET + capacity, 0);
  std::memcpy(read.data() + 4, &id, 4);
  std::memcpy(read.data() + 8, &capacity, 4);
  EXPECT_EQ(other.SendVfw(IOCTL_VFW_GET_STATE, id).result(), VFW_STATUS_NO_SUCH_STREAM);
  EXPECT_EQ(other.SetState(id, VFW_STATE_PAUSE), VFW_STATUS_NO_SUCH_STREAM);
  EXPECT_EQ(other.ProposeFormat(id, &format), VFW_STATUS_NO_SUCH_STREAM);
  EXPECT_EQ(other.Send(IOCTL_VFW_READ_FRAME, read).result(), VFW_STATUS_NO_SUCH_STREAM);
  EXPECT_EQ(other.StreamClose(id), VFW_STATUS_NO_SUCH_STREAM);
  ULONG state = 0;
  EXPECT_EQ(client_->GetState(id, &state), VFW_STATUS_SUCCESS);
  EXPECT_EQ(state, VFW_STATE_RUN) << "the owner's stream is untouched";
  // The owner's close still works after the other handle's attempt, so that attempt neither closed
  // the stream nor removed its id.
  EXPECT_EQ(client_->StreamClose(id), VFW_STATUS_SUCCESS);
  EXPECT_EQ(client_->StreamClose(id), VFW_STATUS_NO_SUCH_STREAM) << "a closed id names nothing";
  EXPECT_EQ(client_->StreamClose(77), VFW_STATUS_NO_SUCH_STREAM) << "nor does one never given";
}

TEST_F(VfwRequests, IdsAreNotReusedAfterAClose) {
  const ULONG first = OpenStream(*client_);
  ASSERT_EQ(client_->StreamClose(first), VFW_STATUS_SUCCESS);
  const ULONG second = OpenStream(*client_);
  // A client that still holds the first id must get an error, not somebody's newer stream, so a
  // freed id may not be handed out again.
  EXPECT_NE(second, first);
  EXPECT_EQ(client_->StreamClose(second), VFW_STATUS_SUCCESS);
  EXPECT_EQ(Fake().LiveStreamObjects(), 0u);
}

TEST_F(VfwRequests, AFrameReadMustHaveRoomForTheCapacityItStates) {
  const ULONG id = OpenStream(*client_, VFW_STATE_RUN);
  struct Case {
    ULONG capacity;
    ULONG bufferSize;
    NTSTATUS status;
    UCHAR result;
  };
  // Room needed is 44 + capacity. The second row needs 1045 bytes and has 1044. In the third,
  // 0xFFFFFFF0 + 44 wraps to 28 in 32 bits, which would fit the 60-byte buffer, so the check must
  // not rely on a wrapped sum. The first row passes the length rule and is refused later, since
  // 1000 is below the image size of 51296.
  const Case cases[] = {
      {1000, VFW_FRAME_OFFSET + 1000, STATUS_SUCCESS, VFW_STATUS_NO_MEMORY},  // room, but below the image size
      {1001, VFW_FRAME_OFFSET + 1000, STATUS_INVALID_PARAMETER, RESULT_NOT_SET},
      {0xFFFFFFF0u, VFW_FRAME_OFFSET + 16, STATUS_INVALID_PARAMETER, RESULT_NOT_SET},  // 44 + capacity wraps
      {0xFFFFFFFFu, VFW_HEADER_SIZE, STATUS_INVALID_PARAMETER, RESULT_NOT_SET},
  };
  for (const Case& c : cases) {
    std::vector<UCHAR> buffer(c.bufferSize, 0);
    std::memcpy(buffer.data() + 4, &id, 4);
    std::memcpy(buffer.data() + 8, &c.capacity, 4);
    const Reply reply = client_->Send(IOCTL_VFW_READ_FRAME, buffer);
    EXPECT_EQ(reply.status, c.status) << c.capacity;
    // The two refusals differ in kind: a length error fails the call, so the result byte stays
    // unset, while the too small capacity is answered in the result byte of a successful call.
    EXPECT_EQ(reply.result(), c.result) << c.capacity;
  }
}

TEST_F(VfwRequests, ThreeReadsWaitInTheStreamAndEachGetsOneFrame) {
  const ULONG id = OpenStream(*client_, VFW_STATE_RUN);
  std::vector<std::unique_ptr<FrameRead>> reads;
  for (int i = 0; i < 3; ++i) {
    reads.push_back(std::make_unique<FrameRead>(*client_, kCifImageSize));
    ASSERT_TRUE(reads.back()->Issue(id));
  }
  uint64_t allocationsAfterWarmUp = 0;
  for (int frame = 0; frame < 30; ++frame) {
    // By frame 3 each of the three reads has completed and been issued again, so the headers
    // needed for three reads in flight exist. The count taken here must not grow during the
    // remaining frames.
    if (frame == 3) allocationsAfterWarmUp = platform::pool::outstanding(VFWIF_POOL_TAG).allocations;
    // The read issued again at the end of the last round must be queued before the next frame is
    // offered; with fewer than three waiting, the rotation by frame % 3 would not be certain.
    ASSERT_TRUE(Fake().WaitForQueuedReads(3));
    // Length and fill both change with the frame number, from 1000 to 1029 bytes, so a frame
    // delivered to the wrong read or a stale buffer shows up in the checks.
    const ULONG length = 1000 + frame;
    ASSERT_TRUE(Fake().OfferFrame(length, static_cast<UCHAR>(frame)));
    FrameRead& read = *reads[frame % 3];  // the oldest read gets the frame
    ASSERT_TRUE(read.Wait(10000));
    EXPECT_EQ(read.status(), STATUS_SUCCESS);
    EXPECT_EQ(read.result(), VFW_STATUS_SUCCESS);
    EXPECT_EQ(read.delivered(), length);
    EXPECT_EQ(read.frame()[0], static_cast<UCHAR>(frame));
    EXPECT_EQ(read.frame()[length - 1], static_cast<UCHAR>(frame));
    // Issuing it again puts this read behind the other two. Frame 0 goes to read 0, frame 1 to
    // read 1, and frame 3 comes round to read 0 again.
    ASSERT_TRUE(read.Issue(id));
  }
  EXPECT_EQ(platform::pool::outstanding(VFWIF_POOL_TAG).allocations, allocationsAfterWarmUp)
      << "a running capture recycles its stream headers";
  // Going from run to stop passes through pause, and no further frame is offered, so the three
  // reads can only end by being cancelled.
  ASSERT_TRUE(client_->StepTo(id, VFW_STATE_STOP));
  for (auto& read : reads) {
    ASSERT_TRUE(read->Wait(10000));
    EXPECT_EQ(read->result(), VFW_STATUS_FAILURE) << "the stop cancels the waiting reads";
    EXPECT_EQ(read->delivered(), 0u);
  }
}

TEST_F(VfwRequests, ACancelledReadLeavesTheStreamsQueue) {
  const ULONG id = OpenStream(*client_, VFW_STATE_RUN);
  FrameRead read(*client_, kCifImageSize);
  ASSERT_TRUE(read.Issue(id));
  // Without this wait the cancel could land before the read reached the stream's queue, and
  // removal from that queue would go untested.
  ASSERT_TRUE(Fake().WaitForQueuedReads(1));
  // CancelIo covers only requests issued by the calling thread on this handle, so the read has to
  // be issued and cancelled on the same thread.
  ASSERT_TRUE(CancelIo(client_->device()));
  ASSERT_TRUE(read.Wait(10000));
  // A cancel from user mode fails the request itself, unlike a stop of the stream, which completes
  // the read with a failure in its result byte.
  EXPECT_EQ(read.status(), STATUS_CANCELLED);
  EXPECT_EQ(Fake().QueuedReads(), 0u);
  EXPECT_FALSE(Fake().OfferFrame(100, 1)) << "no read waits any more";
}

// A second thread offers frames without pause while this one issues and cancels reads. Either side
// may win a round, but the read must complete exactly once, with a whole frame or as cancelled.
TEST_F(VfwRequests, AFrameArrivingWhileItsReadIsCancelledCompletesTheReadOnce) {
  const ULONG id = OpenStream(*client_, VFW_STATE_RUN);
  std::atomic<bool> stop{false};
  std::thread frames([&] {
    platform::clock::join_machine();  // it completes reads: time must not jump while it runs
    while (!stop) Fake().OfferFrame(64, 0x11);
  });
  int delivered = 0, cancelled = 0;
  for (int round = 0; round < 200; ++round) {
    FrameRead read(*client_, kCifImageSize);
    ASSERT_TRUE(read.Issue(id));
    // There is deliberately no wait for the queue here: the cancel may meet the read before it is
    // queued, while it waits, or after a frame has completed it.
    CancelIo(client_->device());
    ASSERT_TRUE(read.Wait(10000)) << "round " << round;
    if (read.status() == STATUS_SUCCESS) {
      ++delivered;
      EXPECT_EQ(read.delivered(), 64u);
    } else {
      ++cancelled;
      EXPECT_EQ(read.status(), STATUS_CANCELLED);
    }
  }
  // The thread must be joined before the fixture tears the machine down, since it keeps completing
  // reads until it sees the flag.
  stop = true;
  frames.join();
  // Only the sum is checked. How the rounds divide between the two outcomes depends on timing, and
  // a run with all of one kind is valid.
  EXPECT_EQ(delivered + cancelled, 200);
  EXPECT_EQ(Fake().QueuedReads(), 0u);
}

TEST_F(VfwRequests, AStreamClosedOnAnotherThreadStaysUntilTheRequestNamingItIsAnswered) {
  const ULONG id = OpenStream(*client_, VFW_STATE_PAUSE);
  // Set before the asking thread starts, so its state request is certain to be the one held.
  Fake().HoldNext(SRB_GET_STREAM_STATE);
  Reply held;
  // The request does not return while its SRB is held, so it needs a thread of its own. The reply
  // is written there and may be read only after the join.
  std::thread asker([&] { held = client_->SendVfw(IOCTL_VFW_GET_STATE, id); });
  while (Fake().Commands().empty() || Fake().Commands().back() != SRB_GET_STREAM_STATE) std::this_thread::yield();
  // The close does not wait for the held request: it succeeds at once and the id is gone, while
  // the object's destruction is put off until the last SRB naming it completes.
  EXPECT_EQ(client_->StreamClose(id), VFW_STATUS_SUCCESS);
  EXPECT_EQ(Fake().LiveStreamObjects(), 1u) << "the stream object stays while the held request names it";
  Fake().ReleaseHeld();
  asker.join();
  EXPECT_EQ(held.status, STATUS_SUCCESS);
  EXPECT_EQ(Fake().LiveStreamObjects(), 0u) << "and goes with it";
}

// Each case opens its stream on a handle of its own and closes that handle without closing the
// stream, so the commands recorded afterwards come from the driver's cleanup.
TEST_F(VfwRequests, ClosingAHandleTakesItsStreamsDownOneStepAtATime) {
  struct Case {
    ULONG state;
    std::vector<ULONG> commands;  // what the cleanup sends
  };
  // The cleanup first asks for the state, then steps down from it. A running stream needs two
  // sets, pause then stop, because a direct jump from run to stop is refused; a paused one needs
  // only the stop.
  const Case cases[] = {
      {VFW_STATE_RUN, {SRB_GET_STREAM_STATE, SRB_SET_STREAM_STATE, SRB_SET_STREAM_STATE, SRB_CLOSE_STREAM}},
      {VFW_STATE_PAUSE, {SRB_GET_STREAM_STATE, SRB_SET_STREAM_STATE, SRB_CLOSE_STREAM}},
      {VFW_STATE_STOP, {SRB_GET_STREAM_STATE, SRB_SET_STREAM_STATE, SRB_CLOSE_STREAM}},  // stop refused harmlessly; never a pause from stop
  };
  for (const Case& c : cases) {
    auto owner = std::make_unique<CameraClient>();
    const ULONG id = OpenStream(*owner, c.state);
    std::vector<std::unique_ptr<FrameRead>> reads;
    if (c.state == VFW_STATE_RUN) {
      for (int i = 0; i < 3; ++i) {
        reads.push_back(std::make_unique<FrameRead>(*owner, kCifImageSize));
        ASSERT_TRUE(reads.back()->Issue(id));
      }
      ASSERT_TRUE(Fake().WaitForQueuedReads(3));
    }
    // The command and state logs run on across cases, so their sizes are noted here and only the
    // part added by the close is compared.
    const size_t before = Fake().Commands().size();
    const size_t setsBefore = Fake().StatesSet().size();
    owner->Close();
    const auto commands = Fake().Commands();
    EXPECT_EQ(std::vector<ULONG>(commands.begin() + before, commands.end()), c.commands) << c.state;
    const auto sets = Fake().StatesSet();
    if (c.state == VFW_STATE_RUN) {
      EXPECT_EQ(std::vector<KSSTATE>(sets.begin() + setsBefore, sets.end()),
                (std::vector<KSSTATE>{KSSTATE_PAUSE, KSSTATE_STOP}));
    }
    for (auto& read : reads) {
      // Closing the handle must also finish the reads still waiting on it; one left behind would
      // time out here.
      ASSERT_TRUE(read->Wait(10000));
      EXPECT_EQ(read->result(), VFW_STATUS_FAILURE);
      EXPECT_EQ(read->delivered(), 0u);
    }
    EXPECT_FALSE(Fake().AnyOpen());
    EXPECT_EQ(Fake().LiveStreamObjects(), 0u);
    reads.clear();
  }
  EXPECT_EQ(client_->SendVfw(IOCTL_VFW_GET_VERSION, 0).result(), VFW_STATUS_SUCCESS) << "other handles carry on";
}

TEST_F(VfwRequests, TheAbortClosesEveryStreamWhicheverHandleOpenedIt) {
  CameraClient owner;
  const ULONG id = OpenStream(owner, VFW_STATE_RUN);
  std::vector<std::unique_ptr<FrameRead>> reads;
  for (int i = 0; i < 3; ++i) {
    reads.push_back(std::make_unique<FrameRead>(owner, kCifImageSize));
    ASSERT_TRUE(reads.back()->Issue(id));
  }
  ASSERT_TRUE(Fake().WaitForQueuedReads(3));
  const size_t before = Fake().Commands().size();
  // Sent on a different handle from the one that opened the stream. The sequence expected below is
  // the same as for closing the handle of a running stream.
  const Reply abort = client_->AbortVfw();
  EXPECT_EQ(abort.status, STATUS_SUCCESS);
  EXPECT_EQ(abort.result(), VFW_STATUS_SUCCESS);
  const auto commands = Fake().Commands();
  EXPECT_EQ(std::vector<ULONG>(commands.begin() + before, commands.end()),
            (std::vector<ULONG>{SRB_GET_STREAM_STATE, SRB_SET_STREAM_STATE, SRB_SET_STREAM_STATE, SRB_CLOSE_STREAM}));
  for (auto& read : reads) {
    ASSERT_TRUE(read->Wait(10000));
    EXPECT_EQ(read->result(), VFW_STATUS_FAILURE);
    EXPECT_EQ(read->delivered(), 0u);
  }
  // The owner's handle is still open, so this refusal comes from the id being forgotten, not from
  // a closed handle.
  EXPECT_EQ(owner.SendVfw(IOCTL_VFW_GET_STATE, id).result(), VFW_STATUS_NO_SUCH_STREAM);
  EXPECT_EQ(Fake().LiveStreamObjects(), 0u);
  EXPECT_EQ(client_->AbortVfw().result(), VFW_STATUS_SUCCESS) << "nothing left to abort";
}

TEST_F(VfwRequests, AnAbortWhoseCloseFailsFailsTheCall) {
  const ULONG id = OpenStream(*client_, VFW_STATE_STOP);
  // The scripted answer replaces the close, so the stream side never carries it out.
  Fake().AnswerNext(SRB_CLOSE_STREAM, STATUS_IO_DEVICE_ERROR);
  const Reply abort = client_->AbortVfw();
  // The abort passes the stream's failure on as the status of the call, where other requests
  // translate it into the result byte.
  EXPECT_EQ(abort.status, STATUS_IO_DEVICE_ERROR);
  EXPECT_EQ(abort.result(), RESULT_NOT_SET) << "a failing status returns nothing";
  // The id is forgotten even though the close failed; the owner can't use or close that stream any
  // more.
  EXPECT_EQ(client_->SendVfw(IOCTL_VFW_GET_STATE, id).result(), VFW_STATUS_NO_SUCH_STREAM);
}

TEST_F(VfwRequests, WithoutMemoryARequestIsRefusedAndLeavesNothing) {
  const ULONG id = OpenStream(*client_);
  Fake().FailCreateSRB(true);
  EXPECT_EQ(client_->SendVfw(IOCTL_VFW_GET_STATE, id).result(), VFW_STATUS_NO_MEMORY);
  ULONG second = 0;
  // A close that can't get an SRB must leave the stream and its id in place, otherwise the retry
  // two lines down would find no such stream and the stream would stay open.
  ASSERT_EQ(client_->StreamClose(id), VFW_STATUS_NO_MEMORY);
  Fake().FailCreateSRB(false);
  ASSERT_EQ(client_->StreamClose(id), VFW_STATUS_SUCCESS);
  Fake().FailCreateStreamObject(true);
  EXPECT_EQ(client_->StreamOpen(CifFormat(), &second), VFW_STATUS_NO_MEMORY);
  Fake().FailCreateStreamObject(false);
  // No node for the new id: the open is refused and its stream object given back.
  platform::pool::fail_allocations(platform::pool::tag("vUSB"), 0, 1, platform::pool::source::lookaside);
  EXPECT_EQ(client_->StreamOpen(CifFormat(), &second), VFW_STATUS_NO_MEMORY);
  platform::pool::clear_failures();
  // After one good close and two refused opens no stream object may remain, whichever step of the
  // open ran out of memory.
  EXPECT_EQ(Fake().LiveStreamObjects(), 0u);
  EXPECT_FALSE(Fake().AnyOpen());
}

TEST_F(VfwRequests, TheFormatListAnswersOneRangeAtATime) {
  FormatRangeRecord range{};
  ASSERT_EQ(client_->GetStreamInfo(0, &range), VFW_STATUS_SUCCESS);
  EXPECT_EQ(range.FormatCount, 1);
  EXPECT_EQ(range.FormatIndex, 0);
  EXPECT_EQ(range.WidthStep, 16);
  EXPECT_EQ(range.HeightStep, 8);
  EXPECT_EQ(range.MinWidth, 64);
  EXPECT_EQ(range.MinHeight, 56);
  EXPECT_EQ(range.MaxWidth, 352);
  EXPECT_EQ(range.MaxHeight, 288);
  EXPECT_EQ(range.DefaultFormat.Width, 176);
  EXPECT_EQ(range.DefaultFormat.Height, 144);
  EXPECT_EQ(range.DefaultFormat.BitCount, 24);
  EXPECT_EQ(range.DefaultFormat.Compression, kMjpg);
  EXPECT_EQ(range.DefaultFormat.ImageSize, kCifImageSize);
  // Thirty frames a second is 33.3 ms a frame; the record holds whole milliseconds, so the
  // fraction is dropped.
  EXPECT_EQ(range.DefaultFormat.FramePeriod, 33u);

  // Cleared so that the format count checked next has to come from the second reply, not from the
  // one before.
  range = {};
  EXPECT_EQ(client_->GetStreamInfo(1, &range), VFW_STATUS_BAD_FORMAT_INDEX);
  EXPECT_EQ(range.FormatCount, 1) << "the number of formats still answers";
  EXPECT_EQ(range.FormatIndex, 1) << "left as sent";

  // With an empty list even index 0, which was valid above, is out of range.
  Fake().SetNoFormats(true);
  EXPECT_EQ(client_->GetStreamInfo(0, &range), VFW_STATUS_BAD_FORMAT_INDEX);
}

TEST_F(VfwRequests, TheUsbIdsAreReadWhenAsked) {
  Fake().SetCameraId(STATUS_SUCCESS, 0x1234, 0x5678);
  ULONG vendor = 0, product = 0;
  EXPECT_EQ(client_->GetPnPId(&vendor, &product), VFW_STATUS_SUCCESS);
  EXPECT_EQ(vendor, 0x1234u);
  EXPECT_EQ(product, 0x5678u);
  // The second call must see the new answer. Ids remembered from the first call would make it
  // succeed with the old values.
  Fake().SetCameraId(STATUS_IO_DEVICE_ERROR, 0, 0);
  EXPECT_EQ(client_->GetPnPId(&vendor, &product), VFW_STATUS_DEVICE_ERROR);
}

TEST_F(VfwRequests, ATearDownForgetsTheIdsAndTheNextBringUpGivesNewOnes) {
  const ULONG before = OpenStream(*client_, VFW_STATE_RUN);
  FrameRead read(*client_, kCifImageSize);
  ASSERT_TRUE(read.Issue(before));
  ASSERT_TRUE(Fake().WaitForQueuedReads(1));
  PDEVICE_OBJECT pdo = machine_->pdo(1);
  // The stop happens with a stream running, a read queued and the client's handle open; none of
  // these may block it.
  ASSERT_EQ(platform::pnp::query_stop(pdo), STATUS_SUCCESS);
  ASSERT_EQ(platform::pnp::stop(pdo), STATUS_SUCCESS);
  ASSERT_TRUE(read.Wait(10000));
  EXPECT_EQ(read.result(), VFW_STATUS_FAILURE) << "the front end's tear-down cancels the read";
  ASSERT_EQ(platform::pnp::restart(pdo), STATUS_SUCCESS);
  // The same handle works again after the restart, but the stream it had opened is gone and has to
  // be opened anew.
  EXPECT_EQ(client_->SendVfw(IOCTL_VFW_GET_STATE, before).result(), VFW_STATUS_NO_SUCH_STREAM);
  const ULONG after = OpenStream(*client_);
  // Greater, not merely different: an id kept from before the stop can't come to name a stream
  // opened after it.
  EXPECT_GT(after, before) << "the id counter is never reset";
}

}  // namespace
}  // namespace vfw_test
