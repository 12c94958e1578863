// What the machine console does through user mode: find the camera interfaces with the setup API, ask a camera's
// driver for its interface version, and read the camera's storage through the camera library. Shared with the
// console's tests.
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

// One object of the camera's storage as the camera library describes it.
struct CameraObject {
  uint32_t id = 0;
  uint16_t format = 0;  // 0x3801 picture, 0x300A clip, 0x3008 sound clip, 0x3000 unknown
  uint32_t size = 0;
  uint32_t width = 0, height = 0;
};

// The numbers the camera library gives the cameras present (it loads QDC518u.dll for the call).
std::vector<uint32_t> camera_numbers();

// Reads camera `number`'s storage through the camera library's still-camera interface, as a program that only
// loads QDC518u.dll does: the object list and each object's description, then the first picture, its preview
// and the first clip (a video clip, else a sound clip), read in blocks and saved into `folder` as
// "object-<id>.jpg", "object-<id>-preview.bmp" and "object-<id>.avi" or ".wav". Prints what it finds; `saved`
// gets the files written in that order. Returns false (the reason printed) when the camera could not be read or
// an object could not be saved.
bool save_camera_objects(uint32_t number, const std::string& folder, std::vector<CameraObject>* objects,
                         std::vector<std::string>* saved);

}  // namespace console
