// Clip files built on the fly: exact layouts, files checked with ffprobe and ffmpeg, requests split at any
// byte, and the failures a clip can meet on the way.
#include <algorithm>
#include <array>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include "access_fixture.h"

namespace clips_test {
namespace {

// Codes of three letters, such as AVI and fmt, are passed here without the trailing space they
// have in the file.
uint32_t Code(const char* s) {
  return FourCC(s);
}

// ---- A reader of the AVI files as the media tools walk them ----

struct Chunk {
  uint32_t code;
  size_t at;  // offset of its header
  uint32_t size;
};

struct Avi {
  std::string error;
  size_t moviCode = 0;  // offset of the "movi" code
  uint32_t moviSize = 0;
  std::vector<Chunk> movi;
  size_t filler = 0;  // zero bytes that end the movi list where no chunk header fits
  size_t indexAt = 0;
  std::vector<std::array<uint32_t, 4>> index;
  size_t tail = 0;  // bytes after the index
};

// The top level follows the RIFF rules, as the tools do: a list of odd size is followed by a pad byte, so the
// index is looked for at the movi list's size rounded up to even. Inside the movi list a chunk of odd size is
// followed by its pad byte when there is one (a chunk code never begins with a zero byte).
Avi ParseAvi(const Bytes& f) {
  Avi avi;
  auto fail = [&](std::string why) {
    avi.error = std::move(why);
    return avi;
  };
  if (f.size() < 12 || Le32(f, 0) != Code("RIFF") || Le32(f, 8) != Code("AVI")) return fail("no RIFF AVI form");
  if (Le32(f, 4) != f.size() - 8) return fail("RIFF size is not the file size - 8");
  size_t at = 12;
  bool moviSeen = false;
  auto chunkEnd = [&](size_t a) { return a + 8 + Le32(f, a + 4) + (Le32(f, a + 4) & 1); };
  while (at + 8 <= f.size()) {
    const uint32_t code = Le32(f, at);
    const uint32_t size = Le32(f, at + 4);
    if (at + 8 + size > f.size()) return fail("chunk past the end at " + std::to_string(at));
    if (code == Code("LIST") && Le32(f, at + 8) == Code("movi")) {
      moviSeen = true;
      avi.moviCode = at + 8;
      avi.moviSize = size;
      const size_t end = at + 8 + size;
      size_t c = at + 12;
      while (end - c >= 8) {
        const uint32_t length = Le32(f, c + 4);
        if (c + 8 + length > end) return fail("movi chunk past the list at " + std::to_string(c));
        avi.movi.push_back({Le32(f, c), c, length});
        c += 8 + length;
        if (length % 2 && c < end && f[c] == 0) ++c;
      }
      avi.filler = end - c;
      if (!std::all_of(f.begin() + c, f.begin() + end, [](uint8_t b) { return b == 0; }))
        return fail("bytes that are not a chunk in the movi list");
    } else if (code == Code("idx1")) {
      if (!moviSeen) return fail("index before the movi list");
      avi.indexAt = at;
      for (size_t e = at + 8; e + 16 <= at + 8 + size; e += 16)
        avi.index.push_back({Le32(f, e), Le32(f, e + 4), Le32(f, e + 8), Le32(f, e + 12)});
      avi.tail = f.size() - (at + 8 + size);
      if (avi.tail > 1 || (avi.tail == 1 && f.back() != 0)) return fail("bytes after the index");
      for (const auto& entry : avi.index) {
        if (entry[0] == 0) continue;  // an entry of a frame that was not written
        const size_t c = avi.moviCode + entry[2];
        if (c + 8 > f.size() || Le32(f, c) != entry[0] || Le32(f, c + 4) != entry[3] || entry[1] != 0x10)
          return fail("index entry that does not name its chunk");
      }
      return avi;
    }
    at = chunkEnd(at);
  }
  return fail("no index found where the movi list ends");
}

// ---- The media tools ----

// Index entries that ffmpeg's AVI reader loaded (from its trace): none when it did not find the index.
int IndexEntriesLoaded(const std::string& path) {
  const std::string trace = Shell("ffprobe -v trace '" + path + "'");
  int entries = 0;
  // The search text is what the trace prints for each index entry flagged 0x10, the flag that
  // ParseAvi also demands.
  for (size_t at = trace.find(" flags=0x10 pos="); at != std::string::npos; at = trace.find(" flags=0x10 pos=", at + 1))
    ++entries;
  return entries;
}

int IndexEntriesLoaded(const Bytes& file) {
  TempDir dir;
  WriteFile(dir.File("clip.avi"), file);
  return IndexEntriesLoaded(dir.File("clip.avi"));
}

// The file in the tools: its streams, its frames counted by decoding as many as its header announces, its index
// found, and the frames and the sound copied out of it exactly as the camera stored them. `summary` gets what
// ffprobe counted.
void ExpectToolsReadTheClip(const Bytes& file, const Clip& clip, std::string* summary = nullptr) {
  const uint8_t type = clip.record.type;
  const bool video = type != CAMERA_OBJECT_SOUND_CLIP, sound = type != CAMERA_OBJECT_VIDEO_CLIP;
  TempDir dir;
  const std::string path = dir.File(video ? "clip.avi" : "clip.wav");
  WriteFile(path, file);
  const auto streams = Probe(path);
  ASSERT_EQ(streams.size(), size_t(video) + size_t(sound)) << Shell("ffprobe '" + path + "'");
  if (video) {
    const uint32_t announced = Le32(file, 140);  // the video stream header's length
    EXPECT_EQ(announced, clip.frames.size());
    EXPECT_EQ(streams[0].at("codec_name"), "mjpeg");
    EXPECT_EQ(streams[0].at("width"), std::to_string(clip.record.width));
    EXPECT_EQ(streams[0].at("height"), std::to_string(clip.record.height));
    // ffprobe counts no frames of a stream that has none.
    EXPECT_EQ(streams[0].at("nb_read_frames"), announced ? std::to_string(announced) : "N/A");
    EXPECT_EQ(ParseAvi(file).error, "");
    const int entries = IndexEntriesLoaded(path);
    EXPECT_EQ(entries, int(clip.frames.size()) + (sound ? 1 : 0)) << "the index was not found";
    if (summary)
      *summary = "ffprobe: " + streams[0].at("nb_read_frames") + " frames counted, header " +
                 std::to_string(announced) + "; index entries loaded " + std::to_string(entries) + " of " +
                 std::to_string(clip.frames.size() + (sound ? 1 : 0));
    Shell("ffmpeg -nostdin -v error -i '" + path + "' -map 0:v -c copy -f mjpeg '" + dir.File("v.mjpeg") + "'");
    Bytes frames;
    for (const Bytes& frame : clip.frames) frames.insert(frames.end(), frame.begin(), frame.end());
    EXPECT_TRUE(ReadFile(dir.File("v.mjpeg")) == frames) << "video frames differ";
  }
  if (sound) {
    const int bits = clip.record.bits;
    const auto& s = streams.back();
    EXPECT_EQ(s.at("codec_name"), bits == 8 ? "pcm_u8" : "pcm_s16le");
    EXPECT_EQ(s.at("sample_rate"), std::to_string(clip.record.samplesPerSecond));
    EXPECT_EQ(s.at("channels"), std::to_string(clip.record.channels));
    Shell("ffmpeg -nostdin -v error -i '" + path + "' -map 0:a -c copy -f " + (bits == 8 ? "u8" : "s16le") + " '" +
          dir.File("a.raw") + "'");
    EXPECT_TRUE(ReadFile(dir.File("a.raw")) == clip.sound) << "sound differs";
  }
  // ffmpeg cannot set up a video stream that has no frame to decode, so a clip without frames is not decoded.
  if (clip.frames.size() != 0 || !video) {
    EXPECT_EQ(Shell("ffmpeg -nostdin -v error -i '" + path + "' -f null -"), "") << "decoding reported errors";
  }
}

// ---- Worked layouts, written out field by field ----

// Expected bytes, one field after the other.
struct Literal {
  Bytes bytes;
  Literal& Text(const char (&code)[5]) {
    bytes.insert(bytes.end(), code, code + 4);
    return *this;
  }
  Literal& U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(uint8_t(v >> (8 * i)));
    return *this;
  }
  Literal& U16(uint16_t v) {
    bytes.push_back(uint8_t(v));
    bytes.push_back(uint8_t(v >> 8));
    return *this;
  }
  Literal& Zeros(size_t n) {
    bytes.insert(bytes.end(), n, 0);
    return *this;
  }
  Literal& Add(const Bytes& b) {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return *this;
  }
};

// Bytes 88 to 203 of both AVI files for the clips below: 64 x 48 pixels, frame rate field 30.
Literal& VideoStreamList(Literal& l, uint32_t frames) {
  l.Text("LIST").U32(108).Text("strl");
  l.Text("strh").U32(48).Text("vids").Text("MJPG").U32(0).U32(0).U32(0).U32(2).U32(30).U32(0).U32(frames);
  l.U32(54485).U32(0xFFFFFFFF).U32(0);
  l.Text("strf").U32(40).U32(40).U32(64).U32(48).U16(1).U16(24).Text("MJPG").U32(41871).Zeros(16);
  return l;
}

// Video clip of three frames of 1001, 2000 and 1500 bytes: file size 4807, movi list size 4539 and a JUNK
// payload of 1 as the layout's sizes give them, or the movi list and JUNK one byte shorter with the byte after
// the index.
Bytes ThreeFrameVideoClip(const Clip& clip, uint32_t moviSize, uint32_t junk, size_t tail) {
  Literal l;
  l.Text("RIFF").U32(4799).Text("AVI ").Text("LIST").U32(184).Text("hdrl");
  l.Text("avih").U32(56).U32(66666).U32(428523).U32(0).U32(0x810).U32(3).U32(0).U32(1).U32(54485).U32(64).U32(48);
  l.Zeros(16);
  VideoStreamList(l, 3);
  l.Text("LIST").U32(moviSize).Text("movi");
  l.Text("00db").U32(1001).Add(clip.frames[0]).Zeros(1);
  l.Text("00db").U32(2000).Add(clip.frames[1]);
  l.Text("00db").U32(1500).Add(clip.frames[2]);
  l.Text("JUNK").U32(junk).Zeros(junk);
  l.Text("idx1").U32(48);
  l.Text("00db").U32(0x10).U32(4).U32(1001);
  l.Text("00db").U32(0x10).U32(1014).U32(2000);
  l.Text("00db").U32(0x10).U32(3022).U32(1500);
  return l.Zeros(tail).bytes;
}

// The header of a clip with mono 8-bit sound at 8000 samples per second and two frames.
Literal SoundClipHeader(uint32_t riffSize, uint32_t soundSize, uint32_t moviSize) {
  Literal l;
  l.Text("RIFF").U32(riffSize).Text("AVI ").Text("LIST").U32(276).Text("hdrl");
  l.Text("avih").U32(56).U32(66666).U32(436523).U32(0).U32(0x810).U32(4).U32(0).U32(2).U32(soundSize);
  l.U32(64).U32(48).Zeros(16);
  VideoStreamList(l, 2);
  l.Text("LIST").U32(84).Text("strl");
  l.Text("strh").U32(48).Text("auds").Text("WAVE").U32(0).U32(0).U32(0).U32(1).U32(8000).U32(0).U32(soundSize);
  l.U32(soundSize).U32(0xFFFFFFFF).U32(1);
  l.Text("strf").U32(16).U16(1).U16(1).U32(8000).U32(8000).U16(1).U16(8);
  l.Text("LIST").U32(moviSize).Text("movi");
  return l;
}

// Video clip with sound of two frames of 100 and 200 bytes and 1001 sound bytes: file size 1699, no pad after
// the sound, movi list size 1339 and a JUNK payload of 2 as the layout's sizes give them, or one byte less of
// each with the byte after the index.
Bytes TwoFrameClipWithSound(const Clip& clip, uint32_t moviSize, uint32_t junk, size_t tail) {
  Literal l = SoundClipHeader(1691, 1001, moviSize);
  l.Text("00db").U32(100).Add(clip.frames[0]);
  l.Text("00db").U32(200).Add(clip.frames[1]);
  l.Text("01wb").U32(1001).Add(clip.sound);
  l.Text("JUNK").U32(junk).Zeros(junk);
  l.Text("idx1").U32(48);
  l.Text("00db").U32(0x10).U32(4).U32(100);
  l.Text("00db").U32(0x10).U32(112).U32(200);
  l.Text("01wb").U32(0x10).U32(320).U32(1001);
  return l.Zeros(tail).bytes;
}

using ClipLayoutTest = AccessTest;

TEST_F(ClipLayoutTest, VideoClipOfThreeFrames) {
  const Clip clip = MakeClip(1, {SyntheticFrame(1001, 1), SyntheticFrame(2000, 2), SyntheticFrame(1500, 3)});
  ASSERT_TRUE(Open(1, clip.Object()));
  ASSERT_EQ(ObjectSize(), 4807u);
  const auto file = Fetch(4807, {4807});
  ASSERT_TRUE(file);
  // An odd movi list size puts the index where readers do not look for it: the list gives up its last byte.
  const Bytes asSized = ThreeFrameVideoClip(clip, 4539, 1, 0);
  ASSERT_EQ(asSized.size(), 4807u);
  EXPECT_EQ(IndexEntriesLoaded(asSized), 0) << "the index of an odd movi list is found after all";
  EXPECT_TRUE(*file == ThreeFrameVideoClip(clip, 4538, 0, 1));
  EXPECT_EQ(IndexEntriesLoaded(*file), 3);
}

TEST_F(ClipLayoutTest, VideoClipWithSoundOfTwoFrames) {
  const Clip clip = MakeClip(3, {SyntheticFrame(100, 1), SyntheticFrame(200, 2)}, Pcm(1001, 8, 1));
  ASSERT_TRUE(Open(2, clip.Object()));
  ASSERT_EQ(ObjectSize(), 1699u);
  const auto file = Fetch(1699, {1699});
  ASSERT_TRUE(file);
  const Bytes asSized = TwoFrameClipWithSound(clip, 1339, 2, 0);
  ASSERT_EQ(asSized.size(), 1699u);
  EXPECT_EQ(IndexEntriesLoaded(asSized), 0) << "the index of an odd movi list is found after all";
  EXPECT_TRUE(*file == TwoFrameClipWithSound(clip, 1338, 1, 1));
  EXPECT_EQ(IndexEntriesLoaded(*file), 3);
}

TEST_F(ClipLayoutTest, OddFramesThatFillTheVideoPartWithOddSoundAreAllKept) {
  // Two frames of 101 and 103 bytes and 1001 sound bytes leave no room for a JUNK chunk header in the movi list
  // (1243 bytes as sized, 1242 once it gives up its odd byte): the frames and the sound are all there, and the
  // seven bytes that are left are zeros.
  const Clip clip = MakeClip(3, {SyntheticFrame(101, 1), SyntheticFrame(103, 2)}, Pcm(1001, 8, 1));
  ASSERT_TRUE(Open(3, clip.Object()));
  ASSERT_EQ(ObjectSize(), 1603u);
  const auto file = Fetch(1603, {1603});
  ASSERT_TRUE(file);
  Literal l = SoundClipHeader(1595, 1001, 1242);
  l.Text("00db").U32(101).Add(clip.frames[0]).Zeros(1);
  l.Text("00db").U32(103).Add(clip.frames[1]).Zeros(1);
  l.Text("01wb").U32(1001).Add(clip.sound);
  l.Zeros(7);
  l.Text("idx1").U32(48);
  l.Text("00db").U32(0x10).U32(4).U32(101);
  l.Text("00db").U32(0x10).U32(114).U32(103);
  l.Text("01wb").U32(0x10).U32(226).U32(1001);
  l.Zeros(1);
  EXPECT_TRUE(*file == l.bytes);
  EXPECT_EQ(IndexEntriesLoaded(*file), 3);
}

TEST_F(ClipLayoutTest, HeadersDescribeTheStreams) {
  struct Case {
    const char* what;
    uint8_t type;
    int channels, bits, rate, frameRate;
    uint32_t soundBytes;
  };
  const Case cases[] = {
      {"video, 15 frames per second", 1, 0, 0, 0, 30, 0},
      {"video, frame rate field 0", 1, 0, 0, 0, 0, 0},
      {"with mono 8-bit sound", 3, 1, 8, 8000, 30, 1000},
      {"with stereo 16-bit sound", 3, 2, 16, 22050, 25, 8820},
  };
  uint32_t id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Clip clip = MakeClip(c.type, {SyntheticFrame(100, 1), SyntheticFrame(101, 2)},
                               c.type == 3 ? Pcm(c.soundBytes, c.bits, 0) : Bytes{}, c.channels, c.bits, c.rate, 320,
                               240, c.frameRate);
    ASSERT_TRUE(Open(++id, clip.Object()));
    const auto file = Fetch(ObjectSize(), {4096});
    ASSERT_TRUE(file);
    const Bytes& h = *file;
    // The camera's rate field counts half frames per second: 30 stands for 15 frames, hence 66,666
    // microseconds a frame and the scale of 2 beside the rate of 30 below. A field of 0 must give
    // 0 here and not a division by zero.
    EXPECT_EQ(Le32(h, 32), c.frameRate ? 2000000u / c.frameRate : 0u) << "microseconds per frame";
    EXPECT_EQ(Le32(h, 44), 0x810u);
    EXPECT_EQ(Le32(h, 64), 320u);
    EXPECT_EQ(Le32(h, 68), 240u);
    EXPECT_EQ(Le32(h, 108), Code("vids"));
    EXPECT_EQ(Le32(h, 112), Code("MJPG"));
    EXPECT_EQ(Le32(h, 128), 2u);
    EXPECT_EQ(Le32(h, 132), uint32_t(c.frameRate));
    EXPECT_EQ(Le32(h, 140), 2u);
    EXPECT_EQ(Le32(h, 164 + 16), Code("MJPG"));
    if (c.type != 3) {
      EXPECT_EQ(Le32(h, 48), 2u);
      continue;
    }
    // For stereo 16-bit sound at 22,050 samples, the alignment is 4 bytes and the rate 88,200
    // bytes per second; 8,820 bytes of sound are then 2,205 sample frames, the stream length
    // expected at offset 256.
    const uint32_t align = c.channels * c.bits / 8;
    const uint32_t bytesPerSecond = c.channels * c.bits * c.rate / 8;
    EXPECT_EQ(Le32(h, 36), bytesPerSecond + 428523);
    EXPECT_EQ(Le32(h, 48), 4u);  // f + 2
    EXPECT_EQ(Le32(h, 56), 2u);
    EXPECT_EQ(Le32(h, 224), Code("auds"));
    EXPECT_EQ(Le32(h, 244), align);
    EXPECT_EQ(Le32(h, 248), bytesPerSecond);
    EXPECT_EQ(Le32(h, 256), c.soundBytes / align);
    EXPECT_EQ(Le32(h, 268), align);
    // The sound format agrees with the stream header: the clip's own channel count.
    EXPECT_EQ(Le16(h, 280), 1);
    EXPECT_EQ(Le16(h, 282), c.channels);
    EXPECT_EQ(Le32(h, 284), uint32_t(c.rate));
    EXPECT_EQ(Le32(h, 288), bytesPerSecond);
    EXPECT_EQ(Le16(h, 292), align);
    EXPECT_EQ(Le16(h, 294), c.bits);
  }
}

