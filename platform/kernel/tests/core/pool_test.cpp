// Pool accounting by tag, injected failures, lookaside lists.
#include <platform/pool.h>
#include <platform/thread.h>

#include <thread>

#include "test_support.h"

using namespace kt;
using platform::pool::tag;

namespace {
// Checks what the pool layer counts, refuses and aborts on, through its own counters and the
// kernel allocation calls. The counters belong to the whole process, so the accounting tests read
// a tag's figures first and compare later readings with that baseline. Failure rules are shared in
// the same way and stay in force until used up or cleared, so a test must not leave one behind.
// Misuse ends the process, so it runs in death-test children.
constexpr ULONG k_frm = tag("frm ");
constexpr ULONG k_vusb = tag("vUSB");
}  // namespace

// The first character is the lowest byte: 'v' 0x76, 'U' 0x55, 'S' 0x53, 'B' 0x42 give 0x42535576,
// which a little-endian memory dump shows as "vUSB".
TEST(Pool, TagsAreBytesInMemoryOrder) {
  EXPECT_EQ(k_vusb, 0x42535576u);
  EXPECT_EQ(POOL_TAG('v', 'U', 'S', 'B'), k_vusb);
  EXPECT_EQ(platform::pool::tag_name(k_vusb), "vUSB");
}

TEST(Pool, OutstandingBytesAndBlocksPerTag) {
  auto before = platform::pool::outstanding(k_frm);
  PVOID a = ExAllocatePoolWithTag(NonPagedPool, 100, k_frm);
  PVOID b = ExAllocatePoolWithTag(PagedPool, 28, k_frm);
  ASSERT_TRUE(a && b);
  EXPECT_EQ((uintptr_t)a % 8, 0u);
  auto during = platform::pool::outstanding(k_frm);
  EXPECT_EQ(during.blocks, before.blocks + 2);
  // 100 + 28 = 128: the requested sizes are counted, without rounding or headers, and paged and
  // nonpaged blocks share the tag's total.
  EXPECT_EQ(during.bytes, before.bytes + 128);
  bool listed = false;
  for (auto& [t, u] : platform::pool::outstanding_tags()) listed |= t == k_frm && u.blocks == during.blocks;
  EXPECT_TRUE(listed);
  ExFreePoolWithTag(a, k_frm);
  // Freed without naming a tag, yet the block must still be taken off k_frm, so the tag has to be
  // remembered with the block.
  ExFreePool(b);
  auto after = platform::pool::outstanding(k_frm);
  EXPECT_EQ(after.blocks, before.blocks);
  EXPECT_EQ(after.bytes, before.bytes);
}

TEST(Pool, InjectedFailuresSkipThenRefuseByTagAndSource) {
  // Skip two matching allocations, then refuse one. ok1 and ok2 use up the skips, the third k_frm
  // request is refused, and ok3 succeeds because the rule is spent.
  platform::pool::fail_allocations(k_frm, 2, 1);
  PVOID ok1 = ExAllocatePoolWithTag(NonPagedPool, 8, k_frm);
  PVOID ok2 = ExAllocatePoolWithTag(NonPagedPool, 8, k_frm);
  // Another tag in between must neither be refused nor use up the rule.
  PVOID other = ExAllocatePoolWithTag(NonPagedPool, 8, k_vusb);
  PVOID refused = ExAllocatePoolWithTag(NonPagedPool, 8, k_frm);
  PVOID ok3 = ExAllocatePoolWithTag(NonPagedPool, 8, k_frm);
  EXPECT_TRUE(ok1 && ok2 && other && ok3);
  EXPECT_EQ(refused, nullptr);
  for (PVOID p : {ok1, ok2, other, ok3}) ExFreePool(p);

  // A lookaside-only failure leaves plain pool of the same tag alone.
  NPAGED_LOOKASIDE_LIST list;
  ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 20, k_vusb, 0);
  // Skip none and refuse without a limit (-1), so both list allocations below fail; only
  // clear_failures ends such a rule.
  platform::pool::fail_allocations(k_vusb, 0, -1, platform::pool::source::lookaside);
  PVOID plain = ExAllocatePoolWithTag(NonPagedPool, 20, k_vusb);
  EXPECT_NE(plain, nullptr);
  EXPECT_EQ(ExAllocateFromNPagedLookasideList(&list), nullptr);
  EXPECT_EQ(ExAllocateFromNPagedLookasideList(&list), nullptr);
  platform::pool::clear_failures();
  PVOID entry = ExAllocateFromNPagedLookasideList(&list);
  EXPECT_NE(entry, nullptr);
  // The entry has to go back before the list is deleted, because deleting a list with entries
  // still out aborts the process.
  ExFreeToNPagedLookasideList(&list, entry);
  ExFreePool(plain);
  ExDeleteNPagedLookasideList(&list);
}

