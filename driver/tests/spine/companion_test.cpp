// The stream-class companion's binding: the bind block's checks and answer, forwarding of SRBs to the stream
// request front end and their completion back through the companion's entries, unbinding, and binding after
// the device was removed.
#include "spine_fixture.h"

#include <ks/companion.h>

namespace spine_test {
namespace {

class CompanionBinding : public DriverMachine {
 protected:
  // The pointer comes back without a reference, because the one top() hands out is dropped here at
  // once. It is good only while something else keeps the device, so the surprise-removal test
  // below calls top() itself and holds on to the reference.
  PDEVICE_OBJECT Fdo() {
    PDEVICE_OBJECT top = machine_->top(1);
    ObDereferenceObject(top);
    return top;
  }
};

TEST_F(CompanionBinding, ABlockWithTheWrongVersionIsRefusedAndTheRightOneAnswersTheDriversEntries) {
  Boot();
  ks::StreamCompanion companion(Fdo());
  // A refused bind must leave nothing behind: no answer length and no bound state. The same
  // companion object then binds with 81, so a refusal does not spoil it for a later attempt.
  EXPECT_EQ(companion.Bind(80), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(companion.AnswerInformation(), 0u);
  EXPECT_FALSE(companion.Bound());

  ASSERT_EQ(companion.Bind(81), STATUS_SUCCESS);
  EXPECT_EQ(companion.AnswerInformation(), 60u);
  const StreamBindBlock& answer = companion.Answer();
  EXPECT_EQ(answer.ReceiveSRB, &IOMan_ReceiveSRB);
  EXPECT_EQ(answer.CancelSRB, &IOMan_CancelSRB);
  EXPECT_EQ(answer.TimeoutSRB, &IOMan_TimeoutSRB);
  EXPECT_EQ(answer.EventFn, &IOMan_EventFn);
  EXPECT_EQ(answer.DeviceContext, Extension());
  EXPECT_EQ(answer.Version, 81);
  const StreamBindBlock sent = companion.Request(81);
  EXPECT_EQ(answer.DeviceCompletion, sent.DeviceCompletion) << "the companion's own entries come back unchanged";
  EXPECT_EQ(Extension()->SRBIF.DeviceCompletion, sent.DeviceCompletion) << "handed to the stream front end";
  EXPECT_EQ(Extension()->SRBIF.ReceivePacket, sent.ReceivePacket);
}

TEST_F(CompanionBinding, ForwardedSrbsCompleteOnceThroughTheEntryOfTheirKind) {
  Boot();
  ks::StreamCompanion companion(Fdo());
  ASSERT_EQ(companion.Bind(), STATUS_SUCCESS);
  ks::CompanionSrb* device = companion.NewSrb(0x100);
  ks::CompanionSrb* stream = companion.NewSrb(0x01);
  companion.Send(device);
  companion.Send(stream);
  // Completion may arrive after Send returns, so the results are read once both waits have
  // succeeded.
  ASSERT_TRUE(companion.WaitCompleted(device, 1000));
  ASSERT_TRUE(companion.WaitCompleted(stream, 1000));
  EXPECT_EQ(device->Completions, 1u);
  EXPECT_EQ(device->NotificationType, ULONG{DeviceRequestComplete});
  EXPECT_EQ(device->NotifiedTarget, device->Srb.HwDeviceExtension);
  EXPECT_EQ(stream->NotificationType, ULONG{StreamRequestComplete});
  EXPECT_EQ(stream->NotifiedTarget, &stream->StreamObject);
  EXPECT_EQ(device->Srb.Status, STATUS_CANCELLED) << "the stream front end is among the doubled modules: never up";

  // The counter is put at its expired value by hand. Timeout must reload it from TimeoutOriginal,
  // so 0 becomes 15 again.
  stream->Srb.TimeoutOriginal = 15;
  stream->Srb.TimeoutCounter = 0;
  companion.Timeout(stream);
  EXPECT_EQ(stream->Srb.TimeoutCounter, 15u) << "an SRB never times out";
}

TEST_F(CompanionBinding, UnbindingWithdrawsTheEntriesAndASecondBindReplacesThem) {
  Boot();
  ks::StreamCompanion first(Fdo());
  ASSERT_EQ(first.Bind(), STATUS_SUCCESS);
  ASSERT_EQ(first.Unbind(), STATUS_SUCCESS);
  EXPECT_EQ(Extension()->SRBIF.DeviceCompletion, nullptr);
  EXPECT_EQ(Extension()->SRBIF.StreamCompletion, nullptr);
  // The same companion binds again, which shows that unbinding cleared the entries without closing
  // the way for a new bind.
  ASSERT_EQ(first.Bind(), STATUS_SUCCESS);
  EXPECT_NE(Extension()->SRBIF.DeviceCompletion, nullptr);
}

TEST_F(CompanionBinding, NothingBindsToADeviceThatHasBeenSurpriseRemoved) {
  Boot();
  // This reference is kept to the end of the test, since the companion is built on the device
  // after the camera has gone.
  PDEVICE_OBJECT fdo = machine_->top(1);
  PFILE_OBJECT file = Open();  // keeps the device object until the test closes it
  machine_->bus().unplug(1);
  platform::pnp::wait_idle();
  {
    ks::StreamCompanion companion(fdo);
    EXPECT_EQ(companion.Bind(), STATUS_DELETE_PENDING);
  }
  // Closing the last handle lets the removal finish. The companion's scope has ended by then, and
  // the test's own reference is released last.
  Close(file);
  platform::pnp::wait_idle();
  ObDereferenceObject(fdo);
}

}  // namespace
}  // namespace spine_test
