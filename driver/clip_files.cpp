// Clip files built on the fly: the AVI writers (video, video with sound) and the WAV writer. Each produces its
// file byte by byte over consecutive requests, reading the clip's parts from the camera as it goes, and fills
// exactly the size announced in advance. Runs at passive level within the responder.
#include "clip_files.h"

#include <string.h>

#include "camera_objects.h"

namespace {

constexpr ULONG kUlongMax = 0xFFFFFFFFu;
constexpr ULONG kAviKeyFrame = 0x10;  // AVIIF_KEYFRAME
constexpr ULONG kAviFlags = 0x810;    // AVIF_HASINDEX | AVIF_TRUSTCKTYPE
// The next three figures go into the headers as constants: the writer does not measure them from
// the clip, so the header can be built before a single frame has been read.
constexpr ULONG kVideoMaxBytesPerSecond = 428523;
constexpr ULONG kVideoSuggestedBuffer = 54485;
constexpr ULONG kVideoImageSize = 41871;
constexpr ULONG kChunkHeader = 8;

// The part of the caller's request still to be filled.
struct Output {
  PUCHAR Destination;
  ULONG Room;
};

// Emits what the request has room for of the section [base, base + size) of the current element, from
// `source` (zeros when there is none), at the writer's position within the element.
void EmitSection(Output& out, ULONG& position, ULONG base, ULONG size, const UCHAR* source) {
  // Testing position against base first keeps the unsigned subtraction from wrapping, and
  // comparing the difference with size avoids computing base + size. A section already passed, not
  // yet reached or empty emits nothing, so callers simply list an element's sections in order.
  // With position 5, room 50 and sections of 8 and 100 bytes, the first call emits 3 bytes and the
  // second 47, leaving position at 55.
  if (out.Room == 0 || position < base || position - base >= size) return;
  const ULONG k = MinUlong(out.Room, size - (position - base));
  if (source)
    memcpy(out.Destination, source + (position - base), k);
  else
    memset(out.Destination, 0, k);
  out.Destination += k;
  out.Room -= k;
  position += k;
}

void MakeChunkHeader(PUCHAR header, const char* code, ULONG size) {
  PutLe32(header, FourCC(code));
  PutLe32(header + 4, size);
}

void PutIndexEntry(PUCHAR entry, const char* code, ULONG offset, ULONG length) {
  PutLe32(entry, FourCC(code));
  PutLe32(entry + 4, kAviKeyFrame);
  PutLe32(entry + 8, offset);
  PutLe32(entry + 12, length);
}

// Bytes per sample block over all channels: 2 channels of 16 bits give 4. The result is 0 when a
// block holds fewer than 8 bits, so a caller that divides by it must test it first.
ULONG SoundBlockAlign(const CameraObjectInfo* info) {
  return (ULONG(info->Channels) * info->BitsPerSample) / 8;
}

ULONG SoundBytesPerSecond(const CameraObjectInfo* info) {
  // The product is formed in 64 bits and divided last, so neither an overflow nor an early
  // rounding spoils it: 1 channel of 8 bits at 11025 samples gives 11025.
  return static_cast<ULONG>(ULONGLONG(info->Channels) * info->BitsPerSample * info->SamplesPerSecond / 8);
}

void BuildAviHeader(const CameraObjectInfo* info, const CLIP_AVI_LAYOUT& layout, BOOLEAN withSound, PUCHAR h) {
  const ULONG f = info->FrameCount;
  const ULONG r = info->FrameRate;
  const ULONG width = info->VideoWidth;
  const ULONG height = info->VideoHeight;
  const ULONG soundSize = info->SoundSize;
  const ULONG soundRate = SoundBytesPerSecond(info);
  const ULONG align = SoundBlockAlign(info);

  memset(h, 0, layout.HeaderSize);
  PutLe32(h + 0, FourCC("RIFF"));
  PutLe32(h + 4, layout.FileSize - 8);
  PutLe32(h + 8, FourCC("AVI"));
  PutLe32(h + 12, FourCC("LIST"));
  PutLe32(h + 16, withSound ? 276 : 184);
  PutLe32(h + 20, FourCC("hdrl"));

  PutLe32(h + 24, FourCC("avih"));
  PutLe32(h + 28, 56);
  PutLe32(h + 32, r ? 2000000 / r : 0);  // microseconds per frame
  PutLe32(h + 36, withSound ? soundRate + kVideoMaxBytesPerSecond : kVideoMaxBytesPerSecond);
  PutLe32(h + 44, kAviFlags);
  PutLe32(h + 48, withSound ? f + 2 : f);
  PutLe32(h + 56, withSound ? 2 : 1);
  PutLe32(h + 60, withSound ? soundSize : kVideoSuggestedBuffer);
  PutLe32(h + 64, width);
  PutLe32(h + 68, height);

  // The video stream: MJPEG frames at r / 2 frames per second.
  PutLe32(h + 88, FourCC("LIST"));
  PutLe32(h + 92, 108);
  PutLe32(h + 96, FourCC("strl"));
  PutLe32(h + 100, FourCC("strh"));
  PutLe32(h + 104, 48);
  PutLe32(h + 108, FourCC("vids"));
  PutLe32(h + 112, FourCC("MJPG"));
  PutLe32(h + 128, 2);
  PutLe32(h + 132, r);
  PutLe32(h + 140, f);
  PutLe32(h + 144, kVideoSuggestedBuffer);
  PutLe32(h + 148, 0xFFFFFFFF);
  PutLe32(h + 156, FourCC("strf"));
  PutLe32(h + 160, 40);
  mCamPTP_WriteBitmapHeader(h + 164, static_cast<LONG>(width), static_cast<LONG>(height), 24, FourCC("MJPG"),
                            kVideoImageSize);

  ULONG movi = 204;
  if (withSound) {
    // The sound stream, described as the camera recorded it.
    PutLe32(h + 204, FourCC("LIST"));
    PutLe32(h + 208, 84);
    PutLe32(h + 212, FourCC("strl"));
    PutLe32(h + 216, FourCC("strh"));
    PutLe32(h + 220, 48);
    PutLe32(h + 224, FourCC("auds"));
    PutLe32(h + 228, FourCC("WAVE"));
    PutLe32(h + 244, align);
    PutLe32(h + 248, soundRate);
    PutLe32(h + 256, align ? soundSize / align : 0);
    PutLe32(h + 260, soundSize);
    PutLe32(h + 264, 0xFFFFFFFF);
    PutLe32(h + 268, align);
    PutLe32(h + 272, FourCC("strf"));
    PutLe32(h + 276, 16);
    PutLe16(h + 280, 1);  // PCM
    PutLe16(h + 282, info->Channels);
    PutLe32(h + 284, info->SamplesPerSecond);
    PutLe32(h + 288, soundRate);
    PutLe16(h + 292, static_cast<USHORT>(align));
    PutLe16(h + 294, info->BitsPerSample);
    movi = 296;
  }
  PutLe32(h + movi, FourCC("LIST"));
  PutLe32(h + movi + 4, layout.MoviSize);
  PutLe32(h + movi + 8, FourCC("movi"));
}

void ClearFramePositions(CAMPTP_OBJECT_ACCESS* objects) {
  objects->FrameStart = 0;
  objects->FrameConsumed = 0;
  objects->FrameValid = 0;
  objects->VideoReadPosition = 0;
}

// Leaves the frames stage, whether all frames are written or the budget is used up. Without sound
// the read positions are cleared here; with sound the reopen stage restarts the part reads
// instead.
void EndFrames(CAMPTP_OBJECT_ACCESS* objects, BOOLEAN withSound) {
  CLIP_WRITER_STATE* w = &objects->Writer;
  if (!withSound) ClearFramePositions(objects);
  w->Stage = withSound ? CLIP_STAGE_REOPEN : CLIP_STAGE_JUNK;
  w->Position = 0;
}

// After the header and after each frame: find the next frame, or end the frames when f are written. The movi
// list always has room for every frame the video part can hold (at most f frames of V bytes in all); a frame
// that would not fit is refused rather than written past the list.
BOOLEAN StartNextFrame(CAMPTP_OBJECT_ACCESS* objects, const CLIP_AVI_LAYOUT& layout, BOOLEAN withSound) {
  CLIP_WRITER_STATE* w = &objects->Writer;
  if (w->FramesWritten >= objects->Info.FrameCount) {
    EndFrames(objects, withSound);
    return TRUE;
  }
  if (!mCamPTP_RefreshImageBuffer(objects, &objects->Info)) return FALSE;
  ULONG length = 0;
  mCamPTP_GetJPEG(objects, &length);
  const ULONGLONG chunk = ULONGLONG(kChunkHeader) + length + (length & 1);
  return ULONGLONG(w->MoviWritten) + chunk + layout.SoundChunkSize <= layout.MoviSize;
}

// Closes the clip and opens it again, so that the camera delivers its sound part.
BOOLEAN ReopenForSound(CAMPTP_OBJECT_ACCESS* objects) {
  const CAMPTP_PART_READER* reader = objects->Reader;
  const ULONG id = objects->OpenObject;
  // The order matters: close, open, read the header part into the read cache, and only then
  // restart the part reads. A failing step ends the sequence, and the stage stays at reopen.
  if (reader->CloseObject(reader->Context, 0, id) != STATUS_SUCCESS) return FALSE;
  if (reader->OpenObjectRead(reader->Context, 0, id) != STATUS_SUCCESS) return FALSE;
  if (reader->ReadObject(reader->Context, 0, CAMERA_PART_HEADER, id, CAMPTP_READ_BLOCK, objects->ReadCache) !=
      STATUS_SUCCESS)
    return FALSE;
  mCamPTP_RestartPartReads(objects);
  return TRUE;
}

BOOLEAN ProduceAvi(CAMPTP_OBJECT_ACCESS* objects, const CLIP_AVI_LAYOUT& layout, BOOLEAN withSound, Output& out) {
  const CameraObjectInfo* info = &objects->Info;
  CLIP_WRITER_STATE* w = &objects->Writer;
  UCHAR header[CLIP_VIDEO_SOUND_HEADER_SIZE];
  UCHAR chunk[kChunkHeader];

  for (;;) {
    switch (w->Stage) {
      case CLIP_STAGE_HEADER:
        BuildAviHeader(info, layout, withSound, header);
        EmitSection(out, w->Position, 0, layout.HeaderSize, header);
        if (w->Position < layout.HeaderSize) return TRUE;
        w->Stage = CLIP_STAGE_FRAMES;
        w->Position = 0;
        w->FramesWritten = 0;
        w->NextIndexOffset = 4;
        w->MoviWritten = 4;
        if (layout.IndexEntries) memset(objects->ClipIndex, 0, layout.IndexEntries * CAMPTP_CLIP_INDEX_ENTRY);
        if (!StartNextFrame(objects, layout, withSound)) return FALSE;
        break;

      case CLIP_STAGE_FRAMES: {
        ULONG length = 0;
        const UCHAR* frame = mCamPTP_GetJPEG(objects, &length);
        if (!frame) return FALSE;
        const ULONG size = kChunkHeader + length + (length & 1);
        MakeChunkHeader(chunk, "00db", length);
        EmitSection(out, w->Position, 0, kChunkHeader, chunk);
        EmitSection(out, w->Position, kChunkHeader, length, frame);
        EmitSection(out, w->Position, kChunkHeader + length, length & 1, nullptr);
        if (w->Position < size) return TRUE;
        PutIndexEntry(objects->ClipIndex + CAMPTP_CLIP_INDEX_ENTRY * w->FramesWritten, "00db", w->NextIndexOffset,
                      length);
        w->NextIndexOffset += size;
        w->MoviWritten += size;
        w->FramesWritten += 1;
        w->Position = 0;
        if (!StartNextFrame(objects, layout, withSound)) return FALSE;
        break;
      }

      case CLIP_STAGE_REOPEN:
        if (!ReopenForSound(objects)) return FALSE;
        w->Stage = CLIP_STAGE_SOUND;
        w->Position = 0;
        break;

      case CLIP_STAGE_SOUND: {
        const ULONG soundSize = info->SoundSize;
        MakeChunkHeader(chunk, "01wb", soundSize);
        EmitSection(out, w->Position, 0, kChunkHeader, chunk);
        if (out.Room != 0 && w->Position >= kChunkHeader && w->Position - kChunkHeader < soundSize) {
          const ULONG at = w->Position - kChunkHeader;
          const ULONG k = MinUlong(out.Room, soundSize - at);
          if (!mCamPTP_ReadObject(objects, 0, CAMERA_PART_SOUND, objects->OpenObject, at, k, out.Destination))
            return FALSE;
          out.Destination += k;
          out.Room -= k;
          w->Position += k;
        }
        EmitSection(out, w->Position, kChunkHeader + soundSize, layout.SoundChunkSize - kChunkHeader - soundSize,
                    nullptr);
        if (w->Position < layout.SoundChunkSize) return TRUE;
        PutIndexEntry(objects->ClipIndex + CAMPTP_CLIP_INDEX_ENTRY * info->FrameCount, "01wb", w->NextIndexOffset,
                      soundSize);
        w->MoviWritten += layout.SoundChunkSize;
        w->Stage = CLIP_STAGE_JUNK;
        w->Position = 0;
        break;
      }

      case CLIP_STAGE_JUNK: {
        // What the chunks before it left of the movi list. Less than a chunk header is left only when the frames
        // all have odd lengths and fill the video part; those few bytes are zeros.
        const ULONG left = layout.MoviSize - w->MoviWritten;
        const ULONG header = left >= kChunkHeader ? kChunkHeader : 0;
        MakeChunkHeader(chunk, "JUNK", left - header);
        EmitSection(out, w->Position, 0, header, chunk);
        EmitSection(out, w->Position, header, left - header, nullptr);
        if (w->Position < left) return TRUE;
        w->Stage = CLIP_STAGE_INDEX;
        w->Position = 0;
        break;
      }

      case CLIP_STAGE_INDEX: {
        const ULONG bytes = layout.IndexEntries * CAMPTP_CLIP_INDEX_ENTRY;
        MakeChunkHeader(chunk, "idx1", bytes);
        EmitSection(out, w->Position, 0, kChunkHeader, chunk);
        EmitSection(out, w->Position, kChunkHeader, bytes, objects->ClipIndex);
        if (w->Position < kChunkHeader + bytes) return TRUE;
        w->Stage = CLIP_STAGE_TAIL;
        w->Position = 0;
        break;
      }

      case CLIP_STAGE_TAIL:
        EmitSection(out, w->Position, 0, layout.TailSize, nullptr);
        if (w->Position < layout.TailSize) return TRUE;
        w->Stage = CLIP_STAGE_FINISHED;
        w->Position = 0;
        break;

      default:
        return TRUE;  // finished: nothing more to emit
    }
  }
}

BOOLEAN WriteAvi(CAMPTP_OBJECT_ACCESS* objects, ULONG offset, PUCHAR destination, ULONG length, BOOLEAN withSound) {
  if (!objects->ObjectOpen || !objects->InfoValid) return FALSE;
  const CameraObjectInfo* info = &objects->Info;
  const CLIP_AVI_LAYOUT layout = mCamPTP_AviLayout(info, withSound);
  if (!layout.Valid) return FALSE;
  if (objects->ClipIndexEntries != layout.IndexEntries || (layout.IndexEntries != 0 && !objects->ClipIndex))
    return FALSE;
  // Requests continue where the previous one ended and stay within the announced size.
  CLIP_WRITER_STATE* w = &objects->Writer;
  if (offset != w->FilePosition || ULONGLONG(offset) + length > layout.FileSize) return FALSE;

  Output out{destination, length};
  const BOOLEAN ok = ProduceAvi(objects, layout, withSound, out);
  w->FilePosition += length - out.Room;
  return ok;
}

}  // namespace

