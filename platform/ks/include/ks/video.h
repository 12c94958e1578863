// Kernel-streaming video records: the bitmap and video-info headers, the video format and the video data range
// with its configuration capabilities, the frame information that follows a video stream header, the dropped-
// frames property, and the video GUIDs. i386 sizes; 64-bit members are 8-aligned as on the platform.
#pragma once

#include <ks/stream_class.h>

#ifndef QDC_HAVE_RECT_SIZE
#define QDC_HAVE_RECT_SIZE
typedef struct tagRECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
} RECT, *PRECT;
typedef struct tagSIZE {
  LONG cx;
  LONG cy;
} SIZE, *PSIZE;
#endif
static_assert(sizeof(RECT) == 16 && sizeof(SIZE) == 8);

// 100 ns units.
typedef LONGLONG REFERENCE_TIME;

typedef struct tagKS_BITMAPINFOHEADER {
  DWORD biSize;
  LONG biWidth;
  LONG biHeight;
  WORD biPlanes;
  WORD biBitCount;
  DWORD biCompression;
  DWORD biSizeImage;
  LONG biXPelsPerMeter;
  LONG biYPelsPerMeter;
  DWORD biClrUsed;
  DWORD biClrImportant;
} KS_BITMAPINFOHEADER, *PKS_BITMAPINFOHEADER;
static_assert(sizeof(KS_BITMAPINFOHEADER) == 40 && offsetof(KS_BITMAPINFOHEADER, biPlanes) == 12 &&
              offsetof(KS_BITMAPINFOHEADER, biCompression) == 16 && offsetof(KS_BITMAPINFOHEADER, biSizeImage) == 20);

#define KS_BI_RGB 0

// The video-info header: source and target rectangles, rates, the frame period and the bitmap header (which
// may be followed by palette or mask entries when biSize says so).
typedef struct tagKS_VIDEOINFOHEADER {
  RECT rcSource;
  RECT rcTarget;
  DWORD dwBitRate;
  DWORD dwBitErrorRate;
  REFERENCE_TIME AvgTimePerFrame;
  KS_BITMAPINFOHEADER bmiHeader;
} KS_VIDEOINFOHEADER, *PKS_VIDEOINFOHEADER;
static_assert(sizeof(KS_VIDEOINFOHEADER) == 88 && offsetof(KS_VIDEOINFOHEADER, dwBitRate) == 32 &&
              offsetof(KS_VIDEOINFOHEADER, AvgTimePerFrame) == 40 && offsetof(KS_VIDEOINFOHEADER, bmiHeader) == 48);

// What a video stream can do: sizes, cropping and scaling steps, frame intervals and bit rates.
typedef struct _KS_VIDEO_STREAM_CONFIG_CAPS {
  GUID guid;
  ULONG VideoStandard;
  SIZE InputSize;
  SIZE MinCroppingSize;
  SIZE MaxCroppingSize;
  int CropGranularityX;
  int CropGranularityY;
  int CropAlignX;
  int CropAlignY;
  SIZE MinOutputSize;
  SIZE MaxOutputSize;
  int OutputGranularityX;
  int OutputGranularityY;
  int StretchTapsX;
  int StretchTapsY;
  int ShrinkTapsX;
  int ShrinkTapsY;
  LONGLONG MinFrameInterval;
  LONGLONG MaxFrameInterval;
  LONG MinBitsPerSecond;
  LONG MaxBitsPerSecond;
} KS_VIDEO_STREAM_CONFIG_CAPS, *PKS_VIDEO_STREAM_CONFIG_CAPS;
static_assert(sizeof(KS_VIDEO_STREAM_CONFIG_CAPS) == 128 && offsetof(KS_VIDEO_STREAM_CONFIG_CAPS, ShrinkTapsY) == 96 &&
              offsetof(KS_VIDEO_STREAM_CONFIG_CAPS, MinFrameInterval) == 104 &&
              offsetof(KS_VIDEO_STREAM_CONFIG_CAPS, MinBitsPerSecond) == 120);

