// The library's parts on their own: the library bindings' lazy lookups, the resampler's row routines and pumps on
// small rows worked out by hand, the row copier and the exports' settings and files, the JPEG file routines over
// libjpeg checked with ImageMagick, and the DIB class drawing borrowed pixels.
#include "acquire_fixture.h"

#include "acquisition_interface.h"
#include "dib.h"
#include "jpeg_file.h"
#include "resampler.h"

#include <win32/loader.h>

#include <cstring>
#include <filesystem>

namespace acquire_test {
namespace {

using platform::machine::TestMachine;

// The tests call the library's functions directly on a machine without a camera, with inputs small
// enough to work out by hand or to check with ImageMagick. Much of what they call keeps state
// between calls: the current entry table, the resampler's set-up, the published picture and the
// stored file name. Calls therefore follow an order, such as set up, run and free for the
// resampler, or allocate, publish and transfer for a picture. TearDown releases that state and
// lifts simulated load failures before it counts leftovers.
class Parts : public ::testing::Test {
 protected:
  void TearDown() override {
    // Freed here as well as in the tests, because a failed ASSERT leaves a test before its own
    // clean-up runs.
    FreeTransferBuffers();
    FreeResampler();
    win32::loader::ClearFailures();
    const gui::test::Census left = gui::test::Reset();
    EXPECT_EQ(left.windows, 0);
    EXPECT_EQ(left.gdiObjects, 0);
    EXPECT_EQ(left.deviceContexts, 0);
  }
  // A file under the machine root, by its Windows and its Linux path.
  std::string WindowsPath(const std::string& name) const { return "C:\\" + name; }
  // The library opens a file by its Windows path, while the shell tools and the file helpers need
  // the same file by this one.
  std::string LinuxPath(const std::string& name) const { return machine_.root() + "/" + name; }

