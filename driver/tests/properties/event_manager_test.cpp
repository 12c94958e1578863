// The notification manager on a running camera device: library registrations by event handle, their limits and
// their owners, the companion's kernel-streaming registrations, signalling at dispatch level, and what the
// camera's tear-down does to them.
#include <platform/handles.h>
#include <platform/io_request.h>
#include <platform/object.h>
#include <platform/pnp_manager.h>
#include <platform/pool.h>

#include <mutex>
#include <vector>

#include "ksutility.h"
#include "property_fixture.h"

namespace props_test {
namespace {

// What the companion's device-event entry was called with.
struct CompanionCall {
  ULONG type;
  PVOID context;
  ULONG reserved;
  // The recorder gets only a pointer to the set, so the GUID is copied here. The tests compare it
  // after the notification has returned and cannot rely on that pointer any more.
  GUID set;
  ULONG id;
};
// Guards gCalls, because the recorder runs on whichever thread raises a notification, and the
// camera's tear-down raises some from the plug-and-play thread.
std::mutex gCallsMutex;
std::vector<CompanionCall> gCalls;

// Dereferences set without a check, so a caller must pass a real GUID.
VOID STREAMAPI RecordDeviceEvents(ULONG type, PVOID context, ULONG reserved, const GUID* set, ULONG id) {
  std::lock_guard<std::mutex> lock(gCallsMutex);
  gCalls.push_back({type, context, reserved, *set, id});
}

// Swapping with an empty vector hands over the recorded calls and empties the log in one step
// under the lock. Each use therefore sees just the calls made since the previous one.
std::vector<CompanionCall> TakeCalls() {
  std::lock_guard<std::mutex> lock(gCallsMutex);
  std::vector<CompanionCall> calls;
  calls.swap(gCalls);
  return calls;
}

// A kernel-streaming event as the stream class enables it: its set, its item and the entry naming both.
struct StreamingEvent {
  KSEVENT_ITEM item{};
  KSEVENT_SET set{};
  KSEVENT_ENTRY entry{};
  HW_EVENT_DESCRIPTOR descriptor{};
  // Links the parts by address: descriptor to entry, entry to set and item, set to item. The
  // pointers lead into this same object, so a copy would still point at the original. Keep an
  // instance in place for as long as it is registered.
  StreamingEvent(const GUID* setGuid, ULONG id, PVOID deviceWord) {
    item.EventId = id;
    item.DataInput = 16;
    set.Set = setGuid;
    set.EventsCount = 1;
    set.EventItem = &item;
    entry.EventSet = &set;
    entry.EventItem = &item;
    descriptor.Enable = TRUE;
    descriptor.EventEntry = &entry;
    descriptor.DeviceExtension = deviceWord;
  }
};

// Made-up addresses with no file object behind them. They work as owner identities only, so code
// that receives them may compare them but must not dereference them.
PFILE_OBJECT const kHandleA = reinterpret_cast<PFILE_OBJECT>(0x1000);
PFILE_OBJECT const kHandleB = reinterpret_cast<PFILE_OBJECT>(0x2000);

class Notifications : public PropertyMachine {
 protected:
  // The base class installs the slot before Boot starts the device, since the device's start calls
  // it. The call log is global to the process, so whatever an earlier test left is discarded
  // first. The slot starts the notification manager last, so a successful bring-up means it is
  // running.
  void SetUp() override {
    PropertyMachine::SetUp();
    TakeCalls();
    Boot();
    ASSERT_EQ(LastBringUp(), STATUS_SUCCESS);
  }
  // Unbinds the recorder while the device still exists, because the machine's tear-down raises
  // notifications of its own. Extension is null when no camera device is on the bus, and then
  // there is nothing to unbind.
  void TearDown() override {
    if (Extension() != nullptr) EventMan_SetEventFn(Extension(), nullptr);
    PropertyMachine::TearDown();
  }

