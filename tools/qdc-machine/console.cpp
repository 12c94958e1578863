// What the machine console does through user mode: the setup API's camera list and the version request.
#include "console.h"

#include <qdc518/control_codes.h>
#include <qdc518/device_interface.h>
#include <qdc518/request_frame.h>

#include <qdc518u/loaded_library.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace console {

// From the class's text form ("85D32A80-B3FE-11D4-A446-005004478CB4").
GUID camera_interface() {
  // Folds hex digits from the left, four bits at a time: "85" gives 8, then 8 * 16 + 5 = 0x85.
  // Letters are taken as upper case only, so the GUID text must be written that way.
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
  // Offsets 9 and 14 step over the hyphens at 8 and 13, which hex() would otherwise read as
  // digits.
  g.Data2 = static_cast<USHORT>(hex(t + 9, 4));
  g.Data3 = static_cast<USHORT>(hex(t + 14, 4));
  // Start of each byte pair in the last two groups; the jump from 21 to 24 passes the hyphen at
  // 23.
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
    // The setup API checks cbSize to tell the structure's version, so it has to be set before the
    // call.
    data.cbSize = sizeof data;
    if (!SetupDiEnumDeviceInterfaces(set, nullptr, &kCameraInterface, index, &data)) break;
    DWORD needed = 0;
    // Called without a buffer just to learn the size: this call is expected to fail, so its result
    // is ignored and only `needed` matters.
    SetupDiGetDeviceInterfaceDetail(set, &data, nullptr, 0, &needed, nullptr);
    std::vector<char> buffer(needed);
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buffer.data());
    // The size of the fixed structure, not of the buffer, although the path runs on past the
    // structure's end.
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
  // The same buffer carries the request and the answer. Starting the result byte at RESULT_NOT_SET
  // keeps a request that completes without filling in a result from passing for a success below.
  frame[0] = RESULT_NOT_SET;
  DWORD returned = 0;
  BOOL ok = DeviceIoControl(device, IOCTL_CTI_GET_VERSION, frame, sizeof frame, frame, sizeof frame, &returned, nullptr);
  CloseHandle(device);
  if (!ok) {
    std::printf("    the version request failed (error %lu)\n", static_cast<unsigned long>(GetLastError()));
    return -1;
  }
  // A completed request is not enough: the answer must fill the whole header and its own result
  // byte must report success.
  if (returned != sizeof frame || frame[0] != TRANSPORT_SUCCESS) {
    std::printf("    the version request answered result 0x%02x with %lu bytes\n", frame[0],
                static_cast<unsigned long>(returned));
    return -1;
  }
  // Low byte first: bytes 05 02 give 0x0205, or 517. Two bytes cannot make a negative number, so
  // -1 stays free to mean failure.
  return frame[CTI_VERSION_OFFSET] | (frame[CTI_VERSION_OFFSET + 1] << 8);
}

}  // namespace console

// ---- The camera's storage through the camera library ------------------------------------------------------------

namespace console {
namespace {

constexpr uint16_t kFormatClip = 0x300A, kFormatSound = 0x3008;
// The most that one read asks for; larger objects take several reads.
constexpr uint32_t kBlock = 64 * 1024;

const char* extension_of(uint16_t format) {
  switch (format) {
    case QDCI_FORMAT_EXIF_JPEG: return ".jpg";
    case kFormatClip: return ".avi";
    case kFormatSound: return ".wav";
    default: return ".bin";
  }
}

const char* kind_of(uint16_t format) {
  switch (format) {
    case QDCI_FORMAT_EXIF_JPEG: return "picture";
    case kFormatClip: return "clip";
    case kFormatSound: return "sound clip";
    default: return "object of unknown type";
  }
}

// The library loaded for one piece of work, unloaded again at its end (the library's teardown runs then).
class Library {
 public:
  // A failed load is not thrown but kept in loaded_, so users test loaded() before they call
  // through ->.
  Library() {
    std::string missing;
    if (!lib_.load(&missing)) std::printf("    cannot use the camera library (%s)\n", missing.c_str());
    else loaded_ = true;
  }
  ~Library() { lib_.unload(); }
  // A copy would unload the library a second time in its destructor.
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  CameraLibrary* operator->() { return &lib_; }
  bool loaded() const { return loaded_; }

