// An installable driver for the driver layer's tests: it notes every message it gets, answers DRV_OPEN with a new
// id (or refuses it, or opens another driver from inside it, as the test's lParam2 asks) and answers message
// 0x4000 with its id.
#include <vfw/driver.h>

#include <string>

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
std::string journal;
DWORD_PTR nextId = 100;
HDRVR nested = nullptr;
}  // namespace

constexpr LPARAM kRefuseOpen = 0xDEAD;
constexpr LPARAM kOpenNested = 0xBEEF;

FAKE_EXPORT LRESULT CALLBACK DriverProc(DWORD_PTR id, HDRVR, UINT message, LPARAM, LPARAM lParam2) {
  journal += std::to_string(message) + "@" + std::to_string(id) + " ";
  switch (message) {
    case DRV_OPEN:
      if (lParam2 == kRefuseOpen) return 0;
      if (lParam2 == kOpenNested) nested = OpenDriver(u"fakedrv", nullptr, 0);
      return static_cast<LRESULT>(nextId++);
    case DRV_CLOSE:
      if (nested != nullptr) {
        HDRVR inner = nested;
        nested = nullptr;
        CloseDriver(inner, 0, 0);
      }
      return 1;
    case 0x4000:
      return static_cast<LRESULT>(id);
    default:
      return 1;
  }
}

// The messages since the last call, as "message@id " entries.
FAKE_EXPORT void FakeDriverTake(std::string* out) {
  *out = journal;
  journal.clear();
}
