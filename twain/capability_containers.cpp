// Capability containers in global memory, laid out as the protocol's records: reading and writing them goes
// through offsets into a locked block, each access checked against the block's size, since an application's
// container says its own item count and may lie.
#include "capability_containers.h"

#include <win32/global_memory.h>

#include <cstddef>
#include <cstring>

namespace {

// Failures write it. Building a container, ApplyCapabilitySet and ResetCapabilityValue clear it on
// success, but the small setters such as SetOneValue leave an older code standing.
TW_UINT16 conditionCode = TWCC_SUCCESS;
// Shared by the conversions of sizes, frames and resolutions. Changing it converts nothing already
// stored; a resolution list has to be rewritten with ConvertResolutionList.
TW_UINT16 currentUnit = TWUN_INCHES;

// Offsets within the container records.
constexpr size_t kItemTypeAt = 0;
constexpr size_t kOneValueItemAt = offsetof(TW_ONEVALUE, Item);
// Serves enumerations too, since their record begins with the same two fields as an array's.
constexpr size_t kCountAt = offsetof(TW_ARRAY, NumItems);
constexpr size_t kArrayItemsAt = offsetof(TW_ARRAY, ItemList);
constexpr size_t kCurrentIndexAt = offsetof(TW_ENUMERATION, CurrentIndex);
constexpr size_t kDefaultIndexAt = offsetof(TW_ENUMERATION, DefaultIndex);
// Doubles as the size of an enumeration's fixed part in the checks further down.
constexpr size_t kEnumerationItemsAt = offsetof(TW_ENUMERATION, ItemList);
constexpr size_t kMinimumAt = offsetof(TW_RANGE, MinValue);
constexpr size_t kMaximumAt = offsetof(TW_RANGE, MaxValue);
constexpr size_t kStepAt = offsetof(TW_RANGE, StepSize);
constexpr size_t kRangeDefaultAt = offsetof(TW_RANGE, DefaultValue);
constexpr size_t kRangeCurrentAt = offsetof(TW_RANGE, CurrentValue);
constexpr size_t kRangeSize = sizeof(TW_RANGE);
constexpr size_t kOneValueSize = sizeof(TW_ONEVALUE);

// Returns 0 so that a function answering 1 or 0 can record the reason and fail in one statement.
int Fail(TW_UINT16 code) {
  conditionCode = code;
  return 0;
}

// A container locked for the length of one operation.
class Locked {
 public:
  // Initialisation follows the order in which the members are declared, and size_ depends on
  // bytes_, so that order must stay. A null or unlockable handle leaves size 0, and the accessors
  // then find no room.
  explicit Locked(TW_HANDLE container)
      : container_(container),
        bytes_(container != nullptr ? static_cast<BYTE*>(GlobalLock(container)) : nullptr),
        size_(bytes_ != nullptr ? GlobalSize(container) : 0) {}
  ~Locked() {
    if (bytes_ != nullptr) GlobalUnlock(container_);
  }
  // A copy would unlock the same handle a second time.
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  bool ok() const { return bytes_ != nullptr; }
  BYTE* bytes() const { return bytes_; }
  // True when `count` bytes at `at` lie inside the block.
  bool Holds(uint64_t at, uint64_t count) const { return bytes_ != nullptr && at + count <= size_; }

  // Gives 0 outside the block, the same as a stored zero, so callers that must tell the two apart
  // ask Holds first. memcpy is used because a field may lie at an unaligned address.
  TW_UINT16 U16(size_t at) const {
    TW_UINT16 value = 0;
    if (Holds(at, 2)) std::memcpy(&value, bytes_ + at, 2);
    return value;
  }
  TW_UINT32 U32(size_t at) const {
    TW_UINT32 value = 0;
    if (Holds(at, 4)) std::memcpy(&value, bytes_ + at, 4);
    return value;
  }
  // A write that does not fit is dropped without a report; the setters check the size beforehand
  // so that they can fail.
  void Put16(size_t at, TW_UINT16 value) {
    if (Holds(at, 2)) std::memcpy(bytes_ + at, &value, 2);
  }
  void Put32(size_t at, TW_UINT32 value) {
    if (Holds(at, 4)) std::memcpy(bytes_ + at, &value, 4);
  }
  TW_UINT16 ItemType() const { return U16(kItemTypeAt); }

