// The camera device as the rest of the driver sees it: bring-up and tear-down, the video path's open, close,
// start and stop for a size, the single claim on the camera, and the streaming restart on an alternate setting.
// Everything here runs at passive level; the frame callback it stores is called at dispatch level.
#pragma once

#include <ntkernel.h>

#include "areas/camera_area.h"
#include "camera_commands.h"

struct DeviceExtension;

// Pool tag "cam " of the camera information and the patch image.
constexpr ULONG CAMERA_POOL_TAG = 0x206D6163;

// The driver's own key under the machine key: installer values read at bring-up and by the patch.
#define CAMERA_REGISTRY_PATH u"\\Registry\\Machine\\Software\\Ormaven\\USB Camera (QDC518)"

// Streams created at bring-up.
constexpr UCHAR CAMERA_ENDPOINT_ISO_IN = 0x81;
constexpr UCHAR CAMERA_ENDPOINT_BULK_IN = 0x82;
constexpr UCHAR CAMERA_ENDPOINT_INTERRUPT_IN = 0x83;
constexpr UCHAR CAMERA_ENDPOINT_BULK_OUT = 0x05;

// Alternate settings of the camera interface: 0 no bandwidth, 1 bulk video, 2-7 isochronous video.
constexpr ULONG CAMERA_ALTERNATE_COUNT = 8;
extern const ULONG mIsoBWSizes[CAMERA_ALTERNATE_COUNT];

// Sensor types (VP 0x06) by family.
enum CameraSensorFamily : ULONG {
  CAMERA_FAMILY_UNKNOWN = 0,
  CAMERA_FAMILY_731 = 731,  // 352 x 288 at most: types 1, 2, 4
  CAMERA_FAMILY_952 = 952,  // 640 x 480 at most: types 0, 16, 32
};
CameraSensorFamily Camera_SensorFamily(UCHAR sensorType);

// Power modes of ASIC register 0x01.
enum CameraPowerMode : ULONG {
  CAMERA_POWER_LOW = 1,    // 0x01
  CAMERA_POWER_IDLE = 2,   // 0x0D: camera closed
  CAMERA_POWER_VIDEO = 3,  // 0xCD: video open
};

// Register pair lists written at video open.
constexpr ULONG CAMERA_VP_PAIR_COUNT = 3;
constexpr ULONG CAMERA_VC_PAIR_COUNT = 23;

// Raw frame size at the open size: the largest frame the camera can send.
constexpr ULONG CAMERA_RAW_FRAME_EXTRA = 608;

NTSTATUS Camera_Initialise(DeviceExtension* extension);
VOID Camera_Terminate(DeviceExtension* extension);
NTSTATUS Camera_Open(DeviceExtension* extension, ULONG compression, ULONG bitCount, ULONG width, ULONG height,
                     PULONG rawFrameSize);
NTSTATUS Camera_Close(DeviceExtension* extension);
NTSTATUS Camera_Start(DeviceExtension* extension, CAMERA_FRAME_CALLBACK frameCallback);
VOID Camera_Stop(DeviceExtension* extension);
NTSTATUS Camera_Acquire(DeviceExtension* extension, ULONG ignored);
VOID Camera_Release(DeviceExtension* extension);
VOID Camera_HandleCrisis(DeviceExtension* extension, ULONG phase, PVOID workArea);

NTSTATUS mCamera_ReStartDataStream(DeviceExtension* extension, ULONG alternate);
NTSTATUS mCamera_TerminateDataStream(DeviceExtension* extension);
NTSTATUS mCamera_SetSystemPower(DeviceExtension* extension, ULONG mode);
NTSTATUS mCamera_Set952Clocks(DeviceExtension* extension, ULONG ignored1, ULONG ignored2, ULONG clockRow);

// Append the pairs for width x height to the list; `count` is the number of pairs already in it and comes back
// with the new count. The list has room for CAMERA_VP_PAIR_COUNT or CAMERA_VC_PAIR_COUNT more pairs.
VOID mCamera_VP5_Config_731(DeviceExtension* extension, PULONG count, CameraRegisterPair* pairs, ULONG width,
                            ULONG height);
VOID mCamera_VP5_Config_952(DeviceExtension* extension, PULONG count, CameraRegisterPair* pairs, ULONG width,
                            ULONG height);
VOID mCamera_VC_Config_731(DeviceExtension* extension, PULONG count, CameraRegisterPair* pairs, ULONG width,
                           ULONG height);
VOID mCamera_VC_Config_952(DeviceExtension* extension, PULONG count, CameraRegisterPair* pairs, ULONG width,
                           ULONG height);