ULONG FourCC(const char* text) {
  ULONG code = 0;
  int i = 0;
  // The first character lands in the lowest byte, and shorter codes are filled with spaces as RIFF
  // requires: "AVI" gives 0x20495641.
  for (; i < 4 && text[i] != '\0'; ++i) code |= ULONG(static_cast<UCHAR>(text[i])) << (8 * i);
  for (; i < 4; ++i) code |= ULONG(' ') << (8 * i);
  return code;
}

ULONGLONG mCamPTP_VideoFileSize(const CameraObjectInfo* info) {
  const ULONGLONG f = info->FrameCount;
  // Per frame 8 bytes of chunk header, up to 1 of padding and 16 of index entry; the 232 are 216
  // of header plus the JUNK and idx1 chunk headers. Taking off f & 1 makes the frame term even, so
  // the file size is odd only when VideoSize is. The stages must add up to this figure.
  return 25 * f - (f & 1) + info->VideoSize + 232;
}

ULONGLONG mCamPTP_SoundFileSize(const CameraObjectInfo* info) {
  return ULONGLONG(info->SoundSize) + 44;
}

ULONGLONG mCamPTP_VideoSoundFileSize(const CameraObjectInfo* info) {
  const ULONGLONG f = info->FrameCount;
  // The 349 are 308 of header, 8 each for the JUNK, idx1 and sound chunk headers, 16 for the
  // sound's index entry and 1 for its padding. The subtracted bit keeps everything but the two
  // part sizes even.
  return 25 * f - ((f + 1) & 1) + info->VideoSize + info->SoundSize + 349;
}