 private:
  TW_HANDLE container_;
  BYTE* bytes_;
  SIZE_T size_;
};

// An item read as a 32-bit value: signed types sign-extended, unsigned ones zero-extended, 32-bit types and
// TW_FIX32 as they are, every other type 0.
TW_UINT32 ReadItem(const BYTE* item, TW_UINT16 itemType) {
  // The caller makes sure the item's bytes lie in the block. A 16-bit -1 becomes 0xFFFFFFFF, while
  // an unsigned 65535 stays 0x0000FFFF.
  switch (itemType) {
    case TWTY_INT8: return static_cast<TW_UINT32>(static_cast<TW_INT32>(static_cast<TW_INT8>(item[0])));
    case TWTY_UINT8: return item[0];
    case TWTY_INT16: {
      TW_INT16 value;
      std::memcpy(&value, item, 2);
      return static_cast<TW_UINT32>(static_cast<TW_INT32>(value));
    }
    case TWTY_UINT16: {
      TW_UINT16 value;
      std::memcpy(&value, item, 2);
      return value;
    }
    case TWTY_INT32:
    case TWTY_UINT32:
    case TWTY_FIX32: {
      TW_UINT32 value;
      std::memcpy(&value, item, 4);
      return value;
    }
    default:
      return 0;
  }
}

// Decides how ApplyCapabilitySet widens a range's value, minimum and step to 64 bits.
bool IsSigned(TW_UINT16 itemType) {
  return itemType == TWTY_INT8 || itemType == TWTY_INT16 || itemType == TWTY_INT32;
}

// The item list of an array or enumeration, when the block holds every item it claims.
const BYTE* ItemList(const Locked& block, TW_UINT16 containerType, TW_UINT32* count) {
  const size_t at = containerType == TWON_ARRAY ? kArrayItemsAt : kEnumerationItemsAt;
  *count = block.U32(kCountAt);
  // The product is formed in 64 bits: 0x80000000 items of two bytes would wrap to 0 in 32 bits and
  // pass. `count` is set even when the answer is null, so callers test the pointer.
  if (!block.Holds(at, uint64_t{*count} * ItemSize(block.ItemType()))) return nullptr;
  return block.bytes() + at;
}

// The size a container of the given type needs for what it holds; 0 for a type this source does not know.
uint64_t NeededSize(const Locked& block, TW_UINT16 containerType) {
  // The 7 and 15 have to stay equal to the fixed parts in NewArray and NewEnumeration, so that a
  // container built here passes the check in DuplicateContainer. An enumeration of four 16-bit
  // items needs 4 * 2 + 15 = 23 bytes.
  switch (containerType) {
    case TWON_ONEVALUE: return kOneValueSize;
    case TWON_RANGE: return kRangeSize;
    case TWON_ARRAY: return uint64_t{block.U32(kCountAt)} * ItemSize(block.ItemType()) + 7;
    case TWON_ENUMERATION: return uint64_t{block.U32(kCountAt)} * ItemSize(block.ItemType()) + 15;
    default: return 0;
  }
}

// A new zeroed container of `size` bytes, filled by `fill` while locked; NULL with TWCC_LOWMEMORY when it cannot be
// had, or TWCC_BUMMER (and freed again) when it cannot be locked, so that no container is left half-built.
template <typename Fill>
TW_HANDLE BuildContainer(uint64_t size, Fill fill) {
  // The limit is tested in 64 bits, before the cast could cut a huge size down to a small one in a
  // 32-bit build. GHND gives zeroed memory, so whatever `fill` leaves out reads as 0.
  TW_HANDLE container = size <= 0x7FFFFFFF ? GlobalAlloc(GHND, static_cast<SIZE_T>(size)) : nullptr;
  if (container == nullptr) {
    Fail(TWCC_LOWMEMORY);
    return nullptr;
  }
  {
    // Has a scope of its own, so that the block is unlocked before the handle is handed out.
    Locked block(container);
    if (!block.ok()) {
      GlobalFree(container);
      Fail(TWCC_BUMMER);
      return nullptr;
    }
    fill(block);
  }
  conditionCode = TWCC_SUCCESS;
  return container;
}

// The value an application's one-value or range offers.
bool OfferedValue(const Locked& application, TW_UINT16 containerType, TW_UINT32* value) {
  if (containerType == TWON_ONEVALUE && application.Holds(0, kOneValueSize)) {
    *value = ReadItem(application.bytes() + kOneValueItemAt, application.ItemType());
    return true;
  }
  // A range offers its current value, a 32-bit field whatever the item type, so it is not read
  // through ReadItem.
  if (containerType == TWON_RANGE && application.Holds(0, kRangeSize)) {
    *value = application.U32(kRangeCurrentAt);
    return true;
  }
  return false;
}

}  // namespace

TW_UINT16 ConditionCode() { return conditionCode; }
void SetConditionCode(TW_UINT16 code) { conditionCode = code; }

