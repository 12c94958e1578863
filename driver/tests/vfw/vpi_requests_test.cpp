// The video property requests against the stream front end double: what a property request becomes on its way
// to the property manager, what comes back, the length rule, the default request, the kept USB ids, and the
// notification registrations of a handle.
#include <gtest/gtest.h>

#include <cstring>

#include <qdc518/properties.h>

#include "vfw_fixture.h"

namespace vfw_test {
namespace {

using VpiRequests = FakeStreamMachine;

// Takes ints so that byte values can be written without casts; the low eight bits of each are
// kept.
std::vector<UCHAR> Bytes(std::initializer_list<int> values) {
  std::vector<UCHAR> bytes;
  for (int value : values) bytes.push_back(static_cast<UCHAR>(value));
  return bytes;
}

std::vector<UCHAR> ValueOf(const Reply& reply, size_t length) {
  return std::vector<UCHAR>(reply.buffer.begin() + VPI_VALUE_OFFSET, reply.buffer.begin() + VPI_VALUE_OFFSET + length);
}

TEST_F(VpiRequests, AGetBecomesAVendorMarkedDevicePropertyRequest) {
  // The bytes are three little-endian words, {5000, 2, 2}: 0x1388 is 5000. They differ from the
  // 0xEE filler in the request, so the reply shows whose bytes came back.
  Fake().AnswerProperties(STATUS_SUCCESS, Bytes({0x88, 0x13, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0}));
  const Reply reply = client_->Property(IOCTL_VPI_GET_PROPERTY, PROPSETID_WDM_PROPERTY_SET, WDM_PROPERTY_BRIGHTNESS,
                                        std::vector<UCHAR>(12, 0xEE));
  ASSERT_EQ(reply.status, STATUS_SUCCESS);
  EXPECT_EQ(reply.result(), VFW_STATUS_SUCCESS);
  EXPECT_EQ(ValueOf(reply, 12), Bytes({0x88, 0x13, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0}));
  const auto calls = Fake().PropertyCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].command, SRB_GET_DEVICE_PROPERTY);
  EXPECT_TRUE(calls[0].streamObjectless);
  EXPECT_EQ(calls[0].set, PROPSETID_WDM_PROPERTY_SET);
  // The id is marked on its way down by setting the vendor bit on top of the caller's id; the
  // property set passes unchanged.
  EXPECT_EQ(calls[0].id, WDM_PROPERTY_BRIGHTNESS | VPIIF_VENDOR_PROPERTY_ID);
  EXPECT_EQ(calls[0].flags, 0u);
  // Both sizes count 24 bytes in front of the value: 12 + 24 = 36.
  EXPECT_EQ(calls[0].inputSize, 12u + 24);
  EXPECT_EQ(calls[0].outputSize, 12u + 24);
  EXPECT_EQ(calls[0].value, std::vector<UCHAR>(12, 0xEE)) << "the value goes as the caller sent it";
}

TEST_F(VpiRequests, ASetCarriesTheValueAndAnswersItAsThePropertyManagerLeftIt) {
  // The double answers 7 to a write of 9, so the two directions can be told apart: the request
  // must carry 9 and the reply 7.
  Fake().AnswerProperties(STATUS_SUCCESS, Bytes({7}));
  const Reply reply =
      client_->Property(IOCTL_VPI_SET_PROPERTY, PROPSETID_USB_PROPERTY_SET, USB_PROPERTY_MAXIMUM_ALTERNATE, Bytes({9}));
  EXPECT_EQ(reply.result(), VFW_STATUS_SUCCESS);
  EXPECT_EQ(ValueOf(reply, 1), Bytes({7}));
  const auto calls = Fake().PropertyCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].command, SRB_SET_DEVICE_PROPERTY);
  EXPECT_EQ(calls[0].value, Bytes({9}));
}

