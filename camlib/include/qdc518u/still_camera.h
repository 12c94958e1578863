// The camera library's still-camera interface as its callers see it: object ids, the object information record,
// the preview picture, the property stream, status codes and the exports. A caller loads QDC518u.dll and looks
// the entries up by these names.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <qdc518u/video_property.h>

// An open handle on one camera's storage; owned by the library from QDCI_HandleOpen to QDCI_HandleClose.
typedef struct QdciHandleRecord* QDCI_HANDLE;

// Object ids. A storage id holds the physical storage number in bits 28-31 and the logical one in bits 24-27;
// an id whose low 24 bits are not zero is an object (picture, clip, folder); 0 names nothing.
constexpr uint32_t QDCI_OBJECT_DEVICE = 0xFFFFFFFF;
constexpr bool QdciIsStorageId(uint32_t id) { return id != 0 && (id & 0x00FFFFFF) == 0; }
constexpr bool QdciIsObjectId(uint32_t id) { return id != QDCI_OBJECT_DEVICE && (id & 0x00FFFFFF) != 0; }
constexpr uint32_t QdciStorageIdFromPtp(uint32_t storageId) {
  return ((storageId >> 16) << 28) | ((storageId & 0xF) << 24);
}
constexpr uint32_t QdciPtpStorageId(uint32_t id) { return ((id >> 28) << 16) | ((id >> 24) & 0xF); }
static_assert(QdciStorageIdFromPtp(0x00010001) == 0x11000000 && QdciPtpStorageId(0x11000000) == 0x00010001);

// Object formats the records carry.
constexpr uint16_t QDCI_FORMAT_DEVICE = 0xFFFF;
constexpr uint16_t QDCI_FORMAT_STORAGE = 0xF000;
constexpr uint16_t QDCI_FORMAT_EXIF_JPEG = 0x3801;
constexpr uint16_t QDCI_FORMAT_JFIF = 0x3804;  // the preview's format for EXIF/JPEG pictures

// What QDCI_GetObjectInfo writes.
struct QDCI_OBJECT_INFO {
  uint32_t StorageId;  // the PTP StorageID
  uint16_t ObjectFormat;
  uint16_t Zero1;
  uint32_t ObjectSize;
  uint16_t PreviewFormat;
  uint16_t Zero2;
  uint32_t PreviewSize;
  uint32_t PreviewWidth;
  uint32_t PreviewHeight;
  uint32_t ImageWidth;
  uint32_t ImageHeight;
  uint32_t ParentObject;
  uint8_t Zero3[260];
};
static_assert(sizeof(QDCI_OBJECT_INFO) == 300 && offsetof(QDCI_OBJECT_INFO, ObjectSize) == 8 &&
              offsetof(QDCI_OBJECT_INFO, PreviewFormat) == 12 && offsetof(QDCI_OBJECT_INFO, PreviewSize) == 16 &&
              offsetof(QDCI_OBJECT_INFO, ImageWidth) == 28 && offsetof(QDCI_OBJECT_INFO, ParentObject) == 36);

// The preview of a picture (QDCI_ReadPreview): a 40-byte BITMAPINFOHEADER, then 80 x 60 pixels of 3 bytes
// (blue, green, red), 240 bytes a row without padding.
constexpr uint32_t QDCI_PREVIEW_WIDTH = 80;
constexpr uint32_t QDCI_PREVIEW_HEIGHT = 60;
constexpr uint32_t QDCI_PREVIEW_HEADER_SIZE = 40;
constexpr uint32_t QDCI_PREVIEW_PIXEL_BYTES = QDCI_PREVIEW_WIDTH * QDCI_PREVIEW_HEIGHT * 3;
constexpr uint32_t QDCI_PREVIEW_SIZE = QDCI_PREVIEW_HEADER_SIZE + QDCI_PREVIEW_PIXEL_BYTES;
static_assert(QDCI_PREVIEW_PIXEL_BYTES == 14400 && QDCI_PREVIEW_SIZE == 14440);

// The header in front of the preview's pixels, and of the whole picture a preview is made from.
struct QdciBitmapInfoHeader {
  uint32_t biSize;
  int32_t biWidth;
  int32_t biHeight;
  uint16_t biPlanes;
  uint16_t biBitCount;
  uint32_t biCompression;
  uint32_t biSizeImage;
  int32_t biXPelsPerMeter;
  int32_t biYPelsPerMeter;
  uint32_t biClrUsed;
  uint32_t biClrImportant;
};
static_assert(sizeof(QdciBitmapInfoHeader) == QDCI_PREVIEW_HEADER_SIZE);

