// Camera objects read the way the still-image responder reads them: the object opened from its record, its file
// delivered over consecutive requests (the AVI writers over MJPEG frames found in the video part, the WAV writer,
// picture bytes), then its thumbnail object, from a camera whose record and part bytes are the input.
//
// Input: the 86-byte record (big-endian, as the camera sends it); u8 flags (bit 0: open without the clip index,
// bit 1: fail one camera command); u8 the number of the camera command that fails; u8 count and that many u16
// request lengths (used in turn; 0 = 4096); then the bytes every part of the object is made of (repeated as long
// as the part is).
#include <ntkernel.h>
#include <platform/pool.h>

#include <cstring>
#include <memory>

#include "camera_objects.h"
#include "clip_files.h"
#include "fuzz_support.h"

namespace {

constexpr ULONG kHandle = 0x10000123;        // storage 0, camera object 0x000123
// Bytes delivered per object at most: objects may announce 4 GB, and every frame found costs a shift of the
// 200 KB frame buffer, so a clip of tiny frames is slow to write.
constexpr uint64_t kOutputCap = 64u << 10;

// The camera: one object, its record and parts from the input, delivered as the camera delivers them.
struct Camera {
  std::vector<uint8_t> record;
  std::vector<uint8_t> content;  // every part's bytes, repeated
  bool failOne = false;
  unsigned failAt = 0;
  unsigned commands = 0;
  bool open = false;
  int part = -1;  // part being delivered since the opening; -1 none, 0xFF the header
  uint64_t position = 0;

  bool Fails() { return failOne && commands++ == failAt; }

  static Camera& Of(PVOID context) { return *static_cast<Camera*>(context); }

