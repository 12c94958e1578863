// Where a captured frame's picture ends: its end-of-image marker, found by walking the marker segments (whose
// bytes may hold FF D9 as data) and the entropy-coded data (where FF 00 and restart markers are data).
#include <gtest/gtest.h>

#include "capture.h"

#include <vector>

namespace {

using Bytes = std::vector<UCHAR>;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

const Bytes kStart = {0xFF, 0xD8};
const Bytes kComment = {0xFF, 0xFE, 0x00, 0x06, 0xFF, 0xD9, 0xFF, 0xD9};  // a segment whose data is FF D9 FF D9
const Bytes kTables = {0xFF, 0xDB, 0x00, 0x05, 0x00, 0xFF, 0xD9};         // a table value 0xFF followed by 0xD9
const Bytes kScan = {0xFF, 0xDA, 0x00, 0x04, 0x01, 0x00};
const Bytes kData = {0x12, 0xFF, 0x00, 0x34, 0xFF, 0xD0, 0x56};  // stuffed FF, a restart marker
const Bytes kEnd = {0xFF, 0xD9};
const Bytes kAfter = {0xAA, 0xFF, 0xD9, 0x00};

TEST(JpegLength, ThePictureEndsAtItsEndMarker) {
  struct Case {
    const char* what;
    Bytes bytes;
    size_t expected;
  };
  const Bytes picture = cat({kStart, kComment, kTables, kScan, kData, kEnd});
  const Case cases[] = {
      {"bytes after the end marker are not the picture's", cat({picture, kAfter}), picture.size()},
      {"a picture that fills the buffer", picture, picture.size()},
      {"fill bytes before a marker", cat({kStart, {0xFF, 0xFF}, kScan, kData, kEnd, kAfter}),
       kStart.size() + 2 + kScan.size() + kData.size() + kEnd.size()},
      {"a second scan after tables", cat({kStart, kScan, kData, kTables, kScan, kData, kEnd, kAfter}),
       kStart.size() + 2 * (kScan.size() + kData.size()) + kTables.size() + kEnd.size()},
      {"no end marker: all of it", cat({kStart, kScan, kData}), kStart.size() + kScan.size() + kData.size()},
      {"a segment running past the end: all of it", cat({kStart, {0xFF, 0xE0, 0x40, 0x00, 0x01}}), 7},
      {"a segment length below 2: all of it", cat({kStart, {0xFF, 0xE0, 0x00, 0x01}, kEnd}), 8},
      {"not a picture: all of it", cat({{0x00, 0x01}, kEnd}), 4},
  };
  for (const Case& c : cases) EXPECT_EQ(console::jpeg_length(c.bytes.data(), c.bytes.size()), c.expected) << c.what;
}

}  // namespace
