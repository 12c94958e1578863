// The camera's property and notification sets as the driver and the camera library both address them: a
// property is a set GUID, a 32-bit id and a value of fixed size; a notification is a set GUID and an id. Also
// the records the driver hands out about them (the 68-byte descriptors, the range block) and the value of a
// processing-amplifier property.
#pragma once

#include <cstddef>
#include <cstdint>

#include <nt/basetypes.h>

// Property sets.
inline constexpr GUID PROPSETID_H4_PROPERTY_SET = {
    0x2BBD8342, 0x6AA2, 0x11D3, {0xA0, 0x76, 0x00, 0xA0, 0x24, 0xAD, 0x71, 0xC2}};
inline constexpr const GUID& GuidH4Property = PROPSETID_H4_PROPERTY_SET;
inline constexpr GUID PROPSETID_518_PROPERTY_SET = {
    0xA4EA9080, 0xB407, 0x11D4, {0xA4, 0x46, 0x00, 0x50, 0x04, 0x47, 0x8C, 0xB4}};
inline constexpr GUID PROPSETID_H4VFW_PROPERTY_SET = {
    0x345D7661, 0x62F1, 0x11D4, {0xA1, 0x40, 0x00, 0xA0, 0x24, 0xAD, 0x71, 0xC2}};
// The same GUID as the standard processing-amplifier set of kernel streaming.
inline constexpr GUID PROPSETID_WDM_PROPERTY_SET = {
    0xC6E13360, 0x30AC, 0x11D0, {0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56}};
inline constexpr GUID PROPSETID_USB_PROPERTY_SET = {
    0xB22B1ADE, 0x17F3, 0x487A, {0x97, 0x5C, 0x61, 0x11, 0xEC, 0xF5, 0xF9, 0xD1}};
// Sets the video stream accepts that hold no property of this camera.
inline constexpr GUID PROPSETID_531_PROPERTY_SET = {
    0x59284610, 0xCDBA, 0x11D3, {0xA0, 0xC0, 0x00, 0xA0, 0x24, 0xAD, 0x71, 0xC2}};
inline constexpr GUID PROPSETID_547_PROPERTY_SET = {
    0xCBDBB6A0, 0x6217, 0x11D4, {0xA3, 0x1C, 0x00, 0xA0, 0x24, 0xAD, 0x71, 0x71}};
inline constexpr GUID PROPSETID_559_PROPERTY_SET = {
    0x5DCFEC00, 0xC07B, 0x11D4, {0xA4, 0x53, 0x00, 0x50, 0x04, 0x47, 0x8C, 0xB4}};
inline constexpr GUID PROPSETID_583_PROPERTY_SET = {
    0xE89FFFB0, 0xD56B, 0x11D3, {0xA0, 0xCB, 0x00, 0xA0, 0x24, 0xAD, 0x71, 0xC2}};

// Notification sets: device events, and the buttons and lighting status of the camera.
inline constexpr GUID GuidH4Notify = {0x00A242B0, 0x920E, 0x11D3, {0xA0, 0x8F, 0x00, 0xA0, 0x24, 0xAD, 0x71, 0xC2}};
inline constexpr GUID Guid518Notify = {0xA4EA9081, 0xB407, 0x11D4, {0xA4, 0x46, 0x00, 0x50, 0x04, 0x47, 0x8C, 0xB4}};

// Property ids of PROPSETID_H4_PROPERTY_SET.
enum : uint32_t {
  H4_PROPERTY_FIRMWARE_VERSION = 0,    // 2 bytes, read-only
  H4_PROPERTY_SENSOR_TYPE = 1,         // 2 bytes, read-only
  H4_PROPERTY_CAMERA_NAME = 2,         // 32-byte text
  H4_PROPERTY_IMAGE_FLIP = 4,          // boolean
  H4_PROPERTY_IMAGE_MIRROR = 5,        // boolean
  H4_PROPERTY_BANDING_FILTER_50HZ = 6, // boolean
  H4_PROPERTY_LAST_IMAGE_SIZE = 7,     // two u32: width, height
  H4_PROPERTY_SENSOR_RATE_CAPS = 8,    // 1 byte, read-only
  H4_PROPERTY_SENSOR_RATE = 9,         // 1 byte: 1, 2 or 4
  H4_PROPERTY_NATIVE_SIZE_0 = 16,      // two u32, read-only
  H4_PROPERTY_NATIVE_SIZE_1 = 17,      // two u32, read-only
  H4_PROPERTY_WAKE_ENABLE = 34,        // asked for by the power code; the camera has no such property
};

// Property ids of PROPSETID_518_PROPERTY_SET.
enum : uint32_t {
  QDC518_PROPERTY_ASIC_ID = 2,         // 3 bytes, read-only
  QDC518_PROPERTY_CAMERA_BUTTONS = 4,  // u16 button state, read-only
};

