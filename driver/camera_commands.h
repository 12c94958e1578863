// The camera's own command protocol: vendor requests on endpoint 0 for registers, camera information, the
// firmware patch header and picture storage, and the patch image checksum. Passive level (synchronous requests).
#pragma once

#include <ntkernel.h>

struct DeviceExtension;

// Register banks; the bank number travels in the low byte of wValue.
enum CameraAccessBank : UCHAR {
  CAMERAACCESS_SYSTEM = 0,
  CAMERAACCESS_VC = 1,
  CAMERAACCESS_VP = 2,
  CAMERAACCESS_ASIC = 3,
  CAMERAACCESS_IDATA = 4,
};

// Vendor request codes (bRequest).
enum : UCHAR {
  CAMERAACCESS_REQUEST_WRITE_REGISTERS = 0x01,
  CAMERAACCESS_REQUEST_DELETE_OBJECT = 0x02,
  CAMERAACCESS_REQUEST_OPEN_OBJECT_READ = 0x03,
  CAMERAACCESS_REQUEST_READ_OBJECT = 0x05,
  CAMERAACCESS_REQUEST_FW_PATCH_HEADER = 0x06,
  CAMERAACCESS_REQUEST_GET_STORAGE_INFO = 0x08,
  CAMERAACCESS_REQUEST_CLOSE_OBJECT = 0x09,
  CAMERAACCESS_REQUEST_GET_OBJECT_INFO = 0x0A,
  CAMERAACCESS_REQUEST_GET_STORAGE_ID = 0x80,
  CAMERAACCESS_REQUEST_READ_REGISTERS = 0x81,
  CAMERAACCESS_REQUEST_GET_FREE_SPACE = 0x82,
  CAMERAACCESS_REQUEST_GET_NUM_OBJECTS = 0x83,
  CAMERAACCESS_REQUEST_GET_CAMERA_INFO = 0x84,
  CAMERAACCESS_REQUEST_GET_OBJECT_IDS = 0x85,
  CAMERAACCESS_REQUEST_GET_STATUS_INFO = 0x86,
  CAMERAACCESS_REQUEST_FORMAT_STORAGE = 0x87,
};

// wValue bit that marks the register pair-list form of the write request.
#define CAMERAACCESS_PAIR_FORM 0x08

// Parts of a camera object, as the parts mask of the object record and CameraAccess_ReadObject name them.
constexpr UCHAR CAMERA_PART_VIDEO = 0x01;      // MJPEG frames
constexpr UCHAR CAMERA_PART_SOUND = 0x02;      // PCM samples
constexpr UCHAR CAMERA_PART_THUMBNAIL = 0x04;  // 24-bit pixels, rows top to bottom
constexpr UCHAR CAMERA_PART_IMAGE = 0x08;      // EXIF/JPEG
constexpr UCHAR CAMERA_PART_HEADER = 0xFF;     // the object's 512-byte header

// One entry of a register pair list: {register, value}.
struct CameraRegisterPair {
  UCHAR Register;
  UCHAR Value;
};
static_assert(sizeof(CameraRegisterPair) == 2);

// One entry of the read-modify-write form: {register, AND mask, OR mask}; a mask of 0 is not applied.
struct CameraRegisterMask {
  UCHAR Register;
  UCHAR AndMask;
  UCHAR OrMask;
};
static_assert(sizeof(CameraRegisterMask) == 3);

// Reply of the camera information request (22 bytes). Multi-byte numbers as the camera sends them.
struct CameraInfo {
  UCHAR FirmwareVersion[2];  // read together as a little-endian u16: 0x0101, 0x0201, 0x0301 take a patch
  UCHAR FirmwareLevel[2];    // big-endian u16; 5 or more needs the mode switch
  UCHAR Unused[18];
};
static_assert(sizeof(CameraInfo) == 22);

// Announcement of a firmware patch (10 bytes), the data stage of the patch header request.
struct PatchHeader {
  UCHAR Zero0;
  UCHAR Zero1;
  UCHAR Length[2];  // big-endian u16: bytes that follow on bulk OUT
  UCHAR VersionMajor;
  UCHAR VersionMinor;
  UCHAR Zero6;
  UCHAR Zero7;
  UCHAR Checksum[2];  // little-endian u16: the patch image checksum in byte 8, 0 in byte 9
};
static_assert(sizeof(PatchHeader) == 10);

#define CAMERAACCESS_CAMERA_INFO_SIZE 22
#define CAMERAACCESS_OBJECT_INFO_SIZE 0x56  // the CameraObjectInfo record the camera sends on bulk IN
#define CAMERAACCESS_STORAGE_RECORD_SIZE 0x0C

// Registers: count 1-255 bytes from register on.
NTSTATUS CameraAccess_ReadBlock(DeviceExtension* extension, UCHAR bank, UCHAR reg, ULONG count, PUCHAR buffer);
NTSTATUS CameraAccess_WriteBlock(DeviceExtension* extension, UCHAR bank, UCHAR reg, ULONG count, const UCHAR* data);
// Writes n (0-255) {register, value} pairs in one request; the camera applies them in list order.
NTSTATUS CameraAccess_WriteRandom(DeviceExtension* extension, UCHAR bank, ULONG count, const CameraRegisterPair* pairs);
// Read-modify-write of one register; the first entry is used.
NTSTATUS CameraAccess_WriteMask(DeviceExtension* extension, UCHAR bank, ULONG count, const CameraRegisterMask* entries);

NTSTATUS CameraAccess_GetCamerainfo(DeviceExtension* extension, UCHAR selector, PUCHAR buffer /* 22 bytes */);
NTSTATUS CameraAccess_BulkWriteFwPatch(DeviceExtension* extension, const PatchHeader* header);

// Picture storage. The storage byte travels in the high byte of wValue.
NTSTATUS CameraAccess_GetStorageID(DeviceExtension* extension, PUCHAR storage);
NTSTATUS CameraAccess_GetFreeSpace(DeviceExtension* extension, UCHAR storage, UCHAR kind, PULONG freeSpace);
NTSTATUS CameraAccess_GetNumObjects(DeviceExtension* extension, UCHAR storage, PULONG count);
NTSTATUS CameraAccess_GetObjectIDs(DeviceExtension* extension, UCHAR storage);
NTSTATUS CameraAccess_GetStatusInfo(DeviceExtension* extension, UCHAR storage, PUCHAR status /* 2 bytes */);
NTSTATUS CameraAccess_FormatStorage(DeviceExtension* extension, UCHAR storage);
NTSTATUS CameraAccess_CloseObject(DeviceExtension* extension, UCHAR storage, ULONG objectId);
NTSTATUS CameraAccess_GetStorageInfo(DeviceExtension* extension, UCHAR storage);
NTSTATUS CameraAccess_GetObjectInfo(DeviceExtension* extension, UCHAR storage, ULONG objectId);
NTSTATUS CameraAccess_DeleteObject(DeviceExtension* extension, UCHAR storage, ULONG objectId);
NTSTATUS CameraAccess_OpenObjectRead(DeviceExtension* extension, UCHAR storage, ULONG objectId);
NTSTATUS CameraAccess_ReadObject(DeviceExtension* extension, UCHAR storage, UCHAR part, ULONG objectId, ULONG length);

// Patch image checksum (an 8-bit check): XOR of the payload bytes into the low byte of the in value, plus 1
// unless image bytes 2-3 (four and three bytes before the payload) are "52". `data` must point at image byte 6.
VOID calculateCRC16(const UCHAR* data, USHORT length, PUSHORT checksum);
