// The still-image interface's requests: channels, the lock that owns the camera and the refusals around it,
// channels and the lock belonging to the handle that opened them, the queue of the lock owner's requests (one
// at a time, in order, cancellable), the interface going down under them, and the responder's session and
// phase rules as user mode meets them.
#include <gtest/gtest.h>

#include <cstring>

#include <platform/pnp_manager.h>

#include "ptp_fixture.h"
#include "ptp_responder.h"

namespace ptp_test {
namespace {

// Boots the machine before each test and adds a way to send a phase without waiting for it, which
// the queue tests need to have requests pending behind a held one.
class Interface : public PtpMachine {
 protected:
  void SetUp() override {
    PtpMachine::SetUp();
    Boot();
  }
  // A transfer phase sent and left in flight.
  std::unique_ptr<Pending> Start(Client& client, uint32_t channel, uint16_t phase, uint16_t code, uint32_t room,
                                 const Bytes& parameters = {}) {
    // Only a command phase announces its parameter bytes in the total field; other phases send 0
    // there. The transaction id is fixed at 1, so the calls that go with Start must use 1 as well.
    const uint32_t n = static_cast<uint32_t>(parameters.size());
    return std::make_unique<Pending>(
        client.Handle(), IOCTL_PTP_TRANSFER,
        Client::PhaseBuffer(channel, phase, code, 1, phase == PTP_PHASE_COMMAND ? n : 0, room, 0, parameters));
  }
};

// The same client handle is used before and after the stop and restart, so the number 4 shows that
// the counter outlives the interface going down, not just the closing of channels 2 and 3.
TEST_F(Interface, ChannelIdsCountFromTwoAndGoOnAfterTheInterfaceRestarts) {
  auto client = Connect();
  EXPECT_EQ(client->OpenChannel(), 2u);
  EXPECT_EQ(client->OpenChannel(), 3u);
  EXPECT_EQ(OpenChannels(), 2);
  EXPECT_EQ(client->CloseChannel(2), 0);
  EXPECT_EQ(client->CloseChannel(3), 0);
  EXPECT_EQ(OpenChannels(), 0);
  PDEVICE_OBJECT pdo = machine_->pdo(1);
  ASSERT_EQ(platform::pnp::query_stop(pdo), STATUS_SUCCESS);
  ASSERT_EQ(platform::pnp::stop(pdo), STATUS_SUCCESS);
  ASSERT_EQ(platform::pnp::restart(pdo), STATUS_SUCCESS);
  EXPECT_EQ(client->OpenChannel(), 4u) << "ids are never reused";
  EXPECT_EQ(client->Small(IOCTL_PTP_GET_VERSION, 0).U16(8), 81);
}

TEST_F(Interface, OneChannelForTheImagingFrameworkAtATimeOrdinaryOnesWithoutLimit) {
  auto client = Connect();
  const uint32_t wia = client->OpenChannel(true);
  ASSERT_NE(wia, 0u);
  // Sent as a raw request because OpenChannel hands back only the id, while this test also needs
  // the result code.
  const Reply second = client->Small(IOCTL_PTP_OPEN_WIA, 0);
  EXPECT_EQ(second.result(), TRANSPORT_IN_USE);
  EXPECT_EQ(second.U32(8), 0u) << "no id written";
  for (int i = 0; i < 5; ++i) EXPECT_NE(client->OpenChannel(), 0u);
  // Five ordinary channels and the imaging framework's one; the refused open added nothing.
  EXPECT_EQ(OpenChannels(), 6);
  EXPECT_EQ(client->CloseChannel(wia), 0);
  EXPECT_NE(client->OpenChannel(true), 0u) << "free again once closed";
}

// Follows the lock from one client to another and checks the camera's side at each handover: the
// claim count, and the alternate settings selected.
TEST_F(Interface, TheLockOwnsTheCameraUntilUnlockOrClose) {
  auto client = Connect();
  auto other = Connect();
  const uint32_t a = client->OpenChannel();
  const uint32_t b = other->OpenChannel();
  ASSERT_EQ(client->Lock(a), 0);
  EXPECT_EQ(Emu().claims, 1);
  EXPECT_EQ(client->Lock(a), TRANSPORT_LOCKED) << "the owner itself";
  EXPECT_EQ(other->Lock(b), TRANSPORT_LOCKED) << "a second client while one holds it";
  EXPECT_EQ(other->Unlock(b), TRANSPORT_NOT_OWNER);
  EXPECT_EQ(client->CloseChannel(a), 0);
  EXPECT_EQ(Emu().claims, 0) << "closing the owner's channel frees the lock";
  // One lock and one release: setting 1 was selected on locking and 0 on closing. The two refused
  // Lock calls in between left no entry, so they never reached the camera.
  EXPECT_EQ(Emu().alternates, std::vector<uint8_t>({1, 0}));
  EXPECT_EQ(other->Lock(b), 0);
  EXPECT_EQ(other->Unlock(b), 0);
  EXPECT_EQ(other->Unlock(b), TRANSPORT_NOT_OWNER) << "no owner any more";
  EXPECT_EQ(Emu().claims, 0);
}

// Locking takes the claim first and then the bulk setting, so a failure in the second step has to
// undo the first. The two refusals carry different results, which tells the caller which step
// failed.
TEST_F(Interface, TheLockIsRefusedWhileTheCameraIsClaimedOrItsBulkSettingCannotBeHad) {
  auto client = Connect();
  const uint32_t channel = client->OpenChannel();
  Emu().claimedElsewhere = true;  // the video stream holds the camera
  EXPECT_EQ(client->Lock(channel), TRANSPORT_LOCKED);
  Emu().claimedElsewhere = false;
  Emu().refuseAlternate = true;
  EXPECT_EQ(client->Lock(channel), TRANSPORT_NO_ALTERNATE);
  // Without this the next Lock would fail in Acquire, which refuses while the count is not 0.
  EXPECT_EQ(Emu().claims, 0) << "the claim went back";
  Emu().refuseAlternate = false;
  EXPECT_EQ(client->Lock(channel), 0) << "no owner was left behind";
}

// The result depends on whether anyone holds the lock: with no owner a transfer gets
// TRANSPORT_NO_LOCK_HOLDER, and with another owner TRANSPORT_NOT_OWNER.
TEST_F(Interface, TransfersNeedTheLockAndComeFromItsOwner) {
  auto owner = Connect();
  auto other = Connect();
  const uint32_t a = owner->OpenChannel();
  const uint32_t b = other->OpenChannel();
  Reply r = owner->Phase(a, PTP_PHASE_COMMAND, PTP_OC_GET_DEVICE_INFO, 1, 0, 0, 0);
  // The I/O request itself succeeds; the refusal travels in the reply's result field. The tests
  // below rely on this split between status and result.
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.result(), TRANSPORT_NO_LOCK_HOLDER) << "a transfer without the lock";
  EXPECT_EQ(owner->Class(a, PTP_CLASS_CANCEL_REQUEST).result(), TRANSPORT_NO_LOCK_HOLDER);
  ASSERT_EQ(owner->Lock(a), 0);
  EXPECT_EQ(other->Phase(b, PTP_PHASE_COMMAND, PTP_OC_GET_DEVICE_INFO, 1, 0, 0, 0).result(), TRANSPORT_NOT_OWNER);
  EXPECT_EQ(other->Class(b, PTP_CLASS_CANCEL_REQUEST).result(), TRANSPORT_NOT_OWNER);
  EXPECT_EQ(owner->Phase(a, PTP_PHASE_COMMAND, PTP_OC_GET_DEVICE_INFO, 1, 0, 0, 0).result(), 0);
}

// The first attempt is made while nobody holds the lock, so its refusal can only come from the
// channel belonging to another handle.
TEST_F(Interface, AnotherHandlesChannelIsNotTheCallersToLockUseOrClose) {
  auto owner = Connect();
  auto intruder = Connect();
  const uint32_t a = owner->OpenChannel();
  // The intruder names the owner's channel.
  EXPECT_EQ(intruder->Lock(a), TRANSPORT_NOT_OWNER);
  ASSERT_EQ(owner->Lock(a), 0);
  EXPECT_EQ(intruder->Phase(a, PTP_PHASE_COMMAND, PTP_OC_GET_DEVICE_INFO, 1, 0, 0, 0).result(), TRANSPORT_NOT_OWNER);
  EXPECT_EQ(intruder->Unlock(a), TRANSPORT_NOT_OWNER);
  // Closing answers 0 whether or not it did anything, so the channel count and the claim are
  // checked afterwards to show that nothing changed.
  EXPECT_EQ(intruder->CloseChannel(a), 0) << "closing it is no error";
  EXPECT_EQ(intruder->CloseChannel(12345), 0) << "nor is closing an unknown channel";
  EXPECT_EQ(OpenChannels(), 1) << "and neither changes anything";
  EXPECT_EQ(Emu().claims, 1) << "the lock is still the owner's";
  EXPECT_EQ(owner->Phase(a, PTP_PHASE_COMMAND, PTP_OC_GET_DEVICE_INFO, 1, 0, 0, 0).result(), 0);
}

TEST_F(Interface, ClosingAHandleReleasesItsLockAndChannels) {
  auto owner = Connect();
  auto next = Connect();
  const uint32_t a = owner->OpenChannel();
  // A second channel, of the exclusive kind, so that the cleanup has to free that slot as well as
  // the lock.
  owner->OpenChannel(true);
  ASSERT_EQ(owner->Lock(a), 0);
  const uint32_t b = next->OpenChannel();
  EXPECT_EQ(next->Lock(b), TRANSPORT_LOCKED);
  EXPECT_EQ(OpenChannels(), 3);
  owner->CloseHandleNow();  // without closing its channels or unlocking
  // Of the three channels only the one opened by the other client is left.
  EXPECT_EQ(OpenChannels(), 1);
  EXPECT_EQ(Emu().claims, 0);
  EXPECT_EQ(Emu().alternates.back(), 0);
  EXPECT_EQ(next->Lock(b), 0);
  EXPECT_NE(next->OpenChannel(true), 0u) << "the imaging framework's channel went with its handle";
}

// The header is 28 bytes. A room of 200 needs 228 bytes and gets 227. In 32-bit arithmetic
// 0xFFFFFFF0 plus 28 is 12 and 0xFFFFFFFC plus 28 is 24, both smaller than the buffers sent, so a
// check that adds in 32 bits would let them pass.
TEST_F(Interface, ShortOrWrappingTransferBuffersAreRefusedWithNothingWritten) {
  auto client = Connect();
  const uint32_t channel = client->OpenChannel();
  ASSERT_EQ(client->Lock(channel), 0);
  struct Case {
    const char* what;
    uint16_t phase;
    uint32_t total, room;
    size_t length;
  } cases[] = {
      {"room beyond the buffer", PTP_PHASE_DATA, 0, 200, 28 + 199},
      {"room that wraps a 32-bit sum", PTP_PHASE_DATA, 0, 0xFFFFFFF0, 28 + 64},
      {"parameters beyond the buffer", PTP_PHASE_COMMAND, 12, 8, 28 + 8},
      {"parameters that wrap", PTP_PHASE_COMMAND, 0xFFFFFFFC, 4, 28 + 4},
  };
  for (const Case& c : cases) {
    Bytes buffer = Client::PhaseBuffer(channel, c.phase, PTP_OC_GET_DEVICE_INFO, 1, 0, 0, 0);
    buffer.resize(c.length);
    // The fields are overwritten after the buffer has its final size, so the header contradicts
    // the real length. The total is at offset 16 and the room at offset 20.
    std::memcpy(buffer.data() + 16, &c.total, 4);
    std::memcpy(buffer.data() + 20, &c.room, 4);
    const Reply r = client->Send(IOCTL_PTP_TRANSFER, buffer);
    EXPECT_EQ(r.status, STATUS_INVALID_PARAMETER) << c.what;
    // The marker is still in place, so the refusal wrote no reply.
    EXPECT_EQ(r.result(), RESULT_NOT_SET) << c.what;
  }
  // One byte short of the header.
  const Reply shortHeader = client->Send(IOCTL_PTP_TRANSFER, Bytes(27, 0));
  EXPECT_EQ(shortHeader.status, STATUS_INVALID_PARAMETER);
}

// Two kinds of refusal are kept apart: TRANSPORT_PROTOCOL_ERROR for a phase or an operation that
// does not fit, and TRANSPORT_FAILED for an operation that is known but not carried out.
TEST_F(Interface, PhasesOutOfOrderAndUnknownOperationsAnswerProtocolErrors) {
  auto client = Connect();
  const uint32_t channel = StartSession(*client);
  Session s(*client, channel);
  EXPECT_EQ(client->Phase(channel, 4, PTP_OC_GET_DEVICE_INFO, 1, 0, 0, 0).result(), TRANSPORT_PROTOCOL_ERROR);
  EXPECT_EQ(client->Phase(channel, 0, PTP_OC_GET_DEVICE_INFO, 1, 0, 0, 0).result(), TRANSPORT_PROTOCOL_ERROR);
  // A data phase for an operation that has none.
  EXPECT_EQ(client->Phase(channel, PTP_PHASE_DATA, PTP_OC_CLOSE_SESSION, 1, 0, 100, 0).result(),
            TRANSPORT_PROTOCOL_ERROR);
  // A data phase after the last byte was delivered.
  const Transaction ids = s.Run(PTP_OC_GET_STORAGE_IDS, {}, true, 8);
  ASSERT_TRUE(ids.ok());
  // The phases are sent by hand with transaction 9, because the second data phase below is one
  // that a normal run would not send.
  ASSERT_EQ(client->Phase(channel, PTP_PHASE_COMMAND, PTP_OC_GET_STORAGE_IDS, 9, 0, 0, 0).result(), 0);
  ASSERT_EQ(client->Phase(channel, PTP_PHASE_DATA, PTP_OC_GET_STORAGE_IDS, 9, 0, 8, 0).result(), 0);
  // The first data phase took all 8 bytes, so offset 8 is the end of the data.
  const Reply after = client->Phase(channel, PTP_PHASE_DATA, PTP_OC_GET_STORAGE_IDS, 9, 0, 8, 8);
  EXPECT_EQ(after.result(), TRANSPORT_PROTOCOL_ERROR);
  EXPECT_EQ(after.header().Chunk, 0u);
  // 0x2001 is the protocol's OK response: the refused extra data phase did not spoil the
  // transaction.
  ASSERT_EQ(client->Phase(channel, PTP_PHASE_RESPONSE, PTP_OC_GET_STORAGE_IDS, 9, 0, 0, 0).header().Code, 0x2001);
  // An operation no map lists, in each phase.
  for (uint16_t phase : {PTP_PHASE_COMMAND, PTP_PHASE_DATA, PTP_PHASE_RESPONSE})
    EXPECT_EQ(client->Phase(channel, phase, 0x9999, 2, 0, 16, 0).result(), TRANSPORT_PROTOCOL_ERROR) << phase;
  // An operation the responder does not carry out, in each phase.
  for (uint16_t phase : {PTP_PHASE_COMMAND, PTP_PHASE_DATA, PTP_PHASE_RESPONSE})
    EXPECT_EQ(client->Phase(channel, phase, PTP_OC_GET_DEVICE_PROP_VALUE, 3, 0, 16, 0).result(), TRANSPORT_FAILED)
        << phase;
  EXPECT_EQ(client->Phase(channel, PTP_PHASE_DATA, PTP_OC_INITIATE_CAPTURE, 3, 0, 16, 0).result(),
            TRANSPORT_PROTOCOL_ERROR)
      << "a stub without a data phase";
}

// Walks one channel through its life: no session, an open one, a lock given up and taken again,
// and a closed session. Each step depends on the state the one before it left.
TEST_F(Interface, SessionRulesAsTheResponderKeepsThem) {
  auto client = Connect();
  const uint32_t channel = client->OpenChannel();
  ASSERT_EQ(client->Lock(channel), 0);
  // The channel is locked but no session has been opened on it.
  Session s(*client, channel);
  // Before any session: the device's information, but nothing of its storage.
  const Transaction info = s.Run(PTP_OC_GET_DEVICE_INFO);
  EXPECT_TRUE(info.ok());
  EXPECT_EQ(Le32(info.data, 8 + 29 + 2), 58u);
  const Transaction ids = s.Run(PTP_OC_GET_STORAGE_IDS);
  // The command phase succeeds even without a session; the refusal shows only in the data phase
  // and in the response.
  EXPECT_EQ(ids.commandResult, 0);
  EXPECT_EQ(ids.dataResult, TRANSPORT_BULK_FAILED);
  EXPECT_EQ(ids.response, PTP_RC_SESSION_NOT_OPEN);
  EXPECT_EQ(s.Run(PTP_OC_CLOSE_SESSION, {}, false).response, PTP_RC_SESSION_NOT_OPEN);
  EXPECT_EQ(s.Run(PTP_OC_GET_STORAGE_IDS).response, PTP_RC_SESSION_NOT_OPEN) << "still no session";
  EXPECT_TRUE(s.Run(PTP_OC_OPEN_SESSION, Parameters({7}), false).ok());
  EXPECT_TRUE(s.Run(PTP_OC_OPEN_SESSION, Parameters({8}), false).ok()) << "a second OpenSession";
  // Parameter counts.
  EXPECT_EQ(s.Run(PTP_OC_GET_NUM_OBJECTS, Parameters({0xFFFFFFFF, 0}), false, 0, 4).response,
            PTP_RC_INVALID_PARAMETER);
  EXPECT_EQ(s.Run(PTP_OC_GET_NUM_OBJECTS, Parameters({0xFFFFFFFF, 0, 5}), false, 0, 4).response,
            PTP_RC_INVALID_PARAMETER)
      << "there are no folders";
  EXPECT_EQ(s.Run(PTP_OC_GET_STORAGE_INFO, Parameters({1, 2})).response, PTP_RC_PARAMETER_NOT_SUPPORTED);
  EXPECT_EQ(s.Run(PTP_OC_GET_OBJECT_INFO, {}).response, PTP_RC_INVALID_PARAMETER);
  // ObjectInfo in chunks of 64.
  const uint32_t handle = CameraObjects()[0].handle;
  const Transaction oi = s.Run(PTP_OC_GET_OBJECT_INFO, Parameters({handle}), true, 64);
  ASSERT_TRUE(oi.ok());
  // 146 bytes in chunks of 64 are 64, 64 and 18, so the chunks start at 0, 64 and 128.
  EXPECT_EQ(oi.chunkOffsets, std::vector<uint32_t>({0, 64, 128}));
  EXPECT_EQ(oi.total, 146u);
  // The session outlives the lock owner.
  ASSERT_EQ(client->Unlock(channel), 0);
  ASSERT_EQ(client->Lock(channel), 0);
  // No OpenSession was sent since the lock was taken again, so this works only if the session was
  // kept.
  EXPECT_TRUE(s.Run(PTP_OC_GET_STORAGE_IDS).ok());
  EXPECT_TRUE(s.Run(PTP_OC_CLOSE_SESSION, {}, false).ok());
  EXPECT_EQ(s.Run(PTP_OC_GET_STORAGE_IDS).response, PTP_RC_SESSION_NOT_OPEN);
}

// The channel is never locked, so the answer does not depend on owning the camera.
TEST_F(Interface, WaitEventAnswersAtOnce) {
  auto client = Connect();
  const Reply r = client->Small(IOCTL_PTP_WAIT_EVENT, client->OpenChannel());
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.result(), 0);
}

