// The camera's property and notification catalogue and the property handlers with their register formulas.
// Tables are constant data; the handlers run at passive level under the property manager's locks, and the
// watchdog entry at dispatch level.
#include "camera_properties.h"

#include "camera_commands.h"
#include "device_extension.h"
#include "usb_layer.h"

// The stream descriptor moves the default size of the first video format range to the stored last image size;
// it refuses a size off the range's grid.
NTSTATUS StreamData_SetDefaultFormatSize(DeviceExtension* extension, ULONG width, ULONG height);

namespace {

// ---------------------------------------------------------------------------------------------------------------
// Defaults and the range block

constexpr UCHAR kZeroDefault[PROPERTY_NAME_SIZE] = {};
// 352 x 288 is also the larger native size of the 731 sensor family, see k731Native.
constexpr ULONG kLastSizeDefault[2] = {352, 288};
constexpr UCHAR kSensorRateCapsDefault = 7;
// The rates are powers of two, so the set is simply their bits or-ed together: 1 | 2 | 4 = 7. A
// new rate needs its bit here as well as a row in kRateSettings.
constexpr UCHAR kSensorRateCapabilities = 7;  // rates 1, 2 and 4
constexpr UCHAR kSensorRateDefault = 1;
constexpr UCHAR kMaximumAlternateDefault = 4;
constexpr UCHAR kCurrentAlternateDefault = 7;
// 5000 is the middle of the range 0..10000. The two trailing members are the flags in force and
// the flags supported: these controls are manual, while white balance below starts automatic and
// supports both.
constexpr AmplifierValue kAmplifierDefault = {5000, AMPLIFIER_FLAGS_MANUAL, AMPLIFIER_FLAGS_MANUAL};
constexpr AmplifierValue kWhitebalanceDefault = {5000, AMPLIFIER_FLAGS_AUTO,
                                                 AMPLIFIER_FLAGS_AUTO | AMPLIFIER_FLAGS_MANUAL};

// The same limits and step as mRangeAndStepVideoProcAmp further down. The property manager and the
// kernel-streaming clients must be told the same range, so change both together.
constexpr PropertyRange mWDMInfo10000 = {0, 10000, 100};

// ---------------------------------------------------------------------------------------------------------------
// The property rows, in catalogue order

constexpr ULONG kNo = 0;
constexpr ULONG kYes = 1;

// IsEqualGUID compares memory at run time and can't be used in a constant expression; H4Item needs
// this member-by-member version to search the catalogue while the tables are being built.
constexpr bool SameGuid(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return true;
}

// Builds one catalogue row at compile time. N is deduced from the name literal and counts its
// terminating zero, so a name of 31 characters has N = 32 and just fits, while a longer one stops
// the build.
template <size_t N>
constexpr CamDataPropertyRow Row(const GUID& set, ULONG id, ULONG size, PropertyKind kind, ULONG readOnly,
                                 const char (&name)[N], CAMERA_PROPERTY_HANDLER handler, const VOID* defaultValue) {
  static_assert(N <= PROPERTY_NAME_SIZE, "a property name is at most 31 characters");
  CamDataPropertyRow row{};
  row.Descriptor.Set = set;
  row.Descriptor.Id = id;
  row.Descriptor.Size = size;
  row.Descriptor.Kind = kind;
  row.Descriptor.ReadOnly = readOnly;
  // The kind alone decides whether a row has a range: an amplifier gets the shared 0..10000 block
  // and its size, and other kinds get size 0 and a null pointer. InfoSize and Info must stay in
  // step.
  const bool amplifier = kind == PROPERTY_KIND_AMPLIFIER;
  row.Descriptor.InfoSize = amplifier ? sizeof(PropertyRange) : 0;
  // The copy includes the terminating zero; the rest of the name is already zero because the row
  // was value-initialised.
  for (size_t i = 0; i < N; ++i) row.Descriptor.Name[i] = name[i];
  row.Info = amplifier ? &mWDMInfo10000 : nullptr;
  row.Handler = handler;
  // The row keeps the pointer, not a copy, so a default must have static storage and hold at least
  // Size bytes.
  row.Default = defaultValue;
  return row;
}

constexpr const GUID& H4 = PROPSETID_H4_PROPERTY_SET;
constexpr const GUID& S518 = PROPSETID_518_PROPERTY_SET;
constexpr const GUID& H4VFW = PROPSETID_H4VFW_PROPERTY_SET;
constexpr const GUID& WDM = PROPSETID_WDM_PROPERTY_SET;
constexpr const GUID& USB = PROPSETID_USB_PROPERTY_SET;

// The position of a row is the index that the CamData functions take and return, so moving a row
// renumbers the properties behind it. A null handler marks a row with no code of its own here. One
// row too many fails to compile, but a missing one would leave a zeroed row at the end, so change
// CAMDATA_PROPERTY_COUNT along with the rows.
constexpr CamDataPropertyRow mPropertyInfo[CAMDATA_PROPERTY_COUNT] = {
    Row(H4, H4_PROPERTY_FIRMWARE_VERSION, 2, PROPERTY_KIND_BINARY, kYes, "Firmware Version", CameraProperty_Firmware,
        kZeroDefault),
    Row(H4, H4_PROPERTY_SENSOR_TYPE, 2, PROPERTY_KIND_BINARY, kYes, "Sensor Type", CameraProperty_Sensor,
        kZeroDefault),
    Row(H4, H4_PROPERTY_CAMERA_NAME, 32, PROPERTY_KIND_STRING, kNo, "Camera Name", nullptr, kZeroDefault),
    Row(H4, H4_PROPERTY_LAST_IMAGE_SIZE, 8, PROPERTY_KIND_BINARY, kNo, "Last Image Size", CameraProperty_LastSize,
        kLastSizeDefault),
    Row(H4, H4_PROPERTY_IMAGE_FLIP, 1, PROPERTY_KIND_BOOLEAN, kNo, "Image Flip", CameraProperty_ImageFlip,
        kZeroDefault),
    Row(H4, H4_PROPERTY_IMAGE_MIRROR, 1, PROPERTY_KIND_BOOLEAN, kNo, "Image Mirror", CameraProperty_ImageMirror,
        kZeroDefault),
    Row(H4, H4_PROPERTY_NATIVE_SIZE_0, 8, PROPERTY_KIND_BINARY, kYes, "Native Image Size 0", CameraProperty_Native0,
        kZeroDefault),
    Row(H4, H4_PROPERTY_NATIVE_SIZE_1, 8, PROPERTY_KIND_BINARY, kYes, "Native Image Size 1", CameraProperty_Native1,
        kZeroDefault),
    Row(H4, H4_PROPERTY_SENSOR_RATE_CAPS, 1, PROPERTY_KIND_BINARY, kYes, "Sensor Frame Rate Capabilities",
        CameraProperty_SensorRateCaps, &kSensorRateCapsDefault),
    Row(H4, H4_PROPERTY_SENSOR_RATE, 1, PROPERTY_KIND_BINARY, kNo, "Sensor Frame Rate", CameraProperty_SensorRate,
        &kSensorRateDefault),
    Row(H4, H4_PROPERTY_BANDING_FILTER_50HZ, 1, PROPERTY_KIND_BOOLEAN, kNo, "50Hz Banding Filter",
        CameraProperty_Banding50, kZeroDefault),
    Row(S518, QDC518_PROPERTY_CAMERA_BUTTONS, 2, PROPERTY_KIND_BINARY, kYes, "Camera Buttons", CameraProperty_Buttons,
        kZeroDefault),
    Row(S518, QDC518_PROPERTY_ASIC_ID, 3, PROPERTY_KIND_BINARY, kYes, "ASIC ID", CameraProperty_ASICID,
        kZeroDefault),
    Row(H4VFW, H4VFW_PROPERTY_VFFOV_CONTROL, 1, PROPERTY_KIND_BINARY, kNo, "VFFOV Control", nullptr, kZeroDefault),
    Row(WDM, WDM_PROPERTY_BRIGHTNESS, 12, PROPERTY_KIND_AMPLIFIER, kNo, "Brightness", CameraProperty_Brightness,
        &kAmplifierDefault),
    Row(WDM, WDM_PROPERTY_CONTRAST, 12, PROPERTY_KIND_AMPLIFIER, kNo, "Contrast", CameraProperty_Contrast,
        &kAmplifierDefault),
    Row(WDM, WDM_PROPERTY_SATURATION, 12, PROPERTY_KIND_AMPLIFIER, kNo, "Saturation", CameraProperty_Saturation,
        &kAmplifierDefault),
    Row(WDM, WDM_PROPERTY_GAMMA, 12, PROPERTY_KIND_AMPLIFIER, kNo, "Gamma", CameraProperty_Gamma, &kAmplifierDefault),
    Row(WDM, WDM_PROPERTY_SHARPNESS, 12, PROPERTY_KIND_AMPLIFIER, kNo, "Sharpness", CameraProperty_Sharpness,
        &kAmplifierDefault),
    Row(WDM, WDM_PROPERTY_WHITEBALANCE, 12, PROPERTY_KIND_AMPLIFIER, kNo, "Whitebalance", CameraProperty_Whitebalance,
        &kWhitebalanceDefault),
    Row(USB, USB_PROPERTY_ALLOW_CORRUPT_DATA, 1, PROPERTY_KIND_BOOLEAN, kNo, "Allow Corrupt Data",
        CameraProperty_AllowCorrupt, kZeroDefault),
    Row(USB, USB_PROPERTY_MAXIMUM_ALTERNATE, 1, PROPERTY_KIND_BINARY, kNo, "Maximum Alternate", CameraProperty_MaxAlt,
        &kMaximumAlternateDefault),
    Row(USB, USB_PROPERTY_CURRENT_ALTERNATE, 1, PROPERTY_KIND_BINARY, kYes, "Current Alternate", CameraProperty_CurAlt,
        &kCurrentAlternateDefault),
    Row(USB, USB_PROPERTY_VP5_PATCH_NAME, 32, PROPERTY_KIND_STRING, kYes, "VP5 Patch Name", CameraProperty_VP5Patch,
        kZeroDefault),
};

// Runs at compile time through the assertion below, so a row that breaks a size rule stops the
// build. For a size of 12 the slot must hold (12 & ~7) + 8 = 16 bytes, and for the 32-byte strings
// 40 bytes.
constexpr bool RowsFitTheirSlots() {
  for (const CamDataPropertyRow& row : mPropertyInfo) {
    // A request may carry the size rounded up past the next multiple of 8; the slot must hold that too.
    if ((row.Descriptor.Size & ~7u) + 8 > PROPERTY_SLOT_SIZE) return false;
    // The shared zero default is PROPERTY_NAME_SIZE bytes long; a bigger row pointing at it would
    // have its default read past the end. Rows with a default of their own are not measured here.
    if (row.Descriptor.Size > sizeof(kZeroDefault) && row.Default == kZeroDefault) return false;
  }
  return true;
}
static_assert(RowsFitTheirSlots());

// ---------------------------------------------------------------------------------------------------------------
// The notification rows, in catalogue order

struct NotificationRun {
  const GUID* Set;
  ULONG FirstId;
  ULONG Count;
  const char* Name;  // with '@' where the letter A + (id - FirstId) goes
};

// The order of the runs, and of the ids inside a run, fixes the notification index. The button
// runs are the ones with a placeholder: with i = 2 "Button @ Pressed" becomes "Button C Pressed".
constexpr NotificationRun kNotificationRuns[] = {
    {&GuidH4Notify, H4_NOTIFY_CAMERA_UNPLUG, 1, "Camera Unplug"},
    {&GuidH4Notify, H4_NOTIFY_CAMERA_DATA_STALL, 1, "Camera Data Stall"},
    {&GuidH4Notify, H4_NOTIFY_VIDEO_START, 1, "Video Start"},
    {&GuidH4Notify, H4_NOTIFY_VIDEO_STOP, 1, "Video Stop"},
    {&GuidH4Notify, H4_NOTIFY_CAMERA_SLEEP, 1, "Camera Sleep"},
    {&Guid518Notify, Qdc518ButtonPressed(0), QDC518_BUTTON_COUNT, "Button @ Pressed"},
    {&Guid518Notify, Qdc518ButtonReleased(0), QDC518_BUTTON_COUNT, "Button @ Released"},
    {&Guid518Notify, QDC518_NOTIFY_LIGHTING_OK, 1, "Lighting Conditions OK"},
    {&Guid518Notify, QDC518_NOTIFY_LIGHTING_BRIGHT, 1, "Lighting Conditions Bright"},
    {&Guid518Notify, QDC518_NOTIFY_LIGHTING_DARK, 1, "Lighting Conditions Dark"},
};

// A function can't return a bare array, so the rows are wrapped in a struct that
// BuildNotifications can fill and return.
struct NotificationTable {
  NotificationDescriptor Rows[CAMDATA_NOTIFICATION_COUNT];
};

// Expands the runs into the flat table. The index runs on across the runs, so the rows of one run
// directly follow those of the run before.
constexpr NotificationTable BuildNotifications() {
  NotificationTable table{};
  ULONG index = 0;
  for (const NotificationRun& run : kNotificationRuns) {
    for (ULONG i = 0; i < run.Count; ++i, ++index) {
      NotificationDescriptor& row = table.Rows[index];
      row.Set = *run.Set;
      row.Id = run.FirstId + i;
      // The copy stops one character short of the name field, and the table starts out zeroed, so
      // even a name that had to be cut still ends with a zero.
      for (ULONG c = 0; run.Name[c] != '\0' && c + 1 < PROPERTY_NAME_SIZE; ++c)
        row.Name[c] = run.Name[c] == '@' ? static_cast<char>('A' + i) : run.Name[c];
    }
  }
  return table;
}

// Adds up the run lengths so that the assertion can compare them with the table size. With too few
// entries BuildNotifications would leave zeroed rows at the end without an error; a change to the
// runs or to the button count must be matched in CAMDATA_NOTIFICATION_COUNT.
constexpr ULONG CountNotifications() {
  ULONG count = 0;
  for (const NotificationRun& run : kNotificationRuns) count += run.Count;
  return count;
}
static_assert(CountNotifications() == CAMDATA_NOTIFICATION_COUNT);

constexpr NotificationTable mNotificationInfo = BuildNotifications();

// ---------------------------------------------------------------------------------------------------------------
// Kernel-streaming property tables of the video pin

constexpr KSPROPERTY_STEPPING_LONG mRangeAndStepVideoProcAmp = {100, 0, {{{0, 10000}}}};
// Must agree with the value in kAmplifierDefault and kWhitebalanceDefault, since both describe the
// default of the same controls.
constexpr LONG mDefaultVideoProcAmp = 5000;

// Two member lists for one property: the allowed range with its step, and the default value, which
// the flag on the second entry marks as such.
constexpr KSPROPERTY_MEMBERSLIST kVideoProcAmpMembers[] = {
    {{KSPROPERTY_MEMBER_RANGES, sizeof(KSPROPERTY_STEPPING_LONG), 1, 0}, &mRangeAndStepVideoProcAmp},
    {{KSPROPERTY_MEMBER_VALUES, sizeof(LONG), 1, KSPROPERTY_MEMBER_FLAG_DEFAULT}, &mDefaultVideoProcAmp},
};

// VT_I4 announces the value as a signed 32-bit integer, which is how AmplifierOf reads it. The
// member count is taken from the array, so adding a member needs no change here.
constexpr KSPROPERTY_VALUES mValuesVideoProcAmp = {
    {KSPROPTYPESETID_General, VT_I4, 0}, sizeof(kVideoProcAmpMembers) / sizeof(kVideoProcAmpMembers[0]),
    kVideoProcAmpMembers};

// Announces both get and set for the item, even where the catalogue row is read-only; that
// distinction is kept in Descriptor.ReadOnly.
constexpr KSPROPERTY_ITEM Item(ULONG id, ULONG minProperty, ULONG minData, const KSPROPERTY_VALUES* values,
                               ULONG serializedSize) {
  return KSPROPERTY_ITEM{.PropertyId = id,
                         .GetSupported = TRUE,
                         .MinProperty = minProperty,
                         .MinData = minData,
                         .SetSupported = TRUE,
                         .Values = values,
                         .RelationsCount = 0,
                         .Relations = nullptr,
                         .SupportHandler = nullptr,
                         .SerializedSize = serializedSize};
}

// The structure starts with the property header and continues with value, flags and capabilities.
// It serves as both request and answer, hence its use for both minimum sizes.
constexpr ULONG kVideoProcAmpSize = sizeof(KSPROPERTY_VIDEOPROCAMP_S);

// The serialised size of 4 covers just the 32-bit value, not the whole structure.
constexpr KSPROPERTY_ITEM mVideoCaptureProperties[] = {
    Item(KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, kVideoProcAmpSize, kVideoProcAmpSize, &mValuesVideoProcAmp, 4),
    Item(KSPROPERTY_VIDEOPROCAMP_CONTRAST, kVideoProcAmpSize, kVideoProcAmpSize, &mValuesVideoProcAmp, 4),
    Item(KSPROPERTY_VIDEOPROCAMP_SATURATION, kVideoProcAmpSize, kVideoProcAmpSize, &mValuesVideoProcAmp, 4),
    Item(KSPROPERTY_VIDEOPROCAMP_SHARPNESS, kVideoProcAmpSize, kVideoProcAmpSize, &mValuesVideoProcAmp, 4),
    Item(KSPROPERTY_VIDEOPROCAMP_GAMMA, kVideoProcAmpSize, kVideoProcAmpSize, &mValuesVideoProcAmp, 4),
    Item(KSPROPERTY_VIDEOPROCAMP_WHITEBALANCE, kVideoProcAmpSize, kVideoProcAmpSize, &mValuesVideoProcAmp, 4),
};

// An item of the H4 set announces the value size of its catalogue row, so that a client sizing its buffer by
// MinData meets the property manager's length rule; ids without a row keep the size given here.
constexpr KSPROPERTY_ITEM H4Item(ULONG id, ULONG sizeWithoutRow) {
  // Starts from the fallback, and a catalogue row with the same set and id overrides it. The size
  // arguments in the table below therefore matter only for ids that have no row.
  ULONG size = sizeWithoutRow;
  for (const CamDataPropertyRow& row : mPropertyInfo)
    if (SameGuid(row.Descriptor.Set, PROPSETID_H4_PROPERTY_SET) && row.Descriptor.Id == id) size = row.Descriptor.Size;
  // One size serves as minimum for the property and for the data. No value list is attached, so a
  // client learns no range or default from these items.
  return Item(id, size, size, nullptr, 4);
}

// Ids 0 to 9 stand at the positions of the same number; after them the table jumps to 14 and 15,
// so a position can't be used as an id in general.
constexpr KSPROPERTY_ITEM mH4GenericCustomProperties[] = {
    H4Item(0, 2), H4Item(1, 2), H4Item(2, 32), H4Item(3, 1), H4Item(4, 1),  H4Item(5, 1),
    H4Item(6, 1), H4Item(7, 8), H4Item(8, 1),  H4Item(9, 1), H4Item(14, 4), H4Item(15, 4),
};
// Positions 7 and 5 are ids 7 and 5. The check on id 5 proves little about the lookup, as its
// fallback is 1 too, but it fixes the sizes clients see.
static_assert(mH4GenericCustomProperties[7].MinData == 8 && mH4GenericCustomProperties[5].MinData == 1);

constexpr KSPROPERTY_ITEM mTR3CustomProperties[] = {
    Item(0, 40, 40, nullptr, 0),
    Item(1, 40, 40, nullptr, 0),
};

// Takes the array by reference, so passing a pointer by mistake fails to compile instead of giving
// a wrong count.
template <size_t N>
constexpr ULONG CountOf(const KSPROPERTY_ITEM (&)[N]) {
  return N;
}

// The zero and null at the end of each set mean that no fast I/O table is offered. The item counts
// follow the arrays by themselves.
constexpr KSPROPERTY_SET mVideoCapturePropertyTable[CAMDATA_VIDEO_PROPERTY_SET_COUNT] = {
    {&PROPSETID_VIDCAP_VIDEOPROCAMP, CountOf(mVideoCaptureProperties), mVideoCaptureProperties, 0, nullptr},
    {&PROPSETID_H4_PROPERTY_SET, CountOf(mH4GenericCustomProperties), mH4GenericCustomProperties, 0, nullptr},
    {&PROPSETID_518_PROPERTY_SET, CountOf(mTR3CustomProperties), mTR3CustomProperties, 0, nullptr},
};

// ---------------------------------------------------------------------------------------------------------------
// Register access shared by the handlers

constexpr LONGLONG kRateChangeSettle100ns = -1000000;  // 100 ms

// Set through CameraProperty_SetActive. Handlers that program registers on a write test it first,
// so a write to a closed camera ends with the stored value or a refusal. Some reads, such as the
// sensor type and the patch name, go to the camera without asking.
bool Active(DeviceExtension* extension) { return extension->Camera.PropertiesActive != 0; }

// The byte is cleared first, so that a read which fails without delivering anything leaves 0 and
// not an old value.
NTSTATUS ReadRegister(DeviceExtension* extension, UCHAR bank, UCHAR reg, PUCHAR value) {
  *value = 0;
  return CameraAccess_ReadBlock(extension, bank, reg, 1, value);
}

// The address of the parameter is handed on, so the block write has to be finished with it by the
// time it returns.
NTSTATUS WriteRegister(DeviceExtension* extension, UCHAR bank, UCHAR reg, UCHAR value) {
  return CameraAccess_WriteBlock(extension, bank, reg, 1, &value);
}

// Wraps a single register in the list form that CameraAccess_WriteMask takes; the count of 1 must
// match the one entry on the stack.
NTSTATUS WriteMask(DeviceExtension* extension, UCHAR bank, UCHAR reg, UCHAR andMask, UCHAR orMask) {
  const CameraRegisterMask entry = {reg, andMask, orMask};
  return CameraAccess_WriteMask(extension, bank, 1, &entry);
}

// The common answer: a read copies the stored value out; a write stores the data.
VOID CopyValue(PUCHAR slot, PUCHAR data, ULONG size, ULONG isGet) {
  // Both buffers must hold size bytes. The direction is named from the client's side: a get fills
  // data, a set fills the slot.
  if (isGet)
    RtlCopyMemory(data, slot, size);
  else
    RtlCopyMemory(slot, data, size);
}

// Copied bytewise because the value sits in a plain byte buffer whose alignment is not known here.
LONG AmplifierOf(const UCHAR* value) {
  LONG v;
  RtlCopyMemory(&v, value, sizeof(v));
  return v;
}

// Writes two u32 into a value.
VOID PutSize(PUCHAR data, ULONG width, ULONG height) {
  // Width comes first, then height, 8 bytes in all; data needs no particular alignment.
  const ULONG size[2] = {width, height};
  RtlCopyMemory(data, size, sizeof(size));
}

// ---------------------------------------------------------------------------------------------------------------
// Processing-amplifier rows: a write stores the value only (flags and capabilities keep their defaults) and, while
// the camera is open, programs one register with the value scaled to it.

struct AmplifierControl {
  // Pairs a register with the function that turns 0..10000 into its byte, so that Amplifier can
  // serve five controls with the same code.
  UCHAR Register;  // video-processor bank
  UCHAR (*Scale)(LONG value);
};

// Two slopes that meet in the middle: 5000 gives 70, the lower half spans 0..70 and the upper half
// 70..210. For 7500 the first step gives 105 and the second 2 * 105 - 70 = 140. A result of 0 is
// raised to 1, so the register is not programmed with 0.
UCHAR BrightnessScale(LONG v) {
  UCHAR b = static_cast<UCHAR>(v * 140 / 10000);
  if (b > 70) b = static_cast<UCHAR>(2 * b - 70);
  return b == 0 ? 1 : b;
}

// The lower half is steepened by 149/128 and the upper half is lifted by a fifth of its distance
// to 255. 5000 gives g = 127 and 127 * 149 / 128 = 147; 5001 also gives g = 127 but 127 + 128 / 5
// = 152, a small step; 10000 ends at 255. The split keeps the first formula from passing 255.
UCHAR ContrastScale(LONG v) {
  const LONG g = v * 255 / 10000;
  return static_cast<UCHAR>(v >= 5001 ? g + (255 - g) / 5 : g * 149 / 128);
}

// This and the next two are straight scalings with the fraction cut off: 5000 gives 127 for
// saturation, 40 for sharpness and 15 for gamma. They rely on 0..10000, since the cast to a byte
// would wrap a larger result.
UCHAR SaturationScale(LONG v) { return static_cast<UCHAR>(v * 255 / 10000); }
UCHAR SharpnessScale(LONG v) { return static_cast<UCHAR>(v * 80 / 10000); }
UCHAR GammaScale(LONG v) { return static_cast<UCHAR>(v * 31 / 10000); }

constexpr AmplifierControl kBrightness = {0x23, BrightnessScale};
constexpr AmplifierControl kContrast = {0x3E, ContrastScale};
constexpr AmplifierControl kSaturation = {0x40, SaturationScale};
constexpr AmplifierControl kSharpness = {0x37, SharpnessScale};
constexpr AmplifierControl kGamma = {0x36, GammaScale};

// Stores the 32-bit value of an amplifier write; reads answer the whole stored record.
VOID StoreAmplifier(PUCHAR slot, PUCHAR data, ULONG size, ULONG isGet) {
  // A write touches bytes 0 to 3 of the slot and leaves the flags and capabilities behind them
  // alone. What a client sends in those fields must therefore be taken from data, as the white
  // balance handler does.
  if (isGet)
    RtlCopyMemory(data, slot, size);
  else
    RtlCopyMemory(slot, data, sizeof(LONG));
}

// The common path of five amplifier handlers. The value is stored before the register is written,
// so the slot has it even when the camera is closed or the register write fails; in the latter
// case the caller gets the failure.
NTSTATUS Amplifier(DeviceExtension* extension, PUCHAR slot, PUCHAR data, ULONG size, ULONG isGet,
                   const AmplifierControl& control) {
  StoreAmplifier(slot, data, size, isGet);
  if (isGet || !Active(extension)) return STATUS_SUCCESS;
  return WriteRegister(extension, CAMERAACCESS_VP, control.Register, control.Scale(AmplifierOf(data)));
}

// Manual white balance gains (VP 0x41, 0x42, 0x43) by value / 1500.
constexpr UCHAR kWhitebalanceGains[7][3] = {
    {0x00, 0x1A, 0x67}, {0x00, 0x0D, 0x46}, {0x00, 0x00, 0x27}, {0x0D, 0x00, 0x1A},
    {0x1A, 0x00, 0x0D}, {0x43, 0x0D, 0x06}, {0x6D, 0x1A, 0x00},
};

// ---------------------------------------------------------------------------------------------------------------
// Orientation rows: one bit of VP 0x15 each.

NTSTATUS Orientation(DeviceExtension* extension, PUCHAR slot, PUCHAR data, ULONG size, ULONG isGet, UCHAR bit) {
  // Stored first, so a closed camera still remembers the wish and the request succeeds.
  CopyValue(slot, data, size, isGet);
  if (isGet || !Active(extension)) return STATUS_SUCCESS;
  UCHAR value = 0;
  // Flip (0x40) and mirror (0x04) share this register with other bits, so it is read, changed in
  // one bit and written back. If the read fails nothing is written, as the remaining bits would be
  // unknown.
  NTSTATUS status = ReadRegister(extension, CAMERAACCESS_VP, 0x15, &value);
  if (status != STATUS_SUCCESS) return status;
  // A non-zero byte counts as on. With 0x44 in the register, switching flip off writes 0x04 and
  // mirror stays on.
  value = data[0] != 0 ? static_cast<UCHAR>(value | bit) : static_cast<UCHAR>(value & ~bit);
  return WriteRegister(extension, CAMERAACCESS_VP, 0x15, value);
}

// ---------------------------------------------------------------------------------------------------------------
// Native sizes by sensor family.

struct NativeSizes {
  // Widths and heights are kept in separate pairs, so index 0 of both is the full size and index 1
  // half of it: {{352, 176}, {288, 144}} means 352 x 288 and 176 x 144.
  ULONG Width[2];
  ULONG Height[2];
};
constexpr NativeSizes k731Native = {{352, 176}, {288, 144}};
constexpr NativeSizes k952Native = {{640, 320}, {480, 240}};

// Maps the sensor type code to its family. An unknown type gives null, which Native turns into a
// failure. A new sensor type also has to be added to CameraProperty_Sensor, which lists the same
// codes.
const NativeSizes* NativeSizesOf(UCHAR sensorType) {
  switch (sensorType) {
    case 1:
    case 2:
    case 4:
      return &k731Native;
    case 16:
    case 32:
      return &k952Native;
    default:
      return nullptr;
  }
}

// Works from the sensor type kept in the extension, so no register is read and the camera need not
// be active. The index must be 0 or 1, and data is left alone when the type is unknown.
NTSTATUS Native(DeviceExtension* extension, PUCHAR data, ULONG which) {
  const NativeSizes* sizes = NativeSizesOf(extension->Camera.SensorType);
  if (sizes == nullptr) return STATUS_UNSUCCESSFUL;
  PutSize(data, sizes->Width[which], sizes->Height[which]);
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------------------------
// Sensor frame rate: the sensor clock divided by 1, 2 or 4, set through the ASIC clock dividers.

struct ClockTriple {
  // Three consecutive registers, read and written as one block. As a struct member the array can
  // be copied and keeps its size, so sizeof gives the transfer length.
  UCHAR Value[3];  // ASIC 0x19, 0x1A, 0x1B
};

// What one rate needs for either sensor family. The 731 family has two timing variants, and a
// change of rate stays within the variant in use.
struct RateSetting {
  UCHAR Rate;
  ClockTriple Clocks731;
  ClockTriple Clocks952;
  UCHAR Timing731Low;   // VP 0x14 on the 731 family when its current value is 1, 4 or 16
  UCHAR Timing731High;  // VP 0x14 on the 731 family otherwise
  UCHAR Timing952;      // VP 0x14 on the 952 family
};

// Each divider plus one grows in proportion to the rate: 5, 11 and 23 stand for 6, 12 and 24, and
// 1, 3 and 7 for 2, 4 and 8. The six triples differ from one another, which lets RateOfClocks
// recognise a rate without knowing the family.
constexpr RateSetting kRateSettings[] = {
    {1, {{5, 2, 2}}, {{1, 0, 1}}, 0x10, 0x20, 0x20},
    {2, {{11, 5, 5}}, {{3, 1, 3}}, 4, 8, 8},
    {4, {{23, 11, 11}}, {{7, 3, 7}}, 1, 2, 2},
};

// Exact matches only: a request for rate 3 gives null and is refused by WriteSensorRate.
const RateSetting* RateSettingOf(UCHAR rate) {
  for (const RateSetting& setting : kRateSettings)
    if (setting.Rate == rate) return &setting;
  return nullptr;
}

// The rate the clock dividers give; 0 when they match no rate.
UCHAR RateOfClocks(const UCHAR clocks[3]) {
  // Compares with the triples of both families, so {11, 5, 5} and {3, 1, 3} both answer 2.
  for (const RateSetting& setting : kRateSettings)
    if (RtlEqualMemory(clocks, setting.Clocks731.Value, 3) || RtlEqualMemory(clocks, setting.Clocks952.Value, 3))
      return setting.Rate;
  return 0;
}

NTSTATUS ReadSensorRate(DeviceExtension* extension, PUCHAR slot, PUCHAR data, ULONG size) {
  if (!Active(extension)) return STATUS_SUCCESS;  // the caller's value stays as it was
  UCHAR clocks[3] = {};
  // The rate is taken from the dividers themselves and not from the slot, so the answer is what
  // the camera is set to.
  const NTSTATUS status = CameraAccess_ReadBlock(extension, CAMERAACCESS_ASIC, 0x19, sizeof(clocks), clocks);
  if (status != STATUS_SUCCESS) {
    // The last stored rate is supplied as an answer, yet the failure is still returned.
    RtlCopyMemory(data, slot, size);
    return status;
  }
  // Becomes 0 when the dividers hold none of the known triples, which still counts as success.
  data[0] = RateOfClocks(clocks);
  return STATUS_SUCCESS;
}

NTSTATUS WriteSensorRate(DeviceExtension* extension, PUCHAR slot, PUCHAR data, ULONG size) {
  if (!Active(extension)) return STATUS_UNSUCCESSFUL;  // nothing stored
  UCHAR timing[2] = {};                                // VP 0x13 (family), VP 0x14 (timing)
  // Both registers are fetched in one block: the family selects the set of clocks, and the present
  // timing selects the variant within the 731 family.
  NTSTATUS status = CameraAccess_ReadBlock(extension, CAMERAACCESS_VP, 0x13, sizeof(timing), timing);
  // From here on the slot holds the requested rate whatever follows, so it doesn't show that the
  // camera runs at it; a read through ReadSensorRate asks the dividers.
  RtlCopyMemory(slot, data, size);
  if (status != STATUS_SUCCESS) return status;

  const RateSetting* setting = RateSettingOf(data[0]);
  if (setting == nullptr) return STATUS_UNSUCCESSFUL;
  // These family codes are not the sensor types of NativeSizesOf: here the 952 family is 8 or
  // 0x20, there it is 16 or 32. The two sets must not be mixed.
  const UCHAR family = timing[0];
  const UCHAR current = timing[1];
  const ClockTriple* clocks;
  UCHAR newTiming;
  if (family == 1 || family == 2) {
    clocks = &setting->Clocks731;
    // 1, 4 and 16 are just the low timings of the three rates, so this asks whether the low
    // variant is in use. Going to rate 4 from timing 4 gives 1, from timing 8 it gives 2.
    newTiming = (current == 1 || current == 4 || current == 16) ? setting->Timing731Low : setting->Timing731High;
  } else if (family == 8 || family == 0x20) {
    clocks = &setting->Clocks952;
    newTiming = setting->Timing952;
  } else {
    // Refused before the clocks are touched, so an unknown family leaves the camera running as it
    // was.
    return STATUS_UNSUCCESSFUL;
  }

  // Clocks stopped (power mode bit 7 clear, VP 0x25 bit 7 held) while timing and dividers change.
  UCHAR power = 0;
  // The old power byte is kept for the last step. Each later step runs only if the one before
  // succeeded, and the first failure is the status returned.
  status = ReadRegister(extension, CAMERAACCESS_ASIC, 0x01, &power);
  if (status == STATUS_SUCCESS) status = WriteRegister(extension, CAMERAACCESS_ASIC, 0x01, power & 0x7F);
  if (status == STATUS_SUCCESS) status = WriteMask(extension, CAMERAACCESS_VP, 0x25, 0x00, 0x80);
  if (status == STATUS_SUCCESS) {
    LARGE_INTEGER settle;
    settle.QuadPart = kRateChangeSettle100ns;
    // A negative interval is relative, so the thread sleeps 100 ms between stopping the clocks and
    // changing the timing. Sleeping is one reason this handler must run at passive level.
    KeDelayExecutionThread(KernelMode, FALSE, &settle);
    status = WriteRegister(extension, CAMERAACCESS_VP, 0x14, newTiming);
  }
  // VP 0x25 bit 7 is released once the new timing is in place, but the ASIC clocks stay stopped
  // until the dividers have been written too.
  if (status == STATUS_SUCCESS) status = WriteMask(extension, CAMERAACCESS_VP, 0x25, 0x7F, 0x00);
  if (status == STATUS_SUCCESS)
    status = CameraAccess_WriteBlock(extension, CAMERAACCESS_ASIC, 0x19, sizeof(clocks->Value), clocks->Value);
  // A pulse: bit 7 goes up in this write and down in the next, which also sets bit 6 again when
  // the camera is marked as FPGA. It comes after the new dividers and before the clocks restart.
  if (status == STATUS_SUCCESS) status = WriteRegister(extension, CAMERAACCESS_ASIC, 0xC1, 0x80);
  if (status == STATUS_SUCCESS)
    status = WriteRegister(extension, CAMERAACCESS_ASIC, 0xC1, extension->Camera.FPGA != 0 ? 0x40 : 0x00);
  // Restores the saved power byte with bit 7 set, whether or not it was set before: 0x83 was
  // stopped as 0x03 and returns to 0x83.
  if (status == STATUS_SUCCESS) status = WriteRegister(extension, CAMERAACCESS_ASIC, 0x01, power | 0x80);
  return status;
}

// With the terminating zero this fills the 32 bytes of the patch name row exactly.
constexpr ULONG kPatchNameCharacters = 31;
// The upper limit that CameraProperty_MaxAlt enforces on the stored alternate.
constexpr UCHAR kMaximumAlternate = 7;

}  // namespace

// -------------------------------------------------------------------------------------------------------------------
// Table access

ULONG CamData_GetPropertyCount() { return CAMDATA_PROPERTY_COUNT; }

// Set and id together name a property, since different sets may use the same id. The index is
// optional and is left unwritten when nothing matches, so test the result before using it.
BOOLEAN CamData_GetPropertyIndex(const GUID* set, ULONG id, PULONG index) {
  if (set == NULL) return FALSE;
  for (ULONG i = 0; i < CAMDATA_PROPERTY_COUNT; ++i) {
    if (mPropertyInfo[i].Descriptor.Id == id && IsEqualGUID(mPropertyInfo[i].Descriptor.Set, *set)) {
      if (index != NULL) *index = i;
      return TRUE;
    }
  }
  return FALSE;
}

// The pointer leads into the constant table, so it needs no freeing and must not be written
// through.
const PropertyDescriptor* CamData_GetPropertyDescriptor(ULONG index) {
  return index < CAMDATA_PROPERTY_COUNT ? &mPropertyInfo[index].Descriptor : NULL;
}

// NULL has two meanings: the index is past the end, or the row is not an amplifier and has no
// range.
const PropertyRange* CamData_GetPropertyInfo(ULONG index) {
  return index < CAMDATA_PROPERTY_COUNT ? mPropertyInfo[index].Info : NULL;
}

// The size is that of the row, not of the memory behind the pointer: a 2-byte row shares the
// longer zero default, so copy just size bytes. For an index past the end, size is not written.
const VOID* CamData_GetPropertyDefault(ULONG index, PULONG size) {
  if (index >= CAMDATA_PROPERTY_COUNT) return NULL;
  if (size != NULL) *size = mPropertyInfo[index].Descriptor.Size;
  return mPropertyInfo[index].Default;
}

// NULL is also the answer for a valid row without a handler, such as "Camera Name", so it doesn't
// by itself mean a bad index.
CAMERA_PROPERTY_HANDLER CamData_GetPropertyFunction(ULONG index) {
  return index < CAMDATA_PROPERTY_COUNT ? mPropertyInfo[index].Handler : NULL;
}

// Goes with the table pointer below; the pointer carries no length of its own.
ULONG CamData_GetVideoCapturePropertyTableCount() { return CAMDATA_VIDEO_PROPERTY_SET_COUNT; }

const KSPROPERTY_SET* CamData_GetVideoCapturePropertyTablePtr() { return mVideoCapturePropertyTable; }

// Follows the same rules as CamData_GetPropertyIndex: both set and id must match, and the index is
// written only on a match.
BOOLEAN CamData_GetNotificationIndex(const GUID* set, ULONG id, PULONG index) {
  if (set == NULL) return FALSE;
  for (ULONG i = 0; i < CAMDATA_NOTIFICATION_COUNT; ++i) {
    if (mNotificationInfo.Rows[i].Id == id && IsEqualGUID(mNotificationInfo.Rows[i].Set, *set)) {
      if (index != NULL) *index = i;
      return TRUE;
    }
  }
  return FALSE;
}

const NotificationDescriptor* CamData_GetNotificationDescriptor(ULONG index) {
  return index < CAMDATA_NOTIFICATION_COUNT ? &mNotificationInfo.Rows[index] : NULL;
}

// -------------------------------------------------------------------------------------------------------------------
// Entries of the camera device

VOID CameraProperty_Initialise(DeviceExtension* extension, CAMERA_RESTART_FUNCTION restartFunction) {
  // Has to be installed before the properties become active; until then an active write of the
  // maximum alternate answers STATUS_DEVICE_NOT_READY.
  extension->Camera.RestartFunction = restartFunction;
}

VOID CameraProperty_SetActive(DeviceExtension* extension, ULONG active) {
  // The handlers that look at this flag do so once per request, so a change takes effect with the
  // next one.
  extension->Camera.PropertiesActive = active;
}

NTSTATUS CameraProperty_DXPropertyRequest(DeviceExtension* extension, const KSPROPERTY* property, ULONG id,
                                          PVOID buffer, ULONG inSize, ULONG outSize, ULONG isSet) {
  (void)extension;
  (void)property;
  (void)id;
  (void)buffer;
  (void)inSize;
  (void)outSize;
  (void)isSet;
  return STATUS_SUCCESS;
}

VOID CameraProperty_WatchdogTimer(DeviceExtension* extension, ULONG driverTime) {
  (void)extension;
  (void)driverTime;
}

// -------------------------------------------------------------------------------------------------------------------
// Handlers

NTSTATUS CameraProperty_Firmware(DeviceExtension* extension, PUCHAR slot, PUCHAR data, ULONG size, ULONG isGet) {
  (void)slot;
  (void)size;
  (void)isGet;
  // Answers from the camera description already held in the extension, without access to the
  // camera. With no description there is no version to give, and data is not touched.
  const CameraInfo* info = extension->Camera.Info;
  if (info == NULL) return STATUS_DEVICE_NOT_READY;
  data[0] = info->FirmwareVersion[0];
  data[1] = info->FirmwareVersion[1];
  return STATUS_SUCCESS;
}

NTSTATUS CameraProperty_Sensor(DeviceExtension* extension, PUCHAR slot, PUCHAR data, ULONG size, ULONG isGet) {
  (void)slot;
  (void)size;
  (void)isGet;
  UCHAR sensor[2] = {};  // type, variant
  // Type and variant are two consecutive registers, 0x06 and 0x07. On a failed read the caller's
  // data stays unchanged.
  const NTSTATUS status = CameraAccess_ReadBlock(extension, CAMERAACCESS_VP, 0x06, sizeof(sensor), sensor);
  if (status != STATUS_SUCCESS) return status;
  // Known types are passed on with their variant, and 0 is reported as two zeros with the variant
  // dropped. Other codes, 8 for example, become 0xFF 0xFF; the status is success even then, so
  // clients must look at the value.
  switch (sensor[0]) {
    case 1:
    case 2:
    case 4:
    case 16:
    case 32:
      data[0] = sensor[0];
      data[1] = sensor[1];
      break;
    case 0:
      data[0] = data[1] = 0;
      break;
    default:
      data[0] = data[1] = 0xFF;
      break;
  }
  return STATUS_SUCCESS;
}

NTSTATUS CameraProperty_LastSize(DeviceExtension* extension, PUCHAR slot, PUCHAR data, ULONG size, ULONG isGet) {
  // The slot is filled before the stream descriptor judges the size, so a refusal reaches the
  // caller through the status alone.
  CopyValue(slot, data, size, isGet);
  if (isGet) return STATUS_SUCCESS;
  ULONG wanted[2];
  // Eight bytes, width before height, in the layout that PutSize writes.
  RtlCopyMemory(wanted, data, sizeof(wanted));
  return StreamData_SetDefaultFormatSize(extension, wanted[0], wanted[1]);
}

NTSTATUS CameraProperty_ImageFlip(DeviceExtension* extension, PUCHAR slot, PUCHAR data, ULONG size, ULONG isGet) {
  return Orientation(extension, slot, data, size, isGet, 0x40);
}

NTSTATUS CameraProperty_ImageMirror(DeviceExtension* extension, PUCHAR slot, PUCHAR data, ULONG size, ULONG isGet) {
  return Orientation(extension, slot, data, size, isGet, 0x04);
}

NTSTATUS CameraProperty_Native0(DeviceExtension* extension, PUCHAR slot, PUCHAR data, ULONG size, ULONG isGet) {
  (void)slot;
  (void)size;
  (void)isGet;
  return Native(extension, data, 0);
}

NTSTATUS CameraProperty_Native1(DeviceExtension* extension, PUCHAR slot, PUCHAR data, ULONG size, ULONG isGet) {
  (void)slot;
  (void)size;
  (void)isGet;
  return Native(extension, data, 1);
}

NTSTATUS CameraProperty_SensorRateCaps(DeviceExtension* extension, PUCHAR slot, PUCHAR data, ULONG size,
                                       ULONG isGet) {
  (void)slot;
  (void)size;
  // The slot plays no part in either direction. A write puts 1 into the caller's data, and a read
  // while the camera is closed leaves data as the caller prepared it.
  if (!isGet)
    data[0] = 1;
  else if (Active(extension))
    data[0] = kSensorRateCapabilities;
  return STATUS_SUCCESS;
}

NTSTATUS CameraProperty_SensorRate(DeviceExtension* extension, PUCHAR slot, PUCHAR data, ULONG size, ULONG isGet) {
  return isGet ? ReadSensorRate(extension, slot, data, size) : WriteSensorRate(extension, slot, data, size);
}

NTSTATUS CameraProperty_Banding50(DeviceExtension* extension, PUCHAR slot, PUCHAR data, ULONG size, ULONG isGet) {
  (void)extension;
  // The setting is merely stored; this handler programs no register.
  CopyValue(slot, data, size, isGet);
  return STATUS_SUCCESS;
}

NTSTATUS CameraProperty_Buttons(DeviceExtension* extension, PUCHAR slot, PUCHAR data, ULONG size, ULONG isGet) {
  (void)slot;
  (void)size;
  (void)isGet;
  // A closed camera reports no buttons, whatever state was last recorded, so a button can't appear
  // held after the camera is gone.
  const USHORT state = Active(extension) ? extension->Camera.ButtonState : 0;
  RtlCopyMemory(data, &state, sizeof(state));
  return STATUS_SUCCESS;
}

NTSTATUS CameraProperty_ASICID(DeviceExtension* extension, PUCHAR slot, PUCHAR data, ULONG size, ULONG isGet) {
  (void)slot;
  (void)size;
  (void)isGet;
  // Registers 0x02 to 0x04 are read straight into the caller's buffer, which must hold the row's 3
  // bytes.
  CameraAccess_ReadBlock(extension, CAMERAACCESS_ASIC, 0x02, 3, data);
  return STATUS_SUCCESS;
}

NTSTATUS CameraProperty_Brightness(DeviceExtension* extension, PUCHAR slot, PUCHAR data, ULONG size, ULONG isGet) {
  return Amplifier(extension, slot, data, size, isGet, kBrightness);
}

NTSTATUS CameraProperty_Contrast(DeviceExtension* extension, PUCHAR slot, PUCHAR data, ULONG size, ULONG isGet) {
  return Amplifier(extension, slot, data, size, isGet, kContrast);
}

NTSTATUS CameraProperty_Saturation(DeviceExtension* extension, PUCHAR slot, PUCHAR data, ULONG size, ULONG isGet) {
  return Amplifier(extension, slot, data, size, isGet, kSaturation);
}

NTSTATUS CameraProperty_Gamma(DeviceExtension* extension, PUCHAR slot, PUCHAR data, ULONG size, ULONG isGet) {
  return Amplifier(extension, slot, data, size, isGet, kGamma);
}

NTSTATUS CameraProperty_Sharpness(DeviceExtension* extension, PUCHAR slot, PUCHAR data, ULONG size, ULONG isGet) {
  return Amplifier(extension, slot, data, size, isGet, kSharpness);
}

// White balance: automatic (VP 0x27 = 0) or manual (VP 0x27 = 1 and a row of gains), by the flags written.
NTSTATUS CameraProperty_Whitebalance(DeviceExtension* extension, PUCHAR slot, PUCHAR data, ULONG size,
                                     ULONG isGet) {
  // Stores the value but not the flags, so the choice of mode below exists only in data and in the
  // camera.
  StoreAmplifier(slot, data, size, isGet);
  if (isGet || !Active(extension)) return STATUS_SUCCESS;
  AmplifierValue written;
  RtlCopyMemory(&written, data, sizeof(written));
  // Automatic wins when both flags are set. The gains are not written then, although the value has
  // been stored.
  if (written.Flags & AMPLIFIER_FLAGS_AUTO) return WriteRegister(extension, CAMERAACCESS_VP, 0x27, 0);
  // With neither flag set the request changes just the stored value and still succeeds.
  if (!(written.Flags & AMPLIFIER_FLAGS_MANUAL)) return STATUS_SUCCESS;
  // The range check keeps the value within 0..10000, so the row is 0..6; anything else is refused here rather
  // than read past the table.
  const ULONG row = static_cast<ULONG>(written.Value) / 1500;
  if (written.Value < 0 || row >= sizeof(kWhitebalanceGains) / sizeof(kWhitebalanceGains[0]))
    return STATUS_UNSUCCESSFUL;
  // Manual mode is switched on first and the gains follow; if the switch fails, they are not sent.
  const NTSTATUS status = WriteRegister(extension, CAMERAACCESS_VP, 0x27, 1);
  if (status != STATUS_SUCCESS) return status;
  // The size is that of one row, 3 bytes, filling registers 0x41 to 0x43 in one block.
  return CameraAccess_WriteBlock(extension, CAMERAACCESS_VP, 0x41, sizeof(kWhitebalanceGains[row]),
                                 kWhitebalanceGains[row]);
}

NTSTATUS CameraProperty_AllowCorrupt(DeviceExtension* extension, PUCHAR slot, PUCHAR data, ULONG size,
                                     ULONG isGet) {
  CopyValue(slot, data, size, isGet);
  // The extension gets its own copy even while the camera is closed, so the setting is in place
  // before the camera opens.
  if (!isGet) extension->Camera.AllowCorruptData = data[0];
  return STATUS_SUCCESS;
}

NTSTATUS CameraProperty_MaxAlt(DeviceExtension* extension, PUCHAR slot, PUCHAR data, ULONG size, ULONG isGet) {
  CopyValue(slot, data, size, isGet);
  if (isGet) return STATUS_SUCCESS;
  // The limit is applied to the slot and not to data: a write of 9 is stored as 7, and 7 is what
  // the restart function gets.
  if (slot[0] > kMaximumAlternate) slot[0] = kMaximumAlternate;
  // With the camera closed, storing the limit is all there is to do.
  if (!Active(extension)) return STATUS_SUCCESS;
  const CAMERA_RESTART_FUNCTION restart = extension->Camera.RestartFunction;
  if (restart == NULL) return STATUS_DEVICE_NOT_READY;
  // A write while active leads to a restart even when the value is unchanged. The function runs
  // inside this handler and so under the property manager's locks; it must not try to take them
  // itself.
  return restart(extension, slot[0]);
}

NTSTATUS CameraProperty_CurAlt(DeviceExtension* extension, PUCHAR slot, PUCHAR data, ULONG size, ULONG isGet) {
  (void)slot;
  (void)size;
  (void)isGet;
  // Fetched as a ULONG and narrowed only on success, so a failure leaves the caller's byte
  // unchanged.
  ULONG alternate = 0;
  const NTSTATUS status = USBIF_GetCameraAlternate(extension, &alternate);
  if (status == STATUS_SUCCESS) data[0] = static_cast<UCHAR>(alternate);
  return status;
}

// The patch name is spelt by the camera one character per read of VP 0x0F, ending with a 0.
NTSTATUS CameraProperty_VP5Patch(DeviceExtension* extension, PUCHAR slot, PUCHAR data, ULONG size, ULONG isGet) {
  (void)slot;
  (void)size;
  (void)isGet;
  NTSTATUS status = STATUS_SUCCESS;
  ULONG stored = 0;
  // The limit ends the loop even if the camera sends no 0, and leaves room for the terminating
  // zero.
  while (stored < kPatchNameCharacters) {
    UCHAR character = 0;
    status = ReadRegister(extension, CAMERAACCESS_VP, 0x0F, &character);
    // A failure ends the name like a 0 does: the characters read so far are kept and terminated,
    // but the failing status is returned.
    if (status != STATUS_SUCCESS || character == 0) break;
    data[stored++] = character;
  }
  // The count is at most 31, so this stays inside the 32-byte value. A name "AB" gets its zero at
  // index 2; with 31 characters this and the next line write the same byte.
  data[stored] = 0;
  data[kPatchNameCharacters] = 0;
  return status;
}
