// A machine booted with the emulated camera and shut down in order leaves nothing behind: no pool allocation
// under any tag, no IRP. Checked in this process (the camera used through user mode first) and through the
// machine console, whose exit status says so.
#include <gtest/gtest.h>

#include "console.h"

#include <platform/handles.h>
#include <platform/machine.h>
#include <platform/pool.h>
#include <usbsim/machine.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

extern char** environ;

namespace {

std::string left_over() {
  std::string text;
  for (const auto& [tag, usage] : platform::pool::outstanding_tags())
    text += "'" + platform::pool::tag_name(tag) + "' " + std::to_string(usage.blocks) + " block(s); ";
  return text;
}

TEST(MachineShutdown, CameraMachineLeavesNoPool) {
  {
    platform::machine::TestMachine machine({.devices = 0, .more_devices = {usbsim::machine::cameras()}});
    std::vector<std::string> paths = console::camera_paths();
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_GT(console::interface_version(paths[0]), 0);
  }
  EXPECT_EQ(left_over(), "") << "pool left after the shutdown";
  EXPECT_EQ(platform::pool::irps_outstanding(), 0u);
  EXPECT_EQ(platform::handles::open_count(), 0u);
}

// Runs the machine console with a fresh machine root; its standard error goes to `errors`. Bounded: a console
// that does not end within two minutes is killed (and the test fails).
int run_console(const std::string& root, const std::string& errors) {
  std::string console = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "qdc-machine";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> env_text = {"QDC_MACHINE_ROOT=" + root};
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("QDC_MACHINE_", 0) != 0) env_text.push_back(*e);
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  char* argv[] = {console.data(), nullptr};
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, console.c_str(), &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > give_up) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
}

TEST(MachineShutdown, ConsoleFindsTheCameraAndLeavesNoPool) {
  std::string root = platform::machine::make_temp_folder("qdc-console-");
  std::string errors = root + "/console.err";
  int status = run_console(root, errors);
  std::string text;
  if (FILE* f = std::fopen(errors.c_str(), "r")) {
    char buffer[512];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    std::fclose(f);
  }
  platform::machine::remove_tree(root);
  EXPECT_EQ(status, 0) << text;
  EXPECT_EQ(text.find("left after shutdown"), std::string::npos) << text;
}

}  // namespace
