// The stream descriptor and the video formats: the stream information and format ranges of the capture pin,
// the default size, the format lock, the device event sets, and format matching and data intersection.
// Passive level.
#include "stream_data.h"

#include <qdc518/properties.h>

#include "device_extension.h"
#include "stream_services.h"

namespace {

// ---- Constant filter and pin data --------------------------------------------------------------------------

const KSPROPERTY_ITEM mVideoStreamConnectionProperties[] = {
    {KSPROPERTY_CONNECTION_ALLOCATORFRAMING, {.GetSupported = TRUE}, sizeof(KSPROPERTY), sizeof(KSALLOCATOR_FRAMING),
     {.SetSupported = FALSE}, NULL, 0, NULL, NULL, 0},
};

// The same structure is the minimum input and the minimum output, because the frame counters are
// returned behind the KSPROPERTY it begins with. The item is read-only and has no handlers of its
// own.
const KSPROPERTY_ITEM mVideoStreamDroppedFramesProperties[] = {
    {KSPROPERTY_DROPPEDFRAMES_CURRENT, {.GetSupported = TRUE}, sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S),
     sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S), {.SetSupported = FALSE}, NULL, 0, NULL, NULL, 0},
};

// The 1 in each row is the length of the item array beside it, and mDefaultStreamInfo repeats the
// number of rows as 2. A new item or set needs the matching count raised as well.
const KSPROPERTY_SET mVideoStreamProperties[] = {
    {&KSPROPSETID_Connection, 1, mVideoStreamConnectionProperties, 0, NULL},
    {&PROPSETID_VIDCAP_DROPPEDFRAMES, 1, mVideoStreamDroppedFramesProperties, 0, NULL},
};

// The same medium as the entry in mCaptureMediums. This copy is reached through the stream
// information, the array through StreamData_GetMediumsPtr, so both have to change together.
const KSPIN_MEDIUM StandardMedium = {KSMEDIUMSETID_Standard, 0, 0};
const KSPIN_MEDIUM mCaptureMediums[] = {{KSMEDIUMSETID_Standard, 0, 0}};
const GUID mCaptureCategories[] = {PINNAME_VIDEO_CAPTURE};
const BOOL mCapturePinDirection[] = {TRUE};
const GUID mCategories[] = {KSCATEGORY_VIDEO, KSCATEGORY_CAPTURE};
// The 2 is the length of mCategories. The topology has no nodes and no connections.
const KSTOPOLOGY mTopology = {2, mCategories, 0, NULL, 0, NULL, NULL, 0};

// Template that StreamData_AddFormat copies into pool on its first call. The format array starts
// empty here and is filled in on the pool copy, so this constant is never changed.
const HW_STREAM_INFORMATION mDefaultStreamInfo = {
    1,                   // NumberOfPossibleInstances
    KSPIN_DATAFLOW_OUT,  // DataFlow
    TRUE,                // DataAccessible
    0,                   // NumberOfFormatArrayEntries
    NULL,                // StreamFormatsArray
    {NULL, NULL, NULL, NULL},
    2,  // NumStreamPropArrayEntries
    mVideoStreamProperties,
    0,
    NULL,
    &PINNAME_VIDEO_CAPTURE,  // Category
    &PINNAME_VIDEO_CAPTURE,  // Name
    1,                       // MediumsCount
    &StandardMedium,
    FALSE,  // BridgeStream
    {0, 0},
};

constexpr ULONG kEventDataInput = 16;  // a client's event data: the KSEVENTDATA of a plain event
// Stands in as the event id when a descriptor row cannot be fetched.
constexpr ULONG kMissingEventId = 0xFFFF;

// ---- Sizes ---------------------------------------------------------------------------------------------------

BOOLEAN mStreamData_Fits(LONGLONG value, ULONG* size) {
  // Tested before the cast, which would otherwise silently drop the upper bits: 0x100000000 would
  // become 0. On refusal *size keeps its old value.
  if (value < 0 || value > 0xFFFFFFFFLL) return FALSE;
  *size = static_cast<ULONG>(value);
  return TRUE;
}

// The default size on one axis: half the maximum, at least the minimum, lowered onto the grid min + k x step.
ULONG mStreamData_DefaultAxis(ULONG minimum, ULONG maximum, ULONG step) {
  // With minimum 160, maximum 1000 and step 32, half is 500; 500 - 160 = 340 holds ten whole
  // steps, so the result is 160 + 320 = 480. Raising the value to the minimum first keeps the
  // unsigned subtraction from wrapping.
  ULONG value = maximum / 2;
  if (value < minimum) value = minimum;
  if (step != 0) value = minimum + (value - minimum) / step * step;
  return value;
}

// Looks up the published array, which is either the full list or the single locked range. The cast
// back to a video range works because the stored pointers are addresses of the DataRange member at
// the start of a KS_DATARANGE_VIDEO.
PKS_DATARANGE_VIDEO mStreamData_Range(DeviceExtension* extension, ULONG index) {
  StreamDataArea* area = &extension->Stream.StreamData;
  PHW_STREAM_INFORMATION info = area->StreamInfo;
  if (info == NULL || index >= info->NumberOfFormatArrayEntries) return NULL;
  return reinterpret_cast<PKS_DATARANGE_VIDEO>(info->StreamFormatsArray[index]);
}

