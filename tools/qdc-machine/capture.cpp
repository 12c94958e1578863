// The console's capture: bind a companion to the camera's driver, negotiate, run, keep reads outstanding and write
// every frame as it comes back, stop, close.
#include "capture.h"

#include <ks/capture_client.h>
#include <platform/pnp_manager.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace console {

namespace {

constexpr ULONG kReadsOutstanding = 3;
constexpr ULONG kReadWaitMs = 10000;

// One read kept going: its request, stream header (with the frame information after it) and data buffer, which
// live as long as the companion.
struct Read {
  ks::CompanionSrb* srb = nullptr;
  PKSSTREAM_HEADER header = nullptr;
  PUCHAR data = nullptr;
  ULONG room = 0;
};

void send(ks::StreamCompanion& companion, Read& read, bool first) {
  constexpr ULONG kHeaderSize = sizeof(KSSTREAM_HEADER) + sizeof(KS_FRAME_INFO);
  std::memset(read.header, 0, kHeaderSize);
  read.header->Size = kHeaderSize;
  read.header->FrameExtent = read.room;
  read.header->Data = read.data;
  reinterpret_cast<PKS_FRAME_INFO>(read.header + 1)->ExtendedHeaderSize = sizeof(KS_FRAME_INFO);
  read.srb->Srb.CommandData.DataBufferArray = read.header;
  read.srb->Srb.NumberOfBuffers = 1;
  if (first)
    companion.Send(read.srb);
  else
    companion.Resend(read.srb);
}

// Writes one completed read as the next frame file; false when the file cannot be written.
bool write_frame(const Read& read, const Capture& what, unsigned number) {
  char name[32];
  std::snprintf(name, sizeof name, "frame-%03u.jpg", number);
  const std::string path = (std::filesystem::path(what.folder) / name).string();
  const size_t used = std::min(read.header->DataUsed, read.room);
  const size_t length = jpeg_length(read.data, used);
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    std::printf("    cannot write %s\n", path.c_str());
    return false;
  }
  const bool ok = std::fwrite(read.data, 1, length, file) == length;
  if (std::fclose(file) != 0 || !ok) {
    std::printf("    cannot write %s\n", path.c_str());
    return false;
  }
  if (what.list_frames) {
    const auto* info = reinterpret_cast<const KS_FRAME_INFO*>(read.header + 1);
    std::printf("    %s: %zu bytes, time %lld, picture %lld\n", path.c_str(), length,
                static_cast<long long>(read.header->PresentationTime.Time),
                static_cast<long long>(info->PictureNumber));
  }
  return true;
}

// Keeps reads outstanding on the running stream until `what.count` frames are written or something fails; the
// reads still held are cancelled before it returns.
unsigned read_frames(ks::StreamCompanion& companion, ks::CaptureClient& client, const Capture& what) {
  std::vector<Read> reads(std::min<ULONG>(kReadsOutstanding, what.count));
  const ULONG room = client.Format().VideoInfoHeader.bmiHeader.biSizeImage;
  unsigned sent = 0, written = 0;
  for (Read& read : reads) {
    read.srb = companion.NewSrb(SRB_READ_DATA, client.Stream());
    read.header = static_cast<PKSSTREAM_HEADER>(companion.Buffer(sizeof(KSSTREAM_HEADER) + sizeof(KS_FRAME_INFO)));
    read.data = static_cast<PUCHAR>(companion.Buffer(room));
    read.room = room;
    send(companion, read, true);
    ++sent;
  }
  bool failed = false;
  while (written < what.count && !failed) {
    PVOID events[kReadsOutstanding];
    ULONG waiting = 0;
    for (Read& read : reads)
      if (read.srb != nullptr && read.srb->Completions == 0) events[waiting++] = &read.srb->Completed;
    if (waiting == 0) break;
    LARGE_INTEGER timeout;
    timeout.QuadPart = -static_cast<LONGLONG>(kReadWaitMs) * 10000;
    KWAIT_BLOCK blocks[kReadsOutstanding];
    if (KeWaitForMultipleObjects(waiting, events, WaitAny, Executive, KernelMode, FALSE, &timeout, blocks) ==
        STATUS_TIMEOUT) {
      std::printf("    no frame came back within %lu ms\n", static_cast<unsigned long>(kReadWaitMs));
      break;
    }
    for (Read& read : reads) {
      if (read.srb == nullptr || read.srb->Completions == 0 || failed) continue;
      if (read.srb->Srb.Status != STATUS_SUCCESS) {
        std::printf("    a frame came back with 0x%08lx\n", static_cast<unsigned long>(read.srb->Srb.Status));
        failed = true;
        continue;
      }
      if (!write_frame(read, what, written + 1)) {
        failed = true;
        continue;
      }
      ++written;
      if (sent < what.count) {
        send(companion, read, false);
        ++sent;
      } else {
        read.srb = nullptr;
      }
    }
  }
  for (Read& read : reads) {
    if (read.srb == nullptr) continue;
    if (read.srb->Completions == 0) companion.Cancel(read.srb);
    companion.WaitCompleted(read.srb, kReadWaitMs);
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
    if (data[at] != 0xFF) continue;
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
          written = read_frames(companion, client, what);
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