TEST_F(ClipLayoutTest, SoundClipIsAWaveFile) {
  const Clip clip = MakeClip(2, {}, Pcm(1000, 8, 2), 1, 8, 8000);
  ASSERT_TRUE(Open(3, clip.Object()));
  ASSERT_EQ(ObjectSize(), 1044u);
  Bytes head(20);
  ASSERT_TRUE(mCamPTP_UploadObject(&objects, 0, head.data(), 20)) << "a request wholly inside the header";
  // The header comes from the record alone, so no call for the sound part may have reached the
  // camera yet.
  EXPECT_EQ(std::count_if(camera.calls.begin(), camera.calls.end(),
                          [](const CameraCall& call) { return call.part == CAMERA_PART_SOUND; }),
            0);
  // The first of these requests starts at byte 20 and crosses the end of the 44-byte header,
  // giving 24 header bytes and 276 sound bytes.
  const auto rest = Fetch(1024, {300}, 20);
  ASSERT_TRUE(rest);
  Bytes f = head;
  f.insert(f.end(), rest->begin(), rest->end());
  EXPECT_EQ(Le32(f, 0), Code("RIFF"));
  EXPECT_EQ(Le32(f, 4), 1036u);
  EXPECT_EQ(Le32(f, 8), Code("WAVE"));
  EXPECT_EQ(Le32(f, 12), Code("fmt"));
  EXPECT_EQ(Le16(f, 22), 1);
  EXPECT_EQ(Le32(f, 24), 8000u);
  EXPECT_EQ(Le32(f, 28), 8000u);  // bytes per second
  EXPECT_EQ(Le16(f, 32), 1);      // block alignment
  EXPECT_EQ(Le32(f, 36), Code("data"));
  EXPECT_EQ(Le32(f, 40), 1000u);
  EXPECT_TRUE(std::equal(f.begin() + 44, f.end(), clip.sound.begin()));
}

