// The platform clock: start values, the performance counter, virtual time driving a request that is cancelled
// after 3 s and abandoned after 3 s more, outside waits, and the real mode.
#include <time.h>

#include <future>

#include <platform/dpc.h>
#include <platform/thread.h>

#include "test_support.h"

using namespace kt;

namespace {

void configure_virtual(int64_t start_ms, int64_t perf_start = 0, int64_t perf_frequency = 10'000'000) {
  platform::clock::settings s;
  s.clock_mode = platform::clock::mode::virtual_time;
  s.start_uptime_ms = start_ms;
  s.performance_counter_start = perf_start;
  s.performance_frequency = perf_frequency;
  platform::clock::configure(s);
  platform::clock::join_machine();
}

void sleep_ms(int64_t ms) {
  LARGE_INTEGER t = relative_ms(ms);
  KeDelayExecutionThread(KernelMode, FALSE, &t);
}

}  // namespace

TEST(Clock, StartValuesAndTheTickCountWrap) {
  configure_virtual(0xFFFFF000LL);  // 4096 ms before the 32-bit millisecond wrap
  EXPECT_EQ((uint32_t)platform::clock::uptime_ms(), 0xFFFFF000u);
  LARGE_INTEGER ticks;
  KeQueryTickCount(&ticks);
  EXPECT_EQ((uint64_t)ticks.QuadPart * KeQueryTimeIncrement(), platform::clock::uptime_100ns());
  LARGE_INTEGER t0, t1;
  KeQuerySystemTime(&t0);
  sleep_ms(5000);
  KeQuerySystemTime(&t1);
  EXPECT_EQ((uint32_t)platform::clock::uptime_ms(), 904u);
  EXPECT_EQ(t1.QuadPart - t0.QuadPart, 5000 * 10000LL);
  EXPECT_EQ(KeQueryInterruptTime(), platform::clock::uptime_100ns());
}

TEST(Clock, PerformanceCounterHasInjectableStartAndFrequency) {
  const int64_t start = INT64_MAX - 3579545LL * 2;  // two seconds before the counter overflows
  configure_virtual(1001, start, 3579545);
  LARGE_INTEGER f;
  LARGE_INTEGER c0 = KeQueryPerformanceCounter(&f);
  EXPECT_EQ(f.QuadPart, 3579545);
  EXPECT_EQ(c0.QuadPart, start);
  sleep_ms(1000);
  EXPECT_EQ(KeQueryPerformanceCounter(nullptr).QuadPart - c0.QuadPart, 3579545);
  sleep_ms(250);
  EXPECT_EQ(KeQueryPerformanceCounter(nullptr).QuadPart - c0.QuadPart, 3579545 + 894886);
}

