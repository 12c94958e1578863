// Camera object access for the PTP responder: handles and camera object ids, the camera's object record, the
// format filters, object sizes, sequential part reads through a 512-byte cache, and the MJPEG frame buffer.
// Runs at passive level, one responder request at a time.
#pragma once

#include <ntkernel.h>

#include "bytes.h"
#include "camera_commands.h"
#include "clip_files.h"

// Pool tag of every responder buffer: the bytes 'P', 'T', 'P', 0 in memory order.
constexpr ULONG CAMPTP_POOL_TAG = POOL_TAG('P', 'T', 'P', 0);

// Object types (the parts mask of the record) that occur.
constexpr UCHAR CAMERA_OBJECT_VIDEO_CLIP = 1;
constexpr UCHAR CAMERA_OBJECT_SOUND_CLIP = 2;
constexpr UCHAR CAMERA_OBJECT_VIDEO_WITH_SOUND = 3;
constexpr UCHAR CAMERA_OBJECT_PICTURE = 8;
constexpr UCHAR CAMERA_OBJECT_PICTURE_WITH_THUMB = 12;

// PTP object formats: the filters take them (and 0 for every object, 0xFFFFFFFF for every picture), the ObjectInfo
// dataset names them.
enum : USHORT {
  PTP_OFC_UNDEFINED = 0x3000,
  PTP_OFC_WAV = 0x3008,
  PTP_OFC_AVI = 0x300A,
  PTP_OFC_EXIF_JPEG = 0x3801,
  PTP_OFC_BMP = 0x3804,
};
constexpr ULONG PTP_FORMAT_ANY = 0;
constexpr ULONG PTP_FORMAT_ALL_IMAGES = 0xFFFFFFFF;

constexpr ULONG CAMPTP_READ_BLOCK = 512;            // the camera delivers parts in whole blocks
constexpr ULONG CAMPTP_READ_REQUEST_MAX = 4096;     // largest single camera read request
constexpr ULONG CAMPTP_FRAME_BUFFER_SIZE = 204800;  // MJPEG frame buffer (paged pool)
constexpr ULONG CAMPTP_THUMB_HEADER_SIZE = 40;      // bitmap header in front of a thumbnail
constexpr ULONG CAMPTP_CLIP_INDEX_ENTRY = 16;       // one idx1 entry of a clip

// The camera's record of one object: an 18-byte head and four 17-byte part descriptors (video, sound,
// thumbnail, image), each beginning with its part's size. It arrives big-endian; mCamPTP_ConvertObjectInfo turns
// the multi-byte fields little-endian in place. Bytes named "unused" are the camera's own and left as they came.
#pragma pack(push, 1)
struct CameraObjectInfo {
  UCHAR Parts;      // parts mask = object type
  ULONG HeadValue;  // converted, not used
  UCHAR HeadUnused[13];

  ULONG VideoSize;  // V
  USHORT VideoWidth;
  USHORT VideoHeight;
  USHORT FrameCount;  // f
  USHORT FrameRate;   // r: the clip runs at r / 2 frames per second
  UCHAR VideoUnused[5];

  ULONG SoundSize;          // S
  UCHAR Channels;           // c
  UCHAR BitsPerSample;      // b
  USHORT SamplesPerSecond;  // s
  UCHAR SoundUnused[9];

  ULONG ThumbSize;
  USHORT ThumbWidth;
  USHORT ThumbHeight;
  USHORT ThumbValue60;  // converted, not used
  USHORT ThumbValue62;  // converted, not used
  UCHAR ThumbUnused[5];

  ULONG ImageSize;
  USHORT ImageWidth;
  USHORT ImageHeight;
  UCHAR ImageUnused[9];
};
#pragma pack(pop)

