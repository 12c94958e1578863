// Counted strings, conversions and bounded formatting.
#include <string>
#include <string_view>

#include <platform/text.h>

#include "test_support.h"

namespace {
// Checks the counted-string, conversion, comparison and formatting routines against exact results,
// above all where a buffer is too small. Lengths in a UNICODE_STRING are bytes without the
// terminator, so this helper halves Length to get characters and does not rely on a terminating
// zero. The tests reuse their buffers from step to step, so the order of the calls matters.
std::u16string text(const UNICODE_STRING& s) { return std::u16string(s.Buffer, s.Length / 2); }
}  // namespace

TEST(Rtl, UnicodeStringsInitCopyAppend) {
  UNICODE_STRING src;
  RtlInitUnicodeString(&src, u"\\Device\\QDC518_001");
  // 18 characters take 36 bytes; MaximumLength adds two for the terminator.
  EXPECT_EQ(src.Length, 36);
  EXPECT_EQ(src.MaximumLength, 38);
  WCHAR buf[12];
  // Room for 12 characters, 24 bytes. The copy fills all of it and leaves no terminator, which is
  // why text() goes by Length.
  UNICODE_STRING dst{0, sizeof buf, buf};
  RtlCopyUnicodeString(&dst, &src);
  EXPECT_EQ(text(dst), u"\\Device\\QDC5") << "cut at the destination's room";
  dst.Length = 0;
  EXPECT_EQ(RtlAppendUnicodeToString(&dst, u"QDC"), STATUS_SUCCESS);
  EXPECT_EQ(RtlAppendUnicodeToString(&dst, u"518_001"), STATUS_SUCCESS);
  // Ten characters are in use, 20 bytes; three more would need 26 of 24. The append is refused
  // whole, and the text stays as it was.
  EXPECT_EQ(RtlAppendUnicodeToString(&dst, u"XYZ"), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(text(dst), u"QDC518_001");
  RtlInitUnicodeString(&src, nullptr);
  EXPECT_EQ(src.Length, 0);
  EXPECT_EQ(src.Buffer, nullptr);
}

TEST(Rtl, AnsiUnicodeRoundTripAndIntegers) {
  ANSI_STRING a;
  RtlInitAnsiString(&a, "\\Device\\QDC518_A2B");
  UNICODE_STRING u;
  // TRUE makes the routine allocate the destination buffer, so u, and back below, must be released
  // with the matching free routine.
  ASSERT_EQ(RtlAnsiStringToUnicodeString(&u, &a, TRUE), STATUS_SUCCESS);
  EXPECT_EQ(text(u), u"\\Device\\QDC518_A2B");
  // The terminator sits just past Length and is not counted in it.
  EXPECT_EQ(u.Buffer[u.Length / 2], 0);
  ANSI_STRING back;
  ASSERT_EQ(RtlUnicodeStringToAnsiString(&back, &u, TRUE), STATUS_SUCCESS);
  EXPECT_EQ(std::string(back.Buffer, back.Length), "\\Device\\QDC518_A2B");
  RtlFreeUnicodeString(&u);
  RtlFreeAnsiString(&back);
  EXPECT_EQ(u.Buffer, nullptr);

  WCHAR digits[8];
  UNICODE_STRING n{0, sizeof digits, digits};
  struct row {
    ULONG value, base;
    const char16_t* expected;
  } rows[] = {{0, 10, u"0"}, {4095, 16, u"FFF"}, {81, 0, u"81"}, {5, 2, u"101"}};
  for (auto& r : rows) {
    ASSERT_EQ(RtlIntegerToUnicodeString(r.value, r.base, &n), STATUS_SUCCESS);
    EXPECT_EQ(text(n), r.expected);
  }
  EXPECT_EQ(RtlIntegerToUnicodeString(123456789, 10, &n), STATUS_BUFFER_OVERFLOW);
  ULONG v = 0;
  RtlInitUnicodeString(&n, u"0x1A2B");
  // When reading, base 0 lets the prefix decide, so "0x" selects hexadecimal.
  EXPECT_EQ(RtlUnicodeStringToInteger(&n, 0, &v), STATUS_SUCCESS);
  EXPECT_EQ(v, 0x1A2Bu);
}

TEST(Rtl, CompareAndFormat) {
  const char a[] = "abcdef", b[] = "abcxef";
  // The result is the number of equal leading bytes, not an ordering: the arrays differ first at
  // index 3, and a full match returns the length.
  EXPECT_EQ(RtlCompareMemory(a, b, 6), 3u);
  EXPECT_EQ(RtlCompareMemory(a, a, 6), 6u);
  UNICODE_STRING x, y;
  RtlInitUnicodeString(&x, u"QDC518");
  RtlInitUnicodeString(&y, u"qdc518");
  EXPECT_TRUE(RtlEqualUnicodeString(&x, &y, TRUE));
  EXPECT_FALSE(RtlEqualUnicodeString(&x, &y, FALSE));
  char buf[32];
  EXPECT_EQ(RtlStringCbPrintfA(buf, sizeof buf, "QDC518_%.2x%d %08x", 0xA, 5, 0x1A2B), STATUS_SUCCESS);
  EXPECT_STREQ(buf, "QDC518_0a5 00001a2b");
  char small[8];
  EXPECT_EQ(RtlStringCbPrintfA(small, sizeof small, "%08x%d", 1, 2), STATUS_BUFFER_OVERFLOW);
  // The whole text would be "000000012". Eight bytes keep seven characters and a terminator, so a
  // truncated result is still a valid C string.
  EXPECT_STREQ(small, "0000000");
  EXPECT_EQ(RtlStringCbPrintfA(small, 0, "x"), STATUS_INVALID_PARAMETER);
}

TEST(Rtl, Utf16AndUtf8ConvertBothWays) {
  struct Case {
    std::u16string_view wide;
    std::string_view utf8;
  };
  // Only text that survives both directions belongs here. The lone surrogate and the undecodable
  // bytes below change on the way, so they are checked in one direction each.
  const Case both_ways[] = {
      {u"", ""},
      {u"\\Registry\\Machine", "\\Registry\\Machine"},
      {u"\u00e9t\u00e9", "\xc3\xa9t\xc3\xa9"},             // two-byte sequences
      {u"\u20ac1", "\xe2\x82\xac" "1"},                    // three bytes
      {u"\U0001F4F7 cam", "\xf0\x9f\x93\xb7 cam"},          // a surrogate pair is one four-byte sequence
  };
  for (const Case& c : both_ways) {
    EXPECT_EQ(platform::text::utf8_from_utf16(c.wide), c.utf8);
    EXPECT_EQ(platform::text::utf16_from_utf8(c.utf8), c.wide);
  }
  // A lone surrogate is encoded as it stands rather than dropped or paired with what follows.
  EXPECT_EQ(platform::text::utf8_from_utf16(std::u16string_view(u"a\xD800" "b", 3)), "a\xed\xa0\x80" "b");
  // Bytes that cannot be decoded each become U+FFFD and the rest still converts.
  EXPECT_EQ(platform::text::utf16_from_utf8("a\x80" "b\xc3"), u"a\uFFFD" "b\uFFFD");
}
