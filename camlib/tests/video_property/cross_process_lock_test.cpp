// The video lock between real processes of one machine root, on the real clock: this test and copies of the
// peer program (lock_peer.cpp), each with its own machine and camera, sharing the lock record and its mutex.
#include <gtest/gtest.h>

#include <qdc518u/loaded_library.h>

#include <platform/machine.h>
#include <platform/pnp_manager.h>
#include <usbsim/machine.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

extern char** environ;

namespace {

using platform::machine::ClockMode;
using platform::machine::TestMachine;

// A peer process driven line by line.
class Peer {
 public:
  Peer() {
    int to[2], from[2];
    if (pipe(to) != 0 || pipe(from) != 0) ADD_FAILURE() << "pipe";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from[1], 1);
    posix_spawn_file_actions_addclose(&actions, to[1]);
    posix_spawn_file_actions_addclose(&actions, from[0]);
    std::string program = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "camlib_lock_peer";
    char* argv[] = {program.data(), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) ADD_FAILURE() << program;
    posix_spawn_file_actions_destroy(&actions);
    close(to[0]);
    close(from[1]);
    in_ = to[1];
    out_ = from[0];
  }
  ~Peer() {
    kill_now();
    close(in_);
    close(out_);
  }

  // One command and its answer ("" when the peer does not answer within 60 s).
  std::string ask(const std::string& command) {
    const std::string line = command + "\n";
    if (write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "";
    std::string answer;
    for (;;) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 60000) != 1) return "";
      char c;
      if (read(out_, &c, 1) != 1) return "";
      if (c == '\n') return answer;
      answer += c;
    }
  }

  void kill_now() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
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