  TestMachine machine_{TestMachine::Options{.devices = 0}};
};

// ---- The bindings ----------------------------------------------------------------------------------------------

const FARPROC kNotLookedUp = reinterpret_cast<FARPROC>(static_cast<uintptr_t>(-1));

// The expected codes differ by library: a camera call without an entry answers 9, a scaler call
// 10. The steps build on each other, since each load, bind or free changes the table that later
// calls use.
TEST_F(Parts, TheBindingsAnswerTheirCodesWithoutALibraryAndLookEntriesUpLazily) {
  short version = 0;
  EXPECT_EQ(Camera_GetVersion(&version), 9u) << "no camera library yet";
  QDCSCALE_HANDLE scaler = nullptr;
  EXPECT_EQ(Scaler_HandleClose(&scaler), 10);
  EXPECT_EQ(FreeCameraLibrary(nullptr), 0) << "no table is current";
  EXPECT_EQ(BindCameraLibrary(), 0);

  CameraEntryTable* table = LoadCameraLibrary("QDC518u.dll");
  ASSERT_NE(table, nullptr);
  // A fresh table holds the marker -1 in every entry, which keeps null free to mean that a name
  // was looked up and not found.
  for (FARPROC entry : table->entries) EXPECT_EQ(entry, kNotLookedUp);
  EXPECT_EQ(HasCameraEntry("QDCI_ReadFirstBlock"), 1);
  EXPECT_EQ(HasCameraEntry("QDCI_WriteFirstBlock"), 0);
  EXPECT_EQ(Camera_GetVersion(&version), 0u);
  EXPECT_NE(table->entries[0], kNotLookedUp) << "found on first use";
  // Two rounds are needed: a failed lookup must leave the marker and not null, so that the second
  // call goes through the lookup again.
  for (int call = 0; call < 2; ++call) {
    EXPECT_EQ(Camera_WriteFirstBlock(nullptr, 0, 0, 0, 0, 0, 0), 9u);
    EXPECT_EQ(Camera_WriteNextBlock(nullptr, 0, 0, 0, 0), 9u);
    EXPECT_EQ(table->entries[25], kNotLookedUp) << "looked up again at the next call";
  }
  // The result is 0 as soon as names are missing, yet the table stays usable: entries 25 and 26
  // become null while entry 23 is filled.
  EXPECT_EQ(BindCameraLibrary(), 0) << "two names the camera library does not have";
  EXPECT_EQ(table->entries[25], nullptr);
  EXPECT_EQ(table->entries[26], nullptr);
  EXPECT_NE(table->entries[23], nullptr);
  EXPECT_EQ(Camera_WriteFirstBlock(nullptr, 0, 0, 0, 0, 0, 0), 9u);
  // The call on an entry that binding had left null still answers 9, and it puts the marker back.
  EXPECT_EQ(table->entries[25], kNotLookedUp);

  // A library that does not load leaves the earlier one current.
  EXPECT_EQ(LoadCameraLibrary("spanner.dll"), nullptr);
  // The same library loaded a moment ago, so the refusal comes from the simulated failure alone.
  // The earlier table must still answer afterwards.
  win32::loader::FailLoad("QDC518u");
  EXPECT_EQ(LoadCameraLibrary("QDC518u.dll"), nullptr);
  EXPECT_EQ(HasCameraEntry("QDCI_HandleOpen"), 1);
  EXPECT_EQ(SelectCameraLibrary(nullptr), 0);
  EXPECT_EQ(FreeCameraLibrary(table), 1);
  EXPECT_EQ(Camera_GetVersion(&version), 9u) << "freeing the current table clears it";

  ScalerEntryTable* scale = LoadScalerLibrary("qdcscale.dll");
  ASSERT_NE(scale, nullptr);
  EXPECT_EQ(BindScalerLibrary(), 1);
  EXPECT_EQ(Scaler_HandleOpen(&scaler, 4, 4, 5, 5), QDCSCALE_OK);
  EXPECT_EQ(Scaler_HandleClose(&scaler), QDCSCALE_OK);
  // Null stands for the current table here, so the result is 1. The camera's counterpart gave 0
  // for null above because no table was current then.
  EXPECT_EQ(FreeScalerLibrary(nullptr), 1);
  win32::loader::FailLoad("qdcscale");
  EXPECT_EQ(LoadScalerLibrary("qdcscale.dll"), nullptr);
}

// ---- The resampler ---------------------------------------------------------------------------------------------

ResampleParams Params(uint16_t mode, uint16_t three, uint32_t sw, uint32_t sh, uint32_t dw, uint32_t dh,
                      uint16_t bits = 8) {
  // A sample of more than 8 bits takes two bytes, and rows are packed without padding. Four pixels
  // of three 8-bit samples make 12 bytes a row; four grey 10-bit pixels make 8.
  const uint32_t bytes = bits > 8 ? 2 : 1, spp = three ? 3 : 1;
  return ResampleParams{mode, three, bits, sw, sh, sw * spp * bytes, dw, dh, dw * spp * bytes};
}

// One row through the pump with equal heights: the row routine alone.
std::vector<uint8_t> OneRow(const ResampleParams& p, std::vector<uint8_t> source) {
  // The checks are EXPECT because ASSERT returns without a value and cannot be used in a function
  // that returns one.
  EXPECT_EQ(InitResampler(&p), 1);
  std::vector<uint8_t> dest(p.destRowBytes);
  // A span is the first row's address and the number of rows available there.
  RowSpan to = {dest.data(), 1}, from = {source.data(), 1};
  uint32_t used = 0, made = 0;
  EXPECT_EQ(ResampleRows(&to, &from, &used, &made), 0);
  EXPECT_EQ(made, 1u);
  FreeResampler();
  return dest;
}

TEST_F(Parts, TheRowRoutinesOfBothVariantsOnRowsWorkedOutByHand) {
  // Enlarging 2 -> 4: destination k at source (k + 1) x 2 / 4 - 1 (-0.5, 0, 0.5, 1); below 0 the virtual
  // sample 2 x 0 - 100 is clipped to 0.
  EXPECT_EQ(OneRow(Params(1, 0, 2, 1, 4, 1), {0, 100}), (std::vector<uint8_t>{0, 0, 50, 100}));
  // Shrinking 4 -> 2: source positions 1 and 3.
  EXPECT_EQ(OneRow(Params(1, 0, 4, 1, 2, 1), {10, 20, 30, 40}), (std::vector<uint8_t>{20, 40}));
  // Three samples a pixel: the channels side by side with the same weights. Before the first pixel the virtual
  // samples are 0 (clipped from -100), 255 (clipped from 400) and 0 (clipped from -10); the first output lies
  // half-way from them to the first pixel.
  EXPECT_EQ(OneRow(Params(1, 1, 2, 1, 4, 1), {0, 200, 10, 100, 0, 30}),
            (std::vector<uint8_t>{0, 228, 5, 0, 200, 10, 50, 100, 20, 100, 0, 30}));
  // Variant 2: one ramp sample between two source samples; decimation keeps every second sample.
  EXPECT_EQ(OneRow(Params(2, 0, 2, 1, 4, 1), {0, 100}), (std::vector<uint8_t>{0, 0, 50, 100}));
  EXPECT_EQ(OneRow(Params(2, 0, 4, 1, 2, 1), {10, 20, 30, 40}), (std::vector<uint8_t>{20, 40}));
  // 16-bit samples up to 1023.
  std::vector<uint8_t> wide = OneRow(Params(1, 0, 2, 1, 4, 1, 10), {0x00, 0x00, 0xE8, 0x03});
  // The source bytes are the little-endian samples 0 and 1000, so the third output, half-way
  // between them, is 500 and the fourth is 1000. Copying into an array of 16-bit values avoids
  // reading the byte vector through a pointer of another type.
  uint16_t samples[4];
  std::memcpy(samples, wide.data(), sizeof samples);
  EXPECT_EQ(samples[2], 500);
  EXPECT_EQ(samples[3], 1000);
}

// The four output rows lie at source rows -0.5, 0, 0.5 and 1. With only row 0 at hand the first
// two can be made; the other two need row 1, which the second call brings.
TEST_F(Parts, TheVerticalPumpEnlargesRowByRowAndAsksForTheLastRowAgain) {
  const ResampleParams p = Params(1, 0, 2, 2, 2, 4);
  ASSERT_EQ(InitResampler(&p), 1);
  std::vector<uint8_t> source = {0, 0, 100, 200};  // two rows of two samples
  // The filler differs from every expected value, so a byte that was never written shows up in the
  // comparison.
  std::vector<uint8_t> dest(8, 0xEE);
  uint32_t used = 0, made = 0;
  RowSpan to = {dest.data(), 4}, from = {source.data(), 1};
  EXPECT_EQ(ResampleRows(&to, &from, &used, &made), 0);
  EXPECT_EQ(used, 1u);
  EXPECT_EQ(made, 2u);
  // The counts are per call, so the caller moves on by itself: two finished rows of two samples
  // are 4 bytes of output, and one used row is 2 bytes of source.
  to = {dest.data() + 4, 2};
  from = {source.data() + 2, 1};
  // The -1 is no failure in this case: both remaining rows are complete.
  EXPECT_EQ(ResampleRows(&to, &from, &used, &made), -1) << "the last row stays needed";
  EXPECT_EQ(made, 2u);
  EXPECT_EQ(dest, (std::vector<uint8_t>{0, 0, 0, 0, 50, 100, 100, 200}));
  FreeResampler();

  // Shrinking 4 rows to 2: rows 1 and 3.
  const ResampleParams q = Params(1, 0, 1, 4, 1, 2);
  // Rows follow the same formula as samples across a row: (0 + 1) x 4 / 2 - 1 = 1 and (1 + 1) x 4
  // / 2 - 1 = 3. All four source rows are offered at once, so one call makes both output rows.
  ASSERT_EQ(InitResampler(&q), 1);
  std::vector<uint8_t> column = {10, 20, 30, 40}, out(2, 0);
  to = {out.data(), 2};
  from = {column.data(), 4};
  EXPECT_EQ(ResampleRows(&to, &from, &used, &made), 0);
  EXPECT_EQ(made, 2u);
  EXPECT_EQ(out, (std::vector<uint8_t>{20, 40}));
}

TEST_F(Parts, TheDigitalZoomDoublesAPictureAndTurnsA352WidePictureInto640By480) {
  // The last two numbers describe the output. 1600 pixels need 4800 bytes a row. The 352-wide
  // picture is announced as 704 x 576 but comes out as 480 rows of 640 x 3 = 1920 bytes. Ten
  // pixels need 30 bytes, padded to 32.
  struct Case {
    int width, height, doubledWidth, doubledHeight, rows, rowBytes;
  } cases[] = {{800, 600, 1600, 1200, 1200, 4800}, {352, 288, 704, 576, 480, 1920}, {5, 3, 10, 6, 6, 32}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    MImageInfo picture = {};
    picture.width = c.width;
    picture.length = c.height;
    picture.bytesPerRow = static_cast<int32_t>(RowBytes24(uint32_t(c.width)));
    // Rows of one colour, getting brighter row by row.
    std::vector<uint8_t> rows(size_t(picture.bytesPerRow) * c.height, 0);
    // Two channels stay constant and the middle one changes by row only, so mixed-up channels, a
    // slanted row or a wrong row length show up as a wrong value.
    for (int y = 0; y < c.height; ++y) {
      for (int x = 0; x < c.width; ++x) {
        uint8_t* p = &rows[size_t(y) * picture.bytesPerRow + 3 * x];
        p[0] = 30;
        p[1] = static_cast<uint8_t>(y * 200 / c.height);
        p[2] = 90;
      }
    }
    // The set-up takes the source size and the run takes the doubled size, both through the same
    // structure, so the fields must be changed between the two calls and not before.
    ASSERT_EQ(SetupDigitalZoom(&picture), 1);
    picture.width = c.doubledWidth;
    picture.length = c.doubledHeight;
    picture.bytesPerRow = static_cast<int32_t>(RowBytes24(uint32_t(c.doubledWidth)));
    // The 16 extra bytes keep their filler unless the run writes beyond its last row.
    std::vector<uint8_t> zoomed(size_t(c.rows) * c.rowBytes + 16, 0xEE);
    ASSERT_EQ(RunDigitalZoom(&picture, rows.data(), zoomed.data()), 1);
    FreeResampler();
    // Pixels to compare in a row, leaving out padding: 4800 / 3 is not below 1600, so 1600; 1920 /
    // 3 = 640 is below 704, so 640; 32 / 3 = 10 is not below 10, so 10.
    const int outWidth = c.rowBytes / 3 < c.doubledWidth ? c.rowBytes / 3 : (c.width == 352 ? 640 : c.doubledWidth);
    int previous = -1;
    for (int y = 0; y < c.rows; ++y) {
      const uint8_t* row = &zoomed[size_t(y) * c.rowBytes];
      for (int x = 0; x < outWidth; ++x) {
        ASSERT_EQ(row[3 * x], 30) << x << ", " << y;
        ASSERT_EQ(row[3 * x + 2], 90) << x << ", " << y;
        ASSERT_EQ(row[3 * x + 1], row[1]) << "one level across a row";
      }
      // Equal neighbours are allowed, because 600 source rows share only 200 levels.
      ASSERT_GE(row[1], previous) << "brightness grows from row to row";
      previous = row[1];
    }
    EXPECT_EQ(zoomed[size_t(c.rows) * c.rowBytes], 0xEE) << "nothing written past the last row";
  }
}

// ---- The exports -----------------------------------------------------------------------------------------------

TEST_F(Parts, TheParametersAnswerTheirFixedValuesWhateverWasSet) {
  // Success is 0 and refusal 1. The pixel type shows that the value counts as well as the id: 0
  // and 1 are accepted, 2 is refused.
  struct Set {
    uint32_t id;
    intptr_t value;
    int32_t result;
  } sets[] = {{MPARAM_UNITS, 5, 0},        {MPARAM_PIXEL_FLAVOR, 1, 0}, {MPARAM_PIXEL_TYPE, 0, 0},
              {MPARAM_PIXEL_TYPE, 1, 0},   {MPARAM_PIXEL_TYPE, 2, 1},   {MPARAM_XFER_MECH, 2, 0},
              {MPARAM_RESOLUTION, 600, 0}, {MPARAM_BIT_DEPTH, 8, 0},    {MPARAM_BRIGHTNESS, 500, 0},
              {MPARAM_SCALING, 1, 1},      {MPARAM_FILE_FORMAT, 2, 0},  {3, 0, 1}, {1024, 0, 1}};
  for (const Set& s : sets) EXPECT_EQ(MSetParameter(s.id, s.value), s.result) << "id " << s.id;
  // The temporary string lives until the end of this statement, so its pointer is valid during the
  // call only.
  EXPECT_EQ(MSetParameter(MPARAM_APP_NAME, reinterpret_cast<intptr_t>(std::string(80, 'a').c_str())), 0);
  // Here 1 means answered and 0 means not, the reverse of MSetParameter. Resolution reads 300
  // after 600 was set, and bit depth reads 1 after 8. An id without an answer must leave the
  // caller's variable at its marker 0x5555.
  struct Get {
    uint32_t id;
    int32_t result;
    uint16_t value;
  } gets[] = {{MPARAM_PIXEL_FLAVOR, 1, 1}, {MPARAM_PIXEL_TYPE, 1, 2}, {MPARAM_RESOLUTION, 1, 300},
              {MPARAM_BIT_DEPTH, 1, 1},    {MPARAM_BRIGHTNESS, 0, 0x5555}, {MPARAM_UNITS, 0, 0x5555},
              {MPARAM_NOTIFY, 0, 0x5555},  {77, 0, 0x5555}};
  for (const Get& g : gets) {
    uint16_t value = 0x5555;
    EXPECT_EQ(MGetParameter(&value, g.id), g.result) << "id " << g.id;
    EXPECT_EQ(value, g.value) << "id " << g.id;
  }
  EXPECT_EQ(MAbort(), 3);
  EXPECT_EQ(MFlashScanBtn(0), 1);
  EXPECT_EQ(MProcDialogMessage(nullptr), 0);
  int16_t frame[4] = {1, 2, 3, 4};
  EXPECT_EQ(MScanFrame(frame, MFRAME_SET), 0);
  EXPECT_EQ(frame[3], 4);
  // Two 16-bit words, the count 256 and a 0, come before 256 entries of three bytes. Byte 10 lies
  // among the entries and so shows whether they are touched.
  uint8_t palette[4 + 256 * 3] = {};
  palette[10] = 0x77;
  EXPECT_EQ(MGetPalette8(palette), 0);
  EXPECT_EQ(palette[0] | (palette[1] << 8), 256);
  EXPECT_EQ(palette[2] | (palette[3] << 8), 0);
  EXPECT_EQ(palette[10], 0x77) << "the colours are left";
}

// A 3 x 2 picture published as the engine publishes one: top row red, green, blue; bottom row white, black, grey.
void PublishSmallPicture() {
  // The order matters: allocate the buffer, publish the header, then ask for the picture's
  // information, whose row pointer leads into the buffer to be filled. A failed ASSERT here ends
  // this helper only, not the calling test.
  const uint8_t top[9] = {255, 0, 0, 0, 255, 0, 0, 0, 255};
  const uint8_t bottom[9] = {255, 255, 255, 0, 0, 0, 128, 128, 128};
  // Three pixels take 9 bytes, padded to 12, for two rows.
  ASSERT_EQ(AllocTransferBuffers(12 * 2), 1);
  MImageInfo none = {};
  MGetImageInfo(&none);
  BITMAPINFOHEADER header = {sizeof(BITMAPINFOHEADER), 3, 2, 1, 24, 0, 0, 2834, 2834, 0, 0};
  PublishCurrentImage(&header);
  MImageInfo info = {};
  MGetImageInfo(&info);
  ASSERT_EQ(info.bytesPerRow, 12);
  for (int x = 0; x < 3; ++x) {  // bottom-up rows, B, G, R
    for (int c = 0; c < 3; ++c) {
      // The top row is stored second, from byte 12. Its red pixel {255, 0, 0} gives byte 12 =
      // top[2] = 0 and byte 14 = top[0] = 255, which is B, G, R order.
      info.rows[12 + 3 * x + c] = top[3 * x + 2 - c];
      info.rows[3 * x + c] = bottom[3 * x + 2 - c];
    }
  }
}

TEST_F(Parts, MemoryTransfersHandOutRowsFromTheTopInRgbOrderWithTheirPadding) {
  // The 2 x 2 picture whose top row is red, green.
  ASSERT_EQ(AllocTransferBuffers(8 * 2), 1);
  BITMAPINFOHEADER header = {sizeof(BITMAPINFOHEADER), 2, 2, 1, 24, 0, 0, 2834, 2834, 0, 0};
  PublishCurrentImage(&header);
  MImageInfo info = {};
  MGetImageInfo(&info);
  EXPECT_EQ(info.bytesPerRow, 8);
  const uint8_t redGreenBgr[6] = {0, 0, 255, 0, 255, 0};
  std::memcpy(info.rows + 8, redGreenBgr, 6);  // the top row is the last one in the buffer
  EXPECT_EQ(MGetImageWidth(), 2);
  uint8_t row[8];
  // The filler makes the two padding bytes visible: the row must arrive with 0 in them and not
  // with 0xEE left.
  std::memset(row, 0xEE, sizeof row);
  MBufferChunk chunk = {0, 0, row};
  EXPECT_EQ(MGetBufferImage(&chunk, 8), MRESULT_SUCCESS) << "one row a call, one still to come";
  EXPECT_EQ(chunk.rows, 1);
  EXPECT_EQ(chunk.yOffset, 0);
  EXPECT_EQ(std::vector<uint8_t>(row, row + 8), (std::vector<uint8_t>{0xFF, 0, 0, 0, 0xFF, 0, 0, 0}));
  // Eleven bytes hold one whole row of 8, and the 3 left over are not used.
  EXPECT_EQ(MGetBufferImage(&chunk, 11), MRESULT_XFERDONE) << "the last row";
  EXPECT_EQ(chunk.rows, 1);
  EXPECT_EQ(chunk.yOffset, 1);
  MGetImageInfo(&info);
  EXPECT_EQ(info.rows, nullptr) << "the transfer state is freed";

  // A buffer shorter than a row ends the transfer at once.
  ASSERT_EQ(AllocTransferBuffers(8 * 2), 1);
  PublishCurrentImage(&header);
  // Seven bytes are less than one row of 8. The result is the same as after a good last row, so
  // only the row count of 0 tells the two apart.
  EXPECT_EQ(MGetBufferImage(&chunk, 7), MRESULT_XFERDONE);
  EXPECT_EQ(chunk.rows, 0);
}

TEST_F(Parts, TheFileTransferWritesABmpOrATiffByTheStoredNameAndFailsWhenItCannot) {
  char name[kMFileNameSize];
  // Filled without a terminator, so the empty string can only come from the call.
  std::memset(name, 'x', sizeof name);
  MGetFileName(name);
  EXPECT_STREQ(name, "") << "no name before one is set";
  // Of 200 characters 127 are kept, followed by the terminator.
  MSetFileName(std::string(200, 'n').c_str());
  MGetFileName(name);
  EXPECT_EQ(std::strlen(name), 127u);
  // No picture is published yet, but the answer is cancel and not failure, so the name is judged
  // first. The ending must be in one case throughout: .BMP is accepted below, .Bmp is not.
  for (const char* refused : {"C:\\picture.jpg", "C:\\picture", "C:\\picture.Bmp"}) {
    MSetFileName(refused);
    EXPECT_EQ(MGetFile(), MRESULT_CANCEL) << refused;
  }
  struct Case {
    const char* name;
    const char* format;
  } cases[] = {{"picture.BMP", "BMP3"}, {"picture.tif", "TIFF"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PublishSmallPicture();
    MSetFileName(WindowsPath(c.name).c_str());
    ASSERT_EQ(MGetFile(), MRESULT_SUCCESS);
    const std::string file = LinuxPath(c.name);
    EXPECT_EQ(Shell("identify -format '%m %w %h %[channels]' " + file), std::string(c.format) + " 3 2 srgb");
    // The txt output has a heading and then one line a pixel, from the top left. The heading is
    // dropped and the colour column kept, so a flipped picture or swapped red and blue would
    // change the list.
    EXPECT_EQ(Shell("convert " + file + " -depth 8 txt:- | tail -n +2 | awk '{print $3}' | tr '\\n' ' '"),
              "#FF0000 #00FF00 #0000FF #FFFFFF #000000 #808080 ");
  }
  PublishSmallPicture();
  MSetFileName("C:\\no such folder\\picture.bmp");
  EXPECT_EQ(MGetFile(), MRESULT_FAILURE) << "nothing could be written";
  MSetFileName(WindowsPath("later.bmp").c_str());
  // The name just set is a valid one, so the failure that follows comes from the freed picture
  // alone.
  FreeTransferBuffers();
  EXPECT_EQ(MGetFile(), MRESULT_FAILURE) << "no picture to write";
}

// ---- The JPEG file routines ------------------------------------------------------------------------------------

TEST_F(Parts, JpegFilesAreWrittenAndReadInColourAndInGrey) {
  const uint32_t width = 16, height = 8;
  std::vector<uint8_t> rgb(width * height * 3);
  // Red climbs to 254 and blue falls to 128 over the 128 pixels, so every value fits in a byte.
  for (uint32_t i = 0; i < width * height; ++i) {
    rgb[3 * i] = static_cast<uint8_t>(i * 2);
    rgb[3 * i + 1] = 128;
    rgb[3 * i + 2] = static_cast<uint8_t>(255 - i);
  }
  // The fifth argument chooses colour (1) or grey (0), as the colour spaces reported below
  // confirm.
  ASSERT_EQ(RgbToJpegFile(WindowsPath("colour.jpg").c_str(), rgb.data(), width, height, 1, 90), 1);
  ASSERT_EQ(RgbToJpegFile(WindowsPath("grey.jpg").c_str(), rgb.data(), width, height, 0, 90), 1);
  EXPECT_EQ(Shell("identify -format '%w %h %[colorspace]' " + LinuxPath("colour.jpg")), "16 8 sRGB");
  EXPECT_EQ(Shell("identify -format '%w %h %[colorspace]' " + LinuxPath("grey.jpg")), "16 8 Gray");
  EXPECT_EQ(RgbToJpegFile(WindowsPath("none.jpg").c_str(), nullptr, width, height, 1, 90), 0);

  uint32_t w = 0, h = 0;
  ASSERT_EQ(GetJpegDimensions(WindowsPath("grey.jpg").c_str(), &w, &h), 1);
  EXPECT_EQ(w, width);
  EXPECT_EQ(h, height);
  uint8_t* grey = JpegFileToRgb(WindowsPath("grey.jpg").c_str(), &w, &h);
  ASSERT_NE(grey, nullptr);
  // A grey file is also handed out with three samples a pixel, all equal, in a buffer that the
  // caller releases with free.
  for (uint32_t i = 0; i < w * h; ++i) {
    ASSERT_EQ(grey[3 * i], grey[3 * i + 1]);
    ASSERT_EQ(grey[3 * i], grey[3 * i + 2]);
  }
  std::free(grey);
  uint8_t* colour = JpegFileToRgb(WindowsPath("colour.jpg").c_str(), &w, &h);
  ASSERT_NE(colour, nullptr);
  // JPEG is lossy, so decoded samples are compared within a tolerance.
  EXPECT_NEAR(colour[1], 128, 6);
  std::free(colour);
  HBITMAP section = LoadJpegDibSection(WindowsPath("colour.jpg").c_str());
  ASSERT_NE(section, nullptr);
  BITMAP bitmap = {};
  GetObjectA(section, sizeof bitmap, &bitmap);
  EXPECT_EQ(bitmap.bmWidth, 16);
  EXPECT_EQ(bitmap.bmHeight, 8);
  EXPECT_EQ(bitmap.bmBitsPixel, 24);
  ASSERT_NE(bitmap.bmBits, nullptr);
  // The bottom row of the section is the picture's last row, B, G, R: its first pixel near (224, 128, 144) RGB.
  const auto* bottom = static_cast<const uint8_t*>(bitmap.bmBits);
  // The picture's last row starts at pixel 7 x 16 = 112, which was written as red 2 x 112 = 224,
  // green 128 and blue 255 - 112 = 143.
  EXPECT_NEAR(bottom[2], 224, 12);
  EXPECT_NEAR(bottom[1], 128, 12);
  EXPECT_NEAR(bottom[0], 143, 12);
  DeleteObject(section);
}

TEST_F(Parts, ABrokenOrMissingJpegFileEndsInItsMessageAndNothingIsHandedOut) {
  // Set before the first read, so that each message box is answered by the script and does not
  // wait for a person.
  gui::test::ScriptMessageBox([](const gui::test::MessageBoxCall&) { return IDOK; });
  // The file begins like a JPEG and breaks off within its header, so it opens but cannot be
  // decoded.
  WriteFile(LinuxPath("broken.jpg"), {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1});
  uint32_t w = 0, h = 0;
  EXPECT_EQ(JpegFileToRgb(WindowsPath("broken.jpg").c_str(), &w, &h), nullptr);
  EXPECT_EQ(JpegFileToRgb(WindowsPath("missing.jpg").c_str(), &w, &h), nullptr);
  EXPECT_EQ(LoadJpegDibSection(WindowsPath("missing.jpg").c_str()), nullptr) << "each step is checked";
  const auto boxes = gui::test::MessageBoxes();
  // Only the first two boxes are pinned down, one for each failed read in order; the section
  // loader may add its own.
  ASSERT_GE(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].caption, "JPEG Fatal Error");
  EXPECT_FALSE(boxes[0].text.empty()) << "libjpeg's own message";
  EXPECT_EQ(boxes[0].flags & MB_ICONERROR, static_cast<UINT>(MB_ICONERROR));
  EXPECT_EQ(boxes[1].text, "JPEG :\nCan't open C:\\missing.jpg\n");
}

TEST_F(Parts, ThePixelBufferRoutinesFlipPadAndGrey) {
  uint8_t rows[9] = {1, 1, 1, 2, 2, 2, 3, 3, 3};
  // Rows of three bytes: the first and the last change places and the middle one stays.
  ASSERT_EQ(FlipRowsVertically(rows, 3, 3), 1);
  EXPECT_EQ(std::vector<uint8_t>(rows, rows + 9), (std::vector<uint8_t>{3, 3, 3, 2, 2, 2, 1, 1, 1}));
  EXPECT_EQ(FlipRowsVertically(nullptr, 3, 3), 0);

  std::vector<uint8_t> five(5 * 2 * 3);
  for (size_t i = 0; i < five.size(); ++i) five[i] = static_cast<uint8_t>(i);
  uint32_t rowLength = 0;
  // Five pixels take 15 bytes, padded to 16. Source byte 15, the first of the second row,
  // therefore moves to byte 16. Both this buffer and the unpadded one belong to the caller.
  uint8_t* padded = PadRowsToDword(five.data(), 5, 2, &rowLength);
  ASSERT_NE(padded, nullptr);
  EXPECT_EQ(rowLength, 16u);
  EXPECT_EQ(padded[16], 15) << "the second row starts at 16";
  uint8_t* back = UnpadRows(padded, 5, 16, 2);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(back, back + 30), five);
  std::free(padded);
  std::free(back);