// Number of ranges currently published, so 1 while a format is locked. An unknown stream or
// missing stream information gives 0, and the search loops then run zero times. Those loops use
// the result of mStreamData_Range without a NULL test, so they must stay below this count.
ULONG mStreamData_RangeCount(DeviceExtension* extension, ULONG streamNumber) {
  StreamDataArea* area = &extension->Stream.StreamData;
  if (streamNumber >= area->StreamCount || area->StreamInfo == NULL) return 0;
  return area->StreamInfo->NumberOfFormatArrayEntries;
}

// A position on a range's grid: between min and max and min + k x step (a step of 0 means no grid).
template <typename T>
bool mStreamFormat_OnGrid(T value, T minimum, T maximum, T step) {
  // Checking the range first means the difference below is never negative.
  if (value < minimum || value > maximum) return false;
  if (step == 0) return true;
  // Widened to 64 bits so that the subtraction cannot overflow T. With minimum 160 and step 16,
  // 176 is on the grid and 170 is not, since 10 % 16 leaves 10.
  return (static_cast<LONGLONG>(value) - static_cast<LONGLONG>(minimum)) % static_cast<LONGLONG>(step) == 0;
}

// ---- Event sets ----------------------------------------------------------------------------------------------

ULONG mStreamData_GetEventSetCount() {
  ULONG sets = 0;
  const NotificationDescriptor* previous = NULL;
  for (ULONG index = 0;; ++index) {
    const NotificationDescriptor* row = CamData_GetNotificationDescriptor(index);
    if (row == NULL) break;
    // Counts changes of set between neighbouring rows, not distinct sets. Rows A, A, B give 2, but
    // A, B, A would give 3, so the rows of one set have to stand together in the catalogue.
    if (previous == NULL || !IsEqualGUID(previous->Set, row->Set)) ++sets;
    previous = row;
  }
  return sets;
}

// Rows in the run that starts at `first`.
ULONG mStreamData_GetItemCount(ULONG first) {
  // Past the end of the catalogue there is no head row, and the count is 0.
  const NotificationDescriptor* head = CamData_GetNotificationDescriptor(first);
  if (head == NULL) return 0;
  ULONG count = 0;
  for (ULONG index = first;; ++index) {
    const NotificationDescriptor* row = CamData_GetNotificationDescriptor(index);
    // The run ends at the first row of another set or at the end of the catalogue. This is the
    // same boundary that mStreamData_GetEventSetCount counts, which lets
    // StreamData_GetEventTablePtr step from run to run.
    if (row == NULL || !IsEqualGUID(row->Set, head->Set)) break;
    ++count;
  }
  return count;
}

// Fills `count` items from consecutive catalogue rows. The caller allocates the array and takes
// `count` from mStreamData_GetItemCount, so the rows belong to one set. The items carry no
// handlers.
VOID mStreamData_AddItems(KSEVENT_ITEM* items, ULONG first, ULONG count) {
  for (ULONG i = 0; i < count; ++i) {
    const NotificationDescriptor* row = CamData_GetNotificationDescriptor(first + i);
    items[i] = KSEVENT_ITEM{row != NULL ? row->Id : kMissingEventId, kEventDataInput, 0, NULL, NULL, NULL};
  }
}

// Also frees a partly built table: sets not yet reached have a NULL EventItem because the array
// was zeroed after allocation. `count` must be the number of sets the array was allocated for.
VOID mStreamData_FreeEventSets(KSEVENT_SET* sets, ULONG count) {
  if (sets == NULL) return;
  for (ULONG i = 0; i < count; ++i)
    if (sets[i].EventItem != NULL) ExFreePoolWithTag(const_cast<KSEVENT_ITEM*>(sets[i].EventItem), STREAMDATA_POOL_TAG);
  ExFreePoolWithTag(sets, STREAMDATA_POOL_TAG);
}

}  // namespace

// The array length comes from the header constant. Too many entries do not compile, while too few
// would leave NULL pointers at the end, so change the constant together with the list.
const GUID* const gStreamDataVendorSets[STREAMDATA_VENDOR_SET_COUNT] = {
    &PROPSETID_H4_PROPERTY_SET,  &PROPSETID_WDM_PROPERTY_SET, &PROPSETID_531_PROPERTY_SET,
    &PROPSETID_547_PROPERTY_SET, &PROPSETID_518_PROPERTY_SET, &PROPSETID_559_PROPERTY_SET,
    &PROPSETID_583_PROPERTY_SET,
};

// a x b x c / divisor + extra, refused when any step leaves 64 bits or the result leaves 32.
BOOLEAN mStreamData_Size(LONGLONG a, LONGLONG b, LONGLONG c, LONGLONG divisor, LONGLONG extra, ULONG* size) {
  // The checks cover the two multiplications, where large inputs can leave 64 bits. The divisor
  // must not be 0; the callers here pass 8 or 1.
  LONGLONG product = 0;
  if (__builtin_mul_overflow(a, b, &product) || __builtin_mul_overflow(product, c, &product)) return FALSE;
  return mStreamData_Fits(product / divisor + extra, size);
}

