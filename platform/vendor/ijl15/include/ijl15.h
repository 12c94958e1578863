// ijl15: the JPEG decoder the still-camera interface and the acquisition window load at run time ("ijl15").
// Its callers look its three entries up by name and describe one decode in a JPEG_CORE_PROPERTIES record; this
// header gives the record and the entries' types for their bindings.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The library's calling convention (the platform's: the callee removes the arguments).
#define IJL_API __attribute__((stdcall))

// Results: IJL_OK, or a negative error.
typedef int32_t IJLERR;
#define IJL_OK 0
#define IJL_INVALID_ARGUMENT (-1)   // a null record, an unknown mode, a record that was not initialised
#define IJL_NO_SOURCE (-2)          // no JPEG bytes (JPGBytes null or JPGSizeBytes 0); files are not read
#define IJL_BAD_JPEG (-3)           // the bytes are not a JPEG the decoder can read
#define IJL_BAD_OUTPUT (-4)         // the output description does not fit the JPEG (sizes, channels, colours)
#define IJL_MEMORY (-5)             // no memory for the decoder

// What ijlRead does.
typedef int32_t IJLIOTYPE;
#define IJL_JBUFF_READPARAMS 1       // read the JPEG's header from JPGBytes: fills JPGWidth, JPGHeight, JPGChannels
                                     // and JPGColor
#define IJL_JBUFF_READWHOLEIMAGE 3   // decode the whole picture from JPGBytes into DIBBytes

// Colour spaces.
typedef int32_t IJL_COLOR;
#define IJL_RGB 1
#define IJL_BGR 2
#define IJL_YCBCR 3
#define IJL_G 4
#define IJL_OTHER 255

// One decode. The caller zeroes it, calls ijlInit, sets the JPEG source (JPGBytes, JPGSizeBytes; JPGFile
// stays null), reads the parameters, describes the output and reads the whole image, then calls ijlFree.
// Output rows are DIBWidth x DIBChannels bytes followed by DIBPadBytes bytes; a negative DIBHeight asks for the
// rows bottom-up (the picture's last row first). JPGColor YCbCr or G with DIBColor RGB or BGR and 3 channels
// converts (a grey picture gives three equal channels); any other JPEG colour must be IJL_OTHER on both sides
// with as many output channels as the JPEG has, and is passed on unconverted.
typedef struct JPEG_CORE_PROPERTIES {
  // Output picture.
  uint8_t* DIBBytes;
  uint32_t DIBWidth;
  int32_t DIBHeight;
  uint32_t DIBPadBytes;
  uint32_t DIBChannels;
  IJL_COLOR DIBColor;
  // JPEG source and what its header says.
  const char* JPGFile;
  const uint8_t* JPGBytes;
  uint32_t JPGSizeBytes;
  uint32_t JPGWidth;
  uint32_t JPGHeight;
  uint32_t JPGChannels;
  IJL_COLOR JPGColor;
  // The library's own state between ijlInit and ijlFree.
  void* Reserved;
} JPEG_CORE_PROPERTIES;
static_assert(sizeof(JPEG_CORE_PROPERTIES) == 56 && offsetof(JPEG_CORE_PROPERTIES, JPGFile) == 24 &&
              offsetof(JPEG_CORE_PROPERTIES, JPGColor) == 48);

extern "C" {
IJLERR IJL_API ijlInit(JPEG_CORE_PROPERTIES* props);
IJLERR IJL_API ijlRead(JPEG_CORE_PROPERTIES* props, IJLIOTYPE mode);
IJLERR IJL_API ijlFree(JPEG_CORE_PROPERTIES* props);
}  // extern "C"

// Types of the entries, for bindings that look them up by name.
typedef IJLERR(IJL_API* IJL_INIT_PROC)(JPEG_CORE_PROPERTIES*);
typedef IJLERR(IJL_API* IJL_READ_PROC)(JPEG_CORE_PROPERTIES*, IJLIOTYPE);
typedef IJLERR(IJL_API* IJL_FREE_PROC)(JPEG_CORE_PROPERTIES*);
