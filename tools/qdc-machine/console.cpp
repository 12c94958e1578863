// What the machine console does through user mode: the setup API's camera list and the version request.
#include "console.h"

#include <qdc518/control_codes.h>
#include <qdc518/device_interface.h>
#include <qdc518/request_frame.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace console {

// From the class's text form ("85D32A80-B3FE-11D4-A446-005004478CB4").
GUID camera_interface() {
  // Reads `digits` upper-case hex digits, the highest first: \"1C\" gives 1 x 16 + 12 = 28. It
  // checks nothing, so the text must have exactly the form shown above.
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
  // The offsets step over the dashes at 8, 13, 18 and 23.
  g.Data2 = static_cast<USHORT>(hex(t + 9, 4));
  g.Data3 = static_cast<USHORT>(hex(t + 14, 4));
  // Where each byte of Data4 starts. The jump from 21 to 24 passes the last dash, so
  // A446-005004478CB4 becomes A4 46 00 50 04 47 8C B4.
  const int pairs[8] = {19, 21, 24, 26, 28, 30, 32, 34};
  for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<UCHAR>(hex(t + pairs[i], 2));
  return g;
}

// Failures are not reported: an empty list can mean that no camera is present or that no set could
// be made.
std::vector<std::string> camera_paths() {
  const GUID kCameraInterface = camera_interface();
  std::vector<std::string> paths;
  HDEVINFO set = SetupDiGetClassDevs(&kCameraInterface, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return paths;
  for (DWORD index = 0;; ++index) {
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    // Running out of interfaces is how the loop normally ends; any other failure ends it too, with
    // the paths found so far.
    if (!SetupDiEnumDeviceInterfaces(set, nullptr, &kCameraInterface, index, &data)) break;
    DWORD needed = 0;
    // Expected to fail, as it passes no buffer; it is called for the size in `needed`.
    SetupDiGetDeviceInterfaceDetail(set, &data, nullptr, 0, &needed, nullptr);
    std::vector<char> buffer(needed);
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buffer.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    if (SetupDiGetDeviceInterfaceDetail(set, &data, detail, needed, nullptr, nullptr)) paths.push_back(detail->DevicePath);
  }
  SetupDiDestroyDeviceInfoList(set);
  return paths;
}

// Returns the version as a number from 0 to 65535, so -1 is free to mean failure. The reason is
// printed.
int interface_version(const std::string& path) {
  HANDLE device = CreateFile((path + QDC518_CONNECT_SUFFIX).c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (device == INVALID_HANDLE_VALUE) {
    std::printf("    cannot open the device (error %lu)\n", static_cast<unsigned long>(GetLastError()));
    return -1;
  }
  UCHAR frame[CTI_HEADER_SIZE];
  std::memset(frame, 0, sizeof frame);
  // Marks the result byte before sending, so a frame that comes back unfilled is not taken for an
  // answer.
  frame[0] = RESULT_NOT_SET;
  DWORD returned = 0;
  // One buffer serves as request and reply. The handle was opened without FILE_FLAG_OVERLAPPED, so
  // the reply is there when the call returns.
  BOOL ok = DeviceIoControl(device, IOCTL_CTI_GET_VERSION, frame, sizeof frame, frame, sizeof frame, &returned, nullptr);
  CloseHandle(device);
  if (!ok) {
    std::printf("    the version request failed (error %lu)\n", static_cast<unsigned long>(GetLastError()));
    return -1;
  }
  // The call can succeed while the device reports a failure in the frame, so the length and the
  // result byte are tested as well.
  if (returned != sizeof frame || frame[0] != TRANSPORT_SUCCESS) {
    std::printf("    the version request answered result 0x%02x with %lu bytes\n", frame[0],
                static_cast<unsigned long>(returned));
    return -1;
  }
  // Low byte first: the bytes 0x18 0x05 give 0x0518.
  return frame[CTI_VERSION_OFFSET] | (frame[CTI_VERSION_OFFSET + 1] << 8);
}

}  // namespace console

// ---- The camera's storage through PTP ------------------------------------------------------------------------

namespace console {
namespace {

constexpr uint16_t kPhaseCommand = 1, kPhaseData = 2, kPhaseResponse = 3;
constexpr uint16_t kOpenSession = 0x1002, kCloseSession = 0x1003, kGetObjectHandles = 0x1007,
                   kGetObjectInfo = 0x1008, kGetObject = 0x1009;
constexpr uint16_t kResponseOk = 0x2001;
constexpr uint16_t kFormatPicture = 0x3801, kFormatClip = 0x300A, kFormatSound = 0x3008;
// The most data asked for in one request. An object of 10000 bytes takes at least three: 4096,
// 4096 and 1808.
constexpr uint32_t kChunk = 4096;

// Little-endian. A read past the end gives 0 instead of failing, so a caller that must tell a
// short reply from a real zero checks the size itself. The bytes are widened before the shift, so
// the top one cannot reach a sign bit.
uint32_t get32(const std::vector<UCHAR>& b, size_t at) {
  return at + 4 <= b.size() ? uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
                                  uint32_t(b[at + 3]) << 24
                            : 0;
}
uint16_t get16(const std::vector<UCHAR>& b, size_t at) {
  return at + 2 <= b.size() ? static_cast<uint16_t>(b[at] | b[at + 1] << 8) : 0;
}
// Little-endian, without a check of the range: the caller sizes the vector first.
void put32(std::vector<UCHAR>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<UCHAR>(v >> (8 * i));
}
void put16(std::vector<UCHAR>& b, size_t at, uint16_t v) {
  b[at] = static_cast<UCHAR>(v);
  b[at + 1] = static_cast<UCHAR>(v >> 8);
}

// One still-image channel with the lock, and the PTP session on it.
class PtpSession {
 public:
  // The handle is borrowed. There is no destructor that cleans up, so the user calls end() and
  // only then closes the device.
  explicit PtpSession(HANDLE device) : device_(device) {}

  // A request of the family's 28-byte frame; false when the call failed (the reason printed).
  bool send(DWORD code, std::vector<UCHAR>& frame) {
    // True from here means only that the call went through. The device's own verdict replaces this
    // byte, and the callers test it.
    frame[0] = RESULT_NOT_SET;
    DWORD returned = 0;
    const DWORD length = static_cast<DWORD>(frame.size());
    if (!DeviceIoControl(device_, code, frame.data(), length, frame.data(), length, &returned, nullptr)) {
      std::printf("    request 0x%06lx failed (error %lu)\n", static_cast<unsigned long>(code),
                  static_cast<unsigned long>(GetLastError()));
      return false;
    }
    return true;
  }
  // A request that is a header and nothing else: the channel at offset 4, and a value read from
  // offset 8 when `reply` is given. Here the result byte counts as well as the call.
  bool small(DWORD code, uint32_t* reply = nullptr) {
    std::vector<UCHAR> frame(PTP_HEADER_SIZE, 0);
    put32(frame, 4, channel_);
    if (!send(code, frame)) return false;
    if (frame[0] != TRANSPORT_SUCCESS) {
      std::printf("    request 0x%06lx answered result 0x%02x\n", static_cast<unsigned long>(code), frame[0]);
      return false;
    }
    if (reply) *reply = get32(frame, 8);
    return true;
  }

  bool start() {
    // This first request goes out with channel 0, since the channel is what its reply brings; the
    // later ones carry the number stored here.
    if (!small(IOCTL_PTP_OPEN, &channel_)) return false;
    if (!small(IOCTL_PTP_LOCK)) return false;
    // Set before the session is opened, so end() gives the lock back even if that fails.
    locked_ = true;
    std::vector<UCHAR> parameters(4);
    // The session's one parameter is its number, and the channel's number is used for it.
    put32(parameters, 0, channel_);
    std::vector<UCHAR> none;
    return run(kOpenSession, parameters, false, &none);
  }
  // Undoes start() in reverse order: session, lock, channel. Each step is tried even if the one
  // before failed, and the fields tell how far start() got. Clearing them makes a second call do
  // nothing.
  void end() {
    std::vector<UCHAR> none;
    if (locked_) run(kCloseSession, {}, false, &none);
    if (locked_) small(IOCTL_PTP_UNLOCK);
    if (channel_ != 0) small(IOCTL_PTP_CLOSE);
    locked_ = false;
    channel_ = 0;
  }

  // One phase: header, data area of `room` bytes with `data` in front.
  bool phase(uint16_t phase, uint16_t code, uint32_t total, uint32_t room, uint32_t offset,
             const std::vector<UCHAR>& data, std::vector<UCHAR>* frame) {
    // The buffer has to hold both what is sent and what comes back, so the larger of the two
    // decides. A data phase sends nothing and asks for 4096, giving 28 + 4096 = 4124 bytes.
    frame->assign(PTP_HEADER_SIZE + std::max<size_t>(room, data.size()), 0);
    // The header's fields lie at 4, 8, 10, 12, 16, 20 and 24. The reply comes back in the same
    // frame, and run() reads its total, chunk and offset from 16, 20 and 24.
    put32(*frame, 4, channel_);
    put16(*frame, 8, phase);
    put16(*frame, 10, code);
    put32(*frame, 12, transaction_);
    put32(*frame, 16, total);
    put32(*frame, 20, room);
    put32(*frame, 24, offset);
    std::copy(data.begin(), data.end(), frame->begin() + PTP_HEADER_SIZE);
    return send(IOCTL_PTP_TRANSFER, *frame);
  }

  // A whole transaction: the command with its parameters, the data phase in chunks (when it has one), the
  // response. `data` gets the data phase's bytes.
  bool run(uint16_t code, const std::vector<UCHAR>& parameters, bool withData, std::vector<UCHAR>* data) {
    // Raised once for each operation, so its command, data and response phases all carry the same
    // number.
    ++transaction_;
    std::vector<UCHAR> frame;
    const uint32_t n = static_cast<uint32_t>(parameters.size());
    if (!phase(kPhaseCommand, code, n, n, 0, parameters, &frame)) return false;
    if (frame[0] != TRANSPORT_SUCCESS) {
      std::printf("    operation 0x%04x: command answered result 0x%02x\n", code, frame[0]);
      return false;
    }
    // Cleared only after the command was accepted; a failure before this leaves the caller's
    // vector as it was.
    data->clear();
    bool dataFailed = false;
    // Not entered for an operation without data. It is left only by the breaks and the return
    // inside.
    for (uint32_t offset = 0; withData;) {
      if (!phase(kPhaseData, code, 0, kChunk, offset, {}, &frame)) return false;
      if (frame[0] != TRANSPORT_SUCCESS) {
        // Result 3 right away: a data phase with nothing in it.
        dataFailed = !(frame[0] == TRANSPORT_PROTOCOL_ERROR && offset == 0);
        if (dataFailed) std::printf("    operation 0x%04x: data answered result 0x%02x\n", code, frame[0]);
        break;
      }
      const uint32_t total = get32(frame, 16), chunk = get32(frame, 20), at = get32(frame, 24);
      // The chunk must fit the room offered, continue where the last one ended and stay within the
      // total. The first test keeps the copy below inside the frame. The sum is taken in 64 bits
      // because 0xFFFFFFF0 + 0x20 would wrap to 0x10 in 32.
      if (chunk > kChunk || at != offset || uint64_t(at) + chunk > total) {
        std::printf("    operation 0x%04x: a chunk outside its data phase\n", code);
        dataFailed = true;
        break;
      }
      data->insert(data->end(), frame.begin() + PTP_HEADER_SIZE, frame.begin() + PTP_HEADER_SIZE + chunk);
      offset += chunk;
      // An empty chunk ends the loop too, or it would ask for the same offset for ever. The data
      // can then be shorter than the total, which save_camera_objects finds by comparing sizes.
      if (offset >= total || chunk == 0) break;
    }
    // Fetched even when the data phase went wrong, so the operation still gets its last phase; the
    // failure is returned afterwards.
    if (!phase(kPhaseResponse, code, 0, 0, 0, {}, &frame)) return false;
    const uint16_t response = get16(frame, 10);
    // Two verdicts: the result byte says whether the transfer worked, the response code whether
    // the camera carried out the operation.
    if (frame[0] != TRANSPORT_SUCCESS || response != kResponseOk) {
      std::printf("    operation 0x%04x: response 0x%04x, result 0x%02x\n", code, response, frame[0]);
      return false;
    }
    return !dataFailed;
  }

 private:
  HANDLE device_;
  // 0 stands for no open channel, which is how end() knows there is nothing to close.
  uint32_t channel_ = 0;
  uint32_t transaction_ = 0;
  bool locked_ = false;
};

// A dataset string: one length byte (bytes of UTF-16LE characters with their NUL), then the characters.
std::string ptp_string(const std::vector<UCHAR>& b, size_t at) {
  std::string text;
  if (at >= b.size()) return text;
  // For \"Cam\" the length byte is 8, and i takes 0, 2 and 4 before the zero character at 6 ends
  // the text. The second test stops a length that runs past the dataset.
  for (size_t i = 0; i + 1 < b[at] && at + 1 + i < b.size(); i += 2) {
    if (b[at + 1 + i] == 0) break;
    // Keeps the low byte of each character, which is enough for ASCII names.
    text.push_back(static_cast<char>(b[at + 1 + i]));
  }
  return text;
}

const char* extension_of(uint16_t format) {
  switch (format) {
    case kFormatPicture: return ".jpg";
    case kFormatClip: return ".avi";
    case kFormatSound: return ".wav";
    default: return ".bin";
  }
}

const char* kind_of(uint16_t format) {
  switch (format) {
    case kFormatPicture: return "picture";
    case kFormatClip: return "clip";
    case kFormatSound: return "sound clip";
    default: return "object of unknown type";
  }
}

}  // namespace

bool save_camera_objects(const std::string& path, const std::string& folder, std::vector<CameraObject>* objects,
                         std::vector<std::string>* saved) {
  // Both lists start empty and are filled as the work goes on, so after a false result they hold
  // what was done before the failure.
  objects->clear();
  saved->clear();
  HANDLE device = CreateFile((path + QDC518_CONNECT_SUFFIX).c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (device == INVALID_HANDLE_VALUE) {
    std::printf("    cannot open the device (error %lu)\n", static_cast<unsigned long>(GetLastError()));
    return false;
  }
  PtpSession ptp(device);
  // A failed start does not return here: the steps below are skipped through `ok`, and the end
  // still releases the channel and the handle.
  bool ok = ptp.start();
  std::vector<UCHAR> list;
  if (ok) {
    std::vector<UCHAR> all(12, 0);
    put32(all, 0, 0xFFFFFFFF);  // every storage, every format, no folder
    ok = ptp.run(kGetObjectHandles, all, true, &list);
  }
  // The list is a count followed by that many 4-byte handles.
  const uint32_t count = ok ? get32(list, 0) : 0;
  // The size is tested first, since size - 4 would wrap for a shorter list. Dividing avoids an
  // overflow of 4 x count: 12 bytes with a count of 3 give (12 - 4) / 4 = 2, which is too few.
  if (ok && (list.size() < 4 || (list.size() - 4) / 4 < count)) {
    std::printf("    the object list is shorter than its count\n");
    ok = false;
  }
  if (ok) std::printf("    %u object(s)\n", count);
  for (uint32_t i = 0; ok && i < count; ++i) {
    CameraObject object;
    object.handle = get32(list, 4 + 4 * i);
    std::vector<UCHAR> handle(4), info;
    put32(handle, 0, object.handle);
    if (!ptp.run(kGetObjectInfo, handle, true, &info)) {
      ok = false;
      break;
    }
    // Fixed offsets in the object's information, with the file name last at 52. Fields beyond a
    // short reply read as 0 or as an empty name.
    object.format = get16(info, 4);
    object.size = get32(info, 8);
    object.width = get32(info, 26);
    object.height = get32(info, 30);
    object.filename = ptp_string(info, 52);
    std::printf("      %s  %-22s %8u bytes", object.filename.c_str(), kind_of(object.format), object.size);
    if (object.width != 0) std::printf("  %u x %u", object.width, object.height);
    std::printf("\n");
    objects->push_back(object);
  }

  // The first picture, and the first clip (one with video if there is one).
  const CameraObject* picture = nullptr;
  // Both pointers point into *objects, so nothing may be added to that list while they are in use.
  const CameraObject* clip = nullptr;
  for (const CameraObject& o : *objects) {
    // An object without bytes has nothing to save and is not chosen.
    if (o.size == 0) continue;
    if (!picture && o.format == kFormatPicture) picture = &o;
    // A sound clip holds the place only until a clip with video turns up: from sound, clip, clip
    // the first clip is taken.
    if ((!clip || clip->format != kFormatClip) && (o.format == kFormatClip || o.format == kFormatSound)) clip = &o;
  }
  // The picture goes first. One that was not found is skipped, and after a failure nothing more is
  // fetched.
  for (const CameraObject* o : {picture, clip}) {
    if (!ok || o == nullptr) continue;
    std::vector<UCHAR> handle(4), bytes;
    put32(handle, 0, o->handle);
    if (!ptp.run(kGetObject, handle, true, &bytes)) {
      ok = false;
      break;
    }
    // Catches a data phase that ended early although its response was good; such an object is not
    // written.
    if (bytes.size() != o->size) {
      std::printf("    %s: %zu bytes delivered, %u announced\n", o->filename.c_str(), bytes.size(), o->size);
      ok = false;
      break;
    }
    const std::string file = folder + "/" + o->filename + extension_of(o->format);
    FILE* out = std::fopen(file.c_str(), "wb");
    // The test for null comes first, so nothing is written to a file that did not open; after a
    // short write the file still has to be closed.
    if (out == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) {
      std::printf("    cannot write %s\n", file.c_str());
      if (out) std::fclose(out);
      ok = false;
      break;
    }
    std::fclose(out);
    std::printf("    saved the %s %s as %s\n", kind_of(o->format), o->filename.c_str(), file.c_str());
    saved->push_back(file);
  }
  // Only a remark: a camera without one of the two still counts as success.
  if (ok && (picture == nullptr || clip == nullptr)) std::printf("    the camera holds no picture or no clip to save\n");
  // The session, lock and channel are released through the handle, so this comes before
  // CloseHandle.
  ptp.end();
  CloseHandle(device);
  return ok;
}

}  // namespace console