// At 640 x 480, MJPG gives 640 x 480 x 2 + 608 = 615008 bytes whatever the bit count, and QDCX at
// 8 bits gives 307200 + 1024 = 308224. Other codes are taken as packed pixels without row padding.
BOOLEAN StreamData_RangeImageSize(ULONG fourcc, LONG width, LONG height, ULONG bitCount, ULONG* size) {
  const LONGLONG w = width, h = height, b = bitCount;
  if (fourcc == STREAMDATA_FOURCC_QDCX) return mStreamData_Size(w, h, b, 8, 1024, size);
  if (fourcc == STREAMDATA_FOURCC_MJPG) return mStreamData_Size(w, h, 2, 1, 608, size);
  return mStreamData_Size(w, h, b, 8, 0, size);
}

// Differs from the range size in two cases: QDCX adds 4 to both width and height, and uncompressed
// rows are padded. QDCX at 640 x 480 and 8 bits gives 644 x 484 + 1024 = 312720 bytes.
BOOLEAN StreamData_IntersectionImageSize(ULONG fourcc, LONG width, LONG height, ULONG bitCount, ULONG* size) {
  const LONGLONG w = width, h = height, b = bitCount;
  if (fourcc == STREAMDATA_FOURCC_QDCX) return mStreamData_Size(w + 4, h + 4, b, 8, 1024, size);
  if (fourcc == STREAMDATA_FOURCC_MJPG) return mStreamData_Size(w, h, 2, 1, 608, size);
  // Rounds each row up to a multiple of 4 bytes. For 321 pixels of 24 bits, (7704 + 31) / 8 = 966,
  // and clearing the low two bits gives 964, the next multiple of 4 above the 963 bytes of pixels.
  const LONGLONG stride = ((b * w + 31) / 8) & ~3LL;  // b < 2^32 and |w| < 2^31: no overflow
  // A negative height marks a top-down bitmap and takes as much memory as the positive one, so its
  // magnitude is used.
  return mStreamData_Size(stride, h < 0 ? -h : h, 1, 1, 0, size);
}

// ---- Stream descriptor ---------------------------------------------------------------------------------------

NTSTATUS StreamData_Initialise(DeviceExtension* extension) {
  // All zero is the empty state the other functions test for: NULL pointers and zero counts. Run
  // it before the first StreamData_AddFormat; on a filled area it would lose the allocations
  // without freeing them.
  RtlZeroMemory(&extension->Stream.StreamData, sizeof(StreamDataArea));
  return STATUS_SUCCESS;
}

// Releases what the area owns and leaves the pointers NULL, so a second call finds nothing to
// free. The property table is not freed, because its pointer comes from the catalogue.
VOID StreamData_Terminate(DeviceExtension* extension) {
  StreamDataArea* area = &extension->Stream.StreamData;
  // The ranges go before the array that holds their addresses.
  for (ULONG i = 0; i < area->FormatCount; ++i)
    if (area->FormatArray[i] != NULL) ExFreePoolWithTag(area->FormatArray[i], STREAMDATA_POOL_TAG);
  if (area->FormatArray != NULL) ExFreePoolWithTag(area->FormatArray, STREAMDATA_POOL_TAG);
  area->FormatArray = NULL;
  area->FormatCount = 0;
  // The locked range is an allocation of its own and not an entry of FormatArray, so the loop
  // above does not reach it.
  if (area->LockedRange != NULL) ExFreePoolWithTag(area->LockedRange, STREAMDATA_POOL_TAG);
  area->LockedRange = NULL;
  if (area->StreamInfo != NULL) ExFreePoolWithTag(area->StreamInfo, STREAMDATA_POOL_TAG);
  area->StreamInfo = NULL;
  area->StreamCount = 0;
  // Needs EventSetCount as it was when the table was built, so the count must not be reset before
  // this call.
  mStreamData_FreeEventSets(area->EventSets, area->EventSetCount);
  area->EventSets = NULL;
}