// Holds the first request inside its bulk read, queues two more behind it and then lets all go.
// The results show the order: the data and response phases make sense only after their command has
// run.
TEST_F(Interface, TheOwnersRequestsRunOneAtATimeInTheOrderSent) {
  auto client = Connect();
  const uint32_t channel = StartSession(*client);
  const uint32_t handle = CameraObjects()[0].handle;
  // Set before the command is sent, so its bulk read cannot slip past.
  Emu().holdBulk = true;
  // The first request runs in its sender's thread and waits in its bulk read.
  Background first([&] {
    const Reply r = client->Phase(channel, PTP_PHASE_COMMAND, PTP_OC_GET_OBJECT_INFO, 1, 4, 4, 0,
                                  Parameters({handle}));
    EXPECT_EQ(r.result(), 0);
  });
  // Makes sure that the first request is running before the others are sent; without it one of
  // them could get in first.
  ASSERT_TRUE(Emu().WaitHeld(1));
  auto second = Start(*client, channel, PTP_PHASE_DATA, PTP_OC_GET_OBJECT_INFO, 200);
  auto third = Start(*client, channel, PTP_PHASE_RESPONSE, PTP_OC_GET_OBJECT_INFO, 0);
  EXPECT_TRUE(second->WasPending());
  EXPECT_FALSE(second->Done(50)) << "waits for the first";
  Emu().ReleaseBulk();
  first.Wait();
  const Reply data = second->Wait();
  const Reply response = third->Wait();
  EXPECT_EQ(data.result(), 0);
  // The total comes from what the command read, so a data phase that ran too early could not
  // report 146.
  EXPECT_EQ(data.header().Total, 146u) << "the data phase ran after its command";
  EXPECT_EQ(response.header().Code, PTP_RC_OK);
}

