// The PTP responder: the device role of PTP for the camera's storage. The still-image interface hands it one
// phase of a transaction (command, data, response) or one still-image class request at a time; it keeps the
// session flag and the response code of the transaction under way, builds the datasets and hands every dataset
// and object out in chunks of the size asked for. Passive level, one request at a time.
#pragma once

#include <ntkernel.h>
#include <qdc518/still_requests.h>

#include "camera_objects.h"

struct DeviceExtension;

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