TEST_F(VpiRequests, ARefusedRequestAnswersFailureAndCopiesNothingBack) {
  // The overflow status is a warning and not an error, and still counts as a refusal. The device
  // request itself succeeds in all three cases; the failure is told in the result field alone.
  for (NTSTATUS refusal : {STATUS_UNSUCCESSFUL, STATUS_NOT_IMPLEMENTED, STATUS_BUFFER_OVERFLOW}) {
    Fake().AnswerProperties(refusal, Bytes({1, 2, 3, 4}));
    const Reply reply =
        client_->Property(IOCTL_VPI_GET_PROPERTY, PROPSETID_H4_PROPERTY_SET, 34, Bytes({0xAA, 0xBB, 0xCC, 0xDD}));
    EXPECT_EQ(reply.status, STATUS_SUCCESS) << std::hex << refusal;
    EXPECT_EQ(reply.result(), VFW_STATUS_FAILURE) << std::hex << refusal;
    EXPECT_EQ(ValueOf(reply, 4), Bytes({0xAA, 0xBB, 0xCC, 0xDD})) << std::hex << refusal;
  }
}

TEST_F(VpiRequests, TheStatedLengthMustFitTheBuffer) {
  struct Case {
    size_t room;   // value bytes the buffer has after the header
    ULONG length;  // stated at byte 24
    bool sent;
  };
  // A length up to the room passes, 0 included, and one byte more is refused. The last two would
  // wrap if a header size were added in 32 bits, as 0xFFFFFFF0 + 24 gives 8, and would then seem
  // to fit.
  const Case cases[] = {
      {12, 12, true}, {12, 0, true}, {12, 13, false}, {0, 1, false}, {8, 0xFFFFFFF0u, false}, {8, 0xFFFFFFFFu, false},
  };
  for (ULONG code : {IOCTL_VPI_GET_PROPERTY, IOCTL_VPI_SET_PROPERTY}) {
    for (const Case& c : cases) {
      // The double keeps its calls over the whole loop, so a request counts as sent when the list
      // has grown.
      const size_t before = Fake().PropertyCalls().size();
      const Reply reply = client_->Property(code, PROPSETID_WDM_PROPERTY_SET, 0, std::vector<UCHAR>(c.room, 0), c.length);
      const bool sent = Fake().PropertyCalls().size() > before;
      EXPECT_EQ(sent, c.sent) << c.room << " " << c.length;
      if (!c.sent) {
        // Unlike a refusal by the property manager, this one fails the device request itself, and
        // no result is written.
        EXPECT_EQ(reply.status, STATUS_INVALID_PARAMETER) << c.room << " " << c.length;
        EXPECT_EQ(reply.result(), RESULT_NOT_SET);
      }
    }
  }
}

TEST_F(VpiRequests, WithoutMemoryAPropertyRequestAnswersSixAndLeavesNothing) {
  Fake().FailCreateSRB(true);
  EXPECT_EQ(client_->Property(IOCTL_VPI_GET_PROPERTY, PROPSETID_WDM_PROPERTY_SET, 0, std::vector<UCHAR>(12)).result(),
            VFW_STATUS_NO_MEMORY);
  // Switched off again, so that the failures below come from the pool alone.
  Fake().FailCreateSRB(false);
  // With skip 0 the first allocation under the tag fails; with skip 1 the first succeeds and the
  // second fails, so the driver must also give up with one block already in hand.
  for (uint32_t skip : {0u, 1u}) {  // the descriptor, then the property buffer
    platform::pool::fail_allocations(VPIIF_POOL_TAG, skip, 1, platform::pool::source::pool);
    EXPECT_EQ(client_->Property(IOCTL_VPI_SET_PROPERTY, PROPSETID_WDM_PROPERTY_SET, 0, std::vector<UCHAR>(12)).result(),
              VFW_STATUS_NO_MEMORY);
    platform::pool::clear_failures();
  }
  // None of the three failures let a request through to the property manager.
  EXPECT_TRUE(Fake().PropertyCalls().empty());
}

