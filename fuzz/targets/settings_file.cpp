// Settings files as anyone may have left them (the data source's "Zelto.ini" beside it): any lines, sections,
// keys and values, read by section and key into buffers of any size, listed, and written back.
//
// Input: u16 buffer size, u8 what to ask (bit 0: list the sections, bit 1: list a section's keys, bit 2: write a
// value back), a section: the section name, a section: the key name, then the file's bytes.
#include <win32/profile.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"

namespace {

struct Bench {
  std::string file;
  Bench() {
    char folder[] = "/tmp/qdc-fuzz-settings-XXXXXX";
    FUZZ_CHECK(mkdtemp(folder) != nullptr, "no folder for the file");
    file = std::string(folder) + "/settings.ini";
    setenv("QDC_MACHINE_ROOT", folder, 1);
  }
};

Bench& TheBench() {
  static Bench bench;
  return bench;
}

std::string Text(const std::vector<uint8_t>& bytes) {
  std::string text(bytes.begin(), bytes.end());
  return text.substr(0, text.find('\0'));
}

// What the call answered must lie inside the caller's buffer and end there.
void CheckAnswer(const std::vector<char>& buffer, DWORD answered, bool list) {
  if (buffer.empty()) {
    FUZZ_CHECK(answered == 0, "an empty buffer answered %lu characters", answered);
    return;
  }
  FUZZ_CHECK(answered < buffer.size(), "answered %lu characters into %zu", answered, buffer.size());
  FUZZ_CHECK(buffer[answered] == '\0', "the answer is not terminated");
  // A whole list's count takes in its last name's terminator, the list's own follows; a list cut to fit counts
  // size - 2 and ends its cut name with two terminators (a whole list may count size - 2 too).
  if (list && answered > 0) {
    const bool whole = buffer[answered - 1] == '\0';
    const bool cut = answered + 2 == buffer.size() && buffer[answered + 1] == '\0';
    FUZZ_CHECK(whole || cut, "a list's last name is not terminated");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bench& bench = TheBench();
  fuzz::Reader in(data, size);
  const uint16_t room = in.u16();
  const uint8_t ask = in.u8();
  const std::string section = Text(in.section());
  const std::string key = Text(in.section());
  const std::vector<uint8_t> file = in.rest();
  std::FILE* out = std::fopen(bench.file.c_str(), "wb");
  FUZZ_CHECK(out != nullptr, "cannot write the file");
  if (!file.empty()) std::fwrite(file.data(), 1, file.size(), out);
  std::fclose(out);
  const char* name = "C:\\settings.ini";

  std::vector<char> buffer(room % 512, 'x');
  char* at = buffer.empty() ? nullptr : buffer.data();
  const DWORD n = static_cast<DWORD>(buffer.size());
  CheckAnswer(buffer, GetPrivateProfileStringA(section.c_str(), key.c_str(), "default", at, n, name), false);
  if (ask & 1) CheckAnswer(buffer, GetPrivateProfileStringA(nullptr, nullptr, "", at, n, name), true);
  if (ask & 2) CheckAnswer(buffer, GetPrivateProfileStringA(section.c_str(), nullptr, "", at, n, name), true);
  if ((ask & 4) && !section.empty() && !key.empty() && key.find('=') == std::string::npos &&
      section.find_first_of("[]\r\n") == std::string::npos && key.find_first_of("[]\r\n;") == std::string::npos &&
      key.find_first_not_of(" \t") != std::string::npos && section.find_first_not_of(" \t") != std::string::npos) {
    // A value written is read back as written.
    FUZZ_CHECK(WritePrivateProfileStringA(section.c_str(), key.c_str(), "written", name), "the write failed");
    char back[16];
    const DWORD got = GetPrivateProfileStringA(section.c_str(), key.c_str(), "", back, sizeof back, name);
    FUZZ_CHECK(got == 7 && std::strcmp(back, "written") == 0, "wrote \"written\" under [%s] %s, read \"%s\"",
               section.c_str(), key.c_str(), back);
  }
  return 0;
}
