// Events, waits, threads and time on the virtual clock: which object a multiple wait takes, timeouts that cost
// no real time, closed and duplicated handles, and the rules the stand-in enforces loudly.
#include <gtest/gtest.h>

#include <win32.h>

#include <platform/clock.h>
#include <platform/machine.h>

namespace {

using platform::machine::TestMachine;

// Drives events, timers and threads mostly with zero or finite timeouts and reads the outcome from
// wait results, exit codes and tick counts. The fixture's machine exists before SetUp runs, and
// SetUp then joins the test thread to its clock. Helper threads report through their exit code or
// a shared struct that is read after the thread has ended. The last two tests build machines of
// their own, since they need a real clock or a chosen start time.
class SyncTest : public ::testing::Test {
 protected:
  // Counted from the start, so that the virtual clock does not run on while the test sets its objects up.
  void SetUp() override { platform::clock::join_machine(); }

  TestMachine machine_{TestMachine::Options{.devices = 0}};
};

TEST_F(SyncTest, WaitAnyTakesTheLowestSignalledIndexAndConsumesOnlyIt) {
  HANDLE events[3] = {CreateEvent(nullptr, FALSE, FALSE, nullptr), CreateEvent(nullptr, FALSE, TRUE, nullptr),
                      CreateEvent(nullptr, FALSE, TRUE, nullptr)};
  // Events 1 and 2 start set. This wait returns 1 and resets that event alone, the next finds 2,
  // and the third finds nothing and times out.
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), static_cast<DWORD>(WAIT_OBJECT_0 + 1));
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), static_cast<DWORD>(WAIT_OBJECT_0 + 2));
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "auto-reset";
  HANDLE manual = CreateEvent(nullptr, TRUE, TRUE, nullptr);
  EXPECT_EQ(WaitForSingleObject(manual, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_EQ(WaitForSingleObject(manual, 0), static_cast<DWORD>(WAIT_OBJECT_0)) << "manual reset stays set";
  EXPECT_TRUE(ResetEvent(manual));
  EXPECT_EQ(WaitForSingleObject(manual, 0), static_cast<DWORD>(WAIT_TIMEOUT));

  unsigned before = platform::win32::duplicate_wait_handles();
  HANDLE twice[2] = {events[0], events[0]};
  SetEvent(events[0]);
  // A duplicate is tolerated when waiting for any handle, and the lower of its two positions is
  // reported. Waiting for all refuses it below.
  EXPECT_EQ(WaitForMultipleObjects(2, twice, FALSE, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_EQ(platform::win32::duplicate_wait_handles(), before + 1) << "a handle named twice is noted";
  EXPECT_EQ(WaitForMultipleObjects(2, twice, TRUE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  for (HANDLE h : events) CloseHandle(h);
  // The array still holds the old handle values, which makes them usable as examples of closed
  // handles.
  EXPECT_EQ(WaitForSingleObject(events[0], 0), WAIT_FAILED) << "a closed handle";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(SetEvent(events[0]));
  CloseHandle(manual);
}

TEST_F(SyncTest, TimedWaitsAndSleepsRunOnTheMachineClock) {
  HANDLE never = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  DWORD start = GetTickCount();
  EXPECT_EQ(WaitForSingleObject(never, 10000), static_cast<DWORD>(WAIT_TIMEOUT));
  DWORD after_wait = GetTickCount();
  // The ten seconds pass in machine time. The check is a lower bound, so a clock that has moved a
  // little further still passes.
  EXPECT_GE(after_wait - start, 10000u);
  Sleep(1200);
  EXPECT_GE(GetTickCount() - after_wait, 1200u);
  CloseHandle(never);
}

DWORD WINAPI wait_then_return(LPVOID event) {
  WaitForSingleObject(static_cast<HANDLE>(event), INFINITE);
  // A fixed value unlike any wait result used here, so the exit code can be recognised as this
  // thread's own.
  return 1234;
}

TEST_F(SyncTest, ThreadsAreWaitableAndKeepTheirExitCode) {
  HANDLE go = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, 0, wait_then_return, go, 0, &id);
  ASSERT_NE(thread, nullptr);
  EXPECT_NE(id, GetCurrentThreadId());
  DWORD code = 0;
  // Before the thread ends the call itself succeeds and gives STILL_ACTIVE. The real code is there
  // once the wait on the thread succeeds.
  EXPECT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
  EXPECT_EQ(WaitForSingleObject(thread, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  SetEvent(go);
  EXPECT_EQ(WaitForSingleObject(thread, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, 1234u);

  HANDLE copy = nullptr;
  // The thread object lasts as long as one handle to it is open, so the copy stays signalled after
  // the original is closed.
  EXPECT_TRUE(DuplicateHandle(GetCurrentProcess(), thread, GetCurrentProcess(), &copy, 0, FALSE,
                              DUPLICATE_SAME_ACCESS));
  EXPECT_TRUE(CloseHandle(thread));
  EXPECT_EQ(WaitForSingleObject(copy, 0), static_cast<DWORD>(WAIT_OBJECT_0)) << "the copy outlives the original";
  EXPECT_TRUE(CloseHandle(copy));
  EXPECT_FALSE(CloseHandle(copy));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_TRUE(CloseHandle(GetCurrentProcess())) << "the pseudo handle needs no closing";
  CloseHandle(go);
}

DWORD WINAPI wait_forever(LPVOID event) { return WaitForSingleObject(static_cast<HANDLE>(event), INFINITE); }

TEST_F(SyncTest, ClosingAHandleAnotherThreadWaitsOnFailsLoudly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The whole scene is set up inside the statement, so event and waiter exist in the child process
  // that dies and not in the parent.
  EXPECT_DEATH(
      {
        HANDLE event = CreateEvent(nullptr, TRUE, FALSE, nullptr);
        HANDLE waiter = CreateThread(nullptr, 0, wait_forever, event, 0, nullptr);
        // Let the waiter block: a wait on the thread's handle with a timeout runs the virtual clock on.
        WaitForSingleObject(waiter, 100);
        CloseHandle(event);
      },
      "waits on that handle");
}

TEST_F(SyncTest, AWaitableTimerIsUnsignalledBySettingAndKeepsItsStateWhenCancelled) {
  HANDLE timer = CreateWaitableTimer(nullptr, TRUE, nullptr);
  ASSERT_NE(timer, nullptr);
  EXPECT_EQ(WaitForSingleObject(timer, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "created unsignalled";
  LARGE_INTEGER due;
  // The unit is 100 ns and a negative value counts from the call: 10000 units make a millisecond,
  // so this is 30,000,000 units or 3 s.
  due.QuadPart = -10000LL * 3000;  // 3 s from now
  DWORD start = GetTickCount();
  ASSERT_TRUE(SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE));
  // Gives up one second before the timer is due. The endless wait then covers the rest, so at
  // least 3000 ms have passed in total.
  EXPECT_EQ(WaitForSingleObject(timer, 2000), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(WaitForSingleObject(timer, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_GE(GetTickCount() - start, 3000u);
  EXPECT_EQ(WaitForSingleObject(timer, 0), static_cast<DWORD>(WAIT_OBJECT_0)) << "manual reset stays signalled";
  EXPECT_TRUE(CancelWaitableTimer(timer));
  EXPECT_EQ(WaitForSingleObject(timer, 0), static_cast<DWORD>(WAIT_OBJECT_0)) << "cancelling keeps the state";
  // The same due value can be used again because it is relative: it means 3 s from this call.
  ASSERT_TRUE(SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE));
  EXPECT_EQ(WaitForSingleObject(timer, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "setting unsignals";
  EXPECT_TRUE(CancelWaitableTimer(timer));
  // Waits 5 s, longer than the 3 s due time, so a timer that was still running would be caught.
  EXPECT_EQ(WaitForSingleObject(timer, 5000), static_cast<DWORD>(WAIT_TIMEOUT)) << "a cancelled timer never fires";
  EXPECT_FALSE(SetWaitableTimer(timer, &due, 100, nullptr, nullptr, FALSE)) << "periodic timers are not offered";
  EXPECT_TRUE(CloseHandle(timer));
  // The handle was closed just above, so cancelling through it fails.
  EXPECT_FALSE(CancelWaitableTimer(timer));
}

TEST_F(SyncTest, AWaitTakesUpToSixtyFourHandles) {
  // One more than a wait accepts, so the array serves both the largest allowed count of 64 and the
  // refused 65.
  HANDLE events[MAXIMUM_WAIT_OBJECTS + 1];
  for (HANDLE& e : events) e = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  SetEvent(events[63]);
  EXPECT_EQ(WaitForMultipleObjects(64, events, FALSE, 0), static_cast<DWORD>(WAIT_OBJECT_0 + 63));
  EXPECT_EQ(WaitForMultipleObjects(65, events, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // A count of zero is refused instead of timing out at once.
  EXPECT_EQ(WaitForMultipleObjects(0, events, FALSE, 0), WAIT_FAILED);
  for (HANDLE e : events) CloseHandle(e);
}

struct Wake {
  HANDLE events[2];
  // Written by the waiter and read by the other thread after the waiter has ended, so it needs no
  // lock.
  DWORD woken_at;
};

DWORD WINAPI wait_for_either(LPVOID context) {
  auto* w = static_cast<Wake*>(context);
  DWORD r = WaitForMultipleObjects(2, w->events, FALSE, INFINITE);
  w->woken_at = GetTickCount();
  return r;
}

// A thread blocked without time-out in a multiple wait wakes when another thread sets one of its events; gives
// the machine time that passed between the set and the wake.
DWORD set_event_wakes_a_waiter() {
  // Lives on this function's stack, so the waiter must have ended before the function returns.
  Wake w{{CreateEvent(nullptr, TRUE, FALSE, nullptr), CreateEvent(nullptr, FALSE, FALSE, nullptr)}, 0};
  HANDLE waiter = CreateThread(nullptr, 0, wait_for_either, &w, 0, nullptr);
  // Gives the waiter 200 ms of machine time to block, and its time-out shows that the multiple
  // wait has not returned early.
  EXPECT_EQ(WaitForSingleObject(waiter, 200), static_cast<DWORD>(WAIT_TIMEOUT)) << "nothing set yet";
  // Taken before the set, so the time of waking cannot lie before it.
  DWORD set_at = GetTickCount();
  EXPECT_TRUE(SetEvent(w.events[1]));
  EXPECT_EQ(WaitForSingleObject(waiter, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
  DWORD code = 0;
  GetExitCodeThread(waiter, &code);
  EXPECT_EQ(code, static_cast<DWORD>(WAIT_OBJECT_0 + 1));
  CloseHandle(waiter);
  for (HANDLE e : w.events) CloseHandle(e);
  return w.woken_at - set_at;
}

TEST_F(SyncTest, SetEventWakesAMultipleWaitOnTheVirtualClock) {
  // Exactly zero is possible because virtual time need not move between the set and the wake.
  EXPECT_EQ(set_event_wakes_a_waiter(), 0u) << "woken by the set, not by the clock running on";
}

TEST(SyncRealClockTest, SetEventWakesAMultipleWaitOnTheRealClock) {
  TestMachine machine{TestMachine::Options{.clock = platform::machine::ClockMode::Real, .devices = 0}};
  // The returned delay is not checked, since real time passes between set and wake. The
  // expectations inside the helper still count.
  set_event_wakes_a_waiter();
}

TEST(SyncTickTest, TheTickCountWrapsAtThirtyTwoBits) {
  // Starts 4096 ms before the 32-bit count wraps. Sleeping 8000 ms brings it to about 3904, and
  // subtracting the start in unsigned arithmetic gives 8000 again.
  TestMachine machine{TestMachine::Options{.clock_start_ms = 0xFFFFF000LL, .devices = 0}};
  DWORD start = GetTickCount();
  EXPECT_GE(start, 0xFFFFF000u);
  Sleep(8000);
  DWORD after = GetTickCount();
  EXPECT_LT(after, start) << "wrapped";
  EXPECT_GE(static_cast<DWORD>(after - start), 8000u) << "elapsed time stays right in unsigned arithmetic";
}

}  // namespace
