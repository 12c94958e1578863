// ijl15 through the stand-in loader: pictures encoded by cjpeg (colour and grey), decoded in every output form
// the callers use (RGB and BGR, top-down and bottom-up, padded rows) and compared byte for byte with djpeg's
// decoding of the same file; and the records and sources it must refuse.
#include <gtest/gtest.h>

#include <ijl15.h>
#include <win32.h>

#include <platform/machine.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A PNM picture (P5 grey or P6 RGB) as read from or written for the libjpeg tools.
struct Pnm {
  uint32_t width = 0, height = 0, channels = 0;
  std::vector<uint8_t> pixels;  // top-down rows, channels per pixel
};

// A file that cannot be opened gives an empty vector, with no failure raised here.
std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Handles a plain header of magic, width, height and maximum, with one byte per sample. A missing
// file leaves the sizes at 0 and gives an empty one-channel picture.
Pnm read_pnm(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  unsigned max = 0;
  Pnm p;
  in >> magic >> p.width >> p.height >> max;
  // Formatted reads stop in front of the whitespace byte that ends the header. Unless it is
  // consumed here, it becomes the first sample and shifts all the others by one.
  in.get();
  p.channels = magic == "P6" ? 3 : 1;
  p.pixels.resize(static_cast<size_t>(p.width) * p.height * p.channels);
  in.read(reinterpret_cast<char*>(p.pixels.data()), static_cast<std::streamsize>(p.pixels.size()));
  return p;
}

void write_pnm(const std::string& path, const Pnm& p) {
  std::ofstream out(path, std::ios::binary);
  out << (p.channels == 3 ? "P6" : "P5") << "\n" << p.width << " " << p.height << "\n255\n";
  out.write(reinterpret_cast<const char*>(p.pixels.data()), static_cast<std::streamsize>(p.pixels.size()));
}

// A picture whose rows, columns and channels all differ, so that a flipped, mirrored or swapped decode shows.
Pnm pattern(uint32_t width, uint32_t height, uint32_t channels) {
  Pnm p{width, height, channels, {}};
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      // Ramps from 0 in the first column to 255 in the last: for width 45, x = 1 gives 5 and x =
      // 44 gives 255. The division needs a width of at least 2, and the row ramp below needs the
      // same of the height.
      p.pixels.push_back(static_cast<uint8_t>(x * 255 / (width - 1)));
      if (channels == 3) {
        p.pixels.push_back(static_cast<uint8_t>(y * 255 / (height - 1)));
        // A checkerboard of 8-pixel squares: (0, 0) gives 40, (8, 0) gives 200 and (8, 8) gives 40
        // again.
        p.pixels.push_back(static_cast<uint8_t>((x / 8 + y / 8) % 2 ? 200 : 40));
      }
    }
  }
  return p;
}

int run(const std::string& command) { return std::system(command.c_str()); }

class Ijl15Test : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder = platform::machine::make_temp_folder("ijl15-test-");
    library = LoadLibraryA("ijl15");
    ASSERT_NE(library, nullptr);
    init = reinterpret_cast<IJL_INIT_PROC>(GetProcAddress(library, "ijlInit"));
    read = reinterpret_cast<IJL_READ_PROC>(GetProcAddress(library, "ijlRead"));
    free = reinterpret_cast<IJL_FREE_PROC>(GetProcAddress(library, "ijlFree"));
    ASSERT_TRUE(init && read && free);
  }
  static void TearDownTestSuite() {
    FreeLibrary(library);
    platform::machine::remove_tree(folder);
  }

  // Encodes the picture with cjpeg; gives the JPEG file's bytes and djpeg's decoding of them.
  static std::vector<uint8_t> encode(const std::string& name, const Pnm& picture, Pnm* reference) {
    // The folder is shared by the whole suite, so each call needs its own name or it overwrites an
    // earlier picture's files.
    std::string base = folder + "/" + name;
    write_pnm(base + ".pnm", picture);
    // EXPECT rather than ASSERT, because ASSERT needs a function that returns void. After a failed
    // command the code still goes on to read the files.
    EXPECT_EQ(run("cjpeg -quality 85 -outfile '" + base + ".jpg' '" + base + ".pnm'"), 0);
    // The reference is decoded from the JPEG, not taken from the source picture, so the loss at
    // quality 85 does not count as a difference.
    EXPECT_EQ(run("djpeg -pnm -outfile '" + base + ".out.pnm' '" + base + ".jpg'"), 0);
    *reference = read_pnm(base + ".out.pnm");
    return read_file(base + ".jpg");
  }

  static std::string folder;
  static HMODULE library;
  static IJL_INIT_PROC init;
  static IJL_READ_PROC read;
  // Inside the fixture's tests this name hides the C library's free, so free(&props) calls
  // ijlFree.
  static IJL_FREE_PROC free;
};

