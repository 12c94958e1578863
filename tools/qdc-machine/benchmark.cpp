// What capture and picture download cost on the simulated machine, beside references measured in the same run:
//  - CPU per captured frame outside the emulated camera (process CPU less the time spent inside the camera's
//    calls), beside the CPU libjpeg-turbo takes to decode the same frames;
//  - the wakes a captured frame costs (voluntary context switches of the process's threads during the long
//    capture), beside the CPU one wake costs on this machine, sleeping as the kernel stand-in's threads do (on
//    futex words): between two threads handing a token back and forth, and from a timed sleep on a processor
//    that went idle meanwhile, as this real-time machine's threads mostly wake; what those wakes alone cost a
//    frame shows the floor of the figure above;
//  - the process's peak resident size after a short and after a long capture (flat when nothing grows with the
//    number of frames);
//  - the rate of a PTP download (object list, first picture, first clip) beside the rate its request pattern
//    allows on the simulated bus: one control transfer a frame, 19 bulk packets of 64 bytes a frame.
// Real time, one emulated camera on the machine's USB bus, the console's own capture and PTP code.
//
//   qdc-capture-bench [--frames LONG] [--short SHORT] [--size WIDTHxHEIGHT] [--downloads N] [--folder FOLDER]
//
// The frames are written under FOLDER (default: a fresh folder in /dev/shm when there is one, so that the file
// system's own cost of creating thousands of files stays out of the figures; else the machine's root).
#include "capture.h"
#include "console.h"

#include <metered_camera.h>
#include <wakes.h>

#include <ntkernel.h>
#include <platform/machine.h>
#include <platform/pnp_manager.h>
#include <qdcemu/camera.h>
#include <usbsim/bus.h>

#include <fcntl.h>
#include <jpeglib.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using bench::MeteredCamera;
using bench::MeteredSource;
using bench::handover_us;
using bench::now_ns;
using bench::timed_sleep_us;
using bench::Wakes;
using bench::wakes_now;

long peak_rss_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

struct CaptureRun {
  unsigned frames = 0;
  double outside_us = 0;  // per frame
  double camera_us = 0;   // per frame
  long peak_rss_kb = 0;
  double wakes = 0;       // per frame
  std::vector<std::pair<double, std::string>> wakes_by_thread;  // per frame, most first
};

CaptureRun capture(PDEVICE_OBJECT pdo, const MeteredCamera& camera, console::Capture what) {
  what.list_frames = false;
  const Wakes wakes0 = wakes_now();
  const int64_t cpu0 = now_ns(CLOCK_PROCESS_CPUTIME_ID), inside0 = camera.inside_ns();
  CaptureRun run;
  run.frames = console::capture_frames(pdo, what);
  const int64_t cpu = now_ns(CLOCK_PROCESS_CPUTIME_ID) - cpu0, inside = camera.inside_ns() - inside0;
  const Wakes wakes1 = wakes_now();
  const double n = std::max(1u, run.frames);
  run.outside_us = static_cast<double>(cpu - inside) / n / 1000;
  run.camera_us = static_cast<double>(inside) / n / 1000;
  run.peak_rss_kb = peak_rss_kb();
  run.wakes = static_cast<double>(wakes1.total - wakes0.total) / n;
  for (const auto& [name, count] : wakes1.by_thread) {
    const auto before = wakes0.by_thread.find(name);
    const long d = count - (before == wakes0.by_thread.end() ? 0 : before->second);
    if (d > 0) run.wakes_by_thread.emplace_back(static_cast<double>(d) / n, name);
  }
  std::sort(run.wakes_by_thread.rbegin(), run.wakes_by_thread.rend());
  return run;
}

// Decodes every frame file of the folder with libjpeg-turbo; CPU per frame in microseconds (files read first).
double decode_us(const std::string& folder, unsigned* decoded) {
  int64_t cpu = 0;
  *decoded = 0;
  std::vector<unsigned char> bytes, row;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    FILE* f = std::fopen(entry.path().c_str(), "rb");
    if (f == nullptr) continue;
    bytes.resize(std::filesystem::file_size(entry.path()));
    const bool read = std::fread(bytes.data(), 1, bytes.size(), f) == bytes.size();
    std::fclose(f);
    if (!read) continue;
    const int64_t start = now_ns(CLOCK_THREAD_CPUTIME_ID);
    jpeg_decompress_struct d{};
    jpeg_error_mgr error{};
    d.err = jpeg_std_error(&error);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, bytes.data(), static_cast<unsigned long>(bytes.size()));
    if (jpeg_read_header(&d, TRUE) == JPEG_HEADER_OK) {
      jpeg_start_decompress(&d);
      row.resize(static_cast<size_t>(d.output_width) * d.output_components);
      while (d.output_scanline < d.output_height) {
        JSAMPROW rows[1] = {row.data()};
        jpeg_read_scanlines(&d, rows, 1);
      }
      jpeg_finish_decompress(&d);
      ++*decoded;
    }
    jpeg_destroy_decompress(&d);
    cpu += now_ns(CLOCK_THREAD_CPUTIME_ID) - start;
  }
  return *decoded ? static_cast<double>(cpu) / *decoded / 1000 : 0;
}

