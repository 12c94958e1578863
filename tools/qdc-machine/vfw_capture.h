// What the machine console does as a Video for Windows capture application: through the camera's capture driver
// it captures frames of 320 x 240 RGB24 and saves them as an AVI file, with the first frame as a PNG.
#pragma once

#include <string>

namespace console {

// Captures `count` frames through "qdccap.drv" into `folder`/"capture.avi" and "capture-first.png". False (the
// reason printed) when the driver could not be opened or the capture fell short.
bool capture_through_driver(unsigned count, const std::string& folder);

}  // namespace console
