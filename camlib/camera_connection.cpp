// Camera discovery through the setup API, the lasting camera numbers in the user's "Devices" key, the opening of a
// camera by its number, and the request sender with its overlapped waits. Any thread.
#include "camera_connection.h"

#include "services.h"

#include <qdc518/device_interface.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

constexpr char kNumberingMutexName[] = "QDC_REGISTRY_ACCESS";
constexpr DWORD kRefreshIntervalMs = 1000;

HANDLE gNumberingMutex = nullptr;
// The tick count of this process's last refresh; none before the first, which always runs.
bool gRefreshed = false;
DWORD gLastRefresh = 0;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The camera interface class from its text form ("85D32A80-B3FE-11D4-A446-005004478CB4").
bool InterfaceClass(GUID* guid) {
  const char* text = QDC518_INTERFACE_GUID_TEXT;
  uint8_t bytes[16];
  int n = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '-') continue;
    const int high = HexDigit(p[0]);
    const int low = HexDigit(p[1]);
    if (high < 0 || low < 0 || n == 16) return false;
    bytes[n++] = static_cast<uint8_t>(high << 4 | low);
    ++p;
  }
  if (n != 16) return false;
  guid->Data1 = uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
  guid->Data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
  guid->Data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
  std::memcpy(guid->Data4, bytes + 8, 8);
  return true;
}

void NumberName(uint32_t number, char (&name)[12]) { std::snprintf(name, sizeof name, "%u", number); }

}  // namespace

void CameraNumbers_CreateMutex() {
  if (gNumberingMutex == nullptr) gNumberingMutex = CreateMutexA(nullptr, FALSE, kNumberingMutexName);
  gRefreshed = false;
  gLastRefresh = 0;
}

void CameraNumbers_CloseMutex() {
  if (gNumberingMutex != nullptr) CloseHandle(gNumberingMutex);
  gNumberingMutex = nullptr;
}

int EnumCameraInterface(char* path, uint32_t index) {
  GUID guid;
  if (path == nullptr || index == 0 || !InterfaceClass(&guid)) return 0;
  HDEVINFO set = SetupDiGetClassDevsA(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE || set == nullptr) return 0;
  int found = 0;
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof data;
  if (SetupDiEnumDeviceInterfaces(set, nullptr, &guid, index - 1, &data)) {
    DWORD needed = 0;
    SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &needed, nullptr);
    if (needed > sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
      std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[needed]);
      auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(bytes.get());
      if (detail != nullptr) {
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        if (SetupDiGetDeviceInterfaceDetailA(set, &data, detail, needed, nullptr, nullptr)) {
          const size_t room = needed - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
          const size_t length = strnlen(detail->DevicePath, room);
          // A path the numbering cannot keep whole is passed over, never cut into another name.
          if (length < room && length <= CAMERA_PATH_MAX) {
            std::memcpy(path, detail->DevicePath, length + 1);
            found = 1;
          } else {
            path[0] = '\0';
            found = 2;
          }
        }
      }
    }
  }
  SetupDiDestroyDeviceInfoList(set);
  return found;
}

uint32_t CameraNumbers_Find(const char* path) {
  RegistryKey devices;
  if (!devices.Open(HKEY_CURRENT_USER, kDevicesKey, true, false)) return 0;
  char name[12];
  char known[CAMERA_PATH_BUFFER];
  for (uint32_t number = 1;; ++number) {
    NumberName(number, name);
    if (devices.ReadString(name, known, sizeof known) == 0) return number;
    if (std::strcmp(known, path) == 0) return 0;
  }
}

void CameraNumbers_Register(const char* path) {
  if (path == nullptr || path[0] == '\0' || std::strlen(path) > CAMERA_PATH_MAX) return;
  const uint32_t number = CameraNumbers_Find(path);
  if (number == 0) return;
  RegistryKey devices;
  char name[12];
  NumberName(number, name);
  if (devices.Open(HKEY_CURRENT_USER, kDevicesKey, true, false)) devices.WriteString(name, path);
}

int CameraNumbers_GetPath(char* path, uint32_t number) {
  if (path == nullptr) return 0;
  RegistryKey devices;
  char name[12];
  NumberName(number, name);
  return devices.Open(HKEY_CURRENT_USER, kDevicesKey, true, false) &&
         devices.ReadString(name, path, CAMERA_PATH_BUFFER) != 0;
}