  // Success does not prove that anything was registered: refused registrations and those beyond
  // the limit return STATUS_SUCCESS too. A test has to look at the effect, through Raise, the pool
  // blocks or the reference count.
  void Register(const GUID& set, ULONG id, HANDLE event, PFILE_OBJECT owner = kHandleA) {
    ASSERT_EQ(EventMan_SetNotify(Extension(), &set, id, event, nullptr, owner, UserMode), STATUS_SUCCESS);
  }
  // Names the event and its owner but neither a set nor an id, so it covers the event under every
  // notification that owner registered it for. It also succeeds when nothing is left to remove.
  void Clear(HANDLE event, PFILE_OBJECT owner = kHandleA) {
    ASSERT_EQ(EventMan_ClearNotify(Extension(), event, nullptr, owner, UserMode), STATUS_SUCCESS);
  }
  // The tests poll their events right after this call without waiting, so they rely on the events
  // being set before it returns.
  void Raise(const GUID& set, ULONG id) { EventMan_GenerateNotify(Extension(), &set, id); }
  // Counts the blocks outstanding under the whole pool tag, not those of one test, so it is useful
  // only against a count taken earlier in the same test.
  ULONG SmallBlocks() { return platform::pool::outstanding(KSUTILITY_POOL_TAG).blocks; }