  static NTSTATUS GetInfo(PVOID context, UCHAR, ULONG, PUCHAR out) {
    Camera& c = Of(context);
    if (c.Fails()) return STATUS_UNSUCCESSFUL;
    std::memcpy(out, c.record.data(), CAMERAACCESS_OBJECT_INFO_SIZE);
    return STATUS_SUCCESS;
  }
  static NTSTATUS OpenRead(PVOID context, UCHAR, ULONG) {
    Camera& c = Of(context);
    if (c.Fails()) return STATUS_UNSUCCESSFUL;
    c.open = true;
    c.part = -1;
    c.position = 0;
    return STATUS_SUCCESS;
  }
  static NTSTATUS Close(PVOID context, UCHAR, ULONG) {
    Camera& c = Of(context);
    if (!c.open || c.Fails()) return STATUS_UNSUCCESSFUL;
    c.open = false;
    return STATUS_SUCCESS;
  }
  static NTSTATUS Read(PVOID context, UCHAR, UCHAR part, ULONG, ULONG length, PUCHAR destination) {
    Camera& c = Of(context);
    FUZZ_CHECK(length != 0 && length % CAMPTP_READ_BLOCK == 0 && length <= CAMPTP_READ_REQUEST_MAX,
               "a camera read of %lu bytes is not whole blocks of at most 4096", static_cast<unsigned long>(length));
    if (!c.open || c.Fails()) return STATUS_UNSUCCESSFUL;
    // The header comes first after opening; then one part from its start; another part needs a new opening.
    if (c.part != part) {
      if (c.part != -1 && c.part != CAMERA_PART_HEADER) return STATUS_UNSUCCESSFUL;
      c.part = part;
      c.position = 0;
    }
    if (c.content.empty()) {
      std::memset(destination, 0, length);
    } else {
      const size_t n = c.content.size();
      for (ULONG done = 0; done < length;) {
        const size_t at = (c.position + done) % n;
        const ULONG take = static_cast<ULONG>(std::min<size_t>(n - at, length - done));
        std::memcpy(destination + done, c.content.data() + at, take);
        done += take;
      }
    }
    c.position += length;
    return STATUS_SUCCESS;
  }
};

const CAMPTP_PART_READER kReaderTemplate = {nullptr, Camera::GetInfo, Camera::OpenRead, Camera::Close, Camera::Read};

struct Plan {
  std::vector<uint16_t> lengths;
  size_t next = 0;
  ULONG Next() {
    if (lengths.empty()) return 4096;
    const uint16_t v = lengths[next++ % lengths.size()];
    return v == 0 ? 4096 : v;
  }
};

ULONG U32At(const std::vector<uint8_t>& b, size_t at) {
  return ULONG(b[at]) | ULONG(b[at + 1]) << 8 | ULONG(b[at + 2]) << 16 | ULONG(b[at + 3]) << 24;
}

// Delivers [0, size) in requests of the planned lengths, each into a buffer of exactly its length; returns how far
// it got. `upload` is one request.
template <typename Upload>
uint64_t Deliver(ULONG size, Plan& plan, std::vector<uint8_t>* head, Upload upload) {
  uint64_t offset = 0;
  while (offset < size && offset < kOutputCap) {
    ULONG length = plan.Next();
    if (length > size - offset) length = static_cast<ULONG>(size - offset);
    std::vector<uint8_t> out(length);
    if (!upload(static_cast<ULONG>(offset), out.data(), length)) break;
    if (head != nullptr && head->size() < 64) head->insert(head->end(), out.begin(), out.begin() + std::min<size_t>(length, 64));
    offset += length;
  }
  return offset;
}

void CheckFinishedFile(const CAMPTP_OBJECT_ACCESS& objects, const std::vector<uint8_t>& head, ULONG size) {
  const UCHAR type = objects.Info.Parts;
  if (type == CAMERA_OBJECT_VIDEO_CLIP || type == CAMERA_OBJECT_VIDEO_WITH_SOUND) {
    FUZZ_CHECK(objects.Writer.Stage == CLIP_STAGE_FINISHED, "AVI of %lu bytes delivered, writer still at stage %lu",
               static_cast<unsigned long>(size), static_cast<unsigned long>(objects.Writer.Stage));
    FUZZ_CHECK(objects.Writer.FramesWritten <= objects.Info.FrameCount, "more frames written than the clip has");
  }
  if (type == CAMERA_OBJECT_VIDEO_CLIP || type == CAMERA_OBJECT_VIDEO_WITH_SOUND || type == CAMERA_OBJECT_SOUND_CLIP) {
    if (head.size() >= 8)
      FUZZ_CHECK(std::memcmp(head.data(), "RIFF", 4) == 0 && U32At(head, 4) == size - 8,
                 "RIFF header does not announce the delivered size");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Reader in(data, size);
  auto camera = std::make_unique<Camera>();
  camera->record = in.bytes(CAMERAACCESS_OBJECT_INFO_SIZE);
  if (camera->record.size() < CAMERAACCESS_OBJECT_INFO_SIZE) return 0;
  const uint8_t flags = in.u8();
  camera->failOne = (flags & 2) != 0;
  camera->failAt = in.u8();
  Plan plan;
  for (uint8_t n = in.u8(); n > 0; --n) plan.lengths.push_back(in.u16());
  camera->content = in.rest();
  const BOOLEAN withClipIndex = (flags & 1) == 0;

  const uint32_t blocksBefore = platform::pool::outstanding(CAMPTP_POOL_TAG).blocks;
  CAMPTP_PART_READER reader = kReaderTemplate;
  reader.Context = camera.get();
  auto objects = std::make_unique<CAMPTP_OBJECT_ACCESS>();
  if (mCamPTP_InitialiseObjectAccess(objects.get(), &reader) != STATUS_SUCCESS) return 0;

  // The object's file.
  if (mCamPTP_OpenObject(objects.get(), kHandle, 0, withClipIndex)) {
    const ULONG total = mCamPTP_ObjectSize(&objects->Info);
    std::vector<uint8_t> head;
    const uint64_t delivered = Deliver(total, plan, &head, [&](ULONG offset, PUCHAR out, ULONG length) {
      return mCamPTP_UploadObject(objects.get(), offset, out, length) != FALSE;
    });
    if (delivered == total && total != 0) {
      CheckFinishedFile(*objects, head, total);
      UCHAR extra = 0;
      FUZZ_CHECK(!mCamPTP_UploadObject(objects.get(), total, &extra, 1), "a byte past the announced size was given");
    }
  }

  // Its thumbnail object, after a new opening.
  if (mCamPTP_OpenObject(objects.get(), kHandle, 0, FALSE)) {
    CameraObjectInfo thumbnail = objects->Info;
    const ULONG total = mCamPTP_ThumbObjectSize(&thumbnail);
    std::vector<uint8_t> head;
    const uint64_t delivered = Deliver(total, plan, &head, [&](ULONG offset, PUCHAR out, ULONG length) {
      return mCamPTP_UploadThumb(objects.get(), offset, out, length, &thumbnail) != FALSE;
    });
    if (delivered == total && head.size() >= 4) FUZZ_CHECK(U32At(head, 0) == 40, "thumbnail header is not 40 bytes");
    mCamPTP_CloseObject(objects.get(), 0);
  }

  mCamPTP_TerminateObjectAccess(objects.get());
  const uint32_t blocksAfter = platform::pool::outstanding(CAMPTP_POOL_TAG).blocks;
  FUZZ_CHECK(blocksAfter == blocksBefore, "object access left %u blocks behind", unsigned(blocksAfter - blocksBefore));
  return 0;
}
