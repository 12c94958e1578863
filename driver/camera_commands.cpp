// The camera's vendor command set on endpoint 0: registers, camera information, patch header, picture storage,
// and the patch image checksum. Passive level: every command is a synchronous control request.
#include "camera_commands.h"

#include "bytes.h"
#include "usb_layer.h"

namespace {

// Turns typed calls into vendor control requests for the camera. Each public function checks its
// arguments where it has limits to enforce, packs the bank, register or storage byte into wValue,
// lays out multi-byte numbers most significant byte first, and goes through one common request
// helper to the USB layer. Commands with a fixed-size number as reply go through a helper that
// refuses short replies, and several storage commands follow a failure with a status query. No
// state is kept here between calls, so the order of storage commands is up to the caller.
constexpr BOOLEAN kIn = TRUE;
constexpr BOOLEAN kOut = FALSE;

// The register goes in the high byte and the bank in the low byte: register 0x06 of bank 2 gives
// 0x0602.
USHORT RegisterValue(UCHAR bank, UCHAR reg) { return static_cast<USHORT>((reg << 8) | bank); }
// The low byte qualifies the command, such as the kind of free space or the part to read: storage
// 1 with part 4 gives 0x0104.
USHORT StorageValue(UCHAR storage, UCHAR low = 0) { return static_cast<USHORT>((storage << 8) | low); }

// One synchronous vendor request; `length` is the data stage's size on the way in and the bytes moved after.
NTSTATUS mCameraAccess_Request(DeviceExtension* extension, BOOLEAN in, UCHAR request, USHORT value, PVOID data,
                               PULONG length) {
  return USBIF_VendorDeviceRequest(extension, in, request, value, data, length, nullptr, nullptr);
}

NTSTATUS mCameraAccess_Send(DeviceExtension* extension, UCHAR request, USHORT value, const void* data, ULONG length) {
  // `length` is this function's own copy, so the count of bytes moved is dropped and the caller
  // gets the status alone. The cast is needed because both directions share one non-const data
  // pointer.
  return mCameraAccess_Request(extension, kOut, request, value, const_cast<void*>(data), &length);
}

// Reads a reply that must arrive whole: a short reply is the camera's fault and is not converted.
NTSTATUS mCameraAccess_Fetch(DeviceExtension* extension, UCHAR request, USHORT value, PUCHAR reply, ULONG length) {
  ULONG moved = length;
  NTSTATUS status = mCameraAccess_Request(extension, kIn, request, value, reply, &moved);
  // Only a successful request is turned into a data error; a failure from the USB layer keeps its
  // own status code.
  if (status == STATUS_SUCCESS && moved != length) status = STATUS_DEVICE_DATA_ERROR;
  return status;
}

// After a failed storage command the camera's status is read and dropped: the query clears its error condition.
void mCameraAccess_ClearStatus(DeviceExtension* extension, UCHAR storage) {
  UCHAR status[2] = {};
  // The result is ignored on purpose: callers go on to return the status of the command that
  // failed, not that of this query.
  CameraAccess_GetStatusInfo(extension, storage, status);
}

NTSTATUS mCameraAccess_SendObjectId(DeviceExtension* extension, UCHAR request, UCHAR storage, ULONG objectId) {
  UCHAR data[4];
  PutBe32(data, objectId);
  return mCameraAccess_Send(extension, request, StorageValue(storage), data, sizeof(data));
}

}  // namespace

NTSTATUS CameraAccess_ReadBlock(DeviceExtension* extension, UCHAR bank, UCHAR reg, ULONG count, PUCHAR buffer) {
  // `count` is checked before anything is sent, so a call outside 1 to 255 never reaches the
  // camera.
  if (count < 1 || count > 255 || buffer == nullptr) return STATUS_INVALID_PARAMETER;
  return mCameraAccess_Request(extension, kIn, CAMERAACCESS_REQUEST_READ_REGISTERS, RegisterValue(bank, reg), buffer,
                               &count);
}

NTSTATUS CameraAccess_WriteBlock(DeviceExtension* extension, UCHAR bank, UCHAR reg, ULONG count, const UCHAR* data) {
  if (count < 1 || count > 255 || data == nullptr) return STATUS_INVALID_PARAMETER;
  return mCameraAccess_Send(extension, CAMERAACCESS_REQUEST_WRITE_REGISTERS, RegisterValue(bank, reg), data, count);
}

