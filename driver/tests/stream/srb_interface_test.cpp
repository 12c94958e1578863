// The stream request front end: one non-data SRB at a time (a second caller that gets past the bounded lock is
// queued and served by the dispatching thread), completion exactly once through the sender's private
// completion or the companion, an SRB without a private block, refusal while the module is down and service
// again after it comes back, and the internal SRBs and stream objects.
#include "stream_fixture.h"

#include <platform/thread.h>

namespace stream_test {
namespace {

class FrontEnd : public StreamMachine {};

struct PrivateCompletion {
  int calls = 0;
  NTSTATUS status = STATUS_PENDING;
  PHW_STREAM_REQUEST_BLOCK srb = nullptr;
  static VOID Done(DeviceExtension*, PVOID context, PHW_STREAM_REQUEST_BLOCK srb) {
    auto* self = static_cast<PrivateCompletion*>(context);
    ++self->calls;
    self->status = srb->Status;
    self->srb = srb;
  }
};

TEST_F(FrontEnd, ASecondCallerThatGetsPastTheLockIsServedByTheDispatchingThreadInOrder) {
  expectedTimeOuts_ = 1;  // the second caller's wait runs out while the first one's handler holds the camera
  Boot();
  ks::CompanionStream* stream = Companion().NewStream();
  ASSERT_EQ(Open(stream, Format(320, 240)), STATUS_SUCCESS);
  KEVENT hold, entered;
  KeInitializeEvent(&hold, NotificationEvent, FALSE);
  KeInitializeEvent(&entered, NotificationEvent, FALSE);
  Neighbours::Get().holdOpen = &hold;
  Neighbours::Get().openEntered = &entered;

  ks::CompanionSrb* set = Companion().NewSrb(SRB_SET_STREAM_STATE, stream);
  set->Srb.CommandData.StreamState = KSSTATE_PAUSE;
  platform::thread setter([&] { Companion().Send(set); }, "set state");
  ASSERT_EQ(KeWaitForSingleObject(&entered, Executive, KernelMode, FALSE, NULL), STATUS_SUCCESS);

  ks::CompanionSrb* get = Companion().NewSrb(SRB_GET_STREAM_STATE, stream);
  platform::thread getter([&] { Companion().Send(get); }, "get state");
  // The getter waits 1.2 s for the lock, then finds a dispatch running and queues its SRB.
  while (InterlockedCompareExchange(&Ext()->SRBIF.Busy, 0, 0) < 2) Sleep(100);
  getter.join();
  EXPECT_EQ(get->Completions, 0u) << "queued behind the set";
  KeSetEvent(&hold, IO_NO_INCREMENT, FALSE);
  setter.join();
  ASSERT_TRUE(Companion().WaitCompleted(set, kWait));
  ASSERT_TRUE(Companion().WaitCompleted(get, kWait));
  EXPECT_EQ(set->Srb.Status, STATUS_SUCCESS);
  EXPECT_EQ(get->Srb.Status, STATUS_NO_DATA_DETECTED) << "handled after the set: the stream is paused";
  EXPECT_EQ(get->Srb.CommandData.StreamState, KSSTATE_PAUSE);
  EXPECT_EQ(set->Completions, 1u);
  EXPECT_EQ(get->Completions, 1u);
  EXPECT_EQ(Ext()->SRBIF.Busy, 0);
  Neighbours::Get().holdOpen = nullptr;
  EXPECT_EQ(SetState(stream, KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_EQ(Close(stream), STATUS_SUCCESS);
}

TEST_F(FrontEnd, InternalSrbsWithAPrivateCompletionNeverReachTheCompanion) {
  Boot();
  PHW_STREAM_REQUEST_BLOCK srb = SRBIF_CreateSRB(Ext(), SRB_OPEN_DEVICE_INSTANCE, NULL);
  ASSERT_NE(srb, nullptr);
  EXPECT_EQ(srb->SizeOfThisPacket, 76u);
  EXPECT_EQ(srb->Status, STATUS_NOT_SUPPORTED);
  EXPECT_EQ(srb->HwDeviceExtension, nullptr);
  EXPECT_EQ(*static_cast<PVOID*>(srb->SRBExtension), nullptr);
  PrivateCompletion done;
  SRBIF_ReceiveSRB(Ext(), srb, &done, PrivateCompletion::Done);
  EXPECT_EQ(done.calls, 1);
  EXPECT_EQ(done.status, STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(*static_cast<PVOID*>(srb->SRBExtension), nullptr) << "the private block went back";

  // Recycled through the pool together with its extension area.
  const PVOID extensionArea = srb->SRBExtension;
  SRBIF_DestroySRB(Ext(), srb);
  PHW_STREAM_REQUEST_BLOCK again = SRBIF_CreateSRB(Ext(), SRB_GET_STREAM_STATE, NULL);
  EXPECT_EQ(again, srb);
  EXPECT_EQ(again->SRBExtension, extensionArea);
  EXPECT_EQ(again->Command, ULONG{SRB_GET_STREAM_STATE});
  EXPECT_EQ(again->Status, STATUS_NOT_SUPPORTED);
  SRBIF_DestroySRB(Ext(), again);

  // A sender without memory for the private block still gets its SRB back through its own completion.
  PHW_STREAM_REQUEST_BLOCK starved = SRBIF_CreateSRB(Ext(), SRB_GET_STREAM_INFO, NULL);
  PrivateCompletion refused;
  platform::pool::fail_allocations(platform::pool::tag("vUSB"), 0, 1, platform::pool::source::lookaside);
  SRBIF_ReceiveSRB(Ext(), starved, &refused, PrivateCompletion::Done);
  platform::pool::clear_failures();
  EXPECT_EQ(refused.calls, 1);
  EXPECT_EQ(refused.status, STATUS_INSUFFICIENT_RESOURCES);
  SRBIF_DestroySRB(Ext(), starved);

  // The companion's SRB without a block goes back to the companion.
  ks::CompanionSrb* companionSrb = Device(SRB_GET_STREAM_INFO);
  platform::pool::fail_allocations(platform::pool::tag("vUSB"), 0, 1, platform::pool::source::lookaside);
  Companion().Send(companionSrb);
  platform::pool::clear_failures();
  ASSERT_TRUE(Companion().WaitCompleted(companionSrb, kWait));
  EXPECT_EQ(companionSrb->Srb.Status, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(companionSrb->NotificationType, ULONG{DeviceRequestComplete});
}

TEST_F(FrontEnd, InternalStreamObjectsAreKnownUntilDestroyed) {
  Boot();
  PHW_STREAM_OBJECT first = SRBIF_CreateStreamObject(Ext());
  PHW_STREAM_OBJECT second = SRBIF_CreateStreamObject(Ext());
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(first->SizeOfThisPacket, 68u);
  EXPECT_EQ(first->StreamNumber, 0u);
  ASSERT_NE(first->HwStreamExtension, nullptr);
  EXPECT_EQ(*static_cast<PVOID*>(first->HwStreamExtension), nullptr);
  EXPECT_TRUE(SRBIF_CheckStreamObject(Ext(), first));
  EXPECT_TRUE(SRBIF_CheckStreamObject(Ext(), second));
  EXPECT_FALSE(SRBIF_CheckStreamObject(Ext(), NULL));
  SRBIF_DestroyStreamObject(Ext(), first);
  EXPECT_FALSE(SRBIF_CheckStreamObject(Ext(), first));
  EXPECT_TRUE(SRBIF_CheckStreamObject(Ext(), second));

  // A stream through an internal object and private completions: open, read cancelled by the tear-down.
  PHW_STREAM_REQUEST_BLOCK open = SRBIF_CreateSRB(Ext(), SRB_OPEN_STREAM, second);
  open->CommandData.OpenFormat = &Format(176, 144)->DataFormat;
  PrivateCompletion opened;
  SRBIF_ReceiveSRB(Ext(), open, &opened, PrivateCompletion::Done);
  EXPECT_EQ(opened.status, STATUS_SUCCESS);
  SRBIF_DestroySRB(Ext(), open);
  // Left open: the tear-down at the end of the test frees the instance and the stream object.
}

TEST_F(FrontEnd, SrbsAreCancelledWhileTheModuleIsDownAndServedAgainAfterwards) {
  Boot();
  ASSERT_EQ(platform::pnp::query_stop(Ext()->PhysicalDeviceObject), STATUS_SUCCESS);
  ks::CompanionSrb* refused = Run(Device(SRB_OPEN_DEVICE_INSTANCE));
  EXPECT_EQ(refused->Srb.Status, STATUS_CANCELLED);
  EXPECT_EQ(refused->Completions, 1u);
  ASSERT_EQ(platform::pnp::cancel_stop(Ext()->PhysicalDeviceObject), STATUS_SUCCESS);
  ks::CompanionSrb* served = Run(Device(SRB_OPEN_DEVICE_INSTANCE));
  EXPECT_EQ(served->Srb.Status, STATUS_NOT_IMPLEMENTED) << "dispatched again";
}

TEST_F(FrontEnd, AnOpenPinRefusesAStopAndAClosedOneNoLonger) {
  Boot();
  ks::CompanionStream* stream = Companion().NewStream();
  ASSERT_EQ(Open(stream, Format(320, 240)), STATUS_SUCCESS);
  EXPECT_EQ(platform::pnp::query_stop(Ext()->PhysicalDeviceObject), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Close(stream), STATUS_SUCCESS);
  EXPECT_EQ(platform::pnp::query_stop(Ext()->PhysicalDeviceObject), STATUS_SUCCESS) << "the channel was released";
  ASSERT_EQ(platform::pnp::cancel_stop(Ext()->PhysicalDeviceObject), STATUS_SUCCESS);
}

}  // namespace
}  // namespace stream_test
