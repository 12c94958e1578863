// Run-time library: counted strings, conversions, bounded formatting, debug output; process identity.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "internal.h"

namespace {

// Implements the Rtl string routines on caller-supplied buffers, plus debug printing and the
// single process object. Lengths in counted strings are bytes, so the wide routines halve them to
// get characters and write a terminator only when room is left after the text. Conversions that
// are asked to allocate take paged pool under this tag, and the two free routines give such
// buffers back through ExFreePool. A malformed counted string is mostly a fatal error, whereas a
// lack of space is reported by status or by truncation.
constexpr ULONG k_string_tag = POOL_TAG('R', 't', 'l', 'S');

size_t wlen(PCWSTR s) {
  size_t n = 0;
  // A null pointer counts as an empty string, which lets the callers pass one through.
  if (s)
    while (s[n]) ++n;
  return n;
}

// Folds only a to z; accented and other letters compare as they are, even when case is ignored.
WCHAR upcase(WCHAR c) { return (c >= u'a' && c <= u'z') ? (WCHAR)(c - u'a' + u'A') : c; }

void check_unicode(PCUNICODE_STRING s, const char* what) {
  if (!s) platform::fatal("%s: NULL string", what);
  // Both lengths must be even because they count bytes of two-byte characters. A null buffer is
  // accepted only with Length 0.
  if (s->Length % 2 || s->MaximumLength % 2 || s->Length > s->MaximumLength || (s->Length && !s->Buffer))
    platform::fatal("%s: malformed UNICODE_STRING (Length %u, MaximumLength %u)", what, s->Length, s->MaximumLength);
}

}  // namespace

NTKERNELAPI VOID NTAPI RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
  size_t n = wlen(SourceString);
  // Keeps the sizes within a USHORT: 0x7FFE characters give Length 0xFFFC and MaximumLength
  // 0xFFFE. A longer source is cut without notice.
  if (n > 0x7FFE) n = 0x7FFE;
  // The text is not copied. The source must outlive the counted string, and writing through Buffer
  // changes the source.
  DestinationString->Buffer = (PWSTR)SourceString;
  DestinationString->Length = (USHORT)(n * 2);
  DestinationString->MaximumLength = SourceString ? (USHORT)(n * 2 + 2) : 0;
}

NTKERNELAPI VOID NTAPI RtlInitAnsiString(PANSI_STRING DestinationString, PCSTR SourceString) {
  size_t n = SourceString ? strlen(SourceString) : 0;
  // Leaves room for the terminator in MaximumLength, which reaches 0xFFFF at most.
  if (n > 0xFFFE) n = 0xFFFE;
  DestinationString->Buffer = (PCHAR)SourceString;
  DestinationString->Length = (USHORT)n;
  DestinationString->MaximumLength = SourceString ? (USHORT)(n + 1) : 0;
}

NTKERNELAPI VOID NTAPI RtlInitString(PSTRING DestinationString, PCSTR SourceString) {
  RtlInitAnsiString(DestinationString, SourceString);
}

NTKERNELAPI VOID NTAPI RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString) {
  if (!SourceString) {
    DestinationString->Length = 0;
    return;
  }
  check_unicode(SourceString, "RtlCopyUnicodeString");
  USHORT n = SourceString->Length < DestinationString->MaximumLength ? SourceString->Length
                                                                     : DestinationString->MaximumLength;
  // Drops half a character when the capacity is odd. A 10-byte source and a capacity of 7 give 6
  // bytes, three characters, and no terminator. The caller is not told of the cut and must compare
  // lengths to notice it.
  n &= (USHORT)~1u;
  memmove(DestinationString->Buffer, SourceString->Buffer, n);
  DestinationString->Length = n;
  if (n + 2 <= DestinationString->MaximumLength) DestinationString->Buffer[n / 2] = 0;
}