NTSTATUS CameraAccess_WriteRandom(DeviceExtension* extension, UCHAR bank, ULONG count,
                                  const CameraRegisterPair* pairs) {
  // An empty list is valid and may come with a null pointer; it still sends a request, with no
  // data. The longest list, 255 pairs, makes a data stage of 510 bytes.
  if (count > 255 || (count != 0 && pairs == nullptr)) return STATUS_INVALID_PARAMETER;
  // The pair-form bit shares the low byte with the bank, which works because banks 0 to 4 leave
  // bit 3 free: bank 1 gives 0x0009. No register goes in wValue, since each pair names its own.
  return mCameraAccess_Send(extension, CAMERAACCESS_REQUEST_WRITE_REGISTERS,
                            static_cast<USHORT>(bank | CAMERAACCESS_PAIR_FORM), pairs,
                            count * sizeof(CameraRegisterPair));
}

// Two separate requests, a read and then a write, so a change made to the same register in between
// is overwritten. If the read fails, nothing is written.
NTSTATUS CameraAccess_WriteMask(DeviceExtension* extension, UCHAR bank, ULONG count,
                                const CameraRegisterMask* entries) {
  if (count < 1 || entries == nullptr) return STATUS_INVALID_PARAMETER;
  const CameraRegisterMask& entry = entries[0];
  UCHAR value = 0;
  NTSTATUS status = mCameraAccess_Fetch(extension, CAMERAACCESS_REQUEST_READ_REGISTERS,
                                        RegisterValue(bank, entry.Register), &value, 1);
  if (status != STATUS_SUCCESS) return status;
  // A mask of 0 leaves the bits alone rather than clearing or setting nothing.
  if (entry.AndMask != 0) value &= entry.AndMask;
  // OR comes after AND, so a bit named in both masks ends up set. With 0xCD read, AND 0xF0 and OR
  // 0x05, the value goes to 0xC0 and then 0xC5.
  if (entry.OrMask != 0) value |= entry.OrMask;
  return mCameraAccess_Send(extension, CAMERAACCESS_REQUEST_WRITE_REGISTERS, RegisterValue(bank, entry.Register),
                            &value, 1);
}

NTSTATUS CameraAccess_GetCamerainfo(DeviceExtension* extension, UCHAR selector, PUCHAR buffer) {
  if (buffer == nullptr) return STATUS_INVALID_PARAMETER;
  ULONG length = CAMERAACCESS_CAMERA_INFO_SIZE;
  return mCameraAccess_Request(extension, kIn, CAMERAACCESS_REQUEST_GET_CAMERA_INFO, selector, buffer, &length);
}

// The header is sent byte for byte, so the caller must already have stored its length and checksum
// in the byte order the camera expects.
NTSTATUS CameraAccess_BulkWriteFwPatch(DeviceExtension* extension, const PatchHeader* header) {
  if (header == nullptr) return STATUS_INVALID_PARAMETER;
  return mCameraAccess_Send(extension, CAMERAACCESS_REQUEST_FW_PATCH_HEADER, 0, header, sizeof(PatchHeader));
}

NTSTATUS CameraAccess_GetStorageID(DeviceExtension* extension, PUCHAR storage) {
  if (storage == nullptr) return STATUS_INVALID_PARAMETER;
  ULONG length = 1;
  return mCameraAccess_Request(extension, kIn, CAMERAACCESS_REQUEST_GET_STORAGE_ID, 0, storage, &length);
}

NTSTATUS CameraAccess_GetFreeSpace(DeviceExtension* extension, UCHAR storage, UCHAR kind, PULONG freeSpace) {
  UCHAR reply[4] = {};
  NTSTATUS status =
      mCameraAccess_Fetch(extension, CAMERAACCESS_REQUEST_GET_FREE_SPACE, StorageValue(storage, kind), reply, 4);
  if (status == STATUS_SUCCESS && freeSpace != nullptr) *freeSpace = GetBe32(reply);
  return status;
}

NTSTATUS CameraAccess_GetNumObjects(DeviceExtension* extension, UCHAR storage, PULONG count) {
  UCHAR reply[4] = {};
  NTSTATUS status =
      mCameraAccess_Fetch(extension, CAMERAACCESS_REQUEST_GET_NUM_OBJECTS, StorageValue(storage), reply, 4);
  if (status == STATUS_SUCCESS && count != nullptr) *count = GetBe32(reply);
  return status;
}

// Success means that the camera took the command; the ids themselves are not returned through this
// call.
NTSTATUS CameraAccess_GetObjectIDs(DeviceExtension* extension, UCHAR storage) {
  NTSTATUS status = mCameraAccess_Send(extension, CAMERAACCESS_REQUEST_GET_OBJECT_IDS, StorageValue(storage), nullptr, 0);
  if (status != STATUS_SUCCESS) mCameraAccess_ClearStatus(extension, storage);
  return status;
}