TEST_F(VpiRequests, TheDefaultWritesTheCatalogueDefaultWithTheRowsSize) {
  // Twelve ones match neither the default nor the filler, so any byte of this answer that reaches
  // the caller can be seen.
  Fake().AnswerProperties(STATUS_SUCCESS, Bytes({1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}));
  // The library states length 0: the property manager gets the default, nothing comes back.
  Reply reply = client_->Property(IOCTL_VPI_DEFAULT_PROPERTY, PROPSETID_WDM_PROPERTY_SET, WDM_PROPERTY_WHITEBALANCE,
                                  std::vector<UCHAR>(12, 0xEE), 0);
  EXPECT_EQ(reply.result(), VFW_STATUS_SUCCESS);
  EXPECT_EQ(ValueOf(reply, 12), std::vector<UCHAR>(12, 0xEE));
  auto calls = Fake().PropertyCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].command, SRB_SET_DEVICE_PROPERTY);
  EXPECT_EQ(calls[0].id, WDM_PROPERTY_WHITEBALANCE | VPIIF_VENDOR_PROPERTY_ID);
  // The value comes from the catalogue and has the row's 12 bytes, although the caller stated
  // length 0 and had 0xEE in its buffer.
  EXPECT_EQ(calls[0].value, Bytes({0x88, 0x13, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0})) << "{5000, automatic, 3}";
  // A stated length copies back no more than it states, nor more than the buffer holds.
  reply = client_->Property(IOCTL_VPI_DEFAULT_PROPERTY, PROPSETID_WDM_PROPERTY_SET, WDM_PROPERTY_WHITEBALANCE,
                            std::vector<UCHAR>(4, 0xEE), 1000);
  EXPECT_EQ(reply.result(), VFW_STATUS_SUCCESS);
  EXPECT_EQ(ValueOf(reply, 4), Bytes({1, 1, 1, 1}));
  // No catalogue row: nothing is sent.
  EXPECT_EQ(client_->Property(IOCTL_VPI_DEFAULT_PROPERTY, PROPSETID_WDM_PROPERTY_SET, 2, {}, 0).result(),
            VFW_STATUS_NO_MEMORY);
  // The two default requests above, and nothing for the id without a row.
  EXPECT_EQ(Fake().PropertyCalls().size(), 2u);
}

TEST_F(VpiRequests, TheVersionAndTheIdsKeptFromTheBringUpAnswerWithoutAUsbRequest) {
  Reply version = client_->Send(IOCTL_VPI_GET_VERSION, std::vector<UCHAR>(VPI_HEADER_SIZE, 0));
  EXPECT_EQ(version.result(), VFW_STATUS_SUCCESS);
  EXPECT_EQ(version.U16(VPI_VERSION_OFFSET), InterfaceVersion);
  // The double changes its ids after the bring-up. The old ones in the next reply prove that the
  // request is answered from what was kept.
  Fake().SetCameraId(STATUS_SUCCESS, 0x1111, 0x2222);  // what a USB read would now give
  Reply ids = client_->Send(IOCTL_VPI_GET_PNP_ID, std::vector<UCHAR>(VPI_HEADER_SIZE, 0));
  EXPECT_EQ(ids.result(), VFW_STATUS_SUCCESS);
  EXPECT_EQ(ids.U32(VPI_VENDOR_ID_OFFSET), 0x0AC8u) << "read at bring-up";
  EXPECT_EQ(ids.U32(VPI_PRODUCT_ID_OFFSET), 0x0518u);
  PDEVICE_OBJECT pdo = machine_->pdo(1);
  // A stop and a restart make a new bring-up, at which the ids are read again. The client's handle
  // stays open through it.
  ASSERT_EQ(platform::pnp::query_stop(pdo), STATUS_SUCCESS);
  ASSERT_EQ(platform::pnp::stop(pdo), STATUS_SUCCESS);
  ASSERT_EQ(platform::pnp::restart(pdo), STATUS_SUCCESS);
  ids = client_->Send(IOCTL_VPI_GET_PNP_ID, std::vector<UCHAR>(VPI_HEADER_SIZE, 0));
  EXPECT_EQ(ids.U32(VPI_VENDOR_ID_OFFSET), 0x1111u) << "refreshed at every bring-up";
  // The failing read also supplies zeros, which must not replace the ids 0x1111 and 0x2222 kept
  // from the bring-up before.
  Fake().SetCameraId(STATUS_IO_DEVICE_ERROR, 0, 0);
  ASSERT_EQ(platform::pnp::query_stop(pdo), STATUS_SUCCESS);
  ASSERT_EQ(platform::pnp::stop(pdo), STATUS_SUCCESS);
  ASSERT_EQ(platform::pnp::restart(pdo), STATUS_SUCCESS);
  ids = client_->Send(IOCTL_VPI_GET_PNP_ID, std::vector<UCHAR>(VPI_HEADER_SIZE, 0));
  EXPECT_EQ(ids.U32(VPI_PRODUCT_ID_OFFSET), 0x2222u) << "a failed read keeps what was read before";
}

// ---- notifications -------------------------------------------------------------------------------------------