// A range of video formats a pin offers.
typedef struct tagKS_DATARANGE_VIDEO {
  KSDATARANGE DataRange;
  BOOL bFixedSizeSamples;
  BOOL bTemporalCompression;
  DWORD StreamDescriptionFlags;
  DWORD MemoryAllocationFlags;
  KS_VIDEO_STREAM_CONFIG_CAPS ConfigCaps;
  KS_VIDEOINFOHEADER VideoInfoHeader;
} KS_DATARANGE_VIDEO, *PKS_DATARANGE_VIDEO;
static_assert(sizeof(KS_DATARANGE_VIDEO) == 296 && offsetof(KS_DATARANGE_VIDEO, bFixedSizeSamples) == 64 &&
              offsetof(KS_DATARANGE_VIDEO, ConfigCaps) == 80 && offsetof(KS_DATARANGE_VIDEO, VideoInfoHeader) == 208);

// One video format: the format head and the video-info header.
typedef struct tagKS_DATAFORMAT_VIDEOINFOHEADER {
  KSDATAFORMAT DataFormat;
  KS_VIDEOINFOHEADER VideoInfoHeader;
} KS_DATAFORMAT_VIDEOINFOHEADER, *PKS_DATAFORMAT_VIDEOINFOHEADER;
static_assert(sizeof(KS_DATAFORMAT_VIDEOINFOHEADER) == 152 &&
              offsetof(KS_DATAFORMAT_VIDEOINFOHEADER, VideoInfoHeader) == 64);

// The media-specific data behind each stream header of a video capture pin.
typedef struct tagKS_FRAME_INFO {
  ULONG ExtendedHeaderSize;
  DWORD dwFrameFlags;
  LONGLONG PictureNumber;
  LONGLONG DropCount;
  HANDLE hDirectDraw;
  HANDLE hSurfaceHandle;
  RECT DirectDrawRect;
  DWORD Reserved1;
  DWORD Reserved2;
  DWORD Reserved3;
  DWORD Reserved4;
} KS_FRAME_INFO, *PKS_FRAME_INFO;
static_assert(sizeof(KS_FRAME_INFO) == 64 && offsetof(KS_FRAME_INFO, PictureNumber) == 8 &&
              offsetof(KS_FRAME_INFO, DropCount) == 16);
static_assert(sizeof(KSSTREAM_HEADER) + sizeof(KS_FRAME_INFO) == 112);

// The dropped-frames property of a video capture pin.
#define KSPROPERTY_DROPPEDFRAMES_CURRENT 0
typedef struct {
  KSPROPERTY Property;
  LONGLONG PictureNumber;
  LONGLONG DropCount;
  ULONG AverageFrameSize;
} KSPROPERTY_DROPPEDFRAMES_CURRENT_S, *PKSPROPERTY_DROPPEDFRAMES_CURRENT_S;
static_assert(sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S) == 48 &&
              offsetof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S, PictureNumber) == 24 &&
              offsetof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S, AverageFrameSize) == 40);

// Video data and its specifier, the MJPG subtype, and the standard video property sets.
inline constexpr GUID KSDATAFORMAT_TYPE_VIDEO = {
    0x73646976, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr GUID KSDATAFORMAT_SPECIFIER_VIDEOINFO = {
    0x05589F80, 0xC356, 0x11CE, {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};
inline constexpr GUID KSDATAFORMAT_SUBTYPE_MJPG = {
    0x47504A4D, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr GUID PROPSETID_VIDCAP_DROPPEDFRAMES = {
    0xC6E13344, 0x30AC, 0x11D0, {0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56}};
inline constexpr GUID PROPSETID_VIDCAP_CAMERACONTROL = {
    0xC6E13370, 0x30AC, 0x11D0, {0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56}};
inline constexpr GUID PROPSETID_VIDCAP_VIDEOCONTROL = {
    0x6A2E0670, 0x28E4, 0x11D0, {0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56}};

// A four-character code from its letters (first letter in the lowest byte).
constexpr DWORD KsFourcc(char a, char b, char c, char d) {
  return static_cast<DWORD>(static_cast<UCHAR>(a)) | static_cast<DWORD>(static_cast<UCHAR>(b)) << 8 |
         static_cast<DWORD>(static_cast<UCHAR>(c)) << 16 | static_cast<DWORD>(static_cast<UCHAR>(d)) << 24;
}