int usage(const char* program) {
  std::fprintf(stderr, "usage: %s [--frames LONG] [--short SHORT] [--size WIDTHxHEIGHT] [--downloads N] [--folder FOLDER]\n",
               program);
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long_count = 3000, short_count = 100, downloads = 3;
  std::string frames_folder;
  console::Capture what;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (i + 1 >= argc) return usage(argv[0]);
    if (argument == "--frames")
      long_count = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    else if (argument == "--short")
      short_count = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    else if (argument == "--downloads")
      downloads = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    else if (argument == "--folder")
      frames_folder = argv[++i];
    else if (argument != "--size" || !console::parse_size(argv[++i], &what.width, &what.height))
      return usage(argv[0]);
  }
  if (long_count == 0 || short_count == 0) return usage(argv[0]);

  const std::string root = platform::machine::make_temp_folder("qdc-bench-");
  auto camera = std::make_shared<MeteredCamera>();
  {
    platform::machine::Config config;
    config.root = root;
    config.clock = platform::machine::ClockMode::Real;
    config.use_default_devices = false;
    config.devices = {std::make_shared<MeteredSource>(camera)};
    platform::machine::boot(config);
  }
  platform::pnp::wait_idle();
  const auto cameras = platform::pnp::present_interfaces(console::camera_interface());
  if (cameras.empty()) {
    std::fprintf(stderr, "no camera found\n");
    platform::machine::shutdown();
    return 1;
  }

  bool own_frames_folder = false;
  if (frames_folder.empty()) {
    own_frames_folder = true;
    char pattern[] = "/dev/shm/qdc-bench-frames-XXXXXX";
    frames_folder = std::filesystem::is_directory("/dev/shm") && ::mkdtemp(pattern) ? pattern : root;
  }
  std::printf("capture of %ld x %ld MJPG, real time, frames written under %s\n", static_cast<long>(what.width),
              static_cast<long>(what.height), frames_folder.c_str());
  what.count = short_count;
  what.folder = frames_folder + "/short";
  const CaptureRun short_run = capture(cameras[0].pdo, *camera, what);
  what.count = long_count;
  what.folder = frames_folder + "/long";
  const CaptureRun long_run = capture(cameras[0].pdo, *camera, what);
  const double handover = handover_us(20000), wake_us = timed_sleep_us(250, 4);
  unsigned decoded = 0;
  const double decode = decode_us(what.folder, &decoded);

  std::printf("%-10s %10s %18s %18s %14s\n", "frames", "captured", "outside camera us", "inside camera us",
              "peak RSS KiB");
  for (const CaptureRun* r : {&short_run, &long_run})
    std::printf("%-10u %10u %18.1f %18.1f %14ld\n", r == &short_run ? short_count : long_count, r->frames,
                r->outside_us, r->camera_us, r->peak_rss_kb);
  std::printf("libjpeg-turbo decode of the same %u frames: %.1f us a frame\n", decoded, decode);
  if (decode > 0)
    std::printf("outside-camera cost / decode cost: %.2f (short run %.2f)\n", long_run.outside_us / decode,
                short_run.outside_us / decode);
  std::printf("wakes a frame (voluntary context switches, %u frames): %.2f (", long_count, long_run.wakes);
  for (size_t i = 0; i < long_run.wakes_by_thread.size() && i < 3; ++i) {
    const auto& [per_frame, name] = long_run.wakes_by_thread[i];
    std::printf("%s%s %.2f", i ? ", " : "", name.c_str(), per_frame);
  }
  std::printf(")\none wake: %.1f us handing over between two threads, %.1f us from a 4 ms sleep; the wakes alone at the "
              "latter: %.1f us a frame", handover, wake_us, long_run.wakes * wake_us);
  if (decode > 0) std::printf(" (%.2f x decode)", long_run.wakes * wake_us / decode);
  std::printf("\npeak RSS growth from %u to %u frames: %ld KiB\n\n", short_count, long_count,
              long_run.peak_rss_kb - short_run.peak_rss_kb);

  std::printf("PTP download of the object list, the first picture and the first clip\n");
  std::printf("%-4s %12s %12s %14s %16s %8s\n", "run", "bulk bytes", "elapsed ms", "achieved kB/s", "allowed kB/s",
              "ratio");
  const std::vector<uint32_t> numbers = downloads ? console::camera_numbers() : std::vector<uint32_t>{};
  int status = 0;
  if (downloads && numbers.empty()) {
    std::fprintf(stderr, "the camera library lists no camera\n");
    status = 2;
  }
  for (unsigned i = 0; i < downloads && !numbers.empty(); ++i) {
    std::vector<console::CameraObject> objects;
    std::vector<std::string> saved;
    const std::string folder = root + "/saved";
    std::filesystem::create_directories(folder);
    // The console's own listing goes to /dev/null meanwhile.
    std::fflush(stdout);
    const int kept = dup(STDOUT_FILENO), null = open("/dev/null", O_WRONLY);
    if (kept >= 0 && null >= 0) dup2(null, STDOUT_FILENO);
    camera->start_counting();
    const int64_t start = now_ns(CLOCK_MONOTONIC);
    const bool ok = console::save_camera_objects(numbers[0], folder, &objects, &saved);
    const int64_t elapsed = now_ns(CLOCK_MONOTONIC) - start;
    camera->stop_counting();
    std::fflush(stdout);
    if (kept >= 0 && null >= 0) dup2(kept, STDOUT_FILENO);
    if (kept >= 0) close(kept);
    if (null >= 0) close(null);
    if (!ok) {
      std::fprintf(stderr, "the PTP download failed\n");
      status = 2;
      break;
    }
    const double ms = static_cast<double>(elapsed) / 1e6;
    const double bytes = static_cast<double>(camera->bulk_bytes());
    const double allowed_ms = static_cast<double>(camera->frames_allowed());
    std::printf("%-4u %12.0f %12.1f %14.1f %16.1f %8.2f\n", i + 1, bytes, ms, bytes / ms, bytes / allowed_ms,
                allowed_ms / ms);
  }

  platform::machine::shutdown();
  if (own_frames_folder && frames_folder != root) platform::machine::remove_tree(frames_folder);
  platform::machine::remove_tree(root);
  return status;
}