// ---- Real clips, checked with the tools that know the formats ----

// A JPEG frame of the given length parity: a 5-byte comment after its start marker changes the parity.
Bytes WithParity(Bytes jpeg, bool odd) {
  if ((jpeg.size() % 2 == 1) != odd) jpeg.insert(jpeg.begin() + 2, {0xFF, 0xFE, 0x00, 0x03, 0x20});
  return jpeg;
}

// One clip for the tools. `what` also becomes the last part of the test's name, so it must be
// unique and use just letters, digits and underscores.
struct ToolCase {
  const char* what;
  uint8_t type;
  int frames, width, height;
  size_t soundBytes;
  int channels, bits, rate;
};

void PrintTo(const ToolCase& c, std::ostream* out) {
  *out << c.what;
}

class ToolTest : public AccessTest, public testing::WithParamInterface<ToolCase> {};

TEST_P(ToolTest, ClipPlaysInTheTools) {
  const ToolCase& c = GetParam();
  const Clip clip =
      MakeClip(c.type, JpegFrames(c.frames, c.width, c.height), c.soundBytes ? Pcm(c.soundBytes, c.bits, 3) : Bytes{},
               c.channels, c.bits, c.rate, c.width, c.height, 30);
  ASSERT_TRUE(Open(7, clip.Object()));
  const auto file = Fetch(ObjectSize(), {4096, 777});
  ASSERT_TRUE(file);
  ASSERT_EQ(file->size(), ObjectSize());
  ASSERT_FALSE(camera.protocolViolated);
  ExpectToolsReadTheClip(*file, clip);
}

