// Capability containers: the numbers and units, building and copying containers, and what an application's
// MSG_SET does to the source's own container, including the containers an application gets wrong.
#include "capability_containers.h"

#include <win32/global_memory.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

struct Block {
  TW_HANDLE handle;
  explicit Block(TW_HANDLE h) : handle(h) {}
  ~Block() {
    if (handle != nullptr) GlobalFree(handle);
  }
  template <typename T>
  T Read(size_t at) const {
    T value;
    std::memcpy(&value, static_cast<BYTE*>(GlobalLock(handle)) + at, sizeof value);
    GlobalUnlock(handle);
    return value;
  }
};

class ContainerTest : public testing::Test {
 protected:
  void SetUp() override {
    blocks_ = win32::global_memory::LiveBlocks();
    SetCurrentUnit(TWUN_INCHES);
    SetConditionCode(TWCC_SUCCESS);
  }
  void TearDown() override { EXPECT_EQ(win32::global_memory::LiveBlocks(), blocks_) << "a container leaked"; }

  // A UINT16 enumeration of the given items with its current and default index at `index`.
  static TW_CAPABILITY Enumeration(const std::vector<TW_UINT16>& items, TW_UINT32 index) {
    TW_CAPABILITY capability{ICAP_PIXELTYPE, TWON_ENUMERATION,
                             NewEnumeration(TWTY_UINT16, static_cast<TW_UINT32>(items.size()), index)};
    CopyItemList(&capability, items.data());
    return capability;
  }
  static TW_CAPABILITY OneValue(TW_UINT16 itemType, TW_UINT32 value) {
    return TW_CAPABILITY{ICAP_PIXELTYPE, TWON_ONEVALUE, NewOneValue(itemType, value)};
  }

  unsigned blocks_ = 0;
};

TEST_F(ContainerTest, NumbersAndUnitsGiveTheWorkedValues) {
  const TW_FIX32 twoAndAHalf = FloatToFix32(2.5f);
  EXPECT_EQ(twoAndAHalf.Whole, 2);
  EXPECT_EQ(twoAndAHalf.Frac, 32768);
  const TW_FIX32 minusOneAndAHalf = FloatToFix32(-1.5f);
  EXPECT_EQ(minusOneAndAHalf.Whole, -2);
  EXPECT_EQ(minusOneAndAHalf.Frac, 32769);

  EXPECT_FLOAT_EQ(PixelsToUnits(2550), 8.5f);
  SetCurrentUnit(TWUN_CENTIMETERS);
  EXPECT_NEAR(PixelsToUnits(2550), 21.59f, 1e-4);
  SetCurrentUnit(TWUN_PIXELS);
  EXPECT_FLOAT_EQ(PixelsToUnits(2550), 2550.0f);
  SetCurrentUnit(TWUN_INCHES);
  EXPECT_EQ(UnitsToPixels(FloatToFix32(8.5f)), 2550);

  // A stored item is the record's own bytes, so it reads back as the number it holds, negative ones too:
  // -200 stays -200 and is not -199.99998.
  struct Case {
    TW_FIX32 value;
    TW_UINT32 stored;
  };
  const Case cases[] = {{{-200, 0}, 0x0000FF38}, {{200, 0}, 0x000000C8}, {{-2, 32769}, 0x8001FFFE}, {{0, 32768}, 0x80000000}};
  for (const Case& c : cases) {
    EXPECT_EQ(Fix32ToDword(c.value), c.stored) << c.value.Whole;
    TW_FIX32 back = DwordToFix32(c.stored);
    EXPECT_EQ(back.Whole, c.value.Whole);
    EXPECT_EQ(back.Frac, c.value.Frac);
  }
  EXPECT_EQ(Fix32ToPercent(FloatToFix32(1.25f)), 125);
}

TEST_F(ContainerTest, DuplicatesHaveTheSizesOfTheirTypes) {
  Block range(NewRange(TWTY_INT32, 0, 100, 10, 50));
  Block copy(DuplicateContainer(range.handle, TWON_RANGE));
  ASSERT_NE(copy.handle, nullptr);
  EXPECT_EQ(GlobalSize(copy.handle), 22u);
  EXPECT_EQ(copy.Read<TW_UINT32>(offsetof(TW_RANGE, CurrentValue)), 50u);

  Block resolutions(NewEnumeration(TWTY_FIX32, 200, 50));
  Block copied(DuplicateContainer(resolutions.handle, TWON_ENUMERATION));
  ASSERT_NE(copied.handle, nullptr);
  EXPECT_EQ(GlobalSize(copied.handle), 815u);

  EXPECT_EQ(NewRange(TWTY_INT32, 0, 100, 10, 101), nullptr);
  EXPECT_EQ(ConditionCode(), TWCC_BADVALUE);
  win32::global_memory::FailAllocations(1);
  EXPECT_EQ(NewOneValue(TWTY_UINT16, 1), nullptr);
  EXPECT_EQ(ConditionCode(), TWCC_LOWMEMORY);
  EXPECT_EQ(DuplicateContainer(range.handle, 99), nullptr) << "not a container type";
  EXPECT_EQ(ConditionCode(), TWCC_BUMMER);
}

