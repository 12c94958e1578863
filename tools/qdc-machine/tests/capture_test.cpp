// The machine console as a capture application: "--capture 4 FOLDER" writes four frames from the emulated camera
// that djpeg decodes at 320 x 240, and the console still ends with success and no pool left.
#include <gtest/gtest.h>

#include <platform/machine.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

// Runs the console and then djpeg as child processes through run(), which folds each outcome into
// one number. A single temporary folder serves as machine root and holds the frames, both output
// files and the decoded picture, so read_text() can quote a child's output in a failure message.
// The frames are decoded only after the console has ended.
extern char** environ;

namespace {

// Runs a program with arguments (standard output to `output`), bounded to two minutes; its exit status.
int run(std::vector<std::string> arguments, const std::string& output, const std::string& root) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // File actions run in the order added: descriptor 1 is already the file when 2 becomes its copy,
  // so errors land there too.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<std::string> env_text = {"QDC_MACHINE_ROOT=" + root};
  // Inherited QDC_MACHINE_ settings are dropped, so the caller's environment can neither change
  // the devices nor add a second root.
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("QDC_MACHINE_", 0) != 0) env_text.push_back(*e);
  std::vector<char*> env, argv;
  // These pointers reach into env_text and arguments, which must not change until the spawn is
  // done.
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  for (auto& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > give_up) {
      kill(pid, SIGKILL);
      // Collects the killed child, so no zombie remains.
      waitpid(pid, &status, 0);
      return -2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A child ended by a signal has no exit status and gives -3, distinct from -1 (not started) and
  // -2 (timed out).
  return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
}

std::string read_text(const std::string& path) {
  std::string text;
  if (FILE* f = std::fopen(path.c_str(), "r")) {
    char buffer[512];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    std::fclose(f);
  }
  return text;
}

TEST(MachineCapture, TheConsoleCapturesFramesThatDecode) {
  const std::string root = platform::machine::make_temp_folder("qdc-capture-");
  const std::string frames = root + "/frames";
  const std::string console = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "qdc-machine";
  const int status = run({console, "--capture", "4", frames}, root + "/console.out", root);
  const std::string text = read_text(root + "/console.out");
  EXPECT_EQ(status, 0) << text;
  for (int i = 1; i <= 4; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/frame-%03d.jpg", i);
    const std::string picture = frames + name;
    ASSERT_TRUE(std::filesystem::exists(picture)) << text;
    const std::string decoded = root + "/decoded.pnm";
    EXPECT_EQ(run({"djpeg", "-pnm", "-outfile", decoded, picture}, root + "/djpeg.out", root), 0)
        << picture << ": " << read_text(root + "/djpeg.out");
    // rfind from position 0 matches only at the start, so the decoded file must open with this PPM
    // header.
    EXPECT_EQ(read_text(decoded).rfind("P6\n320 240\n", 0), 0u) << picture << " is 320 x 240";
  }
  platform::machine::remove_tree(root);
}

}  // namespace
