// Clip files built on the fly: exact layouts, files checked with ffprobe and ffmpeg, requests split at any
// byte, and the failures a clip can meet on the way.
#include <algorithm>
#include <array>
#include <functional>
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

// ---- A strict reader of the AVI files, following the RIFF rules (chunks padded to even sizes) ----

struct Chunk {
  uint32_t code;
  size_t at;  // offset of its header
  uint32_t size;
};

// What ParseAvi found. An empty `error` means that the whole file passed; after a failure the
// other fields hold whatever was read up to that point.
struct Avi {
  std::string error;
  size_t moviCode = 0;  // offset of the "movi" code
  uint32_t moviSize = 0;
  std::vector<Chunk> movi;
  std::vector<std::array<uint32_t, 4>> index;
  size_t tail = 0;  // bytes after the index
};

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
  // A chunk takes 8 header bytes, its payload and a pad byte if the size is odd. The size field
  // leaves the pad out: a frame of 1,001 bytes takes 1,010.
  auto chunkEnd = [&](size_t a) { return a + 8 + Le32(f, a + 4) + (Le32(f, a + 4) & 1); };
  // Top-level chunks are walked by their sizes. Lists other than movi, such as the headers, are
  // stepped over without looking inside.
  while (at + 8 <= f.size()) {
    if (at % 2) return fail("chunk at an odd offset " + std::to_string(at));
    const uint32_t code = Le32(f, at);
    const uint32_t size = Le32(f, at + 4);
    if (at + 8 + size > f.size()) return fail("chunk past the end at " + std::to_string(at));
    if (code == Code("LIST") && Le32(f, at + 8) == Code("movi")) {
      moviSeen = true;
      avi.moviCode = at + 8;
      avi.moviSize = size;
      // The list size counts the four bytes of the movi code, so the list ends at the code's
      // offset plus the size, and its first chunk starts 4 bytes after the code.
      const size_t end = at + 8 + size;
      for (size_t c = at + 12; c < end; c = chunkEnd(c)) {
        if (c % 2) return fail("movi chunk at an odd offset " + std::to_string(c));
        if (c + 8 > end || c + 8 + Le32(f, c + 4) > end) return fail("movi chunk past the list");
        avi.movi.push_back({Le32(f, c), c, Le32(f, c + 4)});
        // The pad byte must lie inside the list as well, which the payload check before does not
        // cover.
        if (chunkEnd(c) > end) return fail("movi chunk pad past the list");
      }
    } else if (code == Code("idx1")) {
      if (!moviSeen) return fail("index before the movi list");
      for (size_t e = at + 8; e + 16 <= at + 8 + size; e += 16)
        avi.index.push_back({Le32(f, e), Le32(f, e + 4), Le32(f, e + 8), Le32(f, e + 12)});
      // The file may end with one byte that belongs to no chunk, because the announced size can be
      // odd while the chunks end at even offsets.
      avi.tail = f.size() - chunkEnd(at);
      if (avi.tail > 1) return fail("bytes after the index");
      for (const auto& entry : avi.index) {
        if (entry[0] == 0) continue;  // an entry of a frame that was not written
        // Index offsets count from the movi code and not from the start of the file: with the code
        // at 212, an entry of 4 names the chunk at 216.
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

Bytes Payload(const Bytes& f, const Chunk& c) {
  return Bytes(f.begin() + c.at + 8, f.begin() + c.at + 8 + c.size);
}

// ---- Worked layouts ----

using ClipLayoutTest = AccessTest;

TEST_F(ClipLayoutTest, VideoClipOfThreeFrames) {
  const Clip clip = MakeClip(1, {SyntheticFrame(1001, 1), SyntheticFrame(2000, 2), SyntheticFrame(1500, 3)});
  ASSERT_TRUE(Open(1, clip.Object()));
  ASSERT_EQ(ObjectSize(), 4807u);
  const auto file = Fetch(4807, {4807});
  ASSERT_TRUE(file);
  const Bytes& f = *file;
  EXPECT_EQ(Le32(f, 4), 4799u);  // RIFF size
  const Avi avi = ParseAvi(f);
  ASSERT_EQ(avi.error, "");
  EXPECT_EQ(avi.moviCode, 212u);
  // Frame chunks of 1010, 2008 and 1508 bytes, then JUNK; the odd byte of the file size follows the index.
  ASSERT_EQ(avi.movi.size(), 4u);
  // Each offset is the one before plus the padded chunk: 216 + 1010 = 1226, 1226 + 2008 = 3234,
  // 3234 + 1508 = 4742.
  const size_t at[] = {216, 1226, 3234, 4742};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(avi.movi[i].code, Code("00db"));
    EXPECT_EQ(avi.movi[i].at, at[i]);
    EXPECT_EQ(Payload(f, avi.movi[i]), clip.frames[i]);
  }
  EXPECT_EQ(f[216 + 8 + 1001], 0) << "pad after the odd frame";
  EXPECT_EQ(avi.movi[3].code, Code("JUNK"));
  EXPECT_EQ(avi.movi[3].at, at[3]);
  // The announced size has room for two pads and one is used. The spare byte can't go into JUNK,
  // whose size must stay even, so JUNK is empty and the byte follows the index.
  EXPECT_EQ(avi.movi[3].size, 0u);
  // From the movi code at 212 to the end of the JUNK header at 4750. The index then takes 8 + 3 *
  // 16 = 56 bytes up to 4806, and the spare byte makes 4807.
  EXPECT_EQ(avi.moviSize, 4538u);
  using Entry = std::array<uint32_t, 4>;
  EXPECT_EQ(avi.index,
            (std::vector<Entry>{
                {Code("00db"), 0x10, 4, 1001}, {Code("00db"), 0x10, 1014, 2000}, {Code("00db"), 0x10, 3022, 1500}}));
  EXPECT_EQ(avi.tail, 1u);
  EXPECT_EQ(f.back(), 0);
}

TEST_F(ClipLayoutTest, VideoClipWithSoundOfTwoFrames) {
  const Clip clip = MakeClip(3, {SyntheticFrame(100, 1), SyntheticFrame(200, 2)}, Pcm(1001, 8, 1));
  ASSERT_TRUE(Open(2, clip.Object()));
  ASSERT_EQ(ObjectSize(), 1699u);
  const auto file = Fetch(1699, {1699});
  ASSERT_TRUE(file);
  const Bytes& f = *file;
  const Avi avi = ParseAvi(f);
  ASSERT_EQ(avi.error, "");
  EXPECT_EQ(avi.moviCode, 304u);
  ASSERT_EQ(avi.movi.size(), 4u);
  EXPECT_EQ(avi.movi[0].at, 308u);
  EXPECT_EQ(avi.movi[1].at, 416u);
  EXPECT_EQ(avi.movi[2].code, Code("01wb"));
  EXPECT_EQ(avi.movi[2].at, 624u);
  EXPECT_EQ(Payload(f, avi.movi[2]), clip.sound);
  EXPECT_EQ(avi.movi[3].code, Code("JUNK"));
  // The sound chunk starts at 624 and takes 8 + 1001 + 1 bytes. Its index entry keeps the unpadded
  // length, 1001, and the offset 624 - 304 = 320.
  EXPECT_EQ(avi.movi[3].at, 1634u) << "the odd sound chunk is padded";
  EXPECT_EQ(avi.movi[3].size, 0u);
  using Entry = std::array<uint32_t, 4>;
  EXPECT_EQ(avi.index,
            (std::vector<Entry>{
                {Code("00db"), 0x10, 4, 100}, {Code("00db"), 0x10, 112, 200}, {Code("01wb"), 0x10, 320, 1001}}));
  EXPECT_EQ(avi.tail, 1u);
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

std::map<std::string, std::string> Fields(const std::string& line) {
  std::map<std::string, std::string> fields;
  std::stringstream in(line);
  std::string pair;
  while (std::getline(in, pair, '|')) {
    const size_t eq = pair.find('=');
    if (eq != std::string::npos) fields[pair.substr(0, eq)] = pair.substr(eq + 1);
  }
  return fields;
}

// Streams as ffprobe sees them, one map per stream, frames counted by decoding.
std::vector<std::map<std::string, std::string>> Probe(const std::string& path) {
  const std::string out = Shell(
      "ffprobe -v error -count_frames -show_entries "
      "stream=codec_type,codec_name,width,height,nb_read_frames,sample_rate,channels "
      "-of compact=p=0 '" +
      path + "'");
  std::vector<std::map<std::string, std::string>> streams;
  std::stringstream in(out);
  std::string line;
  // Shell also returns the error output, so a message from ffprobe adds an entry of its own and
  // the caller's check of the stream count fails.
  while (std::getline(in, line))
    if (!line.empty()) streams.push_back(Fields(line));
  return streams;
}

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

Bytes OddLength(Bytes jpeg) {
  // The comment segment goes right after FF D8 and is five bytes long, so an even length becomes
  // odd. Its length field of 3 counts itself and the one data byte.
  if (jpeg.size() % 2 == 0) jpeg.insert(jpeg.begin() + 2, {0xFF, 0xFE, 0x00, 0x03, 0x20});  // a comment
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
  // The two request sizes alternate, so the requests drift against the camera's 512-byte blocks
  // and the chunk boundaries.
  const auto file = Fetch(ObjectSize(), {4096, 777});
  ASSERT_TRUE(file);
  ASSERT_EQ(file->size(), ObjectSize());
  ASSERT_FALSE(camera.protocolViolated);

  TempDir dir;
  const std::string path = dir.File(c.type == 2 ? "clip.wav" : "clip.avi");
  WriteFile(path, *file);
  const auto streams = Probe(path);
  const bool video = c.type != 2, sound = c.type != 1;
  // The writer puts the video stream first, so it is streams[0] and the sound is the last stream;
  // a sound clip has one stream, which is both first and last.
  ASSERT_EQ(streams.size(), size_t(video) + size_t(sound)) << Shell("ffprobe '" + path + "'");
  if (video) {
    EXPECT_EQ(streams[0].at("codec_name"), "mjpeg");
    EXPECT_EQ(streams[0].at("width"), std::to_string(c.width));
    EXPECT_EQ(streams[0].at("height"), std::to_string(c.height));
    // For all frames to be in the file, the odd-length chunks must not outnumber the pads. Seven
    // frames without sound have room for six, so at least one frame needs an even length.
    EXPECT_EQ(streams[0].at("nb_read_frames"), std::to_string(c.frames));
    EXPECT_EQ(ParseAvi(*file).error, "");
    // The sound is one chunk with one index entry, however long it is.
    EXPECT_EQ(IndexEntriesLoaded(path), c.frames + (sound ? 1 : 0)) << "the index was not found";
  }
  if (sound) {
    const auto& s = streams.back();
    EXPECT_EQ(s.at("codec_name"), c.bits == 8 ? "pcm_u8" : "pcm_s16le");
    EXPECT_EQ(s.at("sample_rate"), std::to_string(c.rate));
    EXPECT_EQ(s.at("channels"), std::to_string(c.channels));
  }
  // At this log level ffmpeg prints nothing unless something is wrong, and Shell returns both
  // outputs, so an empty string means a clean decoding.
  EXPECT_EQ(Shell("ffmpeg -nostdin -v error -i '" + path + "' -f null -"), "") << "decoding reported errors";

  // The streams come out of the file exactly as the camera stored them.
  if (video) {
    Shell("ffmpeg -nostdin -v error -i '" + path + "' -map 0:v -c copy -f mjpeg '" + dir.File("v.mjpeg") + "'");
    // Copying the stream without decoding gives the frames one after the other, which is how
    // MakeClip builds the video part. Pads or index bytes that slipped into a frame would show up
    // here.
    EXPECT_TRUE(ReadFile(dir.File("v.mjpeg")) == clip.video) << "video frames differ";
  }
  if (sound) {
    Shell("ffmpeg -nostdin -v error -i '" + path + "' -map 0:a -c copy -f " + (c.bits == 8 ? "u8" : "s16le") + " '" +
          dir.File("a.raw") + "'");
    EXPECT_TRUE(ReadFile(dir.File("a.raw")) == clip.sound) << "sound differs";
  }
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

TEST_F(ClipLayoutTest, FramesThatWouldOverrunTheMoviListEndTheFrames) {
  // Three odd-length frames that fill the video part exactly leave no room for the third chunk's pad:
  // the frames end before it and the file still has its announced size.
  std::vector<Bytes> frames;
  for (const Bytes& jpeg : JpegFrames(4, 64, 48)) frames.push_back(OddLength(jpeg));
  struct Case {
    int frames;
    int written;
  };
  // Room for pads is the chunk count rounded down to an even number. Three odd frames need three
  // pads and have two, so two frames are written; four odd frames need four and have four.
  for (const Case& c : {Case{3, 2}, Case{4, 4}}) {
    SCOPED_TRACE(c.frames);
    const Clip clip = MakeClip(1, std::vector<Bytes>(frames.begin(), frames.begin() + c.frames));
    ASSERT_TRUE(Open(uint32_t(c.frames), clip.Object()));
    const auto file = Fetch(ObjectSize(), {4096});
    ASSERT_TRUE(file);
    const Avi avi = ParseAvi(*file);
    ASSERT_EQ(avi.error, "");
    // The index keeps its announced size, and the entry of a frame that was left out has a code of
    // 0, so such entries are not counted.
    EXPECT_EQ(std::count_if(avi.index.begin(), avi.index.end(), [](const auto& e) { return e[0] != 0; }), c.written);
    TempDir dir;
    WriteFile(dir.File("clip.avi"), *file);
    EXPECT_EQ(Probe(dir.File("clip.avi")).at(0).at("nb_read_frames"), std::to_string(c.written));
    EXPECT_EQ(IndexEntriesLoaded(dir.File("clip.avi")), c.written);
    EXPECT_EQ(Shell("ffmpeg -nostdin -v error -i '" + dir.File("clip.avi") + "' -f null -"), "");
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
  // One request for the whole file gives the reference that every split is compared with.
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
    // The JUNK chunk comes last in the list and has an even size, so the index header starts right
    // after it. Offset 24 is the end of the first entry: 8 + 16.
    const size_t index = avi.movi.back().at + 8 + avi.movi.back().size;
    for (size_t d : {0, 4, 8, 9, 24}) splits.insert(ULONG(index + d));
  }
  for (ULONG k : splits) {
    if (k == 0 || k >= size) continue;
    // Requests can't go back, so each split starts with a fresh opening.
    ASSERT_TRUE(Open(1, clip.Object()));
    const auto first = Fetch(k, {k});
    ASSERT_TRUE(first) << "split at " << k;
    const auto second = Fetch(size - k, {size - k}, k);
    ASSERT_TRUE(second) << "split at " << k;
    Bytes joined = *first;
    joined.insert(joined.end(), second->begin(), second->end());
    ASSERT_TRUE(joined == *whole) << "split at " << k;
  }
  // The sizes repeat in turn: single bytes first, then a mix of tiny and large requests, then
  // pairs such as 511 and 513 that end one byte before a block boundary and then on one.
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
  // Failures are injected after the opening. For the sound read two reads must pass first: the one
  // request that covers the 2,703 video bytes and the header read of the reopening.
  const Case cases[] = {
      {"fewer complete frames than announced", 1, [](Clip& c) { c.record.frames = 4; }, nullptr, true, CLIP_STAGE_FRAMES},
      {"a video read failing", 1, nullptr, [](FakeCamera& cam) { cam.FailNext(CameraCall::Read, 0); }, true,
       CLIP_STAGE_FRAMES},
      {"the reopen for the sound failing", 3, nullptr, [](FakeCamera& cam) { cam.FailNext(CameraCall::Close, 0); },
       true, CLIP_STAGE_REOPEN},
      {"a sound read failing", 3, nullptr, [](FakeCamera& cam) { cam.FailNext(CameraCall::Read, 2); }, true,
       CLIP_STAGE_SOUND},
      {"sound clip with sample rate 0", 2, [](Clip& c) { c.record.samplesPerSecond = 0; }, nullptr, true,
       CLIP_STAGE_HEADER},
      {"video with sound at sample rate 0", 3, [](Clip& c) { c.record.samplesPerSecond = 0; }, nullptr, true,
       CLIP_STAGE_HEADER},
      {"no clip index (opened as for a thumbnail)", 1, nullptr, nullptr, false, CLIP_STAGE_HEADER},
      {"no room for the padded sound chunk", 3,
       [](Clip& c) {
         // Without frames the sound is the one chunk, and one rounded down to an even number
         // leaves no room for pads. The 801 sound bytes need one, so the writer stops before the
         // header.
         c.record.frames = 0;
         c.record.videoSize = 0;
       },
       nullptr, true, CLIP_STAGE_HEADER},
  };
  uint32_t id = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Clip clip = MakeClip(c.type, c.type == 2 ? std::vector<Bytes>{} : frames, c.type == 1 ? Bytes{} : Pcm(801, 8, 1));
    if (c.change) c.change(clip);
    ASSERT_TRUE(Open(++id, clip.Object(), c.withIndex));
    // Injecting before the opening would make that fail instead of the writer.
    if (c.inject) c.inject(camera);
    EXPECT_FALSE(Fetch(ObjectSize(), {1000})) << "the file was produced";
    // The stage is part of the check: without it, a case that fails for another reason than the
    // intended one would pass unnoticed.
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
