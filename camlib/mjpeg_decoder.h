// MJPEG decoding for the video path: the decoded outputs an MJPEG camera range offers, the camera format that
// serves an output format, and the decoder of a frame path (passthrough when the formats agree, otherwise the
// outside decoding library picn20 loaded at run time). User mode; a decoder is used by one thread at a time.
#pragma once

#include <win32.h>
#include <qdc518/video_requests.h>

#include <cstdint>

struct MjpgDecoder {
  uint32_t outputCompression;  // 0 for uncompressed RGB, else the four-character code
  uint32_t outputBitCount;
  uint32_t passthrough;
  HMODULE library;
  FARPROC pegasus;       // "Pegasus" (block, phase)
  FARPROC pegasusQuery;  // "PegasusQuery" (block)
  uint32_t expectedSize;  // the decoded format's image size; 0 in passthrough
};

// The decoding library's file name; it is loaded from the library's own folder, then the system folder.
inline constexpr char kDecoderLibraryName[] = "picn20.dll";
// What the run answers when the library's query refuses the block.
constexpr int32_t MJPG_QUERY_REFUSED = -1009;

// 1 and the n-th decoded output range (n = 0 RGB 24, 1 RGB 16, 2 'UYVY', 3 'YUY2') of a 24-bit 'MJPG' range.
int MjpgDec_EnumOutputFormat(const FormatRangeRecord* range, FormatRangeRecord* out, uint32_t n);
// 1 and the 24-bit 'MJPG' camera format of an RGB 16/24, 'UYVY' or 'YUY2' output format; 0 (nothing written).
int MjpgDec_StreamFormat(const VideoFormatRecord* output, VideoFormatRecord* camera);
// 1 on success; 0 when decoding is needed and the decoding library cannot be loaded (error bit 0x01 logged).
int MjpgDec_Open(MjpgDecoder* decoder, const VideoFormatRecord* decoded, const VideoFormatRecord* camera);
// 1 when `output` holds the frame. Passthrough: a copy into at least `length` bytes. Decoding: `capacity` must be
// the expected size exactly (else error bit 0x20); a frame that does not decode logs 0x10.
int MjpgDec_Decode(MjpgDecoder* decoder, uint32_t length, const uint8_t* frame, uint32_t capacity, uint8_t* output);
void MjpgDec_Close(MjpgDecoder* decoder);
// Loads the decoding library and looks up its two entries into the decoder; the module or null.
HMODULE MjpgDec_LoadLibrary(MjpgDecoder* decoder);
void MjpgDec_FreeLibrary(HMODULE module);
// Runs the query and the three phases over one frame; 0, MJPG_QUERY_REFUSED or the library's status.
int32_t MjpgDec_RunLibrary(const uint8_t** frame, uint32_t* length, uint8_t** output, uint32_t* capacity,
                           MjpgDecoder* decoder);
