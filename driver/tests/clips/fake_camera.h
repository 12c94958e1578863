// An in-memory camera store behind the object access's part reader: objects with their records and parts,
// delivered the way the camera delivers them (a part from its start, in the order of the read requests).
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "camera_objects.h"

namespace clips_test {

struct StoredObject {
  std::vector<uint8_t> record;                    // 86 bytes, big-endian as the camera sends it
  std::map<uint8_t, std::vector<uint8_t>> parts;  // by part code (1, 2, 4, 8)
  std::vector<uint8_t> header = std::vector<uint8_t>(512, 0x5A);
};

// One command as the camera saw it.
struct CameraCall {
  enum Kind { Info, Open, Close, Read } kind;
  uint8_t storage;
  uint8_t part;  // reads only
  uint32_t id;
  uint32_t length;  // reads only
};

class FakeCamera {
 public:
  FakeCamera();

  void Store(uint32_t id, StoredObject object) { objects_[id] = std::move(object); }
  const CAMPTP_PART_READER* Reader() const { return &reader_; }

  // The next `count` commands of a kind fail after `skip` more of them have succeeded.
  void FailNext(CameraCall::Kind kind, int skip, int count = 1);

  std::vector<CameraCall> calls;
  bool protocolViolated = false;  // a read that is not whole blocks of at most 4096 bytes
  uint32_t openId = 0;
  bool open = false;

 private:
  bool Fails(CameraCall::Kind kind);
  static NTSTATUS GetInfo(PVOID context, UCHAR storage, ULONG id, PUCHAR record);
  static NTSTATUS OpenRead(PVOID context, UCHAR storage, ULONG id);
  static NTSTATUS Close(PVOID context, UCHAR storage, ULONG id);
  static NTSTATUS Read(PVOID context, UCHAR storage, UCHAR part, ULONG id, ULONG length, PUCHAR destination);

  CAMPTP_PART_READER reader_;
  std::map<uint32_t, StoredObject> objects_;
  std::map<int, std::pair<int, int>> failures_;  // kind -> (skip, count)
  int part_ = -1;                                // part being delivered; -1 none yet, 0xFF header
  uint32_t position_ = 0;                        // bytes of it delivered
};

}  // namespace clips_test