std::string Ijl15Test::folder;
HMODULE Ijl15Test::library;
IJL_INIT_PROC Ijl15Test::init;
IJL_READ_PROC Ijl15Test::read;
IJL_FREE_PROC Ijl15Test::free;

TEST_F(Ijl15Test, DecodesLikeDjpegInEveryOutputForm) {
  struct Source {
    const char* name;
    uint32_t channels;
    IJL_COLOR jpeg_colour;
  } sources[] = {{"colour", 3, IJL_YCBCR}, {"grey", 1, IJL_G}};
  // Pairs both colour orders with both row directions, and gives each order and each direction one
  // packed and one padded form.
  struct Form {
    IJL_COLOR colour;
    bool bottom_up;
    uint32_t pad;
  } forms[] = {{IJL_RGB, false, 0}, {IJL_BGR, true, 0}, {IJL_BGR, false, 3}, {IJL_RGB, true, 1}};
  for (const Source& s : sources) {
    Pnm reference;
    // Neither 45 nor 31 is a multiple of 8, so the JPEG's last blocks are partly filled at the
    // right and bottom edges.
    std::vector<uint8_t> jpeg = encode(s.name, pattern(45, 31, s.channels), &reference);
    // The comparison below indexes the reference with s.channels, so a different count would read
    // the wrong samples.
    ASSERT_EQ(reference.channels, s.channels);
    for (const Form& f : forms) {
      SCOPED_TRACE(std::string(s.name) + (f.colour == IJL_BGR ? " BGR" : " RGB") + (f.bottom_up ? " bottom-up" : "") +
                   " pad " + std::to_string(f.pad));
      JPEG_CORE_PROPERTIES props{};
      ASSERT_EQ(init(&props), IJL_OK);
      props.JPGBytes = jpeg.data();
      props.JPGSizeBytes = static_cast<uint32_t>(jpeg.size());
      ASSERT_EQ(read(&props, IJL_JBUFF_READPARAMS), IJL_OK);
      EXPECT_EQ(props.JPGWidth, 45u);
      EXPECT_EQ(props.JPGHeight, 31u);
      EXPECT_EQ(props.JPGChannels, s.channels);
      EXPECT_EQ(props.JPGColor, s.jpeg_colour);

      const uint32_t stride = 45 * 3 + f.pad;
      // The fill value makes any write into the padding visible. With 3 padding bytes a row takes
      // 138 bytes, of which the decoder may change the first 135.
      std::vector<uint8_t> out(static_cast<size_t>(stride) * 31, 0xEE);
      props.JPGColor = s.jpeg_colour;
      props.DIBColor = f.colour;
      props.DIBChannels = 3;
      props.DIBWidth = props.JPGWidth;
      // The sign carries the row order: -31 still means 31 rows, but with the last one first.
      props.DIBHeight = f.bottom_up ? -static_cast<int32_t>(props.JPGHeight) : static_cast<int32_t>(props.JPGHeight);
      props.DIBPadBytes = f.pad;
      props.DIBBytes = out.data();
      ASSERT_EQ(read(&props, IJL_JBUFF_READWHOLEIMAGE), IJL_OK);
      EXPECT_EQ(free(&props), IJL_OK);

      // Differences are counted and checked once, so a wrong decode gives one failure instead of
      // thousands.
      size_t mismatches = 0;
      for (uint32_t y = 0; y < 31; ++y) {
        // In a bottom-up buffer picture row 0 lies in buffer row 30 and picture row 30 in buffer
        // row 0.
        const uint8_t* row = out.data() + static_cast<size_t>(stride) * (f.bottom_up ? 30 - y : y);
        for (uint32_t x = 0; x < 45; ++x) {
          for (uint32_t c = 0; c < 3; ++c) {
            // Maps an output channel to the reference's sample: grey repeats sample 0, and for BGR
            // output channel 0 (blue) comes from RGB sample 2.
            uint32_t from = s.channels == 1 ? 0 : f.colour == IJL_BGR ? 2 - c : c;
            mismatches += row[3 * x + c] != reference.pixels[(static_cast<size_t>(y) * 45 + x) * s.channels + from];
          }
        }
        for (uint32_t i = 0; i < f.pad; ++i) mismatches += row[45 * 3 + i] != 0xEE;  // padding is left alone
      }
      EXPECT_EQ(mismatches, 0u);
    }
  }
}