  uint8_t pixel[3] = {10, 20, 30};
  ASSERT_EQ(MakeGrayscale(pixel, 1, 1), 1);
  EXPECT_EQ(pixel[0], 18);  // 2.99 + 11.74 + 3.42, truncated
  EXPECT_EQ(pixel[2], 18);
  uint8_t swap[3] = {1, 2, 3};
  ASSERT_EQ(SwapRedBlue(swap, 1, 1), 1);
  EXPECT_EQ(swap[0], 3);
  EXPECT_EQ(SwapRedBlue(nullptr, 1, 1), 0);
}

// ---- The DIB class ---------------------------------------------------------------------------------------------

TEST_F(Parts, ADibDrawsBorrowedPixelsAndLeavesThemWhenEmptied) {
  CDib empty;
  EXPECT_EQ(empty.GetDimensions().cx, 0);
  EXPECT_EQ(empty.GetDimensions().cy, 0);
  HWND window = CreateWindowExA(0, WC_STATIC, "", WS_POPUP | WS_VISIBLE, 0, 0, 80, 60, nullptr, nullptr, nullptr,
                                nullptr);
  ASSERT_NE(window, nullptr);
  UpdateWindow(window);  // its own painting first, so that the drawing stays
  HDC dc = GetDC(window);
  EXPECT_EQ(empty.Draw(dc, 0, 0, 80, 60, 0, 0, 80, 60), FALSE);

  // 80 pixels of 3 bytes make 240 a row, already a multiple of 4, and 60 such rows make 14400.
  std::vector<uint8_t> pixels(14400);
  for (size_t i = 0; i < pixels.size(); i += 3) {  // B, G, R: a dark orange
    pixels[i] = 10;
    pixels[i + 1] = 90;
    pixels[i + 2] = 200;
  }
  const std::vector<uint8_t> copy = pixels;
  {
    // The block ends the object's life before the pixels are compared, so the comparison covers
    // the destructor as well as Empty. Setting m_image by hand after CreateHeader is what makes
    // the pixels borrowed.
    CDib dib;
    ASSERT_TRUE(dib.CreateHeader(80, 60, 24));
    EXPECT_EQ(dib.m_imageSize, 14400u);
    EXPECT_EQ(dib.m_colourEntries, 0);
    dib.m_image = pixels.data();
    EXPECT_EQ(dib.Draw(dc, 0, 0, 80, 60, 0, 0, 80, 60), TRUE);
    EXPECT_EQ(dib.GetDimensions().cx, 80);
    dib.Empty();
    EXPECT_EQ(dib.m_header, nullptr);
  }
  {
    // This object is not emptied by hand, so its destructor alone has to leave the borrowed pixels
    // intact.
    CDib dib;
    ASSERT_TRUE(dib.CreateHeader(80, 60, 24));
    dib.m_image = pixels.data();
    EXPECT_FALSE(dib.SetSystemPalette(dc)) << "a true-colour screen has no palette to copy";
    HBITMAP bitmap = dib.CreateBitmap(dc);
    ASSERT_NE(bitmap, nullptr);
    BITMAP info = {};
    GetObjectA(bitmap, sizeof info, &info);
    EXPECT_EQ(info.bmWidth, 80);
    EXPECT_EQ(info.bmHeight, 60);
    DeleteObject(bitmap);
  }
  ReleaseDC(window, dc);
  EXPECT_EQ(pixels, copy) << "the borrowed pixels are left as they were";
  EXPECT_EQ(gui::test::Pixel(window, 40, 30), RGB(200, 90, 10));

  CDib sectioned;
  ASSERT_TRUE(sectioned.CreateHeader(4, 2, 24));
  ASSERT_NE(sectioned.CreateSection(nullptr), nullptr);
  EXPECT_NE(sectioned.m_image, nullptr) << "the section's bits are the image";
  // A section would bring its own pixel memory, so it is refused while the object already has an
  // image.
  EXPECT_EQ(sectioned.CreateSection(nullptr), nullptr) << "the image exists already";
  sectioned.Empty();

  CDib eight;
  ASSERT_TRUE(eight.CreateHeader(4, 4, 8));
  EXPECT_EQ(eight.m_colourEntries, 256);
  // 256 entries of 4 bytes make the 1024 bytes checked here.
  const auto* table = static_cast<const uint8_t*>(eight.m_colourTable);
  EXPECT_TRUE(std::all_of(table, table + 1024, [](uint8_t b) { return b == 0; }));
  DestroyWindow(window);
}

TEST_F(Parts, ADibIsWrittenAsABmpThatToolsReadAndReadBack) {
  std::vector<uint8_t> pixels(12 * 2, 0);  // 3 x 2, bottom-up B, G, R rows of 12 bytes
  const uint8_t bottomLeftBlue[3] = {255, 0, 0}, topRightRed[3] = {0, 0, 255};
  std::memcpy(&pixels[0], bottomLeftBlue, 3);
  // The second stored row is the top one, and its third pixel starts 6 bytes in.
  std::memcpy(&pixels[12 + 6], topRightRed, 3);
  CDib dib;
  ASSERT_TRUE(dib.CreateHeader(3, 2, 24));
  dib.m_image = pixels.data();
  {
    // The block closes the file before convert opens it.
    CFile file(WindowsPath("dib.bmp").c_str(), CFile::modeCreate | CFile::modeWrite);
    ASSERT_TRUE(dib.Write(&file));
  }
  // The tool lists the top row first, so red comes third and blue, stored first in the buffer,
  // comes fourth.
  EXPECT_EQ(Shell("convert " + LinuxPath("dib.bmp") + " -depth 8 txt:- | tail -n +2 | awk '{print $3}' | tr '\\n' ' '"),
            "#000000 #000000 #FF0000 #0000FF #000000 #000000 ");
  CDib back;
  {
    CFile file(WindowsPath("dib.bmp").c_str(), CFile::modeRead);
    ASSERT_TRUE(back.Read(&file));
  }
  EXPECT_EQ(back.GetDimensions().cx, 3);
  EXPECT_EQ(back.GetDimensions().cy, 2);
  EXPECT_TRUE(back.IsHeaderOwned());
  ASSERT_EQ(back.m_imageSize, 24u);
  EXPECT_EQ(std::vector<uint8_t>(back.m_image, back.m_image + 24), pixels);

  gui::test::ScriptMessageBox([](const gui::test::MessageBoxCall&) { return IDOK; });
  WriteFile(LinuxPath("text.bmp"), {'n', 'o', 't', ' ', 'a', ' ', 'b', 'i', 't', 'm', 'a', 'p', '!', '!', '!'});
  WriteFile(LinuxPath("short.bmp"), {'B', 'M'});
  // The headers stay whole and only the pixel data is 5 bytes short, which takes the read further
  // than the two-byte file does.
  Bytes cut = ReadFile(LinuxPath("dib.bmp"));
  cut.resize(cut.size() - 5);
  WriteFile(LinuxPath("cut.bmp"), cut);
  // The order of the files fixes the order of the messages below, which differ by how far each
  // read got.
  for (const char* name : {"text.bmp", "short.bmp", "cut.bmp"}) {
    CFile file(WindowsPath(name).c_str(), CFile::modeRead);
    EXPECT_FALSE(back.Read(&file)) << name;
    // The object held a good picture before the first of these reads, so a failed read must also
    // drop what was there.
    EXPECT_EQ(back.m_header, nullptr) << name;
  }
  const auto boxes = gui::test::MessageBoxes();
  // Exactly one message for each failed read.
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[0].text, "Invalid bitmap file");
  EXPECT_EQ(boxes[1].text, "read error 1");
  EXPECT_EQ(boxes[2].text, "Read error 1");
  EXPECT_EQ(boxes[2].owner, nullptr);
}

}  // namespace
}  // namespace acquire_test
