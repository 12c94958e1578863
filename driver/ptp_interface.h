// The still-image interface: the device I/O controls through which user mode speaks PTP to the camera's
// storage. It hands out channels, gives one of them the lock that owns the camera, queues the lock owner's PTP
// phases and still-image class requests and runs them one at a time through the PTP responder, and offers the
// responder a bulk-in read bounded by 6 s. Handlers run at passive level; the packet callback at dispatch.
#pragma once

#include <ntkernel.h>
#include <qdc518/still_requests.h>

#include <cstddef>

struct DeviceExtension;

// ---- The camera as the interface and its responder reach it --------------------------------------------------

// The camera device, the USB layer and the camera command set, as seen from the still-image code. The driver's
// own table sends each call to its module (the camera claim, the alternate setting of the camera interface, the
// camera's bulk-in stream, the commands of the camera command set); a test may put another in its place.
// Every entry runs at passive level. Only STATUS_SUCCESS counts as success.
struct PTP_CAMERA_SERVICES {
  // The single claim on the camera; a second claim fails.
  NTSTATUS (*Acquire)(DeviceExtension* extension);
  VOID (*Release)(DeviceExtension* extension);
  // Selects an alternate setting of the camera interface; `obtained` is the setting in force afterwards.
  NTSTATUS (*SelectAlternate)(DeviceExtension* extension, ULONG alternate, PULONG obtained);
  // Starts a counted read of `length` bytes on the camera's bulk-in pipe whose data goes to
  // PTPIF_PacketCompleted; stops it.
  NTSTATUS (*StartBulkIn)(DeviceExtension* extension, ULONG length);
  VOID (*StopBulkIn)(DeviceExtension* extension);

  // The 22-byte camera information: the copy the camera device keeps, else read from the camera.
  NTSTATUS (*GetCameraInfo)(DeviceExtension* extension, PUCHAR info);
  // Storage commands. Those marked "bulk" announce a reply that the caller reads with PTPIF_ReadBulkData.
  NTSTATUS (*GetStorageID)(DeviceExtension* extension, PUCHAR storage);
  NTSTATUS (*GetStorageInfo)(DeviceExtension* extension, UCHAR storage);  // bulk: 12-byte storage record
  NTSTATUS (*GetFreeSpace)(DeviceExtension* extension, UCHAR storage, UCHAR kind, PULONG freeSpace);
  NTSTATUS (*GetNumObjects)(DeviceExtension* extension, UCHAR storage, PULONG count);
  NTSTATUS (*GetObjectIDs)(DeviceExtension* extension, UCHAR storage);  // bulk: count x 4 bytes of ids
  NTSTATUS (*GetStatusInfo)(DeviceExtension* extension, UCHAR storage, PUCHAR status);
  NTSTATUS (*FormatStorage)(DeviceExtension* extension, UCHAR storage);
  NTSTATUS (*DeleteObject)(DeviceExtension* extension, UCHAR storage, ULONG objectId);
  NTSTATUS (*GetObjectInfo)(DeviceExtension* extension, UCHAR storage, ULONG objectId);  // bulk: 86 bytes
  NTSTATUS (*OpenObjectRead)(DeviceExtension* extension, UCHAR storage, ULONG objectId);
  NTSTATUS (*CloseObject)(DeviceExtension* extension, UCHAR storage, ULONG objectId);
  // bulk: `length` bytes of the part
  NTSTATUS (*ReadObject)(DeviceExtension* extension, UCHAR storage, UCHAR part, ULONG objectId, ULONG length);
};

// The driver's own table: the camera device over the camera command set and the USB layer.
extern const PTP_CAMERA_SERVICES gPTPIF_CameraServices;
// The table devices brought up from now on use (NULL: the driver's own). For tests that stand in for the camera.
VOID PTPIF_SetCameraServices(const PTP_CAMERA_SERVICES* services);

// ---- Module functions ----------------------------------------------------------------------------------------

// The bulk read's wait, and the relative time-out in 100 ns units.
constexpr LONGLONG PTPIF_BULK_TIMEOUT = -60000000LL;  // 6 s

NTSTATUS PTPIF_Initialise(DeviceExtension* extension);
NTSTATUS PTPIF_Terminate(DeviceExtension* extension);
NTSTATUS PTPIF_Dispatch(DeviceExtension* extension, PIRP irp, ULONG code, PUCHAR buffer);
VOID PTPIF_Cleanup(DeviceExtension* extension, PFILE_OBJECT fileObject);

NTSTATUS PTPIF_GetVersion(DeviceExtension* extension, PIRP irp, PUCHAR buffer);
NTSTATUS PTPIF_Open(DeviceExtension* extension, PIRP irp, PUCHAR buffer);
NTSTATUS PTPIF_OpenWIA(DeviceExtension* extension, PIRP irp, PUCHAR buffer);
NTSTATUS PTPIF_Close(DeviceExtension* extension, PIRP irp, PUCHAR buffer);
NTSTATUS PTPIF_Lock(DeviceExtension* extension, PIRP irp, PUCHAR buffer);
NTSTATUS PTPIF_Unlock(DeviceExtension* extension, PIRP irp, PUCHAR buffer);
NTSTATUS PTPIF_Transfer(DeviceExtension* extension, PIRP irp, PUCHAR buffer);
NTSTATUS PTPIF_Command(DeviceExtension* extension, PIRP irp, PUCHAR buffer);
NTSTATUS PTPIF_WaitEvent(DeviceExtension* extension, PIRP irp, PUCHAR buffer);

// Reads exactly `length` bytes from the camera's bulk-in pipe into `destination`. STATUS_SUCCESS when they
// arrived, STATUS_TIMEOUT after 6 s (a failure for every caller), STATUS_DEVICE_DATA_ERROR when the camera
// answered with its error packet, or the failure of starting the stream. The fourth argument is not used.
NTSTATUS PTPIF_ReadBulkData(DeviceExtension* extension, PUCHAR destination, ULONG length, ULONG unused);
// The streaming engine's callbacks for the bulk read (dispatch level).
VOID PTPIF_PacketCompleted(DeviceExtension* extension, PUCHAR data, ULONG length);
VOID PTPIF_PreProcessPacket(DeviceExtension* extension, PUCHAR buffer, ULONG length);

// Completes the current request with a status and result byte, and takes up the next.
VOID PTPIF_CompleteIRP(DeviceExtension* extension, PIRP irp, NTSTATUS status, UCHAR result);
// Processes the current request (worker step form: the two words are ignored).
VOID mPTPIF_ProcessNextIRP(DeviceExtension* extension, ULONG ignored1, ULONG ignored2);

// The responder writes the result byte of the request being processed.
VOID PTPIF_SetResult(DeviceExtension* extension, UCHAR result);

// The camera's error packet: ED 15 at bytes 0-1 and 62-63 of a 64-byte reply.
constexpr ULONG PTPIF_ERROR_PACKET_SIZE = 64;
constexpr UCHAR PTPIF_ERROR_MARKER0 = 0xED;
constexpr UCHAR PTPIF_ERROR_MARKER1 = 0x15;