// The cancel has to reach the waiting request and leave the running one alone, and what the
// running one read must still be there for a later data phase.
TEST_F(Interface, CancellingAQueuedRequestEndsItAndTheQueueGoesOn) {
  auto client = Connect();
  const uint32_t channel = StartSession(*client);
  Emu().holdBulk = true;
  Background first([&] {
    const Reply r = client->Phase(channel, PTP_PHASE_COMMAND, PTP_OC_GET_STORAGE_INFO, 1, 4, 4, 0,
                                  Parameters({0x00010000}));
    EXPECT_EQ(r.status, STATUS_SUCCESS);
  });
  ASSERT_TRUE(Emu().WaitHeld(1));
  auto queued = Start(*client, channel, PTP_PHASE_DATA, PTP_OC_GET_STORAGE_INFO, 200);
  ASSERT_TRUE(queued->WasPending());
  // CancelIo covers only requests sent by the calling thread. The held command came from the
  // background thread, so only the queued data phase is cancelled.
  ASSERT_TRUE(CancelIo(client->Handle()));
  const Reply cancelled = queued->Wait();
  EXPECT_EQ(cancelled.status, STATUS_CANCELLED);
  EXPECT_EQ(cancelled.result(), RESULT_NOT_SET) << "no reply data";
  Emu().ReleaseBulk();
  first.Wait();
  // Uses transaction 1 again, that of the held command, and finds its 32 bytes.
  EXPECT_EQ(client->Phase(channel, PTP_PHASE_DATA, PTP_OC_GET_STORAGE_INFO, 1, 0, 200, 0).header().Total, 32u);
}

