// The driver shell and the I/O manager under plug and play, with test doubles standing in for the six interface
// modules: bring-up order, holding, running and cancelling requests, refusals, removal and tear-down.
#include "spine_fixture.h"

#include <platform/thread.h>

namespace spine_test {
namespace {

using platform::pnp::cancel_remove;
using platform::pnp::cancel_stop;
using platform::pnp::query_remove;
using platform::pnp::query_stop;

// Order and repeats are kept, so a comparison with kFixedOrder proves both the sequence and that
// each module was called exactly once.
std::vector<ULONG> ModulesOf(const std::vector<ModuleCall>& calls) {
  std::vector<ULONG> modules;
  for (const ModuleCall& call : calls) modules.push_back(call.module);
  return modules;
}

const std::vector<ULONG> kFixedOrder = {0, 1, 2, 3, 4, 5};

class IOManager : public DriverMachine {};

TEST_F(IOManager, BootNamesTheDeviceRegistersTheInterfaceAndBringsTheModulesUpInOrder) {
  Boot();
  // find_device and top each return their own reference to what should be the same object, hence
  // the two releases below.
  PDEVICE_OBJECT named = platform::drivers::find_device(u"\\Device\\QDC518_001");
  ASSERT_NE(named, nullptr) << "the first camera after driver load is QDC518_001";
  PDEVICE_OBJECT top = machine_->top(1);
  EXPECT_EQ(named, top);
  ObDereferenceObject(named);
  ObDereferenceObject(top);

  const auto interfaces = platform::pnp::present_interfaces(InterfaceGuid());
  ASSERT_EQ(interfaces.size(), 1u);
  EXPECT_EQ(interfaces[0].pdo, Pdo());
  std::string path = interfaces[0].user_path;
  // The path is lowered so that the search does not depend on the case of the GUID's letters. The
  // cast to unsigned char matters because tolower is undefined for negative values.
  for (char& c : path) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_NE(path.find("{85d32a80-b3fe-11d4-a446-005004478cb4}"), std::string::npos) << path;

  EXPECT_EQ(ModulesOf(Doubles::Get().Calls("init")), kFixedOrder);
  EXPECT_TRUE(Doubles::Get().Calls("term").empty());
  EXPECT_EQ(CameraChange(), 1u) << "one bring-up";
  EXPECT_EQ(Driver_GetGlobalState(Extension()), ULONG{DRIVER_STATE_STARTED});
}

TEST_F(IOManager, CapabilitiesAnsweredToTheSystemCarryRemovableAndSurpriseRemovalOk) {
  Boot();
  DEVICE_CAPABILITIES plain = platform::machine::StandInBus::default_capabilities();
  // The bus is made to answer without the two flags, so finding them afterwards shows that the
  // driver added them. 0x210 is 0x10 for removable plus 0x200 for surprise removal.
  plain.Flags &= ~(DEVCAPS_REMOVABLE | DEVCAPS_SURPRISE_REMOVAL_OK);
  machine_->bus().set_capabilities(plain);
  DEVICE_CAPABILITIES answered{};
  ASSERT_EQ(platform::pnp::query_capabilities(Pdo(), &answered), STATUS_SUCCESS);
  EXPECT_EQ(answered.Flags & 0x210u, 0x210u);
  EXPECT_EQ(Extension()->Capabilities.Flags & 0x210u, 0x210u) << "the extension keeps the answered copy";
}

TEST_F(IOManager, RequestsPassedDownAndWaitedForWorkWhenTheBusCompletesThemLater) {
  Boot();
  // The true makes the bus complete these requests later instead of inside the call, so the driver
  // must really wait before it carries on with the answer.
  for (UCHAR minor : {IRP_MN_START_DEVICE, IRP_MN_CANCEL_STOP_DEVICE, IRP_MN_QUERY_CAPABILITIES})
    machine_->bus().set_answer(minor, {STATUS_SUCCESS, true});
  DEVICE_CAPABILITIES answered{};
  EXPECT_EQ(platform::pnp::query_capabilities(Pdo(), &answered), STATUS_SUCCESS);
  EXPECT_EQ(answered.Flags & 0x210u, 0x210u);

  ASSERT_EQ(query_stop(Pdo()), STATUS_SUCCESS);
  EXPECT_EQ(cancel_stop(Pdo()), STATUS_SUCCESS);
  // The second query goes on to a real stop and restart, after the first was cancelled. With the
  // boot that makes three bring-ups of six modules, which is the 18 below.
  ASSERT_EQ(query_stop(Pdo()), STATUS_SUCCESS);
  ASSERT_EQ(platform::pnp::stop(Pdo()), STATUS_SUCCESS);
  EXPECT_EQ(platform::pnp::restart(Pdo()), STATUS_SUCCESS);
  EXPECT_EQ(Doubles::Get().Calls("init").size(), 18u) << "up at boot, after the cancel and after the restart";
  EXPECT_EQ(platform::pnp::present_interfaces(InterfaceGuid()).size(), 1u);
}

TEST_F(IOManager, AFailedStartOfTheLowerDriverLeavesTheDeviceDown) {
  Boot();
  ASSERT_EQ(query_stop(Pdo()), STATUS_SUCCESS);
  ASSERT_EQ(platform::pnp::stop(Pdo()), STATUS_SUCCESS);
  // The answer is changed after the boot, so the first start succeeds and only the restart meets
  // the failure. The driver must pass the bus's status on unchanged.
  machine_->bus().set_answer(IRP_MN_START_DEVICE, {STATUS_DEVICE_NOT_READY, false});
  EXPECT_EQ(platform::pnp::restart(Pdo()), STATUS_DEVICE_NOT_READY);
  EXPECT_EQ(Doubles::Get().Calls("init").size(), 6u) << "nothing was brought up again";
}

TEST_F(IOManager, DeviceControlsAreRoutedByCodeToTheirFamilysModule) {
  Boot();
  PFILE_OBJECT file = Open();
  struct Case {
    ULONG code;
    ULONG length;
    ULONG module;
  };
  // The family alone does not decide the module: IOCTL_VFW_GET_VERSION is expected at the still
  // image module, while IOCTL_VFW_READ_FRAME goes to the VFW one.
  const Case cases[] = {
      {IOCTL_CTI_TRANSACTION, 20, IOMAN_MODULE_CAMERA_TRANSPORT}, {IOCTL_DBG_GET_ID, 20, IOMAN_MODULE_DEBUG},
      {IOCTL_VFW_GET_VERSION, 44, IOMAN_MODULE_STILL_IMAGE},      {IOCTL_VFW_READ_FRAME, 44, IOMAN_MODULE_VFW},
      {IOCTL_VPI_ABORT_VFW, 28, IOMAN_MODULE_VIDEO_PROPERTY},     {IOCTL_PTP_OPEN_WIA, 28, IOMAN_MODULE_STILL_IMAGE},
  };
  for (const Case& c : cases) {
    auto reply = Send(file, c.code, c.length);
    ASSERT_TRUE(IsCompleted(reply));
    EXPECT_EQ(reply->status, STATUS_SUCCESS) << std::hex << c.code;
    // The double that handled the request leaves its module number in byte 1, which is how the
    // route becomes visible here.
    EXPECT_EQ(reply->buffer[1], c.module) << std::hex << c.code;
    EXPECT_EQ(reply->information, c.length) << "the whole buffer goes back";
  }
}

TEST_F(IOManager, ShortBuffersAndUnknownCodesNeverReachAModule) {
  Boot();
  PFILE_OBJECT file = Open();
  struct Case {
    ULONG code;
    ULONG length;
    NTSTATUS status;
  };
  // The lengths 19, 43 and 27 are each one byte short of their family's header. The code 0x008
  // appears twice to fix the order of the checks: with 19 bytes the length is refused first, with
  // 20 the code is found to be unknown. The 0x500 code is reported as unknown even with 4 bytes,
  // so no length check comes before that.
  const Case cases[] = {
      {IOCTL_CTI_OPEN, 19, STATUS_INVALID_PARAMETER},         {IOCTL_DBG_GET_VERSION, 19, STATUS_INVALID_PARAMETER},
      {IOCTL_VFW_GET_VERSION, 43, STATUS_INVALID_PARAMETER},  {IOCTL_VPI_GET_VERSION, 27, STATUS_INVALID_PARAMETER},
      {IOCTL_PTP_GET_VERSION, 27, STATUS_INVALID_PARAMETER},  {QdcControlCode(0x008), 19, STATUS_INVALID_PARAMETER},
      {QdcControlCode(0x008), 20, STATUS_INVALID_DEVICE_REQUEST}, {QdcControlCode(0x500), 4, STATUS_INVALID_DEVICE_REQUEST},
      {CTL_CODE(0x23, 0x000, METHOD_BUFFERED, FILE_ANY_ACCESS), 20, STATUS_INVALID_DEVICE_REQUEST},
  };
  for (const Case& c : cases) {
    auto reply = Send(file, c.code, c.length);
    ASSERT_TRUE(IsCompleted(reply));
    EXPECT_EQ(reply->status, c.status) << std::hex << c.code << " " << c.length;
    EXPECT_EQ(reply->buffer[0], RESULT_NOT_SET) << "nothing is written back";
  }
  EXPECT_TRUE(Doubles::Get().Calls("dispatch").empty());
}

TEST_F(IOManager, QueryRemoveHoldsRequestsAndCancelRemoveRunsThemInArrivalOrder) {
  Boot();
  PFILE_OBJECT file = Open();
  ASSERT_EQ(query_remove(Pdo()), STATUS_SUCCESS);
  // Two families are mixed on purpose. If requests were held per module, the two CTI requests
  // could run next to each other and the order checked below would break.
  auto first = Send(file, IOCTL_CTI_LOCK, 20);
  auto second = Send(file, IOCTL_PTP_LOCK, 28);
  auto third = Send(file, IOCTL_CTI_UNLOCK, 20);
  EXPECT_EQ(first->dispatchStatus, STATUS_PENDING);
  EXPECT_FALSE(IsCompleted(first) || IsCompleted(second) || IsCompleted(third));
  EXPECT_TRUE(Doubles::Get().Calls("dispatch").empty()) << "held, not processed";
  EXPECT_TRUE(Doubles::Get().Calls("term").empty()) << "the interfaces stay up during a query remove";

  ASSERT_EQ(cancel_remove(Pdo()), STATUS_SUCCESS);
  // Checked without a wait: the held requests must have run by the time the cancel returns.
  EXPECT_EQ(Doubles::Get().DispatchedCodes(), (std::vector<ULONG>{IOCTL_CTI_LOCK, IOCTL_PTP_LOCK, IOCTL_CTI_UNLOCK}));
  for (auto& reply : {first, second, third}) {
    ASSERT_TRUE(IsCompleted(reply));
    EXPECT_EQ(reply->status, STATUS_SUCCESS);
    EXPECT_EQ(reply->buffer[0], TRANSPORT_SUCCESS);
  }
  EXPECT_EQ(CameraChange(), 1u) << "the interfaces never went down";
}

TEST_F(IOManager, RemovalCancelsHeldRequestsTerminatesOnceAndLeavesNoDriverPool) {
  Boot();
  PFILE_OBJECT file = Open();
  // Two handles are needed because a held request can end in two ways here: the first ends with
  // its closing handle, the second with the removal of the device.
  PFILE_OBJECT other = Open();
  ASSERT_EQ(query_remove(Pdo()), STATUS_SUCCESS);
  auto held = Send(file, IOCTL_CTI_LOCK, 20);
  ASSERT_EQ(held->dispatchStatus, STATUS_PENDING);
  Close(file);
  ASSERT_TRUE(IsCompleted(held)) << "a closing handle ends its held requests";
  EXPECT_EQ(held->status, STATUS_CANCELLED);

  // The camera leaves while the query holds a request: the removal cancels it.
  auto second = Send(other, IOCTL_PTP_LOCK, 28);
  ASSERT_EQ(second->dispatchStatus, STATUS_PENDING);
  machine_->bus().unplug(1);
  platform::pnp::wait_idle();
  ASSERT_TRUE(IsCompleted(second));
  EXPECT_EQ(second->status, STATUS_CANCELLED);
  // The marker is untouched, since a request cancelled while held has no result to write back.
  EXPECT_EQ(second->buffer[0], RESULT_NOT_SET);
  // The open handle has kept the final removal waiting. The tear-down and pool checks below hold
  // only after this close and the wait that follows.
  Close(other);
  platform::pnp::wait_idle();

  EXPECT_TRUE(Doubles::Get().Calls("dispatch").empty());
  EXPECT_EQ(ModulesOf(Doubles::Get().Calls("term")), kFixedOrder);
  // The counter moves once for the bring-up and once for the tear-down, so 2 also shows that the
  // query and the cancelled requests did not touch it.
  EXPECT_EQ(CameraChange(), 2u);
  EXPECT_EQ(platform::pool::outstanding(platform::pool::tag("vUSB")).blocks, 0u);
  EXPECT_EQ(platform::pool::outstanding(platform::pool::tag("reg ")).blocks, 0u);
}

TEST_F(IOManager, RemovalAfterAGrantedQueryTakesTheModulesDownAndLeavesNoDriverPool) {
  Boot();
  ASSERT_EQ(query_remove(Pdo()), STATUS_SUCCESS);
  // No handle is open, so the removal runs to its end inside this call and the pool can be checked
  // without waiting.
  ASSERT_EQ(platform::pnp::remove(Pdo()), STATUS_SUCCESS);
  EXPECT_EQ(ModulesOf(Doubles::Get().Calls("term")), kFixedOrder);
  EXPECT_EQ(CameraChange(), 2u);
  EXPECT_TRUE(platform::pnp::present_interfaces(InterfaceGuid()).empty());
  EXPECT_EQ(platform::pool::outstanding(platform::pool::tag("vUSB")).blocks, 0u);
  EXPECT_EQ(platform::pool::outstanding(platform::pool::tag("reg ")).blocks, 0u);
}

TEST_F(IOManager, AClosingHandleEndsOnlyItsOwnHeldRequestsAndEveryModuleCleansUpItsFileObject) {
  Boot();
  PFILE_OBJECT closing = Open();
  PFILE_OBJECT staying = Open();
  ASSERT_EQ(query_remove(Pdo()), STATUS_SUCCESS);
  // The two requests use different codes so that the dispatch list at the end tells which of them
  // ran.
  auto mine = Send(closing, IOCTL_CTI_LOCK, 20);
  auto theirs = Send(staying, IOCTL_CTI_UNLOCK, 20);
  Close(closing);
  ASSERT_TRUE(IsCompleted(mine));
  EXPECT_EQ(mine->status, STATUS_CANCELLED);
  EXPECT_FALSE(IsCompleted(theirs));

  // Each module hears of the closing file object, although its one request was still held and had
  // not reached any of them.
  const auto cleanups = Doubles::Get().Calls("cleanup");
  EXPECT_EQ(ModulesOf(cleanups), kFixedOrder);
  for (const ModuleCall& call : cleanups) EXPECT_EQ(call.file, closing);

  ASSERT_EQ(cancel_remove(Pdo()), STATUS_SUCCESS);
  ASSERT_TRUE(IsCompleted(theirs));
  EXPECT_EQ(theirs->status, STATUS_SUCCESS);
  EXPECT_EQ(Doubles::Get().DispatchedCodes(), std::vector<ULONG>{IOCTL_CTI_UNLOCK});
}

TEST_F(IOManager, CancelIoEndsAHeldRequestWithStatusCancelled) {
  Boot();
  PFILE_OBJECT file = Open();
  ASSERT_EQ(query_remove(Pdo()), STATUS_SUCCESS);
  auto held = Send(file, IOCTL_CTI_LOCK, 20);
  ASSERT_EQ(held->dispatchStatus, STATUS_PENDING);
  // The return value is the number of requests that were cancelled, here the single held one.
  EXPECT_EQ(platform::io::cancel_thread_requests(file), 1u);
  ASSERT_TRUE(IsCompleted(held));
  EXPECT_EQ(held->status, STATUS_CANCELLED);
  EXPECT_EQ(held->information, 0u);
  // Ending the query runs whatever is still held, so an empty dispatch list afterwards proves that
  // the request really left the queue.
  ASSERT_EQ(cancel_remove(Pdo()), STATUS_SUCCESS);
  EXPECT_TRUE(Doubles::Get().Calls("dispatch").empty()) << "a cancelled request does not run later";
}

TEST_F(IOManager, AThreadThatEndsTakesItsHeldRequestsWithIt) {
  Boot();
  PFILE_OBJECT file = Open();
  ASSERT_EQ(query_remove(Pdo()), STATUS_SUCCESS);
  // Declared outside the inner scope so that the reply outlives the thread that sent the request.
  std::shared_ptr<Reply> held;
  {
    platform::thread sender([&] { held = Send(file, IOCTL_CTI_LOCK, 20); });
    // The thread captures locals by reference, so it has to be joined before they are used or go
    // out of scope. Its end is also what cancels the request.
    ASSERT_TRUE(sender.join());
  }
  ASSERT_TRUE(held && IsCompleted(held)) << "a closing process does not wait for the query to end";
  EXPECT_EQ(held->status, STATUS_CANCELLED);
  ASSERT_EQ(cancel_remove(Pdo()), STATUS_SUCCESS);
  EXPECT_TRUE(Doubles::Get().Calls("dispatch").empty());
}

TEST_F(IOManager, QueriesWithAChannelOpenAreRefusedAndTheDeviceKeepsWorking) {
  Boot();
  PFILE_OBJECT file = Open();
  // A successful open counts as an open channel until the matching close further down, and while
  // one is open both queries must be refused.
  ASSERT_EQ(Send(file, IOCTL_CTI_OPEN, 20)->status, STATUS_SUCCESS);
  EXPECT_EQ(query_stop(Pdo()), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(query_remove(Pdo()), STATUS_UNSUCCESSFUL);
  // A query that is refused must also undo its own hold. If it did not, this request would stay
  // pending with no cancel to release it.
  auto after = Send(file, IOCTL_CTI_TRANSACTION, 20);
  ASSERT_TRUE(IsCompleted(after)) << "not held: the refused query resumed the I/O manager";
  EXPECT_EQ(after->status, STATUS_SUCCESS);
  EXPECT_TRUE(Doubles::Get().Calls("term").empty());
  EXPECT_EQ(CameraChange(), 1u);

  ASSERT_EQ(Send(file, IOCTL_CTI_CLOSE, 20)->status, STATUS_SUCCESS);
  EXPECT_EQ(query_stop(Pdo()), STATUS_SUCCESS) << "no channel open any more";
}

TEST_F(IOManager, QueryStopTakesTheInterfacesDownAndCancelStopBringsThemUpAgain) {
  Boot();
  PFILE_OBJECT file = Open();
  // Unlike a query remove, a query stop takes the modules down at once, so a request sent now is
  // refused immediately and is not held for later.
  ASSERT_EQ(query_stop(Pdo()), STATUS_SUCCESS);
  EXPECT_EQ(ModulesOf(Doubles::Get().Calls("term")), kFixedOrder);
  EXPECT_EQ(CameraChange(), 2u);
  auto refused = Send(file, IOCTL_CTI_GET_VERSION, 20);
  ASSERT_TRUE(IsCompleted(refused));
  EXPECT_EQ(refused->status, STATUS_DELETE_PENDING);
  EXPECT_EQ(refused->buffer[0], RESULT_NOT_SET);

  ASSERT_EQ(cancel_stop(Pdo()), STATUS_SUCCESS);
  // Six calls from the boot and six from the cancel. The change counter goes from 1 to 2 on the
  // way down and to 3 on the way up.
  EXPECT_EQ(Doubles::Get().Calls("init").size(), 12u);
  EXPECT_EQ(CameraChange(), 3u);
  EXPECT_EQ(Send(file, IOCTL_CTI_GET_VERSION, 20)->status, STATUS_SUCCESS);
}

TEST_F(IOManager, TheOpenChannelCountStartsAgainFromZeroAfterTheModulesWentDown) {
  Boot();
  PFILE_OBJECT file = Open();
  ASSERT_EQ(Send(file, IOCTL_CTI_OPEN, 20)->status, STATUS_SUCCESS);
  // The modules drop their channels when they go down, without closing them one by one.
  DeviceExtension* extension = Extension();
  // Pause and unpause are called directly because a query would be refused while the channel is
  // open. A count left at one would make the query below fail.
  ASSERT_EQ(IOMan_Pause(extension), STATUS_SUCCESS);
  ASSERT_EQ(IOMan_UnPause(extension), STATUS_SUCCESS);
  EXPECT_EQ(query_stop(Pdo()), STATUS_SUCCESS) << "no channel is open after the tear-down";
}

TEST_F(IOManager, SurpriseRemovalThenRemovalTerminatesOnceAndEndsRequestsHeldByModules) {
  // The double keeps this code pending, so the request waits inside a module and not in the I/O
  // manager's own queue.
  Doubles::Get().HoldCode(IOCTL_CTI_TRANSACTION);
  Boot();
  PFILE_OBJECT file = Open();
  auto transaction = Send(file, IOCTL_CTI_TRANSACTION, 20);
  ASSERT_EQ(transaction->dispatchStatus, STATUS_PENDING);
  ASSERT_EQ(Doubles::Get().Held(), 1u);

  // Fetched before the unplug, because the state of the device is asked for after the camera has
  // left the bus.
  PDEVICE_OBJECT pdo = Pdo();
  machine_->bus().unplug(1);
  platform::pnp::wait_idle();
  ASSERT_TRUE(IsCompleted(transaction));
  EXPECT_EQ(transaction->status, STATUS_SUCCESS);
  // A request that had reached a module ends with STATUS_SUCCESS and the abort in its result byte.
  // One still held by the I/O manager ends with STATUS_CANCELLED and an untouched byte, as in the
  // removal test above.
  EXPECT_EQ(transaction->buffer[0], TRANSPORT_ABORTED);
  EXPECT_EQ(platform::pnp::device_state(pdo), platform::pnp::DeviceState::SurpriseRemoved);

  auto late = Send(file, IOCTL_CTI_GET_VERSION, 20);
  ASSERT_TRUE(IsCompleted(late));
  EXPECT_EQ(late->status, STATUS_DELETE_PENDING);

  Close(file);  // the removal follows the last close
  platform::pnp::wait_idle();
  EXPECT_EQ(ModulesOf(Doubles::Get().Calls("term")), kFixedOrder) << "terminated once";
  EXPECT_EQ(CameraChange(), 2u);
  EXPECT_EQ(platform::pool::outstanding(platform::pool::tag("vUSB")).blocks, 0u);
}

TEST_F(IOManager, AFailedBringUpFailsTheStartAndCountsTheTearDownOnly) {
  // The failing module is the third in the order, so 0, 1 and 2 are tried and 3 to 5 are not. The
  // tear-down nevertheless runs over all six.
  Doubles::Get().FailInitialise(IOMAN_MODULE_STREAM);
  Boot();
  EXPECT_EQ(ModulesOf(Doubles::Get().Calls("init")), (std::vector<ULONG>{0, 1, 2}));
  EXPECT_EQ(ModulesOf(Doubles::Get().Calls("term")), kFixedOrder) << "those that never came up go down too";
  EXPECT_EQ(CameraChange(), 1u) << "only the tear-down counts";
  EXPECT_TRUE(platform::pnp::present_interfaces(InterfaceGuid()).empty()) << "the interface is never enabled";
  EXPECT_NE(platform::pnp::device_state(Pdo()), platform::pnp::DeviceState::Started);
}

void Sleep(ULONG milliseconds) {
  LARGE_INTEGER interval;
  // A negative interval is relative to now and counts units of 100 ns, of which a millisecond has
  // 10000. 250 ms therefore becomes -2500000.
  interval.QuadPart = -static_cast<LONGLONG>(milliseconds) * 10000;
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

TEST_F(IOManager, TheDriverTimerCountsInStepsOf100MsAndStandsStillOnceStopped) {
  Boot();
  DeviceExtension* extension = Extension();
  const ULONG before = Driver_GetDriverTime(extension);
  EXPECT_EQ(before % 100, 0u);
  Sleep(1000);
  const ULONG after = Driver_GetDriverTime(extension);
  // A second holds ten steps of 100 ms. The lower bound allows for one step that falls just
  // outside the two readings.
  EXPECT_GE(after - before, 900u);
  EXPECT_LE(after - before, 1000u);

  Driver_TimerStop(extension);
  // Read after the stop, so a tick that came in just before it does not spoil the comparison.
  const ULONG stopped = Driver_GetDriverTime(extension);
  Sleep(1000);
  EXPECT_EQ(Driver_GetDriverTime(extension), stopped) << "no tick after the stop";
  Driver_TimerStart(extension);
  // Time enough for two steps, although one is all the check needs.
  Sleep(250);
  EXPECT_GT(Driver_GetDriverTime(extension), stopped);
}

// A driver whose AddDevice also tries to open the new device before it is started.
NTSTATUS gEarlyOpen = STATUS_PENDING;
// AddDevice is a plain function pointer without a context argument, so the wrapped routine and the
// result of the open travel through globals. The result starts as STATUS_PENDING, so the test
// fails if the open is not tried.
PDRIVER_ADD_DEVICE gRealAddDevice = nullptr;

// The real routine runs first, because it creates the device to be opened. DeviceObject is the
// head of the driver's list, where the newest device stands. The real status is returned whatever
// the open gave, so the start still follows.
NTSTATUS NTAPI AddDeviceThenOpen(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  const NTSTATUS status = gRealAddDevice(driver, pdo);
  PDEVICE_OBJECT fdo = driver->DeviceObject;
  PFILE_OBJECT file = nullptr;
  gEarlyOpen = platform::io::open_file(fdo, u"\\QDC518Connect", GENERIC_READ | GENERIC_WRITE, &file);
  if (file != nullptr) ObDereferenceObject(file);
  return status;
}

NTSTATUS NTAPI EntryWithEarlyOpen(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
  // Driver_Entry must run before the swap, since it fills in the AddDevice pointer that is saved
  // and replaced here.
  const NTSTATUS status = Driver_Entry(driver, registryPath);
  gRealAddDevice = driver->DriverExtension->AddDevice;
  driver->DriverExtension->AddDevice = AddDeviceThenOpen;
  return status;
}

TEST_F(IOManager, RequestsBetweenAddDeviceAndStartAreRefusedWithDeletePending) {
  platform::machine::TestMachine::Options options;
  // The machine is built here and not by Boot(), because the replaced entry routine has to be in
  // the options before the driver is loaded.
  options.driver_entry = EntryWithEarlyOpen;
  machine_ = std::make_unique<platform::machine::TestMachine>(options);
  // By now the device has started as well. The value was recorded earlier, between AddDevice and
  // the start.
  EXPECT_EQ(gEarlyOpen, STATUS_DELETE_PENDING);
  EXPECT_EQ(Doubles::Get().Calls("init").size(), 6u) << "the start then brings the device up as usual";
}

}  // namespace
}  // namespace spine_test
