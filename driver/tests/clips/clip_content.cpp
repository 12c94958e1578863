// Content for the clip tests, made with libjpeg and by hand.
#include "clip_content.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>

namespace clips_test {

namespace {

// Stores most significant byte first: v = 0x01020304 at 18 puts 01 02 03 04 into bytes 18 to 21.
// Nothing checks the range, so at + 3 must lie inside b.
void Put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (24 - 8 * i));
}
void Put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v >> 8);
  b[at + 1] = uint8_t(v);
}

}  // namespace

Bytes EncodeRecord(const Record& r) {
  Bytes b(86);
  // The pattern goes in first because the fields then overwrite their own bytes. It runs from 0xA0
  // to 0xF5 over the 86 bytes, so no two filler bytes are equal and none is zero.
  for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(0xA0 + i);
  b[0] = r.type;
  Put32(b, 18, r.videoSize);
  Put16(b, 22, r.width);
  Put16(b, 24, r.height);
  Put16(b, 26, r.frames);
  Put16(b, 28, r.frameRate);
  // Some fields start at odd offsets (35, 41, 69, 73, 75), which the byte-by-byte stores handle
  // without alignment trouble.
  Put32(b, 35, r.soundSize);
  b[39] = r.channels;
  b[40] = r.bits;
  Put16(b, 41, r.samplesPerSecond);
  Put32(b, 52, r.thumbSize);
  Put16(b, 56, r.thumbWidth);
  Put16(b, 58, r.thumbHeight);
  Put32(b, 69, r.imageSize);
  Put16(b, 73, r.imageWidth);
  Put16(b, 75, r.imageHeight);
  return b;
}

Bytes EncodeJpeg(int width, int height, int seed, int quality) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr jerr;
  // The error manager has to be in place before the compressor is created, since creation can
  // already report an error through it. The standard one exits the process on a fatal error.
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // With a null buffer and size 0, libjpeg allocates the output itself and grows it as needed; the
  // caller frees it.
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  // Set after jpeg_set_defaults, which would reset it to 0.
  cinfo.restart_interval = 4;  // writes the DRI marker after the quantisation tables
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<uint8_t> row(size_t(width) * 3);
  while (cinfo.next_scanline < cinfo.image_height) {
    const int y = int(cinfo.next_scanline);
    for (int x = 0; x < width; ++x) {
      row[3 * x + 0] = uint8_t((x * 4 + seed * 9) & 0xFF);
      row[3 * x + 1] = uint8_t((y * 5 + seed * 3) & 0xFF);
      row[3 * x + 2] = uint8_t(((x ^ y) * (seed + 1)) & 0xFF);
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  // The pointer and size are final only once jpeg_finish_compress has run.
  Bytes result(out, out + size);
  jpeg_destroy_compress(&cinfo);
  std::free(out);
  return result;
}

Bytes SyntheticFrame(size_t length, uint8_t filler) {
  // A filler of 0xFF is replaced, so no marker can appear between the start and end markers.
  Bytes b(length, filler == 0xFF ? 0x11 : filler);
  b[0] = 0xFF;
  b[1] = 0xD8;
  b[length - 2] = 0xFF;
  b[length - 1] = 0xD9;
  return b;
}

Bytes Pcm(size_t bytes, int bits, int seed) {
  Bytes b(bytes);
  if (bits == 16) {
    for (size_t i = 0; i + 1 < bytes; i += 2) {
      // The index i / 2 counts samples, not bytes; seed 1 advances the tone by 0.06 radians per
      // sample.
      const int16_t v = int16_t(9000 * std::sin(double(i / 2) * (0.05 + 0.01 * seed)));
      b[i] = uint8_t(v);
      b[i + 1] = uint8_t(uint16_t(v) >> 8);
    }
    if (bytes % 2) b[bytes - 1] = 0;
  } else {
    // Swings between 28 and 228 around the unsigned midpoint 128, so the cast never wraps.
    for (size_t i = 0; i < bytes; ++i) b[i] = uint8_t(128 + 100 * std::sin(double(i) * (0.07 + 0.01 * seed)));
  }
  return b;
}

// The record is encoded at this call, so changes made to it after MakeClip count. An empty part is
// left out of the map.
StoredObject Clip::Object() const {
  StoredObject object;
  object.record = EncodeRecord(record);
  if (!video.empty()) object.parts[CAMERA_PART_VIDEO] = video;
  if (!sound.empty()) object.parts[CAMERA_PART_SOUND] = sound;
  return object;
}

Clip MakeClip(uint8_t type, std::vector<Bytes> frames, Bytes sound, int channels, int bits, int samplesPerSecond,
              int width, int height, int frameRate) {
  Clip clip;
  clip.frames = std::move(frames);
  for (const Bytes& frame : clip.frames) clip.video.insert(clip.video.end(), frame.begin(), frame.end());
  clip.sound = std::move(sound);
  Record& r = clip.record;
  r.type = type;
  // Types are tested by exclusion, so a clip with both video and sound passes both tests, while a
  // single-kind clip keeps zeros in the other kind's fields.
  if (type != CAMERA_OBJECT_SOUND_CLIP) {
    r.videoSize = uint32_t(clip.video.size());
    r.frames = uint16_t(clip.frames.size());
    r.width = uint16_t(width);
    r.height = uint16_t(height);
    r.frameRate = uint16_t(frameRate);
  }
  if (type != CAMERA_OBJECT_VIDEO_CLIP) {
    r.soundSize = uint32_t(clip.sound.size());
    r.channels = uint8_t(channels);
    r.bits = uint8_t(bits);
    r.samplesPerSecond = uint16_t(samplesPerSecond);
  }
  return clip;
}

std::vector<Bytes> JpegFrames(int count, int width, int height) {
  std::vector<Bytes> frames;
  // Quality stays within 40 to 94: frame 7 gets 89 and frame 8 wraps to 41.
  for (int i = 0; i < count; ++i) frames.push_back(EncodeJpeg(width, height, i, 40 + (i * 7) % 55));
  return frames;
}

}  // namespace clips_test
