// A fresh machine for one test: its own temporary root folder, the loader's settings pointed at it and put back
// afterwards, with the current folder and any injected failures.
#pragma once

#include <optional>
#include <string>

class TestMachine {
 public:
  TestMachine();
  ~TestMachine();
  TestMachine(const TestMachine&) = delete;
  TestMachine& operator=(const TestMachine&) = delete;

  const std::string& Root() const { return root_; }
  // Creates a folder (and those above it) under the root; returns its Linux path.
  std::string MakeFolder(const std::string& relative) const;
  // Creates a small file under the root; returns its Linux path.
  std::string MakeFile(const std::string& relative) const;
  // Copies a module of the build to a path under the root; returns its Linux path.
  std::string CopyModule(const std::string& moduleFileName, const std::string& relative) const;
  // Points the machine's system folder at a folder under the root.
  void UseSystemFolder(const std::string& relative) const;

 private:
  std::string root_;
  std::string cwd_;
  std::optional<std::string> savedRoot_;
  std::optional<std::string> savedSystem_;
};

// The folder every module of the build lands in (the test program's own).
std::string BuildFolder();
