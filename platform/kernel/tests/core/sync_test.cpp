// Dispatcher objects and waits in virtual time, timers and DPCs, system threads, IRQL and spin lock rules.
#include <atomic>
#include <string>

#include <platform/dpc.h>
#include <platform/handles.h>
#include <platform/thread.h>

#include "test_support.h"

using namespace kt;

namespace {

// Runs events, semaphores, timers, DPCs, threads, mutexes and spin locks on a clock that moves
// only when the threads taking part are all blocked. That makes times exact, so tests compare
// uptimes for equality and use short delays to let other threads reach their waits. Waits
// therefore have to go through the platform's own calls; a thread that spins holds time still.
// Objects live on the test's stack, so threads are joined and timers cancelled before it returns.
// Rule violations end the process and are checked in death-test children.
class Sync : public virtual_time {};
using SyncDeath = Sync;

// Zero milliseconds becomes a zero time-out, which polls without blocking; any positive value is a
// relative wait.
NTSTATUS wait_ms(PVOID object, int64_t ms) {
  LARGE_INTEGER t = relative_ms(ms);
  return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &t);
}

}  // namespace

TEST_F(Sync, SynchronizationEventReleasesOneWaiterPerSetNotificationReleasesAll) {
  for (EVENT_TYPE type : {SynchronizationEvent, NotificationEvent}) {
    KEVENT event;
    KeInitializeEvent(&event, type, FALSE);
    // Counts waiters that have come back from their wait, so the main thread can block until one
    // has, rather than guess how long that takes.
    KSEMAPHORE woke;
    KeInitializeSemaphore(&woke, 0, 100);
    std::atomic<int> released{0};
    std::vector<platform::thread> waiters;
    for (int i = 0; i < 3; ++i) {
      waiters.emplace_back([&] {
        // Counted before the semaphore is released, so once the main thread gets through its wait
        // on woke, the count already includes that waiter.
        if (wait_ms(&event, 60000) == STATUS_SUCCESS) ++released;
        KeReleaseSemaphore(&woke, 0, 1, FALSE);
      });
    }
    // Let the three block (virtual time only moves once they all wait).
    LARGE_INTEGER settle = relative_ms(10);
    KeDelayExecutionThread(KernelMode, FALSE, &settle);
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    ASSERT_EQ(wait_ms(&woke, 1000), STATUS_SUCCESS);
    // A second pause gives a wrongly released waiter the chance to run and be counted; without it
    // the check for exactly one could pass too early.
    KeDelayExecutionThread(KernelMode, FALSE, &settle);
    if (type == SynchronizationEvent) {
      EXPECT_EQ(released.load(), 1);
      EXPECT_EQ(KeReadStateEvent(&event), 0) << "the released waiter reset it";
      // One set for each remaining waiter: the count goes to 2, then 3.
      for (int expected = 2; expected <= 3; ++expected) {
        KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
        ASSERT_EQ(wait_ms(&woke, 1000), STATUS_SUCCESS);
        KeDelayExecutionThread(KernelMode, FALSE, &settle);
        EXPECT_EQ(released.load(), expected);
      }
    } else {
      // One set lets all three through, and the event stays signalled because no waiter resets a
      // notification event.
      EXPECT_EQ(released.load(), 3);
      EXPECT_EQ(KeReadStateEvent(&event), 1);
    }
    waiters.clear();  // joins
    EXPECT_EQ(released.load(), 3);
  }
}

