// Pool accounting by tag, injected failures, lookaside lists.
#include <platform/pool.h>

#include "test_support.h"

using namespace kt;
using platform::pool::tag;

namespace {
constexpr ULONG k_frm = tag("frm ");
constexpr ULONG k_vusb = tag("vUSB");
}  // namespace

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
  EXPECT_EQ(during.bytes, before.bytes + 128);
  bool listed = false;
  for (auto& [t, u] : platform::pool::outstanding_tags()) listed |= t == k_frm && u.blocks == during.blocks;
  EXPECT_TRUE(listed);
  ExFreePoolWithTag(a, k_frm);
  ExFreePool(b);
  auto after = platform::pool::outstanding(k_frm);
  EXPECT_EQ(after.blocks, before.blocks);
  EXPECT_EQ(after.bytes, before.bytes);
}

TEST(Pool, InjectedFailuresSkipThenRefuseByTagAndSource) {
  platform::pool::fail_allocations(k_frm, 2, 1);
  PVOID ok1 = ExAllocatePoolWithTag(NonPagedPool, 8, k_frm);
  PVOID ok2 = ExAllocatePoolWithTag(NonPagedPool, 8, k_frm);
  PVOID other = ExAllocatePoolWithTag(NonPagedPool, 8, k_vusb);
  PVOID refused = ExAllocatePoolWithTag(NonPagedPool, 8, k_frm);
  PVOID ok3 = ExAllocatePoolWithTag(NonPagedPool, 8, k_frm);
  EXPECT_TRUE(ok1 && ok2 && other && ok3);
  EXPECT_EQ(refused, nullptr);
  for (PVOID p : {ok1, ok2, other, ok3}) ExFreePool(p);

  // A lookaside-only failure leaves plain pool of the same tag alone.
  NPAGED_LOOKASIDE_LIST list;
  ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 20, k_vusb, 0);
  platform::pool::fail_allocations(k_vusb, 0, -1, platform::pool::source::lookaside);
  PVOID plain = ExAllocatePoolWithTag(NonPagedPool, 20, k_vusb);
  EXPECT_NE(plain, nullptr);
  EXPECT_EQ(ExAllocateFromNPagedLookasideList(&list), nullptr);
  EXPECT_EQ(ExAllocateFromNPagedLookasideList(&list), nullptr);
  platform::pool::clear_failures();
  PVOID entry = ExAllocateFromNPagedLookasideList(&list);
  EXPECT_NE(entry, nullptr);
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
  EXPECT_EQ(platform::pool::outstanding(k_vusb).blocks, before.blocks);
}

TEST(PoolDeath, MisuseFailsLoudly) {
  kt::use_threadsafe_death_tests();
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
