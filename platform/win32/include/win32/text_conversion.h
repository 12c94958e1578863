// Text conversion between the program's multibyte text and UTF-16, as programs hand names to the wide-character
// calls (a driver name for OpenDriver, for example).
#pragma once

#include <win32/types.h>

// Code pages. The ANSI and OEM pages are Latin-1 here (every byte is the code point of its value); UTF-8 is
// decoded as UTF-8.
#define CP_ACP 0
#define CP_OEMCP 1
#define CP_UTF8 65001

#define MB_PRECOMPOSED 0x00000001

// Converts `count` bytes of `text` (-1: up to and with its terminator) into `wide`, room `wideCount` characters.
// A room of 0 asks for the number of characters needed. The characters written (the terminator counting when it
// was converted), or 0 with ERROR_INSUFFICIENT_BUFFER when the room is too small, ERROR_INVALID_PARAMETER for a
// null text, a negative count other than -1 or an unknown code page. Bad UTF-8 becomes U+FFFD; flags are
// accepted and change nothing.
WINBASEAPI int WINAPI MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR text, int count, LPWSTR wide,
                                          int wideCount);