TEST_F(Sync, WaitAnyTakesTheLowestSignalledIndexOnly) {
  KEVENT a, b;
  KeInitializeEvent(&a, SynchronizationEvent, TRUE);
  KeInitializeEvent(&b, SynchronizationEvent, TRUE);
  // b comes first in the array, so index 0 is b. The first wait takes b, the second finds only a
  // and returns index 1, and the third finds neither.
  PVOID objects[2] = {&b, &a};
  LARGE_INTEGER zero{};
  EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, &zero, nullptr), STATUS_WAIT_0);
  EXPECT_EQ(KeReadStateEvent(&a), 1) << "only the winner is consumed";
  EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, &zero, nullptr), STATUS_WAIT_1);
  EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, &zero, nullptr), STATUS_TIMEOUT);
  // Wait-all: nothing is consumed until every object is signalled.
  KSEMAPHORE s;
  KeInitializeSemaphore(&s, 2, 0x7FFFFFFF);
  PVOID all[2] = {&s, &a};
  // a was consumed above, so the wait fails although the semaphore has a count of 2. That count
  // must stay 2: taking one here would lose it.
  EXPECT_EQ(KeWaitForMultipleObjects(2, all, WaitAll, Executive, KernelMode, FALSE, &zero, nullptr), STATUS_TIMEOUT);
  EXPECT_EQ(KeReadStateSemaphore(&s), 2);
  KeSetEvent(&a, IO_NO_INCREMENT, FALSE);
  // Now both are signalled and both are consumed together: the semaphore drops to 1 and the event
  // resets.
  EXPECT_EQ(KeWaitForMultipleObjects(2, all, WaitAll, Executive, KernelMode, FALSE, &zero, nullptr), STATUS_WAIT_0);
  EXPECT_EQ(KeReadStateSemaphore(&s), 1);
  EXPECT_EQ(KeReadStateEvent(&a), 0);
}

TEST_F(Sync, TimedWaitsEndInDeadlineOrderAtTheirDeadline) {
  KEVENT never;
  KeInitializeEvent(&never, NotificationEvent, FALSE);
  uint64_t start = platform::clock::uptime_ms();
  std::string order;
  std::mutex m;
  std::vector<platform::thread> threads;
  // Started out of order, so the order "123" can only come from the deadlines.
  for (int s : {3, 1, 2}) {
    threads.emplace_back([&, s] {
      EXPECT_EQ(wait_ms(&never, s * 1000), STATUS_TIMEOUT);
      // Exact, because the main thread stays runnable until it joins: all three waits begin at
      // start.
      EXPECT_EQ(platform::clock::uptime_ms(), start + s * 1000u);
      // Each thread appends under the lock, held just for the append and not across a platform
      // wait.
      std::lock_guard<std::mutex> g(m);
      order += char('0' + s);
    });
  }
  threads.clear();
  EXPECT_EQ(order, "123");
  // A ten-second wait: the clock moves by exactly its length.
  uint64_t before = platform::clock::uptime_100ns();
  EXPECT_EQ(wait_ms(&never, 10000), STATUS_TIMEOUT);
  EXPECT_EQ(platform::clock::uptime_100ns() - before, 100000000ull);
  // An absolute time-out is a system time.
  LARGE_INTEGER when;
  KeQuerySystemTime(&when);
  // Positive values are absolute. Five seconds are 50,000,000 units of 100 ns, the distance the
  // clock must then move.
  when.QuadPart += 5 * 10000000LL;
  before = platform::clock::uptime_100ns();
  EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &when), STATUS_TIMEOUT);
  EXPECT_EQ(platform::clock::uptime_100ns() - before, 50000000ull);
}

TEST_F(Sync, SignalledWaiterCountsAsRunnableSoTimeDoesNotJumpPastIt) {
  // The main thread releases the worker and at once blocks on a timed wait. Until the worker has run, time must
  // stand still: the worker sees the time of its release, not the main thread's deadline.
  KEVENT go, never;
  KeInitializeEvent(&go, SynchronizationEvent, FALSE);
  KeInitializeEvent(&never, NotificationEvent, FALSE);
  uint64_t released_at = 0;
  uint64_t start = platform::clock::uptime_ms();
  platform::thread worker([&] {
    wait_ms(&go, 60000);
    released_at = platform::clock::uptime_ms();
  });
  LARGE_INTEGER settle = relative_ms(1);
  // Lets the worker reach its wait and moves the clock to start + 1, the time it must see when
  // released.
  KeDelayExecutionThread(KernelMode, FALSE, &settle);
  KeSetEvent(&go, IO_NO_INCREMENT, FALSE);
  // This wait ends at start + 101. Had the clock jumped before the worker ran, released_at would
  // hold that value instead of start + 1.
  EXPECT_EQ(wait_ms(&never, 100), STATUS_TIMEOUT);
  // released_at is a plain variable, so it is read only after the join.
  worker.join();
  EXPECT_EQ(released_at, start + 1);
  EXPECT_EQ(platform::clock::uptime_ms(), start + 101);
}