// Appends one range to the full list and publishes the list unless a lock is in force. A failure
// leaves the existing ranges as they were, though stream information created by the first call
// remains.
NTSTATUS StreamData_AddFormat(DeviceExtension* extension, ULONG fourcc, ULONG bitCount, ULONG minWidth,
                              ULONG minHeight, ULONG maxWidth, ULONG maxHeight, ULONG widthStep, ULONG heightStep,
                              ULONG fastestRate, ULONG slowestRate, ULONG fixedSize, ULONG compression,
                              const GUID* subtype) {
  StreamDataArea* area = &extension->Stream.StreamData;
  // The first format also creates the stream: until this succeeds StreamCount is 0 and the stream
  // number checks refuse stream 0.
  if (area->StreamInfo == NULL) {
    auto* info = static_cast<PHW_STREAM_INFORMATION>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(HW_STREAM_INFORMATION), STREAMDATA_POOL_TAG));
    if (info == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    *info = mDefaultStreamInfo;
    area->StreamInfo = info;
    area->StreamCount = 1;
  }

  // The sizes come from the camera's own bring-up; they are still computed in 64 bits.
  const ULONG defaultWidth = mStreamData_DefaultAxis(minWidth, maxWidth, widthStep);
  const ULONG defaultHeight = mStreamData_DefaultAxis(minHeight, maxHeight, heightStep);
  ULONG minimumSize = 0, maximumSize = 0, defaultSize = 0;
  // All three sizes are checked before the range is allocated, so a refusal has no list changes to
  // undo.
  if (!StreamData_RangeImageSize(fourcc, static_cast<LONG>(minWidth), static_cast<LONG>(minHeight), bitCount, &minimumSize) ||
      !StreamData_RangeImageSize(fourcc, static_cast<LONG>(maxWidth), static_cast<LONG>(maxHeight), bitCount, &maximumSize) ||
      !StreamData_RangeImageSize(fourcc, static_cast<LONG>(defaultWidth), static_cast<LONG>(defaultHeight), bitCount,
                                 &defaultSize))
    return STATUS_INVALID_PARAMETER;

  // The list grows by one through a new array. Only the pointers are copied; the ranges stay at
  // their addresses.
  const ULONG count = area->FormatCount;
  auto* array = static_cast<PKSDATAFORMAT*>(
      ExAllocatePoolWithTag(NonPagedPool, (count + 1) * sizeof(PKSDATAFORMAT), STREAMDATA_POOL_TAG));
  if (array == NULL) return STATUS_INSUFFICIENT_RESOURCES;
  for (ULONG i = 0; i < count; ++i) array[i] = area->FormatArray[i];
  auto* range = static_cast<PKS_DATARANGE_VIDEO>(
      ExAllocatePoolWithTag(NonPagedPool, sizeof(KS_DATARANGE_VIDEO), STREAMDATA_POOL_TAG));
  // The old array is still in place at this point, so only the new one has to be freed.
  if (range == NULL) {
    ExFreePoolWithTag(array, STREAMDATA_POOL_TAG);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  array[count] = &range->DataRange;
  // From here until the end of the function an unlocked StreamInfo still points at the freed
  // array, so nothing may read the formats in between. No step below can fail, so the new range is
  // always filled in.
  if (area->FormatArray != NULL) ExFreePoolWithTag(area->FormatArray, STREAMDATA_POOL_TAG);
  area->FormatArray = array;
  area->FormatCount = count + 1;

  // Frame intervals count units of 100 ns: 30 frames a second gives 10000000 / 30 = 333333. The
  // fastest rate gives the shortest interval, and a rate of 0 gives interval 0 instead of a
  // division by zero.
  const LONGLONG minInterval = fastestRate != 0 ? 10000000LL / fastestRate : 0;
  const LONGLONG maxInterval = slowestRate != 0 ? 10000000LL / slowestRate : 0;
  const LONGLONG minBits = static_cast<LONGLONG>(minimumSize) * slowestRate;
  const LONGLONG maxBits = static_cast<LONGLONG>(maximumSize) * fastestRate;

  RtlZeroMemory(range, sizeof(KS_DATARANGE_VIDEO));
  KSDATARANGE& head = range->DataRange;
  head.FormatSize = sizeof(KS_DATARANGE_VIDEO);
  // The size at the maximum dimensions, so it covers the largest image of the range; the default
  // size goes into biSizeImage below.
  head.SampleSize = maximumSize;
  head.MajorFormat = KSDATAFORMAT_TYPE_VIDEO;
  head.SubFormat = *subtype;
  head.Specifier = KSDATAFORMAT_SPECIFIER_VIDEOINFO;
  range->bFixedSizeSamples = fixedSize != 0;
  range->bTemporalCompression = compression == 0;
  KS_VIDEO_STREAM_CONFIG_CAPS& caps = range->ConfigCaps;
  caps.guid = KSDATAFORMAT_SPECIFIER_VIDEOINFO;
  // Cropping and output limits are kept equal. StreamData_SetDefaultFormatSize tests the cropping
  // fields and the format matching tests the output fields, so the two must not drift apart.
  caps.InputSize = caps.MaxCroppingSize = caps.MaxOutputSize = SIZE{static_cast<LONG>(maxWidth), static_cast<LONG>(maxHeight)};
  caps.MinCroppingSize = caps.MinOutputSize = SIZE{static_cast<LONG>(minWidth), static_cast<LONG>(minHeight)};
  caps.CropGranularityX = caps.CropAlignX = caps.OutputGranularityX = static_cast<int>(widthStep);
  caps.CropGranularityY = caps.CropAlignY = caps.OutputGranularityY = static_cast<int>(heightStep);
  caps.MinFrameInterval = minInterval;
  caps.MaxFrameInterval = maxInterval;
  caps.MinBitsPerSecond = static_cast<LONG>(minBits);
  caps.MaxBitsPerSecond = static_cast<LONG>(maxBits);
  KS_VIDEOINFOHEADER& video = range->VideoInfoHeader;
  video.dwBitRate = static_cast<DWORD>(maxBits);
  video.AvgTimePerFrame = minInterval;
  video.bmiHeader.biSize = sizeof(KS_BITMAPINFOHEADER);
  video.bmiHeader.biWidth = static_cast<LONG>(defaultWidth);
  video.bmiHeader.biHeight = static_cast<LONG>(defaultHeight);
  video.bmiHeader.biPlanes = 1;
  video.bmiHeader.biBitCount = static_cast<WORD>(bitCount);
  video.bmiHeader.biCompression = fourcc;
  video.bmiHeader.biSizeImage = defaultSize;

  // While a format is locked the stream information keeps pointing at LockedArray. The new range
  // then becomes visible when StreamData_UnLockFormat publishes the full list.
  if (area->LockedRange == NULL) {
    area->StreamInfo->StreamFormatsArray = area->FormatArray;
    area->StreamInfo->NumberOfFormatArrayEntries = area->FormatCount;
  }
  return STATUS_SUCCESS;
}

