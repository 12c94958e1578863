// The video lock between real processes of one machine root, on the real clock: this test and copies of the
// peer program (lock_peer.cpp), each with its own machine and camera, sharing the lock record and its mutex.
#include <gtest/gtest.h>

#include <qdc518u/loaded_library.h>

#include <platform/machine.h>
#include <platform/pnp_manager.h>
#include <usbsim/machine.h>

#include "peer_process.h"

#include <string>

namespace {

using platform::machine::ClockMode;
using platform::machine::TestMachine;

// A copy of the peer program driven line by line.
class Peer : public peer_test::PeerProcess {
 public:
  Peer() : PeerProcess("camlib_lock_peer", 60000) {}
};

const std::string kOk = std::to_string(QDCPI_STATUS_SUCCESS);
const std::string kInUse = std::to_string(QDCPI_STATUS_IN_USE);

class CrossProcessLock : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::pnp::wait_idle();
    std::string missing;
    ASSERT_TRUE(lib.load(&missing)) << missing;
    ASSERT_EQ(lib.QDCPI_HandleOpen(1, &handle), QDCPI_STATUS_SUCCESS);
  }
  void TearDown() override {
    lib.QDCPI_HandleClose(&handle);
    lib.unload();
  }

  TestMachine machine_{{.clock = ClockMode::Real, .devices = 0, .more_devices = {usbsim::machine::cameras()}}};
  CameraLibrary lib;
  QDCPI_HANDLE handle = nullptr;
};

TEST_F(CrossProcessLock, AKilledOwnersLockIsTakenOverOnceItsHeartbeatIsStale) {
  Peer a;
  ASSERT_EQ(a.ask("open"), kOk);
  ASSERT_EQ(a.ask("lock"), kOk);
  EXPECT_EQ(lib.QDCPI_HandleLockVfWOpen(handle), QDCPI_STATUS_IN_USE) << "held by a live process";

  a.kill_now();
  const DWORD killed = GetTickCount();
  // Its last beat was at most 250 ms before the kill: the lock stays fresh for at least 750 ms more.
  uint32_t status = lib.QDCPI_HandleLockVfWOpen(handle);
  if (GetTickCount() - killed < 500) {
    EXPECT_EQ(status, QDCPI_STATUS_IN_USE) << "a beat younger than 1000 ms";
  }
  while (status == QDCPI_STATUS_IN_USE && GetTickCount() - killed < 10000) {
    Sleep(50);
    status = lib.QDCPI_HandleLockVfWOpen(handle);
  }
  EXPECT_EQ(status, QDCPI_STATUS_SUCCESS);
  EXPECT_GE(GetTickCount() - killed, 750u) << "taken over only once the beat was stale";

  // Now this process beats: another process is refused for as long as it holds it.
  Peer b;
  ASSERT_EQ(b.ask("open"), kOk);
  EXPECT_EQ(b.ask("lock"), kInUse);
  Sleep(1500);
  EXPECT_EQ(b.ask("lock"), kInUse) << "the heartbeat keeps the lock fresh";
  EXPECT_EQ(b.ask("unlock"), std::to_string(QDCPI_STATUS_BAD_PARAMETER)) << "only the owner process unlocks";
  EXPECT_EQ(lib.QDCPI_HandleUnLockVfWOpen(handle), QDCPI_STATUS_SUCCESS);
  EXPECT_EQ(b.ask("lock"), kOk);
  EXPECT_EQ(lib.QDCPI_HandleLockVfWOpen(handle), QDCPI_STATUS_IN_USE);

  // A process that unloads the library in order gives its lock back at once.
  EXPECT_EQ(b.ask("quit"), "bye");
  EXPECT_EQ(lib.QDCPI_HandleLockVfWOpen(handle), QDCPI_STATUS_SUCCESS);
}

}  // namespace
