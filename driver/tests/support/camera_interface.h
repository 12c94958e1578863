// The camera's device interface as user mode finds it: the paths the setup API lists for the camera's interface
// class. The camera library opens a path with "\QDC518Connect" appended.
#pragma once

#include <string>
#include <vector>

namespace interface_test {

// Paths of the camera interfaces present now, as the setup API gives them.
std::vector<std::string> CameraInterfacePaths();

}  // namespace interface_test
