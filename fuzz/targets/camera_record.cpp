// The camera's 86-byte object record as it arrives (big-endian) and the camera's list of object ids: the record's
// conversion and size checks, the object and thumbnail sizes and the clip file layouts announced from it, and
// the format filter over the id list.
//
// Input: the 86-byte record, then u32 format, then the big-endian object ids (4 bytes each).
#include <ntkernel.h>

#include <cstring>

#include "camera_objects.h"
#include "clip_files.h"
#include "fuzz_support.h"

namespace {

constexpr ULONGLONG kUlongMax = 0xFFFFFFFFull;

void CheckLayout(const CameraObjectInfo& info, BOOLEAN withSound) {
  const CLIP_AVI_LAYOUT layout = mCamPTP_AviLayout(&info, withSound);
  if (!layout.Valid) return;
  // The file is the header up to the movi list, the movi list, the index and the byte the list gave up.
  const ULONGLONG moviStart = layout.HeaderSize - 12;
  const ULONGLONG sum = moviStart + 8 + ULONGLONG(layout.MoviSize) + 8 + ULONGLONG(layout.IndexEntries) * 16 +
                        layout.TailSize;
  FUZZ_CHECK(sum == layout.FileSize, "AVI parts add up to %llu, announced %lu", sum,
             static_cast<unsigned long>(layout.FileSize));
  FUZZ_CHECK(layout.MoviSize % 2 == 0, "odd movi list size %lu", static_cast<unsigned long>(layout.MoviSize));
  FUZZ_CHECK(layout.TailSize == (layout.FileSize & 1), "tail byte does not follow the file size's parity");
  FUZZ_CHECK(layout.IndexEntries == ULONG(info.FrameCount) + (withSound ? 1 : 0), "index entries do not match");
  // Room for every frame the video part can hold: at most f chunks of a header and a pad byte each, V bytes in all.
  FUZZ_CHECK(4 + 9ull * info.FrameCount + info.VideoSize + layout.SoundChunkSize <= layout.MoviSize,
             "movi list without room for every frame");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Reader in(data, size);
  std::vector<uint8_t> record = in.bytes(CAMERAACCESS_OBJECT_INFO_SIZE);
  if (record.size() < CAMERAACCESS_OBJECT_INFO_SIZE) return 0;
  const ULONG format = in.u32();
  std::vector<uint8_t> ids = in.rest();

  CameraObjectInfo info;
  std::memcpy(&info, record.data(), sizeof info);
  const BOOLEAN accepted = mCamPTP_ConvertObjectInfo(&info);
  const ULONG objectSize = mCamPTP_ObjectSize(&info);
  const ULONG thumbSize = mCamPTP_ThumbObjectSize(&info);
  if (accepted) {
    FUZZ_CHECK(ULONGLONG(info.ThumbSize) + CAMPTP_THUMB_HEADER_SIZE == thumbSize,
               "accepted record whose thumbnail object size wrapped");
    ULONGLONG announced = 0;
    switch (info.Parts) {
      case CAMERA_OBJECT_VIDEO_CLIP: announced = mCamPTP_VideoFileSize(&info); break;
      case CAMERA_OBJECT_SOUND_CLIP: announced = mCamPTP_SoundFileSize(&info); break;
      case CAMERA_OBJECT_VIDEO_WITH_SOUND: announced = mCamPTP_VideoSoundFileSize(&info); break;
      case CAMERA_OBJECT_PICTURE:
      case CAMERA_OBJECT_PICTURE_WITH_THUMB: announced = info.ImageSize; break;
      default: break;
    }
    FUZZ_CHECK(announced <= kUlongMax && announced == objectSize, "accepted record announces %llu, size says %lu",
               announced, static_cast<unsigned long>(objectSize));
    if (info.Parts == CAMERA_OBJECT_VIDEO_CLIP) {
      const CLIP_AVI_LAYOUT layout = mCamPTP_AviLayout(&info, FALSE);
      FUZZ_CHECK(!layout.Valid || layout.FileSize == objectSize, "AVI layout and object size disagree");
    }
    if (info.Parts == CAMERA_OBJECT_VIDEO_WITH_SOUND) {
      const CLIP_AVI_LAYOUT layout = mCamPTP_AviLayout(&info, TRUE);
      FUZZ_CHECK(!layout.Valid || layout.FileSize == objectSize, "AVI layout and object size disagree");
    }
  }
  CheckLayout(info, FALSE);
  CheckLayout(info, TRUE);

  UCHAR header[CAMPTP_THUMB_HEADER_SIZE + 1];
  header[CAMPTP_THUMB_HEADER_SIZE] = 0xA5;
  mCamPTP_BuildThumbHeader(&info, header);
  FUZZ_CHECK(header[CAMPTP_THUMB_HEADER_SIZE] == 0xA5, "thumbnail header wrote past its 40 bytes");

  // The id list: counting and filtering in place agree, and the filtered list keeps the ids' order.
  const ULONG count = static_cast<ULONG>(ids.size() / 4);
  std::vector<uint8_t> list(4 + 4 * size_t(count));
  if (count != 0) std::memcpy(list.data() + 4, ids.data(), 4 * size_t(count));
  const ULONG counted = mCamPTP_CountObjects(ids.data(), count, format);
  const ULONG kept = mCamPTP_MakeHandleList(list.data(), count, format);
  FUZZ_CHECK(counted == kept, "%lu ids counted, %lu kept", static_cast<unsigned long>(counted),
             static_cast<unsigned long>(kept));
  ULONG k = 0;
  for (ULONG i = 0; i < count; ++i) {
    const ULONG id = ULONG(ids[4 * i]) << 24 | ULONG(ids[4 * i + 1]) << 16 | ULONG(ids[4 * i + 2]) << 8 | ids[4 * i + 3];
    if (!mCamPTP_ObjectMatchesFormat(id, format)) continue;
    const ULONG handle = ULONG(list[4 + 4 * k]) | ULONG(list[5 + 4 * k]) << 8 | ULONG(list[6 + 4 * k]) << 16 |
                         ULONG(list[7 + 4 * k]) << 24;
    FUZZ_CHECK(handle == mCamPTP_HandleFromObjectId(id), "handle %lu out of order", static_cast<unsigned long>(k));
    ++k;
  }
  return 0;
}