static_assert(sizeof(CameraObjectInfo) == CAMERAACCESS_OBJECT_INFO_SIZE);
static_assert(offsetof(CameraObjectInfo, HeadValue) == 1);
static_assert(offsetof(CameraObjectInfo, VideoSize) == 18);
static_assert(offsetof(CameraObjectInfo, VideoWidth) == 22);
static_assert(offsetof(CameraObjectInfo, VideoHeight) == 24);
static_assert(offsetof(CameraObjectInfo, FrameCount) == 26);
static_assert(offsetof(CameraObjectInfo, FrameRate) == 28);
static_assert(offsetof(CameraObjectInfo, SoundSize) == 35);
static_assert(offsetof(CameraObjectInfo, Channels) == 39);
static_assert(offsetof(CameraObjectInfo, BitsPerSample) == 40);
static_assert(offsetof(CameraObjectInfo, SamplesPerSecond) == 41);
static_assert(offsetof(CameraObjectInfo, ThumbSize) == 52);
static_assert(offsetof(CameraObjectInfo, ThumbWidth) == 56);
static_assert(offsetof(CameraObjectInfo, ThumbHeight) == 58);
static_assert(offsetof(CameraObjectInfo, ThumbValue60) == 60);
static_assert(offsetof(CameraObjectInfo, ThumbValue62) == 62);
static_assert(offsetof(CameraObjectInfo, ImageSize) == 69);
static_assert(offsetof(CameraObjectInfo, ImageWidth) == 73);
static_assert(offsetof(CameraObjectInfo, ImageHeight) == 75);

// What object access asks of the camera. Each call is one camera command with its bulk follow-up already read;
// a bulk read that times out has already been followed by the camera status query and reports a failure.
// Only STATUS_SUCCESS counts as success.
struct CAMPTP_PART_READER {
  PVOID Context;
  // The object-information command and the 86-byte record as it arrives (big-endian).
  NTSTATUS (*GetObjectInfo)(PVOID context, UCHAR storage, ULONG objectId, PUCHAR record);
  NTSTATUS (*OpenObjectRead)(PVOID context, UCHAR storage, ULONG objectId);
  NTSTATUS (*CloseObject)(PVOID context, UCHAR storage, ULONG objectId);
  // One read request: the next `length` bytes (whole blocks, at most 4096) of `part` of the open object.
  NTSTATUS (*ReadObject)(PVOID context, UCHAR storage, UCHAR part, ULONG objectId, ULONG length, PUCHAR destination);
};

// The object access part of the responder state.
struct CAMPTP_OBJECT_ACCESS {
  const CAMPTP_PART_READER* Reader;

  BOOLEAN ObjectOpen;     // an object is open for reading
  BOOLEAN InfoValid;      // Info describes the open object
  ULONG OpenObject;       // rebuilt camera object id of the open object
  CameraObjectInfo Info;  // the open object's record, converted

  // The camera delivers a part from its start, in order; these follow where it stands.
  UCHAR ReadPart;                      // part read since the object was opened; 0 = none yet
  BOOLEAN ReadFailed;                  // a camera read failed: the camera's position in the part is unknown
  ULONG ReadPosition;                  // bytes of ReadPart delivered so far
  UCHAR ReadCache[CAMPTP_READ_BLOCK];  // the last block the latest part read fetched

  PUCHAR FrameBuffer;       // CAMPTP_FRAME_BUFFER_SIZE bytes, paged pool
  ULONG FrameStart;         // index of the current frame's FF D8
  ULONG FrameConsumed;      // end of the current frame (after FF D9); 0 = no frame
  ULONG FrameValid;         // bytes of the buffer that hold data of this clip
  ULONG VideoReadPosition;  // bytes of the video part fetched so far

  PUCHAR ClipIndex;  // CAMPTP_CLIP_INDEX_ENTRY bytes per entry
  ULONG ClipIndexEntries;

  ULONG ThumbPosition;  // bytes of the thumbnail part delivered so far

  CLIP_WRITER_STATE Writer;
};

// Handles and ids.
ULONG mCamPTP_HandleFromObjectId(ULONG objectId);
UCHAR mCamPTP_StorageFromHandle(ULONG handle);
ULONG mCamPTP_ObjectIdFromHandle(ULONG handle);

