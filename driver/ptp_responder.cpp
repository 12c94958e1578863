// The PTP responder: dispatch maps for the three phases and the still-image class requests, the session and
// the pending response code, the DeviceInfo, StorageIDs, StorageInfo, ObjectHandles and ObjectInfo datasets,
// the object and thumbnail data phases and the partial reads, and the camera reads behind object access.
// Passive level, within the still-image interface's one-request-at-a-time discipline.
#include "ptp_responder.h"

#include <string.h>

#include "device_extension.h"
#include "ptp_interface.h"

namespace {

// ---- Reply fields, relative to byte 8 of the request --------------------------------------------------------

constexpr ULONG kPhaseAt = 0;
constexpr ULONG kCodeAt = 2;
constexpr ULONG kTotalAt = 8;
constexpr ULONG kChunkAt = 12;
constexpr ULONG kOffsetAt = 16;
constexpr ULONG kClassRequestAt = 12;  // of the still-image class request (byte 20 of its header)

constexpr ULONG kSkipBufferSize = 4096;  // bytes produced and dropped per step when a partial read moves forward


CamPTPArea* Area(DeviceExtension* extension) { return &extension->CamPTP; }
const PTP_CAMERA_SERVICES* Camera(DeviceExtension* extension) { return extension->PTPIF.Services; }

USHORT OperationOf(const UCHAR* request) { return GetLe16(request + kCodeAt); }
ULONG ParameterBytes(const UCHAR* request) { return GetLe32(request + kTotalAt); }
ULONG Parameter(const UCHAR* data, ULONG index) { return GetLe32(data + 4 * index); }

ULONG Finish(DeviceExtension* extension, UCHAR result) {
  PTPIF_SetResult(extension, result);
  return 0;
}

// A command phase's outcome: the response code it stores for the response phase; the data phase starts anew.
ULONG Pend(DeviceExtension* extension, USHORT response, UCHAR result = TRANSPORT_SUCCESS) {
  Area(extension)->PendingResponse = response;
  Area(extension)->Delivered = 0;
  return Finish(extension, result);
}

// The response phase without response parameters: the pending code goes out and the next transaction starts
// with 0x2001.
ULONG Respond(DeviceExtension* extension, PUCHAR request) {
  CamPTPArea* area = Area(extension);
  PutLe16(request + kCodeAt, area->PendingResponse);
  area->PendingResponse = PTP_RC_OK;
  PutLe32(request + kTotalAt, 0);
  PutLe32(request + kChunkAt, 0);
  PutLe32(request + kOffsetAt, 0);
  return Finish(extension, TRANSPORT_SUCCESS);
}

PUCHAR Allocate(ULONG size) {
  return static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, size, CAMPTP_POOL_TAG));
}

void FreeDataset(CamPTPDataset* dataset) {
  if (dataset->Buffer != NULL) ExFreePoolWithTag(dataset->Buffer, CAMPTP_POOL_TAG);
  dataset->Buffer = NULL;
  dataset->Size = 0;
}

// One chunk of a data phase from bytes that are all at hand.
ULONG SendBytes(DeviceExtension* extension, PUCHAR request, PUCHAR data, ULONG room, const UCHAR* bytes,
                ULONG total) {
  CamPTPArea* area = Area(extension);
  PutLe32(request + kTotalAt, total);
  PutLe32(request + kOffsetAt, area->Delivered);
  if (area->Delivered >= total) {
    PutLe32(request + kChunkAt, 0);
    return Finish(extension, TRANSPORT_PROTOCOL_ERROR);  // no more data
  }
  const ULONG n = MinUlong(total - area->Delivered, room);
  memcpy(data, bytes + area->Delivered, n);
  PutLe32(request + kChunkAt, n);
  area->Delivered += n;
  return Finish(extension, TRANSPORT_SUCCESS);
}

ULONG SendDataset(DeviceExtension* extension, PUCHAR request, PUCHAR data, ULONG room,
                  const CamPTPDataset* dataset) {
  return SendBytes(extension, request, data, room, dataset->Buffer, dataset->Buffer != NULL ? dataset->Size : 0);
}

// ---- Camera replies -----------------------------------------------------------------------------------------

// The reply a camera command announced, read on bulk in. A read that fails (no reply within 6 s, or the
// camera's error packet) is followed by the camera's status query, which clears its error condition.
NTSTATUS ReadReply(DeviceExtension* extension, UCHAR storage, PUCHAR destination, ULONG length) {
  const NTSTATUS status = PTPIF_ReadBulkData(extension, destination, length, 0);
  if (status == STATUS_SUCCESS) return STATUS_SUCCESS;
  UCHAR cameraStatus[2];
  Camera(extension)->GetStatusInfo(extension, storage, cameraStatus);
  return NT_ERROR(status) ? status : STATUS_IO_DEVICE_ERROR;
}

// The part reader behind object access: each call is one camera command with its bulk reply read.
NTSTATUS ReaderGetObjectInfo(PVOID context, UCHAR storage, ULONG objectId, PUCHAR record) {
  auto* extension = static_cast<DeviceExtension*>(context);
  const NTSTATUS status = Camera(extension)->GetObjectInfo(extension, storage, objectId);
  if (status != STATUS_SUCCESS) return status;
  return ReadReply(extension, storage, record, CAMERAACCESS_OBJECT_INFO_SIZE);
}

NTSTATUS ReaderOpenObjectRead(PVOID context, UCHAR storage, ULONG objectId) {
  auto* extension = static_cast<DeviceExtension*>(context);
  return Camera(extension)->OpenObjectRead(extension, storage, objectId);
}

NTSTATUS ReaderCloseObject(PVOID context, UCHAR storage, ULONG objectId) {
  auto* extension = static_cast<DeviceExtension*>(context);
  return Camera(extension)->CloseObject(extension, storage, objectId);
}

NTSTATUS ReaderReadObject(PVOID context, UCHAR storage, UCHAR part, ULONG objectId, ULONG length,
                          PUCHAR destination) {
  auto* extension = static_cast<DeviceExtension*>(context);
  const NTSTATUS status = Camera(extension)->ReadObject(extension, storage, part, objectId, length);
  if (status != STATUS_SUCCESS) return status;
  return ReadReply(extension, storage, destination, length);
}