static NTSTATUS append(PUNICODE_STRING Destination, PCWSTR src, size_t bytes) {
  // All or nothing: when the text does not fit, the destination is left as it was. With Length 4
  // and MaximumLength 10, six bytes fit exactly but go unterminated. The size_t sum cannot wrap as
  // a USHORT would.
  if ((size_t)Destination->Length + bytes > Destination->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
  memmove((char*)Destination->Buffer + Destination->Length, src, bytes);
  Destination->Length = (USHORT)(Destination->Length + bytes);
  if ((size_t)Destination->Length + 2 <= Destination->MaximumLength) Destination->Buffer[Destination->Length / 2] = 0;
  return STATUS_SUCCESS;
}

NTKERNELAPI NTSTATUS NTAPI RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source) {
  check_unicode(Destination, "RtlAppendUnicodeToString");
  return append(Destination, Source, wlen(Source) * 2);
}

NTKERNELAPI NTSTATUS NTAPI RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source) {
  check_unicode(Destination, "RtlAppendUnicodeStringToString");
  check_unicode(Source, "RtlAppendUnicodeStringToString");
  return append(Destination, Source->Buffer, Source->Length);
}

NTKERNELAPI NTSTATUS NTAPI RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString, PCANSI_STRING SourceString,
                                                         BOOLEAN AllocateDestinationString) {
  if (!SourceString || (SourceString->Length && !SourceString->Buffer))
    platform::fatal("RtlAnsiStringToUnicodeString: malformed source");
  size_t bytes = (size_t)SourceString->Length * 2;
  // MaximumLength must also hold the terminator, so at most 32766 source characters are accepted,
  // even when the caller supplies the buffer.
  if (bytes + 2 > 0xFFFE) return STATUS_INVALID_PARAMETER;
  if (AllocateDestinationString) {
    // Paged pool requires PASSIVE_LEVEL, so the allocating form is limited to that level. The
    // caller releases the buffer with RtlFreeUnicodeString.
    auto* buf = (PWSTR)ExAllocatePoolWithTag(PagedPool, bytes + 2, k_string_tag);
    if (!buf) return STATUS_NO_MEMORY;
    DestinationString->Buffer = buf;
    DestinationString->MaximumLength = (USHORT)(bytes + 2);
  } else if (bytes > DestinationString->MaximumLength) {
    // Nothing has been written yet, unlike the opposite conversion, which stores the part that
    // fits.
    return STATUS_BUFFER_OVERFLOW;
  }
  // The cast to UCHAR stops sign extension: byte 0xE9 becomes 0x00E9, not 0xFFE9. Bytes are
  // widened one to one, with no code page.
  for (USHORT i = 0; i < SourceString->Length; ++i) DestinationString->Buffer[i] = (UCHAR)SourceString->Buffer[i];
  DestinationString->Length = (USHORT)bytes;
  if (bytes + 2 <= DestinationString->MaximumLength) DestinationString->Buffer[bytes / 2] = 0;
  return STATUS_SUCCESS;
}

NTKERNELAPI NTSTATUS NTAPI RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString, PCUNICODE_STRING SourceString,
                                                         BOOLEAN AllocateDestinationString) {
  check_unicode(SourceString, "RtlUnicodeStringToAnsiString");
  size_t n = SourceString->Length / 2;
  NTSTATUS status = STATUS_SUCCESS;
  if (AllocateDestinationString) {
    auto* buf = (PCHAR)ExAllocatePoolWithTag(PagedPool, n + 1, k_string_tag);
    if (!buf) return STATUS_NO_MEMORY;
    DestinationString->Buffer = buf;
    DestinationString->MaximumLength = (USHORT)(n + 1);
  } else if (n > DestinationString->MaximumLength) {
    // The text is truncated and still stored, so on STATUS_BUFFER_OVERFLOW the destination holds a
    // valid prefix, without a terminator.
    n = DestinationString->MaximumLength;
    status = STATUS_BUFFER_OVERFLOW;
  }
  for (size_t i = 0; i < n; ++i) {
    WCHAR c = SourceString->Buffer[i];
    // Characters below 0x100 keep their low byte; others become a question mark, so the conversion
    // can lose information.
    DestinationString->Buffer[i] = c < 0x100 ? (CHAR)c : '?';
  }
  DestinationString->Length = (USHORT)n;
  if (n + 1 <= DestinationString->MaximumLength) DestinationString->Buffer[n] = 0;
  return status;
}