TEST_F(Ijl15Test, RefusesWhatItCannotDecodeAndRecordsItDidNotInitialise) {
  Pnm reference;
  std::vector<uint8_t> jpeg = encode("refused", pattern(16, 16, 3), &reference);
  std::vector<uint8_t> out(16 * 16 * 3);
  // Sets up a record that can go straight to the whole-image read. JPGColor is filled by hand
  // because no parameter read comes first, and the padding stays 0, so the 768 bytes of out fit
  // exactly.
  auto prepared = [&](JPEG_CORE_PROPERTIES* props) {
    *props = JPEG_CORE_PROPERTIES{};
    EXPECT_EQ(init(props), IJL_OK);
    props->JPGBytes = jpeg.data();
    props->JPGSizeBytes = static_cast<uint32_t>(jpeg.size());
    props->JPGColor = IJL_YCBCR;
    props->DIBColor = IJL_BGR;
    props->DIBChannels = 3;
    props->DIBWidth = 16;
    props->DIBHeight = -16;
    props->DIBBytes = out.data();
  };
  struct Case {
    const char* what;
    // A plain function pointer takes only lambdas without captures, so the JPEG's bytes are passed
    // in as an argument.
    void (*spoil)(JPEG_CORE_PROPERTIES*, std::vector<uint8_t>*);
  } cases[] = {
      {"the whole picture as it stands", [](JPEG_CORE_PROPERTIES*, std::vector<uint8_t>*) {}},
      {"a width other than the picture's", [](JPEG_CORE_PROPERTIES* p, std::vector<uint8_t>*) { p->DIBWidth = 17; }},
      {"a height other than the picture's", [](JPEG_CORE_PROPERTIES* p, std::vector<uint8_t>*) { p->DIBHeight = 8; }},
      {"four output channels for YCbCr", [](JPEG_CORE_PROPERTIES* p, std::vector<uint8_t>*) { p->DIBChannels = 4; }},
      {"no output buffer", [](JPEG_CORE_PROPERTIES* p, std::vector<uint8_t>*) { p->DIBBytes = nullptr; }},
      {"no source", [](JPEG_CORE_PROPERTIES* p, std::vector<uint8_t>*) { p->JPGBytes = nullptr; }},
      {"a file name instead of bytes",
       [](JPEG_CORE_PROPERTIES* p, std::vector<uint8_t>*) {
         p->JPGBytes = nullptr;
         // ijlRead never looks at JPGFile, so this is refused for its null JPGBytes.
         p->JPGFile = "C:\\picture.jpg";
       }},
      {"a truncated picture",
       [](JPEG_CORE_PROPERTIES* p, std::vector<uint8_t>* j) {
         // Shortens the size in the record and leaves the shared bytes whole for the cases that
         // follow. libjpeg merely warns when data runs out; run() turns that warning into
         // IJL_BAD_JPEG.
         p->JPGSizeBytes = static_cast<uint32_t>(j->size() / 2);
       }},
      {"bytes that are not a JPEG",
       [](JPEG_CORE_PROPERTIES* p, std::vector<uint8_t>* j) {
         // Static because the record keeps pointing at these bytes after the lambda has returned.
         static std::vector<uint8_t> junk;
         junk.assign(j->size(), 0x5A);
         p->JPGBytes = junk.data();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    JPEG_CORE_PROPERTIES props;
    prepared(&props);
    c.spoil(&props, &jpeg);
    IJLERR result = read(&props, IJL_JBUFF_READWHOLEIMAGE);
    // The unspoiled control is recognised by its address, so it must stay first in the table and
    // the loop must take the cases by reference.
    if (&c == &cases[0]) {
      EXPECT_EQ(result, IJL_OK);
    } else {
      EXPECT_LT(result, 0);
    }
    // A refused read leaves the record initialised, so it must still be freed, and that must
    // succeed.
    EXPECT_EQ(free(&props), IJL_OK);
  }

  JPEG_CORE_PROPERTIES props{};
  props.JPGBytes = jpeg.data();
  props.JPGSizeBytes = static_cast<uint32_t>(jpeg.size());
  // Reserved is null here, which is not among the live states, so the read is refused before the
  // source is looked at.
  EXPECT_LT(read(&props, IJL_JBUFF_READPARAMS), 0) << "a record ijlInit never saw";
  ASSERT_EQ(init(&props), IJL_OK);
  // The record is initialised first so that the mode alone can be the reason for the refusal.
  EXPECT_LT(read(&props, 2), 0) << "an unknown mode";
  EXPECT_EQ(free(&props), IJL_OK);
  // The first free removed the state from the live set and cleared Reserved, so the second finds
  // nothing to erase.
  EXPECT_LT(free(&props), 0) << "freed twice";
  EXPECT_LT(init(nullptr), 0);
}

}  // namespace
