// Camera object access for the PTP responder: handles, the object record, filters and sizes, opening and
// closing, part reads through the 512-byte cache, picture and thumbnail bytes, and the MJPEG frame buffer.
// Runs at passive level, one responder request at a time; the frame buffer is paged.
#include "camera_objects.h"

#include <string.h>

namespace {

// Serves stored camera objects as byte ranges of the files a PTP host sees. Opening an object
// fetches and converts its record, reads past its header and resets the read positions; upload
// calls then choose a source by the object's parts and draw on one sequential part reader. That
// reader keeps the last block fetched, so requests need not end on block boundaries, but they must
// follow one another without gaps. Video is read through a separate buffer that is refilled and
// searched one JPEG frame at a time. The state structure owns the frame buffer and clip index,
// while the reader callbacks belong to the caller.
constexpr ULONG kUlongMax = 0xFFFFFFFFu;

inline BOOLEAN Succeeded(NTSTATUS status) {
  return status == STATUS_SUCCESS;
}

BOOLEAN RangeInside(ULONG offset, ULONG length, ULONGLONG size) {
  // Widening before the addition keeps a large offset plus length from wrapping past 32 bits and
  // seeming to fit. An empty range that starts exactly at `size` counts as inside.
  return ULONGLONG(offset) + length <= size;
}

}  // namespace

// ---- Handles and ids ----

ULONG mCamPTP_HandleFromObjectId(ULONG objectId) {
  // The top four bits of the id, its storage number, move down to bits 24-27 and the top nibble
  // becomes 1. Bits 24-27 of the id are not carried over: 0x18800001 becomes handle 0x11800001.
  return ((objectId >> 4) & 0x0F000000) | (objectId & 0x00FFFFFF) | 0x10000000;
}

UCHAR mCamPTP_StorageFromHandle(ULONG handle) {
  return static_cast<UCHAR>((handle >> 24) & 0x0F);
}

ULONG mCamPTP_ObjectIdFromHandle(ULONG handle) {
  // Bits 24-27 are rebuilt from bits 20-23, so an id survives the round trip only if those two
  // nibbles are equal. The storage nibble is left out and must be taken from the handle
  // separately: 0x11800001 gives 0x08800001.
  return ((handle & 0x00F00000) << 4) | (handle & 0x00FFFFFF);
}

// ---- Filters ----

BOOLEAN mCamPTP_ObjectMatchesFormat(ULONG objectId, ULONG format) {
  const ULONG video = ULONG(CAMERA_PART_VIDEO) << 24;
  const ULONG sound = ULONG(CAMERA_PART_SOUND) << 24;
  const ULONG image = ULONG(CAMERA_PART_IMAGE) << 24;
  switch (format) {
    case PTP_FORMAT_ANY:
      return TRUE;
    case PTP_OFC_EXIF_JPEG:
    case PTP_FORMAT_ALL_IMAGES:
      return (objectId & image) != 0;
    case PTP_OFC_AVI:
      return (objectId & video) != 0;
    case PTP_OFC_WAV:
      return (objectId & sound) != 0 && (objectId & video) == 0;
    default:
      return FALSE;
  }
}

ULONG mCamPTP_CountObjects(const UCHAR* bigEndianIds, ULONG count, ULONG format) {
  ULONG matching = 0;
  for (ULONG i = 0; i < count; ++i)
    if (mCamPTP_ObjectMatchesFormat(GetBe32(bigEndianIds + 4 * i), format)) ++matching;
  return matching;
}

ULONG mCamPTP_MakeHandleList(PUCHAR list, ULONG count, ULONG format) {
  ULONG kept = 0;
  for (ULONG i = 0; i < count; ++i) {
    const ULONG id = GetBe32(list + 4 + 4 * i);
    if (!mCamPTP_ObjectMatchesFormat(id, format)) continue;
    // Writes never overtake reads: entry `kept` lies at or before entry `i`.
    PutLe32(list + 4 + 4 * kept, mCamPTP_HandleFromObjectId(id));
    ++kept;
  }
  PutLe32(list, kept);
  return kept;
}