// Changes the default size of the first registered range only; its limits stay as they are. It
// works on FormatArray, so an existing locked range is not affected.
NTSTATUS StreamData_SetDefaultFormatSize(DeviceExtension* extension, ULONG width, ULONG height) {
  StreamDataArea* area = &extension->Stream.StreamData;
  if (area->StreamInfo == NULL || area->FormatArray == NULL || area->FormatCount == 0) return STATUS_UNSUCCESSFUL;
  auto* range = reinterpret_cast<PKS_DATARANGE_VIDEO>(area->FormatArray[0]);
  const KS_VIDEO_STREAM_CONFIG_CAPS& caps = range->ConfigCaps;
  auto accepted = [](ULONG value, ULONG minimum, ULONG maximum, ULONG step) {
    if (value < minimum || value > maximum) return false;
    if (step == 0) return true;  // no grid
    // Both the value and the minimum must be multiples of the step for this to hold. With minimum
    // 160 and step 16, 640 passes and 648 does not.
    return value % step == 0 && (value + minimum) % step == 0;
  };
  if (!accepted(width, static_cast<ULONG>(caps.MinCroppingSize.cx), static_cast<ULONG>(caps.MaxCroppingSize.cx),
                static_cast<ULONG>(caps.CropGranularityX)) ||
      !accepted(height, static_cast<ULONG>(caps.MinCroppingSize.cy), static_cast<ULONG>(caps.MaxCroppingSize.cy),
                static_cast<ULONG>(caps.CropGranularityY)))
    return STATUS_UNSUCCESSFUL;
  KS_BITMAPINFOHEADER& bitmap = range->VideoInfoHeader.bmiHeader;
  // Computed before the header is touched, so a refused size leaves the old width, height and
  // image size together.
  ULONG size = 0;
  if (!StreamData_RangeImageSize(bitmap.biCompression, static_cast<LONG>(width), static_cast<LONG>(height),
                                 bitmap.biBitCount, &size))
    return STATUS_UNSUCCESSFUL;
  bitmap.biWidth = static_cast<LONG>(width);
  bitmap.biHeight = static_cast<LONG>(height);
  bitmap.biSizeImage = size;
  return STATUS_SUCCESS;
}

// Narrows the published formats to exactly the given one. `index` counts in FormatArray, the full
// list, which is also the published list as long as no lock is held.
NTSTATUS StreamData_LockFormat(DeviceExtension* extension, const KS_DATAFORMAT_VIDEOINFOHEADER* format, ULONG index) {
  StreamDataArea* area = &extension->Stream.StreamData;
  if (area->StreamInfo == NULL || index >= area->FormatCount) return STATUS_UNSUCCESSFUL;
  const auto* matched = reinterpret_cast<const KS_DATARANGE_VIDEO*>(area->FormatArray[index]);
  auto* locked = static_cast<PKS_DATARANGE_VIDEO>(
      ExAllocatePoolWithTag(NonPagedPool, sizeof(KS_DATARANGE_VIDEO), STREAMDATA_POOL_TAG));
  // The previous lock is still in force here, so a failed allocation changes nothing.
  if (locked == NULL) return STATUS_INSUFFICIENT_RESOURCES;

  const KS_VIDEOINFOHEADER& video = format->VideoInfoHeader;
  const SIZE size{video.bmiHeader.biWidth, video.bmiHeader.biHeight};
  RtlZeroMemory(locked, sizeof(KS_DATARANGE_VIDEO));
  locked->DataRange.FormatSize = sizeof(KS_DATARANGE_VIDEO);
  locked->DataRange.SampleSize = format->DataFormat.SampleSize;
  locked->DataRange.MajorFormat = format->DataFormat.MajorFormat;
  locked->DataRange.SubFormat = format->DataFormat.SubFormat;
  locked->DataRange.Specifier = KSDATAFORMAT_SPECIFIER_VIDEOINFO;
  // These two flags are not part of the client's format, so they are taken from the registered
  // range.
  locked->bFixedSizeSamples = matched->bFixedSizeSamples;
  locked->bTemporalCompression = matched->bTemporalCompression;
  KS_VIDEO_STREAM_CONFIG_CAPS& caps = locked->ConfigCaps;
  caps.guid = KSDATAFORMAT_SPECIFIER_VIDEOINFO;
  // Minimum and maximum are the same, so only this size matches. After locking 1280 x 720, a
  // request for 640 x 480 finds no range.
  caps.InputSize = caps.MinCroppingSize = caps.MaxCroppingSize = caps.MinOutputSize = caps.MaxOutputSize = size;
  caps.CropGranularityX = caps.CropAlignX = caps.OutputGranularityX = size.cx;
  caps.CropGranularityY = caps.CropAlignY = caps.OutputGranularityY = size.cy;
  caps.MinFrameInterval = caps.MaxFrameInterval = video.AvgTimePerFrame;
  caps.MinBitsPerSecond = caps.MaxBitsPerSecond = static_cast<LONG>(video.dwBitRate);
  locked->VideoInfoHeader = video;

  // The old range is freed only after the new one is complete, and LockedArray is redirected right
  // after. StreamInfo may already point at LockedArray, so no reader may run between these lines.
  if (area->LockedRange != NULL) ExFreePoolWithTag(area->LockedRange, STREAMDATA_POOL_TAG);
  area->LockedRange = locked;
  area->LockedArray[0] = &locked->DataRange;
  area->StreamInfo->StreamFormatsArray = area->LockedArray;
  area->StreamInfo->NumberOfFormatArrayEntries = 1;
  return STATUS_SUCCESS;
}