// Property ids of PROPSETID_H4VFW_PROPERTY_SET.
enum : uint32_t {
  H4VFW_PROPERTY_VFFOV_CONTROL = 0,  // 1 byte
};

// Property ids of PROPSETID_WDM_PROPERTY_SET (the standard processing-amplifier ids).
enum : uint32_t {
  WDM_PROPERTY_BRIGHTNESS = 0,
  WDM_PROPERTY_CONTRAST = 1,
  WDM_PROPERTY_SATURATION = 3,
  WDM_PROPERTY_SHARPNESS = 4,
  WDM_PROPERTY_GAMMA = 5,
  WDM_PROPERTY_WHITEBALANCE = 7,
};

// Property ids of PROPSETID_USB_PROPERTY_SET.
enum : uint32_t {
  USB_PROPERTY_MAXIMUM_ALTERNATE = 0,  // 1 byte, limited to 7
  USB_PROPERTY_CURRENT_ALTERNATE = 1,  // 1 byte, read-only
  USB_PROPERTY_ALLOW_CORRUPT_DATA = 2, // boolean
  USB_PROPERTY_VP5_PATCH_NAME = 4,     // 32-byte text, read-only
};

// Notification ids of GuidH4Notify.
enum : uint32_t {
  H4_NOTIFY_CAMERA_UNPLUG = 0,     // the interfaces go down
  H4_NOTIFY_CAMERA_DATA_STALL = 1, // no video packet for 200 ms while frames are wanted
  H4_NOTIFY_VIDEO_START = 2,
  H4_NOTIFY_VIDEO_STOP = 3,
  H4_NOTIFY_CAMERA_SLEEP = 4,      // the interfaces go down while the device is powered down
};

// Notification ids of Guid518Notify: button i (0-15) pressed is i, released 32 + i; then the lighting status.
constexpr uint32_t QDC518_BUTTON_COUNT = 16;
constexpr uint32_t Qdc518ButtonPressed(uint32_t button) { return button; }
constexpr uint32_t Qdc518ButtonReleased(uint32_t button) { return 32 + button; }
enum : uint32_t {
  QDC518_NOTIFY_LIGHTING_OK = 48,
  QDC518_NOTIFY_LIGHTING_DARK = 49,
  QDC518_NOTIFY_LIGHTING_BRIGHT = 50,
};

// Kinds of property value.
enum PropertyKind : uint32_t {
  PROPERTY_KIND_BINARY = 0,
  PROPERTY_KIND_BOOLEAN = 1,    // one byte, 0 or not 0
  PROPERTY_KIND_STRING = 2,     // fixed-size 8-bit text, zero-terminated
  PROPERTY_KIND_AMPLIFIER = 3,  // an AmplifierValue
};

// Width of a property or notification name, terminator and padding included.
constexpr uint32_t PROPERTY_NAME_SIZE = 32;

// The description of one catalogue property, as the debug interface hands it out.
struct PropertyDescriptor {
  GUID Set;
  uint32_t Id;
  uint32_t Size;      // value size in bytes
  uint32_t Kind;      // PropertyKind
  uint32_t ReadOnly;  // 1: neither persisted nor re-applied by the driver
  uint32_t InfoSize;  // size of the range block, 0 when the property has none
  char Name[PROPERTY_NAME_SIZE];
};
static_assert(sizeof(PropertyDescriptor) == 68 && offsetof(PropertyDescriptor, Id) == 16 &&
              offsetof(PropertyDescriptor, Size) == 20 && offsetof(PropertyDescriptor, Kind) == 24 &&
              offsetof(PropertyDescriptor, ReadOnly) == 28 && offsetof(PropertyDescriptor, InfoSize) == 32 &&
              offsetof(PropertyDescriptor, Name) == 36);

// The description of one catalogue notification.
struct NotificationDescriptor {
  GUID Set;
  uint32_t Id;
  uint8_t Zero[16];
  char Name[PROPERTY_NAME_SIZE];
};
static_assert(sizeof(NotificationDescriptor) == 68 && offsetof(NotificationDescriptor, Id) == 16 &&
              offsetof(NotificationDescriptor, Name) == 36);

// The range block of a processing-amplifier property (signed, inclusive).
struct PropertyRange {
  int32_t Minimum;
  int32_t Maximum;
  int32_t Step;
};
static_assert(sizeof(PropertyRange) == 12);

// The value of a processing-amplifier property; flags as the standard processing-amplifier flags.
struct AmplifierValue {
  int32_t Value;
  uint32_t Flags;
  uint32_t Capabilities;
};
static_assert(sizeof(AmplifierValue) == 12);
constexpr uint32_t AMPLIFIER_FLAGS_AUTO = 1;
constexpr uint32_t AMPLIFIER_FLAGS_MANUAL = 2;