TEST_F(Sync, SemaphoreCountsReleases) {
  KSEMAPHORE s;
  KeInitializeSemaphore(&s, 0, 0x7FFFFFFF);
  EXPECT_EQ(wait_ms(&s, 1200), STATUS_TIMEOUT);
  // The return value is the count before the release: 0, then 1. The two counts satisfy two polls
  // and the third times out.
  EXPECT_EQ(KeReleaseSemaphore(&s, 0, 1, FALSE), 0);
  EXPECT_EQ(KeReleaseSemaphore(&s, 0, 1, FALSE), 1);
  EXPECT_EQ(wait_ms(&s, 0), STATUS_SUCCESS);
  EXPECT_EQ(wait_ms(&s, 0), STATUS_SUCCESS);
  EXPECT_EQ(wait_ms(&s, 0), STATUS_TIMEOUT);
  KSEMAPHORE small;
  // Already at its limit of 1, so one more release must abort.
  KeInitializeSemaphore(&small, 1, 1);
  EXPECT_DEATH(KeReleaseSemaphore(&small, 0, 1, FALSE), "exceeds the limit");
}

namespace {
// State shared by the timer's DPC and the test. The DPC writes it without a lock, and the test
// reads it only after done is set or when no tick can be pending.
struct ticker {
  KTIMER timer;
  KDPC dpc;
  KEVENT done;
  int ticks = 0;
  int stop_at = 5;
  std::vector<uint64_t> at;
  KIRQL irql = 0;
  bool on_dpc_thread = false;
};

VOID NTAPI tick(PKDPC, PVOID ctx, PVOID, PVOID) {
  auto* t = (ticker*)ctx;
  t->irql = KeGetCurrentIrql();
  t->on_dpc_thread = platform::dpc::on_dpc_thread();
  t->at.push_back(platform::clock::uptime_ms());
  // Ticks 1 to 4 arm the timer again; the fifth sets done and leaves it idle. With a higher
  // stop_at the chain would go on, which the cancellation check relies on.
  if (++t->ticks < t->stop_at) {
    LARGE_INTEGER due = relative_ms(100);
    KeSetTimer(&t->timer, due, &t->dpc);  // one-shot, re-armed from its own DPC
  } else {
    KeSetEvent(&t->done, IO_NO_INCREMENT, FALSE);
  }
}
}  // namespace

TEST_F(Sync, OneShotTimerReArmedFromItsDpc) {
  ticker t;
  KeInitializeTimer(&t.timer);
  KeInitializeDpc(&t.dpc, tick, &t);
  KeInitializeEvent(&t.done, NotificationEvent, FALSE);
  uint64_t start = platform::clock::uptime_ms();
  LARGE_INTEGER due = relative_ms(100);
  // The result tells whether the timer was already set, so the first call returns FALSE.
  EXPECT_FALSE(KeSetTimer(&t.timer, due, &t.dpc));
  ASSERT_EQ(wait_ms(&t.done, 10000), STATUS_SUCCESS);
  ASSERT_EQ(t.at.size(), 5u);
  // Expected at start + 100, 200, 300, 400 and 500. Each new delay counts from the moment the DPC
  // runs, and no drift builds up because the clock stands still meanwhile.
  for (size_t i = 0; i < t.at.size(); ++i) EXPECT_EQ(t.at[i], start + 100 * (i + 1));
  EXPECT_EQ(t.irql, DISPATCH_LEVEL);
  EXPECT_TRUE(t.on_dpc_thread);
  // Waiting does not reset this kind of timer, so it still reads as signalled after its last
  // expiry.
  EXPECT_EQ(KeReadStateTimer(&t.timer), TRUE);
  EXPECT_FALSE(KeCancelTimer(&t.timer)) << "it expired";
  // Cancelling a set timer keeps its DPC from running.
  t.stop_at = 100;
  // stop_at was raised first, so a tick that slipped through would be counted and would arm the
  // timer again. The one-second delay below is long enough to show it, and ticks must still be 5.
  EXPECT_FALSE(KeSetTimer(&t.timer, due, &t.dpc));
  EXPECT_TRUE(KeSetTimer(&t.timer, due, &t.dpc)) << "setting a set timer resets it";
  EXPECT_TRUE(KeCancelTimer(&t.timer));
  LARGE_INTEGER later = relative_ms(1000);
  KeDelayExecutionThread(KernelMode, FALSE, &later);
  EXPECT_EQ(t.ticks, 5);
}

