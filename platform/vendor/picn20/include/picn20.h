// picn20: decodes one baseline MJPEG frame into packed RGB 24, RGB 16 (5-5-5), 'UYVY' or 'YUY2'.
// Loaded at run time and reached by the entry names "PegasusQuery" and "Pegasus"; this header gives the caller's
// view of the parameter block the two entries share and the types of the entries.
#pragma once

#include <stdint.h>

// The library's calling convention (the platform's: the callee removes the arguments).
#define PICN20_API __attribute__((stdcall))

// The parameter block: 2,108 bytes, zeroed by the caller, who fills the fields below and then calls the query
// and the three phases in order. Offsets in bytes; every field is 32 bits unless said otherwise.
#define PICN20_BLOCK_SIZE 2108u
#define PICN20_AT_BLOCK_SIZE 4           // PICN20_BLOCK_SIZE
#define PICN20_AT_HEADER_0 8             // one byte: 20
#define PICN20_AT_HEADER_1 9             // one byte: 1
#define PICN20_AT_STATUS 12              // the library's status after a phase answered PICN20_ERROR
#define PICN20_AT_OPERATION 16           // PICN20_OPERATION_DECODE, set by the caller after the query
#define PICN20_AT_FRAME_START 1184       // address of the frame's first byte (also at 1188)
#define PICN20_AT_FRAME_START_2 1188
#define PICN20_AT_FRAME_END 1192         // address just past the frame's last byte (also at 1196)
#define PICN20_AT_FRAME_END_2 1196
#define PICN20_AT_ONE 1204               // 1
#define PICN20_AT_OUTPUT_START 1212      // address of the output buffer (for phase 2)
#define PICN20_AT_OUTPUT_END 1216        // address just past the output buffer (also at 1220 and 1224)
#define PICN20_AT_OUTPUT_END_2 1220
#define PICN20_AT_OUTPUT_END_3 1224
#define PICN20_AT_OUTPUT_KIND 1232       // PICN20_KIND_RGB or PICN20_KIND_YUV
#define PICN20_AT_OUTPUT_CLASS 1844      // PICN20_CLASS_RGB or PICN20_CLASS_YUV
#define PICN20_AT_OUTPUT_BITS 1852       // 24 or 16
#define PICN20_AT_QUERY_MARK 1860        // 32, set before the query
#define PICN20_AT_OUTPUT_FOURCC 1932     // 'UYVY' or 'YUY2' for a YUV output

// The library's own working fields (the rest of the block is the library's): the frame's size as read by phase 1.
#define PICN20_AT_FRAME_WIDTH 64
#define PICN20_AT_FRAME_HEIGHT 68

#define PICN20_OPERATION_DECODE 0x2B02u
#define PICN20_KIND_RGB 2u
#define PICN20_KIND_YUV 0u
#define PICN20_CLASS_RGB 0x200000u
#define PICN20_CLASS_YUV 0x200020u
#define PICN20_QUERY_MARK 32u

// Phases of "Pegasus".
#define PICN20_PHASE_SET_UP 1
#define PICN20_PHASE_DECODE 2
#define PICN20_PHASE_FINISH 4

// Answers of "PegasusQuery" and "Pegasus".
#define PICN20_QUERY_OK 1
#define PICN20_DONE 0
#define PICN20_ERROR 2

// Statuses left at PICN20_AT_STATUS with PICN20_ERROR (all negative).
#define PICN20_STATUS_BAD_BLOCK (-1)      // a header field, the operation or the output description is not valid
#define PICN20_STATUS_BAD_FRAME (-2)      // the frame is not a baseline JPEG the library can read, or is cut short
#define PICN20_STATUS_BAD_OUTPUT (-3)     // no output buffer, or one too small for the decoded frame
#define PICN20_STATUS_BAD_PHASE (-4)      // a phase number the library does not have, or phases out of order
#define PICN20_STATUS_NO_MEMORY (-5)

// Output layouts. RGB outputs are device-independent bitmaps the right way up for a positive height: rows from the
// bottom of the picture to its top, pixels blue, green, red (24 bits) or a little-endian 16-bit word of 5 bits
// each of red, green and blue (bit 15 clear). 'UYVY' and 'YUY2' rows run from top to bottom, two pixels in four
// bytes (U Y0 V Y1, or Y0 U Y1 V) with BT.601 studio-range values. Rows are packed, without padding.

extern "C" {
int32_t PICN20_API PegasusQuery(uint8_t* block);
int32_t PICN20_API Pegasus(uint8_t* block, int32_t phase);
}

typedef int32_t(PICN20_API* PICN20_QUERY_PROC)(uint8_t*);
typedef int32_t(PICN20_API* PICN20_PHASE_PROC)(uint8_t*, int32_t);