// Publishes the full list again, including ranges added during the lock. Without a lock it just
// sets the same values again.
VOID StreamData_UnLockFormat(DeviceExtension* extension) {
  StreamDataArea* area = &extension->Stream.StreamData;
  // The stream information is redirected before the locked range is freed, so it does not keep
  // pointing at released memory.
  if (area->StreamInfo != NULL) {
    area->StreamInfo->StreamFormatsArray = area->FormatArray;
    area->StreamInfo->NumberOfFormatArrayEntries = area->FormatCount;
  }
  if (area->LockedRange != NULL) ExFreePoolWithTag(area->LockedRange, STREAMDATA_POOL_TAG);
  area->LockedRange = NULL;
  area->LockedArray[0] = NULL;
}

ULONG StreamData_GetStreamCount(DeviceExtension* extension) { return extension->Stream.StreamData.StreamCount; }

// The stream number is checked against StreamCount before it indexes StreamInfo, which is
// allocated as a single structure.
ULONG StreamData_GetAllowedInstanceCount(DeviceExtension* extension, ULONG streamNumber) {
  StreamDataArea* area = &extension->Stream.StreamData;
  if (streamNumber >= area->StreamCount || area->StreamInfo == NULL) return 0;
  return area->StreamInfo[streamNumber].NumberOfPossibleInstances;
}

// NULL until the first StreamData_AddFormat. The area keeps ownership, and the pointer is valid
// until StreamData_Terminate.
PHW_STREAM_INFORMATION StreamData_GetStreamDataPtr(DeviceExtension* extension) {
  return extension->Stream.StreamData.StreamInfo;
}

ULONG StreamData_GetPropertyTableCount(DeviceExtension* extension) {
  StreamDataArea* area = &extension->Stream.StreamData;
  // Cached after the first non-zero answer; a count of 0 is asked for again on the next call.
  if (area->PropertyTableCount == 0) area->PropertyTableCount = CamData_GetVideoCapturePropertyTableCount();
  return area->PropertyTableCount;
}

const KSPROPERTY_SET* StreamData_GetPropertyTablePtr(DeviceExtension* extension) {
  StreamDataArea* area = &extension->Stream.StreamData;
  area->PropertyTable = CamData_GetVideoCapturePropertyTablePtr();
  return area->PropertyTable;
}

ULONG StreamData_GetEventTableCount(DeviceExtension* extension) {
  StreamDataArea* area = &extension->Stream.StreamData;
  if (area->EventSetCount == 0) area->EventSetCount = mStreamData_GetEventSetCount();
  return area->EventSetCount;
}

// Builds the event table on first use, one set for each run of catalogue rows, and returns the
// same table until StreamData_Terminate frees it. NULL means either that there are no sets or that
// memory ran out.
const KSEVENT_SET* StreamData_GetEventTablePtr(DeviceExtension* extension) {
  StreamDataArea* area = &extension->Stream.StreamData;
  if (area->EventSets != NULL) return area->EventSets;
  const ULONG count = StreamData_GetEventTableCount(extension);
  if (count == 0) return NULL;
  auto* sets = static_cast<KSEVENT_SET*>(ExAllocatePoolWithTag(PagedPool, count * sizeof(KSEVENT_SET), STREAMDATA_POOL_TAG));
  if (sets == NULL) return NULL;
  // The cleanup below walks all `count` sets, so those not yet filled must have a NULL EventItem.
  RtlZeroMemory(sets, count * sizeof(KSEVENT_SET));
  ULONG first = 0;
  for (ULONG set = 0; set < count; ++set) {
    const NotificationDescriptor* head = CamData_GetNotificationDescriptor(first);
    const ULONG items = mStreamData_GetItemCount(first);
    auto* array = items != 0 ? static_cast<KSEVENT_ITEM*>(
                                   ExAllocatePoolWithTag(PagedPool, items * sizeof(KSEVENT_ITEM), STREAMDATA_POOL_TAG))
                             : NULL;
    // One failed set discards the whole table, so callers never see a partial one. The current
    // array is freed separately because it is not yet stored in `sets`.
    if (head == NULL || array == NULL) {
      if (array != NULL) ExFreePoolWithTag(array, STREAMDATA_POOL_TAG);
      mStreamData_FreeEventSets(sets, count);
      return NULL;  // tried again on the next request
    }
    mStreamData_AddItems(array, first, items);
    // The set points at the GUID inside the catalogue row instead of copying it, so the rows must
    // stay in place as long as the table is used.
    sets[set] = KSEVENT_SET{&head->Set, items, array};
    // Moves to the head of the next run: with runs of 3 and 2 rows, `first` goes 0, 3, 5.
    first += items;
  }
  area->EventSets = sets;
  return sets;
}

