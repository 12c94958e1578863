// Builds the library's language file from its text form: the counts of languages and keys, the cell width, then
// the cells row after row (row 0: the language names; then one row per key: the key, then its texts), each cell
// zero-terminated and zero-filled to the width. Usage: make_language_file <text> <output>.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> fields;
  std::stringstream in(line);
  std::string field;
  while (std::getline(in, field, '\t')) fields.push_back(field);
  return fields;
}

void PutInt32(std::ostream& out, uint32_t value) {
  const char bytes[4] = {char(value), char(value >> 8), char(value >> 16), char(value >> 24)};
  out.write(bytes, 4);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: " << argv[0] << " <text> <output>\n";
    return 64;
  }
  std::ifstream text(argv[1]);
  std::vector<std::vector<std::string>> rows;
  std::string line;
  while (std::getline(text, line)) {
    if (line.empty() || line[0] == '#') continue;
    rows.push_back(SplitTabs(line));
  }
  if (rows.empty() || rows[0].size() < 2) {
    std::cerr << argv[1] << ": no languages\n";
    return 1;
  }
  const size_t columns = rows[0].size();  // "languages" and one name each
  size_t width = 1;
  for (size_t r = 0; r < rows.size(); ++r) {
    if (rows[r].size() != columns) {
      std::cerr << argv[1] << ": row " << r + 1 << " has " << rows[r].size() << " fields, not " << columns << "\n";
      return 1;
    }
    for (const std::string& cell : rows[r]) width = std::max(width, cell.size() + 1);
  }
  rows[0][0].clear();  // cell 0 of the name row is not used
  std::ofstream out(argv[2], std::ios::binary);
  PutInt32(out, uint32_t(columns - 1));
  PutInt32(out, uint32_t(rows.size() - 1));
  PutInt32(out, uint32_t(width));
  for (const auto& row : rows)
    for (const std::string& cell : row) {
      std::string padded = cell;
      padded.resize(width, '\0');
      out.write(padded.data(), std::streamsize(width));
    }
  return out ? 0 : 1;
}
