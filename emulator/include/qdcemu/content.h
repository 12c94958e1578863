// What the emulated camera holds in its storage: objects made of parts (MJPEG video, PCM sound, a raw 24-bit
// thumbnail, a JPEG image), built in, made to a test's order, or loaded from a folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qdcemu {

// One stored object. `parts` is the parts mask (1 video, 2 sound, 4 thumbnail, 8 image); it is also the object
// type the host sees (1 clip, 2 sound clip, 3 clip with sound, 8 picture, 12 picture with thumbnail, anything
// else an object of unknown type). Sizes in the object record are the sizes of the byte vectors.
struct ObjectData {
  uint8_t parts = 0;
  std::vector<uint8_t> video;      // JPEG frames back to back, each FF D8 ... FF D9
  std::vector<uint8_t> sound;      // PCM samples
  std::vector<uint8_t> thumbnail;  // rows top to bottom, 3 bytes a pixel (blue, green, red), no row padding
  std::vector<uint8_t> image;      // a JPEG file
  uint16_t video_width = 0, video_height = 0, frame_count = 0;
  uint16_t frame_rate_field = 0;  // the clip runs at frame_rate_field / 2 frames per second
  uint8_t channels = 0, bits_per_sample = 0;
  uint16_t sample_rate = 0;
  uint16_t thumb_width = 0, thumb_height = 0;
  uint16_t image_width = 0, image_height = 0;
  std::string name;  // for diagnostics only; the camera has no file names

  size_t total_size() const { return video.size() + sound.size() + thumbnail.size() + image.size(); }
};

// Makers of the objects a test may ask for. `seed` varies the picture so objects can be told apart.
namespace make {
inline constexpr uint16_t kThumbWidth = 80, kThumbHeight = 60;
ObjectData picture(uint16_t width, uint16_t height, bool with_thumbnail = true, unsigned seed = 0, int quality = 80);
ObjectData clip(uint16_t width, uint16_t height, uint16_t frames, bool with_sound, unsigned seed = 0,
                uint16_t frame_rate_field = 30);
ObjectData sound_clip(uint32_t samples, uint16_t sample_rate = 8000, unsigned seed = 0);  // mono, 8 bits
ObjectData unknown_type();   // a thumbnail-only object (type 4), which no host reader knows
ObjectData empty_picture();  // a picture whose image part holds no bytes
}  // namespace make

struct Content {
  std::vector<ObjectData> objects;

  // The camera out of the box: pictures of several sizes (two of at most 8192 bytes, the others larger) with
  // thumbnails, a clip with sound, a clip without, a sound clip, then an object of unknown type and an empty
  // picture (last, so that readers that stop at the first object they cannot show still show all the others).
  static Content builtin();
  static Content none() { return {}; }

  // A folder: every "*.jpg"/"*.jpeg" file is a picture (its thumbnail made from it); every "*.mjpg" file is a
  // clip (JPEG frames back to back, 15 frames a second), with sound when a "*.wav" file of the same stem lies
  // beside it; every other "*.wav" file (PCM) is a sound clip. Objects are stored in file-name order; other
  // files are ignored. Throws std::runtime_error when the folder or a file cannot be used.
  static Content from_folder(const std::filesystem::path& folder);
};

}  // namespace qdcemu
