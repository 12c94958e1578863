// The status texts the families' GetErrorText exports give their callers.
#include "services.h"

#include <algorithm>
#include <cstring>

uint32_t CopyStatusTextCut(const StatusName* table, size_t count, uint32_t status, char* buffer, uint32_t length) {
  constexpr uint32_t kSuccess = 0, kInvalidStatus = 1, kBufferTooSmall = 3, kNullPointer = 5;
  if (buffer == nullptr) return kNullPointer;
  const char* name = "Unknown Error Code";
  uint32_t result = kInvalidStatus;
  for (const StatusName* row = table; row != table + count; ++row)
    if (row->code == status) {
      name = row->name;
      result = kSuccess;
      break;
    }
  if (length == 0) return kBufferTooSmall;  // nothing is written
  const size_t n = std::min<size_t>(std::strlen(name), length - 1);
  std::memcpy(buffer, name, n);
  buffer[n] = '\0';
  return result;
}