TEST(Pool, LookasideEntriesAreAccountedUnderTheListTag) {
  auto before = platform::pool::outstanding(k_vusb);
  NPAGED_LOOKASIDE_LIST list;
  ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 20, k_vusb, 0);
  PVOID e[3];
  for (auto& p : e) p = ExAllocateFromNPagedLookasideList(&list);
  EXPECT_EQ(platform::pool::outstanding(k_vusb).blocks, before.blocks + 3);
  // Taken and returned at DISPATCH_LEVEL.
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  for (auto& p : e) ExFreeToNPagedLookasideList(&list, p);
  KeLowerIrql(old);
  ExDeleteNPagedLookasideList(&list);
  // Read only after the list is deleted, so the result does not depend on whether returned entries
  // were cached in the list or freed at once.
  EXPECT_EQ(platform::pool::outstanding(k_vusb).blocks, before.blocks);
}

// The kernel's own objects leave its tags as soon as they are gone, so that a machine's shutdown can leave no
// pool at all: a freed IRP (kept a while, poisoned, so that a late use is still caught), a thread joined and
// released, a system thread waited for and dereferenced. The object of a host thread the kernel did not start
// outlives any machine and is not pool.
TEST(Pool, KernelObjectsLeaveTheirTagsWhenGone) {
  const ULONG k_irp = tag("Irp "), k_thread = tag("Thre");
  const uint32_t irps = platform::pool::outstanding(k_irp).blocks;
  const uint32_t threads = platform::pool::outstanding(k_thread).blocks;
  const uint32_t live_irps = platform::pool::irps_outstanding();
  // Negative means relative, in 100 ns units: 100,000,000 units are ten seconds.
  const int64_t ten_seconds = -100'000'000;

  PIRP irp = IoAllocateIrp(2, FALSE);
  ASSERT_NE(irp, nullptr);
  EXPECT_EQ(platform::pool::outstanding(k_irp).blocks, irps + 1);
  IoFreeIrp(irp);
  EXPECT_EQ(platform::pool::outstanding(k_irp).blocks, irps);
  EXPECT_EQ(platform::pool::irps_outstanding(), live_irps);

  // Repeated: the ending thread must drop its own reference before its joiner can go on.
  for (int i = 0; i < 20; ++i) {
    PKTHREAD thread = platform::start_thread([] {});
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(platform::join_thread(thread, &ten_seconds));
    platform::release_thread(thread);
    // An assertion that stops the test, since a thread object left behind once would shift the
    // count for every later round.
    ASSERT_EQ(platform::pool::outstanding(k_thread).blocks, threads) << "thread " << i;
  }

  HANDLE handle = nullptr;
  ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                 [](PVOID) NTAPI { PsTerminateSystemThread(STATUS_SUCCESS); }, nullptr),
            STATUS_SUCCESS);
  PVOID system_thread = nullptr;
  // The wait below needs an object pointer, not a handle. The reference is taken before the handle
  // is closed, so it alone keeps the thread object alive until ObDereferenceObject.
  ASSERT_EQ(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, nullptr, KernelMode, &system_thread, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
  LARGE_INTEGER timeout;
  timeout.QuadPart = ten_seconds;
  EXPECT_EQ(KeWaitForSingleObject(system_thread, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);
  ObDereferenceObject(system_thread);
  EXPECT_EQ(platform::pool::outstanding(k_thread).blocks, threads);

  std::thread host([] { EXPECT_NE(KeGetCurrentThread(), nullptr); });
  host.join();
  EXPECT_EQ(platform::pool::outstanding(k_thread).blocks, threads);
}

TEST(PoolDeath, MisuseFailsLoudly) {
  kt::use_threadsafe_death_tests();
  // Each statement runs in a child process, so its leaks and broken state do not reach the tests
  // that follow; the text is a pattern matched against what the child prints.
  EXPECT_DEATH(
      {
        NPAGED_LOOKASIDE_LIST list;
        ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 20, k_vusb, 0);
        ExAllocateFromNPagedLookasideList(&list);
        ExDeleteNPagedLookasideList(&list);
      },
      "'vUSB' deleted with 1 entries still out");
  EXPECT_DEATH(
      {
        PVOID p = ExAllocatePoolWithTag(NonPagedPool, 8, k_frm);
        ExFreePool(p);
        ExFreePool(p);
      },
      "not a live pool block");
  EXPECT_DEATH(ExFreePoolWithTag(ExAllocatePoolWithTag(NonPagedPool, 8, k_frm), k_vusb),
               "has tag 'frm ', freed with 'vUSB'");
  // Due in 10,000,000 units, one second, so the timer is still pending when the block that holds
  // it is freed.
  EXPECT_DEATH(
      {
        auto* e = (PKEVENT)ExAllocatePoolWithTag(NonPagedPool, sizeof(KTIMER), k_frm);
        KeInitializeTimer((PKTIMER)e);
        LARGE_INTEGER due;
        due.QuadPart = -10000000;
        KeSetTimer((PKTIMER)e, due, nullptr);
        ExFreePool(e);
      },
      "timer .* still set");
}
