// The data source's small library for capability containers: building them in global memory, copying them for
// the application, reading and writing items by item type, comparing and range-checking values, applying an
// application's MSG_SET to the source's own container, resetting, and the conversions between TW_FIX32 numbers,
// floating point and the source's physical units. Runs on the application's thread, like everything in the source.
#pragma once

#include <twain/twain.h>

// ---- The source's condition code ------------------------------------------------------------------------------

// The condition code every failing operation sets and every call that does not fail resets on its way out.
TW_UINT16 ConditionCode();
void SetConditionCode(TW_UINT16 code);

// ---- Numbers and units ----------------------------------------------------------------------------------------

// The camera's pixels per inch.
inline constexpr float kPixelsPerInch = 300.0f;

TW_FIX32 FloatToFix32(float value);
float Fix32ToFloat(TW_FIX32 value);
// The 32-bit form in which a TW_FIX32 is stored as a container item: the fraction in the high word, the whole
// part's 16 bits in the low word.
TW_UINT32 Fix32ToDword(TW_FIX32 value);
// The TW_FIX32 a container item holds.
TW_FIX32 DwordToFix32(TW_UINT32 value);

// The current physical unit of the source (TWUN_INCHES, TWUN_CENTIMETERS or TWUN_PIXELS).
TW_UINT16 CurrentUnit();
void SetCurrentUnit(TW_UINT16 unit);

float PixelsToUnits(TW_UINT16 pixels);
TW_INT32 UnitsToPixels(TW_FIX32 value);
TW_FRAME FrameFromPixels(TW_UINT16 left, TW_UINT16 top, TW_UINT16 right, TW_UINT16 bottom);
void FrameToPixels(const TW_FRAME& frame, TW_UINT16* left, TW_UINT16* top, TW_UINT16* right, TW_UINT16* bottom);
// A resolution in dots per inch turned into the current unit, in place; and back for reports.
void ResolutionToUnits(TW_FIX32* value);
float ResolutionToDpi(TW_FIX32 value);
TW_INT32 Fix32ToPercent(TW_FIX32 value);
// Copies a list of 200 resolutions in dots per inch, turned into the current unit, into the capability's items.
inline constexpr TW_UINT32 kResolutionCount = 200;
int ConvertResolutionList(const TW_CAPABILITY* capability, const TW_FIX32* dotsPerInch);

// ---- Containers -----------------------------------------------------------------------------------------------

// The size of one item of a type, and the bytes copied for one item (0: the type cannot be copied).
TW_UINT32 ItemSize(TW_UINT16 itemType);
TW_UINT32 ItemCopySize(TW_UINT16 itemType);

// New containers (zeroed, movable global memory); NULL with TWCC_LOWMEMORY (or TWCC_BADVALUE for a range whose
// default lies outside it).
TW_HANDLE NewOneValue(TW_UINT16 itemType, TW_UINT32 value);
TW_HANDLE NewArray(TW_UINT16 itemType, TW_UINT32 count);
TW_HANDLE NewEnumeration(TW_UINT16 itemType, TW_UINT32 count, TW_UINT32 index);
TW_HANDLE NewRange(TW_UINT16 itemType, TW_UINT32 minimum, TW_UINT32 maximum, TW_UINT32 step, TW_UINT32 defaultValue);

// Items. Each returns 1 on success and 0 (with its condition code) on failure.
int SetOneValue(TW_HANDLE container, TW_UINT32 value);
int GetOneValue(void* destination, TW_HANDLE container);
int SetArrayItem(TW_HANDLE container, TW_UINT32 index, const void* source);
int GetEnumerationItem(TW_HANDLE container, TW_UINT32 index, void* destination);
int SetEnumerationCurrent(TW_HANDLE container, TW_UINT32 index);
int ResetEnumerationCurrent(TW_HANDLE container);
int SetRangeCurrent(TW_HANDLE container, TW_UINT32 value);
int ResetRangeCurrent(TW_HANDLE container);
// Copies count x item size bytes from `items` into an array's or enumeration's items.
int CopyItemList(const TW_CAPABILITY* capability, const void* items);
void CopyBytes(void* destination, const void* source, TW_UINT32 count);

// A copy of a container, as a new block of the size its type needs; NULL with TWCC_BUMMER (unknown type, a block
// that cannot be locked or is smaller than it claims) or TWCC_LOWMEMORY.
TW_HANDLE DuplicateContainer(TW_HANDLE container, TW_UINT16 containerType);
// The application's capability gets the source's container type and a duplicate it owns.
TW_UINT16 CopyCapabilityToApp(pTW_CAPABILITY application, const TW_CAPABILITY* source);

// The current or default item of an enumeration as a 32-bit value (signed types sign-extended).
TW_UINT32 GetEnumItem(TW_HANDLE enumeration, bool current);
// A new one-value holding the current (default) item or value of the source's enumeration or range.
TW_UINT16 GetCurrentAsOneValue(pTW_CAPABILITY application, const TW_CAPABILITY* source);
TW_UINT16 GetDefaultAsOneValue(pTW_CAPABILITY application, const TW_CAPABILITY* source);

// Position + 1 of the first item equal to `value`, 0 when none.
TW_UINT32 FindItemIndex(TW_UINT32 value, const void* items, TW_UINT16 itemType, TW_UINT32 count);
TW_UINT32 FindEnumItem(TW_UINT32 value, TW_HANDLE enumeration);
// 1 when a > b, -1 when a < b, 0 when equal, by the item type's width and signedness (TW_FIX32 as numbers).
int CompareItems(TW_UINT32 a, TW_UINT32 b, TW_UINT16 itemType);
bool IsInRange(TW_UINT32 value, TW_UINT32 minimum, TW_UINT32 maximum, TW_UINT16 itemType);

// MSG_SET and MSG_RESET on the source's container.
bool AreContainersCompatible(const TW_CAPABILITY* source, const TW_CAPABILITY* application);
bool IsRequestInRange(const TW_CAPABILITY* source, const TW_CAPABILITY* application);
bool IsValueAllowed(TW_UINT32 value, const TW_CAPABILITY* source);
TW_UINT16 ApplyCapabilitySet(pTW_CAPABILITY source, const TW_CAPABILITY* application);
TW_UINT16 ResetCapabilityValue(pTW_CAPABILITY source, TW_UINT32 value);
