// The data source as the source manager loads it: its identity and settings file, its states and the answer to
// every triplet in each of them, and the three ways a picture reaches the application.
#include "source_fixture.h"

#include <cstdlib>
#include <vector>

namespace {

// The fixture adds nothing of its own; the separate name gives these tests their suite and
// StateTableTest a base.
class DataSourceTest : public SourceFixture {};

// ---- Identity and settings file -------------------------------------------------------------------------------

TEST_F(DataSourceTest, WithoutSettingsFileTheIdentityIsTheBuiltInOneAndUnloadingWritesIt) {
  ASSERT_FALSE(std::filesystem::exists(folder_ / "Zelto.ini"));
  Load();
  TW_IDENTITY identity{};
  ASSERT_EQ(Call(DG_CONTROL, DAT_IDENTITY, MSG_GET, &identity), TWRC_SUCCESS);
  EXPECT_STREQ(identity.Manufacturer, "Tessaril International Inc.");
  EXPECT_STREQ(identity.ProductFamily, "Zelto Digital Camera");
  EXPECT_STREQ(identity.ProductName, "Zelto Digital Camera");
  EXPECT_STREQ(identity.Version.Info, "V1.0");
  // Unary plus turns the field into a temporary value. EXPECT_EQ takes its arguments by reference,
  // and a reference may not bind to a field of a packed structure.
  EXPECT_EQ(+identity.Version.MajorNum, 1);
  EXPECT_EQ(+identity.Version.MinorNum, 0);
  EXPECT_EQ(+identity.Version.Language, 13);
  EXPECT_EQ(+identity.Version.Country, 1);
  EXPECT_EQ(+identity.ProtocolMajor, 1);
  EXPECT_EQ(+identity.ProtocolMinor, 5);
  EXPECT_EQ(+identity.SupportedGroups, 3u);
  EXPECT_EQ(+identity.Id, 0u);
  // The settings file is read back after unloading because the source writes it then. The first
  // assertion made sure that no older file could supply these lines.
  Unload();
  const std::string ini = IniText();
  EXPECT_NE(ini.find("[About]"), std::string::npos) << ini;
  EXPECT_NE(ini.find("Manufacturer=Tessaril International Inc."), std::string::npos) << ini;
  EXPECT_NE(ini.find("VersionInfo=V1.0"), std::string::npos) << ini;
  EXPECT_NE(ini.find("ProductFamily=Zelto Digital Camera"), std::string::npos) << ini;
  EXPECT_NE(ini.find("ProductName=Zelto Digital Camera"), std::string::npos) << ini;
}

TEST_F(DataSourceTest, SettingsFileTextsAreCutToTheirThirtyThreeCharacters) {
  // The name has 40 characters: 26 letters, 10 digits and 4 more letters. The temporary stream
  // closes at the end of the statement, so the file is complete before Load runs.
  std::ofstream(folder_ / "Zelto.ini") << "[About]\r\nProductName=ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd\r\n"
                                          "Manufacturer=Maker\r\n";
  Load();
  TW_IDENTITY identity{};
  ASSERT_EQ(Call(DG_CONTROL, DAT_IDENTITY, MSG_GET, &identity), TWRC_SUCCESS);
  // The first 33 characters survive: the 26 letters and the digits 0 to 6. A TW_STR32 has 34
  // bytes, which leaves the last one for the terminator.
  EXPECT_STREQ(identity.ProductName, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456");
  EXPECT_STREQ(identity.Manufacturer, "Maker");
  // The file has no ProductFamily line, so this text falls back to the built-in one.
  EXPECT_STREQ(identity.ProductFamily, "Zelto Digital Camera");
}

TEST_F(DataSourceTest, WithoutItsAcquisitionLibraryTheSourceAttachesAnswersItsIdentityAndRefusesToOpen) {
  std::filesystem::remove(folder_ / "Zelto.DLL");
  Load();
  EXPECT_EQ(fake_, nullptr) << "the library is looked for beside the source only";
  TW_IDENTITY identity{};
  EXPECT_EQ(Call(DG_CONTROL, DAT_IDENTITY, MSG_GET, &identity), TWRC_SUCCESS);
  EXPECT_STREQ(identity.ProductName, "Zelto Digital Camera");
  // The source manager normally fills in the Id before it opens a source; here the test calls the
  // entry point itself and has to do it.
  identity.Id = kSourceId;
  EXPECT_EQ(Call(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &identity), TWRC_FAILURE);
  EXPECT_EQ(Condition(), TWCC_OPERATIONERROR);
}

TEST_F(DataSourceTest, UnloadingUnregistersTheCallbackBeforeTheLibraryGoes) {
  Load();
  ToState(5);
  EXPECT_EQ(Fake<int (*)()>("FakeCallbackRegistered")(), 1);
  // A second LoadLibraryA raises the module's reference count. When the source lets go of its own
  // reference the library stays loaded, and its DLL_PROCESS_DETACH code waits for the FreeLibrary
  // below.
  HMODULE fake = LoadLibraryA((WindowsFolder() + "\\Zelto.DLL").c_str());  // keep it for a look after
  Unload();
  // The export is looked up through the handle taken above, whose reference is still held after
  // Unload. A callback left registered would be called by the library's detach code, at a time
  // when the source is going away itself.
  EXPECT_EQ(reinterpret_cast<int (*)()>(GetProcAddress(fake, "FakeCallbackRegistered"))(), 0);
  FreeLibrary(fake);
}

// ---- States: one table of (state, triplet) -> (return code, condition code) -----------------------------------

struct StateCase {
  // ToState brings a freshly loaded source here before the triplet is sent.
  int state;
  TW_UINT32 group;
  TW_UINT16 dat;
  TW_UINT16 message;
  TW_UINT16 result;
  // Read through the status triplet after the call. It stays TWCC_SUCCESS for TWRC_XFERDONE,
  // TWRC_CANCEL and TWRC_NOTDSEVENT too, as these are not failures.
  TW_UINT16 condition;
  int stateAfter;  // checked through a probe that only succeeds in that state; 0: not checked
};

// A triplet that tells the states apart without changing them: PENDINGXFERS GET needs 4 to 7, IMAGEINFO 6 or 7,
// PROCESSEVENT 5 to 7, IMAGELAYOUT SET only 4.
int ProbeState(SourceFixture* fixture, DSENTRYPROC entry, pTW_IDENTITY application) {
  (void)fixture;
  // The order of the checks matters, because each answer is read in the light of the ones before
  // it. State 6, for example, passes the first two, does not fail the event and has image
  // information.
  TW_PENDINGXFERS pending{};
  if (entry(application, DG_CONTROL, DAT_PENDINGXFERS, MSG_GET, &pending) != TWRC_SUCCESS) return 3;
  TW_IMAGELAYOUT layout{};
  // State 3 is ruled out by now. The layout can be read in 4 to 6, so a refusal leaves 7.
  if (entry(application, DG_IMAGE, DAT_IMAGELAYOUT, MSG_GET, &layout) != TWRC_SUCCESS) return 7;
  MSG msg{};
  TW_EVENT event{&msg, 0};
  // A message that is not the source's gives TWRC_NOTDSEVENT, so the check is for TWRC_FAILURE.
  // Comparing with TWRC_SUCCESS would take 5 and 6 for 4.
  if (entry(application, DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &event) == TWRC_FAILURE) return 4;
  TW_IMAGEINFO info{};
  return entry(application, DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info) == TWRC_SUCCESS ? 6 : 5;
}

// Every row runs in a fixture object of its own, so a row that closes the source or uses up a
// picture leaves nothing behind for the next.
class StateTableTest : public DataSourceTest, public testing::WithParamInterface<StateCase> {};

TEST_P(StateTableTest, AnswersTheTriplet) {
  const StateCase& c = GetParam();
  Load();
  ToState(c.state);
  // A data block big enough for any triplet's structure.
  alignas(8) uint8_t data[1100] = {};
  // Some triplets need a field filled in first, so that the answer depends on the state and not on
  // an empty structure. The MSG is static because the block keeps only its address.
  if (c.dat == DAT_EVENT) {
    static MSG msg{};
    *reinterpret_cast<TW_EVENT*>(data) = TW_EVENT{&msg, 0};
  }
  if (c.dat == DAT_IDENTITY) reinterpret_cast<TW_IDENTITY*>(data)->Id = kSourceId;
  if (c.dat == DAT_USERINTERFACE) reinterpret_cast<TW_USERINTERFACE*>(data)->ShowUI = TRUE;
  if (c.dat == DAT_CAPABILITY) reinterpret_cast<TW_CAPABILITY*>(data)->Cap = ICAP_BRIGHTNESS;
  // The rows are passed by plain pointer and must outlive this block. Their 65536 bytes exceed the
  // 16384 that the source reports as its minimum buffer.
  if (c.dat == DAT_IMAGEMEMXFER) {
    static uint8_t rows[65536];
    reinterpret_cast<TW_IMAGEMEMXFER*>(data)->Memory = {TWMF_POINTER, sizeof rows, rows};
  }
  // FileName is the first field of TW_SETUPFILEXFER, so the name can be copied to the start of the
  // block. No file appears, since nothing is transferred after the set.
  if (c.dat == DAT_SETUPFILEXFER && c.message == MSG_SET) std::strcpy(reinterpret_cast<char*>(data), "C:\\x.bmp");
  EXPECT_EQ(Call(c.group, c.dat, c.message, data), c.result);
  // The condition has to be read before ProbeState runs, because triplets refused during the probe
  // would set a new one.
  EXPECT_EQ(Condition(), c.condition);
  EXPECT_EQ(Condition(), TWCC_SUCCESS) << "reading the status resets it";
  if (c.stateAfter != 0) {
    EXPECT_EQ(ProbeState(this, entry_, &application_), c.stateAfter);
  }
  // Whatever a transfer handed out belongs to the application.
  if (c.dat == DAT_IMAGENATIVEXFER && c.result == TWRC_XFERDONE) GlobalFree(*reinterpret_cast<HGLOBAL*>(data));
  // TWAIN leaves freeing the returned container to the application. The block started zeroed, so a
  // handle that was not filled in reads as null and is skipped.
  if (c.dat == DAT_CAPABILITY && c.result == TWRC_SUCCESS && reinterpret_cast<TW_CAPABILITY*>(data)->hContainer) {
    GlobalFree(reinterpret_cast<TW_CAPABILITY*>(data)->hContainer);
  }
}

constexpr TW_UINT16 S = TWRC_SUCCESS, F = TWRC_FAILURE;
// A row gives the state to reach, the triplet, the return code, the condition code and the state
// afterwards. The row that sends MSG_CLOSEDS in state 4 runs ToState(4), expects S with
// TWCC_SUCCESS, and then expects ProbeState to give 3. MSG_ENDXFER in 6 or 7 lands in 6 and not in
// 5, because the second picture of the batch takes the place of the first.
const StateCase kStateCases[] = {
    // Identity.
    {3, DG_CONTROL, DAT_IDENTITY, MSG_GET, S, TWCC_SUCCESS, 3},
    {3, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, S, TWCC_SUCCESS, 4},
    {4, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, F, TWCC_MAXCONNECTIONS, 4},
    {3, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, F, TWCC_OPERATIONERROR, 3},
    {4, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, S, TWCC_SUCCESS, 3},
    {7, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, S, TWCC_SUCCESS, 3},
    {4, DG_CONTROL, DAT_IDENTITY, MSG_SET, F, TWCC_OPERATIONERROR, 4},
    // User interface.
    {4, DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, S, TWCC_SUCCESS, 5},
    {5, DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, F, TWCC_SEQERROR, 5},
    {4, DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, F, TWCC_SEQERROR, 4},
    {5, DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, S, TWCC_SUCCESS, 4},
    {7, DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, S, TWCC_SUCCESS, 4},
    {4, DG_CONTROL, DAT_USERINTERFACE, MSG_GET, F, TWCC_BADPROTOCOL, 4},
    // Events.
    {4, DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, F, TWCC_SEQERROR, 4},
    {5, DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, TWRC_NOTDSEVENT, TWCC_SUCCESS, 5},
    {7, DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, TWRC_NOTDSEVENT, TWCC_SUCCESS, 7},
    // Pending transfers: a batch of two pictures.
    {3, DG_CONTROL, DAT_PENDINGXFERS, MSG_GET, F, TWCC_SEQERROR, 3},
    {4, DG_CONTROL, DAT_PENDINGXFERS, MSG_GET, S, TWCC_SUCCESS, 4},
    {5, DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, F, TWCC_SEQERROR, 5},
    {6, DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, S, TWCC_SUCCESS, 6},
    {7, DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, S, TWCC_SUCCESS, 6},
    {6, DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, S, TWCC_SUCCESS, 6},
    {7, DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, F, TWCC_SEQERROR, 7},
    {6, DG_CONTROL, DAT_PENDINGXFERS, MSG_SET, F, TWCC_BADPROTOCOL, 6},
    // Transfer set-up.
    {3, DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, F, TWCC_SEQERROR, 3},
    {6, DG_CONTROL, DAT_SETUPMEMXFER, MSG_GETDEFAULT, S, TWCC_SUCCESS, 6},
    {7, DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, F, TWCC_SEQERROR, 7},
    {4, DG_CONTROL, DAT_SETUPMEMXFER, MSG_SET, F, TWCC_BADPROTOCOL, 4},
    {4, DG_CONTROL, DAT_SETUPFILEXFER, MSG_SET, S, TWCC_SUCCESS, 4},
    {6, DG_CONTROL, DAT_SETUPFILEXFER, MSG_GET, S, TWCC_SUCCESS, 6},
    {7, DG_CONTROL, DAT_SETUPFILEXFER, MSG_RESET, F, TWCC_SEQERROR, 7},
    {4, DG_CONTROL, DAT_SETUPFILEXFER, MSG_GETCURRENT, F, TWCC_BADPROTOCOL, 4},
    // Status, transfer group, and what the source does not handle.
    {3, DG_CONTROL, DAT_STATUS, MSG_GET, S, TWCC_SUCCESS, 3},
    {3, DG_CONTROL, DAT_XFERGROUP, MSG_SET, S, TWCC_SUCCESS, 3},
    {3, DG_CONTROL, DAT_XFERGROUP, MSG_GET, F, TWCC_SEQERROR, 3},
    {6, DG_CONTROL, DAT_XFERGROUP, MSG_GET, S, TWCC_SUCCESS, 6},
    {7, DG_CONTROL, DAT_XFERGROUP, MSG_GET, F, TWCC_SEQERROR, 7},
    {4, DG_CONTROL, DAT_PARENT, MSG_OPENDSM, F, TWCC_BADPROTOCOL, 4},
    {4, DG_CONTROL, 0x0042, MSG_GET, F, TWCC_BADPROTOCOL, 4},
    {4, 0x0004, DAT_IMAGEINFO, MSG_GET, F, TWCC_BADPROTOCOL, 4},
    // Capabilities: sets and resets only while open and not enabled; gets in any state.
    {5, DG_CONTROL, DAT_CAPABILITY, MSG_SET, F, TWCC_SEQERROR, 5},
    {6, DG_CONTROL, DAT_CAPABILITY, MSG_RESET, F, TWCC_SEQERROR, 6},
    {7, DG_CONTROL, DAT_CAPABILITY, MSG_GET, S, TWCC_SUCCESS, 7},
    {4, DG_CONTROL, DAT_CAPABILITY, MSG_GETFIRST, F, TWCC_OPERATIONERROR, 4},
    {4, DG_CONTROL, DAT_CAPABILITY, 8, F, TWCC_BADPROTOCOL, 4},
    // Image operations.
    {5, DG_IMAGE, DAT_IMAGEINFO, MSG_GET, F, TWCC_SEQERROR, 5},
    {6, DG_IMAGE, DAT_IMAGEINFO, MSG_GET, S, TWCC_SUCCESS, 6},
    {7, DG_IMAGE, DAT_IMAGEINFO, MSG_GET, S, TWCC_SUCCESS, 7},
    {4, DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, S, TWCC_SUCCESS, 4},
    {5, DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, F, TWCC_SEQERROR, 5},
    {6, DG_IMAGE, DAT_IMAGELAYOUT, MSG_GETDEFAULT, S, TWCC_SUCCESS, 6},
    {5, DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, F, TWCC_SEQERROR, 5},
    {6, DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, TWRC_XFERDONE, TWCC_SUCCESS, 7},
    {7, DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, F, TWCC_SEQERROR, 7},
    {5, DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, F, TWCC_SEQERROR, 5},
    {6, DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET, TWRC_CANCEL, TWCC_SUCCESS, 6},  // no file name with an extension
    {7, DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET, F, TWCC_SEQERROR, 7},
    {4, DG_IMAGE, DAT_PALETTE8, MSG_GET, S, TWCC_SUCCESS, 4},
    {3, DG_IMAGE, DAT_PALETTE8, MSG_GET, F, TWCC_SEQERROR, 3},
    {4, DG_IMAGE, DAT_PALETTE8, MSG_SET, F, TWCC_BADPROTOCOL, 4},
    {4, DG_IMAGE, 0x0106, MSG_GET, F, TWCC_BADPROTOCOL, 4},
};
// Each row becomes a test named by its index from 0, so a row inserted in the middle renumbers the
// later ones.
INSTANTIATE_TEST_SUITE_P(Triplets, StateTableTest, testing::ValuesIn(kStateCases));

TEST_F(DataSourceTest, AForeignApplicationIsRefusedBeforeAnythingElseAndASecondOneOpensAfterTheFirstClosed) {
  Load();
  ToState(4);
  TW_IDENTITY other{};
  other.Id = 9;
  TW_IDENTITY self{};
  self.Id = kSourceId;
  // In the state table the fixture's own application gets TWCC_MAXCONNECTIONS for a second open.
  // TWCC_BADDEST shows that the sender is checked before that.
  EXPECT_EQ(entry_(&other, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &self), TWRC_FAILURE);
  EXPECT_EQ(Condition(), TWCC_BADDEST);
  // From the application that opened the source, an unknown group earns TWCC_BADPROTOCOL; here the
  // sender still decides.
  EXPECT_EQ(entry_(&other, 0x77, 0x77, 0x77, &self), TWRC_FAILURE);
  EXPECT_EQ(Condition(), TWCC_BADDEST);
  ASSERT_EQ(Call(DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &self), TWRC_SUCCESS);
  EXPECT_EQ(entry_(&other, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &self), TWRC_SUCCESS);
  // The second application must close what it opened, as the fixture's own would now be the
  // foreign one.
  EXPECT_EQ(entry_(&other, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &self), TWRC_SUCCESS);
}

TEST_F(DataSourceTest, TheLibraryRefusingToShowOrHideItsWindowFailsWithOperationError) {
  Load();
  ToState(4);
  Fake<void (*)(int, int)>("FakeSetResults")(1, 1);
  TW_USERINTERFACE ui{TRUE, FALSE, nullptr};
  EXPECT_EQ(Call(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui), TWRC_FAILURE);
  EXPECT_EQ(Condition(), TWCC_OPERATIONERROR);
  TW_IDENTITY self{};
  // MTerminateUI gives up before it clears the callback or destroys the window, so the close can
  // be tried again.
  EXPECT_EQ(Call(DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &self), TWRC_FAILURE);
  EXPECT_EQ(Condition(), TWCC_OPERATIONERROR);
  Fake<void (*)(int, int)>("FakeSetResults")(0, 0);
  // Success also proves that the refused close left the source open, since a close in state 3
  // fails.
  EXPECT_EQ(Call(DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &self), TWRC_SUCCESS);
}

TEST_F(DataSourceTest, MissingDataIsRefusedAsABadValue) {
  Load();
  // With a structure this triplet succeeds in state 3, so the null pointer alone causes the
  // refusal.
  EXPECT_EQ(Call(DG_CONTROL, DAT_IDENTITY, MSG_GET, nullptr), TWRC_FAILURE);
  EXPECT_EQ(Condition(), TWCC_BADVALUE);
}

// ---- Transfers ------------------------------------------------------------------------------------------------

TEST_F(DataSourceTest, MemoryBuffersAreSizedInWholeRowsOfThePicture) {
  Load();
  ToState(4);
  TW_SETUPMEMXFER setup{};
  // Without a picture there is no row length to round to, so the preferred size is the plain
  // 65535.
  ASSERT_EQ(Call(DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, &setup), TWRC_SUCCESS);
  EXPECT_EQ(+setup.MinBufSize, 16384u);
  EXPECT_EQ(+setup.MaxBufSize, 0xFFFFFFFFu);
  EXPECT_EQ(+setup.Preferred, 65535u);
  Unload();
  Load();
  ToState(6, 1, 800, 600);
  ASSERT_EQ(Call(DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, &setup), TWRC_SUCCESS);
  EXPECT_EQ(+setup.MinBufSize, 16384u);
  // A row of 800 pixels takes 2400 bytes, and 65535 / 2400 gives 27 whole rows: 27 x 2400 = 64800
  // = 81 x 800.
  EXPECT_EQ(+setup.MaxBufSize, 81u * 800u);
  EXPECT_EQ(+setup.Preferred, 81u * 800u);
}

TEST_F(DataSourceTest, ImageInfoDescribesThePictureInTheCurrentUnit) {
  // The expected value is a TW_FIX32, whose Frac counts 65536ths. 300 per inch is 300 / 2.54 =
  // 118.11024 per centimetre; 0.11024 x 65536 is about 7224, and the range from 7200 to 7240
  // leaves room for rounding.
  struct Case {
    TW_UINT16 unit;
    TW_INT16 whole;
    TW_UINT16 fracAtLeast, fracAtMost;
  };
  for (const Case& c : {Case{TWUN_INCHES, 300, 0, 0}, Case{TWUN_CENTIMETERS, 118, 7200, 7240}, Case{TWUN_PIXELS, 1, 0, 0}}) {
    // Capabilities can be set only in state 4 and each pass ends with a picture ready, so every
    // unit gets a newly loaded source.
    Load();
    ToState(4);
    // GHND gives a movable, zeroed block: its handle has to be locked to get an address, and is
    // unlocked again before the source receives it.
    TW_CAPABILITY units{ICAP_UNITS, TWON_ONEVALUE, GlobalAlloc(GHND, sizeof(TW_ONEVALUE))};
    *static_cast<TW_ONEVALUE*>(GlobalLock(units.hContainer)) = TW_ONEVALUE{TWTY_UINT16, c.unit};
    GlobalUnlock(units.hContainer);
    ASSERT_EQ(Call(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &units), TWRC_SUCCESS);
    GlobalFree(units.hContainer);
    TW_USERINTERFACE ui{TRUE, FALSE, nullptr};
    ASSERT_EQ(Call(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui), TWRC_SUCCESS);
    // FakeAcquire publishes the picture and notifies the source before it returns, so image
    // information is available at once, without pumping messages.
    Fake<void (*)(int, int, int)>("FakeAcquire")(1, 640, 480);
    TW_IMAGEINFO info{};
    ASSERT_EQ(Call(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), TWRC_SUCCESS);
    EXPECT_EQ(+info.XResolution.Whole, c.whole) << "unit " << c.unit;
    EXPECT_GE(+info.XResolution.Frac, c.fracAtLeast);
    EXPECT_LE(+info.XResolution.Frac, c.fracAtMost);
    EXPECT_EQ(+info.YResolution.Whole, c.whole);
    EXPECT_EQ(+info.ImageWidth, 640);
    EXPECT_EQ(+info.ImageLength, 480);
    EXPECT_EQ(+info.SamplesPerPixel, 3);
    EXPECT_EQ(info.BitsPerSample[0], 8);
    EXPECT_EQ(info.BitsPerSample[2], 8);
    // Three samples of 8 bits make up the 24 bits per pixel; the entry after them stays 0.
    EXPECT_EQ(info.BitsPerSample[3], 0);
    EXPECT_EQ(+info.BitsPerPixel, 24);
    EXPECT_EQ(+info.PixelType, TWPT_RGB);
    EXPECT_EQ(+info.Compression, 0);
    Unload();
  }
}

TEST_F(DataSourceTest, MemoryTransferHandsOutWholeRowsFromTheTopInRedGreenBlue) {
  Load();
  ToState(6, 2, 800, 600);
  TW_IMAGEINFO info{};
  ASSERT_EQ(Call(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), TWRC_SUCCESS);
  // 64800 bytes hold 27 rows of 2400, the size that the source prefers for this picture.
  HGLOBAL buffer = GlobalAlloc(GHND, 81 * 800);
  auto pattern = Fake<void (*)(int, int, int, int, int, uint8_t*)>("FakePattern");
  TW_UINT32 expectedOffset = 0;
  TW_UINT16 result = TWRC_SUCCESS;
  int chunks = 0;
  while (result == TWRC_SUCCESS) {
    TW_IMAGEMEMXFER transfer{};
    // With TWMF_HANDLE the memory is named by its handle and the source has to lock it;
    // TWMF_APPOWNS leaves freeing it to the test.
    transfer.Memory = {TWMF_APPOWNS | TWMF_HANDLE, 81 * 800, buffer};
    result = Call(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &transfer);
    ASSERT_TRUE(result == TWRC_SUCCESS || result == TWRC_XFERDONE) << result;
    EXPECT_EQ(+transfer.BytesPerRow, 2400u);
    EXPECT_EQ(+transfer.Columns, 800u);
    EXPECT_EQ(+transfer.Rows, 27u);  // 600 rows come in 27-row chunks but the last
    EXPECT_EQ(+transfer.YOffset, expectedOffset);
    EXPECT_EQ(+transfer.BytesWritten, 27u * 2400u);
    // The first pixel of the chunk's first row, as the picture has it at that row.
    const auto* rows = static_cast<const uint8_t*>(GlobalLock(buffer));
    uint8_t rgb[3];
    // Pixel 5 lies at bytes 15 to 17 of the row. In the first chunk the pattern gives 5 x 255 /
    // 799 = 1, then 0, then 5 ^ 0 = 5. In the second, where y is 27, it gives 1, 11 and 5 ^ 27 =
    // 30.
    pattern(0, 5, static_cast<int>(transfer.YOffset), 800, 600, rgb);
    EXPECT_EQ(rows[15], rgb[0]);
    EXPECT_EQ(rows[16], rgb[1]);
    EXPECT_EQ(rows[17], rgb[2]);
    GlobalUnlock(buffer);
    expectedOffset += 27;
    ++chunks;
    // The chunk at 540 gives 594 and the loop goes on; the one at 567 gives 621 and leaves it.
    // Otherwise the six-row chunk would be held against the 27-row expectations.
    if (transfer.YOffset + 2 * 27 > 600) break;  // the next chunk is the short last one
  }
  // 600 = 22 x 27 + 6: the 23rd call takes the last 6 rows and ends the picture.
  EXPECT_EQ(chunks, 22);
  TW_IMAGEMEMXFER last{};
  last.Memory = {TWMF_APPOWNS | TWMF_HANDLE, 81 * 800, buffer};
  EXPECT_EQ(Call(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &last), TWRC_XFERDONE);
  EXPECT_EQ(+last.Rows, 6u);
  EXPECT_EQ(+last.YOffset, 594u);
  TW_PENDINGXFERS pending{};
  ASSERT_EQ(Call(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending), TWRC_SUCCESS);
  // Count is an unsigned 16-bit field, so TWAIN's -1 for an unknown number of further pictures
  // reads as 0xFFFF.
  EXPECT_EQ(+pending.Count, 0xFFFF) << "the second picture of the batch is ready";
  ASSERT_EQ(Call(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), TWRC_SUCCESS);
  HGLOBAL native = nullptr;
  ASSERT_EQ(Call(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &native), TWRC_XFERDONE);
  // The 40-byte bitmap header is followed directly by the rows, as 24-bit pixels need no colour
  // table.
  EXPECT_EQ(GlobalSize(native), 40u + 2400u * 600u);
  GlobalFree(native);
  ASSERT_EQ(Call(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending), TWRC_SUCCESS);
  EXPECT_EQ(+pending.Count, 0) << "no picture left";
  // With the batch used up the source is still enabled but has nothing to transfer.
  EXPECT_EQ(ProbeState(this, entry_, &application_), 5);
  GlobalFree(buffer);
}

TEST_F(DataSourceTest, FileTransferWritesThePictureUnderTheNameSetAndReportsTheNegotiatedFormat) {
  Load();
  ToState(4);
  TW_SETUPFILEXFER setup{};
  ASSERT_EQ(Call(DG_CONTROL, DAT_SETUPFILEXFER, MSG_GET, &setup), TWRC_SUCCESS);
  EXPECT_EQ(+setup.Format, TWFF_BMP) << "the image file format capability's default";
  EXPECT_STREQ(setup.FileName, "");
  std::strcpy(setup.FileName, "C:\\picture.bmp");
  ASSERT_EQ(Call(DG_CONTROL, DAT_SETUPFILEXFER, MSG_SET, &setup), TWRC_SUCCESS);
  // A second, zeroed structure proves that the name comes from the source and not from the one
  // passed in.
  TW_SETUPFILEXFER read{};
  ASSERT_EQ(Call(DG_CONTROL, DAT_SETUPFILEXFER, MSG_GET, &read), TWRC_SUCCESS);
  EXPECT_STREQ(read.FileName, "C:\\picture.bmp");
  TW_USERINTERFACE ui{TRUE, FALSE, nullptr};
  ASSERT_EQ(Call(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui), TWRC_SUCCESS);
  // 33 pixels take 99 bytes, padded to 100, so the file is checked with rows that carry padding.
  Fake<void (*)(int, int, int)>("FakeAcquire")(1, 33, 21);
  // MGetFile reports MRESULT_SUCCESS, which the source has to turn into TWRC_XFERDONE.
  ASSERT_EQ(Call(DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET, &read), TWRC_XFERDONE);
  const std::string file = machine_.root() + "/picture.bmp";
  ASSERT_TRUE(std::filesystem::exists(file));
  // ImageMagick's identify must be installed, or the command's exit code fails the test.
  const std::string command = "identify -format '%w %h %m' '" + file + "' > '" + machine_.root() + "/identify.txt'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(machine_.root() + "/identify.txt");
  std::string text;
  std::getline(in, text);
  // Only nine characters are compared, so a format name that goes on after BMP passes too.
  EXPECT_EQ(text.substr(0, 9), "33 21 BMP") << text;
}

}  // namespace
