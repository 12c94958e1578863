// The PTP datasets the responder builds from what the camera says: DeviceInfo from its 22-byte camera
// information, StorageInfo from its 12-byte storage record and free-space answers, ObjectInfo from its 86-byte
// object record; each into answer buffers of any size, where only the fields that fit whole are written.
//
// Input: the 22-byte camera information, the 12-byte storage record (converted), u32 free bytes, u32 free
// pictures, the 86-byte object record (big-endian, as the camera sends it), u32 handle, then u16 buffer sizes.
#include <ntkernel.h>

#include <cstring>
#include <memory>

#include "camera_objects.h"
#include "fuzz_support.h"
#include "ptp_responder.h"

namespace {

constexpr uint8_t kUntouched = 0xEE;

// Builds the dataset into a buffer of exactly `size` bytes; what is written there is the full dataset's start.
template <typename Build>
void CheckSizes(const char* name, Build build, const std::vector<uint16_t>& sizes) {
  const ULONG full = build(nullptr, 0);
  std::vector<uint8_t> whole(full);
  FUZZ_CHECK(build(whole.data(), full) == full, "%s: the size depends on the buffer", name);
  std::vector<uint32_t> tries(sizes.begin(), sizes.end());
  tries.push_back(full);
  if (full > 0) tries.push_back(full - 1);
  for (uint32_t size : tries) {
    auto buffer = std::make_unique<uint8_t[]>(size ? size : 1);
    std::memset(buffer.get(), kUntouched, size ? size : 1);
    FUZZ_CHECK(build(buffer.get(), size) == full, "%s: the size depends on the buffer", name);
    for (uint32_t i = 0; i < size && i < full; ++i)
      FUZZ_CHECK(buffer[i] == whole[i] || buffer[i] == kUntouched,
                 "%s: byte %u of a %u-byte answer differs from the whole dataset", name, unsigned(i), unsigned(size));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Reader in(data, size);
  std::vector<uint8_t> cameraInfo = in.bytes(CAMERAACCESS_CAMERA_INFO_SIZE);
  cameraInfo.resize(CAMERAACCESS_CAMERA_INFO_SIZE);
  std::vector<uint8_t> storageRecord = in.bytes(CAMERAACCESS_STORAGE_RECORD_SIZE);
  storageRecord.resize(CAMERAACCESS_STORAGE_RECORD_SIZE);
  const ULONG freeBytes = in.u32();
  const ULONG freePictures = in.u32();
  std::vector<uint8_t> record = in.bytes(CAMERAACCESS_OBJECT_INFO_SIZE);
  record.resize(CAMERAACCESS_OBJECT_INFO_SIZE);
  const ULONG handle = in.u32();
  std::vector<uint16_t> sizes;
  while (!in.empty() && sizes.size() < 8) sizes.push_back(in.u16() % 512);

  CheckSizes("DeviceInfo", [&](PUCHAR buffer, ULONG room) {
    return mCamPTP_ConstructDeviceInfoDataset(cameraInfo.data(), buffer, room);
  }, sizes);
  CheckSizes("StorageInfo", [&](PUCHAR buffer, ULONG room) {
    return mCamPTP_ConstructStorageInfoDataset(storageRecord.data(), freeBytes, freePictures, buffer, room);
  }, sizes);

  CameraObjectInfo info;
  std::memcpy(&info, record.data(), sizeof info);
  if (!mCamPTP_ConvertObjectInfo(&info)) return 0;  // the responder refuses such a record
  CheckSizes("ObjectInfo", [&](PUCHAR buffer, ULONG room) {
    return mCamPTP_ConstructObjectInfoDataset(handle, &info, buffer, room);
  }, sizes);
  FUZZ_CHECK(mCamPTP_ConstructObjectInfoDataset(handle, &info, nullptr, 0) <= CAMPTP_OBJECT_INFO_DATASET_SIZE,
             "the ObjectInfo dataset is larger than the room the responder keeps for it");
  return 0;
}