// Property sets of the property stream.
inline constexpr GUID PROPSETID_OBJECT = {0xAF318B4A, 0x4AF9, 0x4250, {0x8D, 0x18, 0xC9, 0xCB, 0xF5, 0x19, 0x7B, 0xBA}};
inline constexpr GUID PROPSETID_DEVICE = {0xF8C391FC, 0x4226, 0x4656, {0x93, 0xDA, 0xA0, 0x2C, 0xF7, 0x54, 0xA6, 0x60}};
inline constexpr GUID PROPSETID_STORAGE = {0xDFAC3D5B, 0x9ADB, 0x4669, {0xB7, 0x9D, 0x1E, 0x41, 0xA4, 0x82, 0x7B, 0xBE}};
inline constexpr GUID PROPSETID_IMAGE = {0x1C6B0076, 0xFA37, 0x48C6, {0xBC, 0x4F, 0xF3, 0x22, 0x1A, 0x75, 0x84, 0xB6}};

// Kinds of property value.
enum : uint32_t { QDCI_PROP_NUMBER = 0, QDCI_PROP_FLAG = 1, QDCI_PROP_TEXT = 2 };

constexpr uint32_t QDCI_PROP_NAME_SIZE = 32;
constexpr uint32_t QDCI_PROP_VALUE_ROOM = 128;

// One named value of a property stream.
struct PropStreamEntry {
  GUID Set;
  uint32_t Id;
  uint32_t Size;  // bytes of the value used
  uint32_t Type;
  uint32_t ReadOnly;
  uint32_t Zero;
  char Name[QDCI_PROP_NAME_SIZE];
  uint32_t Unused;
  uint8_t Default[QDCI_PROP_VALUE_ROOM];
  uint8_t Current[QDCI_PROP_VALUE_ROOM];
};
static_assert(sizeof(PropStreamEntry) == 328 && offsetof(PropStreamEntry, Id) == 16 &&
              offsetof(PropStreamEntry, Name) == 36 && offsetof(PropStreamEntry, Default) == 72 &&
              offsetof(PropStreamEntry, Current) == 200);

struct QDCI_PROPERTY_STREAM {
  uint32_t Count;
  PropStreamEntry* Entries;
};
static_assert(sizeof(QDCI_PROPERTY_STREAM) == 8);

// Status codes. The first group shares its numbering with the video property interface.
enum : uint32_t {
  QDCI_STATUS_SUCCESS = 0x00,
  QDCI_STATUS_INVALID_STATUS = 0x01,
  QDCI_STATUS_BAD_PARAMETER = 0x02,
  QDCI_STATUS_BUFFER_TOO_SMALL = 0x03,
  QDCI_STATUS_BUFFER_TOO_LARGE = 0x04,
  QDCI_STATUS_NULL_POINTER = 0x05,
  QDCI_STATUS_ALLOC_FAILED = 0x06,
  QDCI_STATUS_DRIVER_VERSION_MISMATCH = 0x07,
  QDCI_STATUS_ALREADY_LOCKED = 0x08,
  QDCI_STATUS_NOT_IMPLEMENTED = 0x09,
  QDCI_STATUS_INVALID_HANDLE = 0x0F,
  QDCI_STATUS_CAMERA_NOT_FOUND = 0x10,
  QDCI_STATUS_CAMERA_REMOVED = 0x11,
  QDCI_STATUS_CAMERA_ERROR = 0x12,
  QDCI_STATUS_BAD_GUID = 0x20,
  QDCI_STATUS_BAD_ID = 0x21,
  QDCI_STATUS_IN_USE = 0x30,
  QDCI_STATUS_BULK_FAILED = 0x41,
  QDCI_STATUS_BLOCK_CORRUPT = 0x42,
  QDCI_STATUS_BLOCK_BAD_SIZE = 0x43,
  QDCI_STATUS_TASK_INVALID = 0x45,
  QDCI_STATUS_TASK_PENDING = 0x46,
  QDCI_STATUS_TASK_ABORT_FAILED = 0x47,
  QDCI_STATUS_TASK_ABORTED = 0x48,
  QDCI_STATUS_LOCKED = 0x4B,
  QDCI_STATUS_TIMEDOUT = 0x4C,
  QDCI_STATUS_COMMAND_INVALID = 0x4D,
  QDCI_STATUS_COMMAND_FAILED = 0x4E,
  QDCI_STATUS_COMMAND_NOT_ATTEMPTED = 0x4F,
  QDCI_STATUS_TRANSPORT_FAILED = 0x50,
  QDCI_STATUS_NOT_LOCKED = 0x51,
  QDCI_STATUS_BAD_PROP_STREAM = 0x60,
  QDCI_STATUS_PROP_NOT_FOUND = 0x61,
  QDCI_STATUS_BAD_BUFFER_LENGTH = 0x62,
  QDCI_STATUS_PROP_READ_ONLY = 0x63,
  QDCI_STATUS_BLOCK_TRANSFER_IN_PROGRESS = 0x64,
  QDCI_STATUS_NO_CURRENT_BLOCK_TRANSFER = 0x65,
  QDCI_STATUS_MORE_DATA = 0x67,
  QDCI_STATUS_BLOCK_OVERRUN = 0x68,
  QDCI_STATUS_DLL_LOAD_ERROR = 0x69,
  QDCI_STATUS_NO_PREVIEW = 0x6A,
  QDCI_STATUS_SCALE_FAILED = 0x6B,
  QDCI_STATUS_DECODE_FAILED = 0x6C,
};