// ---- Numbers and units ----------------------------------------------------------------------------------------

TW_FIX32 FloatToFix32(float value) {
  // Adding 0.5 before the cast rounds values from 0 up to the nearest 1/65536. 1.5 becomes 98304,
  // split into Whole 1 and Frac 32768. The value must stay below 32768 to fit Whole.
  const TW_INT32 v = static_cast<TW_INT32>(value * 65536.0f + 0.5f);
  TW_FIX32 fix;
  fix.Whole = static_cast<TW_INT16>(v >> 16);
  fix.Frac = static_cast<TW_UINT16>(v & 0xFFFF);
  return fix;
}

// Frac counts upwards from Whole for negative numbers too: -1.5 is Whole -2 with Frac 32768.
float Fix32ToFloat(TW_FIX32 value) { return static_cast<float>(value.Whole) + static_cast<float>(value.Frac) / 65536.0f; }

TW_UINT32 Fix32ToDword(TW_FIX32 value) {
  // Whole goes to the low word and Frac to the high one, as the structure lies in little-endian
  // memory, so Put32 can store the result. 1.5 becomes 0x80000001.
  return TW_UINT32{value.Frac} << 16 | static_cast<TW_UINT16>(value.Whole);
}

TW_FIX32 DwordToFix32(TW_UINT32 value) {
  TW_FIX32 fix;
  fix.Whole = static_cast<TW_INT16>(value & 0xFFFF);
  fix.Frac = static_cast<TW_UINT16>(value >> 16);
  return fix;
}

TW_UINT16 CurrentUnit() { return currentUnit; }
void SetCurrentUnit(TW_UINT16 unit) { currentUnit = unit; }

float PixelsToUnits(TW_UINT16 pixels) {
  switch (currentUnit) {
    case TWUN_INCHES: return pixels / kPixelsPerInch;
    case TWUN_CENTIMETERS: return pixels * 2.54f / kPixelsPerInch;
    // TWUN_PIXELS and the units not listed above pass unchanged.
    default: return pixels;
  }
}

// The casts drop the fraction of a pixel instead of rounding it.
TW_INT32 UnitsToPixels(TW_FIX32 value) {
  const float units = Fix32ToFloat(value);
  switch (currentUnit) {
    case TWUN_INCHES: return static_cast<TW_INT32>(units * kPixelsPerInch);
    case TWUN_CENTIMETERS: return static_cast<TW_INT32>(units / 2.54f * kPixelsPerInch);
    default: return static_cast<TW_INT32>(units);
  }
}

TW_FRAME FrameFromPixels(TW_UINT16 left, TW_UINT16 top, TW_UINT16 right, TW_UINT16 bottom) {
  TW_FRAME frame;
  frame.Left = FloatToFix32(PixelsToUnits(left));
  frame.Top = FloatToFix32(PixelsToUnits(top));
  frame.Right = FloatToFix32(PixelsToUnits(right));
  frame.Bottom = FloatToFix32(PixelsToUnits(bottom));
  return frame;
}

// The results are narrowed to 16 bits, so the edges have to come to 0 to 65535 pixels in the
// current unit.
void FrameToPixels(const TW_FRAME& frame, TW_UINT16* left, TW_UINT16* top, TW_UINT16* right, TW_UINT16* bottom) {
  *left = static_cast<TW_UINT16>(UnitsToPixels(frame.Left));
  *top = static_cast<TW_UINT16>(UnitsToPixels(frame.Top));
  *right = static_cast<TW_UINT16>(UnitsToPixels(frame.Right));
  *bottom = static_cast<TW_UINT16>(UnitsToPixels(frame.Bottom));
}

void ResolutionToUnits(TW_FIX32* value) {
  // 600 dots per inch become about 236.22 per centimetre. Under TWUN_PIXELS the value is 1
  // whatever it was before, and inches need no change.
  if (currentUnit == TWUN_CENTIMETERS) {
    *value = FloatToFix32(Fix32ToFloat(*value) / 2.54f);
  } else if (currentUnit == TWUN_PIXELS) {
    *value = FloatToFix32(1.0f);
  }
}

float ResolutionToDpi(TW_FIX32 value) {
  switch (currentUnit) {
    case TWUN_CENTIMETERS: return Fix32ToFloat(value) * 2.54f;
    // The stored 1 no longer tells the resolution it came from, so a fixed one is answered.
    case TWUN_PIXELS: return kPixelsPerInch;
    default: return Fix32ToFloat(value);
  }
}

// Truncates, so it relies on scalings lying at or just above their hundredth, as MakeScalings
// rounds them.
TW_INT32 Fix32ToPercent(TW_FIX32 value) { return static_cast<TW_INT32>(Fix32ToFloat(value) * 100.0f); }

