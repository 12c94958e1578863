// UTF-16 <-> UTF-8 for the stand-ins (see platform/text.h).
#include <platform/text.h>

#include <cstdint>

namespace platform::text {

// Converts strings between UTF-16 and UTF-8, one code point at a time, with no state kept between
// calls. Decoding UTF-8 never fails as a whole: a malformed sequence becomes U+FFFD and reading
// goes on.
std::string utf8_from_utf16(std::u16string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    // A high surrogate joins the next unit only if that is a low one: D83D DE00 gives 0x10000 +
    // (0x3D << 10) + 0x200 = 0x1F600.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::u16string utf16_from_utf8(std::string_view text) {
  std::u16string out;
  for (size_t i = 0; i < text.size();) {
    uint8_t b = static_cast<uint8_t>(text[i]);
    uint32_t c = 0xFFFD;
    // Number of continuation bytes the lead byte announces; 99 marks a byte that cannot start a
    // sequence.
    size_t extra = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : 99;
    if (extra == 0) {
      c = b;
    } else if (extra != 99) {
      c = b & (0x3F >> extra);
      bool good = true;
      for (size_t k = 1; k <= extra; ++k) {
        if (i + k >= text.size() || (static_cast<uint8_t>(text[i + k]) & 0xC0) != 0x80) {
          good = false;
          break;
        }
        c = (c << 6) | (static_cast<uint8_t>(text[i + k]) & 0x3F);
      }
      if (!good) {
        c = 0xFFFD;
        // Only the lead byte is skipped, so the bytes after it are examined again and a valid
        // character there survives.
        extra = 0;
      }
    } else {
      extra = 0;
    }
    i += extra + 1;
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

}  // namespace platform::text