// Entry types, for callers that look the exports up by name.
typedef uint32_t(QDCLIB_API* QDCI_GETVERSION_PROC)(short* version);
typedef uint32_t(QDCLIB_API* QDCI_GETERRORTEXT_PROC)(uint32_t status, char* buffer, uint32_t length);
typedef uint32_t(QDCLIB_API* QDCI_CAMERAENUM_PROC)(uint32_t vendorId, uint32_t productId, int* list, int max,
                                                  int* count);
typedef uint32_t(QDCLIB_API* QDCI_HANDLEOPEN_PROC)(uint32_t camera, QDCI_HANDLE* handle);
typedef uint32_t(QDCLIB_API* QDCI_HANDLECLOSE_PROC)(QDCI_HANDLE* handle);
typedef uint32_t(QDCLIB_API* QDCI_HANDLELOCK_PROC)(QDCI_HANDLE handle, uint32_t timeoutMs);
typedef uint32_t(QDCLIB_API* QDCI_HANDLEUNLOCK_PROC)(QDCI_HANDLE handle);
typedef uint32_t(QDCLIB_API* QDCI_PROPERTYSTREAMREAD_PROC)(QDCI_HANDLE handle, uint32_t id,
                                                          QDCI_PROPERTY_STREAM** stream);
typedef uint32_t(QDCLIB_API* QDCI_PROPERTYSTREAMWRITE_PROC)(QDCI_HANDLE handle, uint32_t id,
                                                           QDCI_PROPERTY_STREAM* stream);
typedef uint32_t(QDCLIB_API* QDCI_PROPERTYSTREAMFREE_PROC)(QDCI_HANDLE handle, QDCI_PROPERTY_STREAM* stream);
typedef uint32_t(QDCLIB_API* QDCI_PROPERTYGET_PROC)(QDCI_HANDLE handle, QDCI_PROPERTY_STREAM* stream,
                                                   const GUID* set, uint32_t id, uint32_t length, void* value);
typedef uint32_t(QDCLIB_API* QDCI_PROPERTYSET_PROC)(QDCI_HANDLE handle, QDCI_PROPERTY_STREAM* stream,
                                                   const GUID* set, uint32_t id, uint32_t length,
                                                   const void* value);
typedef uint32_t(QDCLIB_API* QDCI_PROPERTYDEFAULT_PROC)(QDCI_HANDLE handle, QDCI_PROPERTY_STREAM* stream,
                                                       const GUID* set, uint32_t id);
typedef uint32_t(QDCLIB_API* QDCI_NOTIFICATIONSET_PROC)(QDCI_HANDLE handle, const GUID* set, uint32_t id,
                                                       HANDLE event);
typedef uint32_t(QDCLIB_API* QDCI_NOTIFICATIONCLEAR_PROC)(QDCI_HANDLE handle, HANDLE event);
typedef uint32_t(QDCLIB_API* QDCI_OBJECTENUM_PROC)(QDCI_HANDLE handle, uint32_t format, uint32_t parent,
                                                  uint32_t* ids, uint32_t max, uint32_t* count);
typedef uint32_t(QDCLIB_API* QDCI_GETOBJECTINFO_PROC)(QDCI_HANDLE handle, uint32_t id, QDCI_OBJECT_INFO* info);
typedef uint32_t(QDCLIB_API* QDCI_READPREVIEW_PROC)(QDCI_HANDLE handle, uint32_t id, void* buffer,
                                                   uint32_t length, uint32_t reserved);
typedef uint32_t(QDCLIB_API* QDCI_READOBJECT_PROC)(QDCI_HANDLE handle, uint32_t id, void* buffer, uint32_t length,
                                                  uint32_t reserved);
typedef uint32_t(QDCLIB_API* QDCI_READFIRSTBLOCK_PROC)(QDCI_HANDLE handle, uint32_t id, void* buffer,
                                                      uint32_t length, uint32_t* got, uint32_t reserved);
typedef uint32_t(QDCLIB_API* QDCI_READNEXTBLOCK_PROC)(QDCI_HANDLE handle, void* buffer, uint32_t length,
                                                     uint32_t* got, uint32_t* done, uint32_t reserved);
typedef uint32_t(QDCLIB_API* QDCI_CANCELBLOCKTRANSFER_PROC)(QDCI_HANDLE handle);