// ---- The record, sizes, thumbnail header ----

BOOLEAN mCamPTP_ConvertObjectInfo(CameraObjectInfo* info) {
  info->HeadValue = SwapU32(info->HeadValue);
  info->VideoSize = SwapU32(info->VideoSize);
  info->VideoWidth = SwapU16(info->VideoWidth);
  info->VideoHeight = SwapU16(info->VideoHeight);
  info->FrameCount = SwapU16(info->FrameCount);
  info->FrameRate = SwapU16(info->FrameRate);
  info->SoundSize = SwapU32(info->SoundSize);
  info->SamplesPerSecond = SwapU16(info->SamplesPerSecond);
  info->ThumbSize = SwapU32(info->ThumbSize);
  info->ThumbWidth = SwapU16(info->ThumbWidth);
  info->ThumbHeight = SwapU16(info->ThumbHeight);
  info->ThumbValue60 = SwapU16(info->ThumbValue60);
  info->ThumbValue62 = SwapU16(info->ThumbValue62);
  info->ImageSize = SwapU32(info->ImageSize);
  info->ImageWidth = SwapU16(info->ImageWidth);
  info->ImageHeight = SwapU16(info->ImageHeight);

  // The sizes come from the camera: every file announced from them must fit a 32-bit object size.
  ULONGLONG fileSize = 0;
  // The size functions need converted fields, which is why this comes after the swaps. Pictures
  // take the default branch because their size is a single 32-bit field and cannot exceed the
  // limit.
  switch (info->Parts) {
    case CAMERA_OBJECT_VIDEO_CLIP:
      fileSize = mCamPTP_VideoFileSize(info);
      break;
    case CAMERA_OBJECT_SOUND_CLIP:
      fileSize = mCamPTP_SoundFileSize(info);
      break;
    case CAMERA_OBJECT_VIDEO_WITH_SOUND:
      fileSize = mCamPTP_VideoSoundFileSize(info);
      break;
    default:
      break;
  }
  return fileSize <= kUlongMax && ULONGLONG(info->ThumbSize) + CAMPTP_THUMB_HEADER_SIZE <= kUlongMax;
}

// Expects a converted record. Returns 0 for an unknown combination of parts as well as for a size
// above 32 bits.
ULONG mCamPTP_ObjectSize(const CameraObjectInfo* info) {
  ULONGLONG size = 0;
  switch (info->Parts) {
    case CAMERA_OBJECT_VIDEO_CLIP:
      size = mCamPTP_VideoFileSize(info);
      break;
    case CAMERA_OBJECT_SOUND_CLIP:
      size = mCamPTP_SoundFileSize(info);
      break;
    case CAMERA_OBJECT_VIDEO_WITH_SOUND:
      size = mCamPTP_VideoSoundFileSize(info);
      break;
    case CAMERA_OBJECT_PICTURE:
    case CAMERA_OBJECT_PICTURE_WITH_THUMB:
      size = info->ImageSize;
      break;
    default:
      break;
  }
  return size <= kUlongMax ? static_cast<ULONG>(size) : 0;
}

ULONG mCamPTP_ThumbObjectSize(const CameraObjectInfo* info) {
  // Added in 64 bits, so a huge thumbnail size yields 0 rather than a small wrapped number.
  const ULONGLONG size = ULONGLONG(info->ThumbSize) + CAMPTP_THUMB_HEADER_SIZE;
  return size <= kUlongMax ? static_cast<ULONG>(size) : 0;
}

void mCamPTP_WriteBitmapHeader(PUCHAR out, LONG width, LONG height, USHORT bitCount, ULONG compression,
                               ULONG sizeImage) {
  memset(out, 0, 40);
  PutLe32(out + 0, 40);                          // biSize
  PutLe32(out + 4, static_cast<ULONG>(width));   // biWidth
  PutLe32(out + 8, static_cast<ULONG>(height));  // biHeight
  PutLe16(out + 12, 1);                          // biPlanes
  PutLe16(out + 14, bitCount);                   // biBitCount
  PutLe32(out + 16, compression);                // biCompression
  PutLe32(out + 20, sizeImage);                  // biSizeImage; pixels per metre and colours 0
}

