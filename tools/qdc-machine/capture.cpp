// The console's capture: bind a companion to the camera's driver, negotiate, run, read, stop, close, and write the
// pictures out.
#include "capture.h"

#include <ks/capture_client.h>
#include <platform/pnp_manager.h>

#include <cstdio>
#include <filesystem>
#include <vector>

namespace console {

namespace {

// The JPEG picture at the start of a frame: up to and with its end marker.
size_t PictureLength(const std::vector<UCHAR>& frame) {
  // Starts behind the two bytes of the start marker. With FF D9 at 10 and 11 the length is 12, and
  // what follows in the buffer is dropped. Without an end marker the whole frame counts, and a
  // frame under four bytes never enters the loop.
  for (size_t i = 2; i + 1 < frame.size(); ++i)
    if (frame[i] == 0xFF && frame[i + 1] == 0xD9) return i + 2;
  return frame.size();
}

}  // namespace

unsigned capture_frames(PDEVICE_OBJECT pdo, unsigned count, const std::string& folder) {
  PDEVICE_OBJECT camera = platform::pnp::top_device(pdo);
  if (camera == nullptr) {
    std::printf("    no driver runs the camera\n");
    return 0;
  }
  // Counts only complete files, so it is both the result and the source of the file numbers.
  unsigned written = 0;
  {
    // The inner block ends the companion and the client before the reference to the camera is
    // given back below.
    ks::StreamCompanion companion(camera);
    NTSTATUS status = companion.Bind();
    if (!NT_SUCCESS(status)) {
      std::printf("    the stream binding failed (0x%08lx)\n", static_cast<unsigned long>(status));
    } else {
      ks::CaptureClient client(companion);
      std::vector<ks::CapturedFrame> frames;
      // Each step runs only if the one before succeeded, so `status` keeps the first failure.
      status = client.Open({320, 240, KsFourcc('M', 'J', 'P', 'G')});
      if (NT_SUCCESS(status)) status = client.Run();
      if (NT_SUCCESS(status)) status = client.Read(count, &frames);
      // Runs after a failure too, so a client that was opened is stopped and closed; its `status`
      // is left as it was.
      if (client.IsOpen()) {
        client.Stop();
        client.Close();
      }
      if (!NT_SUCCESS(status)) std::printf("    the capture failed (0x%08lx)\n", static_cast<unsigned long>(status));
      std::error_code error;
      // The error_code form does not throw. If the folder cannot be made, opening the first file
      // fails and is reported there.
      std::filesystem::create_directories(folder, error);
      for (const ks::CapturedFrame& frame : frames) {
        // A bad frame is skipped without using up a number: if the second of three fails, the
        // files are 001 and 002.
        if (frame.status != STATUS_SUCCESS) {
          std::printf("    a frame came back with 0x%08lx\n", static_cast<unsigned long>(frame.status));
          continue;
        }
        char name[32];
        std::snprintf(name, sizeof name, "frame-%03u.jpg", written + 1);
        const std::string path = (std::filesystem::path(folder) / name).string();
        FILE* file = std::fopen(path.c_str(), "wb");
        if (file == nullptr) {
          std::printf("    cannot write %s\n", path.c_str());
          break;
        }
        const size_t length = PictureLength(frame.data);
        const bool ok = std::fwrite(frame.data.data(), 1, length, file) == length;
        std::fclose(file);
        if (!ok) break;
        ++written;
        std::printf("    %s: %zu bytes, time %lld, picture %lld\n", path.c_str(), length,
                    static_cast<long long>(frame.presentationTime), static_cast<long long>(frame.pictureNumber));
      }
    }
  }
  // Gives back the reference taken by top_device; the early return above has none to give back.
  ObDereferenceObject(camera);
  return written;
}

}  // namespace console
