// A double of the frame layer, so that the stream request front end and the video stream can be driven on the
// machine without a camera: it registers the camera's formats, records its steps, can fail or hold them, and lets
// a test offer frames as the frame buffer manager would. It takes the frame layer's place by the linker's symbol
// wrapping (stream_frame_double in CMakeLists.txt), so it holds whatever else the test links. The property and
// notification managers are the real ones; a test can give the wake setting, which the camera's catalogue lacks,
// a value (for the power code's wake path).
#pragma once

#include <ntkernel.h>
#include <ks/stream_class.h>

#include <mutex>
#include <string>
#include <vector>

struct DeviceExtension;

namespace stream_test {

class Neighbours {
 public:
  static Neighbours& Get();
  void Reset();

  // The frame layer.
  ULONG maxWidth = 640, maxHeight = 480;  // the range registered at bring-up
  NTSTATUS openStatus = STATUS_SUCCESS;
  NTSTATUS startStatus = STATUS_SUCCESS;
  bool cameraClaimedElsewhere = false;
  // When set, Frame_Open waits on this event first (a slow camera).
  PKEVENT holdOpen = nullptr;
  PKEVENT openEntered = nullptr;  // set when Frame_Open is entered

  std::vector<std::string> FrameCalls();
  LONG FrameUsers();
  // Offers a frame as the frame buffer manager does: it becomes the reserved buffer, then the stream is told,
  // with the reserved buffer's lock held.
  void Offer(DeviceExtension* extension, const std::vector<UCHAR>& frame);

  // The wake setting (H4 property 34), in tests linked with the property manager's wrapping
  // (stream_wake_setting); negative: as the catalogue, not readable.
  int wakeSetting = -1;

  // Used by the doubles themselves.
  void Record(const std::string& call);
  KMUTEX reservedLock;
  std::vector<UCHAR> reserved;
  ULONG reservedLength = 0;
  LONG users = 0;
  std::mutex mutex;
  std::vector<std::string> frameCalls;
};

}  // namespace stream_test
