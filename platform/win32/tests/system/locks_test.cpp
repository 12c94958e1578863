// Mutexes and critical sections inside one process on the virtual clock: ownership by thread, recursion, the
// "already exists" rule of names, abandonment by an owner that ends, waits that mix mutexes with events, and
// TerminateThread as the last resort that reports what the thread held.
#include <gtest/gtest.h>

#include <win32.h>

#include <platform/machine.h>

namespace {

using platform::machine::TestMachine;

// Checks mutex and critical section ownership by letting two threads meet on the same lock. The
// test's own thread creates and holds the locks, while run_on_thread runs a small body on a second
// thread and hands its verdict back as the exit code. A body's result is therefore either 1 for
// "refused as expected" or the plain result of its wait. The termination test instead leaves its
// thread blocked while holding a section and compares counters read before and after the kill.
class LocksTest : public ::testing::Test {
 protected:
  TestMachine machine_{TestMachine::Options{.devices = 0}};
};

// Runs body on a thread of its own and waits for it; gives its exit code.
DWORD run_on_thread(LPTHREAD_START_ROUTINE body, LPVOID context) {
  // The exit code is asked for after the endless wait, because a thread still running would report
  // STILL_ACTIVE instead of the body's verdict.
  HANDLE thread = CreateThread(nullptr, 0, body, context, 0, nullptr);
  EXPECT_NE(thread, nullptr);
  EXPECT_EQ(WaitForSingleObject(thread, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
  DWORD code = 0;
  GetExitCodeThread(thread, &code);
  CloseHandle(thread);
  return code;
}

// What another thread sees of a mutex this one holds: a timed-out wait, and a release refused.
DWORD WINAPI try_mutex_elsewhere(LPVOID mutex) {
  DWORD wait = WaitForSingleObject(static_cast<HANDLE>(mutex), 100);
  BOOL released = ReleaseMutex(static_cast<HANDLE>(mutex));
  // The operands run left to right with no call between ReleaseMutex and GetLastError, so the
  // error read is the one the refused release left on this thread.
  return wait == WAIT_TIMEOUT && !released && GetLastError() == ERROR_NOT_OWNER ? 1 : 0;
}

// Returns without releasing, so a successful take leaves the mutex abandoned once the thread ends.
// The exit code is the wait's result.
DWORD WINAPI take_and_end(LPVOID mutex) { return WaitForSingleObject(static_cast<HANDLE>(mutex), 0); }

// Creates the named mutex again from another thread: the name exists, so the thread gets no ownership.
DWORD WINAPI create_again(LPVOID name) {
  HANDLE again = CreateMutex(nullptr, TRUE, static_cast<const char*>(name));
  // Read before ReleaseMutex, whose own failure would overwrite the error left by CreateMutex.
  DWORD error = GetLastError();
  BOOL released = ReleaseMutex(again);
  CloseHandle(again);
  return error == ERROR_ALREADY_EXISTS && !released ? 1 : 0;
}

TEST_F(LocksTest, AMutexBelongsToOneThreadRecursivelyAndIsAbandonedWhenItEnds) {
  struct Case {
    const char* name;
  } cases[] = {{nullptr}, {"QDC518_VPI_MUTEX"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "unnamed");
    HANDLE mutex = CreateMutex(nullptr, TRUE, c.name);
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    // Creation with TRUE counted as the first hold, so this wait makes two and two releases are
    // needed below.
    EXPECT_EQ(WaitForSingleObject(mutex, 0), static_cast<DWORD>(WAIT_OBJECT_0)) << "recursive";
    EXPECT_EQ(run_on_thread(try_mutex_elsewhere, mutex), 1u);
    if (c.name) {
      EXPECT_EQ(run_on_thread(create_again, const_cast<char*>(c.name)), 1u);
    }
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_EQ(run_on_thread(try_mutex_elsewhere, mutex), 1u) << "still held once";
    EXPECT_TRUE(ReleaseMutex(mutex));
    // Both holds are given back by now, so a third release is refused even to the thread that last
    // owned the mutex.
    EXPECT_FALSE(ReleaseMutex(mutex));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));

    EXPECT_EQ(run_on_thread(take_and_end, mutex), static_cast<DWORD>(WAIT_OBJECT_0));
    // WAIT_ABANDONED still grants ownership. With the wait after it the mutex is held twice again,
    // which the two releases below undo.
    EXPECT_EQ(WaitForSingleObject(mutex, 1000), static_cast<DWORD>(WAIT_ABANDONED)) << "its owner ended";
    EXPECT_EQ(WaitForSingleObject(mutex, 0), static_cast<DWORD>(WAIT_OBJECT_0)) << "and now it is ours";
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_TRUE(CloseHandle(mutex));
  }
}

// These two see just the front of the test's handle array: with three handles the set event at
// index 3 stays out of reach, with two the free unnamed mutex does as well.
DWORD WINAPI wait_first_three(LPVOID h) { return WaitForMultipleObjects(3, static_cast<HANDLE*>(h), FALSE, 5000); }
DWORD WINAPI wait_first_two(LPVOID h) { return WaitForMultipleObjects(2, static_cast<HANDLE*>(h), FALSE, 3000); }

TEST_F(LocksTest, AWaitAnyTakesTheLowestIndexThatCanBeHadWhateverItsKind) {
  HANDLE never = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  HANDLE named = CreateMutex(nullptr, FALSE, "LowestWins");
  HANDLE unnamed = CreateMutex(nullptr, FALSE, nullptr);
  HANDLE set = CreateEvent(nullptr, FALSE, TRUE, nullptr);
  HANDLE handles[] = {never, named, unnamed, set};
  // Index 0 is unsignalled while 1, 2 and 3 could all be had, so the answer is 1 and the other two
  // must stay untouched.
  EXPECT_EQ(WaitForMultipleObjects(4, handles, FALSE, 0), static_cast<DWORD>(WAIT_OBJECT_0 + 1));
  EXPECT_EQ(run_on_thread(try_mutex_elsewhere, named), 1u) << "the named mutex was taken";
  EXPECT_EQ(WaitForSingleObject(set, 0), static_cast<DWORD>(WAIT_OBJECT_0)) << "the auto-reset event was left alone";
  EXPECT_EQ(run_on_thread(wait_first_three, handles),
            static_cast<DWORD>(WAIT_OBJECT_0 + 2))
      << "another thread skips the held mutex";
  EXPECT_EQ(run_on_thread(wait_first_two, handles),
            static_cast<DWORD>(WAIT_TIMEOUT))
      << "a wait on an unsignalled event and a held named mutex times out on the machine clock";
  // This thread owns just the named mutex. The unnamed one was taken by the helper thread, which
  // ended with it.
  EXPECT_TRUE(ReleaseMutex(named));
  for (HANDLE h : handles) CloseHandle(h);
}

// Expected to fail wherever it is used: on success the thread would end while still inside the
// section.
DWORD WINAPI try_elsewhere(LPVOID cs) { return TryEnterCriticalSection(static_cast<LPCRITICAL_SECTION>(cs)); }

TEST_F(LocksTest, ACriticalSectionIsRecursiveAndDeletingItWhileHeldFailsLoudly) {
  static CRITICAL_SECTION section;
  InitializeCriticalSection(&section);
  EnterCriticalSection(&section);
  EXPECT_TRUE(TryEnterCriticalSection(&section));
  EXPECT_EQ(section.RecursionCount, 2);
  EXPECT_EQ(run_on_thread(try_elsewhere, &section), static_cast<DWORD>(FALSE));
  LeaveCriticalSection(&section);
  EXPECT_EQ(run_on_thread(try_elsewhere, &section), static_cast<DWORD>(FALSE)) << "held once more";
  LeaveCriticalSection(&section);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The fatal call runs in a child process, which in the threadsafe style runs the test again from
  // its start. The parent's section stays free and usable for the next steps.
  EXPECT_DEATH(LeaveCriticalSection(&section), "does not hold it");
  EnterCriticalSection(&section);
  EXPECT_DEATH(DeleteCriticalSection(&section), "deleted while thread");
  LeaveCriticalSection(&section);
  DeleteCriticalSection(&section);
}

struct Victim {
  CRITICAL_SECTION section;
  HANDLE inside;  // set once the thread holds the section
  // Stays unset, so the thread's endless wait can end only through termination.
  HANDLE never;
};

DWORD WINAPI hold_and_wait(LPVOID context) {
  auto* v = static_cast<Victim*>(context);
  EnterCriticalSection(&v->section);
  // Set after entering, so a test that has seen this event knows the section is held. The other
  // way round, the thread could be ended before it owned anything.
  SetEvent(v->inside);
  WaitForSingleObject(v->never, INFINITE);
  return 0;
}

TEST_F(LocksTest, TerminateThreadEndsAWaitingThreadAndReportsTheLocksItHeld) {
  static Victim v;
  InitializeCriticalSection(&v.section);
  v.inside = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  v.never = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  HANDLE thread = CreateThread(nullptr, 0, hold_and_wait, &v, 0, nullptr);
  ASSERT_EQ(WaitForSingleObject(v.inside, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
  // Both counters are compared with their values from just before the call, so whatever earlier
  // tests added does not matter.
  unsigned terminated = platform::win32::terminated_threads();
  unsigned held = platform::win32::locks_held_at_termination();
  EXPECT_TRUE(TerminateThread(thread, 77));
  EXPECT_EQ(WaitForSingleObject(thread, 0), static_cast<DWORD>(WAIT_OBJECT_0)) << "gone when the call returns";
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, 77u);
  EXPECT_EQ(platform::win32::terminated_threads(), terminated + 1);
  EXPECT_EQ(platform::win32::locks_held_at_termination(), held + 1) << "the critical section it held";
  // A second termination is accepted, but the test does not look at the exit code again.
  EXPECT_TRUE(TerminateThread(thread, 1)) << "an ended thread";
  CloseHandle(thread);
  CloseHandle(v.inside);
  CloseHandle(v.never);
}

}  // namespace
