// The emulated camera behind the still-image interface without a USB bus: the interface's camera services
// speak the camera's command protocol straight to the camera model (setup packets on endpoint 0, bulk-in
// packets delivered to the interface's packet callback as the streaming engine would), so the interface and
// its responder run against the camera's real storage behaviour. Switches let a test claim the camera
// elsewhere, refuse the alternate setting, unplug the camera or hold bulk reads until it lets them go.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <qdcemu/camera.h>

#include "ptp_interface.h"

namespace ptp_test {

struct EmuCamera {
  std::shared_ptr<qdcemu::Camera> camera;

  std::mutex mutex;
  std::condition_variable changed;
  bool claimedElsewhere = false;  // the video stream or a camera transport channel holds the camera
  bool refuseAlternate = false;   // the bulk alternate setting cannot be selected
  bool unplugged = false;         // every command fails and no bulk data comes
  bool holdBulk = false;          // bulk reads wait until this is cleared (or a pass lets one through)
  int bulkPasses = 0;             // held bulk reads that may go on
  uint8_t failRequest = 0;        // the next vendor request with this code fails on the camera (then 0)
  int bulkReadsHeld = 0;          // bulk reads waiting now
  int claims = 0;                 // the interface's claims not yet released
  std::vector<uint8_t> alternates;  // every alternate setting selected, in order
  std::vector<uint8_t> requests;    // every vendor request sent (bRequest), in order

  // Waits (bounded) until `count` bulk reads are held; false if they never were.
  bool WaitHeld(int count);
  void ReleaseBulk();     // every read goes on, from now on
  void ReleaseOneBulk();  // one held read goes on; the next ones are held again
};

// The one emulated camera of this test process (made fresh by the fixture).
EmuCamera& Emu();
void ResetEmu(qdcemu::Options options);

extern const PTP_CAMERA_SERVICES kEmuServices;

}  // namespace ptp_test