  // Destroyed with the fixture object, after TearDown, so the handles stay open while the machine
  // goes down.
  Events events_;
};

TEST_F(Notifications, ARegisteredEventIsSetByItsNotificationOnly) {
  const HANDLE pressed = events_.New();
  const HANDLE released = events_.New();
  Register(Guid518Notify, Qdc518ButtonPressed(5), pressed);
  Register(Guid518Notify, Qdc518ButtonReleased(5), released);

  // Near misses first: a neighbouring button in the right set, then the right number in the wrong
  // set. Set and id must both match.
  Raise(Guid518Notify, Qdc518ButtonPressed(6));
  Raise(GuidH4Notify, 5);  // the same id in the other set
  EXPECT_FALSE(events_.Signalled(pressed));
  EXPECT_FALSE(events_.Signalled(released));

  Raise(Guid518Notify, Qdc518ButtonPressed(5));
  EXPECT_TRUE(events_.Signalled(pressed));
  EXPECT_FALSE(events_.Signalled(released));
  Raise(Guid518Notify, Qdc518ButtonReleased(5));
  // The check after the press consumed that signal, so the event could be set here only if the
  // release notification had reached it as well.
  EXPECT_FALSE(events_.Signalled(pressed));
  EXPECT_TRUE(events_.Signalled(released));
}

TEST_F(Notifications, OneClearRemovesEveryRegistrationOfTheEvent) {
  const HANDLE event = events_.New();
  // The baseline includes the handle's own reference. Object drops the reference it takes before
  // the count is read, so it does not disturb the numbers.
  const LONG references = platform::ob::reference_count(events_.Object(event));
  const ULONG blocks = SmallBlocks();
  Register(GuidH4Notify, H4_NOTIFY_CAMERA_UNPLUG, event);
  Register(GuidH4Notify, H4_NOTIFY_CAMERA_DATA_STALL, event);
  EXPECT_EQ(platform::ob::reference_count(events_.Object(event)), references + 2) << "one reference per registration";

  Clear(event);
  Raise(GuidH4Notify, H4_NOTIFY_CAMERA_UNPLUG);
  Raise(GuidH4Notify, H4_NOTIFY_CAMERA_DATA_STALL);
  EXPECT_FALSE(events_.Signalled(event));
  EXPECT_EQ(platform::ob::reference_count(events_.Object(event)), references);
  EXPECT_EQ(SmallBlocks(), blocks);
  Clear(event);  // nothing left to remove
}

TEST_F(Notifications, RefusedRegistrationsLeaveNothingBehind) {
  const HANDLE event = events_.New();
  // A valid handle to the wrong type of object: the device goes into the handle table as an event
  // would. The handle holds its own reference, so the one from top_device can be dropped at once.
  PDEVICE_OBJECT top = platform::pnp::top_device(Bus().pdo(1));
  const HANDLE notAnEvent = platform::handles::insert(top);
  ObDereferenceObject(top);
  const HANDLE unknown = reinterpret_cast<HANDLE>(0x7FFFFFF0);

  const LONG references = platform::ob::reference_count(events_.Object(event));
  // Both baselines are taken after the helper objects exist, so a difference later can come only
  // from the registrations.
  const ULONG blocks = SmallBlocks();
  Register(PROPSETID_H4_PROPERTY_SET, 0, event);          // a property set, not a notification set
  Register(Guid518Notify, 16, event);                     // no such notification
  Register(GuidH4Notify, 0, notAnEvent);                  // the handle names a device
  Register(GuidH4Notify, 0, unknown);                     // not a handle of this process
  Register(GuidH4Notify, 0, nullptr);                     // neither a handle nor an event descriptor
  // Calls the manager directly because Register takes the set by reference and cannot pass a null
  // one.
  ASSERT_EQ(EventMan_SetNotify(Extension(), nullptr, 0, event, nullptr, kHandleA, UserMode), STATUS_SUCCESS);
  EXPECT_EQ(SmallBlocks(), blocks);
  EXPECT_EQ(platform::ob::reference_count(events_.Object(event)), references);

  Raise(Guid518Notify, 16);
  Raise(GuidH4Notify, 0);
  EXPECT_FALSE(events_.Signalled(event));
  // This handle is not in events_, so nothing else closes it, and its reference would keep the
  // device object alive after the test.
  platform::handles::close(notAnEvent);
}

TEST_F(Notifications, RegistrationsAreBoundedPerHandle) {
  std::vector<HANDLE> handles;
  // Goes five past the limit. Register asserts success for those five too, so only the number of
  // events set below shows that they were not taken.
  for (ULONG i = 0; i < EVENTMAN_MAXIMUM_PER_HANDLE + 5; ++i) {
    handles.push_back(events_.New());
    Register(GuidH4Notify, H4_NOTIFY_VIDEO_START, handles.back(), kHandleA);
  }
  const HANDLE other = events_.New();
  Register(GuidH4Notify, H4_NOTIFY_VIDEO_START, other, kHandleB);

  Raise(GuidH4Notify, H4_NOTIFY_VIDEO_START);
  ULONG signalled = 0;
  // Signalled gives a bool, so the sum is the number of events that were set. Polling also
  // consumes each signal and leaves the handles clear for the next step.
  for (HANDLE handle : handles) signalled += events_.Signalled(handle);
  EXPECT_EQ(signalled, EVENTMAN_MAXIMUM_PER_HANDLE);
  EXPECT_TRUE(events_.Signalled(other)) << "another handle has its own allowance";

  // Room again once registrations are cleared.
  Clear(handles.front(), kHandleA);
  // The last handle came after the limit was reached, so it needs the place just freed. The
  // different id keeps the earlier registrations out of the result.
  Register(GuidH4Notify, H4_NOTIFY_VIDEO_STOP, handles.back(), kHandleA);
  Raise(GuidH4Notify, H4_NOTIFY_VIDEO_STOP);
  EXPECT_TRUE(events_.Signalled(handles.back()));
}

TEST_F(Notifications, AClearOnlyRemovesTheClearingHandlesRegistrations) {
  const HANDLE shared = events_.New();
  Register(GuidH4Notify, H4_NOTIFY_VIDEO_STOP, shared, kHandleA);
  Register(GuidH4Notify, H4_NOTIFY_VIDEO_STOP, shared, kHandleB);
  // Two registrations setting one synchronization event look the same as one, so the owners are
  // cleared one at a time with a notification after each.
  Clear(shared, kHandleA);
  Raise(GuidH4Notify, H4_NOTIFY_VIDEO_STOP);
  EXPECT_TRUE(events_.Signalled(shared));
  Clear(shared, kHandleB);
  Raise(GuidH4Notify, H4_NOTIFY_VIDEO_STOP);
  EXPECT_FALSE(events_.Signalled(shared));
}

// A handle that closes takes its registrations with it (IRP_MJ_CLEANUP), and drops their event references.
TEST_F(Notifications, ClosingAHandleEndsItsRegistrations) {
  PDEVICE_OBJECT top = platform::pnp::top_device(Bus().pdo(1));
  PFILE_OBJECT first = nullptr;
  PFILE_OBJECT second = nullptr;
  // Real file objects are needed here instead of the made-up owners, because the cleanup request
  // is sent on them and the driver receives them as the owner.
  ASSERT_EQ(platform::io::open_file(top, u"\\QDC518Connect", GENERIC_READ | GENERIC_WRITE, &first), STATUS_SUCCESS);
  ASSERT_EQ(platform::io::open_file(top, u"\\QDC518Connect", GENERIC_READ | GENERIC_WRITE, &second),
            STATUS_SUCCESS);
  ObDereferenceObject(top);

  const HANDLE mine = events_.New();
  const HANDLE theirs = events_.New();
  const LONG references = platform::ob::reference_count(events_.Object(mine));
  Register(Guid518Notify, QDC518_NOTIFY_LIGHTING_DARK, mine, first);
  Register(Guid518Notify, QDC518_NOTIFY_LIGHTING_OK, mine, first);
  Register(Guid518Notify, QDC518_NOTIFY_LIGHTING_DARK, theirs, second);

  // The cleanup request reaches EventMan_Cleanup through the slot's video property entry. It gives
  // up both registrations of this owner, which brings the reference count back to its baseline.
  platform::io::cleanup_file(first);
  EXPECT_EQ(platform::ob::reference_count(events_.Object(mine)), references);
  Raise(Guid518Notify, QDC518_NOTIFY_LIGHTING_DARK);
  Raise(Guid518Notify, QDC518_NOTIFY_LIGHTING_OK);
  EXPECT_FALSE(events_.Signalled(mine));
  EXPECT_TRUE(events_.Signalled(theirs));

  platform::io::cleanup_file(second);
  // Cleanup ended the registrations but did not release the file objects. The references from
  // open_file are dropped separately.
  ObDereferenceObject(first);
  ObDereferenceObject(second);
}

// The interfaces going down raise "Camera Unplug" while the registrations still exist, then forget them: a
// second tear-down no longer reaches the event.
TEST_F(Notifications, ATearDownSignalsOnceAndForgetsTheRegistrations) {
  const HANDLE unplug = events_.New();
  const LONG references = platform::ob::reference_count(events_.Object(unplug));
  Register(GuidH4Notify, H4_NOTIFY_CAMERA_UNPLUG, unplug);
  // Depends on SlotTerminate running Camera_Terminate before EventMan_Terminate. In the opposite
  // order the registration would be gone before the unplug notification was raised.
  StopAndStart();
  EXPECT_TRUE(events_.Signalled(unplug));
  EXPECT_FALSE(events_.Signalled(unplug)) << "set once";
  EXPECT_EQ(platform::ob::reference_count(events_.Object(unplug)), references);
  StopAndStart();
  EXPECT_FALSE(events_.Signalled(unplug));
}

TEST_F(Notifications, CompanionRegistrationsAreSignalledOncePerNotification) {
  EventMan_SetEventFn(Extension(), RecordDeviceEvents);
  // Arbitrary, distinct words. The manager only hands them through, and their difference tells
  // which registration a call took its context from.
  PVOID const firstWord = reinterpret_cast<PVOID>(0x111);
  PVOID const lastWord = reinterpret_cast<PVOID>(0x222);
  StreamingEvent first(&GuidH4Notify, H4_NOTIFY_VIDEO_START, firstWord);
  StreamingEvent second(&GuidH4Notify, H4_NOTIFY_VIDEO_START, lastWord);
  StreamingEvent unknown(&GuidH4Notify, 9, lastWord);
  const ULONG blocks = SmallBlocks();
  EXPECT_EQ(EventMan_SetNotify(Extension(), nullptr, 0, nullptr, &unknown.descriptor, nullptr, KernelMode),
            STATUS_SUCCESS);
  EXPECT_EQ(SmallBlocks(), blocks) << "no catalogue row, no registration";
  EventMan_SetNotify(Extension(), nullptr, 0, nullptr, &first.descriptor, nullptr, KernelMode);
  EventMan_SetNotify(Extension(), nullptr, 0, nullptr, &second.descriptor, nullptr, KernelMode);
  const HANDLE event = events_.New();
  Register(GuidH4Notify, H4_NOTIFY_VIDEO_START, event);

  Raise(GuidH4Notify, H4_NOTIFY_VIDEO_STOP);
  // Both companion registrations are for the start notification, so a stop must not produce a
  // call.
  EXPECT_TRUE(TakeCalls().empty());
  Raise(GuidH4Notify, H4_NOTIFY_VIDEO_START);
  std::vector<CompanionCall> calls = TakeCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].type, static_cast<ULONG>(SignalMultipleDeviceEvents));
  EXPECT_EQ(calls[0].context, lastWord) << "the device word of the last registration";
  EXPECT_EQ(calls[0].reserved, 0u);
  EXPECT_TRUE(IsEqualGUID(calls[0].set, GuidH4Notify));
  EXPECT_EQ(calls[0].id, H4_NOTIFY_VIDEO_START);
  EXPECT_TRUE(events_.Signalled(event));

