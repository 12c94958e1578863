// The test machine's temporary root and settings.
#include "test_machine.h"

#include <win32/loader.h>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {
// Redirects the process's loader settings to a temporary tree for as long as a TestMachine lives.
// The constructor saves two environment variables and the current folder before changing the
// settings, and the destructor puts them back. Take and Restore use an optional so that an unset
// variable stays distinct from an empty one. These settings are process-wide, so machines with
// overlapping lifetimes must be destroyed in reverse order.
std::optional<std::string> Take(const char* name) {
  const char* value = getenv(name);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

void Restore(const char* name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}
}  // namespace

TestMachine::TestMachine() {
  savedRoot_ = Take("QDC_MACHINE_ROOT");
  savedSystem_ = Take("QDC_SYSTEM_DIR");
  cwd_ = fs::current_path().string();
  // mkdtemp overwrites the six X characters in place, so the pattern must be a writable string.
  std::string pattern = (fs::temp_directory_path() / "qdc-loader-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "cannot make a temporary machine root";
  // Links in the temporary path are resolved here, so tests can compare the root with resolved
  // paths.
  root_ = fs::canonical(pattern).string();
  setenv("QDC_MACHINE_ROOT", root_.c_str(), 1);
  unsetenv("QDC_SYSTEM_DIR");
  win32::loader::ClearFailures();
}

TestMachine::~TestMachine() {
  win32::loader::ClearFailures();
  std::error_code ignored;
  // The current folder moves out of the tree before the tree is deleted; the error code keeps a
  // failure from throwing in the destructor.
  fs::current_path(cwd_, ignored);
  Restore("QDC_MACHINE_ROOT", savedRoot_);
  Restore("QDC_SYSTEM_DIR", savedSystem_);
  fs::remove_all(root_, ignored);
}

std::string TestMachine::MakeFolder(const std::string& relative) const {
  fs::path path = fs::path(root_) / relative;
  fs::create_directories(path);
  return path.string();
}

std::string TestMachine::MakeFile(const std::string& relative) const {
  fs::path path = fs::path(root_) / relative;
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
  return path.string();
}

std::string TestMachine::CopyModule(const std::string& moduleFileName, const std::string& relative) const {
  fs::path path = fs::path(root_) / relative;
  fs::create_directories(path.parent_path());
  fs::copy_file(fs::path(BuildFolder()) / moduleFileName, path, fs::copy_options::overwrite_existing);
  return path.string();
}

void TestMachine::UseSystemFolder(const std::string& relative) const {
  setenv("QDC_SYSTEM_DIR", MakeFolder(relative).c_str(), 1);
}

std::string BuildFolder() {
  // The running program's own link gives the folder regardless of the current folder, which tests
  // change.
  return fs::canonical("/proc/self/exe").parent_path().string();
}
