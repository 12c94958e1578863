// The camera library's language file as it may lie beside the library, damaged or made by anyone: the counts
// and width at its head and the cells after them, read at start-up and then asked for language names and texts.
//
// Input: u8 language to choose, u8 key to ask for (by its row), then the file's bytes.
#include <win32/paths.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "services.h"

namespace {

// A machine root of its own for the run, with the file at C:\language.cfg.
struct Bench {
  std::string root;
  std::string file;
  Bench() {
    char folder[] = "/tmp/qdc-fuzz-language-XXXXXX";
    FUZZ_CHECK(mkdtemp(folder) != nullptr, "no folder for the file");
    root = folder;
    file = root + "/language.cfg";
    setenv("QDC_MACHINE_ROOT", root.c_str(), 1);
  }
};

Bench& TheBench() {
  static Bench bench;
  return bench;
}

// A text the table answered must end within the file's cells.
void CheckText(const char* text, const char* what) {
  FUZZ_CHECK(text != nullptr, "%s is null", what);
  FUZZ_CHECK(std::strlen(text) < 0x10000000, "%s does not end", what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bench& bench = TheBench();
  fuzz::Reader in(data, size);
  const uint32_t language = in.u8();
  const uint32_t keyRow = in.u8();
  const std::vector<uint8_t> file = in.rest();
  std::FILE* out = std::fopen(bench.file.c_str(), "wb");
  FUZZ_CHECK(out != nullptr, "cannot write the file");
  if (!file.empty()) std::fwrite(file.data(), 1, file.size(), out);
  std::fclose(out);

  const int loaded = Language_Load(language, "C:\\language.cfg");
  const uint32_t count = Language_GetCount();
  FUZZ_CHECK(loaded || count == 0, "a refused file left %u languages", count);
  FUZZ_CHECK(Language_GetCurrent() < count || count == 0, "the current language lies outside the file");
  for (uint32_t i = 0; i <= count; ++i) CheckText(Language_GetName(i), "a language name");

  // A key as the file spells it (the first cell of a row), and one it does not have.
  std::string key = "LanguageName";
  if (file.size() >= 12) {
    int32_t languages, keys, width;
    std::memcpy(&languages, file.data(), 4);
    std::memcpy(&keys, file.data() + 4, 4);
    std::memcpy(&width, file.data() + 8, 4);
    const uint64_t at = 12 + (uint64_t(keyRow) * (uint64_t(languages) + 1)) * uint64_t(width);
    if (languages >= 0 && width > 0 && at < file.size()) {
      key.assign(reinterpret_cast<const char*>(file.data() + at), strnlen(reinterpret_cast<const char*>(file.data() + at), file.size() - at));
    }
  }
  for (uint32_t i = 0; i < count; ++i) {
    Language_Select(i);
    CheckText(Language_GetText(key.c_str()), "a text");
    CheckText(Language_GetText("no such key"), "the text of a missing key");
  }
  Language_Free();
  FUZZ_CHECK(Language_GetCount() == 0 && Language_GetName(0)[0] == '\0', "a freed table still answers");
  return 0;
}
