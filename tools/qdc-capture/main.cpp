// qdc-capture: a Video for Windows capture application on the simulated machine. It boots the machine (root from
// QDC_MACHINE_ROOT, real time, one emulated camera unless QDC_MACHINE_DEVICES names others), opens the camera's
// capture driver "qdccap.drv" for both channels, shows the format the driver offers and, for each --capture, sets
// the format, streams the frames, records every callback, checks the time stamps and writes the frames as an AVI
// file (and the first frame of the first capture as a PNG with --png). Exit status 0 when every step worked, 1
// when a capture failed, 2 when the driver could not be opened, 64 for a bad command line.
//
//   qdc-capture [--wow] [--frames N] [--buffers N] [--rate MICROSECONDS] [--png FILE]
//               [--capture WIDTHxHEIGHT:FORMAT:FILE.avi ...]        FORMAT: RGB24 RGB16 UYVY YUY2 MJPG
#include "capture_files.h"
#include "capture_host.h"

#include <platform/machine.h>
#include <platform/pnp_manager.h>
#include <usbsim/machine.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct CaptureJob {
  qdccapture::Format format;
  std::string avi;
};

bool ParseJob(const std::string& text, CaptureJob* job) {
  unsigned width = 0, height = 0;
  char output[16] = {};
  int used = 0;
  if (std::sscanf(text.c_str(), "%ux%u:%15[^:]:%n", &width, &height, output, &used) != 3 || used == 0) return false;
  qdccapture::Output kind;
  if (width == 0 || height == 0 || width > 4096 || height > 4096 || !qdccapture::ParseOutput(output, &kind))
    return false;
  job->format = qdccapture::FormatFor(kind, width, height);
  job->avi = text.substr(static_cast<size_t>(used));
  return !job->avi.empty();
}

const char* MessageName(UINT message) {
  switch (message) {
    case MM_DRVM_OPEN: return "open";
    case MM_DRVM_CLOSE: return "close";
    case MM_DRVM_DATA: return "data";
    case MM_DRVM_ERROR: return "error";
    default: return "other";
  }
}

int Usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s [--wow] [--frames N] [--buffers N] [--rate MICROSECONDS] [--png FILE]\n"
               "          [--capture WIDTHxHEIGHT:FORMAT:FILE.avi ...]   (FORMAT: RGB24 RGB16 UYVY YUY2 MJPG)\n",
               program);
  return 64;
}

// One capture: stream, report the callbacks, check the stamps, write the files. 0 when all worked.
int RunJob(qdccapture::Host& host, const CaptureJob& job, unsigned frames, unsigned buffers, uint32_t rate,
           const std::string& png) {
  std::printf("capture %s, %u frames into %s\n", qdccapture::Describe(job.format).c_str(), frames, job.avi.c_str());
  const size_t callbacksBefore = host.Callbacks().size();
  std::vector<qdccapture::Frame> captured;
  std::string error;
  const bool ok = host.Capture(job.format, frames, buffers, rate, &captured, &error);
  const std::vector<qdccapture::Callback> callbacks = host.Callbacks();
  unsigned counts[4] = {};
  for (size_t i = callbacksBefore; i < callbacks.size(); ++i) {
    const UINT m = callbacks[i].message;
    const int slot = m == MM_DRVM_OPEN ? 0 : m == MM_DRVM_CLOSE ? 1 : m == MM_DRVM_DATA ? 2 : 3;
    ++counts[slot];
  }
  std::printf("  callbacks: %s %u, %s %u, %s %u, %s %u\n", MessageName(MM_DRVM_OPEN), counts[0],
              MessageName(MM_DRVM_CLOSE), counts[1], MessageName(MM_DRVM_DATA), counts[2],
              MessageName(MM_DRVM_ERROR), counts[3]);
  if (!ok) {
    std::printf("  failed: %s\n", error.c_str());
    return 1;
  }
  for (size_t i = 1; i < captured.size(); ++i) {
    if (captured[i].time <= captured[i - 1].time) {
      std::printf("  frame %zu is stamped %lu ms, not after %lu ms\n", i, static_cast<unsigned long>(captured[i].time),
                  static_cast<unsigned long>(captured[i - 1].time));
      return 1;
    }
  }
  std::printf("  %zu frames, stamped %lu to %lu ms\n", captured.size(),
              static_cast<unsigned long>(captured.front().time), static_cast<unsigned long>(captured.back().time));
  if (!qdccapture::WriteAvi(job.avi, job.format, captured, rate, &error)) {
    std::printf("  %s\n", error.c_str());
    return 1;
  }
  if (!png.empty()) {
    const std::vector<uint8_t> rgb =
        qdccapture::ToRgb(job.format, captured.front().data.data(), captured.front().data.size());
    if (!qdccapture::WritePng(png, rgb, job.format.width, job.format.height, &error)) {
      std::printf("  %s\n", error.c_str());
      return 1;
    }
    std::printf("  first frame: %s\n", png.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool wow = false;
  unsigned frames = 100, buffers = 30;
  uint32_t rate = 33333;
  std::string png;
  std::vector<CaptureJob> jobs;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    const bool hasValue = i + 1 < argc;
    if (argument == "--wow") {
      wow = true;
    } else if (argument == "--frames" && hasValue) {
      frames = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else if (argument == "--buffers" && hasValue) {
      buffers = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else if (argument == "--rate" && hasValue) {
      rate = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (argument == "--png" && hasValue) {
      png = argv[++i];
    } else if (argument == "--capture" && hasValue) {
      CaptureJob job;
      if (!ParseJob(argv[++i], &job)) return Usage(argv[0]);
      jobs.push_back(job);
    } else {
      return Usage(argv[0]);
    }
  }
  if (frames == 0 || buffers == 0) return Usage(argv[0]);

  usbsim::machine::register_device_kind();
  platform::machine::boot(platform::machine::Config{});
  platform::pnp::wait_idle();
  int status = 0;
  {
    qdccapture::Host host(wow);
    std::string error;
    if (!host.Open(&error)) {
      std::printf("%s\n", error.c_str());
      status = 2;
    } else {
      qdccapture::Format current;
      if (host.GetFormat(&current) == DV_ERR_OK) {
        std::printf("driver format: %s\n", qdccapture::Describe(current).c_str());
      }
      for (size_t i = 0; i < jobs.size() && status == 0; ++i) {
        status = RunJob(host, jobs[i], frames, buffers, rate, i == 0 ? png : std::string());
      }
      if (host.Close() != 1 && status == 0) {
        std::printf("closing the channels failed\n");
        status = 1;
      }
    }
  }
  platform::machine::shutdown();
  return status;
}