INSTANTIATE_TEST_SUITE_P(Clips, ToolTest,
                         testing::Values(ToolCase{"video", 1, 7, 64, 48, 0, 0, 0, 0},
                                         ToolCase{"video_larger_than_the_frame_buffer", 1, 24, 320, 240, 0, 0, 0, 0},
                                         ToolCase{"sound_mono_8bit_odd", 2, 0, 0, 0, 8001, 1, 8, 8000},
                                         ToolCase{"sound_stereo_16bit", 2, 0, 0, 0, 44100, 2, 16, 11025},
                                         ToolCase{"video_with_mono_sound", 3, 6, 160, 120, 4001, 1, 8, 8000},
                                         ToolCase{"video_odd_frames_with_stereo_sound", 3, 9, 96, 64, 22048, 2, 16,
                                                  22050}),
                         [](const testing::TestParamInfo<ToolCase>& info) { return std::string(info.param.what); });

// Clips over the parities that decide the layout: the frame count, the frames' lengths, the sound size and a
// video part with a byte after its last frame. Among them the clips whose frames all have odd lengths and fill
// the video part, which leave the movi list no room for a JUNK chunk header.
struct ParityCase {
  uint8_t type;
  int frames;
  const char* lengths;  // "odd", "even" or "mixed" (odd first)
  bool soundOdd;
  bool byteAfterFrames;
};