const KSTOPOLOGY* StreamData_GetTopologyPtr() { return &mTopology; }
const KSPIN_MEDIUM* StreamData_GetMediumsPtr() { return mCaptureMediums; }
const GUID* StreamData_GetCategoriesPtr() { return mCaptureCategories; }
const BOOL* StreamData_GetPinDirectionsPtr() { return mCapturePinDirection; }
// Has to equal the length of mCaptureMediums and the MediumsCount in mDefaultStreamInfo.
ULONG StreamData_GetMediumCount() { return 1; }

// ---- Matching and intersection -------------------------------------------------------------------------------

BOOLEAN mStreamFormat_CompareGUIDsAndFormatSize(const KSDATARANGE* range, const KSDATAFORMAT* format,
                                                BOOLEAN compareSize) {
  // The size is compared only when both sides are data ranges. A data format is a different
  // structure with a different FormatSize, so StreamFormat_GetFormatIndex passes FALSE.
  return IsEqualGUID(range->MajorFormat, format->MajorFormat) && IsEqualGUID(range->SubFormat, format->SubFormat) &&
         IsEqualGUID(range->Specifier, format->Specifier) && (!compareSize || range->FormatSize == format->FormatSize);
}

// Returns the first published range that takes the format, so with overlapping ranges the
// registration order decides. During a lock the only possible index is 0. *index is written only
// on TRUE.
BOOLEAN StreamFormat_GetFormatIndex(DeviceExtension* extension, const KS_DATAFORMAT_VIDEOINFOHEADER* format,
                                    ULONG streamNumber, ULONG* index) {
  const ULONG count = mStreamData_RangeCount(extension, streamNumber);
  const KS_BITMAPINFOHEADER& bitmap = format->VideoInfoHeader.bmiHeader;
  for (ULONG i = 0; i < count; ++i) {
    const KS_DATARANGE_VIDEO* range = mStreamData_Range(extension, i);
    const KS_VIDEO_STREAM_CONFIG_CAPS& caps = range->ConfigCaps;
    if (!mStreamFormat_CompareGUIDsAndFormatSize(&range->DataRange, &format->DataFormat, FALSE)) continue;
    if (!IsEqualGUID(format->DataFormat.Specifier, KSDATAFORMAT_SPECIFIER_VIDEOINFO)) continue;
    // Compared as signed numbers, so the sign of the height counts: -480 lies below a minimum of
    // 120 and does not match.
    if (!mStreamFormat_OnGrid<LONG>(bitmap.biWidth, caps.MinOutputSize.cx, caps.MaxOutputSize.cx, caps.OutputGranularityX) ||
        !mStreamFormat_OnGrid<LONG>(bitmap.biHeight, caps.MinOutputSize.cy, caps.MaxOutputSize.cy, caps.OutputGranularityY))
      continue;
    const KS_BITMAPINFOHEADER& rangeBitmap = range->VideoInfoHeader.bmiHeader;
    if (bitmap.biCompression != rangeBitmap.biCompression) continue;
    // The bit count decides only between RGB ranges; for other compressions a differing value is
    // ignored.
    if (bitmap.biCompression == KS_BI_RGB && bitmap.biBitCount != rangeBitmap.biBitCount) continue;
    *index = i;
    return TRUE;
  }
  return FALSE;
}

// The same search for callers that have only the numbers. No GUIDs are compared, so the
// compression code, plus the bit count for RGB, has to identify the kind of format.
BOOLEAN StreamFormat_GetFormatIndexDiscreet(DeviceExtension* extension, ULONG streamNumber, ULONG* index,
                                            ULONG width, ULONG height, ULONG bitCount, ULONG compression) {
  const ULONG count = mStreamData_RangeCount(extension, streamNumber);
  for (ULONG i = 0; i < count; ++i) {
    const KS_DATARANGE_VIDEO* range = mStreamData_Range(extension, i);
    const KS_VIDEO_STREAM_CONFIG_CAPS& caps = range->ConfigCaps;
    if (!mStreamFormat_OnGrid<ULONG>(width, caps.MinOutputSize.cx, caps.MaxOutputSize.cx, caps.OutputGranularityX) ||
        !mStreamFormat_OnGrid<ULONG>(height, caps.MinOutputSize.cy, caps.MaxOutputSize.cy, caps.OutputGranularityY))
      continue;
    const KS_BITMAPINFOHEADER& rangeBitmap = range->VideoInfoHeader.bmiHeader;
    if (compression != rangeBitmap.biCompression) continue;
    if (compression == KS_BI_RGB && bitCount != rangeBitmap.biBitCount) continue;
    *index = i;
    return TRUE;
  }
  return FALSE;
}