 private:
  CameraLibrary lib_;
  bool loaded_ = false;
};

void print_status(Library& lib, const char* what, uint32_t status) {
  // Starts empty so that the line still prints properly if the library supplies no text for the
  // status.
  char text[64] = "";
  lib->QDCI_GetErrorText(status, text, sizeof text);
  std::printf("    %s: status 0x%x %s\n", what, static_cast<unsigned>(status), text);
}

// The whole object in blocks; false (the reason printed) when it could not be read.
bool read_in_blocks(Library& lib, QDCI_HANDLE handle, const CameraObject& o, std::vector<uint8_t>* bytes) {
  bytes->assign(o.size, 0);
  uint32_t got = 0, done = 0;
  // The first read opens the transfer and the loop below continues it. An object of 150000 bytes
  // arrives as 65536, 65536 and 18928. The std::min keeps each request inside the buffer, which is
  // exactly o.size long.
  uint32_t status = lib->QDCI_ReadFirstBlock(handle, o.id, bytes->data(), std::min(kBlock, o.size), &got, 0);
  done = got;
  while (status == QDCI_STATUS_MORE_DATA && done < o.size) {
    // `done` is the write offset for this call and is then updated by it; the loop relies on it
    // being the running total, not the size of the last block.
    status = lib->QDCI_ReadNextBlock(handle, bytes->data() + done, std::min(kBlock, o.size - done), &got, &done, 0);
  }
  // A success status with too few bytes counts as a failure too, so a truncated object is never
  // saved.
  if (status != QDCI_STATUS_SUCCESS || done != o.size) {
    print_status(lib, "block read", status);
    // MORE_DATA here means the library still holds the transfer open although the loop has ended,
    // so it is cancelled before the handle is used again.
    if (status == QDCI_STATUS_MORE_DATA) lib->QDCI_CancelBlockTransfer(handle);
    return false;
  }
  return true;
}

bool write_file(const std::string& file, const std::vector<uint8_t>& bytes) {
  FILE* out = std::fopen(file.c_str(), "wb");
  const bool ok = out != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  // The close is checked because buffered bytes may reach the disk only then, and a full disk can
  // show up this late.
  if (out != nullptr && std::fclose(out) != 0) return false;
  if (!ok) std::printf("    cannot write %s\n", file.c_str());
  return ok;
}

// The preview (a 40-byte bitmap header and bottom-up rows of 240 bytes) behind a 14-byte bitmap file header.
std::vector<uint8_t> bitmap_file(const std::vector<uint8_t>& preview) {
  std::vector<uint8_t> file(14, 0);
  // Pixel data starts after both headers: 14 + 40 = 54. The size at offset 2 counts the whole
  // file, and the bytes between the two fields are reserved and stay zero.
  const uint32_t size = static_cast<uint32_t>(14 + preview.size()), pixels = 14 + QDCI_PREVIEW_HEADER_SIZE;
  file[0] = 'B';
  file[1] = 'M';
  std::memcpy(&file[2], &size, 4);
  std::memcpy(&file[10], &pixels, 4);
  file.insert(file.end(), preview.begin(), preview.end());
  return file;
}

// The id is padded to eight hex digits: 0x1a2b with ".jpg" becomes "object-00001a2b.jpg".
std::string object_name(const std::string& folder, uint32_t id, const char* suffix) {
  char name[32];
  std::snprintf(name, sizeof name, "object-%08x", static_cast<unsigned>(id));
  return folder + "/" + name + suffix;
}

}  // namespace

std::vector<uint32_t> camera_numbers() {
  std::vector<uint32_t> numbers;
  Library lib;
  if (!lib.loaded()) return numbers;
  int list[16] = {};
  int count = 0;
  if (lib->QDCI_CameraEnum(0, 0, list, 16, &count) != QDCI_STATUS_SUCCESS) return numbers;
  // Bounded by the array as well as by count, in case the library reports more cameras than the
  // list has room for. An empty result may mean no camera, no library or a failed call.
  for (int i = 0; i < count && i < 16; ++i) numbers.push_back(static_cast<uint32_t>(list[i]));
  return numbers;
}

// Works in stages that share `ok`: once it turns false the later stages do nothing, yet control
// still reaches the close at the end. Only a failed load or open returns early, when there is no
// handle to close.
bool save_camera_objects(uint32_t number, const std::string& folder, std::vector<CameraObject>* objects,
                         std::vector<std::string>* saved) {
  objects->clear();
  saved->clear();
  Library lib;
  if (!lib.loaded()) return false;
  QDCI_HANDLE handle = nullptr;
  uint32_t status = lib->QDCI_HandleOpen(number, &handle);
  if (status != QDCI_STATUS_SUCCESS) {
    print_status(lib, "open", status);
    return false;
  }
  // Every object of every storage, of any format.
  uint32_t count = 0;
  std::vector<uint32_t> ids;
  // Asks for the count alone; the second call fetches the ids into a list of that size.
  status = lib->QDCI_ObjectEnum(handle, 0, 0, nullptr, 0, &count);
  if (status == QDCI_STATUS_SUCCESS) {
    ids.resize(count);
    status = count == 0 ? status : lib->QDCI_ObjectEnum(handle, 0, 0, ids.data(), count, &count);
    // The count may differ between the two calls. If it fell from 5 to 4, the unfilled last entry
    // is dropped; if it rose, the list keeps its size.
    ids.resize(std::min<size_t>(count, ids.size()));
  }
  bool ok = status == QDCI_STATUS_SUCCESS;
  if (!ok) print_status(lib, "object list", status);
  for (uint32_t id : ids) {
    if (!ok || !QdciIsObjectId(id)) continue;  // the device and storage entries
    QDCI_OBJECT_INFO info;
    status = lib->QDCI_GetObjectInfo(handle, id, &info);
    if (status != QDCI_STATUS_SUCCESS) {
      print_status(lib, "object information", status);
      ok = false;
      // Descriptions gathered so far stay in `objects` and are still printed below, but nothing is
      // saved.
      break;
    }
    objects->push_back({id, info.ObjectFormat, info.ObjectSize, info.ImageWidth, info.ImageHeight});
  }
  if (ok) std::printf("    %zu object(s)\n", objects->size());
  for (const CameraObject& o : *objects) {
    std::printf("      %08x  %-22s %8u bytes", static_cast<unsigned>(o.id), kind_of(o.format), o.size);
    if (o.width != 0) std::printf("  %u x %u", o.width, o.height);
    std::printf("\n");
  }

  // The first picture, and the first clip (one with video if there is one).
  const CameraObject* picture = nullptr;
  const CameraObject* clip = nullptr;
  for (const CameraObject& o : *objects) {
    // Empty objects are passed over, so read_in_blocks gets at least one byte to read.
    if (o.size == 0) continue;
    // Points into *objects, which must not grow or shrink from here on.
    if (!picture && o.format == QDCI_FORMAT_EXIF_JPEG) picture = &o;
    // A sound clip holds the place only until a video clip turns up, and the first video clip then
    // keeps it: sound, video A, video B selects A.
    if ((!clip || clip->format != kFormatClip) && (o.format == kFormatClip || o.format == kFormatSound)) clip = &o;
  }
  for (const CameraObject* o : {picture, clip}) {
    if (!ok || o == nullptr) continue;
    std::vector<uint8_t> bytes;
    const std::string file = object_name(folder, o->id, extension_of(o->format));
    // The file is created only after the whole object has been read, so a failed read leaves no
    // partial file.
    ok = read_in_blocks(lib, handle, *o, &bytes) && write_file(file, bytes);
    if (!ok) break;
    std::printf("    saved the %s %08x as %s\n", kind_of(o->format), static_cast<unsigned>(o->id), file.c_str());
    saved->push_back(file);
    // Only the picture has a preview to fetch; the clip is finished here.
    if (o != picture) continue;
    std::vector<uint8_t> preview(QDCI_PREVIEW_SIZE);
    status = lib->QDCI_ReadPreview(handle, o->id, preview.data(), QDCI_PREVIEW_SIZE, 0);
    const std::string bmp = object_name(folder, o->id, "-preview.bmp");
    ok = status == QDCI_STATUS_SUCCESS && write_file(bmp, bitmap_file(preview));
    if (status != QDCI_STATUS_SUCCESS) print_status(lib, "preview", status);
    if (!ok) break;
    std::printf("    saved its preview as %s\n", bmp.c_str());
    saved->push_back(bmp);
  }
  // A missing picture or clip is reported but is not a failure: `ok` stays true.
  if (ok && (picture == nullptr || clip == nullptr)) std::printf("    the camera holds no picture or no clip to save\n");
  // Runs while `lib` is still loaded, since its destructor unloads it only on return. A failed
  // close is printed without changing the result, as the files are already written.
  status = lib->QDCI_HandleClose(&handle);
  if (status != QDCI_STATUS_SUCCESS) print_status(lib, "close", status);
  return ok;
}

}  // namespace console
