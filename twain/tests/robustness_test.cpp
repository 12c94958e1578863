// The data source under a long run of arbitrary triplets from a careless application: any group, type and
// message, structures full of noise, containers of any kind, size and content, memory buffers whose length lies,
// and pictures announced at any moment. Nothing may crash or trip a sanitizer, every call answers a known return
// code, and closing the source afterwards leaves no global memory block of its own behind.
#include "source_fixture.h"

#include <random>
#include <set>
#include <vector>

namespace {

class RobustnessTest : public SourceFixture {};

TEST_F(RobustnessTest, ArbitraryTripletsLeaveTheSourceSoundAndLeakNothing) {
  Load();
  const unsigned before = win32::global_memory::LiveBlocks();
  TW_IDENTITY self{};
  self.Id = kSourceId;
  ASSERT_EQ(Call(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &self), TWRC_SUCCESS);

  std::mt19937 random(20270104);
  auto pick = [&](auto const& list) { return list[random() % std::size(list)]; };
  const TW_UINT16 dats[] = {DAT_NULL,      DAT_CAPABILITY,   DAT_EVENT,        DAT_IDENTITY,        DAT_PARENT,
                            DAT_PENDINGXFERS, DAT_SETUPMEMXFER, DAT_SETUPFILEXFER, DAT_STATUS,         DAT_USERINTERFACE,
                            DAT_XFERGROUP, DAT_IMAGEINFO,    DAT_IMAGELAYOUT,  DAT_IMAGEMEMXFER,    DAT_IMAGENATIVEXFER,
                            DAT_IMAGEFILEXFER, DAT_PALETTE8, 0x0106,           0x7777};
  const TW_UINT16 messages[] = {MSG_NULL, MSG_GET, MSG_GETCURRENT, MSG_GETDEFAULT, MSG_GETFIRST, MSG_GETNEXT,
                                MSG_SET,  MSG_RESET, MSG_OPENDS, MSG_CLOSEDS, MSG_ENABLEDS, MSG_DISABLEDS,
                                MSG_PROCESSEVENT, MSG_ENDXFER, 8, 0xFFFF};
  const TW_UINT16 caps[] = {CAP_XFERCOUNT,  ICAP_COMPRESSION,   ICAP_PIXELTYPE,    ICAP_UNITS,      ICAP_XFERMECH,
                            CAP_SUPPORTEDCAPS, ICAP_BRIGHTNESS, ICAP_CONTRAST,     ICAP_IMAGEFILEFORMAT,
                            ICAP_PHYSICALWIDTH, ICAP_PHYSICALHEIGHT, ICAP_XRESOLUTION, ICAP_YRESOLUTION,
                            ICAP_PIXELFLAVOR, ICAP_XSCALING,   ICAP_YSCALING,      ICAP_BITDEPTH,   0x1136};
  const std::set<TW_UINT16> answers = {TWRC_SUCCESS, TWRC_FAILURE, TWRC_CANCEL, TWRC_DSEVENT, TWRC_NOTDSEVENT,
                                       TWRC_XFERDONE};
  auto fakeAcquire = Fake<void (*)(int, int, int)>("FakeAcquire");
  std::vector<uint8_t> rows(70000);
  MSG msg{};
  int transfersDone = 0, setsTaken = 0;

  for (int i = 0; i < 20000; ++i) {
    if (random() % 50 == 0) fakeAcquire(1 + random() % 3, 1 + random() % 700, 1 + random() % 50);
    const TW_UINT32 group = random() % 8 == 0 ? random() % 4 : (random() % 2 ? DG_CONTROL : DG_IMAGE);
    const TW_UINT16 dat = pick(dats);
    TW_UINT16 message = pick(messages);
    if (dat == DAT_IDENTITY && (message == MSG_OPENDS || message == MSG_CLOSEDS) && random() % 8 != 0) message = MSG_GET;
    alignas(8) uint8_t data[1100];
    for (uint8_t& byte : data) byte = static_cast<uint8_t>(random());
    // The application's pointers are its own business: they point where they should, or are null.
    TW_HANDLE offered = nullptr;
    HGLOBAL memory = nullptr;
    switch (dat) {
      case DAT_CAPABILITY: {
        auto* capability = reinterpret_cast<TW_CAPABILITY*>(data);
        capability->Cap = pick(caps);
        if (random() % 4 != 0) {
          const SIZE_T size = random() % 40;
          offered = GlobalAlloc(GHND, size + (size == 0));
          auto* bytes = static_cast<uint8_t*>(GlobalLock(offered));
          for (SIZE_T b = 0; b < size; ++b) bytes[b] = static_cast<uint8_t>(random() % 4 == 0 ? random() : random() % 8);
          GlobalUnlock(offered);
        }
        capability->hContainer = offered;
        break;
      }
      case DAT_EVENT: reinterpret_cast<TW_EVENT*>(data)->pEvent = random() % 2 ? &msg : nullptr; break;
      case DAT_USERINTERFACE: reinterpret_cast<TW_USERINTERFACE*>(data)->hParent = nullptr; break;
      case DAT_IMAGEMEMXFER: {
        TW_MEMORY& mem = reinterpret_cast<TW_IMAGEMEMXFER*>(data)->Memory;
        if (random() % 2) {
          memory = GlobalAlloc(GHND, 1 + random() % 20000);
          mem = {TWMF_HANDLE, static_cast<TW_UINT32>(random() % 70000), memory};  // the length may lie
        } else {
          mem = {TWMF_POINTER, static_cast<TW_UINT32>(random() % rows.size()), random() % 8 ? rows.data() : nullptr};
        }
        break;
      }
      case DAT_SETUPFILEXFER:
        if (random() % 2) std::strcpy(reinterpret_cast<char*>(data), random() % 2 ? "C:\\noise.bmp" : "C:\\noise.jpg");
        break;
      default: break;
    }
    const TW_UINT16 result = Call(group, dat, message, data);
    ASSERT_TRUE(answers.count(result)) << "call " << i << ": " << result;
    if (result == TWRC_XFERDONE) ++transfersDone;
    if (result == TWRC_SUCCESS && dat == DAT_CAPABILITY && message == MSG_SET) ++setsTaken;
    if (result != TWRC_FAILURE && group == DG_IMAGE && dat == DAT_IMAGENATIVEXFER) {
      GlobalFree(*reinterpret_cast<HGLOBAL*>(data));
    }
    if (result == TWRC_SUCCESS && group == DG_CONTROL && dat == DAT_CAPABILITY) {
      const TW_HANDLE answer = reinterpret_cast<TW_CAPABILITY*>(data)->hContainer;
      if (answer != nullptr && answer != offered) GlobalFree(answer);
    }
    if (offered != nullptr) GlobalFree(offered);
    if (memory != nullptr) GlobalFree(memory);
  }
  // The run reached the transfers and the negotiation, not only the refusals.
  EXPECT_GT(transfersDone, 0);
  EXPECT_GT(setsTaken, 0);
  // Whatever state the run ended in, the source closes and keeps nothing.
  Call(DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &self);
  TW_IDENTITY again{};
  again.Id = kSourceId;
  if (Call(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &again) == TWRC_SUCCESS) {
    Call(DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &again);
  }
  Unload();
  EXPECT_EQ(win32::global_memory::LiveBlocks(), before);
}

}  // namespace
