// The console's capture: bind a companion to the camera's driver, negotiate, run, keep reads outstanding and write
// every frame as it comes back, stop, close.
#include "capture.h"

#include <ks/capture_client.h>
#include <platform/pnp_manager.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace console {

namespace {

constexpr ULONG kReadsOutstanding = 3;
constexpr ULONG kReadWaitMs = 10000;

// Writes one completed read as the next frame file, only up to the picture's end marker; false when the file
// cannot be written.
bool write_frame(const ks::CapturedFrame& frame, const Capture& what, unsigned number) {
  char name[32];
  std::snprintf(name, sizeof name, "frame-%03u.jpg", number);
  const std::string path = (std::filesystem::path(what.folder) / name).string();
  const size_t length = jpeg_length(frame.data.data(), frame.data.size());
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    std::printf("    cannot write %s\n", path.c_str());
    return false;
  }
  const bool ok = std::fwrite(frame.data.data(), 1, length, file) == length;
  if (std::fclose(file) != 0 || !ok) {
    std::printf("    cannot write %s\n", path.c_str());
    return false;
  }
  if (what.list_frames) {
    std::printf("    %s: %zu bytes, time %lld, picture %lld\n", path.c_str(), length,
                static_cast<long long>(frame.presentationTime), static_cast<long long>(frame.pictureNumber));
  }
  return true;
}

// Keeps reads outstanding on the running stream and writes each frame as it comes back, until `what.count` frames
// are written or something fails; the capture client cancels the reads still held before it returns.
unsigned read_frames(ks::CaptureClient& client, const Capture& what) {
  unsigned written = 0;
  const NTSTATUS status = client.Read(
      what.count,
      [&](const ks::CapturedFrame& frame) {
        if (frame.status != STATUS_SUCCESS) {
          std::printf("    a frame came back with 0x%08lx\n", static_cast<unsigned long>(frame.status));
          return false;
        }
        if (!write_frame(frame, what, written + 1)) return false;
        ++written;
        return true;
      },
      kReadsOutstanding);
  if (status == STATUS_TIMEOUT) {
    std::printf("    no frame came back within %lu ms\n", static_cast<unsigned long>(kReadWaitMs));
  }
  return written;
}

}  // namespace

bool parse_size(const std::string& text, LONG* width, LONG* height) {
  const size_t x = text.find('x');
  if (x == std::string::npos || x == 0 || x + 1 == text.size()) return false;
  char* end = nullptr;
  const unsigned long w = std::strtoul(text.c_str(), &end, 10);
  if (end != text.c_str() + x) return false;
  const unsigned long h = std::strtoul(text.c_str() + x + 1, &end, 10);
  if (*end != '\0' || w == 0 || h == 0 || w > 0xFFFF || h > 0xFFFF) return false;
  *width = static_cast<LONG>(w);
  *height = static_cast<LONG>(h);
  return true;
}

size_t jpeg_length(const UCHAR* data, size_t length) {
  if (length < 4 || data[0] != 0xFF || data[1] != 0xD8) return length;
  size_t at = 2;
  // Marker segments up to the start of scan: each says its own length.
  for (;;) {
    while (at < length && data[at] == 0xFF) ++at;  // fill bytes before a marker
    if (at + 2 >= length) return length;
    const UCHAR marker = data[at];
    if (marker == 0xD9) return at + 1;
    const size_t segment = static_cast<size_t>(data[at + 1]) << 8 | data[at + 2];
    if (segment < 2) return length;
    at += 1 + segment;
    if (marker == 0xDA) break;
  }
  // Entropy-coded data: FF 00 is a data byte, FF D0-D7 a restart marker; another marker ends the scan, and the
  // picture's end marker ends the image.
  for (; at + 1 < length; ++at) {
    const void* marker = std::memchr(data + at, 0xFF, length - 1 - at);
    if (marker == nullptr) break;
    at = static_cast<size_t>(static_cast<const UCHAR*>(marker) - data);
    const UCHAR next = data[at + 1];
    if (next == 0xD9) return at + 2;
    if (next == 0x00 || next == 0xFF || (next >= 0xD0 && next <= 0xD7)) continue;
    // A further segment (another scan, or tables between scans): skip it the same way.
    if (at + 3 >= length) return length;
    const size_t segment = static_cast<size_t>(data[at + 2]) << 8 | data[at + 3];
    if (segment < 2) return length;
    at += 1 + segment;
  }
  return length;
}

unsigned capture_frames(PDEVICE_OBJECT pdo, const Capture& what) {
  PDEVICE_OBJECT camera = platform::pnp::top_device(pdo);
  if (camera == nullptr) {
    std::printf("    no driver runs the camera\n");
    return 0;
  }
  unsigned written = 0;
  {
    ks::StreamCompanion companion(camera);
    NTSTATUS status = companion.Bind();
    if (!NT_SUCCESS(status)) {
      std::printf("    the stream binding failed (0x%08lx)\n", static_cast<unsigned long>(status));
    } else {
      std::error_code error;
      std::filesystem::create_directories(what.folder, error);
      ks::CaptureClient client(companion, kReadWaitMs);
      status = client.Open({what.width, what.height, KsFourcc('M', 'J', 'P', 'G')});
      if (!NT_SUCCESS(status)) {
        std::printf("    the camera does not capture %ld x %ld MJPG (0x%08lx)\n", static_cast<long>(what.width),
                    static_cast<long>(what.height), static_cast<unsigned long>(status));
      } else {
        status = client.Run();
        if (NT_SUCCESS(status))
          written = read_frames(client, what);
        else
          std::printf("    the stream did not run (0x%08lx)\n", static_cast<unsigned long>(status));
        client.Stop();
        client.Close();
      }
    }
  }
  ObDereferenceObject(camera);
  return written;
}

}  // namespace console