void CameraNumbers_Refresh() {
  const DWORD now = GetTickCount();
  if (gRefreshed && now - gLastRefresh <= kRefreshIntervalMs) return;
  gRefreshed = true;
  gLastRefresh = now;
  const bool held = gNumberingMutex != nullptr && WaitForSingleObject(gNumberingMutex, INFINITE) != WAIT_FAILED;
  char path[CAMERA_PATH_BUFFER];
  for (uint32_t index = 1;; ++index) {
    const int found = EnumCameraInterface(path, index);
    if (found == 0) break;
    if (found == 1) CameraNumbers_Register(path);
  }
  if (held) ReleaseMutex(gNumberingMutex);
}

int OpenCameraDevice(HANDLE* device, const char* path, const char* suffix) {
  if (device == nullptr || path == nullptr) return 0;
  char name[CAMERA_PATH_BUFFER + sizeof QDC518_CONNECT_SUFFIX];
  if (std::snprintf(name, sizeof name, "%s%s", path, suffix != nullptr ? suffix : "") >= int(sizeof name)) return 0;
  *device = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  return *device != INVALID_HANDLE_VALUE;
}

int CloseCameraDevice(HANDLE* device) {
  if (device == nullptr || *device == INVALID_HANDLE_VALUE || *device == nullptr) return 0;
  CloseHandle(*device);
  *device = INVALID_HANDLE_VALUE;
  return 1;
}

int OpenCameraByNumber(HANDLE* device, uint32_t number, int search, uint32_t* opened) {
  if (device == nullptr) return 0;
  *device = INVALID_HANDLE_VALUE;
  CameraNumbers_Refresh();
  if (number == 0) number = 1;
  char path[CAMERA_PATH_BUFFER];
  if (!search) {
    if (CameraNumbers_GetPath(path, number) && OpenCameraDevice(device, path, QDC518_CONNECT_SUFFIX) && opened)
      *opened = number;
  } else {
    for (;; ++number) {
      if (!CameraNumbers_GetPath(path, number)) break;
      if (OpenCameraDevice(device, path, QDC518_CONNECT_SUFFIX)) {
        if (opened) *opened = number;
        break;
      }
      if (number >= CAMERA_SEARCH_LAST) break;
    }
  }
  return *device != INVALID_HANDLE_VALUE;
}

int DeviceIoControlWait(HANDLE device, uint32_t code, void* in, uint32_t inSize, void* out, uint32_t outSize,
                        uint32_t* returned, OVERLAPPED* overlapped) {
  if (device == INVALID_HANDLE_VALUE || device == nullptr) return 0;
  DWORD bytes = 0;
  if (overlapped != nullptr) {
    const BOOL done = DeviceIoControl(device, code, in, inSize, out, outSize, &bytes, overlapped);
    if (returned) *returned = bytes;
    return done || GetLastError() == ERROR_IO_PENDING;
  }
  OVERLAPPED own{};
  own.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (own.hEvent == nullptr) return 0;
  BOOL done = DeviceIoControl(device, code, in, inSize, out, outSize, &bytes, &own);
  if (!done && GetLastError() == ERROR_IO_PENDING) {
    // A request that fails after pending still counts as sent; its byte count tells the sender it fell short.
    GetOverlappedResult(device, &own, &bytes, TRUE);
    done = TRUE;
  }
  CloseHandle(own.hEvent);
  if (returned) *returned = bytes;
  return done ? 1 : 0;
}

uint8_t SendRequestBuffer(HANDLE device, uint32_t code, void* buffer, uint32_t size, uint32_t* returned,
                          OVERLAPPED* overlapped) {
  if (buffer == nullptr || size == 0) return RESULT_DEVICE_FAILED;
  static_cast<uint8_t*>(buffer)[0] = RESULT_NOT_SET;
  uint32_t bytes = 0;
  const int sent = DeviceIoControlWait(device, code, buffer, size, buffer, size, &bytes, overlapped);
  if (returned) *returned = bytes;
  if (!sent) return RESULT_DEVICE_FAILED;
  if (overlapped != nullptr) return RESULT_PENDING;
  if (bytes != size) return RESULT_SHORT_REPLY;
  return static_cast<uint8_t*>(buffer)[0];
}

uint8_t RequestQuery(const OVERLAPPED* overlapped, const void* buffer) {
  if (overlapped == nullptr || buffer == nullptr) return RESULT_DEVICE_FAILED;
  if (overlapped->Internal == STATUS_PENDING) return RESULT_PENDING;
  return static_cast<const uint8_t*>(buffer)[0];
}

uint8_t RequestWait(OVERLAPPED* overlapped, uint32_t timeoutMs, const void* buffer) {
  if (overlapped == nullptr || buffer == nullptr) return RESULT_DEVICE_FAILED;
  if (overlapped->hEvent != nullptr) WaitForSingleObject(overlapped->hEvent, timeoutMs);
  return RequestQuery(overlapped, buffer);
}