// Frees strings the run-time library allocated and those other kernel calls hand out (symbolic links...).
NTKERNELAPI VOID NTAPI RtlFreeUnicodeString(PUNICODE_STRING UnicodeString) {
  // The buffer must come from pool: a string set up by RtlInitUnicodeString over a literal is
  // fatal here. Clearing the fields afterwards makes a second call on the same string harmless,
  // but not one on a copy of it.
  if (UnicodeString->Buffer) ExFreePool(UnicodeString->Buffer);
  UnicodeString->Buffer = nullptr;
  UnicodeString->Length = UnicodeString->MaximumLength = 0;
}

NTKERNELAPI VOID NTAPI RtlFreeAnsiString(PANSI_STRING AnsiString) {
  if (AnsiString->Buffer) ExFreePool(AnsiString->Buffer);
  AnsiString->Buffer = nullptr;
  AnsiString->Length = AnsiString->MaximumLength = 0;
}

NTKERNELAPI NTSTATUS NTAPI RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String) {
  if (Base == 0) Base = 10;
  if (Base != 2 && Base != 8 && Base != 10 && Base != 16) return STATUS_INVALID_PARAMETER;
  // Base 2 needs the most room, up to 32 digits for a 32-bit value.
  WCHAR digits[33];
  int n = 0;
  // Digits come out lowest first, so 26 in base 16 yields A, then 1, and the copy below reverses
  // them to "1A". Testing at the end makes zero produce one digit.
  do {
    ULONG d = Value % Base;
    digits[n++] = (WCHAR)(d < 10 ? u'0' + d : u'A' + d - 10);
    Value /= Base;
  } while (Value);
  size_t bytes = (size_t)n * 2;
  // Checked before the first write, so a buffer that is too small stays unchanged.
  if (bytes > String->MaximumLength) return STATUS_BUFFER_OVERFLOW;
  for (int i = 0; i < n; ++i) String->Buffer[i] = digits[n - 1 - i];
  String->Length = (USHORT)bytes;
  if (bytes + 2 <= String->MaximumLength) String->Buffer[n] = 0;
  return STATUS_SUCCESS;
}

NTKERNELAPI NTSTATUS NTAPI RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value) {
  check_unicode(String, "RtlUnicodeStringToInteger");
  size_t n = String->Length / 2, i = 0;
  const WCHAR* s = String->Buffer;
  while (i < n && (s[i] == u' ' || s[i] == u'\t')) ++i;
  bool negative = false;
  if (i < n && (s[i] == u'-' || s[i] == u'+')) negative = s[i++] == u'-';
  if (Base == 0) {
    Base = 10;
    // A prefix is recognised only when Base is 0 and a character follows the zero. "0x1F" becomes
    // base 16 and gives 1 * 16 + 15 = 31, while a lone "0" stays decimal.
    if (i + 1 < n && s[i] == u'0') {
      WCHAR p = upcase(s[i + 1]);
      if (p == u'X') Base = 16, i += 2;
      else if (p == u'O') Base = 8, i += 2;
      else if (p == u'B') Base = 2, i += 2;
    }
  } else if (Base != 2 && Base != 8 && Base != 10 && Base != 16) {
    return STATUS_INVALID_PARAMETER;
  }
  ULONG v = 0;
  for (; i < n; ++i) {
    WCHAR c = upcase(s[i]);
    ULONG d;
    if (c >= u'0' && c <= u'9') d = c - u'0';
    else if (c >= u'A' && c <= u'F') d = c - u'A' + 10;
    else break;
    // Parsing ends at the first character that is not a digit of the base, and this is not an
    // error: "12ab" in base 10 gives 12, and text without digits gives 0. Too large a number is
    // not reported either.
    if (d >= Base) break;
    v = v * Base + d;
  }
  *Value = negative ? (ULONG)(-(LONG)v) : v;
  return STATUS_SUCCESS;
}