  // Disabling one leaves the other; disabling both ends the calls. Unbound, nothing is called.
  EventMan_ClearNotify(Extension(), nullptr, &first.descriptor, nullptr, KernelMode);
  // The second registration still stands, so the notification gives one call, the same number as
  // with both.
  Raise(GuidH4Notify, H4_NOTIFY_VIDEO_START);
  EXPECT_EQ(TakeCalls().size(), 1u);
  EventMan_SetEventFn(Extension(), nullptr);
  Raise(GuidH4Notify, H4_NOTIFY_VIDEO_START);
  EXPECT_TRUE(TakeCalls().empty());
  // Unbinding the entry stopped the calls but did not remove the second registration. The entry is
  // bound again before that registration is cleared, so the silence afterwards comes from the
  // clear and not from a missing entry.
  EventMan_SetEventFn(Extension(), RecordDeviceEvents);
  EventMan_ClearNotify(Extension(), nullptr, &second.descriptor, nullptr, KernelMode);
  Raise(GuidH4Notify, H4_NOTIFY_VIDEO_START);
  EXPECT_TRUE(TakeCalls().empty());
  EXPECT_TRUE(events_.Signalled(event)) << "the library registration is still there";
}

// The interrupt endpoint raises button notifications from its completion routine, at dispatch level.
TEST_F(Notifications, SignallingWorksAtDispatchLevel) {
  const HANDLE event = events_.New();
  Register(Guid518Notify, Qdc518ButtonPressed(0), event);
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  Raise(Guid518Notify, Qdc518ButtonPressed(0));
  // Only the notification itself runs at the raised level. The check comes after lowering it,
  // since resolving a handle belongs to passive level.
  KeLowerIrql(old);
  EXPECT_TRUE(events_.Signalled(event));
}

