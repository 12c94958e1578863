// A peer program beside the test's own executable, run as a child process and driven line by line: each command
// is one line on its input, each answer one line on its output. The cross-process tests use it to play a second
// process of the same machine root.
#pragma once

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

extern char** environ;

namespace peer_test {

class PeerProcess {
 public:
  // Starts `program` from the test executable's folder; an answer not given within `answerWaitMs` counts as none.
  explicit PeerProcess(const std::string& program, int answerWaitMs) : answerWaitMs_(answerWaitMs) {
    int to[2], from[2];
    if (pipe(to) != 0 || pipe(from) != 0) ADD_FAILURE() << "pipe";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from[1], 1);
    posix_spawn_file_actions_addclose(&actions, to[1]);
    posix_spawn_file_actions_addclose(&actions, from[0]);
    std::string path = std::filesystem::read_symlink("/proc/self/exe").parent_path() / program;
    char* argv[] = {path.data(), nullptr};
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ) != 0) ADD_FAILURE() << path;
    posix_spawn_file_actions_destroy(&actions);
    close(to[0]);
    close(from[1]);
    in_ = to[1];
    out_ = from[0];
  }
  ~PeerProcess() {
    kill_now();
    if (in_ >= 0) close(in_);
    close(out_);
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // Sends one command and gives its answer ("" when the peer does not answer in time).
  std::string ask(const std::string& command) {
    send(command);
    return answer();
  }

  void send(const std::string& command) {
    const std::string line = command + "\n";
    if (write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ADD_FAILURE() << "write";
  }

  std::string answer() {
    std::string answer;
    for (;;) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, answerWaitMs_) != 1) return "";
      char c;
      if (read(out_, &c, 1) != 1) return "";
      if (c == '\n') return answer;
      answer += c;
    }
  }

  // Closes the peer's input: it ends at once without releasing anything. Waits until it has gone.
  void end_input() {
    if (in_ >= 0) close(in_);
    in_ = -1;
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  void kill_now() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  const int answerWaitMs_;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
};

}  // namespace peer_test
