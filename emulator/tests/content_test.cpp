// What the camera holds out of the box, made to order, or loaded from a folder.
#include <qdcemu/pattern.h>

#include "host.h"
#include "jpeg_check.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <filesystem>
#include <fstream>

namespace qdcemu::testing {
namespace {

// Frames of a video part found as the host driver finds them: FF D8 to the next FF D9, with FF D8/FF D9 ignored
// between a quantisation table (FF DB) and the restart-interval marker (FF DD).
std::vector<std::vector<uint8_t>> host_frames(const std::vector<uint8_t>& v) {
  std::vector<std::vector<uint8_t>> frames;
  // The outer loop skips bytes until a start marker, and the inner loop then looks for the
  // matching end. Both test i + 1 against the size because a marker takes two bytes, so an empty
  // or one-byte input gives no frames.
  size_t i = 0;
  while (i + 1 < v.size()) {
    if (!(v[i] == 0xFF && v[i + 1] == 0xD8)) {
      ++i;
      continue;
    }
    const size_t start = i;
    // If a table marker is never followed by FF DD, ignoring stays set and the end marker is
    // passed over. The inner loop then runs out of data with done still false.
    bool ignoring = false, done = false;
    for (i = start + 2; i + 1 < v.size(); ++i) {
      if (v[i] != 0xFF) continue;
      const uint8_t m = v[i + 1];
      if (m == 0xDB) ignoring = true;
      else if (m == 0xDD) ignoring = false;
      else if (!ignoring && m == 0xD8) return frames;  // a second start inside a frame: the scan ends
      else if (!ignoring && m == 0xD9) {
        // The copy includes both marker bytes, hence i + 2 as its end. Moving i by the same amount
        // lets the outer loop resume just after the frame.
        frames.emplace_back(v.begin() + static_cast<std::ptrdiff_t>(start), v.begin() + static_cast<std::ptrdiff_t>(i + 2));
        i += 2;
        done = true;
        break;
      }
    }
    // A frame without an end is dropped, and the frames found before it are still returned.
    if (!done) break;
  }
  return frames;
}

TEST(Content, BuiltinSetHasEveryKindOfObject) {
  const auto c = Content::builtin();
  unsigned small_pictures = 0, large_pictures = 0, clips_with_sound = 0, clips = 0, sounds = 0;
  for (const auto& o : c.objects) {
    // An object can have the image bit set and yet hold no image data, so the bytes are checked
    // before they are decoded.
    if (o.parts & part::kImage && !o.image.empty()) {
      const auto pic = decode(o.image);
      ASSERT_TRUE(pic.ok) << o.name;
      EXPECT_EQ(pic.width, o.image_width);
      EXPECT_EQ(pic.height, o.image_height);
      (o.image.size() <= 8192 ? small_pictures : large_pictures)++;
    }
    if (o.parts & part::kThumbnail) {
      EXPECT_EQ(o.thumb_width, 80);
      EXPECT_EQ(o.thumb_height, 60);
      // Thumbnails are stored as raw pixels of three bytes each, so 80 by 60 must give exactly
      // 14400 bytes.
      EXPECT_EQ(o.thumbnail.size(), 80u * 60 * 3);
    }
    if (o.parts & part::kVideo) {
      const auto frames = host_frames(o.video);
      // Cutting the video as the host does must give the count the object declares, since a host
      // has only the markers to find the frames by.
      ASSERT_EQ(frames.size(), o.frame_count) << o.name;
      for (const auto& f : frames) {
        const auto pic = decode(f);
        ASSERT_TRUE(pic.ok);
        EXPECT_EQ(pic.width, o.video_width);
      }
      (o.parts & part::kSound ? clips_with_sound : clips)++;
    }
    // This compares the whole mask instead of testing one bit, so a clip that also carries sound
    // is not counted as a sound.
    if (o.parts == part::kSound) ++sounds;
  }
  EXPECT_GE(small_pictures, 2u);
  EXPECT_GE(large_pictures, 2u);
  EXPECT_EQ(clips_with_sound, 1u);
  EXPECT_EQ(clips, 1u);
  EXPECT_EQ(sounds, 1u);
  // The order of the built-in list is part of the check: these two special objects must stay the
  // last two, so new objects have to go before them.
  EXPECT_EQ(c.objects[c.objects.size() - 2].parts, 4) << "unknown type near the end";
  EXPECT_EQ(c.objects.back().total_size(), 0u) << "an empty object last";
}

TEST(Content, PicturesPassTheDjpegTool) {
  const auto dir = std::filesystem::temp_directory_path() / ("qdcemu_djpeg_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto pic = make::picture(320, 240, true, 3);
  const auto jpg = dir / "p.jpg";
  // The stream is a temporary that is destroyed at the end of the statement. This flushes and
  // closes the file before djpeg opens it.
  std::ofstream(jpg, std::ios::binary).write(reinterpret_cast<const char*>(pic.image.data()),
                                            static_cast<std::streamsize>(pic.image.size()));
  const std::string cmd = "djpeg -pnm " + jpg.string() + " > " + (dir / "p.ppm").string() + " 2>/dev/null";
  const int rc = std::system(cmd.c_str());
  // The search for the tool runs only after a failure, so a missing djpeg skips the test, while an
  // installed one that rejects the picture fails it.
  if (rc != 0 && std::system("command -v djpeg >/dev/null") != 0) GTEST_SKIP() << "djpeg not installed";
  EXPECT_EQ(rc, 0);
  std::ifstream ppm(dir / "p.ppm");
  std::string magic;
  unsigned w = 0, h = 0;
  // A PPM file starts with its type, width and height as text, so formatted reads are enough. P6
  // is the binary colour form.
  ppm >> magic >> w >> h;
  EXPECT_EQ(magic, "P6");
  EXPECT_EQ(w, 320u);
  EXPECT_EQ(h, 240u);
  std::filesystem::remove_all(dir);
}

class Folder : public ::testing::Test {
 protected:
  // The process id and the test name together give each test its own folder, so tests running at
  // the same time don't see each other's files. Anything left there by an earlier run is removed
  // first, because from_folder would load it too.
  Folder() : dir_(std::filesystem::temp_directory_path() /
                  ("qdcemu_folder_" + std::to_string(::getpid()) + "_" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  ~Folder() override { std::filesystem::remove_all(dir_); }
  void write(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::ofstream(dir_ / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // Builds a 44-byte header followed by the samples, as 8-bit mono PCM. With one byte per sample
  // the byte rate equals the sample rate and the block size is 1.
  static std::vector<uint8_t> wave(const std::vector<uint8_t>& pcm, uint16_t rate) {
    std::vector<uint8_t> w(44 + pcm.size());
    auto le32 = [&](size_t at, uint32_t v) { for (int i = 0; i < 4; ++i) w[at + i] = static_cast<uint8_t>(v >> (8 * i)); };
    auto le16 = [&](size_t at, uint16_t v) { w[at] = static_cast<uint8_t>(v); w[at + 1] = static_cast<uint8_t>(v >> 8); };
    std::memcpy(&w[0], "RIFF", 4);
    // The RIFF size leaves out the 8 bytes of its own tag and length, so it is 44 - 8 = 36 plus
    // the samples.
    le32(4, static_cast<uint32_t>(36 + pcm.size()));
    std::memcpy(&w[8], "WAVEfmt ", 8);
    le32(16, 16);
    le16(20, 1);
    le16(22, 1);
    le32(24, rate);
    le32(28, rate);
    le16(32, 1);
    le16(34, 8);
    std::memcpy(&w[36], "data", 4);
    le32(40, static_cast<uint32_t>(pcm.size()));
    std::copy(pcm.begin(), pcm.end(), w.begin() + 44);
    return w;
  }
  std::filesystem::path dir_;
};

TEST_F(Folder, FilesBecomePicturesClipsAndSounds) {
  const auto pic = make::picture(200, 152, false, 1);
  const auto clip = make::clip(96, 72, 4, false, 2);
  const std::vector<uint8_t> pcm(3000, 0x80), voice(1234, 0x90);
  // The names start with a, b and c so that the objects come in a known order. The upper-case
  // extension must be recognised, the two b_movie files must join into one clip with sound, and
  // the text file must be passed over, which turns five files into three objects.
  write("a_picture.JPG", pic.image);
  write("b_movie.mjpg", clip.video);
  write("b_movie.wav", wave(pcm, 11025));
  write("c_voice.wav", wave(voice, 8000));
  write("notes.txt", {'x'});
  const auto c = Content::from_folder(dir_);
  ASSERT_EQ(c.objects.size(), 3u);
  // parts is a bit mask. 12 is a picture with its thumbnail, which the loader has to make since
  // the folder has only the picture; 3 is video with sound, and 2 is sound alone.
  EXPECT_EQ(c.objects[0].parts, 12);
  EXPECT_EQ(c.objects[0].image, pic.image);
  EXPECT_EQ(c.objects[0].image_width, 200);
  EXPECT_EQ(c.objects[0].thumbnail.size(), 80u * 60 * 3);
  EXPECT_EQ(c.objects[1].parts, 3);
  EXPECT_EQ(c.objects[1].frame_count, 4);
  EXPECT_EQ(c.objects[1].video_width, 96);
  EXPECT_EQ(host_frames(c.objects[1].video).size(), 4u);
  EXPECT_EQ(c.objects[1].sound, pcm);
  EXPECT_EQ(c.objects[1].sample_rate, 11025);
  EXPECT_EQ(c.objects[2].parts, 2);
  EXPECT_EQ(c.objects[2].sound, voice);

  Options o;
  o.content = c;
  Camera cam(o);
  EXPECT_EQ(cam.objects().size(), 3u);
}

TEST_F(Folder, FramesWithoutARestartMarkerGetOne) {
  // A frame as other encoders write it: no restart interval. The loaded clip must still cut into frames.
  const auto frame = encode_plain(test_pattern(64, 48, 0), 64, 48);
  ASSERT_TRUE(decode(frame).ok);
  // This confirms the premise: the frame has a table marker but no FF DD, so host_frames never
  // stops ignoring markers. Without this check the test could pass even if the loader added
  // nothing.
  ASSERT_TRUE(host_frames(frame).empty()) << "without the marker the host scan finds no frame";
  // Two copies back to back show that the loader finds where the first frame ends and gives each
  // one its own marker, not just the first.
  std::vector<uint8_t> two = frame;
  two.insert(two.end(), frame.begin(), frame.end());
  write("x.mjpg", two);
  const auto c = Content::from_folder(dir_);
  ASSERT_EQ(c.objects.size(), 1u);
  EXPECT_EQ(host_frames(c.objects[0].video).size(), 2u);
}

TEST_F(Folder, DamagedFilesAreRefused) {
  write("bad.jpg", {0xFF, 0xD8, 0x00, 0x01, 0x02});
  EXPECT_THROW(Content::from_folder(dir_), std::runtime_error);
  // The bad picture has to go first, or it would cause the next throw and the sound file would not
  // be tested.
  std::filesystem::remove(dir_ / "bad.jpg");
  // The data chunk claims 0x7FFFFFFF bytes, but the file ends right after that length, at 20
  // bytes. It also has no format chunk.
  write("bad.wav", {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'd', 'a', 't', 'a', 0xFF, 0xFF, 0xFF, 0x7F});
  EXPECT_THROW(Content::from_folder(dir_), std::runtime_error);
  EXPECT_THROW(Content::from_folder(dir_ / "missing"), std::runtime_error);
}

}  // namespace
}  // namespace qdcemu::testing
