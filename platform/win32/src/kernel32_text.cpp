// Multibyte text to UTF-16 for the wide-character calls.
#include <win32/errors.h>
#include <win32/text_conversion.h>

#include <platform/text.h>

#include <cstring>
#include <string>

// Converts text to UTF-16 code units in a temporary string, then either reports its length or
// copies it out whole; a result too big for the buffer leaves the buffer untouched.
extern "C" WINBASEAPI int WINAPI MultiByteToWideChar(UINT codePage, DWORD /*flags*/, LPCSTR text, int count,
                                                     LPWSTR wide, int wideCount) {
  if (text == nullptr || count < -1 || count == 0 || wideCount < 0 || (wideCount > 0 && wide == nullptr) ||
      (codePage != CP_ACP && codePage != CP_OEMCP && codePage != CP_UTF8)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // -1 takes the terminator along, as the caller then expects a terminated result.
  const size_t length = count == -1 ? std::strlen(text) + 1 : static_cast<size_t>(count);
  std::u16string converted;
  if (codePage == CP_UTF8) {
    converted = platform::text::utf16_from_utf8(std::string_view(text, length));
  } else {
    // Each byte becomes the code unit of the same value, so 0xE9 gives U+00E9 and the result has
    // exactly as many units as the input has bytes.
    converted.reserve(length);
    for (size_t i = 0; i < length; ++i) converted.push_back(static_cast<char16_t>(static_cast<unsigned char>(text[i])));
  }
  // The size query: under CP_ACP, "abc" gives 4 with count -1 but 3 with count 3.
  if (wideCount == 0) return static_cast<int>(converted.size());
  if (converted.size() > static_cast<size_t>(wideCount)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(wide, converted.data(), converted.size() * sizeof(char16_t));
  return static_cast<int>(converted.size());
}