void mCamPTP_BuildThumbHeader(const CameraObjectInfo* info, PUCHAR header) {
  // Negative height: the thumbnail's rows run top to bottom. 24-bit, uncompressed.
  mCamPTP_WriteBitmapHeader(header, info->ThumbWidth, -LONG(info->ThumbHeight), 24, 0, info->ThumbSize);
}

// ---- Life of the state ----

NTSTATUS mCamPTP_InitialiseObjectAccess(CAMPTP_OBJECT_ACCESS* objects, const CAMPTP_PART_READER* reader) {
  // Any buffer pointers already in the structure are lost here, so a state in use must be
  // terminated first. If the allocation below fails, the rest is still zeroed and termination
  // remains possible.
  memset(objects, 0, sizeof(*objects));
  objects->Reader = reader;
  objects->FrameBuffer =
      static_cast<PUCHAR>(ExAllocatePoolWithTag(PagedPool, CAMPTP_FRAME_BUFFER_SIZE, CAMPTP_POOL_TAG));
  return objects->FrameBuffer ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

void mCamPTP_TerminateObjectAccess(CAMPTP_OBJECT_ACCESS* objects) {
  if (objects->FrameBuffer) ExFreePoolWithTag(objects->FrameBuffer, CAMPTP_POOL_TAG);
  if (objects->ClipIndex) ExFreePoolWithTag(objects->ClipIndex, CAMPTP_POOL_TAG);
  // The reader pointer is kept across the wipe. The buffer pointers become null, so a second call
  // frees nothing and frame refills are refused.
  const CAMPTP_PART_READER* reader = objects->Reader;
  memset(objects, 0, sizeof(*objects));  // the open object is forgotten without a close command
  objects->Reader = reader;
}

// ---- Opening and closing ----

BOOLEAN mCamPTP_GetObjectInfo(CAMPTP_OBJECT_ACCESS* objects, UCHAR storage, ULONG objectId, CameraObjectInfo* info) {
  const CAMPTP_PART_READER* reader = objects->Reader;
  // The callback fills the record as raw bytes, and conversion follows at once. After FALSE the
  // contents of `info` must not be used.
  if (!Succeeded(reader->GetObjectInfo(reader->Context, storage, objectId, reinterpret_cast<PUCHAR>(info))))
    return FALSE;
  return mCamPTP_ConvertObjectInfo(info);
}

void mCamPTP_ForgetObject(CAMPTP_OBJECT_ACCESS* objects) {
  objects->ObjectOpen = FALSE;
  objects->InfoValid = FALSE;
  objects->OpenObject = 0;
}

BOOLEAN mCamPTP_CloseObject(CAMPTP_OBJECT_ACCESS* objects, UCHAR storage) {
  // Nothing open counts as success, so callers need not check first.
  if (!objects->ObjectOpen) return TRUE;
  const CAMPTP_PART_READER* reader = objects->Reader;
  // If the camera refuses, the object remains marked open and the close can be tried again.
  if (!Succeeded(reader->CloseObject(reader->Context, storage, objects->OpenObject))) return FALSE;
  mCamPTP_ForgetObject(objects);
  return TRUE;
}

// Resets positions for a newly opened object. A `FrameConsumed` of 0 means that no frame is ready,
// so the next refill starts with an empty buffer.
void mCamPTP_ClearReaderState(CAMPTP_OBJECT_ACCESS* objects) {
  objects->ThumbPosition = 0;
  objects->FrameStart = 0;
  objects->FrameConsumed = 0;
  objects->FrameValid = 0;
  objects->VideoReadPosition = 0;
}

// `closeStorage` is the storage of the object still open, while the new object's storage comes
// from its handle; the two may differ.
BOOLEAN mCamPTP_OpenObject(CAMPTP_OBJECT_ACCESS* objects, ULONG handle, UCHAR closeStorage, BOOLEAN withClipIndex) {
  const CAMPTP_PART_READER* reader = objects->Reader;
  const UCHAR storage = mCamPTP_StorageFromHandle(handle);
  const ULONG objectId = mCamPTP_ObjectIdFromHandle(handle);

  if (objects->ObjectOpen) {
    const BOOLEAN closed = mCamPTP_CloseObject(objects, closeStorage);
    // The old object is forgotten even when the close fails. This call then fails, but the next
    // one will not try to close that object again.
    mCamPTP_ForgetObject(objects);
    if (!closed) return FALSE;
  }
  // The record is about to be overwritten, so it is marked invalid until the whole open has
  // succeeded.
  objects->InfoValid = FALSE;
  if (!mCamPTP_GetObjectInfo(objects, storage, objectId, &objects->Info)) return FALSE;

  const UCHAR type = objects->Info.Parts;
  if (withClipIndex && (type == CAMERA_OBJECT_VIDEO_CLIP || type == CAMERA_OBJECT_VIDEO_WITH_SOUND)) {
    // An index from an earlier clip is released before the new one is sized. Opening without
    // `withClipIndex` leaves any earlier index in place.
    if (objects->ClipIndex) ExFreePoolWithTag(objects->ClipIndex, CAMPTP_POOL_TAG);
    objects->ClipIndex = nullptr;
    objects->ClipIndexEntries = 0;
    // f is 16 bits: at most 65,536 entries of 16 bytes.
    const ULONG entries = ULONG(objects->Info.FrameCount) + (type == CAMERA_OBJECT_VIDEO_WITH_SOUND ? 1 : 0);
    if (entries) {
      objects->ClipIndex =
          static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, entries * CAMPTP_CLIP_INDEX_ENTRY, CAMPTP_POOL_TAG));
      // The index is allocated before the open command, so running out of memory here leaves the
      // new object unopened on the camera.
      if (!objects->ClipIndex) return FALSE;
    }
    objects->ClipIndexEntries = entries;
  }

  if (!Succeeded(reader->OpenObjectRead(reader->Context, storage, objectId))) return FALSE;
  // The object's 512-byte header comes first; it is read and dropped.
  if (!Succeeded(reader->ReadObject(reader->Context, storage, CAMERA_PART_HEADER, objectId, CAMPTP_READ_BLOCK,
                                    objects->ReadCache)))
    return FALSE;

  objects->ObjectOpen = TRUE;
  objects->InfoValid = TRUE;
  objects->OpenObject = objectId;
  // The header went straight into the read cache, outside the position tracking. Restarting makes
  // the first part read begin at offset 0, where the cache is not consulted, so header bytes
  // cannot be mistaken for part data.
  mCamPTP_RestartPartReads(objects);
  mCamPTP_ClearReaderState(objects);
  mCamPTP_ClearWriterState(objects);
  return TRUE;
}

