// Text conversions shared by the stand-ins: the platform's UTF-16 names and strings to and from the UTF-8 the
// host (paths, the registry store's key and value names) works in. Any thread, any IRQL (no locks, no waits).
#pragma once

#include <string>
#include <string_view>

#include <nt/basetypes.h>

namespace platform::text {

// UTF-16 to UTF-8. A surrogate pair becomes one 4-byte sequence; a lone surrogate is encoded as it stands.
PLATFORM_API std::string utf8_from_utf16(std::u16string_view text);

// UTF-8 to UTF-16. A byte that cannot lead a sequence, or a lead whose continuation bytes are missing, becomes
// U+FFFD and the conversion goes on with the next byte.
PLATFORM_API std::u16string utf16_from_utf8(std::string_view text);

}  // namespace platform::text
