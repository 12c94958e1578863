// Files and the media tools for the driver's tests.
#include "media_tools.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

namespace media_test {

TempDir::TempDir() {
  // mkdtemp rewrites the six trailing X characters in place, so the pattern is copied into a
  // writable buffer that ends in a null byte.
  std::string pattern = (std::filesystem::temp_directory_path() / "qdc-test-XXXXXX").string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) std::abort();
  path_ = buffer.data();
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal instead of throwing, so a folder that cannot
  // be removed does not throw out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Shell(const std::string& command, int* status) {
  std::string output;
  FILE* pipe = popen(("timeout 120 " + command + " 2>&1").c_str(), "r");  // a tool that hangs is stopped
  // When the pipe cannot be opened, *status keeps the value the caller gave it.
  if (!pipe) return "cannot run: " + command;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
  const int rc = pclose(pipe);
  // pclose gives a wait status, not the plain exit code: 0 means success, but on Linux an exit
  // code of 1 arrives as 256.
  if (status) *status = rc;
  return output;
}

std::vector<std::map<std::string, std::string>> Probe(const std::string& path) {
  const std::string out = Shell(
      "ffprobe -v error -count_frames -show_entries "
      "stream=codec_type,codec_name,width,height,nb_read_frames,sample_rate,channels -of compact=p=0 '" +
      path + "'");
  std::vector<std::map<std::string, std::string>> streams;
  std::stringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::map<std::string, std::string> fields;
    std::stringstream parts(line);
    std::string pair;
    // A line "codec_type=video|width=320" becomes two entries. The value is what follows the first
    // '=', and a part without one is dropped.
    while (std::getline(parts, pair, '|')) {
      const size_t eq = pair.find('=');
      if (eq != std::string::npos) fields[pair.substr(0, eq)] = pair.substr(eq + 1);
    }
    streams.push_back(fields);
  }
  return streams;
}

}  // namespace media_test