// ---- Part reads ----

void mCamPTP_RestartPartReads(CAMPTP_OBJECT_ACCESS* objects) {
  // Part 0 stands for "nothing read yet", so the first read may pick any part but must start at
  // offset 0.
  objects->ReadPart = 0;
  objects->ReadFailed = FALSE;
  objects->ReadPosition = 0;
}

BOOLEAN mCamPTP_ReadObject(CAMPTP_OBJECT_ACCESS* objects, UCHAR storage, UCHAR part, ULONG objectId, ULONG offset,
                           ULONG length, PUCHAR destination) {
  // An empty read succeeds without touching any state, even after an earlier failure or at an
  // offset out of sequence.
  if (length == 0) return TRUE;
  // The camera delivers the part from its start in the order asked: a read must begin where the previous read
  // of the same part ended, or at 0 when nothing has been read since opening.
  if (objects->ReadFailed) return FALSE;
  // Changing to another part also fails here until the part reads are restarted.
  if (objects->ReadPart == 0 ? offset != 0 : (part != objects->ReadPart || offset != objects->ReadPosition))
    return FALSE;
  if (ULONGLONG(offset) + length > kUlongMax) return FALSE;
  // Taken before `length` is reduced below, because it becomes the position the next read must
  // start from.
  const ULONG end = offset + length;

  // A non-zero remainder means that the previous read stopped inside a block, and that block is
  // still in the cache. After a 700-byte read from 0, a 400-byte read at 700 has a remainder of
  // 188, takes 324 bytes from the cache and needs 76 more from the camera.
  const ULONG within = offset % CAMPTP_READ_BLOCK;
  if (within != 0) {
    // The rest of the block that the previous read fetched.
    const ULONG m = MinUlong(CAMPTP_READ_BLOCK - within, length);
    memcpy(destination, objects->ReadCache + within, m);
    destination += m;
    length -= m;
    // Served entirely from the cache, so the camera is not asked and the cached block stays valid
    // for the next read.
    if (length == 0) {
      objects->ReadPart = part;
      objects->ReadPosition = end;
      return TRUE;
    }
  }

  // Whole blocks from the camera, in requests of at most 4096 bytes.
  const ULONGLONG rounded = (ULONGLONG(length) + CAMPTP_READ_BLOCK - 1) / CAMPTP_READ_BLOCK * CAMPTP_READ_BLOCK;
  // Rounding is done in 64 bits because a length close to 4 GB would wrap when rounded up. A first
  // read of 700 bytes gives 1024, fetched in one request; 10,000 bytes gives 10,240, fetched as
  // 4096, 4096 and 2048.
  const ULONG bounceSize = static_cast<ULONG>(rounded < CAMPTP_READ_REQUEST_MAX ? rounded : CAMPTP_READ_REQUEST_MAX);
  PUCHAR bounce = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, bounceSize, CAMPTP_POOL_TAG));
  // The camera has not been asked for anything yet and the position is unchanged, so the same read
  // may be repeated.
  if (!bounce) return FALSE;

  const CAMPTP_PART_READER* reader = objects->Reader;
  ULONGLONG fetched = 0;
  ULONG copied = 0;
  while (fetched < rounded) {
    const ULONG request = static_cast<ULONG>(rounded - fetched < bounceSize ? rounded - fetched : bounceSize);
    if (!Succeeded(reader->ReadObject(reader->Context, storage, part, objectId, request, bounce))) {
      ExFreePoolWithTag(bounce, CAMPTP_POOL_TAG);
      // Some blocks may already have been delivered, so the camera's position no longer matches
      // ours. Further reads are refused until the part reads are restarted.
      objects->ReadFailed = TRUE;
      return FALSE;
    }
    // The last request can bring more than was asked for; the surplus must not run past the end of
    // `destination`.
    const ULONG take = MinUlong(request, length - copied);
    memcpy(destination + copied, bounce, take);
    copied += take;
    fetched += request;
    // Keeps the last block for a following read that starts inside it. Requests are whole blocks,
    // so there is at least one in the bounce buffer. For 700 bytes this saves part bytes 512 to
    // 1023, of which the caller has had the first 188.
    if (fetched == rounded) memcpy(objects->ReadCache, bounce + request - CAMPTP_READ_BLOCK, CAMPTP_READ_BLOCK);
  }
  ExFreePoolWithTag(bounce, CAMPTP_POOL_TAG);
  objects->ReadPart = part;
  objects->ReadPosition = end;
  return TRUE;
}

