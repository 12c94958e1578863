// What the camera holds: the built-in set, the makers of single objects, and loading a folder of files.
#include <qdcemu/content.h>
#include <qdcemu/pattern.h>

#include "jpeg.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>

namespace qdcemu {
namespace {

// Builds the list of objects the camera holds, either generated from test patterns and sine tones
// or read from JPEG, MJPG and WAV files. An object's parts value is a bit set: 8 for a still
// image, 4 for a thumbnail, 2 for sound and 1 for video, so a still with a thumbnail has 12 and a
// clip with sound has 3. Folder loading reads a file whole, passes it through the parser for its
// type and puts the result into one object, pairing a clip with the WAV of the same stem. A file
// that fails a check throws, which ends the whole load.
constexpr size_t kMaxFileSize = 64u << 20;

// Makes unsigned 8-bit samples, where silence is 128. The swing of 100 keeps the values within 28
// to 228, so the cast cannot wrap.
std::vector<uint8_t> tone(uint32_t samples, uint16_t rate, double hz) {
  std::vector<uint8_t> pcm(samples);
  for (uint32_t i = 0; i < samples; ++i)
    pcm[i] = static_cast<uint8_t>(128 + 100 * std::sin(2 * M_PI * hz * i / rate));
  return pcm;
}

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// The top byte is widened before its shift, because a byte of 0x80 or more shifted by 24 as an int
// would reach the sign bit.
uint32_t le32(const uint8_t* p) { return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<uint32_t>(p[3]) << 24; }

std::vector<uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  in.seekg(0, std::ios::end);
  const auto size = static_cast<std::streamoff>(in.tellg());
  // tellg gives -1 on failure, so the sign is tested before the cast to unsigned. A file of
  // exactly 64 MiB still passes.
  if (size < 0 || static_cast<uint64_t>(size) > kMaxFileSize) throw std::runtime_error("unusable size: " + path.string());
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), size);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return bytes;
}

struct Wave {
  uint8_t channels, bits;
  uint16_t rate;
  std::vector<uint8_t> pcm;
};

// Walks the chunks after the 12-byte header and keeps the format and the samples apart until the
// end, so the two may come in either order. Other chunks are skipped, and a repeated chunk
// replaces the earlier one.
Wave parse_wave(const std::vector<uint8_t>& f, const std::string& name) {
  if (f.size() < 12 || std::memcmp(f.data(), "RIFF", 4) != 0 || std::memcmp(f.data() + 8, "WAVE", 4) != 0)
    throw std::runtime_error("not a WAV file: " + name);
  std::optional<Wave> fmt;
  std::optional<std::vector<uint8_t>> data;
  size_t at = 12;
  while (at + 8 <= f.size()) {
    const uint32_t size = le32(&f[at + 4]);
    // Summed in 64 bits, since a chunk size near 4 GiB could wrap a 32-bit size_t and pass the
    // check below.
    const uint64_t end = static_cast<uint64_t>(at) + 8 + size;
    if (end > f.size()) throw std::runtime_error("truncated WAV chunk: " + name);
    const uint8_t* body = &f[at + 8];
    if (std::memcmp(&f[at], "fmt ", 4) == 0) {
      // The size test comes first because the fields read from this chunk reach up to its byte 15.
      // Format tag 1 is plain PCM.
      if (size < 16 || le16(body) != 1) throw std::runtime_error("not PCM: " + name);
      const uint32_t rate = le32(body + 4);
      const uint16_t channels = le16(body + 2), bits = le16(body + 14);
      if (channels == 0 || channels > 2 || (bits != 8 && bits != 16) || rate == 0 || rate > 0xFFFF)
        throw std::runtime_error("unsupported PCM format: " + name);
      fmt = Wave{static_cast<uint8_t>(channels), static_cast<uint8_t>(bits), static_cast<uint16_t>(rate), {}};
    } else if (std::memcmp(&f[at], "data", 4) == 0) {
      data.emplace(body, body + size);
    }
    // RIFF pads odd chunks to an even length without counting the pad byte: a chunk at 12 with
    // size 5 ends at 25, and the next starts at 26. If the pad is missing at the end of the file,
    // the loop simply stops.
    at = static_cast<size_t>(end + (size & 1));
  }
  if (!fmt || !data) throw std::runtime_error("WAV without format or data: " + name);
  fmt->pcm = std::move(*data);
  return *fmt;
}

