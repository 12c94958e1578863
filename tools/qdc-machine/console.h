// What the machine console does through user mode, as the camera library would: find the camera interfaces with
// the setup API and ask a camera's driver for its interface version. Shared with the console's tests.
#pragma once

#include <win32.h>

#include <string>
#include <vector>

namespace console {

// The camera's interface class.
GUID camera_interface();
// The interface paths of the cameras present, as the setup API lists them.
std::vector<std::string> camera_paths();
// The interface version the camera's driver answers through the interface path, or -1 (the reason printed).
int interface_version(const std::string& path);

}  // namespace console
