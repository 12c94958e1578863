// The rules of the cross-process video lock over its record, driven with chosen tick counts: a lock is stale
// only once its heartbeat is more than 1000 ms old (also across the 32-bit wrap of the tick count), a fresh lock
// refuses everyone (its own process and handle included), an unlock needs the same camera and process and keeps
// the USB ids of the camera locked last.
#include <gtest/gtest.h>

#include "video_lock.h"

#include <win32.h>

#include <platform/machine.h>

namespace {

constexpr uint32_t kProcessA = 100, kProcessB = 200, kHandle1 = 0x1000, kHandle2 = 0x2000;

VfwLockRecord Locked(uint32_t camera, uint32_t process, uint32_t handle, uint32_t beat) {
  VfwLockRecord r{};
  EXPECT_EQ(VfwLock_Take(r, camera, process, handle, 0x1234, 0x0518, beat), QDCPI_STATUS_SUCCESS);
  return r;
}

TEST(VideoLockRules, AHeartbeatGoesStaleAfter1000MsAlsoAcrossTheTickWrap) {
  struct Case {
    uint32_t beat, now;
    bool stale;
  } cases[] = {
      {5000, 5000, false},      {5000, 6000, false},     {5000, 6001, true},
      {0xFFFFFF00u, 0x000002E7u, false},  // 1000 ms across the wrap
      {0xFFFFFF00u, 0x000002E9u, true},   // 1001 ms across the wrap
      {5000, 4990, false},      // a beat written just after the reader took its tick count
  };
  for (const Case& c : cases) {
    VfwLockRecord r = Locked(1, kProcessA, kHandle1, c.beat);
    EXPECT_EQ(VfwLock_IsStale(r, c.now), c.stale) << c.beat << " " << c.now;
    EXPECT_EQ(VfwLock_ClearStale(r, c.now), c.stale);
    EXPECT_EQ(r.Camera == 0, c.stale);
  }
}

TEST(VideoLockRules, AFreshLockRefusesEveryoneAndAStaleOneIsTakenOver) {
  VfwLockRecord r = Locked(1, kProcessA, kHandle1, 10000);
  EXPECT_EQ(VfwLock_Take(r, 1, kProcessB, kHandle2, 1, 2, 10999), QDCPI_STATUS_IN_USE) << "another process";
  EXPECT_EQ(VfwLock_Take(r, 1, kProcessA, kHandle2, 1, 2, 11000), QDCPI_STATUS_IN_USE) << "another handle";
  EXPECT_EQ(VfwLock_Take(r, 1, kProcessA, kHandle1, 1, 2, 11000), QDCPI_STATUS_IN_USE) << "the same handle";
  EXPECT_EQ(VfwLock_Take(r, 2, kProcessB, kHandle2, 0xAAAA, 0xBBBB, 11001), QDCPI_STATUS_SUCCESS) << "stale";
  EXPECT_EQ(r.Camera, 2u);
  EXPECT_EQ(r.OwnerProcess, kProcessB);
  EXPECT_EQ(r.OwnerHandle, kHandle2);
  EXPECT_EQ(r.Heartbeat, 11001u);
  EXPECT_EQ(r.VendorId, 0xAAAAu);
  EXPECT_TRUE(VfwLock_OwnedBy(r, kProcessB, kHandle2));
  EXPECT_FALSE(VfwLock_OwnedBy(r, kProcessB, kHandle1));
}

TEST(VideoLockRules, AnUnlockNeedsTheCameraAndTheProcessAndKeepsTheIds) {
  VfwLockRecord r = Locked(1, kProcessA, kHandle1, 10000);
  EXPECT_EQ(VfwLock_Give(r, 2, kProcessA), QDCPI_STATUS_BAD_PARAMETER) << "another camera";
  EXPECT_EQ(VfwLock_Give(r, 1, kProcessB), QDCPI_STATUS_BAD_PARAMETER) << "another process";
  EXPECT_EQ(VfwLock_Give(r, 1, kProcessA), QDCPI_STATUS_SUCCESS) << "any handle of the process and camera";
  EXPECT_EQ(r.Camera, 0u);
  EXPECT_EQ(r.OwnerProcess, 0u);
  EXPECT_EQ(r.OwnerHandle, 0u);
  EXPECT_EQ(r.Heartbeat, 0u);
  EXPECT_EQ(r.VendorId, 0x1234u);
  EXPECT_EQ(r.ProductId, 0x0518u);
  EXPECT_EQ(VfwLock_Give(r, 1, kProcessA), QDCPI_STATUS_BAD_PARAMETER) << "nothing left to give back";
}

// The record in the shared section under the named mutex, as the Video for Windows driver asks it.
TEST(VideoLockRules, TheQueryNamesTheLockedCameraAndKeepsTheIdsOfTheLastOne) {
  platform::machine::TestMachine machine({.devices = 0});
  VfwLock_Startup();
  ASSERT_TRUE(VfwLock_Available());
  uint32_t vendor = 0, product = 0;
  EXPECT_EQ(VfwLock_Query(&vendor, &product), 0u) << "a fresh record";
  auto* handle = reinterpret_cast<QDCPI_HANDLE>(0x5000);
  ASSERT_EQ(VfwLock_Acquire(handle, 3, 0x1234, 0x0518), QDCPI_STATUS_SUCCESS);
  EXPECT_EQ(VfwLock_Acquire(handle, 3, 0x1234, 0x0518), QDCPI_STATUS_IN_USE);
  Sleep(3000);  // the heartbeat keeps it fresh
  EXPECT_EQ(VfwLock_Query(&vendor, &product), 3u);
  EXPECT_EQ(VfwLock_Release(3), QDCPI_STATUS_SUCCESS);
  vendor = product = 0;
  EXPECT_EQ(VfwLock_Query(&vendor, &product), 0u);
  EXPECT_EQ(vendor, 0x1234u);
  EXPECT_EQ(product, 0x0518u);
  ASSERT_EQ(VfwLock_Acquire(handle, 3, 0x1234, 0x0518), QDCPI_STATUS_SUCCESS);
  VfwLock_ForgetHandle(handle);  // the handle closes: its lock goes with it
  EXPECT_EQ(VfwLock_Query(nullptr, nullptr), 0u);
  VfwLock_Teardown();
}

}  // namespace