// Splits a run of JPEG frames, walking each frame's marker segments and its entropy-coded data. Frames that carry
// no restart-interval marker get an empty one before their scan, as the camera's compressor always writes one
// and hosts look for it to find the frame end.
std::vector<std::vector<uint8_t>> split_frames(const std::vector<uint8_t>& f, const std::string& name) {
  std::vector<std::vector<uint8_t>> frames;
  size_t at = 0;
  // Each frame must start right where the previous one ended. A single byte left over at the end
  // is not looked at.
  while (at + 1 < f.size()) {
    if (!(f[at] == 0xFF && f[at + 1] == 0xD8)) throw std::runtime_error("junk between frames: " + name);
    std::vector<uint8_t> frame = {0xFF, 0xD8};
    size_t p = at + 2;
    bool have_dri = false, done = false;
    while (!done) {
      if (p + 4 > f.size() || f[p] != 0xFF) throw std::runtime_error("broken frame header: " + name);
      const uint8_t marker = f[p + 1];
      // The length is big-endian and counts its own two bytes but not the marker, hence the
      // minimum of 2 and the step of 2 + length: the segment FF DD 00 04 00 00 has length 4 and
      // takes up 6 bytes.
      const size_t length = static_cast<size_t>(f[p + 2]) << 8 | f[p + 3];
      if (length < 2 || p + 2 + length > f.size()) throw std::runtime_error("broken marker segment: " + name);
      if (marker == 0xDD) have_dri = true;
      if (marker == 0xDA) {
        // An interval of 0 means no restarts, so the added segment does not change how the scan
        // decodes.
        if (!have_dri) frame.insert(frame.end(), {0xFF, 0xDD, 0x00, 0x04, 0x00, 0x00});
        // Scan header, then entropy-coded data up to the end-of-image marker.
        size_t q = p + 2 + length;
        // A plain search works because a 0xFF inside entropy-coded data is followed by a stuffed
        // 0x00 or a restart marker, not by 0xD9. Whatever lies before the end marker, further
        // scans included, is copied in one piece.
        while (true) {
          if (q + 1 >= f.size()) throw std::runtime_error("frame without end: " + name);
          if (f[q] == 0xFF && f[q + 1] == 0xD9) break;
          ++q;
        }
        frame.insert(frame.end(), f.begin() + static_cast<std::ptrdiff_t>(p), f.begin() + static_cast<std::ptrdiff_t>(q + 2));
        p = q + 2;
        done = true;
      } else {
        frame.insert(frame.end(), f.begin() + static_cast<std::ptrdiff_t>(p),
                     f.begin() + static_cast<std::ptrdiff_t>(p + 2 + length));
        p += 2 + length;
      }
    }
    frames.push_back(std::move(frame));
    at = p;
  }
  if (frames.empty()) throw std::runtime_error("no frames: " + name);
  return frames;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Decoding serves to check the file, learn its size and make the thumbnail. The object keeps the
// file's own bytes, not a re-encoded picture.
ObjectData picture_from_jpeg(std::vector<uint8_t> bytes, const std::string& name) {
  DecodedImage img;
  if (!decode_jpeg(bytes, img) || img.width > 0xFFFF || img.height > 0xFFFF)
    throw std::runtime_error("not a JPEG picture: " + name);
  ObjectData o;
  o.parts = 12;
  o.name = name;
  o.image = std::move(bytes);
  o.image_width = static_cast<uint16_t>(img.width);
  o.image_height = static_cast<uint16_t>(img.height);
  o.thumbnail = make_thumbnail_bgr(img.rgb, img.width, img.height, make::kThumbWidth, make::kThumbHeight);
  o.thumb_width = make::kThumbWidth;
  o.thumb_height = make::kThumbHeight;
  return o;
}

// Sets the sound bit and leaves the others, so it serves both a clip, whose parts go from 1 to 3,
// and a sound on its own.
void attach_sound(ObjectData& o, Wave w) {
  o.parts |= 2;
  o.sound = std::move(w.pcm);
  o.channels = w.channels;
  o.bits_per_sample = w.bits;
  o.sample_rate = w.rate;
}

}  // namespace