// ---- The open object ----------------------------------------------------------------------------------------

void ForgetPosition(CamPTPArea* area) {
  area->PositionKnown = FALSE;
  area->Produced = 0;
}

// Opens the object for its bytes (GetObject, GetPartialObject) or its thumbnail (GetThumb).
BOOLEAN OpenForReading(DeviceExtension* extension, ULONG handle, UCHAR closeStorage, BOOLEAN thumbnail) {
  CamPTPArea* area = Area(extension);
  ForgetPosition(area);
  area->OpenHandle = 0;
  if (!mCamPTP_OpenObject(&area->Objects, handle, closeStorage, thumbnail ? FALSE : TRUE)) return FALSE;
  area->OpenHandle = handle;
  area->ThumbOpen = thumbnail;
  area->PositionKnown = TRUE;
  return TRUE;
}

BOOLEAN ObjectIsOpen(const CamPTPArea* area) {
  return area->Objects.ObjectOpen && area->Objects.InfoValid;
}

// Closes the open object (storage byte 0); it is forgotten only when the camera accepts the close.
BOOLEAN CloseOpenObject(DeviceExtension* extension) {
  CamPTPArea* area = Area(extension);
  if (!mCamPTP_CloseObject(&area->Objects, 0)) return FALSE;
  ForgetPosition(area);
  return TRUE;
}

// Object bytes [position, position + length) of the open object. The camera and the clip writers deliver an
// object from its start in order, so a read elsewhere than where the last one ended opens the object again and
// moves forward to the position, dropping what lies before it; any position then gives the bytes of the whole.
BOOLEAN Produce(DeviceExtension* extension, ULONG position, PUCHAR destination, ULONG length) {
  CamPTPArea* area = Area(extension);
  if (!ObjectIsOpen(area) || area->ThumbOpen) return FALSE;
  if (!area->PositionKnown || position < area->Produced) {
    if (!OpenForReading(extension, area->OpenHandle, 0, FALSE)) return FALSE;
    area->Produced = 0;
  }
  if (area->Produced < position) {
    PUCHAR skip = Allocate(kSkipBufferSize);
    if (skip == NULL) return FALSE;
    while (area->Produced < position) {
      const ULONG n = MinUlong(position - area->Produced, kSkipBufferSize);
      if (!mCamPTP_UploadObject(&area->Objects, area->Produced, skip, n)) {
        ForgetPosition(area);
        ExFreePoolWithTag(skip, CAMPTP_POOL_TAG);
        return FALSE;
      }
      area->Produced += n;
    }
    ExFreePoolWithTag(skip, CAMPTP_POOL_TAG);
  }
  if (!mCamPTP_UploadObject(&area->Objects, position, destination, length)) {
    ForgetPosition(area);
    return FALSE;
  }
  area->Produced = position + length;
  return TRUE;
}

// ---- Datasets -----------------------------------------------------------------------------------------------

// Writes the fields of a dataset that fit whole into the buffer, and counts the size of all of them.
class DatasetWriter {
 public:
  DatasetWriter(PUCHAR buffer, ULONG size) : buffer_(buffer), size_(size) {}
  ULONG Size() const { return at_; }

  void U16(USHORT v) {
    if (Fits(2)) PutLe16(buffer_ + at_, v);
    at_ += 2;
  }
  void U32(ULONG v) {
    if (Fits(4)) PutLe32(buffer_ + at_, v);
    at_ += 4;
  }
  void U64(ULONG low) {
    U32(low);
    U32(0);
  }
  // A string: one length byte counting the bytes of the characters with their NUL (twice the character count),
  // then the characters as UTF-16LE and the NUL. A slot of fixed length keeps its length and is zero-filled.
  void String(const char* text, ULONG slot = 0) {
    const ULONG characters = static_cast<ULONG>(strlen(text)) + 1;
    const ULONG bytes = slot != 0 ? slot : 2 * characters;
    if (Fits(1 + bytes)) {
      PUCHAR p = buffer_ + at_;
      p[0] = static_cast<UCHAR>(bytes);
      memset(p + 1, 0, bytes);
      for (ULONG i = 0; i + 1 < characters && 2 * i + 1 < bytes; ++i) p[1 + 2 * i] = static_cast<UCHAR>(text[i]);
    }
    at_ += 1 + bytes;
  }
  // A DeviceInfo array: the count is the array's length in bytes, then the u16 codes.
  void CodeArray(const USHORT* codes, ULONG count) {
    U32(2 * count);
    for (ULONG i = 0; i < count; ++i) U16(codes[i]);
  }

 private:
  BOOLEAN Fits(ULONG n) const { return buffer_ != NULL && ULONGLONG(at_) + n <= size_; }

  PUCHAR buffer_;
  ULONG size_;
  ULONG at_ = 0;
};

constexpr USHORT mOpCodeArray[] = {
    0x1001, 0x1002, 0x1003, 0x1004, 0x1005, 0x1006, 0x1007, 0x1008, 0x1009, 0x100A,
    0x100B, 0x100C, 0x100D, 0x100E, 0x100F, 0x1010, 0x1011, 0x1012, 0x1013, 0x1014,
    0x1015, 0x1016, 0x1017, 0x1018, 0x1019, 0x101A, 0x101B, 0x101C, 0xB001,
};
constexpr USHORT mEventCodeArray[] = {
    0x4001, 0x4002, 0x4003, 0x4004, 0x4005, 0x4006, 0x4007, 0x4008, 0x4009, 0x400A, 0x400B, 0x400C, 0x400D,
};
constexpr USHORT mPropCodeArray[] = {
    0x5001, 0x5002, 0x5003, 0x5004, 0x5005, 0x500C, 0x5011, 0x5012,
    0x5013, 0x5014, 0x5015, 0x5018, 0x5019, 0x501A, 0x501B,
};
constexpr USHORT mCaptureObjectCodeArray[] = {0x3801, 0xB000, 0xB001};
constexpr USHORT mImageObjectCodeArray[] = {0x3801};
static_assert(sizeof(mOpCodeArray) / sizeof(USHORT) == 29 && sizeof(mEventCodeArray) / sizeof(USHORT) == 13 &&
              sizeof(mPropCodeArray) / sizeof(USHORT) == 15);