CLIP_AVI_LAYOUT mCamPTP_AviLayout(const CameraObjectInfo* info, BOOLEAN withSound) {
  CLIP_AVI_LAYOUT layout = {};
  const ULONGLONG f = info->FrameCount;
  const ULONGLONG video = info->VideoSize;
  const ULONGLONG sound = info->SoundSize;
  ULONGLONG movi;
  ULONGLONG file;
  if (withSound) {
    layout.HeaderSize = CLIP_VIDEO_SOUND_HEADER_SIZE;
    movi = 9 * f + video + sound + 21 - ((f + 1) & 1);
    file = mCamPTP_VideoSoundFileSize(info);
    layout.SoundChunkSize = static_cast<ULONG>(kChunkHeader + sound + (sound & f & 1));
    layout.IndexEntries = static_cast<ULONG>(f + 1);
  } else {
    layout.HeaderSize = CLIP_VIDEO_HEADER_SIZE;
    movi = 9 * f + video + 12 - (f & 1);
    file = mCamPTP_VideoFileSize(info);
    layout.IndexEntries = static_cast<ULONG>(f);
  }
  if (file > kUlongMax) return layout;
  layout.TailSize = static_cast<ULONG>(movi & 1);
  layout.FileSize = static_cast<ULONG>(file);
  layout.MoviSize = static_cast<ULONG>(movi - layout.TailSize);
  layout.Valid = TRUE;
  return layout;
}