// Format filters over camera object ids (already little-endian).
BOOLEAN mCamPTP_ObjectMatchesFormat(ULONG objectId, ULONG format);
// Counts the objects of `count` big-endian ids that match the format.
ULONG mCamPTP_CountObjects(const UCHAR* bigEndianIds, ULONG count, ULONG format);
// `list` holds 4 + 4 * count bytes with the big-endian ids from byte 4. Keeps the ids that match, in order, as
// little-endian handles from byte 4, writes their number at byte 0 and returns it.
ULONG mCamPTP_MakeHandleList(PUCHAR list, ULONG count, ULONG format);

// The record: converts it in place and checks the sizes that the object's files are built from.
// FALSE: the record announces sizes that no 32-bit object size can hold.
BOOLEAN mCamPTP_ConvertObjectInfo(CameraObjectInfo* info);
// The number of bytes GetObject delivers for the object (0 for a type that has none).
ULONG mCamPTP_ObjectSize(const CameraObjectInfo* info);
// The thumbnail object: the bitmap header and the thumbnail part.
ULONG mCamPTP_ThumbObjectSize(const CameraObjectInfo* info);
void mCamPTP_WriteBitmapHeader(PUCHAR out, LONG width, LONG height, USHORT bitCount, ULONG compression,
                               ULONG sizeImage);
void mCamPTP_BuildThumbHeader(const CameraObjectInfo* info, PUCHAR header);

// Life of the object access state (from the responder's bring-up and tear-down).
NTSTATUS mCamPTP_InitialiseObjectAccess(CAMPTP_OBJECT_ACCESS* objects, const CAMPTP_PART_READER* reader);
void mCamPTP_TerminateObjectAccess(CAMPTP_OBJECT_ACCESS* objects);

// Opening and closing. OpenObject closes an open object first (with closeStorage), fetches the record, makes
// the clip index when asked, opens the object and reads past its header.
BOOLEAN mCamPTP_GetObjectInfo(CAMPTP_OBJECT_ACCESS* objects, UCHAR storage, ULONG objectId, CameraObjectInfo* info);
BOOLEAN mCamPTP_OpenObject(CAMPTP_OBJECT_ACCESS* objects, ULONG handle, UCHAR closeStorage, BOOLEAN withClipIndex);
// Closes the open object; it is forgotten only when the camera accepts the close. TRUE when none is open.
BOOLEAN mCamPTP_CloseObject(CAMPTP_OBJECT_ACCESS* objects, UCHAR storage);
void mCamPTP_ForgetObject(CAMPTP_OBJECT_ACCESS* objects);
// Thumbnail position and frame buffer positions.
void mCamPTP_ClearReaderState(CAMPTP_OBJECT_ACCESS* objects);

// The object has just been opened (again): the camera delivers any one part from its start.
void mCamPTP_RestartPartReads(CAMPTP_OBJECT_ACCESS* objects);
// Reads bytes [offset, offset + length) of a part of the open object; reads of a part follow each other.
BOOLEAN mCamPTP_ReadObject(CAMPTP_OBJECT_ACCESS* objects, UCHAR storage, UCHAR part, ULONG objectId, ULONG offset,
                           ULONG length, PUCHAR destination);

// Object bytes [offset, offset + length) by the open object's type.
BOOLEAN mCamPTP_UploadObject(CAMPTP_OBJECT_ACCESS* objects, ULONG offset, PUCHAR destination, ULONG length);
BOOLEAN mCamPTP_UploadStillsObject(CAMPTP_OBJECT_ACCESS* objects, ULONG offset, PUCHAR destination, ULONG length);
BOOLEAN mCamPTP_UploadThumb(CAMPTP_OBJECT_ACCESS* objects, ULONG offset, PUCHAR destination, ULONG length,
                            const CameraObjectInfo* thumbnail);

// MJPEG frame buffer: refills it after the current frame and finds the next one (TRUE: frame found).
BOOLEAN mCamPTP_RefreshImageBuffer(CAMPTP_OBJECT_ACCESS* objects, const CameraObjectInfo* video);
PUCHAR mCamPTP_GetJPEG(CAMPTP_OBJECT_ACCESS* objects, PULONG length);