// The handle is closed with one request running and one queued, and the two must end differently:
// the queued one as cancelled, the running one with its own result.
TEST_F(Interface, ClosingTheOwnersHandleCancelsItsQueuedRequestsWhileTheRunningOneFinishes) {
  auto client = Connect();
  auto next = Connect();
  const uint32_t channel = StartSession(*client);
  Emu().holdBulk = true;
  // Written by the background thread, so it may be read only after first.Wait().
  Reply running;
  Background first([&] {
    running = client->Phase(channel, PTP_PHASE_COMMAND, PTP_OC_GET_STORAGE_INFO, 1, 4, 4, 0,
                            Parameters({0x00010000}));
  });
  ASSERT_TRUE(Emu().WaitHeld(1));
  auto queued = Start(*client, channel, PTP_PHASE_DATA, PTP_OC_GET_STORAGE_INFO, 200);
  client->CloseHandleNow();  // the last handle: its cleanup runs now
  // Waited for while the bulk read is still held, so the cancellation cannot depend on the running
  // request ending.
  EXPECT_EQ(queued->Wait().status, STATUS_CANCELLED);
  Emu().ReleaseBulk();
  first.Wait();
  EXPECT_EQ(running.status, STATUS_SUCCESS);
  EXPECT_EQ(running.result(), 0) << "the request being processed finished with its own result";
  const uint32_t b = next->OpenChannel();
  // The closed handle's lock is gone, so another client can take the camera.
  EXPECT_EQ(next->Lock(b), 0);
}

