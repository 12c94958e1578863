// qdc-vfw-bench: CPU time per frame of a capture through the capture driver, beside libjpeg-turbo decoding the
// same camera frames on its own in the same run. On a machine with a virtual clock (frames come as fast as the
// machine makes them), for 320 x 240 and 640 x 480 it streams N frames as MJPG (passthrough: the library copies
// the frame) and N frames as RGB24 (the library decodes), and measures:
//   - completion thread: CPU of the thread that serves the read completions, from one finished frame to the next
//     (decode or copy, the engine, and the next read's request into the driver);
//   - the library's decoder and libjpeg-turbo alone, each decoding the first captured MJPG frames into one RGB24
//     bitmap, alternately, the best of three rounds; the completion thread of the RGB24 run less the library's
//     decode is what the library adds around the decode in the capture;
//   - driver path: the process's CPU per frame less the library's thread, the application's thread and the time
//     spent inside the emulated camera's calls (its picture, compression and packets);
//   - the sleeps a frame of all the process's threads, beside what a futex hand-over between two threads costs.
// Ratios: the library's decode against libjpeg alone (target at most 1.15); the rest the library and driver add
// (around the decode, and the driver path) against the decode (target under 15 %); CPU per frame over the last
// 100 frames against the first 100, and the resident memory at the end against after 100 frames (targets: flat).
//
//   qdc-vfw-bench [--frames N]          (default 1000; 3000 for the flatness targets)
#include <capture_host.h>
#include <formats.h>
#include <metered_camera.h>
#include <mjpeg_decoder.h>
#include <wakes.h>

#include <platform/machine.h>
#include <platform/pnp_manager.h>

#include <jpeglib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

namespace {

int64_t CpuNs(clockid_t clock) { return bench::now_ns(clock); }

long ResidentKb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * 4;
}

// The callback thread's CPU at every finished frame.
struct Meter {
  bool measuring = false;
  std::vector<int64_t> stamps;
};

void OnCallback(UINT message, void* context) {
  auto* meter = static_cast<Meter*>(context);
  if (meter->measuring && message == MM_DRVM_DATA) meter->stamps.push_back(CpuNs(CLOCK_THREAD_CPUTIME_ID));
}

struct RunResult {
  bool ok = false;
  double libraryUs = 0, libraryFirstUs = 0, libraryLastUs = 0;  // per frame
  double processUs = 0, applicationUs = 0, cameraUs = 0;        // per frame
  double sleeps = 0;                                            // per frame
  long residentAfter100 = 0, residentAtEnd = 0;
  std::vector<std::vector<uint8_t>> kept;  // the first frames, for the reference decode
};

double MeanUs(const std::vector<int64_t>& stamps, size_t from, size_t to) {
  if (to <= from + 1 || to > stamps.size()) return 0;
  return static_cast<double>(stamps[to - 1] - stamps[from]) / 1000.0 / static_cast<double>(to - 1 - from);
}

RunResult Stream(const bench::MeteredCamera& camera, qdccapture::Output output, uint32_t width, uint32_t height,
                 unsigned frames) {
  RunResult result;
  const qdccapture::Format format = qdccapture::FormatFor(output, width, height);
  qdccapture::Host host;
  Meter meter;
  host.SetCallbackHook(OnCallback, &meter);
  std::string error;
  if (!host.Open(&error) || host.SetFormat(format) != DV_ERR_OK || host.Init(33333) != DV_ERR_OK ||
      host.Prepare(30, format.imageSize) != DV_ERR_OK || host.Queue() != DV_ERR_OK) {
    std::printf("  %s: the stream did not start %s\n", qdccapture::OutputName(output), error.c_str());
    return result;
  }
  meter.stamps.reserve(frames + 8);
  meter.measuring = true;
  const int64_t process0 = CpuNs(CLOCK_PROCESS_CPUTIME_ID), application0 = CpuNs(CLOCK_THREAD_CPUTIME_ID);
  const int64_t camera0 = camera.inside_ns();
  const long sleeps0 = bench::wakes_now().total;
  // The application keeps the first frames for the reference decode and only looks at the others.
  const auto keep = [&result](const qdccapture::FrameView& frame) {
    if (result.kept.size() < 100) result.kept.emplace_back(frame.data, frame.data + frame.size);
  };
  bool ok = host.Start() == DV_ERR_OK;
  for (unsigned i = 0; ok && i < frames; ++i) {
    ok = host.Collect(1, 10000, keep);
    if (i + 1 == 100) result.residentAfter100 = ResidentKb();
  }
  meter.measuring = false;
  const int64_t process1 = CpuNs(CLOCK_PROCESS_CPUTIME_ID), application1 = CpuNs(CLOCK_THREAD_CPUTIME_ID);
  const int64_t camera1 = camera.inside_ns();
  const long sleeps1 = bench::wakes_now().total;
  result.residentAtEnd = ResidentKb();
  host.Stop();
  host.Reset();
  host.Unprepare();
  host.Fini();
  host.Close();
  if (!ok || meter.stamps.size() < 2) {
    std::printf("  %s: the stream fell short\n", qdccapture::OutputName(output));
    return result;
  }
  const size_t n = meter.stamps.size();
  result.ok = true;
  result.libraryUs = MeanUs(meter.stamps, 0, n);
  result.libraryFirstUs = MeanUs(meter.stamps, 0, std::min<size_t>(n, 101));
  result.libraryLastUs = MeanUs(meter.stamps, n > 101 ? n - 101 : 0, n);
  result.processUs = static_cast<double>(process1 - process0) / 1000.0 / frames;
  result.applicationUs = static_cast<double>(application1 - application0) / 1000.0 / frames;
  result.cameraUs = static_cast<double>(camera1 - camera0) / 1000.0 / frames;
  result.sleeps = static_cast<double>(sleeps1 - sleeps0) / frames;
  return result;
}