std::string Name(const ParityCase& c) {
  std::string name = c.type == 1 ? "video_" : "with_sound_";
  name += std::to_string(c.frames) + "_" + c.lengths;
  if (c.type == 3) name += c.soundOdd ? "_sound_odd" : "_sound_even";
  if (c.byteAfterFrames) name += "_byte_after";
  return name;
}

void PrintTo(const ParityCase& c, std::ostream* out) {
  *out << Name(c);
}

std::vector<ParityCase> ParityCases() {
  std::vector<ParityCase> cases;
  for (int f = 0; f <= 4; ++f)
    for (const char* lengths : {"odd", "even", "mixed"}) {
      if ((f == 0 && std::string(lengths) != "odd") || (f == 1 && std::string(lengths) == "mixed")) continue;
      if (f != 0)
        for (bool after : {false, true}) cases.push_back({1, f, lengths, false, after});
      for (bool soundOdd : {false, true}) cases.push_back({3, f, lengths, soundOdd, false});
    }
  return cases;
}

class ParityTest : public AccessTest, public testing::WithParamInterface<ParityCase> {};

TEST_P(ParityTest, EveryFrameIsKeptAndTheToolsFindTheIndex) {
  const ParityCase& c = GetParam();
  std::vector<Bytes> frames = JpegFrames(c.frames, 64, 48);
  for (size_t i = 0; i < frames.size(); ++i) {
    const std::string lengths = c.lengths;
    frames[i] = WithParity(frames[i], lengths == "odd" || (lengths == "mixed" && i % 2 == 0));
  }
  Clip clip = MakeClip(c.type, frames, c.type == 3 ? Pcm(c.soundOdd ? 2001 : 2000, 8, 5) : Bytes{});
  if (c.byteAfterFrames) {
    clip.video.push_back(0x00);
    clip.record.videoSize += 1;
  }
  ASSERT_TRUE(Open(9, clip.Object()));
  const auto file = Fetch(ObjectSize(), {4096, 333});
  ASSERT_TRUE(file);
  ASSERT_EQ(file->size(), ObjectSize());
  const Avi avi = ParseAvi(*file);
  ASSERT_EQ(avi.error, "");
  std::string tools;
  ExpectToolsReadTheClip(*file, clip, &tools);
  std::cout << Name(c) << ": size " << file->size() << ", movi list " << avi.moviSize << ", "
            << (avi.filler ? std::to_string(avi.filler) + " zero bytes and no JUNK"
                           : "JUNK payload " + std::to_string(avi.movi.back().size))
            << ", tail " << avi.tail << "; " << tools << "\n";
}