// Unlike a cancel or a closed handle, an unlock lets the queued request complete normally: its
// status is success and its result says it was aborted.
TEST_F(Interface, UnlockingAbortsTheRequestsSentUnderTheLock) {
  auto client = Connect();
  const uint32_t channel = StartSession(*client);
  Emu().holdBulk = true;
  Background first([&] {
    client->Phase(channel, PTP_PHASE_COMMAND, PTP_OC_GET_STORAGE_INFO, 1, 4, 4, 0, Parameters({0x00010000}));
  });
  ASSERT_TRUE(Emu().WaitHeld(1));
  auto queued = Start(*client, channel, PTP_PHASE_DATA, PTP_OC_GET_STORAGE_INFO, 200);
  // Returns while the first request is still held in its bulk read, so unlocking does not wait for
  // the running request.
  EXPECT_EQ(client->Unlock(channel), 0);
  Emu().ReleaseBulk();
  first.Wait();
  const Reply r = queued->Wait();
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.result(), TRANSPORT_ABORTED) << "its lock ended before it ran";
}

// Needs a request running on the worker thread, not in its sender's, with another behind it. The
// steps up to the second WaitHeld build that state, and their order matters.
TEST_F(Interface, WhenTheInterfaceGoesDownQueuedRequestsAbortAndTheRunningOneFinishesFirst) {
  auto client = Connect();
  const uint32_t channel = StartSession(*client);
  const Bytes storage = Parameters({0x00010000});
  Emu().holdBulk = true;
  // The first request runs in its sender's thread; the second waits for it, then runs on the worker thread,
  // and is held there in its bulk read while a third waits behind it.
  Background first([&] { client->Phase(channel, PTP_PHASE_COMMAND, PTP_OC_GET_STORAGE_INFO, 1, 4, 4, 0, storage); });
  ASSERT_TRUE(Emu().WaitHeld(1));
  auto running = Start(*client, channel, PTP_PHASE_COMMAND, PTP_OC_GET_STORAGE_INFO, 4, storage);
  auto queued = Start(*client, channel, PTP_PHASE_DATA, PTP_OC_GET_STORAGE_INFO, 200);
  // Lets just the first read through; holdBulk stays set, so the next request's read stops at the
  // same place.
  Emu().ReleaseOneBulk();
  first.Wait();
  // The first request is finished by now, so the held read counted here can only be the second
  // one's.
  ASSERT_TRUE(Emu().WaitHeld(1));
  // The camera goes away: surprise removal takes the interfaces down.
  Background unplug([&] {
    machine_->bus().unplug(1);
    platform::pnp::wait_idle();
  });
  // Arrives before ReleaseBulk, so queued requests are aborted without waiting for the running
  // one.
  const Reply aborted = queued->Wait();
  EXPECT_EQ(aborted.status, STATUS_SUCCESS);
  EXPECT_EQ(aborted.result(), TRANSPORT_ABORTED);
  EXPECT_FALSE(running->Done(20)) << "the request being processed goes on";
  Emu().ReleaseBulk();
  const Reply finished = running->Wait();
  unplug.Wait();
  EXPECT_EQ(finished.status, STATUS_SUCCESS);
  // The test leaves Emu().unplugged false, so the camera model still supplies the data for the
  // held read and the request can succeed.
  EXPECT_EQ(finished.result(), 0) << "it finished with its own result";
  // Checked after unplug.Wait(), when the removal has run to its end.
  EXPECT_EQ(Emu().claims, 0) << "the lock ended with the interface";
  const Reply after = client->Small(IOCTL_PTP_OPEN, 0);
  // The client's handle is still open, but a new request on it is refused with its reply left
  // unwritten.
  EXPECT_EQ(after.status, STATUS_DELETE_PENDING);
  EXPECT_EQ(after.result(), RESULT_NOT_SET);
}

