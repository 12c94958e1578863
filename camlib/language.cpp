// The language texts of the library's windows: a table of languages by keys read from the language file beside
// the library. Written at start-up and when the user picks a language; read by the window threads.
#include "services.h"

#include <win32/paths.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

struct LanguageTable {
  uint32_t languages = 0;  // L
  uint32_t keys = 0;       // K
  uint32_t width = 0;      // W
  std::unique_ptr<char[]> cells;  // (K + 1) x (L + 1) cells of W bytes, each NUL-terminated
  uint32_t current = 0;
};

LanguageTable gTable;

const char* Cell(uint32_t row, uint32_t column) {
  const uint64_t index = (uint64_t{row} * (gTable.languages + 1) + column) * gTable.width;
  return gTable.cells.get() + index;
}

// The bytes of the file after the current position.
uint64_t BytesLeft(std::FILE* file) {
  const long here = std::ftell(file);
  if (here < 0 || std::fseek(file, 0, SEEK_END) != 0) return 0;
  const long end = std::ftell(file);
  std::fseek(file, here, SEEK_SET);
  return end > here ? uint64_t(end - here) : 0;
}

bool ReadInt32(std::FILE* file, int32_t* value) {
  unsigned char bytes[4];
  if (std::fread(bytes, 1, sizeof bytes, file) != sizeof bytes) return false;
  *value = static_cast<int32_t>(uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
                                uint32_t{bytes[3]} << 24);
  return true;
}

}  // namespace

int Language_Load(uint32_t index, const char* path) {
  Language_Free();
  gTable.current = index;
  std::string linuxPath;
  if (path == nullptr || !win32::paths::ToLinux(path, linuxPath)) return 0;
  std::FILE* file = std::fopen(linuxPath.c_str(), "rb");
  if (file == nullptr) return 0;

  int ok = 0;
  int32_t languages = 0, keys = 0, width = 0;
  if (ReadInt32(file, &languages) && ReadInt32(file, &keys) && ReadInt32(file, &width) && languages >= 0 &&
      keys >= 0 && width >= 1) {
    // The counts are checked against what the file holds before anything is allocated for them. The rows times
    // the columns fit 64 bits (each is at most 2^31); the width is checked by division, so that no product of
    // the three can wrap past the check.
    const uint64_t cellCount = (uint64_t(keys) + 1) * (uint64_t(languages) + 1);
    const uint64_t available = BytesLeft(file);
    const uint64_t bytes = uint64_t(width) <= available / cellCount ? cellCount * uint64_t(width) : 0;
    if (bytes != 0) {
      std::unique_ptr<char[]> cells(new char[bytes]);
      if (std::fread(cells.get(), 1, bytes, file) == bytes) {
        // Every cell ends within its width, whatever the file holds.
        for (uint64_t end = uint64_t(width) - 1; end < bytes; end += uint64_t(width)) cells[end] = '\0';
        gTable.languages = static_cast<uint32_t>(languages);
        gTable.keys = static_cast<uint32_t>(keys);
        gTable.width = static_cast<uint32_t>(width);
        gTable.cells = std::move(cells);
        ok = 1;
      }
    }
  }
  std::fclose(file);
  if (ok && gTable.current >= gTable.languages) gTable.current = 0;
  return ok;
}

void Language_Free() {
  gTable.cells.reset();
  gTable.languages = gTable.keys = gTable.width = 0;
}

uint32_t Language_GetCurrent() { return gTable.current; }

int Language_Select(uint32_t index) {
  if (index >= gTable.languages) return 0;
  const bool changed = index != gTable.current;
  gTable.current = index;
  return changed ? 1 : 0;
}

uint32_t Language_GetCount() { return gTable.cells ? gTable.languages : 0; }

const char* Language_GetName(uint32_t index) {
  if (!gTable.cells || index >= gTable.languages) return "";
  return Cell(0, index + 1);
}

uint32_t Language_FindByName(const char* name) {
  uint32_t found = 0;
  for (uint32_t i = 0; name != nullptr && i < Language_GetCount(); ++i)
    if (std::strcmp(Language_GetName(i), name) == 0) found = i;
  return found;
}

const char* Language_GetText(const char* key) {
  if (!gTable.cells || gTable.keys == 0 || key == nullptr || gTable.current >= gTable.languages) return "";
  for (uint32_t row = 1; row <= gTable.keys; ++row)
    if (std::strcmp(Cell(row, 0), key) == 0) return Cell(row, gTable.current + 1);
  return "";
}
