// The kernel support library on its own: the worker thread, the bounded Excluder, queues and tags, the
// spare-buffer stack, small blocks and time-outs, on a machine with a virtual clock and no device.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include <platform/dpc.h>
#include <platform/machine.h>
#include <platform/pool.h>
#include <platform/thread.h>

#include "device_extension.h"
#include "ksutility.h"

namespace {

// Runs the support library's calls against a DeviceExtension that the fixture allocates, zeroes
// and initialises for each test, so that a test meets an idle worker and no leftover state. Worker
// tests queue Step, which writes what it saw into the StepLog behind gSteps; they end the worker
// before reading that log, because ending it drains the queue. The other tests call queues, tags,
// the Excluder, blocks and deadlines straight from the test's thread and leave the worker to
// TearDown. Elapsed times can be checked to the unit because the clock is virtual.
class KSUtility : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::machine::TestMachine::Options options;
    options.devices = 0;
    machine_ = std::make_unique<platform::machine::TestMachine>(options);
    extension_ = static_cast<DeviceExtension*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(DeviceExtension), platform::pool::tag("tset")));
    std::memset(extension_, 0, sizeof(DeviceExtension));
    ASSERT_EQ(KSUtility_Initialise(extension_), STATUS_SUCCESS);
  }
  void TearDown() override {
    // A test that already ended the worker has a null Thread and terminated_ set, so it is not
    // ended twice. The extension holds the worker's state and may be freed only after this.
    if (extension_->Worker.Thread != nullptr || !terminated_) KSUtility_Terminate(extension_);
    ExFreePoolWithTag(extension_, platform::pool::tag("tset"));
    machine_.reset();
  }
  void Terminate() {
    ASSERT_EQ(KSUtility_Terminate(extension_), STATUS_SUCCESS);
    terminated_ = true;
  }

  std::unique_ptr<platform::machine::TestMachine> machine_;
  DeviceExtension* extension_ = nullptr;
  bool terminated_ = false;
};

// What the worker steps saw.
struct StepLog {
  // Has no lock: the worker alone appends to it, and the tests read it after Terminate has
  // returned.
  std::vector<ULONG> order;
  std::atomic<int> running{0};
  std::atomic<int> overlaps{0};
  PKTHREAD thread = nullptr;
  bool onOneThread = true;
};
// Step's signature has no room for a log pointer, so the log travels through this global. It
// points at a local of the running test, which must end the worker before that local goes out of
// scope.
StepLog* gSteps = nullptr;

VOID Step(DeviceExtension*, ULONG argument1, ULONG argument2) {
  // fetch_add returns the count before the addition, so anything but 0 means another step was
  // still inside.
  if (gSteps->running.fetch_add(1) != 0) gSteps->overlaps++;
  if (gSteps->thread == nullptr) gSteps->thread = KeGetCurrentThread();
  gSteps->onOneThread = gSteps->onOneThread && gSteps->thread == KeGetCurrentThread();
  // A step that blocks for a while: the next one must still wait for it.
  LARGE_INTEGER sleep;
  // A negative value is a time relative to now in units of 100 ns: an argument2 of 20 ms becomes
  // -200000.
  sleep.QuadPart = -static_cast<LONGLONG>(argument2) * 10000;
  if (argument2 != 0) KeDelayExecutionThread(KernelMode, FALSE, &sleep);
  // Recorded after the sleep, so the log shows the order in which steps finish, not just the order
  // in which they start.
  gSteps->order.push_back(argument1);
  gSteps->running.fetch_sub(1);
}

TEST_F(KSUtility, StepsQueuedAtDispatchLevelRunInQueueOrderOneAtATimeOnTheWorker) {
  StepLog log;
  gSteps = &log;
  platform::dpc::queue([this] {
    // The sleeps are 20, 10 and 0 ms, longest first. Steps that ran side by side would finish as
    // 3, 2, 1, so the expected 1, 2, 3 also shows that each waited for the one before.
    for (ULONG i = 1; i <= 3; ++i) EXPECT_TRUE(KSUtility_Worker_Create(extension_, i, 30 - 10 * i, Step));
  });
  // The DPC has to have queued its three steps before Terminate, since an ended worker accepts
  // none.
  platform::dpc::flush();
  Terminate();
  EXPECT_EQ(log.order, (std::vector<ULONG>{1, 2, 3}));
  EXPECT_EQ(log.overlaps.load(), 0);
  EXPECT_TRUE(log.onOneThread);
  EXPECT_NE(log.thread, KeGetCurrentThread());
}