int ConvertResolutionList(const TW_CAPABILITY* capability, const TW_FIX32* dotsPerInch) {
  // Converts a local copy, so the table stays in dots per inch for the next change of unit. The
  // container must be a TW_FIX32 list of at most kResolutionCount items, as CopyItemList reads as
  // many as it claims.
  TW_FIX32 converted[kResolutionCount];
  for (TW_UINT32 i = 0; i < kResolutionCount; ++i) {
    converted[i] = dotsPerInch[i];
    ResolutionToUnits(&converted[i]);
  }
  return CopyItemList(capability, converted);
}

// ---- Containers -----------------------------------------------------------------------------------------------

TW_UINT32 ItemSize(TW_UINT16 itemType) {
  // This is the distance from one item to the next, ItemCopySize the bytes moved in or out of a
  // slot. They differ for TWTY_BOOL, with a distance of 4 and 2 bytes moved.
  switch (itemType) {
    case TWTY_INT8: case TWTY_UINT8: return 1;
    case TWTY_INT16: case TWTY_UINT16: return 2;
    case TWTY_FRAME: return sizeof(TW_FRAME);
    case TWTY_STR32: return sizeof(TW_STR32);
    case TWTY_STR64: return sizeof(TW_STR64);
    case TWTY_STR128: return sizeof(TW_STR128);
    case TWTY_STR255: return sizeof(TW_STR255);
    default: return 4;  // 32-bit numbers, TW_BOOL and TW_FIX32; unknown types too
  }
}

TW_UINT32 ItemCopySize(TW_UINT16 itemType) {
  switch (itemType) {
    case TWTY_INT8: case TWTY_UINT8: return 1;
    case TWTY_INT16: case TWTY_UINT16: case TWTY_BOOL: return 2;
    case TWTY_INT32: case TWTY_UINT32: case TWTY_FIX32: return 4;
    case TWTY_FRAME: return sizeof(TW_FRAME);
    case TWTY_STR32: return 32;
    case TWTY_STR64: return 64;
    case TWTY_STR128: return 128;
    case TWTY_STR255: return 255;
    // An unknown type has no copy size; callers treat the 0 as a failure.
    default: return 0;
  }
}

TW_HANDLE NewOneValue(TW_UINT16 itemType, TW_UINT32 value) {
  return BuildContainer(uint64_t{ItemSize(itemType)} + 6, [&](Locked& block) {
    block.Put16(kItemTypeAt, itemType);
    // Four bytes are written whatever the type. In little-endian order a shorter type finds its
    // value in the first of them, where ReadItem looks.
    block.Put32(kOneValueItemAt, value);
  });
}

namespace {
TW_HANDLE NewList(TW_UINT16 itemType, TW_UINT32 count, uint64_t fixedPart, TW_UINT32 index, bool enumeration) {
  // The items stay zero until they are filled in separately. A huge count gives a huge 64-bit
  // size, which BuildContainer refuses.
  return BuildContainer(uint64_t{count} * ItemSize(itemType) + fixedPart, [&](Locked& block) {
    block.Put16(kItemTypeAt, itemType);
    block.Put32(kCountAt, count);
    if (enumeration) {
      // Current and default start out equal; setters move the current index, and
      // ResetEnumerationCurrent brings it back to the default.
      block.Put32(kCurrentIndexAt, index);
      block.Put32(kDefaultIndexAt, index);
    }
  });
}
}  // namespace

TW_HANDLE NewArray(TW_UINT16 itemType, TW_UINT32 count) { return NewList(itemType, count, 7, 0, false); }

// `index` has to be below `count`. It is stored unchecked, and GetEnumItem answers 0 for one
// beyond the list.
TW_HANDLE NewEnumeration(TW_UINT16 itemType, TW_UINT32 count, TW_UINT32 index) {
  return NewList(itemType, count, 15, index, true);
}

TW_HANDLE NewRange(TW_UINT16 itemType, TW_UINT32 minimum, TW_UINT32 maximum, TW_UINT32 step, TW_UINT32 defaultValue) {
  // Both ends belong to the range, and the test comes before memory is taken. The step is stored
  // as given; a step of 0 makes ApplyCapabilitySet refuse.
  if (!IsInRange(defaultValue, minimum, maximum, itemType)) {
    Fail(TWCC_BADVALUE);
    return nullptr;
  }
  return BuildContainer(kRangeSize, [&](Locked& block) {
    block.Put16(kItemTypeAt, itemType);
    block.Put32(kMinimumAt, minimum);
    block.Put32(kMaximumAt, maximum);
    block.Put32(kStepAt, step);
    block.Put32(kRangeDefaultAt, defaultValue);
    block.Put32(kRangeCurrentAt, defaultValue);
  });
}

