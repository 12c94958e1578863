// The camera device: bring-up (readiness, camera information, streams, patch, mode switch, clocks, power, sensor
// and formats), tear-down, the video path's open, close, start and stop, the claim, and the streaming restart on
// an alternate setting. Passive level throughout.
#include "camera.h"

#include <qdc518/properties.h>

#include "camera_patch.h"
#include "camera_properties.h"
#include "camera_services.h"
#include "camera_video.h"
#include "device_extension.h"
#include "driver_shell.h"
#include "ksutility.h"
#include "property_manager.h"
#include "registry.h"
#include "stream_data.h"
#include "usb_layer.h"
#include "usb_stream.h"

#ifndef STATUS_IO_TIMEOUT
#define STATUS_IO_TIMEOUT ((NTSTATUS)0xC00000B5L)
#endif

const ULONG mIsoBWSizes[CAMERA_ALTERNATE_COUNT] = {0, 0, 128, 384, 640, 768, 896, 1023};

namespace {

// Registers.
constexpr UCHAR kSystemState = 0x00;  // 4 ready after power-up, 5 ready after the mode switch
constexpr UCHAR kSystemMode = 0x02;
constexpr UCHAR kStateReady = 4;
constexpr UCHAR kStateSwitched = 5;
constexpr UCHAR kVpStatus = 0x02;
constexpr UCHAR kVpSensorReady = 0x20;
constexpr UCHAR kVpSensorType = 0x06;
constexpr UCHAR kAsicPower = 0x01;
constexpr UCHAR kAsicBringUp = 0x06;
constexpr UCHAR kAsicBringUpValue = 0x26;
constexpr UCHAR kAsicTransferMode = 0x21;
constexpr UCHAR kAsicVideoOpen = 0x2F;

// Waits of the bring-up and the open.
constexpr ULONG kReadyWaitMs = 10000;
constexpr ULONG kModeSwitchWaitMs = 5000;
constexpr ULONG kStatePollMs = 50;
constexpr ULONG kPowerSettleMs = 100;
constexpr ULONG kSensorReadsAtBringUp = 51;
constexpr ULONG kSensorReadsAtOpen = 50;
constexpr ULONG kSensorPollAtOpenMs = 10;

// Firmware versions (camera information bytes 0-1, little-endian) that take a patch, and the firmware level
// (bytes 2-3, big-endian) from which the mode switch is needed.
constexpr USHORT kPatchableVersions[] = {0x0101, 0x0201, 0x0301};
constexpr USHORT kModeSwitchLevel = 5;

// The video format range both families announce, and the largest size of each.
struct FormatLimits {
  ULONG MaxWidth;
  ULONG MaxHeight;
};
constexpr FormatLimits k731Limits = {352, 288};
constexpr FormatLimits k952Limits = {640, 480};

// Streams created at bring-up, in creation order.
struct StreamSpec {
  UsbStream* CameraArea::*Slot;
  UCHAR Endpoint;
  ULONG Requests;
  ULONG PacketsPerRequest;
  const char* Name;
};
constexpr StreamSpec kStreams[] = {
    {&CameraArea::BulkInStream, CAMERA_ENDPOINT_BULK_IN, 8, 64, "Bulk In Data Pipe"},
    {&CameraArea::BulkOutStream, CAMERA_ENDPOINT_BULK_OUT, 8, 64, "Bulk Out Data Pipe"},
    {&CameraArea::IsoStream, CAMERA_ENDPOINT_ISO_IN, 8, 8, "Isochronous Image Data"},
    {&CameraArea::InterruptStream, CAMERA_ENDPOINT_INTERRUPT_IN, 2, 1, "Interrupt Status Data"},
};

// Power modes: the value of ASIC register 0x01 for modes 1-3.
constexpr UCHAR kPowerValues[] = {0x01, 0x0D, 0xCD};

// Clock rows: ASIC registers 0x19, 0x1A, 0x1B. The bring-up uses row 2.
constexpr UCHAR kClockRows[3][3] = {{1, 0, 1}, {3, 1, 3}, {7, 3, 7}};
constexpr ULONG kBringUpClockRow = 2;

// Register tables of the video open, by column: 731 large, medium, small; 952 VGA, CIF, small.
enum VideoColumn : ULONG {
  COLUMN_731_LARGE = 0,
  COLUMN_731_MEDIUM,
  COLUMN_731_SMALL,
  COLUMN_952_VGA,
  COLUMN_952_CIF,
  COLUMN_952_SMALL,
  COLUMN_COUNT
};

// Video-processor pairs, appended as VP 0x13, VP 0x14, VP 0x12.
constexpr UCHAR kVpRegisters[CAMERA_VP_PAIR_COUNT] = {0x13, 0x14, 0x12};
constexpr UCHAR kVpValues[COLUMN_COUNT][CAMERA_VP_PAIR_COUNT] = {
    {0x01, 0x02, 0x01}, {0x01, 0x01, 0x01}, {0x02, 0x02, 0x01},
    {0x20, 0x20, 0x01}, {0x08, 0x20, 0x01}, {0x08, 0x20, 0x01},
};

// Compressor pairs: a constant per column, or a value computed from the size, where the column gives the
// constant the quarter size is taken from.
enum class VcKind : UCHAR { Constant, QuarterWidth, QuarterHeight, WidthMargin, HeightMargin };
struct VcRow {
  UCHAR Register;
  VcKind Kind;
  UCHAR Column[COLUMN_COUNT];
};
constexpr VcRow kVcRows[CAMERA_VC_PAIR_COUNT] = {
    {0xD9, VcKind::Constant, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {0xF3, VcKind::Constant, {0x46, 0x46, 0x46, 0x32, 0x32, 0x32}},
    {0xF2, VcKind::Constant, {0x32, 0x32, 0x32, 0x32, 0x32, 0x32}},
    {0xF0, VcKind::Constant, {0x3C, 0x3C, 0x3C, 0x3D, 0x3D, 0x3D}},
    {0xDD, VcKind::Constant, {0x09, 0x01, 0x01, 0x01, 0x01, 0x01}},
    {0xDE, VcKind::Constant, {0x00, 0x00, 0x80, 0x00, 0x80, 0x80}},
    {0xE4, VcKind::QuarterWidth, {}},
    {0xE5, VcKind::QuarterHeight, {}},
    {0xDF, VcKind::Constant, {0x58, 0x58, 0x2C, 0xA0, 0x50, 0x50}},
    {0xE0, VcKind::Constant, {0x01, 0x01, 0x00, 0x02, 0x01, 0x01}},
    {0xE1, VcKind::Constant, {0xA0, 0xA0, 0xD0, 0xFA, 0xA0, 0xA0}},
    {0xE2, VcKind::Constant, {0x01, 0x01, 0x00, 0x02, 0x01, 0x01}},
    {0xE3, VcKind::Constant, {0x40, 0x40, 0xA0, 0x0C, 0x40, 0x40}},
    {0xE6, VcKind::WidthMargin, {0x58, 0x58, 0x2C, 0xA0, 0x58, 0x50}},
    {0xE7, VcKind::HeightMargin, {0x48, 0x48, 0x24, 0x78, 0x48, 0x3C}},
    {0xE8, VcKind::Constant, {0x00, 0x00, 0x00, 0x00, 0x24, 0x00}},
    {0xE9, VcKind::Constant, {0x00, 0x00, 0x00, 0x00, 0x20, 0x00}},
    {0xEA, VcKind::Constant, {0x1F, 0x1F, 0x1F, 0x1F, 0x1A, 0x1F}},
    {0xEB, VcKind::Constant, {0x1F, 0x1F, 0x1F, 0x1F, 0x15, 0x1F}},
    {0xEC, VcKind::Constant, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {0xED, VcKind::Constant, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {0xEE, VcKind::Constant, {0x81, 0x81, 0x81, 0x81, 0x2B, 0x81}},
    {0xEF, VcKind::Constant, {0x81, 0x81, 0x81, 0x81, 0x13, 0x81}},
};

CameraArea& Area(DeviceExtension* extension) { return extension->Camera; }

// USB results are compared with success itself: a request the stack never completed comes back as
// STATUS_TIMEOUT, which the success test would let through. Passed on as a failure, it becomes one.
bool Succeeded(NTSTATUS status) { return status == STATUS_SUCCESS; }
NTSTATUS AsResult(NTSTATUS status) {
  if (status != STATUS_SUCCESS && NT_SUCCESS(status)) return STATUS_IO_TIMEOUT;
  return status;
}

VOID Sleep(ULONG milliseconds) {
  LARGE_INTEGER interval;
  interval.QuadPart = -static_cast<int64_t>(milliseconds) * 10000;
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// A deadline that can be tested without the short sleep of the support library's time-out test, for loops
// whose own pace is given.
struct Deadline {
  int64_t At;
  explicit Deadline(ULONG milliseconds) {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    At = now.QuadPart + static_cast<int64_t>(milliseconds) * 10000;
  }
  bool Passed() const {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    return now.QuadPart > At;
  }
};

NTSTATUS ReadRegister(DeviceExtension* extension, UCHAR bank, UCHAR reg, UCHAR* value) {
  *value = 0;
  return CameraAccess_ReadBlock(extension, bank, reg, 1, value);
}

NTSTATUS WriteRegister(DeviceExtension* extension, UCHAR bank, UCHAR reg, UCHAR value) {
  return CameraAccess_WriteBlock(extension, bank, reg, 1, &value);
}

ULONG VideoColumnFor(CameraSensorFamily family, ULONG width, ULONG height) {
  if (family == CAMERA_FAMILY_731) {
    if (width > 320 || height > 240) return COLUMN_731_LARGE;
    if (width > 176 || height > 144) return COLUMN_731_MEDIUM;
    return COLUMN_731_SMALL;
  }
  if (width > 352 || height > 288) return COLUMN_952_VGA;
  if (width > 320 || height > 240) return COLUMN_952_CIF;
  return COLUMN_952_SMALL;
}

VOID AppendVpPairs(ULONG column, PULONG count, CameraRegisterPair* pairs) {
  for (ULONG i = 0; i < CAMERA_VP_PAIR_COUNT; ++i) {
    pairs[*count] = {kVpRegisters[i], kVpValues[column][i]};
    ++*count;
  }
}

VOID AppendVcPairs(ULONG column, PULONG count, CameraRegisterPair* pairs, ULONG width, ULONG height) {
  const ULONG quarterWidth = width / 4;
  const ULONG quarterHeight = height / 4;
  for (const VcRow& row : kVcRows) {
    ULONG value = row.Column[column];
    switch (row.Kind) {
      case VcKind::Constant:
        break;
      case VcKind::QuarterWidth:
        value = quarterWidth;
        break;
      case VcKind::QuarterHeight:
        value = quarterHeight;
        break;
      // The difference is a 32-bit number, halved; its low byte is written.
      case VcKind::WidthMargin:
        value = (value - quarterWidth) / 2;
        break;
      case VcKind::HeightMargin:
        value = (value - quarterHeight) / 2;
        break;
    }
    pairs[*count] = {row.Register, static_cast<UCHAR>(value)};
    ++*count;
  }
}

// Readiness: the camera reports state 4 once it is ready after power-up. One that reports 5 (the state after
// the mode switch) is asked again at once, any other answer after a pause.
NTSTATUS WaitUntilReady(DeviceExtension* extension) {
  const Deadline deadline(kReadyWaitMs);
  for (;;) {
    UCHAR state;
    const NTSTATUS status = ReadRegister(extension, CAMERAACCESS_SYSTEM, kSystemState, &state);
    if (Succeeded(status) && state == kStateReady) return status;
    if (deadline.Passed()) return status;
    if (!(Succeeded(status) && state == kStateSwitched)) Sleep(kStatePollMs);
  }
}

// The mode switch: firmware of level 5 or more is switched into its working mode and reports state 5 when done.
NTSTATUS SwitchMode(DeviceExtension* extension) {
  const CameraInfo* info = Area(extension).Info;
  const USHORT level = static_cast<USHORT>((info->FirmwareLevel[0] << 8) | info->FirmwareLevel[1]);
  if (level < kModeSwitchLevel) return STATUS_SUCCESS;
  NTSTATUS status = WriteRegister(extension, CAMERAACCESS_SYSTEM, kSystemMode, 1);
  if (!Succeeded(status)) return status;
  const Deadline deadline(kModeSwitchWaitMs);
  for (;;) {
    UCHAR state;
    status = ReadRegister(extension, CAMERAACCESS_SYSTEM, kSystemState, &state);
    if (Succeeded(status) && state == kStateSwitched) return status;
    if (deadline.Passed()) return status;
    Sleep(kStatePollMs);
  }
}

// The installer's "Sensor Type" (missing: 0). A value that does not fit the sensor type byte names no sensor.
NTSTATUS ReadRegistrySensorType(DeviceExtension* extension) {
  ULONG value = 0;
  const NTSTATUS status = Registry_Read(CAMERA_REGISTRY_PATH, u"Sensor Type", &value);
  if (NT_SUCCESS(status)) Area(extension).SensorType = value <= 0xFF ? static_cast<UCHAR>(value) : 0xFF;
  return status;
}

// Sensor detection: which sensor family is fitted.
NTSTATUS DetectSensor(DeviceExtension* extension) {
  CameraArea& camera = Area(extension);
  NTSTATUS status = STATUS_SUCCESS;
  bool ready = false;
  for (ULONG i = 0; i < kSensorReadsAtBringUp; ++i) {
    UCHAR value;
    status = ReadRegister(extension, CAMERAACCESS_VP, kVpStatus, &value);
    if (!Succeeded(status)) break;
    if (value & kVpSensorReady) {
      ready = true;
      break;
    }
  }
  if (!ready) status = ReadRegistrySensorType(extension);
  if (Succeeded(status)) {
    UCHAR type;
    status = ReadRegister(extension, CAMERAACCESS_VP, kVpSensorType, &type);
    if (Succeeded(status)) {
      camera.SensorType = type;
      if (type == 0 || type == 0xFF) status = ReadRegistrySensorType(extension);
    }
  }
  return status;
}

// Formats: the video format of the sensor family, and the stored default size moved into it. A stored size
// that the format refuses would fail every later bring-up; the default size takes its place.
NTSTATUS RegisterFormats(DeviceExtension* extension, CameraSensorFamily family) {
  const FormatLimits& limits = family == CAMERA_FAMILY_731 ? k731Limits : k952Limits;
  NTSTATUS status = StreamData_AddFormat(extension, STREAMDATA_FOURCC_MJPG, 24, 64, 56, limits.MaxWidth,
                                         limits.MaxHeight, 16, 8, 30, 1, 0, 0, &GuidQDCMJPEG);
  if (!NT_SUCCESS(status)) return status;

  ULONG size[2] = {0, 0};
  status = PropMan_VPIPropertyRequest(extension, &PROPSETID_H4_PROPERTY_SET, H4_PROPERTY_LAST_IMAGE_SIZE, size, sizeof(size), 0);
  if (!NT_SUCCESS(status)) return status;
  if (family == CAMERA_FAMILY_731 && (size[1] > k731Limits.MaxHeight || size[0] > k731Limits.MaxWidth)) {
    size[0] = k731Limits.MaxWidth;
    size[1] = k731Limits.MaxHeight;
  }
  status = PropMan_VPIPropertyRequest(extension, &PROPSETID_H4_PROPERTY_SET, H4_PROPERTY_LAST_IMAGE_SIZE, size, sizeof(size), 1);
  if (!NT_SUCCESS(status)) {
    size[0] = k731Limits.MaxWidth;
    size[1] = k731Limits.MaxHeight;
    status = PropMan_VPIPropertyRequest(extension, &PROPSETID_H4_PROPERTY_SET, H4_PROPERTY_LAST_IMAGE_SIZE, size, sizeof(size), 1);
  }
  return status;
}

bool TakesPatch(const CameraInfo* info) {
  const USHORT version = static_cast<USHORT>(info->FirmwareVersion[0] | (info->FirmwareVersion[1] << 8));
  for (USHORT v : kPatchableVersions) {
    if (version == v) return true;
  }
  return false;
}

// Stops the interrupt stream and the video stream of the alternate in force.
VOID StopDataStreams(DeviceExtension* extension, ULONG current) {
  CameraArea& camera = Area(extension);
  if (current == 0) return;
  if (camera.InterruptStream != nullptr) USBSTRM_Stop(camera.InterruptStream, FALSE);
  UsbStream* video = current == 1 ? camera.BulkInStream : camera.IsoStream;
  if (video != nullptr) USBSTRM_Stop(video, FALSE);
}

}  // namespace

CameraSensorFamily Camera_SensorFamily(UCHAR sensorType) {
  switch (sensorType) {
    case 1:
    case 2:
    case 4:
      return CAMERA_FAMILY_731;
    case 0:
    case 16:
    case 32:
      return CAMERA_FAMILY_952;
    default:
      return CAMERA_FAMILY_UNKNOWN;
  }
}

NTSTATUS Camera_Initialise(DeviceExtension* extension) {
  CameraArea& camera = Area(extension);

  // Everything starts cleared, the claim included: a claim left by an owner that went down with the interfaces
  // would otherwise lock every later owner out. A step still queued from an earlier patch keeps its generation.
  const LONG generation = camera.Transfer.Generation;
  RtlZeroMemory(&camera, sizeof(camera));
  camera.Transfer.Generation = generation;
  KSUtility_Excluder_Initialise(&camera.Excluder);
  KSUtility_Excluder_Initialise(&camera.BulkTransferExcluder);
  KeInitializeEvent(&camera.Transfer.DoneEvent, NotificationEvent, FALSE);
  KeInitializeEvent(&camera.Transfer.StepEnded, NotificationEvent, FALSE);
  camera.RestartStatus = STATUS_UNSUCCESSFUL;
  camera.Initialised = TRUE;

  NTSTATUS status = USBIF_Initialise(extension, &camera.InterfaceNumber);
  if (!Succeeded(status)) return AsResult(status);
  CameraProperty_Initialise(extension, mCamera_ReStartDataStream);
  camera.Info = static_cast<CameraInfo*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(CameraInfo), CAMERA_POOL_TAG));
  if (camera.Info == nullptr) return STATUS_UNSUCCESSFUL;
  RtlZeroMemory(camera.Info, sizeof(CameraInfo));

  camera.FPGA = 0;
  Registry_Read(CAMERA_REGISTRY_PATH, u"FPGA", &camera.FPGA);

  status = WaitUntilReady(extension);
  if (Succeeded(status)) status = CameraAccess_GetCamerainfo(extension, 0, reinterpret_cast<PUCHAR>(camera.Info));
  for (const StreamSpec& spec : kStreams) {
    if (!Succeeded(status)) break;
    status = USBSTRM_Initialise(extension, &(camera.*spec.Slot), camera.InterfaceNumber, spec.Endpoint,
                                spec.Requests, spec.PacketsPerRequest, spec.Name);
  }
  if (!Succeeded(status)) return AsResult(status);

  // A patch attempt ends the bring-up whatever its outcome: the camera runs the 731 formats until it comes
  // back patched (or, when the patch failed, until the next bring-up).
  if (TakesPatch(camera.Info) && mCamera_PatchFirmware(extension)) {
    camera.SensorType = 1;
    return AsResult(RegisterFormats(extension, CAMERA_FAMILY_731));
  }
  mCamera_RenewPatchRequest(extension);

  status = SwitchMode(extension);
  if (Succeeded(status)) status = mCamera_Set952Clocks(extension, 0, 0, kBringUpClockRow);
  if (Succeeded(status)) status = mCamera_SetSystemPower(extension, CAMERA_POWER_IDLE);
  if (Succeeded(status)) {
    Sleep(kPowerSettleMs);
    status = WriteRegister(extension, CAMERAACCESS_ASIC, kAsicBringUp, kAsicBringUpValue);
  }
  if (Succeeded(status)) status = DetectSensor(extension);
  if (!Succeeded(status)) return AsResult(status);

  const CameraSensorFamily family = Camera_SensorFamily(camera.SensorType);
  if (family == CAMERA_FAMILY_UNKNOWN) return STATUS_UNSUCCESSFUL;
  return AsResult(RegisterFormats(extension, family));
}

VOID Camera_Terminate(DeviceExtension* extension) {
  CameraArea& camera = Area(extension);
  if (Driver_GetGlobalState(extension) == DRIVER_STATE_POWERED_DOWN)
    VPIIF_GenerateNotify(extension, &GuidH4Notify, H4_NOTIFY_CAMERA_SLEEP);
  VPIIF_GenerateNotify(extension, &GuidH4Notify, H4_NOTIFY_CAMERA_UNPLUG);
  if (!camera.Initialised) return;  // never brought up: no streams, no USB layer, no camera information

  camera.FrameCallback = nullptr;
  for (const StreamSpec& spec : kStreams) USBSTRM_Terminate(&(camera.*spec.Slot));
  USBIF_Terminate(extension);
  if (camera.Info != nullptr) {
    ExFreePoolWithTag(camera.Info, CAMERA_POOL_TAG);
    camera.Info = nullptr;
  }
  camera.Initialised = FALSE;
}

NTSTATUS Camera_Open(DeviceExtension* extension, ULONG compression, ULONG bitCount, ULONG width, ULONG height,
                     PULONG rawFrameSize) {
  (void)compression;
  (void)bitCount;
  CameraArea& camera = Area(extension);

  // The size comes from a requested video format: the frame size must not wrap.
  const uint64_t raw = static_cast<uint64_t>(width) * height * 2 + CAMERA_RAW_FRAME_EXTRA;
  if (raw > 0xFFFFFFFFu) return STATUS_INVALID_PARAMETER;

  KSUtility_Excluder_Acquire(&camera.Excluder, "Camera_Open");
  *rawFrameSize = static_cast<ULONG>(raw);

  NTSTATUS status = mCamera_SetSystemPower(extension, CAMERA_POWER_VIDEO);
  if (Succeeded(status)) {
    bool ready = false;
    for (ULONG i = 0; i < kSensorReadsAtOpen && Succeeded(status) && !ready; ++i) {
      Sleep(kSensorPollAtOpenMs);
      UCHAR value;
      status = ReadRegister(extension, CAMERAACCESS_VP, kVpStatus, &value);
      ready = Succeeded(status) && (value & kVpSensorReady) != 0;
    }
    if (Succeeded(status) && !ready) status = STATUS_UNSUCCESSFUL;
  }

  if (Succeeded(status)) {
    CameraRegisterPair vp[CAMERA_VP_PAIR_COUNT];
    CameraRegisterPair vc[CAMERA_VC_PAIR_COUNT];
    ULONG vpCount = 0, vcCount = 0;
    if (Camera_SensorFamily(camera.SensorType) == CAMERA_FAMILY_731) {
      mCamera_VP5_Config_731(extension, &vpCount, vp, width, height);
      mCamera_VC_Config_731(extension, &vcCount, vc, width, height);
    } else {
      mCamera_VP5_Config_952(extension, &vpCount, vp, width, height);
      mCamera_VC_Config_952(extension, &vcCount, vc, width, height);
    }
    status = CameraAccess_WriteRandom(extension, CAMERAACCESS_VP, vpCount, vp);
    if (Succeeded(status)) status = CameraAccess_WriteRandom(extension, CAMERAACCESS_VC, vcCount, vc);
    if (Succeeded(status)) status = WriteRegister(extension, CAMERAACCESS_ASIC, kAsicVideoOpen, 0);
  }

  if (Succeeded(status)) {
    ULONG size[2] = {width, height};
    status = PropMan_VPIPropertyRequest(extension, &PROPSETID_H4_PROPERTY_SET, H4_PROPERTY_LAST_IMAGE_SIZE, size, sizeof(size), 1);
  }

  if (NT_SUCCESS(status)) {
    // Re-applying the stored properties ends with "Maximum Alternate", whose restart starts streaming: its
    // outcome is the open's.
    CameraProperty_SetActive(extension, 1);
    camera.RestartStatus = STATUS_UNSUCCESSFUL;
    PropMan_ExcuteAllSettings(extension);
    status = camera.RestartStatus;
  }

  KSUtility_Excluder_Release(&camera.Excluder);
  return AsResult(status);
}

NTSTATUS Camera_Close(DeviceExtension* extension) {
  CameraArea& camera = Area(extension);
  KSUtility_Excluder_Acquire(&camera.Excluder, "Camera_Close");
  CameraProperty_SetActive(extension, 0);
  mCamera_ReStartDataStream(extension, 0);
  const NTSTATUS status = mCamera_SetSystemPower(extension, CAMERA_POWER_IDLE);
  KSUtility_Excluder_Release(&camera.Excluder);
  return AsResult(status);
}

NTSTATUS Camera_Start(DeviceExtension* extension, CAMERA_FRAME_CALLBACK frameCallback) {
  CameraArea& camera = Area(extension);
  KSUtility_Excluder_Acquire(&camera.Excluder, "Camera_Start");
  camera.LastPacketTime = Driver_GetDriverTime(extension);
  camera.FrameCallback = frameCallback;
  VPIIF_GenerateNotify(extension, &GuidH4Notify, H4_NOTIFY_VIDEO_START);
  KSUtility_Excluder_Release(&camera.Excluder);
  return STATUS_SUCCESS;
}

VOID Camera_Stop(DeviceExtension* extension) {
  CameraArea& camera = Area(extension);
  KSUtility_Excluder_Acquire(&camera.Excluder, "Camera_Stop");
  VPIIF_GenerateNotify(extension, &GuidH4Notify, H4_NOTIFY_VIDEO_STOP);
  camera.FrameCallback = nullptr;
  KSUtility_Excluder_Release(&camera.Excluder);
}

NTSTATUS Camera_Acquire(DeviceExtension* extension, ULONG ignored) {
  (void)ignored;
  CameraArea& camera = Area(extension);
  KSUtility_Excluder_Acquire(&camera.Excluder, "Camera_Acquire");
  NTSTATUS status = STATUS_SUCCESS;
  if (InterlockedIncrement(&camera.OwnerCount) != 1) {
    InterlockedDecrement(&camera.OwnerCount);
    status = STATUS_DEVICE_NOT_READY;
  }
  KSUtility_Excluder_Release(&camera.Excluder);
  return status;
}

VOID Camera_Release(DeviceExtension* extension) { InterlockedDecrement(&Area(extension).OwnerCount); }

VOID Camera_HandleCrisis(DeviceExtension* extension, ULONG phase, PVOID workArea) {
  (void)extension;
  (void)phase;
  (void)workArea;
}

NTSTATUS mCamera_ReStartDataStream(DeviceExtension* extension, ULONG alternate) {
  CameraArea& camera = Area(extension);
  // No packet may reach the frame callback while the interface switches.
  const CAMERA_FRAME_CALLBACK callback = camera.FrameCallback;
  camera.FrameCallback = nullptr;

  ULONG current = 0;
  USBIF_GetCameraAlternate(extension, &current);
  StopDataStreams(extension, current);

  camera.IsoPacketSize = 0;
  ULONG obtained = 0;
  NTSTATUS status = USBIF_SetCameraAlternate(extension, camera.InterfaceNumber, 0, nullptr);
  if (Succeeded(status) && alternate != 0) {
    status = USBIF_SetCameraAlternate(extension, camera.InterfaceNumber, alternate, &obtained);
    if (!Succeeded(status)) obtained = 0;
    if (Succeeded(status) && obtained == 0) status = STATUS_IO_DEVICE_ERROR;
    camera.IsoPacketSize = obtained < CAMERA_ALTERNATE_COUNT ? mIsoBWSizes[obtained] : 0;
  }
  camera.IsochronousMode = obtained > 1;

  if (Succeeded(status)) {
    UCHAR mode;
    status = ReadRegister(extension, CAMERAACCESS_ASIC, kAsicTransferMode, &mode);
    if (Succeeded(status)) {
      if (alternate == 1) mode |= 6;
      else if (alternate >= 2) mode |= 5;
      status = WriteRegister(extension, CAMERAACCESS_ASIC, kAsicTransferMode, mode);
    }
  }

  if (Succeeded(status) && obtained != 0) {
    UsbStream* video = camera.IsochronousMode ? camera.IsoStream : camera.BulkInStream;
    status = video != nullptr
                 ? USBSTRM_StartLength(video, 0, mCamera_PacketAvailable, nullptr, Camera_HandleCrisis)
                 : STATUS_UNSUCCESSFUL;
    if (Succeeded(status)) {
      status = camera.InterruptStream != nullptr
                   ? USBSTRM_StartLength(camera.InterruptStream, 0, mCamera_IntPacketAvailable, nullptr,
                                         Camera_HandleCrisis)
                   : STATUS_UNSUCCESSFUL;
    }
  }

  camera.LastPacketTime = Driver_GetDriverTime(extension);
  camera.FrameCallback = callback;
  status = AsResult(status);
  camera.RestartStatus = status;
  return status;
}

NTSTATUS mCamera_TerminateDataStream(DeviceExtension* extension) {
  CameraArea& camera = Area(extension);
  ULONG current = 0;
  USBIF_GetCameraAlternate(extension, &current);
  StopDataStreams(extension, current);
  const NTSTATUS status = USBIF_SetCameraAlternate(extension, camera.InterfaceNumber, 0, nullptr);
  camera.LastPacketTime = Driver_GetDriverTime(extension);
  return AsResult(status);
}

NTSTATUS mCamera_SetSystemPower(DeviceExtension* extension, ULONG mode) {
  if (mode < CAMERA_POWER_LOW || mode > CAMERA_POWER_VIDEO) return STATUS_UNSUCCESSFUL;
  const CameraRegisterPair pair = {kAsicPower, kPowerValues[mode - 1]};
  return AsResult(CameraAccess_WriteRandom(extension, CAMERAACCESS_ASIC, 1, &pair));
}

NTSTATUS mCamera_Set952Clocks(DeviceExtension* extension, ULONG ignored1, ULONG ignored2, ULONG clockRow) {
  (void)ignored1;
  (void)ignored2;
  if (clockRow >= 3) return STATUS_INVALID_PARAMETER;
  const UCHAR* row = kClockRows[clockRow];
  const CameraRegisterPair pairs[] = {{0x19, row[0]}, {0x1A, row[1]}, {0x1B, row[2]},
                                      {0x1C, 0x01},   {0xC1, 0x80},   {0xC1, 0x40}};
  return AsResult(CameraAccess_WriteRandom(extension, CAMERAACCESS_ASIC, sizeof(pairs) / sizeof(pairs[0]), pairs));
}

VOID mCamera_VP5_Config_731(DeviceExtension* extension, PULONG count, CameraRegisterPair* pairs, ULONG width,
                            ULONG height) {
  (void)extension;
  AppendVpPairs(VideoColumnFor(CAMERA_FAMILY_731, width, height), count, pairs);
}

VOID mCamera_VP5_Config_952(DeviceExtension* extension, PULONG count, CameraRegisterPair* pairs, ULONG width,
                            ULONG height) {
  (void)extension;
  AppendVpPairs(VideoColumnFor(CAMERA_FAMILY_952, width, height), count, pairs);
}

VOID mCamera_VC_Config_731(DeviceExtension* extension, PULONG count, CameraRegisterPair* pairs, ULONG width,
                           ULONG height) {
  (void)extension;
  AppendVcPairs(VideoColumnFor(CAMERA_FAMILY_731, width, height), count, pairs, width, height);
}

VOID mCamera_VC_Config_952(DeviceExtension* extension, PULONG count, CameraRegisterPair* pairs, ULONG width,
                           ULONG height) {
  (void)extension;
  AppendVcPairs(VideoColumnFor(CAMERA_FAMILY_952, width, height), count, pairs, width, height);
}
