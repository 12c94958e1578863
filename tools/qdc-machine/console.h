// What the machine console does through user mode, as the camera library would: find the camera interfaces with
// the setup API and ask a camera's driver for its interface version. Shared with the console's tests.
#pragma once

#include <win32.h>

#include <cstdint>
#include <string>
#include <vector>

namespace console {

// The camera's interface class.
GUID camera_interface();
// The interface paths of the cameras present, as the setup API lists them.
std::vector<std::string> camera_paths();
// The interface version the camera's driver answers through the interface path, or -1 (the reason printed).
int interface_version(const std::string& path);

// One object of the camera's storage as PTP describes it (its ObjectInfo).
struct CameraObject {
  uint32_t handle = 0;
  uint16_t format = 0;  // 0x3801 picture, 0x300A clip, 0x3008 sound clip, 0x3000 unknown
  uint32_t size = 0;
  uint32_t width = 0, height = 0;
  std::string filename;
};

// Reads the camera's storage through its still-image interface as a PTP application does: a channel, the lock,
// a session, the object list and each object's information; then saves the first picture and the first clip
// (a video clip, else a sound clip) into `folder` as "<filename>.jpg", ".avi" or ".wav". Prints what it finds;
// `saved` gets the files written. Returns false (the reason printed) when the camera could not be read or an
// object could not be saved.
bool save_camera_objects(const std::string& path, const std::string& folder, std::vector<CameraObject>* objects,
                         std::vector<std::string>* saved);

}  // namespace console