int SetOneValue(TW_HANDLE container, TW_UINT32 value) {
  Locked block(container);
  // Asks for the whole record, because the write covers all 32 bits of the item whatever its type.
  if (!block.Holds(0, kOneValueSize)) return Fail(TWCC_BUMMER);
  block.Put32(kOneValueItemAt, value);
  return 1;
}

int GetOneValue(void* destination, TW_HANDLE container) {
  Locked block(container);
  if (!block.ok()) return Fail(TWCC_BUMMER);
  const TW_UINT32 bytes = ItemCopySize(block.ItemType());
  // `destination` needs room for ItemCopySize bytes, up to 255 for the longest string type.
  if (bytes == 0 || !block.Holds(kOneValueItemAt, bytes)) return Fail(TWCC_BUMMER);
  std::memcpy(destination, block.bytes() + kOneValueItemAt, bytes);
  return 1;
}

int SetArrayItem(TW_HANDLE container, TW_UINT32 index, const void* source) {
  Locked block(container);
  if (!block.ok()) return Fail(TWCC_BUMMER);
  const TW_UINT16 itemType = block.ItemType();
  const TW_UINT32 bytes = ItemCopySize(itemType);
  // Computed in 64 bits, so a large index cannot wrap round to a position inside the block.
  const uint64_t at = kArrayItemsAt + uint64_t{index} * ItemSize(itemType);
  // Both limits count, the claimed number of items and the real size of the block, since the claim
  // may exceed it.
  if (index >= block.U32(kCountAt) || bytes == 0 || !block.Holds(at, bytes)) return Fail(TWCC_BADVALUE);
  std::memcpy(block.bytes() + at, source, bytes);
  return 1;
}

int GetEnumerationItem(TW_HANDLE container, TW_UINT32 index, void* destination) {
  Locked block(container);
  if (!block.ok()) return Fail(TWCC_BUMMER);
  const TW_UINT16 itemType = block.ItemType();
  const TW_UINT32 bytes = ItemCopySize(itemType);
  const uint64_t at = kEnumerationItemsAt + uint64_t{index} * ItemSize(itemType);
  // An index past the list or an item type without a copy size gives TWCC_BADVALUE, a container
  // that cannot be locked TWCC_BUMMER; `destination` is not written in either case.
  if (index >= block.U32(kCountAt) || bytes == 0 || !block.Holds(at, bytes)) return Fail(TWCC_BADVALUE);
  std::memcpy(destination, block.bytes() + at, bytes);
  return 1;
}

int SetEnumerationCurrent(TW_HANDLE container, TW_UINT32 index) {
  Locked block(container);
  if (!block.Holds(0, kEnumerationItemsAt)) return Fail(TWCC_BUMMER);
  // Indexes start at 0: with four items 3 is the last accepted, and 4 leaves the old selection in
  // place.
  if (index >= block.U32(kCountAt)) return Fail(TWCC_BADVALUE);
  block.Put32(kCurrentIndexAt, index);
  return 1;
}

int ResetEnumerationCurrent(TW_HANDLE container) {
  Locked block(container);
  if (!block.Holds(0, kEnumerationItemsAt)) return Fail(TWCC_BUMMER);
  block.Put32(kCurrentIndexAt, block.U32(kDefaultIndexAt));
  return 1;
}

int SetRangeCurrent(TW_HANDLE container, TW_UINT32 value) {
  Locked block(container);
  if (!block.Holds(0, kRangeSize)) return Fail(TWCC_BUMMER);
  // Compared in the item type, so a 16-bit -5 is below 0 although its 32-bit pattern is larger. A
  // value between two steps is stored as it is; fitting it to a step is left to
  // ApplyCapabilitySet.
  if (!IsInRange(value, block.U32(kMinimumAt), block.U32(kMaximumAt), block.ItemType())) return Fail(TWCC_BADVALUE);
  block.Put32(kRangeCurrentAt, value);
  return 1;
}

int ResetRangeCurrent(TW_HANDLE container) {
  Locked block(container);
  if (!block.Holds(0, kRangeSize)) return Fail(TWCC_BUMMER);
  block.Put32(kRangeCurrentAt, block.U32(kRangeDefaultAt));
  return 1;
}