template <size_t N>
constexpr ULONG CountOf(const USHORT (&)[N]) {
  return N;
}

constexpr ULONG kDeviceVersionSlot = 40;
const char kCaptureDate[] = "20020524T101342.0";

// Unsigned decimal digits of a byte.
char* PutDecimal(char* out, UCHAR value) {
  if (value >= 100) *out++ = static_cast<char>('0' + value / 100);
  if (value >= 10) *out++ = static_cast<char>('0' + (value / 10) % 10);
  *out++ = static_cast<char>('0' + value % 10);
  return out;
}

}  // namespace

ULONG mCamPTP_ConstructDeviceInfoDataset(const UCHAR* cameraInfo, PUCHAR buffer, ULONG size) {
  DatasetWriter w(buffer, size);
  w.U16(0);  // StandardVersion
  w.U32(9);  // VendorExtensionID
  w.U16(1);  // VendorExtensionVersion
  w.String("Quendrel 0-01");
  w.U16(0);  // FunctionalMode
  w.CodeArray(mOpCodeArray, CountOf(mOpCodeArray));
  w.CodeArray(mEventCodeArray, CountOf(mEventCodeArray));
  w.CodeArray(mPropCodeArray, CountOf(mPropCodeArray));
  w.CodeArray(mCaptureObjectCodeArray, CountOf(mCaptureObjectCodeArray));
  w.CodeArray(mImageObjectCodeArray, CountOf(mImageObjectCodeArray));
  w.String("Quendrel");
  w.String("QDC0518");
  // The firmware version and level bytes: "%d-%d %d-%d".
  char version[20];
  char* p = PutDecimal(version, cameraInfo[0]);
  *p++ = '-';
  p = PutDecimal(p, cameraInfo[1]);
  *p++ = ' ';
  p = PutDecimal(p, cameraInfo[2]);
  *p++ = '-';
  p = PutDecimal(p, cameraInfo[3]);
  *p = '\0';
  w.String(version, kDeviceVersionSlot);
  w.String("0");  // SerialNumber
  return w.Size();
}

ULONG mCamPTP_ConstructStorageInfoDataset(const UCHAR* record, ULONG freeBytes, ULONG freePictures, PUCHAR buffer,
                                          ULONG size) {
  DatasetWriter w(buffer, size);
  w.U16(3);                     // StorageType: fixed RAM
  w.U16(3);                     // FilesystemType: DCF
  w.U16(2);                     // AccessCapability: read-only with object deletion
  w.U64(GetLe32(record + 8));    // MaxCapacity
  w.U64(freeBytes);             // FreeSpaceInBytes
  w.U32(freePictures);          // FreeSpaceInImages
  w.String("");                 // StorageDescription
  w.String("");                 // VolumeLabel
  return w.Size();
}

ULONG mCamPTP_ConstructObjectInfoDataset(ULONG handle, const CameraObjectInfo* info, PUCHAR buffer, ULONG size) {
  const UCHAR type = info->Parts;
  const BOOLEAN picture = type == CAMERA_OBJECT_PICTURE || type == CAMERA_OBJECT_PICTURE_WITH_THUMB;
  const BOOLEAN thumb = type == CAMERA_OBJECT_PICTURE_WITH_THUMB;
  USHORT format = PTP_OFC_UNDEFINED;
  if (type == CAMERA_OBJECT_VIDEO_CLIP || type == CAMERA_OBJECT_VIDEO_WITH_SOUND) format = PTP_OFC_AVI;
  if (type == CAMERA_OBJECT_SOUND_CLIP) format = PTP_OFC_WAV;
  if (picture) format = PTP_OFC_EXIF_JPEG;

  DatasetWriter w(buffer, size);
  w.U32(0);  // StorageID
  w.U16(format);
  w.U16(0);  // ProtectionStatus
  w.U32(mCamPTP_ObjectSize(info));
  w.U16(thumb ? PTP_OFC_BMP : 0);
  w.U32(thumb ? mCamPTP_ThumbObjectSize(info) : 0);
  w.U32(thumb ? info->ThumbWidth : 0);
  w.U32(thumb ? info->ThumbHeight : 0);
  w.U32(picture ? info->ImageWidth : 0);
  w.U32(picture ? info->ImageHeight : 0);
  w.U32(0);  // ImageBitDepth
  w.U32(0);  // ParentObject
  w.U16(0);  // AssociationType
  w.U32(0);  // AssociationDesc
  w.U32(0);  // SequenceNumber
  // Filename: the handle as eight lower-case hexadecimal digits.
  char name[9];
  for (int i = 0; i < 8; ++i) name[i] = "0123456789abcdef"[(handle >> (28 - 4 * i)) & 0xF];
  name[8] = '\0';
  w.String(name);
  w.String(kCaptureDate);  // CaptureDate
  w.String(kCaptureDate);  // ModificationDate
  // Keywords: length 0 and no characters.
  if (buffer != NULL && ULONGLONG(w.Size()) + 1 <= size) buffer[w.Size()] = 0;
  return w.Size() + 1;
}

