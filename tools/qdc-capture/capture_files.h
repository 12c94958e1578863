// What the capture application makes of the frames it captured: an AVI file (uncompressed DIB, YUV or MJPG
// frames with an index), and pictures of single frames (packed RGB, PNG).
#pragma once

#include "capture_host.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qdccapture {

// The length of the JPEG picture at the start of a frame (up to and with its end marker); the whole size when
// there is none.
size_t JpegLength(const uint8_t* data, size_t size);

// A frame in `format` as packed RGB rows from the top of the picture; empty when the frame is too short or the
// format is not one this application knows (RGB 24 and 16 (5-5-5) bitmaps, UYVY, YUY2, MJPG).
std::vector<uint8_t> ToRgb(const Format& format, const uint8_t* data, size_t size);

// Packed RGB rows from the top as an 8-bit PNG; false with the reason.
bool WritePng(const std::string& path, const std::vector<uint8_t>& rgb, uint32_t width, uint32_t height,
              std::string* error);

// The frames as a RIFF AVI file with one video stream and an index; MJPG frames are cut at their end marker.
bool WriteAvi(const std::string& path, const Format& format, const std::vector<Frame>& frames,
              uint32_t microSecondsPerFrame, std::string* error);

}  // namespace qdccapture
