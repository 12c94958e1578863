// Events, waits, threads and time on the virtual clock: which object a multiple wait takes, timeouts that cost
// no real time, closed and duplicated handles, and the rules the stand-in enforces loudly.
#include <gtest/gtest.h>

#include <win32.h>

#include <platform/machine.h>

namespace {

using platform::machine::TestMachine;

// Fixture with a machine that has no devices; the tests need only its clock, threads and handles.
class SyncTest : public ::testing::Test {
 protected:
  TestMachine machine_{TestMachine::Options{.devices = 0}};
};

TEST_F(SyncTest, WaitAnyTakesTheLowestSignalledIndexAndConsumesOnlyIt) {
  // All three are auto-reset, and the first starts unset. The waits below therefore give 1, then
  // 2, then a timeout, as each one consumes the event it reports.
  HANDLE events[3] = {CreateEvent(nullptr, FALSE, FALSE, nullptr), CreateEvent(nullptr, FALSE, TRUE, nullptr),
                      CreateEvent(nullptr, FALSE, TRUE, nullptr)};
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), static_cast<DWORD>(WAIT_OBJECT_0 + 1));
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), static_cast<DWORD>(WAIT_OBJECT_0 + 2));
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "auto-reset";
  HANDLE manual = CreateEvent(nullptr, TRUE, TRUE, nullptr);
  EXPECT_EQ(WaitForSingleObject(manual, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_EQ(WaitForSingleObject(manual, 0), static_cast<DWORD>(WAIT_OBJECT_0)) << "manual reset stays set";
  EXPECT_TRUE(ResetEvent(manual));
  EXPECT_EQ(WaitForSingleObject(manual, 0), static_cast<DWORD>(WAIT_TIMEOUT));

  // The counter is compared with its value before the wait, so earlier duplicates do not matter.
  unsigned before = platform::win32::duplicate_wait_handles();
  HANDLE twice[2] = {events[0], events[0]};
  SetEvent(events[0]);
  // Waiting for any one accepts the repeated handle and reports its lower index; the wait for all
  // below refuses the same array.
  EXPECT_EQ(WaitForMultipleObjects(2, twice, FALSE, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_EQ(platform::win32::duplicate_wait_handles(), before + 1) << "a handle named twice is noted";
  EXPECT_EQ(WaitForMultipleObjects(2, twice, TRUE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  for (HANDLE h : events) CloseHandle(h);
  // The array still holds the old handle values, which must no longer name anything after the
  // close.
  EXPECT_EQ(WaitForSingleObject(events[0], 0), WAIT_FAILED) << "a closed handle";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(SetEvent(events[0]));
  CloseHandle(manual);
}

TEST_F(SyncTest, TimedWaitsAndSleepsRunOnTheMachineClock) {
  // Nothing sets this event, so the wait can end only by its timeout.
  HANDLE never = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  DWORD start = GetTickCount();
  EXPECT_EQ(WaitForSingleObject(never, 10000), static_cast<DWORD>(WAIT_TIMEOUT));
  DWORD after_wait = GetTickCount();
  // At least, not exactly: the clock may have run on between the two readings. The unsigned
  // difference also holds when the tick count wraps round.
  EXPECT_GE(after_wait - start, 10000u);
  Sleep(1200);
  EXPECT_GE(GetTickCount() - after_wait, 1200u);
  CloseHandle(never);
}

// Blocks until the test sets the event, so the test decides when the thread is running and when it
// has ended.
DWORD WINAPI wait_then_return(LPVOID event) {
  WaitForSingleObject(static_cast<HANDLE>(event), INFINITE);
  return 1234;
}

TEST_F(SyncTest, ThreadsAreWaitableAndKeepTheirExitCode) {
  HANDLE go = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, 0, wait_then_return, go, 0, &id);
  ASSERT_NE(thread, nullptr);
  EXPECT_NE(id, GetCurrentThreadId());
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(thread, &code));
  // The thread cannot have returned, because `go` is still unset.
  EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
  EXPECT_EQ(WaitForSingleObject(thread, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  SetEvent(go);
  // A thread's handle becomes signalled when the thread ends, so after this wait the exit code is
  // final.
  EXPECT_EQ(WaitForSingleObject(thread, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, 1234u);

  HANDLE copy = nullptr;
  // The copy is a handle of its own to the same thread: closing one leaves the other usable, and
  // each needs its own close.
  EXPECT_TRUE(DuplicateHandle(GetCurrentProcess(), thread, GetCurrentProcess(), &copy, 0, FALSE,
                              DUPLICATE_SAME_ACCESS));
  EXPECT_TRUE(CloseHandle(thread));
  EXPECT_EQ(WaitForSingleObject(copy, 0), static_cast<DWORD>(WAIT_OBJECT_0)) << "the copy outlives the original";
  EXPECT_TRUE(CloseHandle(copy));
  // The second close of the copy fails, unlike the close of the pseudo handle below, which
  // succeeds without closing anything.
  EXPECT_FALSE(CloseHandle(copy));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_TRUE(CloseHandle(GetCurrentProcess())) << "the pseudo handle needs no closing";
  CloseHandle(go);
}

DWORD WINAPI wait_forever(LPVOID event) { return WaitForSingleObject(static_cast<HANDLE>(event), INFINITE); }

TEST_F(SyncTest, ClosingAHandleAnotherThreadWaitsOnFailsLoudly) {
  // The child process runs the test from its start, so the waiting thread and the fatal close
  // exist only there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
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

}  // namespace