namespace make {

ObjectData picture(uint16_t width, uint16_t height, bool with_thumbnail, unsigned seed, int quality) {
  // A still has the grain of a real scene: the pattern with some noise, so that sizes grow with the picture.
  auto rgb = test_pattern(width, height, seed, seed);
  uint32_t noise = 0x9E3779B9u * (seed + 1);
  for (auto& v : rgb) {
    noise = noise * 1664525u + 1013904223u;
    // The top five bits give 0 to 31, so each channel moves by -16 to 15; the low bits of such a
    // generator repeat too quickly to use. Without the clamp, 250 + 15 would wrap round to 9.
    v = static_cast<uint8_t>(std::clamp<int>(v + static_cast<int>(noise >> 27) - 16, 0, 255));
  }
  ObjectData o;
  o.parts = with_thumbnail ? 12 : 8;
  o.name = "picture " + std::to_string(width) + "x" + std::to_string(height);
  o.image = encode_jpeg(rgb, width, height, quality);
  o.image_width = width;
  o.image_height = height;
  if (with_thumbnail) {
    o.thumbnail = make_thumbnail_bgr(rgb, width, height, kThumbWidth, kThumbHeight);
    o.thumb_width = kThumbWidth;
    o.thumb_height = kThumbHeight;
  }
  return o;
}

ObjectData clip(uint16_t width, uint16_t height, uint16_t frames, bool with_sound, unsigned seed,
                uint16_t frame_rate_field) {
  ObjectData o;
  o.parts = with_sound ? 3 : 1;
  o.name = std::string(with_sound ? "clip with sound " : "clip ") + std::to_string(frames) + " frames";
  for (uint16_t i = 0; i < frames; ++i) {
    // Whole JPEG files are laid end to end with nothing between them, the same form that
    // split_frames takes apart.
    const auto frame = encode_jpeg(test_pattern(width, height, i, seed), width, height, 70);
    o.video.insert(o.video.end(), frame.begin(), frame.end());
  }
  o.video_width = width;
  o.video_height = height;
  o.frame_count = frames;
  o.frame_rate_field = frame_rate_field;
  if (with_sound) {
    const uint16_t rate = 8000;
    // The field is in units of half a frame per second, so the sound lasts as long as the video: 8
    // frames at a field of 30 give 8 * 8000 * 2 / 30 = 4266 samples, about 0.53 seconds. A field
    // of 0 gets one second of sound instead of a division by zero. The largest product, 65535 *
    // 16000, fits in 32 bits.
    const uint32_t samples = frame_rate_field ? static_cast<uint32_t>(frames) * rate * 2 / frame_rate_field : rate;
    o.sound = tone(samples, rate, 440.0 + 110.0 * seed);
    o.channels = 1;
    o.bits_per_sample = 8;
    o.sample_rate = rate;
  }
  return o;
}

ObjectData sound_clip(uint32_t samples, uint16_t sample_rate, unsigned seed) {
  ObjectData o;
  o.parts = 2;
  o.name = "sound clip";
  o.sound = tone(samples, sample_rate, 660.0 + 110.0 * seed);
  o.channels = 1;
  o.bits_per_sample = 8;
  o.sample_rate = sample_rate;
  return o;
}

ObjectData unknown_type() {
  ObjectData o;
  o.parts = 4;
  o.name = "object of unknown type";
  // The pattern already has the thumbnail's size, so each box is a single pixel and the call only
  // reorders the channels.
  o.thumbnail = make_thumbnail_bgr(test_pattern(kThumbWidth, kThumbHeight, 0, 7), kThumbWidth, kThumbHeight,
                                   kThumbWidth, kThumbHeight);
  o.thumb_width = kThumbWidth;
  o.thumb_height = kThumbHeight;
  return o;
}

// The parts value announces a still image, yet no image bytes are stored.
ObjectData empty_picture() {
  ObjectData o;
  o.parts = 8;
  o.name = "empty picture";
  return o;
}

}  // namespace make