// ---- Object bytes ----

BOOLEAN mCamPTP_UploadStillsObject(CAMPTP_OBJECT_ACCESS* objects, ULONG offset, PUCHAR destination, ULONG length) {
  // The part reader does not know how large a part is, so the limit has to be enforced here.
  if (!RangeInside(offset, length, objects->Info.ImageSize)) return FALSE;
  return mCamPTP_ReadObject(objects, 0, CAMERA_PART_IMAGE, objects->OpenObject, offset, length, destination);
}

BOOLEAN mCamPTP_UploadObject(CAMPTP_OBJECT_ACCESS* objects, ULONG offset, PUCHAR destination, ULONG length) {
  // The record chooses the source of the bytes, so both an open object and a valid record are
  // required.
  if (!objects->ObjectOpen || !objects->InfoValid) return FALSE;
  switch (objects->Info.Parts) {
    case CAMERA_OBJECT_VIDEO_CLIP:
      return mCamPTP_UploadVideoObject(objects, offset, destination, length);
    case CAMERA_OBJECT_SOUND_CLIP:
      return mCamPTP_UploadAudioObject(objects, offset, destination, length);
    case CAMERA_OBJECT_VIDEO_WITH_SOUND:
      return mCamPTP_UploadAudioVideoObject(objects, offset, destination, length);
    case CAMERA_OBJECT_PICTURE:
    case CAMERA_OBJECT_PICTURE_WITH_THUMB:
      return mCamPTP_UploadStillsObject(objects, offset, destination, length);
    default:
      return FALSE;
  }
}

