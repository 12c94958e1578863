// The camera's device interface as user mode finds it.
#include "camera_interface.h"

#include <win32.h>

namespace interface_test {

std::vector<std::string> CameraInterfacePaths() {
  // {85D32A80-B3FE-11D4-A446-005004478CB4}
  const GUID guid{0x85D32A80, 0xB3FE, 0x11D4, {0xA4, 0x46, 0x00, 0x50, 0x04, 0x47, 0x8C, 0xB4}};
  std::vector<std::string> paths;
  HDEVINFO set = SetupDiGetClassDevs(&guid, NULL, NULL, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  // A failed query and a machine with no camera present both give an empty list, so callers cannot
  // tell them apart.
  if (set == INVALID_HANDLE_VALUE) return paths;
  for (DWORD index = 0;; ++index) {
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof(data);
    if (!SetupDiEnumDeviceInterfaces(set, NULL, &guid, index, &data)) break;
    DWORD needed = 0;
    // Called without a buffer, this fails by design but stores in needed the byte count that sizes
    // room for the second call.
    SetupDiGetDeviceInterfaceDetail(set, &data, NULL, 0, &needed, NULL);
    std::vector<char> room(needed);
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(room.data());
    // The size of the fixed structure, not of the whole buffer; the setup API rejects other
    // values.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    if (SetupDiGetDeviceInterfaceDetail(set, &data, detail, needed, NULL, NULL)) paths.emplace_back(detail->DevicePath);
  }
  SetupDiDestroyDeviceInfoList(set);
  return paths;
}

}  // namespace interface_test
