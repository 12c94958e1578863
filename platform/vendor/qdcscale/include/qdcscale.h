// QDCScale: resamples 24-bit pictures from one size to another.
// Loaded at run time and reached by the entry names below; this header gives their types for the callers' bindings.
#pragma once

#include <stdint.h>

// The library's calling convention (the platform's: the callee removes the arguments).
#define QDCSCALE_API __attribute__((stdcall))

// A scaler, opened for one source size and one destination size. Callers keep it in a variable of their own and
// pass that variable's address to every call.
typedef struct QDCScaleContext* QDCSCALE_HANDLE;

// Results. Everything but QDCSCALE_OK is a failure.
#define QDCSCALE_OK 0
#define QDCSCALE_ERROR_ARGUMENT 1     // a null pointer where an address is needed, or overlapping pictures
#define QDCSCALE_ERROR_SIZE 2         // a width or height of 0, below 0 (widths) or above QDCSCALE_MAX_SIDE, or
                                      // a picture of more than 4 GiB - 1 bytes
#define QDCSCALE_ERROR_BYTE_COUNT 3   // a byte count other than width x |height| x 3
#define QDCSCALE_ERROR_MEMORY 4       // no memory for the scaler
#define QDCSCALE_ERROR_HANDLE 5       // the variable holds no open scaler
#define QDCSCALE_ERROR_PARAMETER 6    // a parameter the library does not have

// The largest width and height the library takes.
#define QDCSCALE_MAX_SIDE 65535

extern "C" {

// Opens a scaler from srcWidth x srcHeight to dstWidth x dstHeight into *scaler (NULL there on failure).
// A negative height is taken by its size: rows are kept in the order they come, whichever way up they are.
int32_t QDCSCALE_API QDCScaleHandleOpen(QDCSCALE_HANDLE* scaler, int32_t srcWidth, int32_t srcHeight,
                                        int32_t dstWidth, int32_t dstHeight);

// Resamples the whole source picture into the destination. Pixels are 3 bytes (channel order kept), rows are
// exactly 3 x width bytes and follow one another, the row order is kept. Each byte count must be exactly
// width x |height| x 3 of its picture, and the two pictures may not overlap. Shrinking averages the source area
// under each destination pixel; enlarging interpolates linearly between the nearest source pixels.
int32_t QDCSCALE_API QDCScaleProcess(QDCSCALE_HANDLE* scaler, const uint8_t* src, uint32_t srcBytes, uint8_t* dst,
                                     uint32_t dstBytes);

// Releases the scaler and sets *scaler to NULL.
int32_t QDCSCALE_API QDCScaleHandleClose(QDCSCALE_HANDLE* scaler);

// Parameters of a scaler. The library has none to set or read: both answer QDCSCALE_ERROR_PARAMETER for an open
// scaler (QDCSCALE_ERROR_HANDLE without one) and change nothing.
int32_t QDCSCALE_API QDCScaleSetParam(QDCSCALE_HANDLE* scaler, uint32_t parameter, uint32_t value);
int32_t QDCSCALE_API QDCScaleGetParam(QDCSCALE_HANDLE* scaler, uint32_t parameter, uint32_t* value);

}  // extern "C"

// Types of the entries, for bindings that look them up by name.
typedef int32_t(QDCSCALE_API* QDCSCALE_HANDLE_OPEN_PROC)(QDCSCALE_HANDLE*, int32_t, int32_t, int32_t, int32_t);
typedef int32_t(QDCSCALE_API* QDCSCALE_PROCESS_PROC)(QDCSCALE_HANDLE*, const uint8_t*, uint32_t, uint8_t*, uint32_t);
typedef int32_t(QDCSCALE_API* QDCSCALE_HANDLE_CLOSE_PROC)(QDCSCALE_HANDLE*);
typedef int32_t(QDCSCALE_API* QDCSCALE_SET_PARAM_PROC)(QDCSCALE_HANDLE*, uint32_t, uint32_t);
typedef int32_t(QDCSCALE_API* QDCSCALE_GET_PARAM_PROC)(QDCSCALE_HANDLE*, uint32_t, uint32_t*);