// Presents the thumbnail as a file made of a bitmap header, built on demand, and the camera's raw
// thumbnail bytes. The size comes from the record passed in, but the bytes come from the object
// currently open.
BOOLEAN mCamPTP_UploadThumb(CAMPTP_OBJECT_ACCESS* objects, ULONG offset, PUCHAR destination, ULONG length,
                            const CameraObjectInfo* thumbnail) {
  if (!objects->ObjectOpen) return FALSE;
  const ULONG partSize = thumbnail->ThumbSize;
  if (!RangeInside(offset, length, ULONGLONG(partSize) + CAMPTP_THUMB_HEADER_SIZE)) return FALSE;
  // The request continues where the previous one ended.
  const ULONG partOffset = offset < CAMPTP_THUMB_HEADER_SIZE ? 0 : offset - CAMPTP_THUMB_HEADER_SIZE;
  // Offsets inside the header count as part position 0, so the header can be fetched in pieces or
  // again until the first pixel bytes have been delivered. After that, each request must start at
  // header size plus `ThumbPosition`.
  if (partOffset != objects->ThumbPosition) return FALSE;

  if (offset < CAMPTP_THUMB_HEADER_SIZE) {
    UCHAR header[CAMPTP_THUMB_HEADER_SIZE];
    mCamPTP_BuildThumbHeader(thumbnail, header);
    // A request may start or end inside the header. Whatever is left of `length` afterwards
    // belongs to the pixels.
    const ULONG m = MinUlong(CAMPTP_THUMB_HEADER_SIZE - offset, length);
    memcpy(destination, header + offset, m);
    destination += m;
    length -= m;
  }
  // The subtraction cannot go below 0: the checks above tie `ThumbPosition` to an offset inside
  // the file.
  const ULONG n = MinUlong(length, partSize - objects->ThumbPosition);
  // The request ended within the header, so no camera read is needed.
  if (n == 0) return TRUE;
  if (!mCamPTP_ReadObject(objects, 0, CAMERA_PART_THUMBNAIL, objects->OpenObject, objects->ThumbPosition, n,
                          destination))
    return FALSE;
  objects->ThumbPosition += n;
  return TRUE;
}

// ---- MJPEG frame buffer ----

