// The machine console: boots the simulated machine (root from QDC_MACHINE_ROOT, real time, the configured
// devices: one emulated camera on the USB bus unless QDC_MACHINE_DEVICES names others), lets plug and play add
// and start them, lists the camera interfaces as the camera library finds them
// through the setup API, asks each camera's driver for its interface version, lists each camera's stored objects
// through the camera library (QDC518u.dll, loaded as its callers load it) and saves its first picture, that
// picture's preview as a bitmap and its first clip into the machine root's "saved" folder, and shuts the
// machine down in order, listing any pool allocation left behind. With "--capture N FOLDER" it also captures N
// frames of MJPG from each camera's video pin, as a capture application would, into FOLDER (one subfolder per
// camera when there are several), each written as it arrives; "--size WIDTHxHEIGHT" chooses their size (320x240
// when not given; any size the video pin offers). Exit status: 0 when at least one camera was found, every camera
// answered (gave up its stored objects, and its frames) and the shutdown left no pool allocation; 1 when none was
// found; 2 when a camera did not answer or a capture fell short; 3 when pool allocations, IRPs or handles were
// left after the shutdown; 4 when a camera's stored objects could not be read or saved.
#include "capture.h"
#include "console.h"

#include <ntkernel.h>
#include <platform/handles.h>
#include <platform/machine.h>
#include <usbsim/machine.h>
#include <platform/pnp_manager.h>
#include <platform/pool.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  console::Capture capture;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--capture" && i + 2 < argc) {
      capture.count = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
      capture.folder = argv[i + 2];
      i += 2;
    } else if (argument == "--size" && i + 1 < argc && console::parse_size(argv[i + 1], &capture.width, &capture.height)) {
      ++i;
    } else {
      std::fprintf(stderr, "usage: %s [--capture COUNT FOLDER] [--size WIDTHxHEIGHT]\n", argv[0]);
      return 64;
    }
  }
  usbsim::machine::register_device_kind();  // the emulated camera, the machine's default device
  platform::machine::boot(platform::machine::Config{});
  std::printf("machine root:  %s\n", platform::machine::root().c_str());
  std::printf("system folder: %s\n", platform::pnp::system_folder().c_str());
  platform::pnp::wait_idle();

  const std::string saved_folder = platform::machine::root() + "/saved";
  std::filesystem::create_directories(saved_folder);
  std::vector<std::string> paths = console::camera_paths();
  int status = paths.empty() ? 1 : 0;
  if (paths.empty()) std::printf("no camera found\n");
  const auto cameras = platform::pnp::present_interfaces(console::camera_interface());
  for (size_t i = 0; i < cameras.size(); ++i) {
    std::printf("camera %s\n", platform::pnp::instance_id(cameras[i].pdo).c_str());
    if (capture.count == 0) continue;
    console::Capture one = capture;
    if (cameras.size() > 1) one.folder += "/camera-" + std::to_string(i + 1);
    const unsigned written = console::capture_frames(cameras[i].pdo, one);
    std::printf("  captured %u of %u frames of %ld x %ld into %s\n", written, one.count, static_cast<long>(one.width),
                static_cast<long>(one.height), one.folder.c_str());
    if (written != one.count) status = 2;
  }
  for (const std::string& path : paths) {
    std::printf("  interface %s\n", path.c_str());
    int version = console::interface_version(path);
    if (version < 0) {
      status = 2;
      continue;
    }
    std::printf("    interface version %d\n", version);
  }
  // Each camera's storage, through the camera library as its callers use it.
  const std::vector<uint32_t> numbers = paths.empty() ? std::vector<uint32_t>{} : console::camera_numbers();
  if (!paths.empty() && numbers.empty()) {
    std::printf("  the camera library lists no camera\n");
    if (status == 0) status = 4;
  }
  for (uint32_t number : numbers) {
    std::printf("  camera number %u\n", static_cast<unsigned>(number));
    std::vector<console::CameraObject> objects;
    std::vector<std::string> saved;
    if (!console::save_camera_objects(number, saved_folder, &objects, &saved) && status == 0) status = 4;
  }

  platform::machine::shutdown();
  std::printf("machine shut down\n");
  std::fflush(stdout);
  size_t left = platform::pool::report_outstanding("pool allocations left after shutdown");
  if (uint32_t irps = platform::pool::irps_outstanding(); irps != 0) {
    std::fprintf(stderr, "%u IRP(s) left after shutdown\n", irps);
    ++left;
  }
  if (size_t handles = platform::handles::open_count(); handles != 0) {
    std::fprintf(stderr, "%zu handle(s) left open after shutdown\n", handles);
    ++left;
  }
  if (left != 0 && status == 0) status = 3;
  return status;
}
