// What the machine console does as a capture application: through the stream-class companion it captures frames
// from a camera's video pin and writes each as a JPEG file.
#pragma once

#include <ntkernel.h>

#include <string>

namespace console {

// Captures `count` frames of 320 x 240 MJPG from the camera whose stack `pdo` belongs to into `folder`
// (frame-001.jpg, ...). Returns the number of frames written; the reason of a failure is printed.
unsigned capture_frames(PDEVICE_OBJECT pdo, unsigned count, const std::string& folder);

}  // namespace console