TEST_F(Sync, PeriodicTimerSignalsWaiters) {
  KTIMER timer;
  // A synchronization timer resets when a wait takes it, so each wait needs a new expiry: 50, 70
  // and 90 ms. One that stayed signalled would end all three waits at 50.
  KeInitializeTimerEx(&timer, SynchronizationTimer);
  LARGE_INTEGER due = relative_ms(50);
  KeSetTimerEx(&timer, due, 20, nullptr);
  uint64_t start = platform::clock::uptime_ms();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(wait_ms(&timer, 1000), STATUS_SUCCESS);
  EXPECT_EQ(platform::clock::uptime_ms(), start + 90);
  // A periodic timer stays set after it expires, so this returns TRUE; it must be cancelled before
  // its stack storage goes away.
  EXPECT_TRUE(KeCancelTimer(&timer));
}

TEST_F(Sync, DpcQueueingAndRemoval) {
  struct ctx {
    int runs = 0;
    PVOID a1 = nullptr;
    KEVENT ran;
  } c;
  KeInitializeEvent(&c.ran, NotificationEvent, FALSE);
  KDPC dpc;
  KeInitializeDpc(
      &dpc,
      [](PKDPC, PVOID p, PVOID a1, PVOID) NTAPI {
        auto* x = (ctx*)p;
        x->runs++;
        x->a1 = a1;
        KeSetEvent(&x->ran, IO_NO_INCREMENT, FALSE);
      },
      &c);
  // Hold the DPC thread in a work item so the DPC stays queued meanwhile.
  KEVENT release;
  KeInitializeEvent(&release, NotificationEvent, FALSE);
  KEVENT holding;
  KeInitializeEvent(&holding, NotificationEvent, FALSE);
  // The work item announces that it occupies the DPC thread, then polls instead of blocking until
  // released, so nothing queued behind it can run.
  platform::dpc::queue([&] {
    KeSetEvent(&holding, IO_NO_INCREMENT, FALSE);
    LARGE_INTEGER zero{};
    while (KeWaitForSingleObject(&release, Executive, KernelMode, FALSE, &zero) == STATUS_TIMEOUT) sched_yield();
  });
  // Without this wait the DPC could be queued and run before the thread is occupied, and the
  // results below would depend on timing.
  ASSERT_EQ(wait_ms(&holding, 1000), STATUS_SUCCESS);
  EXPECT_TRUE(KeInsertQueueDpc(&dpc, (PVOID)1, nullptr));
  // A refused insert must not replace the queued arguments or add a run. After the removal only
  // the insert with argument 3 stands, hence one run that saw 3.
  EXPECT_FALSE(KeInsertQueueDpc(&dpc, (PVOID)2, nullptr)) << "already queued";
  EXPECT_TRUE(KeRemoveQueueDpc(&dpc));
  EXPECT_FALSE(KeRemoveQueueDpc(&dpc));
  EXPECT_TRUE(KeInsertQueueDpc(&dpc, (PVOID)3, nullptr));
  KeSetEvent(&release, IO_NO_INCREMENT, FALSE);
  ASSERT_EQ(wait_ms(&c.ran, 1000), STATUS_SUCCESS);
  // The event is set inside the DPC routine, before it returns. Flushing waits for the routine to
  // finish, since c and dpc are on this stack.
  KeFlushQueuedDpcs();
  EXPECT_EQ(c.runs, 1);
  EXPECT_EQ(c.a1, (PVOID)3);
}

