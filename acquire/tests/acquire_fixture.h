// What the acquisition library's tests share: a machine with one emulated camera whose pictures the library reads
// through the real camera library, the window system reset around each test, the pictures as djpeg decodes them,
// and finding the library's windows on the screen.
#pragma once

#include "library_binding.h"
#include "picture_reader.h"
#include "transfer_engine.h"

#include <gtest/gtest.h>

#include <media_tools.h>

#include <gui.h>
#include <gui/testing.h>
#include <platform/machine.h>
#include <qdcemu/content.h>

#include <memory>
#include <string>
#include <vector>

namespace acquire_test {

using media_test::Bytes;

// A picture as a tool sees it: top-down R, G, B rows without padding.
struct RgbPicture {
  int width = 0;
  int height = 0;
  Bytes pixels;
};

using media_test::ReadFile;
using media_test::Shell;
using media_test::TempDir;
using media_test::WriteFile;

// A binary PPM (P6, 255) as written by djpeg and ImageMagick.
RgbPicture ReadPpm(const std::string& path);
// The JPEG decoded by djpeg, then resized by ImageMagick with a linear filter.
RgbPicture DecodedAndResized(const Bytes& jpeg, int width, int height);
// The largest and the mean difference of two pictures' samples (the sizes must match).
struct Difference {
  int largest = 0;
  double mean = 0;
};
Difference Compare(const RgbPicture& a, const RgbPicture& b);

// A grey JPEG of the size, made by ImageMagick; `padTo` appends bytes after its end marker up to that size.
Bytes GreyJpeg(int width, int height, size_t padTo = 0);

// The top-level window with this caption, or null.
HWND TopLevelWindow(const std::string& caption);
// Every visible top-level window (the desktop's children) in z-order.
std::vector<HWND> TopLevelWindows();

// The machine with the camera, the camera and scaling libraries bound as the main view binds them and the camera
// handle open; the camera's object ids listed. Everything is released and checked for leftovers at the end.
class AcquireCamera : public ::testing::Test {
 protected:
  explicit AcquireCamera(qdcemu::Content content = qdcemu::Content::builtin());
  void SetUp() override;
  void TearDown() override;

  // The camera's pictures in enumeration order: each one's index in the object id list, its bytes and its size.
  std::vector<uint32_t> pictureIndices;
  std::vector<Bytes> pictureJpegs;
  std::vector<std::pair<int, int>> pictureSizes;

  // Queues the pictures (indices into pictureIndices) as Acquire does and starts the batch.
  int StartBatch(const std::vector<size_t>& pictures);

  // Every call of the data source's callback.
  static std::vector<uint16_t>& Notifications();
  static uint16_t __attribute__((stdcall)) Notify(uint16_t code);

  std::unique_ptr<platform::machine::TestMachine> machine_;
  CameraEntryTable* camera_ = nullptr;
  ScalerEntryTable* scaler_ = nullptr;
  qdcemu::Content content_;
  unsigned globalBlocks_ = 0;
};

}  // namespace acquire_test