namespace {

// ---- Command phases -----------------------------------------------------------------------------------------

typedef ULONG (*CamPTPHandler)(DeviceExtension* extension, PUCHAR request, PUCHAR data, ULONG room);

struct CamPTPMapEntry {
  ULONG Code;
  CamPTPHandler Handler;
};

BOOLEAN SessionOpen(DeviceExtension* extension) { return Area(extension)->SessionOpen != 0; }

// Operations the responder does not carry out.
ULONG mCamPTP_OperationStub(DeviceExtension* extension, PUCHAR, PUCHAR, ULONG) {
  return Finish(extension, TRANSPORT_FAILED);
}

ULONG mCamPTP_GenericCommand(DeviceExtension* extension, PUCHAR request, PUCHAR, ULONG) {
  const BOOLEAN allowed = OperationOf(request) == PTP_OC_OPEN_SESSION || SessionOpen(extension);
  mCamPTP_ClearWriterState(&Area(extension)->Objects);
  return Pend(extension, allowed ? PTP_RC_OK : PTP_RC_SESSION_NOT_OPEN);
}

ULONG mCamPTP_GetDeviceInfoCommand(DeviceExtension* extension, PUCHAR, PUCHAR, ULONG) {
  CamPTPArea* area = Area(extension);
  UCHAR result = TRANSPORT_SUCCESS;
  if (area->DeviceInfo.Buffer == NULL) {
    UCHAR info[CAMERAACCESS_CAMERA_INFO_SIZE];
    // Without the camera information no dataset is built; the data phase then has nothing to give.
    if (Camera(extension)->GetCameraInfo(extension, info) == STATUS_SUCCESS) {
      const ULONG size = mCamPTP_ConstructDeviceInfoDataset(info, NULL, 0);
      PUCHAR buffer = Allocate(size);
      if (buffer == NULL) {
        result = TRANSPORT_NO_MEMORY;
      } else {
        mCamPTP_ConstructDeviceInfoDataset(info, buffer, size);
        area->DeviceInfo.Buffer = buffer;
        area->DeviceInfo.Size = size;
      }
    }
  }
  return Pend(extension, PTP_RC_OK, result);
}

ULONG mCamPTP_GetStorageInfoCommand(DeviceExtension* extension, PUCHAR request, PUCHAR data, ULONG) {
  if (!SessionOpen(extension)) return Pend(extension, PTP_RC_SESSION_NOT_OPEN);
  if (ParameterBytes(request) != 4) return Pend(extension, PTP_RC_PARAMETER_NOT_SUPPORTED);
  const PTP_CAMERA_SERVICES* camera = Camera(extension);
  const UCHAR storage = static_cast<UCHAR>(Parameter(data, 0));

  UCHAR record[CAMERAACCESS_STORAGE_RECORD_SIZE];
  ULONG freeBytes = 0;
  ULONG freePictures = 0;
  if (camera->GetStorageInfo(extension, storage) != STATUS_SUCCESS ||
      ReadReply(extension, storage, record, sizeof(record)) != STATUS_SUCCESS ||
      camera->GetFreeSpace(extension, storage, 0, &freeBytes) != STATUS_SUCCESS ||
      camera->GetFreeSpace(extension, storage, 1, &freePictures) != STATUS_SUCCESS)
    return Pend(extension, PTP_RC_GENERAL_ERROR);
  // The record arrives big-endian: u16 at 0, u32 at 4 and 8.
  PutLe16(record, GetBe16(record));
  PutLe32(record + 4, GetBe32(record + 4));
  PutLe32(record + 8, GetBe32(record + 8));

  CamPTPArea* area = Area(extension);
  FreeDataset(&area->StorageInfo);
  UCHAR result = TRANSPORT_SUCCESS;
  PUCHAR buffer = Allocate(CAMPTP_STORAGE_INFO_SIZE);
  if (buffer == NULL) {
    result = TRANSPORT_NO_MEMORY;
  } else {
    area->StorageInfo.Buffer = buffer;
    area->StorageInfo.Size =
        mCamPTP_ConstructStorageInfoDataset(record, freeBytes, freePictures, buffer, CAMPTP_STORAGE_INFO_SIZE);
  }
  return Pend(extension, PTP_RC_OK, result);
}

// What GetNumObjects and GetObjectHandles share: the checks, the storage byte, the close of an open object and
// the camera's object count. Answers the response code; PTP_RC_OK with the storage, format and count.
USHORT ObjectListPrologue(DeviceExtension* extension, PUCHAR request, PUCHAR data, PUCHAR storage, PULONG format,
                          PULONG count) {
  CamPTPArea* area = Area(extension);
  area->ObjectCount = 0;
  if (!SessionOpen(extension)) return PTP_RC_SESSION_NOT_OPEN;
  if (ParameterBytes(request) != 12) return PTP_RC_INVALID_PARAMETER;
  const ULONG storageId = Parameter(data, 0);
  const ULONG association = Parameter(data, 2);
  // There are no folders: only "no parent" and "all objects".
  if (association != 0 && association != PTP_ALL_OBJECTS) return PTP_RC_INVALID_PARAMETER;
  *format = Parameter(data, 1);
  const PTP_CAMERA_SERVICES* camera = Camera(extension);
  if (storageId == PTP_ALL_OBJECTS) {
    if (camera->GetStorageID(extension, storage) != STATUS_SUCCESS) return PTP_RC_GENERAL_ERROR;
  } else {
    *storage = static_cast<UCHAR>(storageId);
  }
  if (!CloseOpenObject(extension)) return PTP_RC_GENERAL_ERROR;
  if (camera->GetNumObjects(extension, *storage, count) != STATUS_SUCCESS) return PTP_RC_GENERAL_ERROR;
  // The list is read into memory: the camera's count is bounded by what its object numbers can name.
  if (*count > CAMPTP_MAX_OBJECTS) return PTP_RC_GENERAL_ERROR;
  return PTP_RC_OK;
}

// The camera's id list: `count` big-endian ids read into `ids`.
BOOLEAN ReadObjectIds(DeviceExtension* extension, UCHAR storage, ULONG count, PUCHAR ids) {
  if (count == 0) return TRUE;
  if (Camera(extension)->GetObjectIDs(extension, storage) != STATUS_SUCCESS) return FALSE;
  return ReadReply(extension, storage, ids, 4 * count) == STATUS_SUCCESS;
}

ULONG mCamPTP_GetNumObjectsCommand(DeviceExtension* extension, PUCHAR request, PUCHAR data, ULONG) {
  UCHAR storage = 0;
  ULONG format = 0;
  ULONG n = 0;
  const USHORT response = ObjectListPrologue(extension, request, data, &storage, &format, &n);
  if (response != PTP_RC_OK) return Pend(extension, response);
  CamPTPArea* area = Area(extension);
  if (n == 0 || format == PTP_FORMAT_ANY) {
    area->ObjectCount = n;
    return Pend(extension, PTP_RC_OK);
  }
  PUCHAR ids = Allocate(4 * n);
  if (ids == NULL) return Pend(extension, PTP_RC_GENERAL_ERROR);
  const BOOLEAN read = ReadObjectIds(extension, storage, n, ids);
  if (read) area->ObjectCount = mCamPTP_CountObjects(ids, n, format);
  ExFreePoolWithTag(ids, CAMPTP_POOL_TAG);
  return Pend(extension, read ? PTP_RC_OK : PTP_RC_GENERAL_ERROR);
}

ULONG mCamPTP_GetObjectHandlesCommand(DeviceExtension* extension, PUCHAR request, PUCHAR data, ULONG) {
  CamPTPArea* area = Area(extension);
  // A list left by an earlier command whose response phase never came goes first.
  FreeDataset(&area->HandleList);
  UCHAR storage = 0;
  ULONG format = 0;
  ULONG n = 0;
  const USHORT response = ObjectListPrologue(extension, request, data, &storage, &format, &n);
  if (response != PTP_RC_OK) return Pend(extension, response);
  PUCHAR list = Allocate(4 * n + 4);  // n is bounded: no wrap
  if (list == NULL) return Pend(extension, PTP_RC_GENERAL_ERROR);
  if (!ReadObjectIds(extension, storage, n, list + 4)) {
    ExFreePoolWithTag(list, CAMPTP_POOL_TAG);
    return Pend(extension, PTP_RC_GENERAL_ERROR);
  }
  const ULONG kept = mCamPTP_MakeHandleList(list, n, format);
  area->HandleList.Buffer = list;
  area->HandleList.Size = 4 * kept + 4;
  area->ObjectCount = kept;
  return Pend(extension, PTP_RC_OK);
}

ULONG mCamPTP_GetObjectInfoCommand(DeviceExtension* extension, PUCHAR request, PUCHAR data, ULONG) {
  if (!SessionOpen(extension)) return Pend(extension, PTP_RC_SESSION_NOT_OPEN);
  if (ParameterBytes(request) != 4) return Pend(extension, PTP_RC_INVALID_PARAMETER);
  CamPTPArea* area = Area(extension);
  const ULONG handle = Parameter(data, 0);
  const UCHAR storage = mCamPTP_StorageFromHandle(handle);
  if (area->Objects.ObjectOpen) mCamPTP_CloseObject(&area->Objects, storage);  // its result does not matter
  mCamPTP_ForgetObject(&area->Objects);
  ForgetPosition(area);
  CameraObjectInfo info;
  if (!mCamPTP_GetObjectInfo(&area->Objects, storage, mCamPTP_ObjectIdFromHandle(handle), &info))
    return Pend(extension, PTP_RC_GENERAL_ERROR);
  FreeDataset(&area->ObjectInfo);
  UCHAR result = TRANSPORT_SUCCESS;
  PUCHAR buffer = Allocate(CAMPTP_OBJECT_INFO_DATASET_SIZE);
  if (buffer == NULL) {
    result = TRANSPORT_NO_MEMORY;
  } else {
    area->ObjectInfo.Buffer = buffer;
    area->ObjectInfo.Size = mCamPTP_ConstructObjectInfoDataset(handle, &info, buffer, CAMPTP_OBJECT_INFO_DATASET_SIZE);
  }
  return Pend(extension, PTP_RC_OK, result);
}

// GetObject and GetThumb: the object is opened for reading, with the new handle's storage byte for the close of
// an object still open.
ULONG OpenObjectCommand(DeviceExtension* extension, PUCHAR request, PUCHAR data, BOOLEAN thumbnail) {
  CamPTPArea* area = Area(extension);
  area->ObjectTotal = 0;
  if (!SessionOpen(extension)) return Pend(extension, PTP_RC_SESSION_NOT_OPEN);
  if (ParameterBytes(request) != 4) return Pend(extension, PTP_RC_INVALID_PARAMETER);
  const ULONG handle = Parameter(data, 0);
  if (!OpenForReading(extension, handle, mCamPTP_StorageFromHandle(handle), thumbnail))
    return Pend(extension, PTP_RC_GENERAL_ERROR);
  area->ObjectTotal =
      thumbnail ? mCamPTP_ThumbObjectSize(&area->Objects.Info) : mCamPTP_ObjectSize(&area->Objects.Info);
  mCamPTP_ClearWriterState(&area->Objects);
  return Pend(extension, PTP_RC_OK);
}

ULONG mCamPTP_GetObjectCommand(DeviceExtension* extension, PUCHAR request, PUCHAR data, ULONG) {
  return OpenObjectCommand(extension, request, data, FALSE);
}

ULONG mCamPTP_GetThumbCommand(DeviceExtension* extension, PUCHAR request, PUCHAR data, ULONG) {
  return OpenObjectCommand(extension, request, data, TRUE);
}

ULONG mCamPTP_DeleteObjectCommand(DeviceExtension* extension, PUCHAR request, PUCHAR data, ULONG) {
  if (!SessionOpen(extension)) return Pend(extension, PTP_RC_SESSION_NOT_OPEN);
  if (ParameterBytes(request) != 8) return Pend(extension, PTP_RC_INVALID_PARAMETER);
  if (Parameter(data, 1) != 0) return Pend(extension, PTP_RC_PARAMETER_NOT_SUPPORTED);
  const PTP_CAMERA_SERVICES* camera = Camera(extension);
  CamPTPArea* area = Area(extension);
  const ULONG handle = Parameter(data, 0);
  BOOLEAN gone = FALSE;  // the camera no longer has the open object
  if (handle == PTP_ALL_OBJECTS) {
    UCHAR storage = 0;
    if (camera->GetStorageID(extension, &storage) != STATUS_SUCCESS ||
        camera->FormatStorage(extension, storage) != STATUS_SUCCESS)
      return Pend(extension, PTP_RC_GENERAL_ERROR);
    gone = TRUE;
  } else {
    const ULONG objectId = mCamPTP_ObjectIdFromHandle(handle);
    if (camera->DeleteObject(extension, mCamPTP_StorageFromHandle(handle), objectId) != STATUS_SUCCESS)
      return Pend(extension, PTP_RC_GENERAL_ERROR);
    gone = area->Objects.ObjectOpen && area->Objects.OpenObject == objectId;
  }
  // No close goes to the camera for an object it has deleted; it is only forgotten here, so that the next
  // opening does not fail on closing it.
  if (gone) {
    mCamPTP_ForgetObject(&area->Objects);
    ForgetPosition(area);
  }
  return Pend(extension, PTP_RC_OK);
}

ULONG mCamPTP_GetPartialObjectCommand(DeviceExtension* extension, PUCHAR request, PUCHAR data, ULONG) {
  CamPTPArea* area = Area(extension);
  area->PartialTotal = 0;
  if (!SessionOpen(extension)) return Pend(extension, PTP_RC_SESSION_NOT_OPEN);
  if (ParameterBytes(request) != 12) return Pend(extension, PTP_RC_INVALID_PARAMETER);
  const ULONG handle = Parameter(data, 0);
  const ULONG offset = Parameter(data, 1);
  const ULONG maximum = Parameter(data, 2);
  if (offset == 0) {
    if (!OpenForReading(extension, handle, 0, FALSE)) return Pend(extension, PTP_RC_GENERAL_ERROR);
  } else if (!ObjectIsOpen(area) || area->ThumbOpen || area->OpenHandle != handle) {
    // A read that continues reads the object that is open, and no other.
    return Pend(extension, PTP_RC_INVALID_PARAMETER);
  }
  const ULONG size = mCamPTP_ObjectSize(&area->Objects.Info);
  if (offset > size) return Pend(extension, PTP_RC_INVALID_PARAMETER);
  // The maximum when the object holds that much past the offset, else the rest of the object; the sum is taken
  // in 64 bits so that a maximum running past 2^32 (0xFFFFFFFF among them) asks for the rest.
  const ULONG total = ULONGLONG(offset) + maximum <= size ? maximum : size - offset;
  area->PartialOffset = offset;
  area->PartialMaximum = maximum;
  area->PartialTotal = total;
  return Pend(extension, PTP_RC_OK);
}

// ---- Data phases --------------------------------------------------------------------------------------------

ULONG mCamPTP_GetDeviceInfoData(DeviceExtension* extension, PUCHAR request, PUCHAR data, ULONG room) {
  return SendDataset(extension, request, data, room, &Area(extension)->DeviceInfo);
}

ULONG mCamPTP_GetStorageIDsData(DeviceExtension* extension, PUCHAR request, PUCHAR data, ULONG room) {
  UCHAR dataset[8];
  UCHAR storage = 0;
  ULONG size = 4;
  if (Camera(extension)->GetStorageID(extension, &storage) == STATUS_SUCCESS) {
    PutLe32(dataset, 1);
    PutLe32(dataset + 4, 0x00010000 | storage);
    size = 8;
  } else {
    PutLe32(dataset, 0);
  }
  return SendBytes(extension, request, data, room, dataset, size);
}

ULONG mCamPTP_GetStorageInfoData(DeviceExtension* extension, PUCHAR request, PUCHAR data, ULONG room) {
  return SendDataset(extension, request, data, room, &Area(extension)->StorageInfo);
}

ULONG mCamPTP_GetObjectHandlesData(DeviceExtension* extension, PUCHAR request, PUCHAR data, ULONG room) {
  CamPTPArea* area = Area(extension);
  if (area->HandleList.Buffer == NULL) return Finish(extension, TRANSPORT_PROTOCOL_ERROR);
  return SendDataset(extension, request, data, room, &area->HandleList);
}

ULONG mCamPTP_GetObjectInfoData(DeviceExtension* extension, PUCHAR request, PUCHAR data, ULONG room) {
  return SendDataset(extension, request, data, room, &Area(extension)->ObjectInfo);
}

// One chunk of an object's data phase, produced as it goes. Answers the bytes placed, or FALSE when they could
// not be produced.
ULONG SendProduced(DeviceExtension* extension, PUCHAR request, PUCHAR data, ULONG room, ULONG total,
                   BOOLEAN (*produce)(DeviceExtension*, ULONG position, PUCHAR destination, ULONG length),
                   ULONG base, BOOLEAN* finished) {
  CamPTPArea* area = Area(extension);
  *finished = FALSE;
  PutLe32(request + kTotalAt, total);
  PutLe32(request + kOffsetAt, area->Delivered);
  PutLe32(request + kChunkAt, 0);
  if (area->Delivered >= total) return Finish(extension, TRANSPORT_PROTOCOL_ERROR);
  const ULONG n = MinUlong(total - area->Delivered, room);
  if (!produce(extension, base + area->Delivered, data, n)) return Finish(extension, TRANSPORT_FAILED);
  PutLe32(request + kChunkAt, n);
  area->Delivered += n;
  *finished = area->Delivered == total;
  return Finish(extension, TRANSPORT_SUCCESS);
}

BOOLEAN ProduceThumb(DeviceExtension* extension, ULONG position, PUCHAR destination, ULONG length) {
  CamPTPArea* area = Area(extension);
  if (!ObjectIsOpen(area) || !area->ThumbOpen) return FALSE;
  return mCamPTP_UploadThumb(&area->Objects, position, destination, length, &area->Objects.Info);
}

ULONG mCamPTP_GetObjectData(DeviceExtension* extension, PUCHAR request, PUCHAR data, ULONG room) {
  CamPTPArea* area = Area(extension);
  const ULONG total = area->ThumbOpen ? 0 : area->ObjectTotal;
  BOOLEAN finished = FALSE;
  const ULONG done = SendProduced(extension, request, data, room, total, Produce, 0, &finished);
  if (finished) CloseOpenObject(extension);
  return done;
}

ULONG mCamPTP_GetThumbData(DeviceExtension* extension, PUCHAR request, PUCHAR data, ULONG room) {
  CamPTPArea* area = Area(extension);
  const ULONG total = area->ThumbOpen ? area->ObjectTotal : 0;
  BOOLEAN finished = FALSE;
  const ULONG done = SendProduced(extension, request, data, room, total, ProduceThumb, 0, &finished);
  if (finished) CloseOpenObject(extension);
  return done;
}

ULONG mCamPTP_GetPartialObjectData(DeviceExtension* extension, PUCHAR request, PUCHAR data, ULONG room) {
  CamPTPArea* area = Area(extension);
  BOOLEAN finished = FALSE;
  // The object stays open after the last chunk, for the next partial read.
  return SendProduced(extension, request, data, room, area->PartialTotal, Produce, area->PartialOffset, &finished);
}

// ---- Response phases ----------------------------------------------------------------------------------------

ULONG mCamPTP_GenericResponse(DeviceExtension* extension, PUCHAR request, PUCHAR, ULONG) {
  CamPTPArea* area = Area(extension);
  mCamPTP_ClearReaderState(&area->Objects);
  mCamPTP_ClearWriterState(&area->Objects);
  return Respond(extension, request);
}

ULONG mCamPTP_OpenSessionResponse(DeviceExtension* extension, PUCHAR request, PUCHAR, ULONG) {
  Area(extension)->SessionOpen = 1;
  return Respond(extension, request);
}

ULONG mCamPTP_CloseSessionResponse(DeviceExtension* extension, PUCHAR request, PUCHAR, ULONG) {
  Area(extension)->SessionOpen = 0;
  return Respond(extension, request);
}

ULONG mCamPTP_GetNumObjectsResponse(DeviceExtension* extension, PUCHAR request, PUCHAR data, ULONG room) {
  CamPTPArea* area = Area(extension);
  const USHORT code = area->PendingResponse;
  const ULONG offset = GetLe32(request + kOffsetAt);
  PutLe16(request + kCodeAt, code);
  area->PendingResponse = PTP_RC_OK;
  PutLe32(request + kTotalAt, 4);
  if (code != PTP_RC_OK || offset >= 4 || room < 4) {
    PutLe32(request + kChunkAt, 0);
    return Finish(extension, TRANSPORT_PROTOCOL_ERROR);
  }
  PutLe32(data, area->ObjectCount);
  PutLe32(request + kChunkAt, 4);
  return Finish(extension, TRANSPORT_SUCCESS);
}

ULONG mCamPTP_GetObjectHandlesResponse(DeviceExtension* extension, PUCHAR request, PUCHAR, ULONG) {
  FreeDataset(&Area(extension)->HandleList);
  return Respond(extension, request);
}

ULONG mCamPTP_GetPartialObjectResponse(DeviceExtension* extension, PUCHAR request, PUCHAR data, ULONG room) {
  CamPTPArea* area = Area(extension);
  const ULONG offset = GetLe32(request + kOffsetAt);
  PutLe16(request + kCodeAt, area->PendingResponse);
  area->PendingResponse = PTP_RC_OK;
  PutLe32(request + kTotalAt, 4);
  UCHAR parameter[4];
  PutLe32(parameter, area->Delivered);  // the bytes the data phase delivered
  area->Delivered = 0;
  if (offset >= 4) {
    PutLe32(request + kChunkAt, 0);
    return Finish(extension, TRANSPORT_PROTOCOL_ERROR);
  }
  const ULONG n = MinUlong(4 - offset, room);
  memcpy(data, parameter + offset, n);
  PutLe32(request + kChunkAt, n);
  return Finish(extension, TRANSPORT_SUCCESS);
}

// ---- Still-image class requests -----------------------------------------------------------------------------

ULONG mCamPTP_CancelRequest(DeviceExtension* extension, PUCHAR, PUCHAR, ULONG) {
  CamPTPArea* area = Area(extension);
  area->Delivered = 0;
  mCamPTP_ClearReaderState(&area->Objects);
  mCamPTP_ClearWriterState(&area->Objects);
  CloseOpenObject(extension);
  area->PendingResponse = PTP_RC_OK;
  return Finish(extension, TRANSPORT_SUCCESS);
}

ULONG mCamPTP_DeviceReset(DeviceExtension* extension, PUCHAR, PUCHAR, ULONG) {
  return Finish(extension, TRANSPORT_SUCCESS);
}

// ---- Dispatch maps ------------------------------------------------------------------------------------------

#define STUB mCamPTP_OperationStub

const CamPTPMapEntry mCommandMap[] = {
    {PTP_OC_GET_DEVICE_INFO, mCamPTP_GetDeviceInfoCommand},
    {PTP_OC_OPEN_SESSION, mCamPTP_GenericCommand},
    {PTP_OC_CLOSE_SESSION, mCamPTP_GenericCommand},
    {PTP_OC_GET_STORAGE_IDS, mCamPTP_GenericCommand},
    {PTP_OC_GET_STORAGE_INFO, mCamPTP_GetStorageInfoCommand},
    {PTP_OC_GET_NUM_OBJECTS, mCamPTP_GetNumObjectsCommand},
    {PTP_OC_GET_OBJECT_HANDLES, mCamPTP_GetObjectHandlesCommand},
    {PTP_OC_GET_OBJECT_INFO, mCamPTP_GetObjectInfoCommand},
    {PTP_OC_GET_OBJECT, mCamPTP_GetObjectCommand},
    {PTP_OC_GET_THUMB, mCamPTP_GetThumbCommand},
    {PTP_OC_DELETE_OBJECT, mCamPTP_DeleteObjectCommand},
    {0x100C, STUB}, {0x100D, STUB}, {0x100E, STUB}, {0x100F, STUB}, {0x1010, STUB}, {0x1011, STUB},
    {0x1012, STUB}, {0x1013, STUB}, {0x1014, STUB}, {0x1015, STUB}, {0x1016, STUB}, {0x1017, STUB},
    {0x1018, STUB}, {0x1019, STUB}, {0x101A, STUB},
    {PTP_OC_GET_PARTIAL_OBJECT, mCamPTP_GetPartialObjectCommand},
    {PTP_OC_INITIATE_OPEN_CAPTURE, STUB},
    {PTP_OC_VENDOR, STUB},
    {0, NULL},
};

const CamPTPMapEntry mDataMap[] = {
    {PTP_OC_GET_DEVICE_INFO, mCamPTP_GetDeviceInfoData},
    {PTP_OC_GET_STORAGE_IDS, mCamPTP_GetStorageIDsData},
    {PTP_OC_GET_STORAGE_INFO, mCamPTP_GetStorageInfoData},
    {PTP_OC_GET_OBJECT_HANDLES, mCamPTP_GetObjectHandlesData},
    {PTP_OC_GET_OBJECT_INFO, mCamPTP_GetObjectInfoData},
    {PTP_OC_GET_OBJECT, mCamPTP_GetObjectData},
    {PTP_OC_GET_THUMB, mCamPTP_GetThumbData},
    {0x100C, STUB}, {0x100D, STUB}, {0x1014, STUB}, {0x1015, STUB}, {0x1016, STUB},
    {PTP_OC_GET_PARTIAL_OBJECT, mCamPTP_GetPartialObjectData},
    {PTP_OC_VENDOR, STUB},
    {0, NULL},
};

const CamPTPMapEntry mResponseMap[] = {
    {PTP_OC_GET_DEVICE_INFO, mCamPTP_GenericResponse},
    {PTP_OC_OPEN_SESSION, mCamPTP_OpenSessionResponse},
    {PTP_OC_CLOSE_SESSION, mCamPTP_CloseSessionResponse},
    {PTP_OC_GET_STORAGE_IDS, mCamPTP_GenericResponse},
    {PTP_OC_GET_STORAGE_INFO, mCamPTP_GenericResponse},
    {PTP_OC_GET_NUM_OBJECTS, mCamPTP_GetNumObjectsResponse},
    {PTP_OC_GET_OBJECT_HANDLES, mCamPTP_GetObjectHandlesResponse},
    {PTP_OC_GET_OBJECT_INFO, mCamPTP_GenericResponse},
    {PTP_OC_GET_OBJECT, mCamPTP_GenericResponse},
    {PTP_OC_GET_THUMB, mCamPTP_GenericResponse},
    {PTP_OC_DELETE_OBJECT, mCamPTP_GenericResponse},
    {0x100C, STUB}, {0x100D, STUB}, {0x100E, STUB}, {0x100F, STUB}, {0x1010, STUB}, {0x1011, STUB},
    {0x1012, STUB}, {0x1013, STUB}, {0x1014, STUB}, {0x1015, STUB}, {0x1016, STUB}, {0x1017, STUB},
    {0x1018, STUB}, {0x1019, STUB}, {0x101A, STUB},
    {PTP_OC_GET_PARTIAL_OBJECT, mCamPTP_GetPartialObjectResponse},
    {PTP_OC_INITIATE_OPEN_CAPTURE, STUB},
    {PTP_OC_VENDOR, STUB},
    {0, NULL},
};

// Only the low byte of a class request is compared.
const CamPTPMapEntry mClassCommandMap[] = {
    {PTP_CLASS_CANCEL_REQUEST, mCamPTP_CancelRequest},
    {PTP_CLASS_GET_EXTENDED_EVENT_DATA, mCamPTP_DeviceReset},
    {PTP_CLASS_DEVICE_RESET, mCamPTP_DeviceReset},
    {PTP_CLASS_GET_DEVICE_STATUS, mCamPTP_DeviceReset},
    {0, NULL},
};

#undef STUB

CamPTPHandler Lookup(const CamPTPMapEntry* map, ULONG code) {
  for (; map->Code != 0; ++map)
    if (map->Code == code) return map->Handler;
  return NULL;
}

ULONG Dispatch(const CamPTPMapEntry* map, DeviceExtension* extension, PUCHAR request, PUCHAR data, ULONG room) {
  const CamPTPHandler handler = Lookup(map, OperationOf(request));
  if (handler == NULL) return Finish(extension, TRANSPORT_PROTOCOL_ERROR);  // an operation this phase lacks
  return handler(extension, request, data, room);
}

}  // namespace