TEST_F(Sync, SystemThreadLifecycle) {
  // Create, reference its object by handle, close the handle, raise the priority; the thread sets an exit
  // event and terminates itself; its object is signalled and carries the exit status.
  struct ctx {
    KEVENT exit;
  } c;
  KeInitializeEvent(&c.exit, SynchronizationEvent, FALSE);
  HANDLE h = nullptr;
  ASSERT_EQ(PsCreateSystemThread(
                &h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                [](PVOID p) NTAPI {
                  // The delay keeps the thread alive while its creator takes a reference and
                  // raises the priority, as the clock cannot move until the creator blocks.
                  LARGE_INTEGER d = relative_ms(50);
                  KeDelayExecutionThread(KernelMode, FALSE, &d);
                  KeSetEvent(&((ctx*)p)->exit, IO_NO_INCREMENT, FALSE);
                  // A status other than success, so the later check shows that the thread object
                  // carries this very value.
                  PsTerminateSystemThread(STATUS_ALERTED);
                },
                &c),
            STATUS_SUCCESS);
  PVOID thread = nullptr;
  ASSERT_EQ(ObReferenceObjectByHandle(h, THREAD_ALL_ACCESS, nullptr, KernelMode, &thread, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
  // Returns the previous priority, here the default of 8.
  EXPECT_EQ(KeSetPriorityThread((PKTHREAD)thread, LOW_REALTIME_PRIORITY), 8);
  EXPECT_EQ(wait_ms(&c.exit, 1000), STATUS_SUCCESS);
  EXPECT_EQ(wait_ms(thread, 1000), STATUS_SUCCESS);
  // Read while the reference is still held; ObDereferenceObject may end the object.
  EXPECT_EQ(platform::thread_exit_status((PKTHREAD)thread), STATUS_ALERTED);
  ObDereferenceObject(thread);
  // Skip none, refuse one: the next creation fails and the rule is then spent.
  platform::pool::fail_thread_creations(0, 1);
  EXPECT_EQ(PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, [](PVOID) NTAPI {}, nullptr),
            STATUS_INSUFFICIENT_RESOURCES);
}

TEST_F(Sync, MutexIsRecursiveAndAbandonedByADeadOwner) {
  KMUTEX m;
  KeInitializeMutex(&m, 0);
  ASSERT_EQ(wait_ms(&m, 0), STATUS_SUCCESS);
  // The owner gets in again at once, and each successful wait needs its own release, so two
  // follow.
  ASSERT_EQ(wait_ms(&m, 0), STATUS_SUCCESS);
  platform::thread other([&] { EXPECT_EQ(wait_ms(&m, 100), STATUS_TIMEOUT); });
  // Joined before the releases, so the mutex is still owned for the whole of the other thread's
  // 100 ms wait.
  other.join();
  KeReleaseMutex(&m, FALSE);
  KeReleaseMutex(&m, FALSE);
  // Ends while owning the mutex, which leaves it abandoned.
  platform::thread owner([&] { EXPECT_EQ(wait_ms(&m, 0), STATUS_SUCCESS); });
  owner.join();
  // STATUS_ABANDONED still grants ownership, so the release below is required. It is reported
  // once: the next wait returns plain success.
  EXPECT_EQ(wait_ms(&m, 1000), STATUS_ABANDONED);
  KeReleaseMutex(&m, FALSE);
  EXPECT_EQ(wait_ms(&m, 0), STATUS_SUCCESS);
  KeReleaseMutex(&m, FALSE);
  EXPECT_DEATH(KeReleaseMutex(&m, FALSE), "does not own it");
}

TEST_F(SyncDeath, PassiveOnlyCallsAndSpinLockRulesFailLoudly) {
  KEVENT e;
  KeInitializeEvent(&e, NotificationEvent, FALSE);
  KSPIN_LOCK a, b;
  KeInitializeSpinLock(&a);
  KeInitializeSpinLock(&b);
  KIRQL old;
  // Each block runs in a child, so the raised IRQL and held locks do not carry over and the parent
  // stays at PASSIVE_LEVEL. IRQL 2 in the messages is DISPATCH_LEVEL.
  EXPECT_DEATH(
      {
        KeAcquireSpinLock(&a, &old);
        wait_ms(&e, 100);
      },
      "KeWaitForSingleObject with a time-out other than zero at IRQL 2");
  EXPECT_DEATH(
      {
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr);
      },
      "at IRQL 2");
  EXPECT_DEATH(
      {
        KeAcquireSpinLock(&a, &old);
        LARGE_INTEGER d = relative_ms(1);
        KeDelayExecutionThread(KernelMode, FALSE, &d);
      },
      "KeDelayExecutionThread called at IRQL 2 \\(holding a spin lock\\)");
  EXPECT_DEATH(
      {
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        ExAllocatePoolWithTag(PagedPool, 8, POOL_TAG('T', 'e', 's', 't'));
      },
      "paged pool allocation called at IRQL 2");
  EXPECT_DEATH(
      {
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        PVOID o;
        ObReferenceObjectByHandle((HANDLE)4, SYNCHRONIZE, *ExEventObjectType, UserMode, &o, nullptr);
      },
      "ObReferenceObjectByHandle called at IRQL 2");
  // A spin lock has no owner count, so on a real machine the second acquire would spin for ever;
  // here it must be reported instead.
  EXPECT_DEATH(
      {
        KeAcquireSpinLock(&a, &old);
        KeAcquireSpinLock(&a, &old);
      },
      "acquired recursively");
  EXPECT_DEATH(
      {
        KeAcquireSpinLock(&a, &old);
        KeAcquireSpinLock(&b, &old);
      },
      "while holding another spin lock");
  EXPECT_DEATH(KeReleaseSpinLock(&a, PASSIVE_LEVEL), "does not hold it");
  EXPECT_DEATH(
      {
        KeAcquireSpinLock(&a, &old);
        platform::assert_passive("ZwOpenKey");
      },
      "ZwOpenKey called at IRQL 2");
  platform::assert_passive("ZwOpenKey");  // passes at PASSIVE_LEVEL
}

