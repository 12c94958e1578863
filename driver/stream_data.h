// The stream descriptor and the video formats of the driver's one capture pin: the stream information answered
// to the stream class, the format ranges the camera bring-up registers, the default size and the format lock;
// and the format matching and data intersection against those ranges. Passive level; the tables change only
// during bring-up and in the serialised open and close handling of the stream.
#pragma once

#include <ntkernel.h>
#include <ks/properties.h>
#include <ks/video.h>

struct DeviceExtension;

// Pool tag "stda" of the stream information, the format ranges and the event tables.
constexpr ULONG STREAMDATA_POOL_TAG = 0x61647473;

// The MJPG subtype the camera's ranges carry.
inline constexpr const GUID& GuidQDCMJPEG = KSDATAFORMAT_SUBTYPE_MJPG;

// The chip family's own four-character code and the one this camera streams.
constexpr ULONG STREAMDATA_FOURCC_QDCX = KsFourcc('Q', 'D', 'C', 'X');
constexpr ULONG STREAMDATA_FOURCC_MJPG = KsFourcc('M', 'J', 'P', 'G');

// Size of the video format every matching function reads.
constexpr ULONG STREAMDATA_VIDEO_FORMAT_SIZE = sizeof(KS_DATAFORMAT_VIDEOINFOHEADER);
// Size of the bitmap header a format must carry to be built by the intersection.
constexpr ULONG STREAMDATA_BITMAP_HEADER_SIZE = sizeof(KS_BITMAPINFOHEADER);

NTSTATUS StreamData_Initialise(DeviceExtension* extension);
VOID StreamData_Terminate(DeviceExtension* extension);

NTSTATUS StreamData_AddFormat(DeviceExtension* extension, ULONG fourcc, ULONG bitCount, ULONG minWidth,
                              ULONG minHeight, ULONG maxWidth, ULONG maxHeight, ULONG widthStep, ULONG heightStep,
                              ULONG fastestRate, ULONG slowestRate, ULONG fixedSize, ULONG compression,
                              const GUID* subtype);
NTSTATUS StreamData_SetDefaultFormatSize(DeviceExtension* extension, ULONG width, ULONG height);
NTSTATUS StreamData_LockFormat(DeviceExtension* extension, const KS_DATAFORMAT_VIDEOINFOHEADER* format, ULONG index);
VOID StreamData_UnLockFormat(DeviceExtension* extension);

ULONG StreamData_GetStreamCount(DeviceExtension* extension);
ULONG StreamData_GetAllowedInstanceCount(DeviceExtension* extension, ULONG streamNumber);
PHW_STREAM_INFORMATION StreamData_GetStreamDataPtr(DeviceExtension* extension);
ULONG StreamData_GetPropertyTableCount(DeviceExtension* extension);
const KSPROPERTY_SET* StreamData_GetPropertyTablePtr(DeviceExtension* extension);
ULONG StreamData_GetEventTableCount(DeviceExtension* extension);
const KSEVENT_SET* StreamData_GetEventTablePtr(DeviceExtension* extension);

const KSTOPOLOGY* StreamData_GetTopologyPtr();
const KSPIN_MEDIUM* StreamData_GetMediumsPtr();
const GUID* StreamData_GetCategoriesPtr();
const BOOL* StreamData_GetPinDirectionsPtr();
ULONG StreamData_GetMediumCount();

// The device property sets the device-property path of the stream accepts besides the three standard video sets,
// in their order.
constexpr ULONG STREAMDATA_VENDOR_SET_COUNT = 7;
extern const GUID* const gStreamDataVendorSets[STREAMDATA_VENDOR_SET_COUNT];

// Image sizes by four-character code: for ranges and the default size, and for the data intersection. Computed in
// 64 bits; FALSE when the size does not fit in 32 bits (or comes out negative).
BOOLEAN StreamData_RangeImageSize(ULONG fourcc, LONG width, LONG height, ULONG bitCount, ULONG* size);
BOOLEAN StreamData_IntersectionImageSize(ULONG fourcc, LONG width, LONG height, ULONG bitCount, ULONG* size);

BOOLEAN StreamFormat_GetFormatIndex(DeviceExtension* extension, const KS_DATAFORMAT_VIDEOINFOHEADER* format,
                                    ULONG streamNumber, ULONG* index);
BOOLEAN StreamFormat_GetFormatIndexDiscreet(DeviceExtension* extension, ULONG streamNumber, ULONG* index,
                                            ULONG width, ULONG height, ULONG bitCount, ULONG compression);
BOOLEAN StreamFormat_CompareFormats(DeviceExtension* extension, const KS_DATAFORMAT_VIDEOINFOHEADER* a,
                                    const KS_DATAFORMAT_VIDEOINFOHEADER* b, ULONG streamNumber);
NTSTATUS StreamFormat_GetFormatFromRange(DeviceExtension* extension, const STREAM_DATA_INTERSECT_INFO* info,
                                         ULONG* byteCount);
BOOLEAN mStreamFormat_CompareGUIDsAndFormatSize(const KSDATARANGE* range, const KSDATAFORMAT* format,
                                                BOOLEAN compareSize);
