// The in-memory camera store used by the object access tests.
#include "fake_camera.h"

#include <cstring>

namespace clips_test {

// Plays the camera behind a table of callbacks: the constructor fills the table with static
// functions and passes the object itself as their context. Each callback logs its command before
// judging it, so refused commands appear in the log too. An opening selects one object and clears
// the delivery position, reads then advance that position, and a close must name the same object.
// Planned failures are consulted last in each check, so a command refused for another reason there
// doesn't use one up.
FakeCamera::FakeCamera() {
  reader_.Context = this;
  reader_.GetObjectInfo = &FakeCamera::GetInfo;
  reader_.OpenObjectRead = &FakeCamera::OpenRead;
  reader_.CloseObject = &FakeCamera::Close;
  reader_.ReadObject = &FakeCamera::Read;
}

// Replaces any earlier plan for the same kind. With skip 2 and count 1, two commands pass, the
// third fails and the fourth passes.
void FakeCamera::FailNext(CameraCall::Kind kind, int skip, int count) {
  failures_[kind] = {skip, count};
}

bool FakeCamera::Fails(CameraCall::Kind kind) {
  auto it = failures_.find(kind);
  if (it == failures_.end() || it->second.second == 0) return false;
  if (it->second.first > 0) {
    --it->second.first;
    return false;
  }
  --it->second.second;
  return true;
}

NTSTATUS FakeCamera::GetInfo(PVOID context, UCHAR storage, ULONG id, PUCHAR record) {
  auto* camera = static_cast<FakeCamera*>(context);
  camera->calls.push_back({CameraCall::Info, storage, 0, id, 0});
  auto it = camera->objects_.find(id);
  if (it == camera->objects_.end() || camera->Fails(CameraCall::Info)) return STATUS_UNSUCCESSFUL;
  std::memcpy(record, it->second.record.data(), CAMERAACCESS_OBJECT_INFO_SIZE);
  return STATUS_SUCCESS;
}

NTSTATUS FakeCamera::OpenRead(PVOID context, UCHAR storage, ULONG id) {
  auto* camera = static_cast<FakeCamera*>(context);
  camera->calls.push_back({CameraCall::Open, storage, 0, id, 0});
  if (!camera->objects_.count(id) || camera->Fails(CameraCall::Open)) return STATUS_UNSUCCESSFUL;
  camera->open = true;
  camera->openId = id;
  // Forgetting the part lets the next read choose any part, even for the same object.
  camera->part_ = -1;
  camera->position_ = 0;
  return STATUS_SUCCESS;
}

NTSTATUS FakeCamera::Close(PVOID context, UCHAR storage, ULONG id) {
  auto* camera = static_cast<FakeCamera*>(context);
  camera->calls.push_back({CameraCall::Close, storage, 0, id, 0});
  if (!camera->open || camera->openId != id || camera->Fails(CameraCall::Close)) return STATUS_UNSUCCESSFUL;
  camera->open = false;
  return STATUS_SUCCESS;
}

NTSTATUS FakeCamera::Read(PVOID context, UCHAR storage, UCHAR part, ULONG id, ULONG length, PUCHAR destination) {
  auto* camera = static_cast<FakeCamera*>(context);
  camera->calls.push_back({CameraCall::Read, storage, part, id, length});
  // Only raises the flag; the read still goes on.
  if (length == 0 || length % 512 != 0 || length > 4096) camera->protocolViolated = true;
  // A refusal here leaves the position alone, so a repeated read gets the same bytes.
  if (!camera->open || camera->openId != id || camera->Fails(CameraCall::Read)) return STATUS_UNSUCCESSFUL;
  const StoredObject& object = camera->objects_[id];
  // The header comes first after opening; then one part, from its start. Another part needs a new opening.
  if (camera->part_ != part) {
    if (camera->part_ != -1 && camera->part_ != CAMERA_PART_HEADER) return STATUS_UNSUCCESSFUL;
    camera->part_ = part;
    camera->position_ = 0;
  }
  const std::vector<uint8_t>* bytes = &object.header;
  std::vector<uint8_t> none;
  if (part != CAMERA_PART_HEADER) {
    auto it = object.parts.find(part);
    // A part the object lacks reads as zeros with success.
    bytes = it == object.parts.end() ? &none : &it->second;
  }
  // Past the part's end the camera fills the last block with zeros.
  for (ULONG i = 0; i < length; ++i) {
    // For a 700-byte part read in 512-byte steps, the second read delivers 188 bytes and 324
    // zeros.
    const size_t at = size_t(camera->position_) + i;
    destination[i] = at < bytes->size() ? (*bytes)[at] : 0;
  }
  camera->position_ += length;
  return STATUS_SUCCESS;
}

}  // namespace clips_test