// Unplugs the camera between two data phases of one transfer, checks how the current transfer and
// a new one fail, then plugs it back in and reads the same object whole.
TEST_F(Interface, ACameraThatStopsAnsweringFailsThePhaseAndTheNextReadStartsClean) {
  auto client = Connect();
  const uint32_t channel = StartSession(*client);
  Session s(*client, channel);
  const StoredObject picture = CameraObjects()[2];
  const uint32_t id = s.NextTransaction();
  ASSERT_EQ(client->Phase(channel, PTP_PHASE_COMMAND, PTP_OC_GET_OBJECT, id, 4, 4, 0, Parameters({picture.handle}))
                .result(),
            0);
  // Takes the first 1000 bytes, so the failing phase below starts at offset 1000, in the middle of
  // the object.
  ASSERT_EQ(client->Phase(channel, PTP_PHASE_DATA, PTP_OC_GET_OBJECT, id, 0, 1000, 0).result(), 0);
  Emu().unplugged = true;
  // The next chunk's bulk read gets nothing for 6 s (virtual time) and the phase fails.
  const Reply failed = client->Phase(channel, PTP_PHASE_DATA, PTP_OC_GET_OBJECT, id, 0, 1000, 1000);
  EXPECT_EQ(failed.status, STATUS_SUCCESS);
  EXPECT_EQ(failed.result(), TRANSPORT_FAILED);
  EXPECT_EQ(failed.header().Chunk, 0u);
  // The response phase still answers OK for this transaction; the failure was reported by the data
  // phase.
  EXPECT_EQ(client->Phase(channel, PTP_PHASE_RESPONSE, PTP_OC_GET_OBJECT, id, 0, 0, 0).header().Code, 0x2001);
  // Every command now fails.
  const Transaction gone = s.Run(PTP_OC_GET_OBJECT, Parameters({picture.handle}));
  // A new transaction fails differently: its own camera request is refused, so the response
  // carries an error too.
  EXPECT_EQ(gone.response, PTP_RC_GENERAL_ERROR);
  EXPECT_EQ(gone.dataResult, TRANSPORT_BULK_FAILED);
  // Back: the object reads whole again.
  Emu().unplugged = false;
  const Transaction again = s.Run(PTP_OC_GET_OBJECT, Parameters({picture.handle}), true, 4096);
  ASSERT_TRUE(again.ok());
  // Compares the whole content, so bytes left over from the broken read would show as a
  // difference.
  EXPECT_TRUE(again.data == picture.data.image);
}

}  // namespace
}  // namespace ptp_test
