// Clip files built on the fly from a clip's stored parts: a video clip as an AVI file, a sound clip as a WAV
// file, a video clip with sound as an AVI file with two streams. Runs at passive level within the responder.
#pragma once

#include <ntkernel.h>

struct CAMPTP_OBJECT_ACCESS;
struct CameraObjectInfo;

// Where a clip writer stands. All zero is the state before the first byte of the file.
struct CLIP_WRITER_STATE {
  ULONG Stage;     // CLIP_STAGE_...
  ULONG Position;  // position within the current element (chunk header and payload)
  ULONG FramesWritten;
  ULONG NextIndexOffset;  // offset of the next chunk counted from the "movi" code
  ULONG MoviWritten;      // bytes of the movi list written, the "movi" code included
  ULONG FilePosition;     // bytes of the file produced so far
};

enum : ULONG {
  CLIP_STAGE_HEADER = 0,
  CLIP_STAGE_FRAMES,
  CLIP_STAGE_REOPEN,  // clip with sound: reopen the object for its sound part
  CLIP_STAGE_SOUND,
  CLIP_STAGE_JUNK,
  CLIP_STAGE_INDEX,
  CLIP_STAGE_TAIL,  // the byte the movi list gave up, after the index
  CLIP_STAGE_FINISHED,
};

constexpr ULONG CLIP_VIDEO_HEADER_SIZE = 216;
constexpr ULONG CLIP_VIDEO_SOUND_HEADER_SIZE = 308;
constexpr ULONG CLIP_WAV_HEADER_SIZE = 44;

// Four-character code from up to four characters: first character in the lowest byte, blanks for the rest.
ULONG FourCC(const char* text);

// Layout of an AVI clip file, fixed in advance from the record: the header, the movi list (frame chunks, the
// sound chunk, a JUNK chunk that fills the list) and the index, in exactly the announced object size. Readers
// round a list up to an even size to find what follows it, so a movi list whose size would be odd gives up its
// last byte: the list announces one byte less and the file ends with that byte, a zero, after the index.
struct CLIP_AVI_LAYOUT {
  BOOLEAN Valid;  // the announced size fits 32 bits
  ULONG HeaderSize;
  ULONG FileSize;        // the announced object size
  ULONG MoviSize;        // size field of the movi list, the "movi" code included; even
  ULONG IndexEntries;    // f, or f + 1 with sound
  ULONG SoundChunkSize;  // "01wb" chunk with its pad byte (only when S and f are both odd); 0 without sound
  ULONG TailSize;        // 0, or 1 when the movi list gave up its last byte
};
CLIP_AVI_LAYOUT mCamPTP_AviLayout(const CameraObjectInfo* info, BOOLEAN withSound);

// Announced sizes in 64 bits, for the record checks.
ULONGLONG mCamPTP_VideoFileSize(const CameraObjectInfo* info);
ULONGLONG mCamPTP_SoundFileSize(const CameraObjectInfo* info);
ULONGLONG mCamPTP_VideoSoundFileSize(const CameraObjectInfo* info);

// File bytes [offset, offset + length): each call continues where the previous one ended. 1 or 0.
BOOLEAN mCamPTP_UploadVideoObject(CAMPTP_OBJECT_ACCESS* objects, ULONG offset, PUCHAR destination, ULONG length);
BOOLEAN mCamPTP_UploadAudioObject(CAMPTP_OBJECT_ACCESS* objects, ULONG offset, PUCHAR destination, ULONG length);
BOOLEAN mCamPTP_UploadAudioVideoObject(CAMPTP_OBJECT_ACCESS* objects, ULONG offset, PUCHAR destination, ULONG length);

void mCamPTP_ClearWriterState(CAMPTP_OBJECT_ACCESS* objects);
