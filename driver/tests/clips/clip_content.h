// Content for the clip tests: camera records, JPEG frames made with libjpeg, synthetic frames of exact
// lengths, PCM sound, and clips assembled from them as the camera stores them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fake_camera.h"
#include "media_tools.h"

namespace clips_test {

using Bytes = std::vector<uint8_t>;

// The fields of a camera object record, before it is put into the camera's big-endian form.
struct Record {
  uint8_t type = 0;
  uint32_t videoSize = 0;
  uint16_t width = 0, height = 0, frames = 0, frameRate = 0;
  uint32_t soundSize = 0;
  uint8_t channels = 0, bits = 0;
  uint16_t samplesPerSecond = 0;
  uint32_t thumbSize = 0;
  uint16_t thumbWidth = 0, thumbHeight = 0;
  uint32_t imageSize = 0;
  uint16_t imageWidth = 0, imageHeight = 0;
};

// The 86-byte record as the camera sends it. Bytes the driver does not use carry a recognisable pattern.
Bytes EncodeRecord(const Record& record);

// A JPEG frame with a restart interval marker after its quantisation tables, as the camera writes them.
Bytes EncodeJpeg(int width, int height, int seed, int quality);
// A frame of exactly `length` bytes (at least 4): FF D8, filler without FF, FF D9.
Bytes SyntheticFrame(size_t length, uint8_t filler);
// PCM samples: a tone, `bits` 8 (unsigned) or 16 (signed little-endian).
Bytes Pcm(size_t bytes, int bits, int seed);

struct Clip {
  Record record;
  std::vector<Bytes> frames;
  Bytes video;  // the video part: the frames one after the other, then any trailing bytes
  Bytes sound;
  StoredObject Object() const;
};

// A clip from frames (and sound, for types 2 and 3), with f = number of frames and V = total frame bytes
// unless the record is changed afterwards.
Clip MakeClip(uint8_t type, std::vector<Bytes> frames, Bytes sound = {}, int channels = 1, int bits = 8,
              int samplesPerSecond = 8000, int width = 64, int height = 48, int frameRate = 30);
// Frames made with libjpeg, in a range of sizes of both parities.
std::vector<Bytes> JpegFrames(int count, int width, int height);

using media_test::Probe;
using media_test::ReadFile;
using media_test::Shell;
using media_test::TempDir;
using media_test::WriteFile;

}  // namespace clips_test