TEST_F(Sync, AllowedAtDispatchLevel) {
  KEVENT e;
  KeInitializeEvent(&e, NotificationEvent, TRUE);
  KSPIN_LOCK a, b;
  KeInitializeSpinLock(&a);
  KeInitializeSpinLock(&b);
  KIRQL old, cancel_old;
  KeAcquireSpinLock(&a, &old);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  EXPECT_EQ(wait_ms(&e, 0), STATUS_SUCCESS) << "a zero time-out polls";
  KeSetEvent(&e, IO_NO_INCREMENT, FALSE);
  PVOID p = ExAllocatePoolWithTag(NonPagedPool, 8, POOL_TAG('T', 'e', 's', 't'));
  ExFreePool(p);
  KeReleaseSpinLock(&a, old);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  // A cancel routine holds the cancel spin lock and may take its own queue lock.
  IoAcquireCancelSpinLock(&cancel_old);
  // The cancel lock has already raised the IRQL, so the variant that leaves it alone is used. The
  // inner lock is released first, and the IRQL drops only with the cancel lock.
  KeAcquireSpinLockAtDpcLevel(&b);
  KeReleaseSpinLockFromDpcLevel(&b);
  IoReleaseCancelSpinLock(cancel_old);
  EXPECT_EQ(platform::spin_locks_held(), 0);
}

TEST_F(Sync, PingPongNeverLetsTimeMove) {
  // Two threads hand a token back and forth with one-second time-outs. Each hand-over leaves the receiver
  // runnable before the sender blocks, so virtual time must never move and no wait may time out.
  KEVENT ping, pong;
  KeInitializeEvent(&ping, SynchronizationEvent, FALSE);
  KeInitializeEvent(&pong, SynchronizationEvent, FALSE);
  uint64_t start = platform::clock::uptime_100ns();
  std::atomic<int> timeouts{0};
  constexpr int rounds = 2000;
  platform::thread partner([&] {
    for (int i = 0; i < rounds; ++i) {
      // A time-out is counted rather than asserted, so both threads finish their rounds and the
      // join cannot hang.
      if (wait_ms(&ping, 1000) != STATUS_SUCCESS) ++timeouts;
      KeSetEvent(&pong, IO_NO_INCREMENT, FALSE);
    }
  });
  for (int i = 0; i < rounds; ++i) {
    // Set before waiting: the partner is runnable by the time this thread blocks. In the reverse
    // order both would wait, and time would jump to a deadline.
    KeSetEvent(&ping, IO_NO_INCREMENT, FALSE);
    if (wait_ms(&pong, 1000) != STATUS_SUCCESS) ++timeouts;
  }
  partner.join();
  EXPECT_EQ(timeouts.load(), 0);
  EXPECT_EQ(platform::clock::uptime_100ns(), start);
}