TEST_F(KSUtility, EndingTheWorkerRunsEveryQueuedStepFirstAndLeavesNoBlockBehind) {
  StepLog log;
  gSteps = &log;
  for (ULONG i = 1; i <= 5; ++i) ASSERT_TRUE(KSUtility_Worker_Create(extension_, i, 10, Step));
  PVOID thread = extension_->Worker.Thread;
  // Terminate clears the extension's pointer to the thread; this extra reference keeps the thread
  // object valid for the thread_ended check below.
  ObReferenceObject(thread);
  Terminate();
  EXPECT_EQ(log.order.size(), 5u) << "every step queued before the end ran";
  EXPECT_TRUE(platform::thread_ended(static_cast<PKTHREAD>(thread))) << "the thread has ended when Terminate returns";
  ObDereferenceObject(thread);
  EXPECT_EQ(extension_->Worker.Thread, nullptr);
  EXPECT_FALSE(KSUtility_Worker_Create(extension_, 6, 0, Step)) << "no step is accepted once the worker ended";
  EXPECT_EQ(platform::pool::outstanding(KSUTILITY_POOL_TAG).blocks, 0u);
}

TEST_F(KSUtility, TheWorkerEndsEvenWhenNoSmallBlockCanBeHad) {
  StepLog log;
  gSteps = &log;
  ASSERT_TRUE(KSUtility_Worker_Create(extension_, 1, 10, Step));
  // Step 1 already has its block. From here on allocations with this tag fail, as the refused step
  // 2 shows, so Terminate has to stop the worker without getting a new one.
  platform::pool::fail_allocations(KSUTILITY_POOL_TAG, 0, -1);
  EXPECT_FALSE(KSUtility_Worker_Create(extension_, 2, 0, Step));
  Terminate();
  platform::pool::clear_failures();
  EXPECT_EQ(log.order, std::vector<ULONG>{1});
  EXPECT_EQ(extension_->Worker.Thread, nullptr);
}

TEST_F(KSUtility, ASecondAcquireWaitsOnlyTheBoundedTimeAndTheTimeOutIsCounted) {
  KSUtilityExcluder excluder;
  KSUtility_Excluder_Initialise(&excluder);
  // The count belongs to no single Excluder, so the test compares with its starting value instead
  // of with zero.
  const LONG before = KSUtility_Excluder_TimeOutCount();
  EXPECT_EQ(KSUtility_Excluder_Acquire(&excluder, "first"), STATUS_SUCCESS);
  LARGE_INTEGER start, end;
  KeQuerySystemTime(&start);
  // The same thread already holds the Excluder and nothing else will release it, so this wait must
  // run its full length. The exact 12000000 units of 100 ns hold only on a virtual clock.
  EXPECT_EQ(KSUtility_Excluder_Acquire(&excluder, "second"), STATUS_TIMEOUT) << "the waiter proceeds";
  KeQuerySystemTime(&end);
  EXPECT_EQ(end.QuadPart - start.QuadPart, 12000000) << "1.2 s on the virtual clock";
  EXPECT_EQ(KSUtility_Excluder_TimeOutCount(), before + 1);
  // One release is enough for the third acquire to succeed at once: the acquire that timed out
  // left nothing to undo.
  KSUtility_Excluder_Release(&excluder);
  EXPECT_EQ(KSUtility_Excluder_Acquire(&excluder, "third"), STATUS_SUCCESS);
  KSUtility_Excluder_Release(&excluder);
  EXPECT_EQ(KSUtility_Excluder_TimeOutCount(), before + 1);
}