// libjpeg-turbo on its own: the frames decoded to RGB24, `count` decodes in all. Microseconds a frame.
double DecodeAloneUs(const std::vector<std::vector<uint8_t>>& jpegs, unsigned count) {
  jpeg_decompress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&info);
  std::vector<uint8_t> rgb;
  const int64_t start = CpuNs(CLOCK_THREAD_CPUTIME_ID);
  for (unsigned i = 0; i < count; ++i) {
    const std::vector<uint8_t>& jpeg = jpegs[i % jpegs.size()];
    jpeg_mem_src(&info, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&info, TRUE);
    info.out_color_space = JCS_EXT_BGR;
    jpeg_start_decompress(&info);
    rgb.resize(size_t{info.output_width} * info.output_height * 3);
    while (info.output_scanline < info.output_height) {
      JSAMPROW row = rgb.data() + size_t{info.output_height - 1 - info.output_scanline} * info.output_width * 3;
      jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
  }
  const int64_t end = CpuNs(CLOCK_THREAD_CPUTIME_ID);
  jpeg_destroy_decompress(&info);
  return static_cast<double>(end - start) / 1000.0 / count;
}

// The library's own decoder (the frame path's decode into an RGB24 bitmap) on the same frames, into one buffer as
// libjpeg alone decodes them: microseconds a frame, or a negative figure when it did not decode them.
double LibraryDecodeUs(const std::vector<std::vector<uint8_t>>& jpegs, unsigned count, uint32_t width,
                       uint32_t height) {
  VideoFormatRecord decoded{}, camera{};
  decoded.Width = static_cast<uint16_t>(width);
  decoded.Height = static_cast<uint16_t>(height);
  decoded.BitCount = 24;
  decoded.Compression = kCompressionRgb;
  decoded.ImageSize = Format_ImageSize(kCompressionRgb, 24, width, height);
  MjpgDecoder decoder{};
  if (!MjpgDec_StreamFormat(&decoded, &camera) || !MjpgDec_Open(&decoder, &decoded, &camera)) return -1;
  std::vector<uint8_t> bitmap(decoded.ImageSize);
  bool ok = true;
  const int64_t start = CpuNs(CLOCK_THREAD_CPUTIME_ID);
  for (unsigned i = 0; ok && i < count; ++i) {
    const std::vector<uint8_t>& jpeg = jpegs[i % jpegs.size()];
    ok = MjpgDec_Decode(&decoder, static_cast<uint32_t>(jpeg.size()), jpeg.data(),
                        static_cast<uint32_t>(bitmap.size()), bitmap.data()) == 1;
  }
  const int64_t end = CpuNs(CLOCK_THREAD_CPUTIME_ID);
  MjpgDec_Close(&decoder);
  return ok ? static_cast<double>(end - start) / 1000.0 / count : -1;
}