INSTANTIATE_TEST_SUITE_P(Clips, ParityTest, testing::ValuesIn(ParityCases()),
                         [](const testing::TestParamInfo<ParityCase>& info) { return Name(info.param); });

// What the camera holds always downloads: sound recorded at a sample rate of 0 (the header says so), and a clip
// with sound but no frames whose sound size is odd.
TEST_F(ClipLayoutTest, EveryClipWithContentDownloads) {
  struct Case {
    const char* what;
    uint8_t type;
    std::vector<Bytes> frames;
    uint16_t samplesPerSecond;
    uint32_t size;
    size_t sampleRateAt;  // where the header gives the samples per second
  };
  const Case cases[] = {
      {"sound clip at sample rate 0", 2, {}, 0, 801 + 44, 24},
      {"video with sound at sample rate 0", 3, {SyntheticFrame(900, 1), SyntheticFrame(901, 2)}, 0, 3000, 284},
      {"no frames and odd sound", 3, {}, 8000, 1149, 284},
  };
  uint32_t id = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Clip clip = MakeClip(c.type, c.frames, Pcm(801, 8, 1), 1, 8, c.samplesPerSecond);
    ASSERT_TRUE(Open(++id, clip.Object()));
    ASSERT_EQ(ObjectSize(), c.size);
    const auto file = Fetch(c.size, {500});
    ASSERT_TRUE(file) << "the clip cannot be fetched";
    EXPECT_EQ(Le32(*file, c.sampleRateAt), c.samplesPerSecond);
    EXPECT_NE(std::search(file->begin(), file->end(), clip.sound.begin(), clip.sound.end()), file->end())
        << "the sound is not in the file";
    if (c.type == 3) {
      EXPECT_EQ(ParseAvi(*file).error, "");
    }
  }
}
// ---- Requests split anywhere ----