TEST_F(KSUtility, TagMatchComparesTheWordsTheMasksName) {
  struct Case {
    KSUtilityIRPTag a, b;
    ULONG equal, differ;
    BOOLEAN match;
  };
  // Mask bit 0 stands for Word[0], bit 1 for Word[1] and bit 2 for Word[2]. In the first row,
  // equal 1 wants 5 = 5 and differ 2 wants 7 and 8 to differ, so it matches, and the unnamed 9 and
  // 0 are not compared. In the second row Word[1] is 7 on both sides, so the differ mask fails.
  // With both masks 0 any two tags match.
  const Case cases[] = {
      {{{5, 7, 9}}, {{5, 8, 0}}, 1, 2, TRUE},  {{{5, 7, 9}}, {{5, 7, 0}}, 1, 2, FALSE},
      {{{1, 2, 3}}, {{4, 5, 6}}, 0, 0, TRUE},  {{{1, 2, 3}}, {{1, 9, 9}}, 3, 0, FALSE},
      {{{1, 2, 3}}, {{1, 2, 7}}, 1, 1, TRUE},  // the equal mask wins over the differ mask
      {{{1, 2, 3}}, {{1, 2, 3}}, 0, 4, FALSE},
  };
  for (const Case& c : cases) EXPECT_EQ(TagMatch(&c.a, &c.b, c.equal, c.differ), c.match);
}

TEST_F(KSUtility, DeleteFirstMatchTakesTheMatchNearestTheHeadAndKeepsTheOthersInOrder) {
  KSUtilityIRPQueue queue;
  KSUtility_IRPQueue_Initialise(&queue);
  PIRP irps[4];
  // Two tags carry 7 in Word[1], so the search has a nearer and a farther candidate.
  const KSUtilityIRPTag tags[4] = {{{1, 0, 0}}, {{2, 7, 0}}, {{3, 7, 0}}, {{4, 0, 0}}};
  for (int i = 0; i < 4; ++i) {
    irps[i] = IoAllocateIrp(1, FALSE);
    KSUtility_IRPQueue_Add(&queue, irps[i], &tags[i]);
  }
  PIRP found = nullptr;
  // Word[0] is not in the mask, so its 0 does not hinder the match; the call then overwrites the
  // pattern with the found tag.
  KSUtilityIRPTag pattern = {{0, 7, 0}};
  KSUtility_IRPQueue_DeleteFirstMatch(&queue, &found, &pattern, KSUTILITY_TAG_WORD1, 0);
  EXPECT_EQ(found, irps[1]);
  EXPECT_EQ(pattern.Word[0], 2u) << "the IRP's tag comes back";
  std::vector<PIRP> rest;
  for (;;) {
    PIRP irp = nullptr;
    KSUtility_IRPQueue_Remove(&queue, &irp, nullptr);
    if (irp == nullptr) break;
    rest.push_back(irp);
  }
  EXPECT_EQ(rest, (std::vector<PIRP>{irps[0], irps[2], irps[3]}));
  for (PIRP irp : irps) IoFreeIrp(irp);
}

// A cancel routine is entered with the cancel spin lock held and must release it at the IRP's
// CancelIrql. No test here cancels through IoCancelIrp, so it mainly serves as a non-null routine
// to arm.
VOID NTAPI CancelFromQueue(PDEVICE_OBJECT, PIRP irp) { IoReleaseCancelSpinLock(irp->CancelIrql); }

