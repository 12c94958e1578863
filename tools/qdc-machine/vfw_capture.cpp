// The console's capture through the capture driver, as a capture application makes one.
#include "vfw_capture.h"

#include <capture_files.h>
#include <capture_host.h>

#include <cstdio>
#include <vector>

namespace console {

// Captures into memory first, closes the driver whether or not that worked, and only then writes
// the two files, so the driver is not held during file output. Reading frames.front() relies on a
// successful capture leaving at least one frame. The AVI is written before the PNG, and a PNG
// failure returns false with the AVI still in the folder.
bool capture_through_driver(unsigned count, const std::string& folder) {
  // About 30 frames a second; capture and AVI share the value, so the clip plays at the rate it
  // was captured.
  constexpr uint32_t kMicroSecondsPerFrame = 33333;
  const qdccapture::Format format = qdccapture::FormatFor(qdccapture::Output::Rgb24, 320, 240);
  qdccapture::Host host;
  std::string error;
  if (!host.Open(&error)) {
    std::printf("  capture driver: %s\n", error.c_str());
    return false;
  }
  std::vector<qdccapture::Frame> frames;
  const bool captured = host.Capture(format, count, 30, kMicroSecondsPerFrame, &frames, &error);
  host.Close();
  if (!captured) {
    std::printf("  capture driver: %s\n", error.c_str());
    return false;
  }
  const std::string avi = folder + "/capture.avi";
  const std::string png = folder + "/capture-first.png";
  const std::vector<uint8_t> first = qdccapture::ToRgb(format, frames.front().data.data(), frames.front().data.size());
  if (!qdccapture::WriteAvi(avi, format, frames, kMicroSecondsPerFrame, &error) ||
      !qdccapture::WritePng(png, first, format.width, format.height, &error)) {
    std::printf("  capture driver: %s\n", error.c_str());
    return false;
  }
  std::printf("  captured %zu frames of %s through the capture driver into %s and %s\n", frames.size(),
              qdccapture::Describe(format).c_str(), avi.c_str(), png.c_str());
  return true;
}

}  // namespace console