// A failure here is not followed by another status query: the clean-up helper itself calls this
// function, so it would recurse.
NTSTATUS CameraAccess_GetStatusInfo(DeviceExtension* extension, UCHAR storage, PUCHAR status) {
  if (status == nullptr) return STATUS_INVALID_PARAMETER;
  ULONG length = 2;
  return mCameraAccess_Request(extension, kIn, CAMERAACCESS_REQUEST_GET_STATUS_INFO, StorageValue(storage), status,
                               &length);
}

NTSTATUS CameraAccess_FormatStorage(DeviceExtension* extension, UCHAR storage) {
  return mCameraAccess_Send(extension, CAMERAACCESS_REQUEST_FORMAT_STORAGE, StorageValue(storage), nullptr, 0);
}

NTSTATUS CameraAccess_CloseObject(DeviceExtension* extension, UCHAR storage, ULONG objectId) {
  NTSTATUS status = mCameraAccess_SendObjectId(extension, CAMERAACCESS_REQUEST_CLOSE_OBJECT, storage, objectId);
  if (status != STATUS_SUCCESS) mCameraAccess_ClearStatus(extension, storage);
  return status;
}

NTSTATUS CameraAccess_GetStorageInfo(DeviceExtension* extension, UCHAR storage) {
  // The size of the record wanted, high byte first: 00 0C asks for 12 bytes.
  const UCHAR data[2] = {0x00, CAMERAACCESS_STORAGE_RECORD_SIZE};
  return mCameraAccess_Send(extension, CAMERAACCESS_REQUEST_GET_STORAGE_INFO, StorageValue(storage), data,
                            sizeof(data));
}

NTSTATUS CameraAccess_GetObjectInfo(DeviceExtension* extension, UCHAR storage, ULONG objectId) {
  UCHAR data[6];
  PutBe32(data, objectId);
  data[4] = 0x00;
  data[5] = CAMERAACCESS_OBJECT_INFO_SIZE;
  NTSTATUS status =
      mCameraAccess_Send(extension, CAMERAACCESS_REQUEST_GET_OBJECT_INFO, StorageValue(storage), data, sizeof(data));
  if (status != STATUS_SUCCESS) mCameraAccess_ClearStatus(extension, storage);
  return status;
}

NTSTATUS CameraAccess_DeleteObject(DeviceExtension* extension, UCHAR storage, ULONG objectId) {
  return mCameraAccess_SendObjectId(extension, CAMERAACCESS_REQUEST_DELETE_OBJECT, storage, objectId);
}

NTSTATUS CameraAccess_OpenObjectRead(DeviceExtension* extension, UCHAR storage, ULONG objectId) {
  // The result is held in `status` before the query below, so the caller learns how the open went,
  // not how the query went.
  NTSTATUS status = mCameraAccess_SendObjectId(extension, CAMERAACCESS_REQUEST_OPEN_OBJECT_READ, storage, objectId);
  mCameraAccess_ClearStatus(extension, storage);  // after every open, successful or not
  return status;
}

NTSTATUS CameraAccess_ReadObject(DeviceExtension* extension, UCHAR storage, UCHAR part, ULONG objectId,
                                 ULONG length) {
  UCHAR data[8];
  PutBe32(data, objectId);
  PutBe32(data + 4, length);
  NTSTATUS status = mCameraAccess_Send(extension, CAMERAACCESS_REQUEST_READ_OBJECT, StorageValue(storage, part), data,
                                       sizeof(data));
  if (status != STATUS_SUCCESS) mCameraAccess_ClearStatus(extension, storage);
  return status;
}

VOID calculateCRC16(const UCHAR* data, USHORT length, PUSHORT checksum) {
  // Only the low byte of the incoming value takes part, and the result is stored back with a high
  // byte of 0.
  UCHAR c = static_cast<UCHAR>(*checksum & 0xFF);
  // With no payload the value passes through without the marker test, so the bytes before `data`
  // are not read. Otherwise, starting from 0, payload 12 34 56 gives 0x26 and then 0x70, and 0x71
  // if the marker is absent; 0xFF plus 1 wraps to 0.
  if (length != 0) {
    for (USHORT i = 0; i < length; ++i) c ^= data[i];
    // The marker sits at image bytes 2-3; the payload starts at image byte 6.
    if (!(data[-4] == '5' && data[-3] == '2')) c = static_cast<UCHAR>(c + 1);
  }
  *checksum = c;
}