struct SplitCase {
  const char* what;
  uint8_t type;
};

void PrintTo(const SplitCase& c, std::ostream* out) {
  *out << c.what;
}

class SplitTest : public AccessTest, public testing::WithParamInterface<SplitCase> {
 protected:
  Clip MakeSplitClip() const {
    // Frames of both parities, an odd sound part: every kind of pad byte occurs.
    const std::vector<Bytes> frames = {SyntheticFrame(301, 1), SyntheticFrame(4000, 2), SyntheticFrame(5, 3),
                                       SyntheticFrame(777, 4), SyntheticFrame(2222, 5)};
    const uint8_t type = GetParam().type;
    return MakeClip(type, type == 2 ? std::vector<Bytes>{} : frames, type == 1 ? Bytes{} : Pcm(3001, 8, 4));
  }
};

TEST_P(SplitTest, AnySplitGivesTheSameBytes) {
  const Clip clip = MakeSplitClip();
  ASSERT_TRUE(Open(1, clip.Object()));
  const ULONG size = ObjectSize();
  const auto whole = Fetch(size, {size});
  ASSERT_TRUE(whole);

  // Split points at and around every element boundary: header end, chunk headers, payloads, pads, index.
  std::set<ULONG> splits = {1, 43, 44, 45, 215, 216, 217, 307, 308, 309, size - 1};
  if (GetParam().type != 2) {
    const Avi avi = ParseAvi(*whole);
    ASSERT_EQ(avi.error, "");
    for (const Chunk& c : avi.movi)
      for (size_t d : {size_t(0), size_t(3), size_t(4), size_t(7), size_t(8), size_t(9), 8 + size_t(c.size),
                       9 + size_t(c.size), 10 + size_t(c.size)})
        splits.insert(ULONG(c.at + d));
    for (size_t d : {0, 4, 8, 9, 24}) splits.insert(ULONG(avi.indexAt + d));
  }
  for (ULONG k : splits) {
    if (k == 0 || k >= size) continue;
    ASSERT_TRUE(Open(1, clip.Object()));
    const auto first = Fetch(k, {k});
    ASSERT_TRUE(first) << "split at " << k;
    const auto second = Fetch(size - k, {size - k}, k);
    ASSERT_TRUE(second) << "split at " << k;
    Bytes joined = *first;
    joined.insert(joined.end(), second->begin(), second->end());
    ASSERT_TRUE(joined == *whole) << "split at " << k;
  }
  for (const std::vector<ULONG>& pattern : {std::vector<ULONG>{1}, {3, 4096, 1}, {511, 513}, {64}}) {
    ASSERT_TRUE(Open(1, clip.Object()));
    const auto pieces = Fetch(size, pattern);
    ASSERT_TRUE(pieces);
    EXPECT_TRUE(*pieces == *whole) << "requests of " << pattern[0] << "...";
  }
  EXPECT_FALSE(camera.protocolViolated);
}