namespace {

// A bus that pends every request with a cancel routine; in "ignore" mode the routine does not complete it.
struct bus {
  bool ignore_cancel = false;
  uint64_t cancelled_at = 0;
  PIRP held = nullptr;
};
bus* g_bus = nullptr;

VOID NTAPI bus_cancel(PDEVICE_OBJECT, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  g_bus->cancelled_at = platform::clock::uptime_ms();
  if (!g_bus->ignore_cancel) complete(irp, STATUS_CANCELLED);
}

NTSTATUS NTAPI sync_done(PDEVICE_OBJECT, PIRP, PVOID ctx) {
  KeSetEvent((PKEVENT)ctx, IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// The driver's synchronous submission: wait 3 s, cancel if the request still has a cancel routine, wait 3 s
// more, else give up with STATUS_TIMEOUT and abandon the IRP and its event.
NTSTATUS submit_sync(PDEVICE_OBJECT lower) {
  auto* event = (PKEVENT)ExAllocatePoolWithTag(NonPagedPool, sizeof(KEVENT), POOL_TAG('u', 's', 'b', 'i'));
  KeInitializeEvent(event, NotificationEvent, FALSE);
  PIRP irp = IoAllocateIrp(lower->StackSize, FALSE);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = 0x220003;
  IoSetCompletionRoutine(irp, sync_done, event, TRUE, TRUE, TRUE);
  NTSTATUS status = IoCallDriver(lower, irp);
  if (status == STATUS_PENDING) {
    LARGE_INTEGER three = relative_ms(3000);
    if (KeWaitForSingleObject(event, Executive, KernelMode, FALSE, &three) == STATUS_TIMEOUT) {
      if (irp->CancelRoutine) {
        IoCancelIrp(irp);
        if (KeWaitForSingleObject(event, Executive, KernelMode, FALSE, &three) == STATUS_TIMEOUT) return STATUS_TIMEOUT;
      }
    }
    status = irp->IoStatus.Status;
  }
  IoFreeIrp(irp);
  ExFreePool(event);
  return status;
}

}  // namespace

TEST(Clock, UnansweredRequestTimesOutAfterThreePlusThreeSecondsOfVirtualTime) {
  configure_virtual(1001);
  test_driver drv;
  bus b;
  g_bus = &b;
  PDEVICE_OBJECT pdo = drv.device([&](PDEVICE_OBJECT, PIRP irp) {
    IoMarkIrpPending(irp);
    b.held = irp;
    IoSetCancelRoutine(irp, bus_cancel);
    return STATUS_PENDING;
  });
  for (bool ignore : {false, true}) {
    b.ignore_cancel = ignore;
    uint64_t start = platform::clock::uptime_ms();
    NTSTATUS status = submit_sync(pdo);
    EXPECT_EQ(b.cancelled_at, start + 3000);
    if (!ignore) {
      EXPECT_EQ(status, STATUS_CANCELLED);
      EXPECT_EQ(platform::clock::uptime_ms(), start + 3000);
    } else {
      EXPECT_EQ(status, STATUS_TIMEOUT);
      EXPECT_EQ(platform::clock::uptime_ms(), start + 6000);
      // The abandoned request is still inside the bus; finish it so the device can go.
      complete(b.held, STATUS_CANCELLED);
    }
  }
}

TEST(Clock, OutsideWaitLetsTimeAdvanceWhileBlockedOnTheHost) {
  configure_virtual(1001);
  uint64_t start = platform::clock::uptime_ms();
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  PKTHREAD helper = nullptr;
  {
    platform::clock::outside_wait outside;
    // A platform wait inside the scope keeps the count right; nothing else runs, so its deadline comes at once.
    sleep_ms(1000);
    EXPECT_EQ(platform::clock::uptime_ms(), start + 1000);
    // The helper starts only now, so its deadline is 5 s from here whatever the threads' order.
    helper = platform::start_thread([&] {
      sleep_ms(5000);
      done.set_value();
    });
    finished.wait();  // a host wait: without the scope, time could never reach the helper's deadline
  }
  EXPECT_EQ(platform::clock::uptime_ms(), start + 6000);
  platform::join_thread(helper);
  platform::release_thread(helper);
  EXPECT_EQ(platform::clock::runnable_threads(), 1) << "only this thread runs";
}

TEST(Clock, ConfiguringWhileATimerIsSetFailsLoudly) {
  kt::use_threadsafe_death_tests();
  EXPECT_DEATH(
      {
        configure_virtual(1001);
        KTIMER t;
        KeInitializeTimer(&t);
        LARGE_INTEGER due = relative_ms(10);
        KeSetTimer(&t, due, nullptr);
        configure_virtual(5000);
      },
      "while a timer is set");
}

TEST(Clock, RealModeWaitsLastAtLeastTheirTimeout) {
  // The host's own uptime, and uptimes chosen below and far above it: a deadline is slept to as the host instant
  // it stands for.
  for (int64_t start_ms : {int64_t{-1}, int64_t{1000}, int64_t{40} * 24 * 3600 * 1000}) {
    SCOPED_TRACE(start_ms);
    platform::clock::settings real;
    real.start_uptime_ms = start_ms;
    platform::clock::configure(real);
    EXPECT_EQ(platform::clock::current_mode(), platform::clock::mode::real);
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    uint64_t before = platform::clock::uptime_100ns();
    LARGE_INTEGER t = relative_ms(20);
    EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &t), STATUS_TIMEOUT);
    EXPECT_GE(platform::clock::uptime_100ns() - before, 200000u);
    // The timer path too.
    KTIMER timer;
    KeInitializeTimer(&timer);
    KeSetTimer(&timer, t, nullptr);
    LARGE_INTEGER bound = relative_ms(10000);
    EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, &bound), STATUS_SUCCESS);
  }
  platform::clock::configure({});
}

TEST(Clock, RealModeWaitWithTheLongestTimeoutSleepsUntilSignalled) {
  // A relative time-out of nearly 30,000 years: the wait sleeps until the event is set; it neither ends at once
  // nor spins (a spinning waiter would take about the 200 ms it waits in processor time).
  platform::clock::configure({});
  KEVENT ready, go;
  KeInitializeEvent(&ready, NotificationEvent, FALSE);
  KeInitializeEvent(&go, NotificationEvent, FALSE);
  NTSTATUS status = STATUS_PENDING;
  int64_t waiter_cpu_ns = 0;
  platform::thread waiter(
      [&] {
        LARGE_INTEGER longest;
        longest.QuadPart = INT64_MIN;
        KeSetEvent(&ready, 0, FALSE);
        timespec a, b;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
        status = KeWaitForSingleObject(&go, Executive, KernelMode, FALSE, &longest);
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
        waiter_cpu_ns = (int64_t)(b.tv_sec - a.tv_sec) * 1000000000 + (b.tv_nsec - a.tv_nsec);
      },
      "long waiter");
  KeWaitForSingleObject(&ready, Executive, KernelMode, FALSE, nullptr);
  sleep_ms(200);
  KeSetEvent(&go, 0, FALSE);
  waiter.join();
  EXPECT_EQ(status, STATUS_WAIT_0);
  EXPECT_LT(waiter_cpu_ns, 100'000'000);
}