NTKERNELAPI LONG NTAPI RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) {
  check_unicode(String1, "RtlCompareUnicodeString");
  check_unicode(String2, "RtlCompareUnicodeString");
  size_t n1 = String1->Length / 2, n2 = String2->Length / 2;
  for (size_t i = 0; i < n1 && i < n2; ++i) {
    WCHAR a = String1->Buffer[i], b = String2->Buffer[i];
    if (CaseInSensitive) a = upcase(a), b = upcase(b);
    // Orders by character code, not by language rules. Callers should rely on the sign only.
    if (a != b) return (LONG)a - (LONG)b;
  }
  // When one string is a prefix of the other, the shorter sorts first: "ab" against "abc" gives
  // -1.
  return (LONG)n1 - (LONG)n2;
}

NTKERNELAPI BOOLEAN NTAPI RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) {
  // Different lengths settle the answer without looking at the text.
  return String1->Length == String2->Length && RtlCompareUnicodeString(String1, String2, CaseInSensitive) == 0;
}

NTKERNELAPI SIZE_T NTAPI RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length) {
  auto* a = (const UCHAR*)Source1;
  auto* b = (const UCHAR*)Source2;
  SIZE_T i = 0;
  while (i < Length && a[i] == b[i]) ++i;
  // Returns how many leading bytes match, so equality means a result of Length, not 0 as with
  // memcmp.
  return i;
}

extern "C" NTSTATUS RtlStringCbPrintfA(PSTR Destination, SIZE_T DestinationBytes, PCSTR Format, ...) {
  if (!Destination || DestinationBytes == 0 || DestinationBytes > 0x7FFFFFFF) return STATUS_INVALID_PARAMETER;
  va_list args;
  va_start(args, Format);
  int n = vsnprintf(Destination, DestinationBytes, Format, args);
  va_end(args);
  if (n < 0) {
    Destination[0] = 0;
    return STATUS_INVALID_PARAMETER;
  }
  // vsnprintf returns the length the full text needs, without the terminator. "abcd" in a 4-byte
  // buffer returns 4, so the result is "abc" with a terminator and an overflow status.
  return (SIZE_T)n >= DestinationBytes ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

extern "C" ULONG DbgPrint(PCSTR Format, ...) {
  // The environment is read once, on the first call; changing the variable later has no effect.
  static const bool enabled = [] {
    const char* v = getenv("QDC_DEBUG_PRINT");
    return v && v[0] == '1';
  }();
  if (!enabled) return 0;
  va_list args;
  va_start(args, Format);
  vfprintf(stderr, Format, args);
  va_end(args);
  return 0;
}

// ---- process ----

namespace {
PEPROCESS current_process() {
  // Built on first use and kept for the life of the program. Both process getters return this one
  // pointer, so callers may compare it for identity.
  static PEPROCESS p = [] {
    auto* proc = (PEPROCESS)calloc(1, sizeof(EPROCESS));
    proc->Header.Type = KOBJECT_PROCESS;
    // The size is stored in 4-byte units, not bytes.
    proc->Header.Size = sizeof(EPROCESS) / 4;
    InitializeListHead(&proc->Header.WaitListHead);
    proc->ProcessId = (ULONG)getpid();
    return proc;
  }();
  return p;
}
}  // namespace

NTKERNELAPI PEPROCESS NTAPI IoGetCurrentProcess(VOID) { return current_process(); }
NTKERNELAPI PEPROCESS NTAPI PsGetCurrentProcess(VOID) { return current_process(); }
NTKERNELAPI HANDLE NTAPI PsGetCurrentProcessId(VOID) { return (HANDLE)(ULONG_PTR)getpid(); }