namespace {

// Finds the first whole frame in bytes [0, valid) of the buffer. A quantisation table (FF DB) may hold the
// bytes of the frame markers, so they are ignored from FF DB until the restart interval marker (FF DD).
BOOLEAN FindFrame(const UCHAR* buffer, ULONG valid, PULONG start, PULONG end) {
  BOOLEAN inFrame = FALSE;
  BOOLEAN inTables = FALSE;
  ULONG frameStart = 0;
  // Advances one byte at a time, so a marker preceded by extra FF bytes is still found. Stopping
  // one byte early keeps the look-ahead inside the valid data, and an empty buffer skips the loop.
  for (ULONG i = 0; i + 1 < valid; ++i) {
    if (buffer[i] != 0xFF) continue;
    const UCHAR marker = buffer[i + 1];
    if (!inFrame) {
      if (marker == 0xD8) {
        inFrame = TRUE;
        frameStart = i;
      }
      // Outside a frame only FF D8 matters; leftover bytes and a stray FF D9 before it are passed
      // over.
      continue;
    }
    if (inTables) {
      // A frame that has tables but no FF DD never leaves this state, so the search runs to the
      // end of the data and finds no frame.
      if (marker == 0xDD) inTables = FALSE;
      continue;
    }
    if (marker == 0xDB) {
      inTables = TRUE;
    } else if (marker == 0xD8) {
      return FALSE;  // a frame that starts again before it ended
    } else if (marker == 0xD9) {
      *start = frameStart;
      *end = i + 2;
      // `end` is the offset just past the FF D9: a frame from FF D8 at 10 to FF D9 at 5000 gives
      // start 10 and end 5002.
      return TRUE;
    }
  }
  return FALSE;
}

}  // namespace

// Moves on to the next frame of the clip. TRUE means that a whole frame is ready; FALSE covers a
// missing buffer, a failed read and data without a complete frame.
BOOLEAN mCamPTP_RefreshImageBuffer(CAMPTP_OBJECT_ACCESS* objects, const CameraObjectInfo* video) {
  PUCHAR buffer = objects->FrameBuffer;
  if (!buffer) return FALSE;

  // Drop the frame just written (or everything when no frame is in use) and keep what follows it.
  if (objects->FrameConsumed != 0 && objects->FrameConsumed <= objects->FrameValid) {
    // `FrameConsumed` also counts any bytes skipped before the frame. With 10,000 valid bytes and
    // 6,000 consumed, the last 4,000 move to the front; the ranges can overlap, so memmove is
    // required. A frame cut off at the buffer's end is completed by the refill this way.
    objects->FrameValid -= objects->FrameConsumed;
    memmove(buffer, buffer + objects->FrameConsumed, objects->FrameValid);
  } else {
    // Reached on the first call after opening, and also after a call that found no frame.
    objects->FrameValid = 0;
  }
  objects->FrameStart = 0;
  objects->FrameConsumed = 0;

  // Compared before subtracting, so a position at or past the end of the video gives 0 rather than
  // a huge unsigned number.
  const ULONG left = video->VideoSize > objects->VideoReadPosition ? video->VideoSize - objects->VideoReadPosition : 0;
  const ULONG fill = MinUlong(CAMPTP_FRAME_BUFFER_SIZE - objects->FrameValid, left);
  // Once the video part is used up, nothing more is read, but frames still waiting in the buffer
  // continue to be found.
  if (fill != 0) {
    if (!mCamPTP_ReadObject(objects, 0, CAMERA_PART_VIDEO, objects->OpenObject, objects->VideoReadPosition, fill,
                            buffer + objects->FrameValid))
      return FALSE;
    // Both counters advance only after a successful read, so they match the bytes actually in the
    // buffer.
    objects->VideoReadPosition += fill;
    objects->FrameValid += fill;
  }

  ULONG start = 0;
  ULONG end = 0;
  // The markers were cleared above, so a failure leaves no frame ready. A frame that does not fit
  // whole in the buffer ends here too.
  if (!FindFrame(buffer, objects->FrameValid, &start, &end)) return FALSE;
  objects->FrameStart = start;
  objects->FrameConsumed = end;
  return TRUE;
}

// Returns a pointer into the shared frame buffer, not a copy: it holds good only until the next
// refill or termination. When no frame is ready the result is null and `length` is not written.
PUCHAR mCamPTP_GetJPEG(CAMPTP_OBJECT_ACCESS* objects, PULONG length) {
  if (!objects->FrameBuffer || objects->FrameConsumed == 0) return nullptr;
  *length = objects->FrameConsumed - objects->FrameStart;
  return objects->FrameBuffer + objects->FrameStart;
}
