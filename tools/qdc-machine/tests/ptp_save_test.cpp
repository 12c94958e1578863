// The console reads the camera's storage through the camera library and saves a picture, its preview and a clip:
// the files are the camera's picture byte for byte, an 80 x 60 bitmap and a clip the media tools read. The camera
// is driven by the driver module.
#include <gtest/gtest.h>

#include "console.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <platform/machine.h>
#include <platform/pnp_manager.h>
#include <usbsim/machine.h>

namespace {

// Boots a machine with one emulated camera, lets the console save that camera's objects into a
// temporary folder and compares the files with what the emulated camera itself holds. The picture
// is compared in memory through read_file; the preview and the clip are judged by the text that
// outside media tools print, fetched through shell. The machine lives in an inner scope, so it is
// gone before the folder is removed.
std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Standard error is merged into the returned text and the exit status is dropped, so callers judge
// a command by its output alone. The time limit keeps a hanging tool from blocking the test.
std::string shell(const std::string& command) {
  std::string output;
  FILE* pipe = popen(("timeout 120 " + command + " 2>&1").c_str(), "r");
  if (!pipe) return "cannot run " + command;
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
  pclose(pipe);
  return output;
}

TEST(ConsolePtp, ListsTheCamerasObjectsAndSavesAPictureItsPreviewAndAClipAsTheCameraHoldsThem) {
  const std::string folder = platform::machine::make_temp_folder("qdc-console-ptp-");
  {
    platform::machine::TestMachine machine({.devices = 0, .more_devices = {usbsim::machine::cameras()}});
    // Lets plug and play settle first, as the cameras are numbered right after.
    platform::pnp::wait_idle();
    const auto numbers = console::camera_numbers();
    ASSERT_EQ(numbers, std::vector<uint32_t>{1});
    std::vector<console::CameraObject> objects;
    std::vector<std::string> saved;
    ASSERT_TRUE(console::save_camera_objects(1, folder, &objects, &saved));

    const auto stored = usbsim::machine::camera(1)->objects();
    ASSERT_EQ(objects.size(), stored.size());
    for (size_t i = 0; i < stored.size(); ++i) {
      if (objects[i].format == 0x3801) {
        EXPECT_EQ(objects[i].width, stored[i].data.image_width);
      }
    }
    ASSERT_EQ(saved.size(), 3u);
    const qdcemu::ObjectData* picture = nullptr;
    // The first stored object with bit 8 in its parts and a non-empty image is the one saved[0]
    // must match.
    for (size_t i = 0; i < stored.size(); ++i)
      if (!picture && (stored[i].data.parts & 8) && !stored[i].data.image.empty()) picture = &stored[i].data;
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(saved[0].substr(saved[0].size() - 4), ".jpg");
    EXPECT_TRUE(read_file(saved[0]) == picture->image) << "the saved picture is the camera's";
    EXPECT_EQ(saved[1].substr(saved[1].size() - 12), "-preview.bmp");
    EXPECT_EQ(shell("identify -format '%m %w %h %z' '" + saved[1] + "'"), "BMP3 80 60 8");
    EXPECT_EQ(saved[2].substr(saved[2].size() - 4), ".avi");
    EXPECT_NE(shell("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + saved[2] + "'").find("mjpeg"),
              std::string::npos);
    // At this log level only errors are printed, so empty output means the decode reported none.
    EXPECT_EQ(shell("ffmpeg -nostdin -v error -i '" + saved[2] + "' -f null -"), "") << "the clip decodes whole";
  }
  platform::machine::remove_tree(folder);
}

}  // namespace
