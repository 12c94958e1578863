// Installable video compressors, as far as a capture driver asks: is there a codec for this compressed format?
// The codecs "installed" are a table a test or tool fills.
#pragma once

#include <vfw/capture.h>

typedef HANDLE HIC;

#define ICTYPE_VIDEO VFW_FOURCC('v', 'i', 'd', 'c')
#define ICMODE_COMPRESS 1
#define ICMODE_DECOMPRESS 2

extern "C" {
// A codec of type `type` (and handler `handler`, 0 = any) that takes the format whose 40-byte bitmap header is at
// `inputFormat` (its compression at offset 16) in the given mode; NULL when none is installed.
PLATFORM_API HIC WINAPI ICLocate(DWORD type, DWORD handler, LPVOID inputFormat, LPVOID outputFormat, WORD mode);
// Closes a codec ICLocate found; 0 (ICERR_OK) on success.
PLATFORM_API LRESULT WINAPI ICClose(HIC codec);
}

namespace vfw::codecs {
// Installs a codec that handles `compression` in the modes given (ICMODE_ bits as a mask: 1 << mode).
PLATFORM_API void Install(DWORD compression, unsigned modeMask);
PLATFORM_API void RemoveAll();
// Codecs found and not yet closed.
PLATFORM_API unsigned OpenCount();
constexpr unsigned kCompress = 1u << ICMODE_COMPRESS;
constexpr unsigned kDecompress = 1u << ICMODE_DECOMPRESS;
}  // namespace vfw::codecs