// Two formats are equal when they fall into the same range and have the same width and height;
// frame interval and bit rate are not compared. A format that matches no range is not equal even
// to itself.
BOOLEAN StreamFormat_CompareFormats(DeviceExtension* extension, const KS_DATAFORMAT_VIDEOINFOHEADER* a,
                                    const KS_DATAFORMAT_VIDEOINFOHEADER* b, ULONG streamNumber) {
  ULONG indexA = 0, indexB = 0;
  if (!StreamFormat_GetFormatIndex(extension, a, streamNumber, &indexA)) return FALSE;
  if (!StreamFormat_GetFormatIndex(extension, b, streamNumber, &indexB)) return FALSE;
  return indexA == indexB && a->VideoInfoHeader.bmiHeader.biWidth == b->VideoInfoHeader.bmiHeader.biWidth &&
         a->VideoInfoHeader.bmiHeader.biHeight == b->VideoInfoHeader.bmiHeader.biHeight;
}

// Answers a data intersection: finds the published range the client repeated, then builds one
// concrete format from the client's video header. A bad stream number returns before *byteCount is
// set.
NTSTATUS StreamFormat_GetFormatFromRange(DeviceExtension* extension, const STREAM_DATA_INTERSECT_INFO* info,
                                         ULONG* byteCount) {
  if (info->StreamNumber >= StreamData_GetStreamCount(extension)) return STATUS_TOO_MANY_NODES;
  *byteCount = 0;
  // A buffer of exactly 4 bytes asks for the required size and not for the format itself.
  const BOOLEAN sizeQuery = info->SizeOfDataFormatBuffer == sizeof(ULONG);
  const KSDATARANGE* requested = info->DataRange;

  // The client's range is read as a whole video range only once its head says it is one.
  const KS_DATARANGE_VIDEO* match = NULL;
  const ULONG count = mStreamData_RangeCount(extension, info->StreamNumber);
  for (ULONG i = 0; i < count && match == NULL; ++i) {
    const KS_DATARANGE_VIDEO* range = mStreamData_Range(extension, i);
    // The published ranges carry sizeof(KS_DATARANGE_VIDEO) as FormatSize, so the client's range
    // must state that same size before the cast below reads past its head.
    if (!mStreamFormat_CompareGUIDsAndFormatSize(&range->DataRange, requested, TRUE)) continue;
    if (!IsEqualGUID(requested->Specifier, KSDATAFORMAT_SPECIFIER_VIDEOINFO)) return STATUS_NO_MATCH;
    const auto* video = reinterpret_cast<const KS_DATARANGE_VIDEO*>(requested);
    // The capabilities must agree byte for byte, so the client has to hand back what it was given.
    // VideoInfoHeader is not compared, and `match` points at the client's range, so the answer
    // takes its size from there.
    if (video->bFixedSizeSamples == range->bFixedSizeSamples &&
        video->bTemporalCompression == range->bTemporalCompression &&
        video->StreamDescriptionFlags == range->StreamDescriptionFlags &&
        video->MemoryAllocationFlags == range->MemoryAllocationFlags &&
        RtlCompareMemory(&video->ConfigCaps, &range->ConfigCaps, sizeof(KS_VIDEO_STREAM_CONFIG_CAPS)) ==
            sizeof(KS_VIDEO_STREAM_CONFIG_CAPS))
      match = video;
  }
  // No match counts as success with an empty answer: a size query receives 0, and any other caller
  // sees *byteCount left at 0.
  if (match == NULL) {
    if (sizeQuery) {
      *static_cast<ULONG*>(info->DataFormatBuffer) = 0;
      *byteCount = sizeof(ULONG);
    }
    return STATUS_SUCCESS;
  }

  // Only a plain 40-byte bitmap header is taken: the format built is exactly one video format, and the header's
  // size never decides how much of the client's range is read or how large the answer is.
  const KS_VIDEOINFOHEADER& video = match->VideoInfoHeader;
  if (video.bmiHeader.biSize != STREAMDATA_BITMAP_HEADER_SIZE) return STATUS_NO_MATCH;
  ULONG imageSize = 0;
  if (!StreamData_IntersectionImageSize(video.bmiHeader.biCompression, video.bmiHeader.biWidth,
                                        video.bmiHeader.biHeight, video.bmiHeader.biBitCount, &imageSize))
    return STATUS_NO_MATCH;
  const ULONG formatSize = STREAMDATA_VIDEO_FORMAT_SIZE;
  // Answered only after the header and image size checks, so a query fails for the same headers as
  // the full request.
  if (sizeQuery) {
    *static_cast<ULONG*>(info->DataFormatBuffer) = formatSize;
    *byteCount = sizeof(ULONG);
    return STATUS_SUCCESS;
  }
  if (info->SizeOfDataFormatBuffer < formatSize) return STATUS_BUFFER_TOO_SMALL;

  auto* format = static_cast<KS_DATAFORMAT_VIDEOINFOHEADER*>(info->DataFormatBuffer);
  // Copies the head of the range first and then corrects it: FormatSize still holds the larger
  // range size, and SampleSize the client's value. The corrections have to follow the copies.
  format->DataFormat = match->DataRange;
  format->DataFormat.FormatSize = formatSize;
  format->VideoInfoHeader = video;
  format->DataFormat.SampleSize = imageSize;
  // Replaces the client's biSizeImage with the computed size, so it agrees with SampleSize.
  format->VideoInfoHeader.bmiHeader.biSizeImage = imageSize;
  *byteCount = formatSize;
  return STATUS_SUCCESS;
}
