// Files and the media tools for the driver's tests: temporary folders of a test's own, whole files written and
// read, shell commands with a time limit, and streams as ffprobe sees them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace media_test {

using Bytes = std::vector<uint8_t>;

// A temporary folder of this test's own, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const Bytes& bytes);
Bytes ReadFile(const std::string& path);
// Runs a shell command (stopped after 120 s); returns what it wrote to standard output and standard error, and
// its exit status.
std::string Shell(const std::string& command, int* status = nullptr);
// Streams as ffprobe sees them (frames counted by decoding), one map of fields per stream.
std::vector<std::map<std::string, std::string>> Probe(const std::string& path);

}  // namespace media_test
