// The current picture as a packed device-independent bitmap in a global block, and written to a file as a BMP
// or an uncompressed baseline TIFF.
#pragma once

#include "acquisition_interface.h"

#include <win32.h>
#include <win32/global_memory.h>

// A movable zero-initialised block: the bitmap header, the colour table its depth needs and the rows of the
// picture as they are held; null when it cannot be allocated.
HGLOBAL BuildNativeBitmap(const MImageInfo& picture);
// Writes the picture to the file: a BMP (file header and the native block) or, for a name ending in .tif, an
// uncompressed baseline RGB TIFF. False when nothing could be written.
bool WritePictureFile(const MImageInfo& picture, const char* windowsPath, bool tiff);