TEST_F(ContainerTest, EnumerationsTakeTheApplicationsValueOrIndex) {
  TW_CAPABILITY source = Enumeration({0, 1, 2, 3}, 0);
  Block own(source.hContainer);

  // An application's enumeration gives its current index, whatever items it listed.
  TW_CAPABILITY offered{ICAP_PIXELTYPE, TWON_ENUMERATION, NewEnumeration(TWTY_UINT16, 2, 1)};
  Block offeredBlock(offered.hContainer);
  ASSERT_TRUE(AreContainersCompatible(&source, &offered));
  ASSERT_TRUE(IsRequestInRange(&source, &offered));
  EXPECT_EQ(ApplyCapabilitySet(&source, &offered), TWRC_SUCCESS);
  EXPECT_EQ(own.Read<TW_UINT32>(offsetof(TW_ENUMERATION, CurrentIndex)), 1u);

  // A one-value names an item: its position becomes the current index.
  TW_CAPABILITY three = OneValue(TWTY_UINT16, 3);
  Block threeBlock(three.hContainer);
  EXPECT_EQ(ApplyCapabilitySet(&source, &three), TWRC_SUCCESS);
  EXPECT_EQ(GetEnumItem(source.hContainer, true), 3u);

  // A value not in the list passes the range check (position 0) and is refused when applied.
  TW_CAPABILITY seven = OneValue(TWTY_UINT16, 7);
  Block sevenBlock(seven.hContainer);
  EXPECT_EQ(FindEnumItem(7, source.hContainer), 0u);
  EXPECT_TRUE(IsRequestInRange(&source, &seven));
  EXPECT_EQ(ApplyCapabilitySet(&source, &seven), TWRC_FAILURE);
  EXPECT_EQ(ConditionCode(), TWCC_BADVALUE);
  EXPECT_EQ(GetEnumItem(source.hContainer, true), 3u) << "unchanged";

  EXPECT_EQ(SetEnumerationCurrent(source.hContainer, 4), 0) << "an index equal to the count";
  EXPECT_EQ(ConditionCode(), TWCC_BADVALUE);
  EXPECT_EQ(ResetCapabilityValue(&source, 0), TWRC_SUCCESS);
  EXPECT_EQ(GetEnumItem(source.hContainer, true), 0u) << "back to the default";

  // Current and default as one-values the application owns.
  TW_CAPABILITY answer{ICAP_PIXELTYPE, 0, nullptr};
  ASSERT_EQ(GetCurrentAsOneValue(&answer, &source), TWRC_SUCCESS);
  Block answerBlock(answer.hContainer);
  EXPECT_EQ(answer.ConType, TWON_ONEVALUE);
  EXPECT_EQ(answerBlock.Read<TW_UINT16>(0), TWTY_UINT16);
  EXPECT_EQ(answerBlock.Read<TW_UINT32>(2), 0u);
}

TEST_F(ContainerTest, RangesLandOnTheirStepsAndOneValuesTakeTheItem) {
  TW_CAPABILITY range{ICAP_BRIGHTNESS, TWON_RANGE, NewRange(TWTY_INT32, static_cast<TW_UINT32>(-50), 50, 10, 0)};
  Block rangeBlock(range.hContainer);
  struct Case {
    TW_INT32 offered;
    TW_INT32 current;
  };
  const Case cases[] = {{37, 30}, {-37, -40}, {50, 50}, {-50, -50}};  // steps counted from the minimum
  for (const Case& c : cases) {
    TW_CAPABILITY value = OneValue(TWTY_INT32, static_cast<TW_UINT32>(c.offered));
    Block valueBlock(value.hContainer);
    ASSERT_TRUE(IsRequestInRange(&range, &value)) << c.offered;
    ASSERT_EQ(ApplyCapabilitySet(&range, &value), TWRC_SUCCESS) << c.offered;
    EXPECT_EQ(rangeBlock.Read<TW_INT32>(offsetof(TW_RANGE, CurrentValue)), c.current) << c.offered;
  }
  TW_CAPABILITY outside = OneValue(TWTY_INT32, 51);
  Block outsideBlock(outside.hContainer);
  EXPECT_FALSE(IsRequestInRange(&range, &outside));

  TW_CAPABILITY stepless{ICAP_BRIGHTNESS, TWON_RANGE, NewRange(TWTY_INT32, 0, 10, 0, 0)};
  Block steplessBlock(stepless.hContainer);
  TW_CAPABILITY five = OneValue(TWTY_INT32, 5);
  Block fiveBlock(five.hContainer);
  EXPECT_EQ(ApplyCapabilitySet(&stepless, &five), TWRC_FAILURE) << "a range without a step";
  EXPECT_EQ(ConditionCode(), TWCC_BADVALUE);

  TW_CAPABILITY count = OneValue(TWTY_INT16, static_cast<TW_UINT32>(-1));
  Block countBlock(count.hContainer);
  TW_CAPABILITY wanted = OneValue(TWTY_INT16, 3);
  Block wantedBlock(wanted.hContainer);
  EXPECT_EQ(ApplyCapabilitySet(&count, &wanted), TWRC_SUCCESS);
  TW_INT16 item = 0;
  ASSERT_EQ(GetOneValue(&item, count.hContainer), 1);
  EXPECT_EQ(item, 3);
  EXPECT_EQ(ResetCapabilityValue(&count, static_cast<TW_UINT32>(-1)), TWRC_SUCCESS);
  ASSERT_EQ(GetOneValue(&item, count.hContainer), 1);
  EXPECT_EQ(item, -1);
}