class VpiNotifications : public FakeStreamMachine {
 protected:
  // The reference that comes with the top device is given back at once. The pointer stays usable
  // because the machine keeps the device, so it is fetched anew for each raise and not stored.
  DeviceExtension* Extension() {
    PDEVICE_OBJECT top = machine_->top(1);
    auto* extension = DeviceExtensionOf(top);
    ObDereferenceObject(top);
    return extension;
  }
  // Calls the driver's own routine in place of a camera event. The tests look at their events
  // right after it, without waiting.
  void Raise(const GUID& set, ULONG id) { VPIIF_GenerateNotify(Extension(), &set, id); }
  static bool Signalled(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }
};

TEST_F(VpiNotifications, ARegisteredEventIsSetWhenItsNotificationIsRaised) {
  // This event does not reset itself: once set it stays set through any number of looks, until
  // ResetEvent.
  HANDLE event = CreateEvent(NULL, TRUE, FALSE, NULL);
  EXPECT_EQ(client_->SetNotify(Guid518Notify, Qdc518ButtonPressed(2), event), VFW_STATUS_SUCCESS);
  Raise(Guid518Notify, Qdc518ButtonPressed(3));
  EXPECT_FALSE(Signalled(event)) << "another notification";
  Raise(Guid518Notify, Qdc518ButtonPressed(2));
  EXPECT_TRUE(Signalled(event));
  // Without the reset, the signal from the raise above would still be there and hide whether the
  // clear worked.
  ResetEvent(event);
  EXPECT_EQ(client_->ClearNotify(event), VFW_STATUS_SUCCESS);
  Raise(Guid518Notify, Qdc518ButtonPressed(2));
  EXPECT_FALSE(Signalled(event)) << "cleared";
  CloseHandle(event);
}

TEST_F(VpiNotifications, RegistrationsThatCannotHoldAnswerSuccessAndNeverFire) {
  // A valid handle of the wrong kind, so it is the object's type that keeps the registration from
  // holding.
  HANDLE notAnEvent = client_->device();  // a file
  EXPECT_EQ(client_->SetNotify(GuidH4Notify, H4_NOTIFY_VIDEO_START, notAnEvent), VFW_STATUS_SUCCESS);
  HANDLE event = CreateEvent(NULL, TRUE, FALSE, NULL);
  const GUID unknownSet = {0x12345678, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
  EXPECT_EQ(client_->SetNotify(unknownSet, 0, event), VFW_STATUS_SUCCESS);
  // The other way to miss: the set is known but has no such id. Both are answered like a good
  // registration, so a caller cannot tell from the result.
  EXPECT_EQ(client_->SetNotify(GuidH4Notify, 99, event), VFW_STATUS_SUCCESS);
  // Raises all three notifications tried above. The last one must also get by without touching the
  // file handle that was offered as an event.
  Raise(unknownSet, 0);
  Raise(GuidH4Notify, 99);
  Raise(GuidH4Notify, H4_NOTIFY_VIDEO_START);
  EXPECT_FALSE(Signalled(event));
  CloseHandle(event);
}

TEST_F(VpiNotifications, AClosingHandleTakesItsRegistrationsAndOnlyThose) {
  HANDLE mine = CreateEvent(NULL, TRUE, FALSE, NULL);
  HANDLE theirs = CreateEvent(NULL, TRUE, FALSE, NULL);
  CameraClient other;
  // Two handles register for the same notification, so the single raise below would set both
  // events if both registrations were still there.
  ASSERT_EQ(client_->SetNotify(GuidH4Notify, H4_NOTIFY_VIDEO_STOP, mine), VFW_STATUS_SUCCESS);
  ASSERT_EQ(other.SetNotify(GuidH4Notify, H4_NOTIFY_VIDEO_STOP, theirs), VFW_STATUS_SUCCESS);
  EXPECT_EQ(other.ClearNotify(mine), VFW_STATUS_SUCCESS) << "a clear through another handle removes nothing of mine";
  // Closed without a clear, so that it is the closing of the handle that has to remove the
  // registration.
  other.Close();
  Raise(GuidH4Notify, H4_NOTIFY_VIDEO_STOP);
  EXPECT_TRUE(Signalled(mine));
  EXPECT_FALSE(Signalled(theirs)) << "the closed handle's registration went with it";
  CloseHandle(mine);
  CloseHandle(theirs);
}

}  // namespace
}  // namespace vfw_test