TEST_P(SplitTest, RequestsMustContinueWithinTheFile) {
  const Clip clip = MakeSplitClip();
  ASSERT_TRUE(Open(1, clip.Object()));
  const ULONG size = ObjectSize();
  Bytes out(size + 1);
  ASSERT_TRUE(mCamPTP_UploadObject(&objects, 0, out.data(), 1000));
  EXPECT_FALSE(mCamPTP_UploadObject(&objects, 500, out.data(), 10)) << "backwards";
  EXPECT_FALSE(mCamPTP_UploadObject(&objects, 1200, out.data(), 10)) << "a gap";
  // The refused requests have changed nothing: the file still continues at byte 1000 and can be
  // read to its end.
  ASSERT_TRUE(mCamPTP_UploadObject(&objects, 1000, out.data(), size - 1000));
  // An empty request at the end is accepted, so the end itself is a valid offset; one byte there
  // is refused.
  EXPECT_TRUE(mCamPTP_UploadObject(&objects, size, out.data(), 0)) << "nothing more at the end";
  EXPECT_FALSE(mCamPTP_UploadObject(&objects, size, out.data(), 1)) << "past the end";
}

INSTANTIATE_TEST_SUITE_P(Clips, SplitTest,
                         testing::Values(SplitCase{"video", 1}, SplitCase{"sound", 2},
                                         SplitCase{"video_with_sound", 3}),
                         [](const testing::TestParamInfo<SplitCase>& info) { return std::string(info.param.what); });

// ---- Failures on the way ----

using ClipFailureTest = AccessTest;

TEST_F(ClipFailureTest, TheWriterAnswersZeroWhenTheClipCannotGoOn) {
  const std::vector<Bytes> frames = {SyntheticFrame(900, 1), SyntheticFrame(901, 2), SyntheticFrame(902, 3)};
  struct Case {
    const char* what;
    uint8_t type;
    std::function<void(Clip&)> change;
    std::function<void(FakeCamera&)> inject;
    bool withIndex;
    ULONG stage;  // where the writer stopped
  };
  const Case cases[] = {
      {"fewer complete frames than announced", 1, [](Clip& c) { c.record.frames = 4; }, nullptr, true, CLIP_STAGE_FRAMES},
      {"a video read failing", 1, nullptr, [](FakeCamera& cam) { cam.FailNext(CameraCall::Read, 0); }, true,
       CLIP_STAGE_FRAMES},
      {"the reopen for the sound failing", 3, nullptr, [](FakeCamera& cam) { cam.FailNext(CameraCall::Close, 0); },
       true, CLIP_STAGE_REOPEN},
      {"a sound read failing", 3, nullptr, [](FakeCamera& cam) { cam.FailNext(CameraCall::Read, 2); }, true,
       CLIP_STAGE_SOUND},
      {"no clip index (opened as for a thumbnail)", 1, nullptr, nullptr, false, CLIP_STAGE_HEADER},
  };
  uint32_t id = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Clip clip = MakeClip(c.type, c.type == 2 ? std::vector<Bytes>{} : frames, c.type == 1 ? Bytes{} : Pcm(801, 8, 1));
    if (c.change) c.change(clip);
    ASSERT_TRUE(Open(++id, clip.Object(), c.withIndex));
    if (c.inject) c.inject(camera);
    EXPECT_FALSE(Fetch(ObjectSize(), {1000})) << "the file was produced";
    EXPECT_EQ(objects.Writer.Stage, c.stage);
  }
}

TEST_F(ClipFailureTest, AFailedReopenKeepsTheWriterBeforeTheSound) {
  const Clip clip = MakeClip(3, {SyntheticFrame(900, 1)}, Pcm(801, 8, 1));
  ASSERT_TRUE(Open(40, clip.Object()));
  camera.FailNext(CameraCall::Close, 0);
  Bytes out(2000);
  // The reopen comes as soon as the last frame is written, even when the request has no room left.
  EXPECT_FALSE(mCamPTP_UploadObject(&objects, 0, out.data(), 308 + 908));
  EXPECT_EQ(objects.Writer.Stage, CLIP_STAGE_REOPEN);
  for (const CameraCall& call : camera.calls) EXPECT_NE(call.part, CAMERA_PART_SOUND) << "sound read too early";
}

}  // namespace
}  // namespace clips_test