int CopyItemList(const TW_CAPABILITY* capability, const void* items) {
  if (capability->ConType != TWON_ARRAY && capability->ConType != TWON_ENUMERATION) return Fail(TWCC_BUMMER);
  Locked block(capability->hContainer);
  TW_UINT32 count = 0;
  const BYTE* list = ItemList(block, capability->ConType, &count);
  if (list == nullptr) return Fail(TWCC_BUMMER);
  // The amount comes from the container, so `items` must hold at least that many, spaced by
  // ItemSize. Casting const away is allowed, because the pointer leads into the writable locked
  // block.
  std::memcpy(const_cast<BYTE*>(list), items, size_t{count} * ItemSize(block.ItemType()));
  return 1;
}

void CopyBytes(void* destination, const void* source, TW_UINT32 count) { std::memcpy(destination, source, count); }

TW_HANDLE DuplicateContainer(TW_HANDLE container, TW_UINT16 containerType) {
  Locked block(container);
  const uint64_t size = block.ok() ? NeededSize(block, containerType) : 0;
  // A container that claims more items than its block holds fails here, before anything is copied.
  if (size == 0 || !block.Holds(0, size)) {
    Fail(TWCC_BUMMER);
    return nullptr;
  }
  // The source stays locked while the copy is filled. The copy gets the computed size, so spare
  // bytes at the end of the source block are left out.
  return BuildContainer(size, [&](Locked& copy) { std::memcpy(copy.bytes(), block.bytes(), static_cast<size_t>(size)); });
}

TW_UINT16 CopyCapabilityToApp(pTW_CAPABILITY application, const TW_CAPABILITY* source) {
  TW_HANDLE copy = DuplicateContainer(source->hContainer, source->ConType);
  // On failure the application keeps its fields. On success the copy is the application's, and the
  // source keeps its own container.
  if (copy == nullptr) return TWRC_FAILURE;
  application->ConType = source->ConType;
  application->hContainer = copy;
  return TWRC_SUCCESS;
}

TW_UINT32 GetEnumItem(TW_HANDLE enumeration, bool current) {
  Locked block(enumeration);
  TW_UINT32 count = 0;
  const BYTE* list = ItemList(block, TWON_ENUMERATION, &count);
  const TW_UINT32 index = block.U32(current ? kCurrentIndexAt : kDefaultIndexAt);
  // 0 stands for a missing container, a list that overruns its block and an index beyond the list,
  // but also for a stored zero; a caller cannot tell them apart.
  if (list == nullptr || index >= count) return 0;
  return ReadItem(list + size_t{index} * ItemSize(block.ItemType()), block.ItemType());
}

namespace {
TW_UINT16 AsOneValue(pTW_CAPABILITY application, const TW_CAPABILITY* source, bool current) {
  TW_UINT16 itemType = 0;
  TW_UINT32 value = 0;
  {
    // Released before GetEnumItem takes its own lock: an enumeration needs this one just for the
    // item type, a range for its value too.
    Locked block(source->hContainer);
    if (!block.ok()) {
      Fail(TWCC_BUMMER);
      return TWRC_FAILURE;
    }
    itemType = block.ItemType();
    if (source->ConType == TWON_RANGE && block.Holds(0, kRangeSize)) {
      value = block.U32(current ? kRangeCurrentAt : kRangeDefaultAt);
    } else if (source->ConType != TWON_ENUMERATION) {
      // Reached by one-values and arrays, and also by a range whose block is too short for its
      // record.
      Fail(TWCC_BUMMER);
      return TWRC_FAILURE;
    }
  }
  if (source->ConType == TWON_ENUMERATION) value = GetEnumItem(source->hContainer, current);
  TW_HANDLE oneValue = NewOneValue(itemType, value);
  if (oneValue == nullptr) return TWRC_FAILURE;
  application->ConType = TWON_ONEVALUE;
  application->hContainer = oneValue;
  return TWRC_SUCCESS;
}
}  // namespace

TW_UINT16 GetCurrentAsOneValue(pTW_CAPABILITY application, const TW_CAPABILITY* source) {
  return AsOneValue(application, source, true);
}

TW_UINT16 GetDefaultAsOneValue(pTW_CAPABILITY application, const TW_CAPABILITY* source) {
  return AsOneValue(application, source, false);
}

TW_UINT32 FindItemIndex(TW_UINT32 value, const void* items, TW_UINT16 itemType, TW_UINT32 count) {
  const BYTE* item = static_cast<const BYTE*>(items);
  for (TW_UINT32 i = 0; i < count; ++i, item += ItemSize(itemType)) {
    // Position plus one leaves 0 for not found: 2 in the list 0, 1, 2, 3 gives 3. Among duplicates
    // the first match wins.
    if (CompareItems(value, ReadItem(item, itemType), itemType) == 0) return i + 1;
  }
  return 0;
}

