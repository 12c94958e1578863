// The PnP manager with the tests' function driver over the stand-in bus: the request sequences as the driver
// and the bus see them, the bus's chosen answers (at once or pending), driver loading and unloading, device
// interfaces, power requests and the machine's orderly shutdown.
#include <gtest/gtest.h>

#include <ntkernel.h>
#include <platform/clock.h>
#include <platform/io_request.h>
#include <platform/irql.h>
#include <platform/machine.h>
#include <platform/pnp_manager.h>
#include <platform/pool.h>
#include <platform/registry_store.h>
#include <platform/text.h>
#include <platform/thread.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>

#include "test_driver.h"

namespace {

using platform::machine::PdoAnswer;
using platform::machine::StandInBus;
using platform::machine::TestMachine;
using platform::pnp::DeviceState;
using pnptest::with_test_driver;
using Minors = std::vector<UCHAR>;

// Drives the PnP manager through plugging, stopping, removal and power requests, and compares what
// the function driver recorded with what the bus saw. A test usually builds a machine, changes the
// answers of the driver or the bus, acts on a port or its PDO, then compares the sequences of
// minor codes. Unplugging is handled on the PnP thread, so wait_idle comes between the act and the
// checks. The driver's records are shared through pnptest and can still be read after the machine
// is gone.
constexpr UCHAR kCaps = IRP_MN_QUERY_CAPABILITIES, kStart = IRP_MN_START_DEVICE,
                kQueryStop = IRP_MN_QUERY_STOP_DEVICE, kStop = IRP_MN_STOP_DEVICE,
                kCancelStop = IRP_MN_CANCEL_STOP_DEVICE, kQueryRemove = IRP_MN_QUERY_REMOVE_DEVICE,
                kRemove = IRP_MN_REMOVE_DEVICE, kCancelRemove = IRP_MN_CANCEL_REMOVE_DEVICE,
                kSurprise = IRP_MN_SURPRISE_REMOVAL;

// Drops the two requests each arrival begins with, capabilities and start. A shorter list is
// reported as a failure and returned empty, because begin() + 2 would otherwise pass the end.
Minors after_arrival(const Minors& minors) {
  EXPECT_GE(minors.size(), 2u);
  return minors.size() < 2 ? Minors{} : Minors(minors.begin() + 2, minors.end());
}

TEST(PnpTest, ArrivalQueriesCapabilitiesThenStartsSeriallyAtPassiveOnThePnpThread) {
  TestMachine machine(with_test_driver(2));
  // The second device's requests follow the first's without interleaving, which shows that
  // arrivals are handled one after the other.
  EXPECT_EQ(pnptest::pnp_minors(), (Minors{kCaps, kStart, kCaps, kStart}));
  EXPECT_EQ(machine.bus().minors_seen(1), (Minors{kCaps, kStart})) << "passed down to the bus";
  ULONG pnp_thread = 0;
  for (const pnptest::Record& r : pnptest::records()) {
    EXPECT_EQ(r.irql, PASSIVE_LEVEL);
    // Thread 0 stands for "none yet": the first record supplies the thread that all later ones
    // must match.
    if (pnp_thread == 0) pnp_thread = r.thread;
    EXPECT_EQ(r.thread, pnp_thread) << "one PnP thread";
  }
  EXPECT_NE(pnp_thread, platform::current_thread_id());
  EXPECT_EQ(pnptest::driver_entries(), 1) << "one driver load for both devices";
  EXPECT_EQ(pnptest::last_registry_path(), u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\PnpTest");

  DEVICE_CAPABILITIES caps = platform::pnp::device_capabilities(machine.pdo(2));
  EXPECT_EQ(caps.Size, sizeof caps);
  EXPECT_EQ(caps.Flags & (DEVCAPS_REMOVABLE | DEVCAPS_SURPRISE_REMOVAL_OK),
            static_cast<ULONG>(DEVCAPS_REMOVABLE | DEVCAPS_SURPRISE_REMOVAL_OK));
  EXPECT_EQ(caps.DeviceState[PowerSystemWorking], PowerDeviceD0);
  EXPECT_EQ(caps.DeviceState[PowerSystemSleeping3], PowerDeviceD3);
  // The address is the port number the device was plugged into.
  EXPECT_EQ(caps.Address, 2u);
  EXPECT_EQ(platform::pnp::device_state(machine.pdo(1)), DeviceState::Started);
  // Starts at a value the query would not leave by chance, so a written 0 can be told from an
  // output that was left untouched.
  ULONG device_state = 0xFFFF;
  // The output pointer may be left out.
  EXPECT_EQ(platform::pnp::query_device_state(machine.pdo(1)), STATUS_SUCCESS);
  EXPECT_EQ(platform::pnp::query_device_state(machine.pdo(1), &device_state), STATUS_SUCCESS);
  EXPECT_EQ(device_state, 0u);
  EXPECT_EQ(machine.bus().minors_seen(1).back(), IRP_MN_QUERY_PNP_DEVICE_STATE);
}

// One row of the table below. The driver and bus lists are separate because a request the driver
// fails itself does not reach the bus.
struct Sequence {
  const char* name;
  pnptest::Behaviour behaviour;
  std::function<void(TestMachine&)> run;
  Minors driver_sees;  // after the arrival's capabilities and start
  Minors bus_sees;
  DeviceState final_state;
};

TEST(PnpTest, SequencesReachTheDriverAndTheBusInOrder) {
  const pnptest::Behaviour ok;
  // Makes the driver fail both the stop query and the remove query. In those rows the bus sees
  // just the cancel, which the manager sends by itself after the refusal.
  const pnptest::Behaviour refuses{STATUS_UNSUCCESSFUL, STATUS_UNSUCCESSFUL};
  const Sequence sequences[] = {
      {"query stop, stop, restart", ok,
       [](TestMachine& m) {
         EXPECT_EQ(platform::pnp::query_stop(m.pdo()), STATUS_SUCCESS);
         EXPECT_EQ(platform::pnp::stop(m.pdo()), STATUS_SUCCESS);
         EXPECT_EQ(platform::pnp::restart(m.pdo()), STATUS_SUCCESS);
       },
       {kQueryStop, kStop, kStart}, {kQueryStop, kStop, kStart}, DeviceState::Started},
      {"query stop, cancel stop", ok,
       [](TestMachine& m) {
         EXPECT_EQ(platform::pnp::query_stop(m.pdo()), STATUS_SUCCESS);
         EXPECT_EQ(platform::pnp::cancel_stop(m.pdo()), STATUS_SUCCESS);
       },
       {kQueryStop, kCancelStop}, {kQueryStop, kCancelStop}, DeviceState::Started},
      {"a refused query stop is cancelled", refuses,
       [](TestMachine& m) { EXPECT_EQ(platform::pnp::query_stop(m.pdo()), STATUS_UNSUCCESSFUL); },
       {kQueryStop, kCancelStop}, {kCancelStop}, DeviceState::Started},
      {"query remove, cancel remove", ok,
       [](TestMachine& m) {
         EXPECT_EQ(platform::pnp::query_remove(m.pdo()), STATUS_SUCCESS);
         EXPECT_EQ(platform::pnp::cancel_remove(m.pdo()), STATUS_SUCCESS);
       },
       {kQueryRemove, kCancelRemove}, {kQueryRemove, kCancelRemove}, DeviceState::Started},
      {"a refused query remove is cancelled", refuses,
       [](TestMachine& m) { EXPECT_EQ(platform::pnp::query_remove(m.pdo()), STATUS_UNSUCCESSFUL); },
       {kQueryRemove, kCancelRemove}, {kCancelRemove}, DeviceState::Started},
      {"query remove, remove", ok,
       [](TestMachine& m) {
         EXPECT_EQ(platform::pnp::query_remove(m.pdo()), STATUS_SUCCESS);
         EXPECT_EQ(platform::pnp::remove(m.pdo()), STATUS_SUCCESS);
       },
       {kQueryRemove, kRemove}, {kQueryRemove, kRemove}, DeviceState::Removed},
      {"steps out of order are refused before anything is sent", ok,
       [](TestMachine& m) {
         // None of these steps follows a successful query, so the manager refuses them itself:
         // both request lists stay empty and the device stays started.
         EXPECT_EQ(platform::pnp::stop(m.pdo()), STATUS_INVALID_DEVICE_STATE);
         EXPECT_EQ(platform::pnp::remove(m.pdo()), STATUS_INVALID_DEVICE_STATE);
         EXPECT_EQ(platform::pnp::restart(m.pdo()), STATUS_INVALID_DEVICE_STATE);
         EXPECT_EQ(platform::pnp::cancel_remove(m.pdo()), STATUS_INVALID_DEVICE_STATE);
       },
       {}, {}, DeviceState::Started},
  };
  for (const Sequence& s : sequences) {
    SCOPED_TRACE(s.name);
    // A new machine for each row, since a row can leave its device stopped or removed.
    TestMachine machine(with_test_driver(1));
    // Set after the machine is up, so the arrival itself runs with the default behaviour.
    pnptest::set_behaviour(s.behaviour);
    s.run(machine);
    EXPECT_EQ(after_arrival(pnptest::pnp_minors()), s.driver_sees);
    EXPECT_EQ(after_arrival(machine.bus().minors_seen(1)), s.bus_sees);
    EXPECT_EQ(platform::pnp::device_state(machine.pdo()), s.final_state);
  }
}

TEST(PnpTest, SurpriseRemovalIsFollowedByRemovalAndTheDriverUnloadsWithItsLastDevice) {
  TestMachine machine(with_test_driver(2));
  machine.bus().unplug(1);
  platform::pnp::wait_idle();
  // An unplugged device gets no remove query, as there is nothing left to refuse: the surprise
  // removal comes first, then the removal.
  EXPECT_EQ(after_arrival(machine.bus().minors_seen(1)), (Minors{kSurprise, kRemove}));
  EXPECT_EQ(machine.pdo(1), nullptr);
  EXPECT_EQ(pnptest::driver_unloads(), 0) << "the second device still uses the driver";
  machine.bus().unplug(2);
  platform::pnp::wait_idle();
  EXPECT_EQ(pnptest::driver_unloads(), 1);
  // Checked after the unload, when whatever the driver allocated under its tag must have been
  // freed.
  EXPECT_EQ(platform::pool::outstanding(pnptest::kPoolTag).blocks, 0u);
  // Plugging in again after the unload must run the driver's entry a second time.
  ASSERT_EQ(machine.bus().plug(1), STATUS_SUCCESS);
  EXPECT_EQ(pnptest::driver_entries(), 2) << "loaded again for the next arrival";
}

// The manager counts every file opened on a stack, also one opened with the I/O layer directly: after a surprise
// removal the removal waits for the last close, and a file whose request is still pending closes (and lets the
// removal go) only once that request has completed.
TEST(PnpTest, RemovalAfterSurpriseRemovalWaitsForFilesOpenedDirectly) {
  TestMachine machine(with_test_driver(1));
  PDEVICE_OBJECT pdo = machine.pdo(1);
  PDEVICE_OBJECT top = machine.top(1);
  ASSERT_NE(top, nullptr);
  PFILE_OBJECT plain = nullptr, busy = nullptr;
  ASSERT_EQ(platform::io::open_file(top, nullptr, GENERIC_READ, &plain), STATUS_SUCCESS);
  ASSERT_EQ(platform::io::open_file(top, nullptr, GENERIC_READ, &busy), STATUS_SUCCESS);
  // machine.top returned a reference. It is dropped as soon as both files are open, since from
  // here on the files must keep the stack in place.
  ObDereferenceObject(top);
  EXPECT_EQ(platform::pnp::open_files(pdo), 2u);
  UCHAR buffer[8] = {};
  // The driver holds this request, so busy has I/O outstanding for the rest of the test.
  EXPECT_EQ(platform::io::device_control(busy, pnptest::kCodeHold, buffer, 8, buffer, 8, nullptr), STATUS_PENDING);
  // The request must have reached the driver before the unplug, or the removal would not meet a
  // pending request.
  ASSERT_TRUE(pnptest::wait_held(1));

  machine.bus().unplug(1);
  platform::pnp::wait_idle();
  EXPECT_EQ(pnptest::pnp_minors().back(), kSurprise) << "no removal while files are open";
  // Cleanup comes first, then the last reference is dropped. For plain that closes the file; for
  // busy the pending request still holds it, so the count goes from 2 to 1.
  platform::io::cleanup_file(plain);
  ObDereferenceObject(plain);
  platform::io::cleanup_file(busy);
  ObDereferenceObject(busy);
  platform::pnp::wait_idle();
  EXPECT_EQ(platform::pnp::open_files(pdo), 1u) << "the pending request keeps its file open";
  EXPECT_EQ(pnptest::pnp_minors().back(), kSurprise);

  ASSERT_TRUE(pnptest::complete_held(STATUS_SUCCESS, 0, 0));
  // The close and the removal may still be under way when the completion returns, so this looks up
  // to 100 times with pauses of 10 ms, about a second in all.
  for (int i = 0; i < 100 && pnptest::pnp_minors().back() != kRemove; ++i) {
    platform::pnp::wait_idle();
    LARGE_INTEGER pause;
    pause.QuadPart = -10 * 10000LL;
    KeDelayExecutionThread(KernelMode, FALSE, &pause);
  }
  EXPECT_EQ(pnptest::pnp_minors().back(), kRemove);
  std::vector<UCHAR> majors = pnptest::majors();
  // Both searches run backwards from the end, so the smaller reverse iterator is the later
  // request: remove < close means the last PnP request came after the last close.
  auto close = std::find(majors.rbegin(), majors.rend(), IRP_MJ_CLOSE);
  auto remove = std::find(majors.rbegin(), majors.rend(), IRP_MJ_PNP);
  EXPECT_TRUE(close != majors.rend() && remove < close) << "the removal follows the last close";
  EXPECT_EQ(machine.pdo(1), nullptr);
}

// A file whose create the driver refuses never counts.
TEST(PnpTest, AFileWhoseCreateFailsLeavesNoCount) {
  TestMachine machine(with_test_driver(1));
  PDEVICE_OBJECT top = machine.top(1);
  ASSERT_NE(top, nullptr);
  pnptest::Behaviour refuse;
  refuse.create = STATUS_ACCESS_DENIED;
  pnptest::set_behaviour(refuse);
  PFILE_OBJECT file = nullptr;
  // The refused create must undo any count taken for it, or the removal below would wait for a
  // close that cannot come.
  EXPECT_EQ(platform::io::open_file(top, nullptr, GENERIC_READ, &file), STATUS_ACCESS_DENIED);
  EXPECT_EQ(platform::pnp::open_files(machine.pdo(1)), 0u);
  ObDereferenceObject(top);
  machine.bus().unplug(1);
  platform::pnp::wait_idle();
  EXPECT_EQ(after_arrival(machine.bus().minors_seen(1)), (Minors{kSurprise, kRemove}));
}

TEST(PnpTest, TheBusAnswersAtOnceOrPendingFirst) {
  // The answer is the bus's status and whether it pends the request first; arrival is the final
  // status that plug must return.
  struct Case {
    const char* name;
    UCHAR minor;
    PdoAnswer answer;
    NTSTATUS arrival;
    Minors driver_sees;
  };
  const Case cases[] = {
      {"start pended by the bus", kStart, {STATUS_SUCCESS, true}, STATUS_SUCCESS, {kCaps, kStart}},
      {"capabilities pended by the bus", kCaps, {STATUS_SUCCESS, true}, STATUS_SUCCESS, {kCaps, kStart}},
      {"start refused by the bus", kStart, {STATUS_UNSUCCESSFUL, false}, STATUS_UNSUCCESSFUL, {kCaps, kStart, kRemove}},
      {"start refused after pending", kStart, {STATUS_IO_DEVICE_ERROR, true}, STATUS_IO_DEVICE_ERROR,
       {kCaps, kStart, kRemove}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts without devices, so the bus's answer is in place before the first arrival.
    TestMachine machine(with_test_driver(0));
    machine.bus().set_answer(c.minor, c.answer);
    // Returns the final status even when the bus pends the request, so the checks below need no
    // wait.
    EXPECT_EQ(machine.bus().plug(1), c.arrival);
    EXPECT_EQ(pnptest::pnp_minors(), c.driver_sees);
    bool started = NT_SUCCESS(c.arrival);
    // A failed start is followed by a removal: the device ends as removed, its interface is not
    // listed, and the driver unloads because it has no other device.
    EXPECT_EQ(platform::pnp::device_state(machine.pdo(1)), started ? DeviceState::Started : DeviceState::Removed);
    EXPECT_EQ(platform::pnp::present_interfaces(pnptest::kInterface).size(), started ? 1u : 0u);
    EXPECT_EQ(pnptest::driver_unloads(), started ? 0 : 1);
  }
}

TEST(PnpTest, InterfaceLinksAreStablePerPortAndOnlyPresentEnabledOnesAreListed) {
  TestMachine machine(with_test_driver(1));
  const std::string link1 = pnptest::last_interface_link();
  EXPECT_EQ(link1, "\\??\\USB#VID_0000&PID_0518#STANDIN&1#{3f2a1b0c-5d4e-4f60-8172-93a4b5c6d7e8}");
  auto listed = [] {
    std::vector<std::string> paths;
    for (const auto& i : platform::pnp::present_interfaces(pnptest::kInterface)) paths.push_back(i.user_path);
    return paths;
  };
  const std::string path1 = "\\\\?\\USB#VID_0000&PID_0518#STANDIN&1#{3f2a1b0c-5d4e-4f60-8172-93a4b5c6d7e8}";
  EXPECT_EQ(listed(), std::vector<std::string>{path1});

  ASSERT_EQ(machine.bus().plug(2), STATUS_SUCCESS);
  std::string link2 = pnptest::last_interface_link();
  EXPECT_NE(link2, link1);
  EXPECT_EQ(listed().size(), 2u);

  machine.bus().unplug(1);
  platform::pnp::wait_idle();
  EXPECT_EQ(listed().size(), 1u) << "an unplugged device's interface is not listed";
  // The path is well formed, but its device is gone, so opening must give null rather than an old
  // stack.
  EXPECT_EQ(platform::pnp::open_interface(path1 + "\\QDC518Connect", nullptr), nullptr);
  ASSERT_EQ(machine.bus().plug(1), STATUS_SUCCESS);
  EXPECT_EQ(pnptest::last_interface_link(), link1) << "the same port gives the same link";

  std::string file_name;
  // What follows the interface path comes back as the file name, and the device is returned with a
  // reference that the caller must drop.
  PDEVICE_OBJECT top = platform::pnp::open_interface(path1 + "\\QDC518Connect", &file_name);
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(file_name, "\\QDC518Connect");
  EXPECT_EQ(top->DriverObject->MajorFunction[IRP_MJ_PNP] != nullptr, true);
  EXPECT_NE(top, machine.pdo(1)) << "the top of the stack, not the PDO";
  ObDereferenceObject(top);
}

// A thread that wants the machine while a boot is in progress waits for the boot in a platform wait: under virtual
// time it does not hold the clock back, so the boot's own timed waits still end.
TEST(PnpTest, AThreadWaitingForABootDoesNotStopVirtualTime) {
  std::string root = platform::machine::make_temp_folder();
  platform::machine::Config config;
  config.root = root;
  config.clock = platform::machine::ClockMode::Virtual;
  // No devices are needed: the hook below runs while the boot holds the machine, and that is all
  // this test looks at.
  config.use_default_devices = false;
  std::unique_ptr<platform::thread> waiter;
  NTSTATUS slept = STATUS_PENDING;
  config.before_devices = [&] {
    KEVENT entered;
    KeInitializeEvent(&entered, NotificationEvent, FALSE);
    // The thread refers to the hook's local event. The wait below keeps the hook from returning
    // before the event has been set.
    waiter = std::make_unique<platform::thread>([&entered] {
      KeSetEvent(&entered, IO_NO_INCREMENT, FALSE);
      platform::machine::ensure_booted();  // the boot holds the machine: this waits for it
    });
    KeWaitForSingleObject(&entered, Executive, KernelMode, FALSE, nullptr);
    LARGE_INTEGER pause;
    pause.QuadPart = -3000 * 10000LL;
    // The point of the test: this three-second wait can end only if the other thread, blocked in
    // ensure_booted, does not count as running.
    slept = KeDelayExecutionThread(KernelMode, FALSE, &pause);
  };
  // Boots on a host thread, so this one stays free to notice a hang by real time.
  std::future<void> booted = std::async(std::launch::async, [&config] { platform::machine::boot(config); });
  bool ready;
  {
    // Waiting on a std::future is not a platform wait. The scope covers just that wait and ends
    // before the result is used.
    platform::clock::outside_wait outside;
    ready = booted.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  }
  // Ends the process instead of failing the test: the future from std::async waits for its task
  // when destroyed, so returning would hang as well.
  if (!ready) platform::fatal("the boot hangs: its timed wait never ended");
  EXPECT_EQ(slept, STATUS_SUCCESS);
  // Five seconds, relative. With the boot finished the waiter should end well within it.
  const int64_t bound = -5000 * 10000LL;
  EXPECT_TRUE(waiter->join(&bound));
  waiter.reset();
  // Shut down before the folder is deleted, since the machine was given it as its root.
  platform::machine::shutdown();
  platform::machine::remove_tree(root);
}

TEST(PnpTest, ShutdownRemovesPresentDevicesInOrderAndUnloadsTheDriver) {
  {
    TestMachine machine(with_test_driver(1));
    machine.shutdown();
  }
  // Read after the machine is gone. An orderly shutdown asks first, so the driver sees a remove
  // query and a removal, not a surprise removal.
  EXPECT_EQ(after_arrival(pnptest::pnp_minors()), (Minors{kQueryRemove, kRemove}));
  EXPECT_EQ(pnptest::driver_unloads(), 1);
  EXPECT_EQ(platform::pool::outstanding(pnptest::kPoolTag).blocks, 0u);
}

TEST(PnpTest, DriverModulesLoadFromTheSystemFolderByNameInAnyCase) {
  // The name's odd mix of case is deliberate: the lookup must ignore case, while the service key
  // checked below has the base name without its extension.
  TestMachine machine(TestMachine::Options{.devices = 0, .driver = "pnpprobe.SYS"});
  ASSERT_EQ(machine.bus().plug(1), STATUS_SUCCESS);
  auto store = platform::registry::machine_store();
  platform::registry::Value path;
  ASSERT_EQ(store->query_value("\\Registry\\Machine\\Software\\PnpProbe", "RegistryPath", &path),
            platform::registry::Result::Ok);
  // Registry data is raw bytes, here UTF-16, so the size is halved to count characters before the
  // conversion.
  EXPECT_EQ(platform::text::utf8_from_utf16(std::u16string_view(
                reinterpret_cast<const char16_t*>(path.data.data()), path.data.size() / 2)),
            "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\pnpprobe");
  machine.bus().unplug(1);
  platform::pnp::wait_idle();
  platform::registry::Value unloads;
  // Read after the unplug, because the driver leaves this value when it unloads; its lowest byte
  // must be 1.
  ASSERT_EQ(store->query_value("\\Registry\\Machine\\Software\\PnpProbe", "Unloads", &unloads),
            platform::registry::Result::Ok);
  EXPECT_EQ(unloads.data[0], 1);

  // Points the same hardware ID at a file that does not exist, so the next arrival must fail while
  // loading the driver.
  platform::pnp::set_function_driver(StandInBus::kHardwareId, "NoSuchDriver.sys");
  EXPECT_EQ(machine.bus().plug(1), static_cast<NTSTATUS>(0xC000026CL)) << "STATUS_DRIVER_UNABLE_TO_LOAD";
}

// Filled in by power_done and read after done is signalled. It lives on the test's stack, so each
// request must be waited for before its scope ends. The 0xFF start value is no expected minor
// code.
struct PowerResult {
  KEVENT done;
  NTSTATUS status = STATUS_PENDING;
  UCHAR minor = 0xFF;
};

VOID NTAPI power_done(PDEVICE_OBJECT, UCHAR minor, POWER_STATE, PVOID context, PIO_STATUS_BLOCK io) {
  auto* result = static_cast<PowerResult*>(context);
  // The results are stored before the event is set, so a thread woken by it sees them complete.
  result->status = io->Status;
  result->minor = minor;
  KeSetEvent(&result->done, 0, FALSE);
}

NTSTATUS wait_power(PowerResult& result) {
  LARGE_INTEGER timeout;
  // Ten seconds, relative, so a lost completion shows up as a failure instead of a hang.
  timeout.QuadPart = -10LL * 10'000'000;
  EXPECT_EQ(KeWaitForSingleObject(&result.done, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);
  return result.status;
}

TEST(PnpTest, PowerRequestsTravelTheStackAndWaitWakeIsHeldUntilWakeOrCancel) {
  TestMachine machine(with_test_driver(1));
  unsigned started = platform::pnp::power_irps_started();
  POWER_STATE d3;
  d3.DeviceState = PowerDeviceD3;
  PowerResult set;
  KeInitializeEvent(&set.done, NotificationEvent, FALSE);
  EXPECT_EQ(PoRequestPowerIrp(machine.pdo(), IRP_MN_SET_POWER, d3, power_done, &set, nullptr), STATUS_PENDING);
  EXPECT_EQ(wait_power(set), STATUS_SUCCESS);
  EXPECT_EQ(set.minor, IRP_MN_SET_POWER);
  // Counted from the reading at the top, as the counter may already have moved before this test.
  EXPECT_EQ(platform::pnp::power_irps_started(), started + 2) << "the driver and the bus each started the next";

  POWER_STATE s3;
  s3.SystemState = PowerSystemSleeping3;
  // The two ways a held wait-wake can end: the bus reports a wake and it succeeds, or it is
  // cancelled and completes with STATUS_CANCELLED. Both must reach power_done.
  for (bool wake : {true, false}) {
    SCOPED_TRACE(wake ? "woken" : "cancelled");
    PowerResult ww;
    KeInitializeEvent(&ww.done, NotificationEvent, FALSE);
    PIRP irp = nullptr;
    ASSERT_EQ(PoRequestPowerIrp(machine.pdo(), IRP_MN_WAIT_WAKE, s3, power_done, &ww, &irp), STATUS_PENDING);
    // Still unsignalled although the request was accepted; without this check an early completion
    // would look like a wake.
    EXPECT_EQ(KeReadStateEvent(&ww.done), 0) << "held by the bus";
    if (wake) {
      EXPECT_TRUE(machine.bus().inject_wake(1));
    } else {
      EXPECT_TRUE(IoCancelIrp(irp));
    }
    EXPECT_EQ(wait_power(ww), wake ? STATUS_SUCCESS : STATUS_CANCELLED);
  }

  POWER_STATE d0;
  d0.DeviceState = PowerDeviceD0;
  // The return value is the previous state. It is unspecified although a D3 request ran above, so
  // that request did not record a state; the second call then returns D3.
  EXPECT_EQ(PoSetPowerState(machine.pdo(), DevicePowerState, d3).DeviceState, PowerDeviceUnspecified);
  EXPECT_EQ(PoSetPowerState(machine.pdo(), DevicePowerState, d0).DeviceState, PowerDeviceD3);
  EXPECT_EQ(platform::pnp::power_states_set(machine.pdo()).size(), 2u);
}

}  // namespace
