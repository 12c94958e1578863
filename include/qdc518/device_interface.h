// The device interface through which the camera library reaches the driver, and the registry names both watch.
#pragma once

// The camera's device interface class {85D32A80-B3FE-11D4-A446-005004478CB4}, kept as text without braces; each
// side turns the hexadecimal digits (upper case only) into the GUID itself.
constexpr char QDC518_INTERFACE_GUID_TEXT[] = "85D32A80-B3FE-11D4-A446-005004478CB4";
static_assert(sizeof(QDC518_INTERFACE_GUID_TEXT) == 37);

// What the camera library appends to the interface path when it opens the device; the driver ignores it.
constexpr char QDC518_CONNECT_SUFFIX[] = "\\QDC518Connect";

// The counter the driver raises at every bring-up and tear-down of its interfaces, and the camera library
// watches to notice cameras arriving and leaving (kernel path; user mode sees it under HKLM).
constexpr char16_t QDC518_CAMERA_CHANGE_KEY[] =
    u"\\Registry\\Machine\\Software\\Ormaven\\USB Camera (QDC518)\\CameraChange";
constexpr char16_t QDC518_CAMERA_CHANGE_VALUE[] = u"CameraChange";