TW_UINT32 FindEnumItem(TW_UINT32 value, TW_HANDLE enumeration) {
  // Stays locked for the whole search, because `list` points into the block.
  Locked block(enumeration);
  TW_UINT32 count = 0;
  const BYTE* list = ItemList(block, TWON_ENUMERATION, &count);
  return list != nullptr ? FindItemIndex(value, list, block.ItemType(), count) : 0;
}

int CompareItems(TW_UINT32 a, TW_UINT32 b, TW_UINT16 itemType) {
  auto order = [](auto x, auto y) { return x > y ? 1 : x < y ? -1 : 0; };
  switch (itemType) {
    // Narrowing both sides to the item type ignores the upper bits, so it does not matter how a
    // value was widened.
    case TWTY_INT8: return order(static_cast<TW_INT8>(a), static_cast<TW_INT8>(b));
    case TWTY_UINT8: return order(static_cast<TW_UINT8>(a), static_cast<TW_UINT8>(b));
    case TWTY_INT16: return order(static_cast<TW_INT16>(a), static_cast<TW_INT16>(b));
    case TWTY_UINT16: return order(static_cast<TW_UINT16>(a), static_cast<TW_UINT16>(b));
    case TWTY_INT32: return order(static_cast<TW_INT32>(a), static_cast<TW_INT32>(b));
    case TWTY_UINT32: return order(a, b);
    // Packed, 1.5 is 0x80000001 and 2.0 is 0x00000002, so comparing the integers would reverse
    // their order.
    case TWTY_FIX32: return order(Fix32ToFloat(DwordToFix32(a)), Fix32ToFloat(DwordToFix32(b)));
    default: return 0;
  }
}

bool IsInRange(TW_UINT32 value, TW_UINT32 minimum, TW_UINT32 maximum, TW_UINT16 itemType) {
  return CompareItems(value, minimum, itemType) >= 0 && CompareItems(value, maximum, itemType) <= 0;
}

bool AreContainersCompatible(const TW_CAPABILITY* source, const TW_CAPABILITY* application) {
  // Of the four known kinds, an enumeration or a range accepts a one-value or its own kind, a
  // one-value or an array just its own kind.
  switch (source->ConType) {
    case TWON_ARRAY: return application->ConType == TWON_ARRAY;
    case TWON_ENUMERATION: return application->ConType != TWON_ARRAY && application->ConType != TWON_RANGE;
    case TWON_ONEVALUE: return application->ConType == TWON_ONEVALUE;
    case TWON_RANGE: return application->ConType != TWON_ARRAY && application->ConType != TWON_ENUMERATION;
    default: return true;
  }
}

bool IsValueAllowed(TW_UINT32 value, const TW_CAPABILITY* source) {
  Locked block(source->hContainer);
  switch (source->ConType) {
    case TWON_ENUMERATION: return block.Holds(0, kEnumerationItemsAt) && value <= block.U32(kCountAt);
    case TWON_RANGE:
      return block.Holds(0, kRangeSize) &&
             IsInRange(value, block.U32(kMinimumAt), block.U32(kMaximumAt), block.ItemType());
    case TWON_ONEVALUE:
    case TWON_ARRAY:
      return true;
    default:
      return false;
  }
}

bool IsRequestInRange(const TW_CAPABILITY* source, const TW_CAPABILITY* application) {
  TW_UINT32 value = 0;
  {
    Locked offered(application->hContainer);
    switch (application->ConType) {
      case TWON_ARRAY:
        return true;
      case TWON_ENUMERATION:
        if (!offered.Holds(0, kEnumerationItemsAt)) return false;
        // An enumeration is judged by its current index; the items it lists are not compared with
        // the source's.
        value = offered.U32(kCurrentIndexAt);
        break;
      case TWON_ONEVALUE:
      case TWON_RANGE:
        if (!OfferedValue(offered, application->ConType, &value)) return false;
        break;
      default:
        return false;
    }
  }
  if (application->ConType == TWON_ONEVALUE && source->ConType == TWON_ENUMERATION) {
    // From here on `value` is no longer the offered item but its position in the source's list,
    // counted from 1.
    value = FindEnumItem(value, source->hContainer);
  }
  return IsValueAllowed(value, source);
}

