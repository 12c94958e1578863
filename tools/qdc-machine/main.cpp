// The machine console: boots the simulated machine (root from QDC_MACHINE_ROOT, real time, the configured
// devices), lets plug and play add and start them, lists the camera interfaces as the camera library finds them
// through the setup API, asks each camera's driver for its interface version, and shuts the machine down in
// order. Exit status: 0 when at least one camera was found and every camera answered; 1 when none was found;
// 2 when a camera did not answer; 3 when the shutdown left pool allocations behind.
#include <win32.h>

#include <ntkernel.h>
#include <platform/machine.h>
#include <platform/pnp_manager.h>
#include <platform/pool.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The camera's device interface class {85D32A80-B3FE-11D4-A446-005004478CB4}.
constexpr GUID kCameraInterface = {0x85D32A80, 0xB3FE, 0x11D4, {0xA4, 0x46, 0x00, 0x50, 0x04, 0x47, 0x8C, 0xB4}};
// The camera transport family's version request (function 0) and its 20-byte frame: result at byte 0, the
// interface version as a u16 at byte 16.
constexpr DWORD kCtiGetVersion = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x000, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD kCtiFrameSize = 20;

std::vector<std::string> camera_paths() {
  std::vector<std::string> paths;
  HDEVINFO set = SetupDiGetClassDevs(&kCameraInterface, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return paths;
  for (DWORD index = 0;; ++index) {
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    if (!SetupDiEnumDeviceInterfaces(set, nullptr, &kCameraInterface, index, &data)) break;
    DWORD needed = 0;
    SetupDiGetDeviceInterfaceDetail(set, &data, nullptr, 0, &needed, nullptr);
    std::vector<char> buffer(needed);
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buffer.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    if (SetupDiGetDeviceInterfaceDetail(set, &data, detail, needed, nullptr, nullptr)) paths.push_back(detail->DevicePath);
  }
  SetupDiDestroyDeviceInfoList(set);
  return paths;
}

// The interface version the camera's driver answers, or -1.
int interface_version(const std::string& path) {
  HANDLE device = CreateFile((path + "\\QDC518Connect").c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (device == INVALID_HANDLE_VALUE) {
    std::printf("    cannot open the device (error %lu)\n", static_cast<unsigned long>(GetLastError()));
    return -1;
  }
  UCHAR frame[kCtiFrameSize];
  std::memset(frame, 0, sizeof frame);
  frame[0] = 0xFF;
  DWORD returned = 0;
  BOOL ok = DeviceIoControl(device, kCtiGetVersion, frame, sizeof frame, frame, sizeof frame, &returned, nullptr);
  CloseHandle(device);
  if (!ok) {
    std::printf("    the version request failed (error %lu)\n", static_cast<unsigned long>(GetLastError()));
    return -1;
  }
  if (returned != sizeof frame || frame[0] != 0) {
    std::printf("    the version request answered result 0x%02x with %lu bytes\n", frame[0],
                static_cast<unsigned long>(returned));
    return -1;
  }
  return frame[16] | (frame[17] << 8);
}

}  // namespace

int main() {
  platform::machine::boot(platform::machine::Config{});
  std::printf("machine root:  %s\n", platform::machine::root().c_str());
  std::printf("system folder: %s\n", platform::pnp::system_folder().c_str());
  platform::pnp::wait_idle();

  std::vector<std::string> paths = camera_paths();
  int status = paths.empty() ? 1 : 0;
  if (paths.empty()) std::printf("no camera found\n");
  for (const auto& interface : platform::pnp::present_interfaces(kCameraInterface)) {
    std::printf("camera %s\n", platform::pnp::instance_id(interface.pdo).c_str());
  }
  for (const std::string& path : paths) {
    std::printf("  interface %s\n", path.c_str());
    int version = interface_version(path);
    if (version < 0) {
      status = 2;
    } else {
      std::printf("    interface version %d\n", version);
    }
  }

  platform::machine::shutdown();
  if (platform::pool::report_outstanding("pool allocations left after shutdown") != 0 && status == 0) status = 3;
  std::printf("machine shut down\n");
  return status;
}