BOOLEAN mCamPTP_UploadVideoObject(CAMPTP_OBJECT_ACCESS* objects, ULONG offset, PUCHAR destination, ULONG length) {
  return WriteAvi(objects, offset, destination, length, FALSE);
}

BOOLEAN mCamPTP_UploadAudioVideoObject(CAMPTP_OBJECT_ACCESS* objects, ULONG offset, PUCHAR destination, ULONG length) {
  return WriteAvi(objects, offset, destination, length, TRUE);
}

BOOLEAN mCamPTP_UploadAudioObject(CAMPTP_OBJECT_ACCESS* objects, ULONG offset, PUCHAR destination, ULONG length) {
  if (!objects->ObjectOpen || !objects->InfoValid) return FALSE;
  const CameraObjectInfo* info = &objects->Info;
  if (ULONGLONG(offset) + length > mCamPTP_SoundFileSize(info)) return FALSE;

  if (offset < CLIP_WAV_HEADER_SIZE) {
    UCHAR h[CLIP_WAV_HEADER_SIZE];
    PutLe32(h + 0, FourCC("RIFF"));
    PutLe32(h + 4, info->SoundSize + 36);
    PutLe32(h + 8, FourCC("WAVE"));
    PutLe32(h + 12, FourCC("fmt"));
    PutLe32(h + 16, 16);
    PutLe16(h + 20, 1);  // PCM
    PutLe16(h + 22, info->Channels);
    PutLe32(h + 24, info->SamplesPerSecond);
    PutLe32(h + 28, SoundBytesPerSecond(info));
    PutLe16(h + 32, static_cast<USHORT>(SoundBlockAlign(info)));
    PutLe16(h + 34, info->BitsPerSample);
    PutLe32(h + 36, FourCC("data"));
    PutLe32(h + 40, info->SoundSize);
    const ULONG m = MinUlong(CLIP_WAV_HEADER_SIZE - offset, length);
    memcpy(destination, h + offset, m);
    destination += m;
    length -= m;
    offset += m;
  }
  if (length == 0) return TRUE;
  return mCamPTP_ReadObject(objects, 0, CAMERA_PART_SOUND, objects->OpenObject, offset - CLIP_WAV_HEADER_SIZE, length,
                            destination);
}

void mCamPTP_ClearWriterState(CAMPTP_OBJECT_ACCESS* objects) {
  // Puts FilePosition back to 0, so the next AVI request has to start at offset 0. The index table
  // and the frame read positions are not touched.
  memset(&objects->Writer, 0, sizeof(objects->Writer));
}