// ApplySet calls this after AreContainersCompatible and IsRequestInRange. The checks here protect
// the reads, but the bounds of a range are not tested again.
TW_UINT16 ApplyCapabilitySet(pTW_CAPABILITY source, const TW_CAPABILITY* application) {
  auto refuse = [](TW_UINT16 code) {
    conditionCode = code;
    return static_cast<TW_UINT16>(TWRC_FAILURE);
  };
  switch (source->ConType) {
    case TWON_ARRAY: {
      // Copying before freeing leaves the old array in place when the copy fails. The record then
      // owns the copy, and the application keeps its own container.
      TW_HANDLE copy = DuplicateContainer(application->hContainer, application->ConType);
      if (copy == nullptr) return TWRC_FAILURE;
      if (source->hContainer != nullptr) GlobalFree(source->hContainer);
      source->hContainer = copy;
      break;
    }
    case TWON_ENUMERATION: {
      TW_UINT32 index = 0;
      {
        Locked offered(application->hContainer);
        TW_UINT32 value = 0;
        if (application->ConType == TWON_ONEVALUE && OfferedValue(offered, TWON_ONEVALUE, &value)) {
          index = FindEnumItem(value, source->hContainer);  // position + 1
          // 0 means the list does not contain the value; the decrement below would otherwise wrap
          // it to 4294967295.
          if (index == 0) return refuse(TWCC_BADVALUE);
          --index;
        } else if (application->ConType == TWON_ENUMERATION && offered.Holds(0, kEnumerationItemsAt)) {
          // Selects by position: index 2 takes the source's third item, whichever items the
          // application listed. SetEnumerationCurrent refuses an index beyond the source's list.
          index = offered.U32(kCurrentIndexAt);
        } else {
          return refuse(TWCC_BADVALUE);
        }
      }
      if (SetEnumerationCurrent(source->hContainer, index) == 0) return TWRC_FAILURE;
      break;
    }
    case TWON_ONEVALUE: {
      TW_UINT32 value = 0;
      {
        Locked offered(application->hContainer);
        if (!offered.Holds(0, kOneValueSize)) return refuse(TWCC_BADVALUE);
        // Takes over the 32 bits as they are, which relies on ApplySet having found both item
        // types equal.
        value = offered.U32(kOneValueItemAt);
      }
      if (SetOneValue(source->hContainer, value) == 0) return TWRC_FAILURE;
      break;
    }
    case TWON_RANGE: {
      TW_UINT32 value = 0;
      {
        Locked offered(application->hContainer);
        if (!OfferedValue(offered, application->ConType, &value)) return refuse(TWCC_BADVALUE);
      }
      Locked block(source->hContainer);
      if (!block.Holds(0, kRangeSize)) return refuse(TWCC_BUMMER);
      const TW_UINT32 minimum = block.U32(kMinimumAt);
      const TW_UINT32 step = block.U32(kStepAt);
      // A range without a step has no value to land on but its minimum's own; none is taken.
      if (step == 0) return refuse(TWCC_BADVALUE);
      const bool isSigned = IsSigned(block.ItemType());
      // 64 bits hold the difference of two 32-bit numbers without overflow. Signed types are
      // sign-extended first, or a minimum of -10 would count as a large positive number.
      const int64_t offset = isSigned ? int64_t{static_cast<TW_INT32>(value)} - static_cast<TW_INT32>(minimum)
                                      : int64_t{value} - int64_t{minimum};
      const int64_t whole = isSigned ? static_cast<TW_INT32>(step) : int64_t{step};
      // The offset is cut to whole steps and added to the minimum. For an integer range with
      // minimum 10 and step 5, the value 23 gives 13 / 5 * 5 = 10 and is stored as 20.
      block.Put32(kRangeCurrentAt, static_cast<TW_UINT32>((isSigned ? static_cast<TW_INT32>(minimum) : int64_t{minimum}) +
                                                          offset / whole * whole));
      break;
    }
    default:
      return refuse(TWCC_BUMMER);
  }
  conditionCode = TWCC_SUCCESS;
  return TWRC_SUCCESS;
}

// `value` matters to a one-value alone; enumerations and ranges return to the default stored in
// their container, and an array, which stores none, is refused.
TW_UINT16 ResetCapabilityValue(pTW_CAPABILITY source, TW_UINT32 value) {
  int done = 0;
  switch (source->ConType) {
    case TWON_ARRAY:
      conditionCode = TWCC_BADCAP;
      return TWRC_FAILURE;
    case TWON_ENUMERATION: done = ResetEnumerationCurrent(source->hContainer); break;
    case TWON_ONEVALUE: done = SetOneValue(source->hContainer, value); break;
    case TWON_RANGE: done = ResetRangeCurrent(source->hContainer); break;
    default: Fail(TWCC_BUMMER); break;
  }
  // The function that failed has already recorded the reason, so the condition code is left as it
  // is.
  if (done == 0) return TWRC_FAILURE;
  conditionCode = TWCC_SUCCESS;
  return TWRC_SUCCESS;
}