TEST_F(ContainerTest, ContainersThatClaimMoreThanTheirBlockHoldsAreRefused) {
  // An application's array whose count runs past its block: copying it would read past the block.
  TW_HANDLE lying = GlobalAlloc(GHND, 20);
  auto* bytes = static_cast<BYTE*>(GlobalLock(lying));
  const TW_UINT16 itemType = TWTY_UINT16;
  const TW_UINT32 claimed = 1000;
  std::memcpy(bytes, &itemType, 2);
  std::memcpy(bytes + 2, &claimed, 4);
  GlobalUnlock(lying);
  Block lyingBlock(lying);

  TW_CAPABILITY offered{CAP_SUPPORTEDCAPS, TWON_ARRAY, lying};
  TW_CAPABILITY source{CAP_SUPPORTEDCAPS, TWON_ARRAY, NewArray(TWTY_UINT16, 2)};
  EXPECT_EQ(ApplyCapabilitySet(&source, &offered), TWRC_FAILURE);
  EXPECT_EQ(ConditionCode(), TWCC_BUMMER);
  Block own(source.hContainer);
  EXPECT_EQ(own.Read<TW_UINT32>(offsetof(TW_ARRAY, NumItems)), 2u) << "the source keeps its own";

  EXPECT_EQ(FindEnumItem(5, lying), 0u);
  EXPECT_EQ(GetEnumItem(lying, true), 0u);
  EXPECT_EQ(DuplicateContainer(lying, TWON_ENUMERATION), nullptr);
  TW_CAPABILITY forgotten{ICAP_PIXELTYPE, TWON_ONEVALUE, reinterpret_cast<TW_HANDLE>(0x1234)};
  TW_CAPABILITY enumeration = Enumeration({0, 1}, 0);
  Block enumerationBlock(enumeration.hContainer);
  EXPECT_FALSE(IsRequestInRange(&enumeration, &forgotten)) << "a handle that names no block";
  EXPECT_EQ(ApplyCapabilitySet(&enumeration, &forgotten), TWRC_FAILURE);
}

TEST_F(ContainerTest, ItemsCompareByTheirTypes) {
  struct Case {
    TW_UINT32 a, b;
    TW_UINT16 itemType;
    int order;
  };
  const Case cases[] = {
      {0xFF, 0x01, TWTY_INT8, -1},          {0xFF, 0x01, TWTY_UINT8, 1},
      {0xFFFF, 1, TWTY_INT16, -1},          {0xFFFF, 1, TWTY_UINT16, 1},
      {0xFFFFFFFF, 1, TWTY_INT32, -1},      {0xFFFFFFFF, 1, TWTY_UINT32, 1},
      {Fix32ToDword(FloatToFix32(-0.5f)), Fix32ToDword(FloatToFix32(0.25f)), TWTY_FIX32, -1},
      {1, 2, TWTY_BOOL, 0},                 {1, 2, TWTY_STR32, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(CompareItems(c.a, c.b, c.itemType), c.order) << c.itemType;
  EXPECT_EQ(ItemSize(TWTY_BOOL), 4u);
  EXPECT_EQ(ItemCopySize(TWTY_BOOL), 2u);
  EXPECT_EQ(ItemCopySize(TWTY_STR255), 255u);
  EXPECT_EQ(ItemSize(TWTY_STR255), 256u);
  EXPECT_EQ(ItemCopySize(42), 0u);
}

}  // namespace