// Covers stills with and without a thumbnail, clips with and without sound, a sound alone, a
// thumbnail alone and a still without data. The pictures are generated and encoded anew on each
// call.
Content Content::builtin() {
  Content c;
  c.objects.push_back(make::picture(640, 480, true, 1));
  c.objects.push_back(make::picture(320, 240, true, 2));
  c.objects.push_back(make::picture(160, 120, true, 3));
  c.objects.push_back(make::picture(128, 96, true, 4));
  c.objects.push_back(make::picture(352, 288, false, 5));
  c.objects.push_back(make::clip(176, 144, 8, true, 1));
  c.objects.push_back(make::clip(160, 120, 6, false, 2));
  c.objects.push_back(make::sound_clip(8000));
  c.objects.push_back(make::unknown_type());
  c.objects.push_back(make::empty_picture());
  return c;
}

Content Content::from_folder(const std::filesystem::path& folder) {
  if (!std::filesystem::is_directory(folder)) throw std::runtime_error("not a folder: " + folder.string());
  // directory_iterator promises no order, so this sorting is what makes the order of the objects
  // repeatable. Upper case sorts before lower case: B.jpg comes before a.jpg.
  std::map<std::string, std::filesystem::path> files;  // sorted by file name
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.is_regular_file()) files.emplace(entry.path().filename().string(), entry.path());
  // emplace keeps the first entry, so of A.WAV and a.wav the upper-case one goes with the clip.
  std::map<std::string, std::filesystem::path> waves;  // by lower-case stem
  for (const auto& [name, path] : files)
    if (lower(path.extension().string()) == ".wav") waves.emplace(lower(path.stem().string()), path);
  Content c;
  for (const auto& [name, path] : files) {
    const std::string ext = lower(path.extension().string());
    const std::string stem = lower(path.stem().string());
    if (ext == ".jpg" || ext == ".jpeg") {
      c.objects.push_back(picture_from_jpeg(read_file(path), name));
    } else if (ext == ".mjpg") {
      const auto frames = split_frames(read_file(path), name);
      if (frames.size() > 0xFFFF) throw std::runtime_error("too many frames: " + name);
      DecodedImage first;
      // Only the first frame is decoded, and its size stands for the whole clip.
      if (!decode_jpeg(frames.front(), first) || first.width > 0xFFFF || first.height > 0xFFFF)
        throw std::runtime_error("first frame does not decode: " + name);
      ObjectData o;
      o.parts = 1;
      o.name = name;
      for (const auto& f : frames) o.video.insert(o.video.end(), f.begin(), f.end());
      o.video_width = static_cast<uint16_t>(first.width);
      o.video_height = static_cast<uint16_t>(first.height);
      o.frame_count = static_cast<uint16_t>(frames.size());
      o.frame_rate_field = 30;
      if (auto w = waves.find(stem); w != waves.end()) attach_sound(o, parse_wave(read_file(w->second), w->first));
      c.objects.push_back(std::move(o));
    } else if (ext == ".wav") {
      // A WAV that shares its stem with a clip, ignoring case, belongs to that clip and must not
      // show up a second time as an object of its own.
      bool belongs_to_clip = false;
      for (const auto& [other_name, other] : files)
        if (lower(other.extension().string()) == ".mjpg" && lower(other.stem().string()) == stem) belongs_to_clip = true;
      if (belongs_to_clip) continue;
      ObjectData o;
      o.name = name;
      attach_sound(o, parse_wave(read_file(path), name));
      c.objects.push_back(std::move(o));
    }
  }
  return c;
}

}  // namespace qdcemu
