// What the machine console does through user mode: the setup API's camera list and the version request.
#include "console.h"

#include <qdc518/control_codes.h>
#include <qdc518/device_interface.h>
#include <qdc518/request_frame.h>

#include <cstdio>
#include <cstring>

namespace console {

// From the class's text form ("85D32A80-B3FE-11D4-A446-005004478CB4").
GUID camera_interface() {
  auto hex = [](const char* p, int digits) {
    uint32_t v = 0;
    for (int i = 0; i < digits; ++i) {
      char c = p[i];
      v = v * 16 + static_cast<uint32_t>(c >= '0' && c <= '9' ? c - '0' : c - 'A' + 10);
    }
    return v;
  };
  const char* t = QDC518_INTERFACE_GUID_TEXT;
  GUID g{};
  g.Data1 = hex(t, 8);
  g.Data2 = static_cast<USHORT>(hex(t + 9, 4));
  g.Data3 = static_cast<USHORT>(hex(t + 14, 4));
  const int pairs[8] = {19, 21, 24, 26, 28, 30, 32, 34};
  for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<UCHAR>(hex(t + pairs[i], 2));
  return g;
}

std::vector<std::string> camera_paths() {
  const GUID kCameraInterface = camera_interface();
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

int interface_version(const std::string& path) {
  HANDLE device = CreateFile((path + QDC518_CONNECT_SUFFIX).c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (device == INVALID_HANDLE_VALUE) {
    std::printf("    cannot open the device (error %lu)\n", static_cast<unsigned long>(GetLastError()));
    return -1;
  }
  UCHAR frame[CTI_HEADER_SIZE];
  std::memset(frame, 0, sizeof frame);
  frame[0] = RESULT_NOT_SET;
  DWORD returned = 0;
  BOOL ok = DeviceIoControl(device, IOCTL_CTI_GET_VERSION, frame, sizeof frame, frame, sizeof frame, &returned, nullptr);
  CloseHandle(device);
  if (!ok) {
    std::printf("    the version request failed (error %lu)\n", static_cast<unsigned long>(GetLastError()));
    return -1;
  }
  if (returned != sizeof frame || frame[0] != TRANSPORT_SUCCESS) {
    std::printf("    the version request answered result 0x%02x with %lu bytes\n", frame[0],
                static_cast<unsigned long>(returned));
    return -1;
  }
  return frame[CTI_VERSION_OFFSET] | (frame[CTI_VERSION_OFFSET + 1] << 8);
}

}  // namespace console
