// A data source for the source manager's tests. It names itself FIXTURE_PRODUCT; "Refuser" refuses to open.
// Enabling it sends its application both notifications through the source manager at once; it answers an event
// it is asked about as not its own and counts those calls; any other triplet is answered 42.
#include <twain/twain.h>
#include <win32/loader.h>

#include <cstring>

#define FIXTURE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
TW_IDENTITY self{};
TW_IDENTITY application{};
TW_UINT16 condition = TWCC_SUCCESS;
int eventsAsked = 0;

void Notify(TW_UINT16 message) {
  HMODULE manager = LoadLibraryA("TWAIN_32");
  auto entry = reinterpret_cast<DSMENTRYPROC>(GetProcAddress(manager, reinterpret_cast<LPCSTR>(1)));
  entry(&self, &application, DG_CONTROL, DAT_NULL, message, nullptr);
  FreeLibrary(manager);
}
}  // namespace

FIXTURE_EXPORT TW_UINT16 TWAIN_API DS_Entry(pTW_IDENTITY origin, TW_UINT32 group, TW_UINT16 dat, TW_UINT16 message,
                                            TW_MEMREF data) {
  if (group == DG_CONTROL && dat == DAT_IDENTITY && message == MSG_GET) {
    auto* identity = static_cast<pTW_IDENTITY>(data);
    std::memset(identity, 0, sizeof *identity);
    std::strcpy(identity->ProductName, FIXTURE_PRODUCT);
    std::strcpy(identity->Manufacturer, "Test");
    return TWRC_SUCCESS;
  }
  if (group == DG_CONTROL && dat == DAT_IDENTITY && message == MSG_OPENDS) {
    if (std::strcmp(FIXTURE_PRODUCT, "Refuser") == 0) {
      condition = TWCC_BUMMER;
      return TWRC_FAILURE;
    }
    self = *static_cast<pTW_IDENTITY>(data);
    application = *origin;
    return TWRC_SUCCESS;
  }
  if (group == DG_CONTROL && dat == DAT_IDENTITY && message == MSG_CLOSEDS) return TWRC_SUCCESS;
  if (group == DG_CONTROL && dat == DAT_STATUS && message == MSG_GET) {
    static_cast<pTW_STATUS>(data)->ConditionCode = condition;
    condition = TWCC_SUCCESS;
    return TWRC_SUCCESS;
  }
  if (group == DG_CONTROL && dat == DAT_USERINTERFACE && message == MSG_ENABLEDS) {
    Notify(MSG_XFERREADY);
    Notify(MSG_CLOSEDSREQ);
    return TWRC_SUCCESS;
  }
  if (group == DG_CONTROL && dat == DAT_EVENT && message == MSG_PROCESSEVENT) {
    ++eventsAsked;
    static_cast<pTW_EVENT>(data)->TWMessage = MSG_NULL;
    return TWRC_NOTDSEVENT;
  }
  return 42;
}

FIXTURE_EXPORT int FixtureEventsAsked() { return eventsAsked; }
