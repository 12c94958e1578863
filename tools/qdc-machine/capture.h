// What the machine console does as a capture application: through the stream-class companion it captures frames
// from a camera's video pin and writes each as a JPEG file the moment it arrives.
#pragma once

#include <ntkernel.h>

#include <cstddef>
#include <string>

namespace console {

struct Capture {
  unsigned count = 0;
  std::string folder;  // frame-001.jpg, ... (the number grows past three digits as needed)
  LONG width = 320;    // any size the camera's video pin offers
  LONG height = 240;
  bool list_frames = true;  // print a line per frame written
};

// Reads "WIDTHxHEIGHT" (e.g. "640x480"); false for anything else.
bool parse_size(const std::string& text, LONG* width, LONG* height);

// The length of the JPEG picture at the start of `data`: up to and with its end-of-image marker, found by walking
// the marker segments and then the entropy-coded data; `length` when it has none.
size_t jpeg_length(const UCHAR* data, size_t length);

// Captures `what.count` frames of MJPG at the size asked for from the camera whose stack `pdo` belongs to, keeping
// a few reads outstanding and writing each frame out as it completes, so memory stays the same whatever the
// count. Returns the number of frames written; the reason of a failure is printed.
unsigned capture_frames(PDEVICE_OBJECT pdo, const Capture& what);

}  // namespace console
