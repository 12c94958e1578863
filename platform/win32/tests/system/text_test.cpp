// Multibyte text to UTF-16: the sizes asked for and written, the terminator, code pages and refusals.
#include <win32.h>

#include <gtest/gtest.h>

namespace {

TEST(MultiByteToWideChar, ConvertsWithAndWithoutTheTerminatorAndAsksForRoom) {
  WCHAR wide[20];
  // A length of -1 makes the call read up to the terminator and convert it too, so the 10
  // characters give 11; a null buffer of size 0 only asks for that count.
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "qdccap.drv", -1, nullptr, 0), 11) << "the terminator counts";
  ASSERT_EQ(MultiByteToWideChar(CP_ACP, 0, "qdccap.drv", -1, wide, 20), 11);
  EXPECT_EQ(std::u16string(wide), u"qdccap.drv");
  // An explicit length converts just those 2 bytes and adds no terminator.
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "qdc", 2, wide, 20), 2);
  EXPECT_EQ(wide[1], u'd');
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "\xE9", 1, wide, 20), 1);
  EXPECT_EQ(wide[0], u'\u00E9') << "the ANSI page is Latin-1";
  // Two UTF-8 bytes make one UTF-16 unit, so the result counts units and not source bytes.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "\xC3\xA9", 2, wide, 20), 1);
  EXPECT_EQ(wide[0], u'\u00E9');
}

TEST(MultiByteToWideChar, RefusesTooLittleRoomAndBadArguments) {
  WCHAR wide[4];
  SetLastError(0);
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "qdccap.drv", -1, wide, 4), 0);
  EXPECT_EQ(GetLastError(), DWORD{ERROR_INSUFFICIENT_BUFFER});
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, nullptr, -1, wide, 4), 0);
  EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_PARAMETER});
  // "x" with its terminator would fit in 4 units, so room is not what refuses this call or the
  // next.
  EXPECT_EQ(MultiByteToWideChar(1252, 0, "x", -1, wide, 4), 0) << "a code page it does not have";
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "x", -2, wide, 4), 0);
}

}  // namespace