// The camera's buttons reach the registered events through its interrupt endpoint, which runs while video is
// open: a press sets the event of id i, the release the event of id 32 + i.
TEST_F(Notifications, AButtonPressAndReleaseOnTheCameraSetTheirEvents) {
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  const HANDLE pressed = events_.New();
  const HANDLE released = events_.New();
  const HANDLE otherButton = events_.New();
  Register(Guid518Notify, Qdc518ButtonPressed(3), pressed);
  Register(Guid518Notify, Qdc518ButtonReleased(3), released);
  Register(Guid518Notify, Qdc518ButtonPressed(4), otherButton);

  Camera().press_button(3);
  // The press travels through the interrupt endpoint and arrives asynchronously, so this waits
  // instead of polling. A successful wait also consumes the signal, which the check after the
  // release relies on.
  ASSERT_TRUE(events_.WaitFor(pressed, 2000));
  EXPECT_FALSE(events_.Signalled(released));
  USHORT buttons = 0;
  ASSERT_EQ(PropMan_VPIPropertyRequest(Extension(), &PROPSETID_518_PROPERTY_SET, QDC518_PROPERTY_CAMERA_BUTTONS,
                                       &buttons, sizeof(buttons), 0),
            STATUS_SUCCESS);
  // The property is a bit mask with one bit per button, so button 3 alone reads as 8.
  EXPECT_EQ(buttons, 1u << 3);

  Camera().release_button(3);
  ASSERT_TRUE(events_.WaitFor(released, 2000));
  EXPECT_FALSE(events_.Signalled(pressed));
  EXPECT_FALSE(events_.Signalled(otherButton));
  Close();
}

}  // namespace
}  // namespace props_test
