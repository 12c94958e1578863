// A fixture with the object access state over an in-memory camera; it checks that nothing is left in the
// responder's pool when the state is torn down.
#pragma once

#include <gtest/gtest.h>

#include <optional>

#include "clip_content.h"
#include "fake_camera.h"
#include "kernel_pool.h"

namespace clips_test {

class AccessTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(mCamPTP_InitialiseObjectAccess(&objects, camera.Reader()), STATUS_SUCCESS); }
  void TearDown() override {
    mCamPTP_TerminateObjectAccess(&objects);
    PoolClearFailures();
    EXPECT_EQ(PoolBlocksOutstanding(CAMPTP_POOL_TAG), 0u) << "responder blocks left after tear-down";
  }

  // Stores the object under a small camera id and opens it as GetObject does.
  bool Open(uint32_t id, const StoredObject& object, bool withClipIndex = true) {
    camera.Store(id, object);
    return mCamPTP_OpenObject(&objects, 0x10000000 | id, 0, withClipIndex ? TRUE : FALSE);
  }

  // Object bytes [offset, offset + total) in consecutive requests whose sizes cycle through `requests`.
  std::optional<Bytes> Fetch(ULONG total, const std::vector<ULONG>& requests, ULONG offset = 0) {
    Bytes out(total);
    ULONG done = 0;
    for (size_t i = 0; done < total; ++i) {
      const ULONG n = std::min(requests[i % requests.size()], total - done);
      if (!mCamPTP_UploadObject(&objects, offset + done, out.data() + done, n)) return std::nullopt;
      done += n;
    }
    return out;
  }

  ULONG ObjectSize() const { return mCamPTP_ObjectSize(&objects.Info); }

  FakeCamera camera;
  CAMPTP_OBJECT_ACCESS objects{};
};

inline uint32_t Le32(const Bytes& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
inline uint16_t Le16(const Bytes& b, size_t at) {
  return uint16_t(b[at] | b[at + 1] << 8);
}

}  // namespace clips_test