// ---- Entry points -------------------------------------------------------------------------------------------

ULONG CamPTP_DispatchCommand(DeviceExtension* extension, PUCHAR request, PUCHAR data, ULONG room) {
  return Dispatch(mCommandMap, extension, request, data, room);
}

ULONG CamPTP_DispatchData(DeviceExtension* extension, PUCHAR request, PUCHAR data, ULONG room) {
  // A data phase after a command that did not succeed has nothing to give.
  if (Area(extension)->PendingResponse != PTP_RC_OK) return Finish(extension, TRANSPORT_BULK_FAILED);
  return Dispatch(mDataMap, extension, request, data, room);
}

ULONG CamPTP_DispatchResponse(DeviceExtension* extension, PUCHAR request, PUCHAR data, ULONG room) {
  return Dispatch(mResponseMap, extension, request, data, room);
}

ULONG CamPTP_ClassCommand(DeviceExtension* extension, PUCHAR request, PUCHAR data) {
  const CamPTPHandler handler = Lookup(mClassCommandMap, request[kClassRequestAt]);
  if (handler == NULL) return Finish(extension, TRANSPORT_PROTOCOL_ERROR);
  return handler(extension, request, data, 0);
}

NTSTATUS CamPTP_Initialise(DeviceExtension* extension) {
  CamPTPArea* area = Area(extension);
  memset(area, 0, sizeof(*area));
  area->PendingResponse = PTP_RC_OK;
  area->Reader.Context = extension;
  area->Reader.GetObjectInfo = ReaderGetObjectInfo;
  area->Reader.OpenObjectRead = ReaderOpenObjectRead;
  area->Reader.CloseObject = ReaderCloseObject;
  area->Reader.ReadObject = ReaderReadObject;
  const NTSTATUS status = mCamPTP_InitialiseObjectAccess(&area->Objects, &area->Reader);
  area->Initialised = TRUE;
  return status;
}

VOID CamPTP_Terminate(DeviceExtension* extension) {
  CamPTPArea* area = Area(extension);
  if (!area->Initialised) return;
  FreeDataset(&area->DeviceInfo);
  FreeDataset(&area->StorageInfo);
  FreeDataset(&area->ObjectInfo);
  FreeDataset(&area->HandleList);
  // The open object is forgotten without a close command.
  mCamPTP_TerminateObjectAccess(&area->Objects);
  area->SessionOpen = 0;
  area->PendingResponse = PTP_RC_OK;
  area->Delivered = 0;
  area->ObjectCount = 0;
  area->PartialOffset = area->PartialMaximum = area->PartialTotal = 0;
  area->ObjectTotal = 0;
  area->OpenHandle = 0;
  area->ThumbOpen = FALSE;
  ForgetPosition(area);
  area->Initialised = FALSE;
}
