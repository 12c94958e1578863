// A machine with one emulated camera on the simulated USB bus and the driver's core as its function driver. The
// stream request front end's slot among the interface modules brings up and takes down what the video stream
// does: the property manager, the frame buffer manager (with it the camera device) and the notification manager,
// so every start, stop and removal runs them on the plug-and-play thread as the driver's own start path does.
// The test takes the video stream's part: it claims the camera, opens, starts, stops and closes the frame layer,
// and sees the frames offered to the stream. A ticker plays the driver timer's watchdog chain every 100 ms.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <platform/machine.h>
#include <qdc518/properties.h>
#include <qdcemu/camera.h>
#include <usbsim/bus.h>

#include "camera.h"
#include "camera_machine.h"
#include "device_extension.h"
#include "event_manager.h"
#include "frame.h"
#include "neighbours.h"

namespace video_test {

// The stream's video format for a size: MJPG, 24 bits, the image size as the format carries it (0: the raw frame
// size w x h x 2 + 608, as the stream descriptor computes it for MJPG).
KS_DATAFORMAT_VIDEOINFOHEADER VideoFormat(ULONG width, ULONG height, ULONG imageSize = 0);

// A decoded JPEG picture (RGB rows top to bottom); ok = decoded without error or warning.
struct Picture {
  bool ok = false;
  unsigned width = 0, height = 0;
  std::vector<uint8_t> rgb;
};
Picture Decode(const std::vector<uint8_t>& jpeg);

using machine_test::Events;

class VideoMachine : public machine_test::OneCameraMachine {
 protected:
  void SetUp() override;
  void TearDown() override;

  void Boot(qdcemu::Options camera = {});
  // The status the last bring-up of the slot ended with.
  NTSTATUS LastBringUp();

  // The stream's steps.
  NTSTATUS Acquire() { return Frame_Acquire(Extension()); }
  void Release() { Frame_Release(Extension()); }
  NTSTATUS Open(ULONG width = 320, ULONG height = 240, ULONG imageSize = 0);
  NTSTATUS Start() { return Frame_Start(Extension()); }
  void Stop() { Frame_Stop(Extension()); }
  void Close() { Frame_Close(Extension()); }
  // Acquire, open and start; each must succeed.
  void StartVideo(ULONG width = 320, ULONG height = 240);
  // Stop, close and release.
  void StopVideo();

  // Waits (in machine time, at most `limitMs`) until `count` frames have been offered since the last take; then
  // takes them all.
  std::vector<OfferedFrame> WaitFrames(size_t count, ULONG limitMs = 10000);
  // Sleeps in machine time.
  static void Sleep(ULONG ms);
  // Waits (at most `limitMs`) until `done` holds; false when it never did.
  template <typename F>
  static bool WaitUntil(F done, ULONG limitMs = 10000) {
    for (ULONG waited = 0; !done(); waited += 10) {
      if (waited >= limitMs) return false;
      Sleep(10);
    }
    return true;
  }

  // The watchdog chain every 100 ms from a timer DPC, with the driver time; stopped before the device goes.
  void StartWatchdog();
  void StopWatchdog();

  // Notification registration through the notification manager, as the video property interface makes it.
  void Register(const GUID& set, ULONG id, HANDLE event);

  // Raw frame buffers and the reserved buffer outstanding under the frame manager's tag.
  static ULONG FrameBlocks();
  static uint64_t FrameBytes();

  Events events_;
};

}  // namespace video_test
