// The shared machine, tools and window helpers of the acquisition library's tests.
#include "acquire_fixture.h"

#include "acquisition_interface.h"

#include <platform/pnp_manager.h>
#include <usbsim/machine.h>

#include <sstream>

namespace acquire_test {

// Gives the acquisition tests a simulated camera, reference pictures and window lookups. SetUp
// builds the machine, loads the camera and scaler libraries, opens the camera and lists its
// pictures; StartBatch queues some of them, and TearDown undoes it all and checks for leftovers.
// DecodedAndResized makes a reference with command-line tools and reads it through ReadPpm, and
// Compare measures the distance between two pictures. Transfer state lives in globals, so TearDown
// must clear it for the next test.
RgbPicture ReadPpm(const std::string& path) {
  const Bytes file = ReadFile(path);
  RgbPicture picture;
  std::string header(file.begin(), file.begin() + std::min<size_t>(file.size(), 64));
  std::istringstream fields(header);
  std::string magic;
  int maximum = 0;
  fields >> magic >> picture.width >> picture.height >> maximum;
  if (magic != "P6" || maximum != 255) return RgbPicture{};
  // Reading stops right after the maximum, and one whitespace byte separates it from the pixels.
  // For a header of "P6", "640 480" and "255" on three lines, that is 14 + 1 = 15.
  const size_t start = static_cast<size_t>(fields.tellg()) + 1;
  const size_t bytes = size_t(picture.width) * picture.height * 3;
  // A truncated file gives an empty picture, which Compare reports as a mismatch.
  if (file.size() < start + bytes) return RgbPicture{};
  picture.pixels.assign(file.begin() + start, file.begin() + start + bytes);
  return picture;
}

RgbPicture DecodedAndResized(const Bytes& jpeg, int width, int height) {
  TempDir dir;
  WriteFile(dir.File("in.jpg"), jpeg);
  int status = 0;
  const std::string out = Shell("djpeg -pnm -outfile " + dir.File("in.ppm") + " " + dir.File("in.jpg"), &status);
  EXPECT_EQ(status, 0) << out;
  // The exclamation mark forces the exact size even when the proportions differ; the Triangle
  // filter interpolates linearly.
  Shell("convert " + dir.File("in.ppm") + " -filter Triangle -resize " + std::to_string(width) + "x" +
            std::to_string(height) + "! -depth 8 " + dir.File("out.ppm"),
        &status);
  EXPECT_EQ(status, 0);
  return ReadPpm(dir.File("out.ppm"));
}

Difference Compare(const RgbPicture& a, const RgbPicture& b) {
  Difference d;
  if (a.pixels.size() != b.pixels.size() || a.pixels.empty()) {
    // 256 is more than two bytes can differ, so pictures of unequal size, or empty ones, exceed
    // any real tolerance.
    d.largest = 256;
    return d;
  }
  double sum = 0;
  for (size_t i = 0; i < a.pixels.size(); ++i) {
    const int delta = std::abs(int(a.pixels[i]) - int(b.pixels[i]));
    d.largest = std::max(d.largest, delta);
    sum += delta;
  }
  // The mean is per sample, not per pixel: one sample off by 3 among two pixels' six gives 0.5.
  d.mean = sum / double(a.pixels.size());
  return d;
}

Bytes GreyJpeg(int width, int height, size_t padTo) {
  TempDir dir;
  int status = 0;
  Shell("convert -size " + std::to_string(width) + "x" + std::to_string(height) +
            " gradient:gray20-gray80 -colorspace Gray -type Grayscale -quality 90 " + dir.File("grey.jpg"),
        &status);
  EXPECT_EQ(status, 0);
  Bytes jpeg = ReadFile(dir.File("grey.jpg"));
  // The zeros follow the picture's own data; a file already long enough is left alone.
  if (jpeg.size() < padTo) jpeg.resize(padTo, 0);
  return jpeg;
}

// Walks from the front window to the back and keeps the visible ones in that order.
std::vector<HWND> TopLevelWindows() {
  std::vector<HWND> found;
  for (HWND w = GetTopWindow(GetDesktopWindow()); w != nullptr; w = GetWindow(w, GW_HWNDNEXT)) {
    if (IsWindowVisible(w)) found.push_back(w);
  }
  return found;
}

// Hidden windows count here too; the frontmost with exactly this caption wins, and null means
// none.
HWND TopLevelWindow(const std::string& caption) {
  for (HWND w = GetTopWindow(GetDesktopWindow()); w != nullptr; w = GetWindow(w, GW_HWNDNEXT)) {
    char text[128] = {};
    GetWindowTextA(w, text, sizeof text);
    if (caption == text) return w;
  }
  return nullptr;
}

AcquireCamera::AcquireCamera(qdcemu::Content content) : content_(std::move(content)) {}

std::vector<uint16_t>& AcquireCamera::Notifications() {
  // Static because Notify is a plain callback with no fixture object to reach. The list therefore
  // outlives a test, and SetUp empties it.
  static std::vector<uint16_t> calls;
  return calls;
}

uint16_t __attribute__((stdcall)) AcquireCamera::Notify(uint16_t code) {
  Notifications().push_back(code);
  return 0;
}

void AcquireCamera::SetUp() {
  Notifications().clear();
  qdcemu::Options options;
  options.content = content_;
  machine_ = std::make_unique<platform::machine::TestMachine>(platform::machine::TestMachine::Options{
      .devices = 0, .more_devices = {usbsim::machine::cameras({.camera = options})}});
  // Lets device handling settle before the camera is opened.
  platform::pnp::wait_idle();
  camera_ = LoadCameraLibrary("QDC518u.dll");
  ASSERT_NE(camera_, nullptr);
  scaler_ = LoadScalerLibrary("qdcscale.dll");
  ASSERT_NE(scaler_, nullptr);
  ASSERT_EQ(Camera_HandleOpen(0, &gCameraHandle), QDCI_STATUS_SUCCESS);
  ASSERT_NE(gCameraHandle, nullptr);

  uint32_t count = 0;
  // The first call passes no buffer and just learns the count; the second fills a list of that
  // size.
  ASSERT_EQ(Camera_ObjectEnum(gCameraHandle, 0, 0, nullptr, 0, &count), QDCI_STATUS_SUCCESS);
  std::vector<uint32_t> ids(count);
  ASSERT_EQ(Camera_ObjectEnum(gCameraHandle, 0, 0, ids.data(), count, &count), QDCI_STATUS_SUCCESS);
  gObjectIdList = ids;
  globalBlocks_ = win32::global_memory::LiveBlocks();
  const auto stored = usbsim::machine::camera(1)->objects();
  // Stored object 0 corresponds to index 2 of the id list, hence the offset and the bound on i +
  // 2.
  for (size_t i = 0; i < stored.size() && i + 2 < ids.size(); ++i) {
    if (!stored[i].data.image.empty() && (stored[i].data.parts & 8) != 0) {
      // The three lists grow together, so one position names the same picture in each.
      pictureIndices.push_back(uint32_t(i + 2));  // an index into the object id list
      pictureJpegs.push_back(stored[i].data.image);
      pictureSizes.emplace_back(stored[i].data.image_width, stored[i].data.image_height);
    }
  }
}

int AcquireCamera::StartBatch(const std::vector<size_t>& pictures) {
  // The arguments are positions in pictureIndices, not id list indices: if its first entry is 2,
  // picture 0 queues 2. A bad position throws.
  for (size_t p : pictures) gTransferQueue.push_back(static_cast<int32_t>(pictureIndices.at(p)));
  gFirstPicture = true;
  return TransferNextImage(nullptr);
}

void AcquireCamera::TearDown() {
  MSetParameter(MPARAM_NOTIFY, 0);
  MTerminateUI();
  FreeTransferBuffers();
  gTransferQueue.clear();
  gObjectIdList.clear();
  gDigitalZoom = false;
  // The camera is closed while its library is still loaded.
  if (gCameraHandle != nullptr) Camera_HandleClose(&gCameraHandle);
  gCameraHandle = nullptr;
  FreeCameraLibrary(camera_);
  FreeScalerLibrary(scaler_);
  win32::loader::ClearFailures();
  EXPECT_EQ(win32::global_memory::LiveBlocks(), globalBlocks_) << "global memory left behind";
  // Reset returns the count of what was left and clears it, so one test's leftovers do not reach
  // the next.
  const gui::test::Census left = gui::test::Reset();
  EXPECT_EQ(left.windows, 0) << "windows left behind";
  EXPECT_EQ(left.gdiObjects, 0) << "GDI objects left behind";
  EXPECT_EQ(left.deviceContexts, 0) << "device contexts left behind";
  machine_->shutdown();
  machine_.reset();
}

}  // namespace acquire_test
