// The PTP responder: the device role of PTP for the camera's storage. The still-image interface hands it one
// phase of a transaction (command, data, response) or one still-image class request at a time; it keeps the
// session flag and the response code of the transaction under way, builds the datasets and hands every dataset
// and object out in chunks of the size asked for. Passive level, one request at a time.
#pragma once

#include <ntkernel.h>

#include "camera_objects.h"

struct DeviceExtension;

// ---- PTP codes ---------------------------------------------------------------------------------------------

enum : USHORT {
  PTP_OC_GET_DEVICE_INFO = 0x1001,
  PTP_OC_OPEN_SESSION = 0x1002,
  PTP_OC_CLOSE_SESSION = 0x1003,
  PTP_OC_GET_STORAGE_IDS = 0x1004,
  PTP_OC_GET_STORAGE_INFO = 0x1005,
  PTP_OC_GET_NUM_OBJECTS = 0x1006,
  PTP_OC_GET_OBJECT_HANDLES = 0x1007,
  PTP_OC_GET_OBJECT_INFO = 0x1008,
  PTP_OC_GET_OBJECT = 0x1009,
  PTP_OC_GET_THUMB = 0x100A,
  PTP_OC_DELETE_OBJECT = 0x100B,
  PTP_OC_SEND_OBJECT_INFO = 0x100C,
  PTP_OC_SEND_OBJECT = 0x100D,
  PTP_OC_INITIATE_CAPTURE = 0x100E,
  PTP_OC_POWER_DOWN = 0x1013,
  PTP_OC_GET_DEVICE_PROP_DESC = 0x1014,
  PTP_OC_GET_DEVICE_PROP_VALUE = 0x1015,
  PTP_OC_SET_DEVICE_PROP_VALUE = 0x1016,
  PTP_OC_RESET_DEVICE_PROP_VALUE = 0x1017,
  PTP_OC_COPY_OBJECT = 0x101A,
  PTP_OC_GET_PARTIAL_OBJECT = 0x101B,
  PTP_OC_INITIATE_OPEN_CAPTURE = 0x101C,
  PTP_OC_VENDOR = 0xB001,
};

enum : USHORT {
  PTP_RC_OK = 0x2001,
  PTP_RC_GENERAL_ERROR = 0x2002,
  PTP_RC_SESSION_NOT_OPEN = 0x2003,
  PTP_RC_PARAMETER_NOT_SUPPORTED = 0x2006,
  PTP_RC_INVALID_PARAMETER = 0x201D,
};

// Still-image class requests (low byte of the request code).
enum : UCHAR {
  PTP_CLASS_CANCEL_REQUEST = 0x64,
  PTP_CLASS_GET_EXTENDED_EVENT_DATA = 0x65,
  PTP_CLASS_DEVICE_RESET = 0x66,
  PTP_CLASS_GET_DEVICE_STATUS = 0x67,
};

// The one association handle GetNumObjects and GetObjectHandles accept besides 0: all objects.
constexpr ULONG PTP_ALL_OBJECTS = 0xFFFFFFFF;
// GetPartialObject's maximum that asks for everything from the offset on.
constexpr ULONG PTP_PARTIAL_TO_END = 0xFFFFFFFF;

constexpr ULONG CAMPTP_STORAGE_INFO_SIZE = 32;
constexpr ULONG CAMPTP_OBJECT_INFO_DATASET_SIZE = 146;
// The camera names at most this many objects: object numbers are 24 bits.
constexpr ULONG CAMPTP_MAX_OBJECTS = 0x00FFFFFF;

// ---- Entry points called by the still-image interface --------------------------------------------------------
// `request` points at byte 8 of the request (the phase), `data` at byte 28, `room` is the chunk field at byte 20.
// Each writes the result byte of the current request and returns 0 when the request is finished.

ULONG CamPTP_DispatchCommand(DeviceExtension* extension, PUCHAR request, PUCHAR data, ULONG room);
ULONG CamPTP_DispatchData(DeviceExtension* extension, PUCHAR request, PUCHAR data, ULONG room);
ULONG CamPTP_DispatchResponse(DeviceExtension* extension, PUCHAR request, PUCHAR data, ULONG room);
ULONG CamPTP_ClassCommand(DeviceExtension* extension, PUCHAR request, PUCHAR data);

NTSTATUS CamPTP_Initialise(DeviceExtension* extension);
VOID CamPTP_Terminate(DeviceExtension* extension);

// ---- Datasets ----------------------------------------------------------------------------------------------
// Each writes the fields that fit whole into `size` bytes of `buffer` (none when it is NULL) and returns the
// dataset's full size.

ULONG mCamPTP_ConstructDeviceInfoDataset(const UCHAR* cameraInfo, PUCHAR buffer, ULONG size);
// `record` is the camera's 12-byte storage record, already converted: u16 at 0, u32 at 4 and 8.
ULONG mCamPTP_ConstructStorageInfoDataset(const UCHAR* record, ULONG freeBytes, ULONG freePictures, PUCHAR buffer,
                                          ULONG size);
ULONG mCamPTP_ConstructObjectInfoDataset(ULONG handle, const CameraObjectInfo* info, PUCHAR buffer, ULONG size);
