// The TWAIN application: boots the simulated machine as the machine console does (root from QDC_MACHINE_ROOT,
// real time, one emulated camera unless QDC_MACHINE_DEVICES names others), installs the data source RK200.ds and
// its acquisition library Zelto.DLL from beside this program into the Windows folder's TWAIN_32\Zelto folder, and
// runs one TWAIN session: the source picked by name, the capabilities negotiated, the source enabled, every
// announced picture taken by the negotiated transfer mechanism into picture-<n>.bmp in the output folder (the
// machine root's "saved" folder by default), then the source disabled and closed and the machine shut down.
// Exit status: 0 when every picture announced was written and there were at least --expect of them (1 by
// default); 1 when the session failed; 2 when fewer pictures came in time.
#include "twain_application.h"

#include <platform/machine.h>
#include <platform/pnp_manager.h>
#include <usbsim/machine.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

void Usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s [--source NAME] [--set CAP=VALUE]... [--get CAP]... [--no-ui] [--click [ctrl:]X,Y]...\n"
               "          [--out FOLDER] [--ui-png FILE] [--timeout SECONDS] [--expect COUNT]\n"
               "          [--acquisition-library FILE]\n"
               "  CAP is a capability name (ICAP_XFERMECH) or number; ICAP_XFERMECH=0 native, 1 file, 2 memory\n",
               program);
}

// Puts the source and its library where the source manager looks for sources.
bool InstallSource(const fs::path& programFolder, const fs::path& library) {
  const fs::path folder = fs::path(platform::machine::root()) / "WINDOWS" / "TWAIN_32" / "Zelto";
  std::error_code error;
  fs::create_directories(folder, error);
  const auto options = fs::copy_options::overwrite_existing;
  if (!fs::copy_file(programFolder / "RK200.ds", folder / "RK200.ds", options, error)) {
    std::fprintf(stderr, "cannot install RK200.ds: %s\n", error.message().c_str());
    return false;
  }
  if (!fs::copy_file(library, folder / "Zelto.DLL", options, error)) {
    std::fprintf(stderr, "cannot install %s: %s\n", library.c_str(), error.message().c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  twainapp::Options options;
  const fs::path programFolder = fs::canonical("/proc/self/exe").parent_path();
  fs::path library = programFolder / "Zelto.dll";
  int expect = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    const bool hasValue = i + 1 < argc;
    if (argument == "--source" && hasValue) {
      options.source = argv[++i];
    } else if (argument == "--set" && hasValue) {
      const std::string text = argv[++i];
      const size_t equals = text.find('=');
      if (equals == std::string::npos || twainapp::CapabilityId(text.substr(0, equals)) == 0) {
        Usage(argv[0]);
        return 64;
      }
      options.sets.emplace_back(text.substr(0, equals), text.substr(equals + 1));
    } else if (argument == "--get" && hasValue) {
      options.gets.emplace_back(argv[++i]);
    } else if (argument == "--no-ui") {
      options.showUi = false;
    } else if (argument == "--click" && hasValue) {
      std::string text = argv[++i];
      twainapp::Click click;
      click.control = text.rfind("ctrl:", 0) == 0;
      if (click.control) text.erase(0, 5);
      char end = 0;
      if (std::sscanf(text.c_str(), "%d,%d%c", &click.x, &click.y, &end) != 2) {
        Usage(argv[0]);
        return 64;
      }
      options.clicks.push_back(click);
    } else if (argument == "--out" && hasValue) {
      options.outputFolder = argv[++i];
    } else if (argument == "--ui-png" && hasValue) {
      options.uiPng = argv[++i];
    } else if (argument == "--timeout" && hasValue) {
      options.timeoutMs = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10)) * 1000;
    } else if (argument == "--expect" && hasValue) {
      expect = std::atoi(argv[++i]);
    } else if (argument == "--acquisition-library" && hasValue) {
      library = fs::absolute(argv[++i]);
    } else {
      Usage(argv[0]);
      return 64;
    }
  }

  usbsim::machine::register_device_kind();
  platform::machine::boot(platform::machine::Config{});
  std::printf("machine root:  %s\n", platform::machine::root().c_str());
  platform::pnp::wait_idle();
  if (options.outputFolder.empty()) options.outputFolder = platform::machine::root() + "/saved";
  std::error_code error;
  fs::create_directories(options.outputFolder, error);
  options.outputFolder = fs::absolute(options.outputFolder).string();

  int status = 1;
  if (InstallSource(programFolder, library)) {
    const twainapp::Result result = twainapp::Run(options);
    std::printf("%d picture(s) written, %d failure(s)\n", result.pictures, result.failures);
    status = result.failures != 0 ? 1 : result.pictures >= expect ? 0 : result.timedOut ? 2 : 1;
  }
  platform::machine::shutdown();
  std::printf("machine shut down\n");
  return status;
}