// The passthrough's copy of the same frames on its own, microseconds a frame.
double CopyAloneUs(const std::vector<std::vector<uint8_t>>& frames, unsigned count) {
  std::vector<uint8_t> target(frames.front().size());
  const int64_t start = CpuNs(CLOCK_THREAD_CPUTIME_ID);
  for (unsigned i = 0; i < count; ++i) {
    const std::vector<uint8_t>& frame = frames[i % frames.size()];
    std::copy(frame.begin(), frame.end(), target.begin());
    __asm__ __volatile__("" : : "r"(target.data()) : "memory");
  }
  return static_cast<double>(CpuNs(CLOCK_THREAD_CPUTIME_ID) - start) / 1000.0 / count;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned frames = 1000;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--frames" && i + 1 < argc) {
      frames = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else {
      std::fprintf(stderr, "usage: %s [--frames N]\n", argv[0]);
      return 64;
    }
  }
  if (frames < 2) frames = 2;
  const std::string root = platform::machine::make_temp_folder("qdc-vfw-bench-");
  platform::machine::Config config;
  config.root = root;
  config.clock = platform::machine::ClockMode::Virtual;
  auto camera = std::make_shared<bench::MeteredCamera>();
  config.use_default_devices = false;
  config.devices = {std::make_shared<bench::MeteredSource>(camera)};
  platform::machine::boot(config);
  platform::pnp::wait_idle();

  int status = 0;
  const double handOver = bench::handover_us(20000);
  std::printf("%u frames a run; microseconds of CPU a frame\n", frames);
  std::printf("one thread waking another (a futex hand-over) costs %.1f us of CPU\n", handOver);
  for (const auto& [width, height] : {std::pair{320u, 240u}, std::pair{640u, 480u}}) {
    std::printf("\n%u x %u\n", width, height);
    const RunResult mjpg = Stream(*camera, qdccapture::Output::Mjpg, width, height, frames);
    const RunResult rgb = Stream(*camera, qdccapture::Output::Rgb24, width, height, frames);
    if (!mjpg.ok || !rgb.ok) {
      status = 1;
      continue;
    }
    // Both decoders over the same frames into one buffer, alternately, three rounds each; the best round counts.
    double alone = 0, library = 0;
    for (int round = 0; round < 3; ++round) {
      const double a = DecodeAloneUs(mjpg.kept, frames), l = LibraryDecodeUs(mjpg.kept, frames, width, height);
      alone = round == 0 ? a : std::min(alone, a);
      library = round == 0 ? l : std::min(library, l);
    }
    if (library < 0) {
      std::printf("  the library's decoder did not decode the frames\n");
      status = 1;
      continue;
    }
    const double copy = CopyAloneUs(mjpg.kept, frames);
    // The completion thread of the passthrough run is the copy plus the engine and the next read's request; that
    // of the decoding run less the decode itself is what the library adds around the decode in the capture.
    const double requests = mjpg.libraryUs - copy;
    const double around = rgb.libraryUs - library;
    const double driver = rgb.processUs - rgb.libraryUs - rgb.applicationUs - rgb.cameraUs;
    std::printf("  completion thread, RGB24               %9.1f   first 100 %9.1f   last 100 %9.1f\n", rgb.libraryUs,
                rgb.libraryFirstUs, rgb.libraryLastUs);
    std::printf("  completion thread, MJPG                %9.1f   first 100 %9.1f   last 100 %9.1f\n", mjpg.libraryUs,
                mjpg.libraryFirstUs, mjpg.libraryLastUs);
    std::printf("  library's decoder, same frames         %9.1f\n", library);
    std::printf("  libjpeg-turbo alone, same frames       %9.1f\n", alone);
    std::printf("  RGB24 completion less the decode       %9.1f   (engine, read requests, the capture's cold buffers)\n",
                around);
    std::printf("  MJPG completion less the copy          %9.1f   (engine and read requests; copy %.1f)\n", requests,
                copy);
    std::printf("  driver path (process less the above)   %9.1f   (inside the camera %.1f, application %.1f)\n",
                driver, rgb.cameraUs, rgb.applicationUs);
    std::printf("  ratio decode / libjpeg alone           %9.3f   (target <= 1.15)\n", library / alone);
    std::printf("  ratio rest / decode                    %9.3f   (target < 0.15; rest: around the decode, driver)\n",
                (around + driver) / library);
    std::printf("  threads going to sleep a frame         %9.1f   (MJPG %.1f; as hand-overs alone %.1f us)\n", rgb.sleeps,
                mjpg.sleeps, rgb.sleeps * handOver);
    std::printf("  CPU last 100 / first 100               %9.3f   (RGB24; flat: about 1)\n",
                rgb.libraryLastUs / rgb.libraryFirstUs);
    std::printf("  resident memory after 100 / at end     %7ld kB / %ld kB\n", rgb.residentAfter100, rgb.residentAtEnd);
  }
  platform::machine::shutdown();
  platform::machine::remove_tree(root);
  return status;
}