TEST_F(KSUtility, ACancellableQueueRefusesAnAlreadyCancelledIrpAndSkipsOnesBeingCancelled) {
  KSUtilityIRPQueue queue;
  KSUtility_IRPQueue_Initialise(&queue);
  PIRP cancelled = IoAllocateIrp(1, FALSE);
  cancelled->Cancel = TRUE;
  EXPECT_FALSE(KSUtility_IRPQueue_AddCancellable(&queue, cancelled, nullptr, CancelFromQueue));
  EXPECT_EQ(cancelled->CancelRoutine, nullptr);

  PIRP first = IoAllocateIrp(1, FALSE);
  PIRP second = IoAllocateIrp(1, FALSE);
  ASSERT_TRUE(KSUtility_IRPQueue_AddCancellable(&queue, first, nullptr, CancelFromQueue));
  ASSERT_TRUE(KSUtility_IRPQueue_AddCancellable(&queue, second, nullptr, CancelFromQueue));
  // `first` is being cancelled: its routine has been taken, so the queue leaves it for that routine.
  IoSetCancelRoutine(first, nullptr);
  PIRP taken = nullptr;
  KSUtility_IRPQueue_RemoveCancellable(&queue, &taken, nullptr);
  EXPECT_EQ(taken, second);
  EXPECT_EQ(second->CancelRoutine, nullptr) << "disarmed when taken";
  // Skipping `first` left it linked, so its cancel routine can still unlink it. The second Delete
  // returns false because the IRP is no longer there.
  EXPECT_TRUE(KSUtility_IRPQueue_Delete(&queue, first));
  EXPECT_FALSE(KSUtility_IRPQueue_Delete(&queue, first));
  for (PIRP irp : {cancelled, first, second}) IoFreeIrp(irp);
}

TEST_F(KSUtility, TheSpareBufferStackGivesTheLastAddedFirst) {
  KSUtilityEmptyBufferQueue queue;
  KSUtility_EmptyBufferQueue_Initialise(extension_, &queue);
  ASSERT_TRUE(KSUtility_EmptyBufferQueue_Add(extension_, &queue, 1, 2));
  ASSERT_TRUE(KSUtility_EmptyBufferQueue_Add(extension_, &queue, 3, 4));
  EXPECT_EQ(KSUtility_EmptyBufferQueue_Count(extension_, &queue), 2u);
  ULONG a = 0, b = 0;
  KSUtility_EmptyBufferQueue_Remove(extension_, &queue, &a, &b);
  EXPECT_EQ(std::make_pair(a, b), std::make_pair(3ul, 4ul));
  KSUtility_EmptyBufferQueue_Remove(extension_, &queue, &a, &b);
  EXPECT_EQ(std::make_pair(a, b), std::make_pair(1ul, 2ul));
  // a and b still hold 1 and 2 from the last removal, so the zeros show that an empty stack
  // overwrites both outputs.
  KSUtility_EmptyBufferQueue_Remove(extension_, &queue, &a, &b);
  EXPECT_EQ(std::make_pair(a, b), std::make_pair(0ul, 0ul)) << "empty";
}

TEST_F(KSUtility, SmallBlocksAreAtMostTwentyBytesAndContextsRoundTrip) {
  PVOID block = KSUtility_SmallMem_Alloc(extension_, 20);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(KSUtility_SmallMem_Alloc(extension_, 21), nullptr);
  KSUtility_SmallMem_Free(extension_, block);

  KSUtilityContextBlock* context = nullptr;
  KSUtility_Context_Create(&context, extension_, 7, 8, 9);
  ASSERT_NE(context, nullptr);
  DeviceExtension* owner = nullptr;
  ULONG w1 = 0, w2 = 0, w3 = 0;
  KSUtility_Context_Decode(context, &owner, &w1, &w2, &w3);
  EXPECT_EQ(owner, extension_);
  // Gives each word its own decimal digit, 7 + 80 + 900 = 987, so swapped words would change the
  // sum.
  EXPECT_EQ(w1 + w2 * 10 + w3 * 100, 987u);
  EXPECT_EQ(platform::pool::outstanding(KSUTILITY_POOL_TAG).blocks, 0u) << "decoding frees the block";
}

TEST_F(KSUtility, ADeadlineIsReportedPassedAtTheFirstTestAfterIt) {
  KSUtilityTimeOut deadline;
  KSUtility_TimeOut_Set(&deadline, 1000);
  ULONG polls = 0;
  while (!KSUtility_TimeOut_TimedOut(&deadline)) ++polls;
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  // Strictly greater: a clock standing exactly on the deadline has not passed it yet. 1000 ms are
  // 10000000 units, or 2000 sleeps of 5000, hence the bound on polls below.
  EXPECT_GT(now.QuadPart, deadline);
  EXPECT_LE(now.QuadPart, deadline + 5000) << "within one 0.5 ms poll of the deadline";
  EXPECT_GE(polls, 2000u) << "one 0.5 ms sleep per negative answer";
}

}  // namespace
