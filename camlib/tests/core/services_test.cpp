// The library's shared services on their own: the language file and its table, the wait dispatcher on the
// platform's virtual clock, and the binding of the scaling library.
#include <gtest/gtest.h>

#include "services.h"

#include <platform/machine.h>
#include <win32/loader.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using platform::machine::TestMachine;

// ---- Registry and the error log ----------------------------------------------------------------------------------

TEST(Registry, ValuesAreReadOnlyWhenTheirTypeAndSizeAreRight) {
  TestMachine machine({.devices = 0});
  RegistryKey key;
  ASSERT_EQ(key.Open(HKEY_CURRENT_USER, kCameraKey, true, false), 1);
  EXPECT_EQ(key.WriteString("Text", "abc"), 1);
  EXPECT_EQ(key.WriteDword("Number", 7), 1);
  const uint8_t twoBytes[2] = {1, 2};
  ASSERT_EQ(RegSetValueExA(key.Get(), "Short", 0, REG_DWORD, twoBytes, 2), 0);
  const char unterminated[3] = {'x', 'y', 'z'};
  ASSERT_EQ(RegSetValueExA(key.Get(), "Bare", 0, REG_SZ, reinterpret_cast<const BYTE*>(unterminated), 3), 0);

  char text[8];
  uint32_t number = 0;
  EXPECT_EQ(key.ReadString("Text", text, sizeof text), 4u);
  EXPECT_STREQ(text, "abc");
  EXPECT_EQ(key.ReadString("Text", text, 3), 0u) << "too small for the text and its terminator";
  EXPECT_EQ(key.ReadString("Number", text, sizeof text), 0u) << "not a REG_SZ";
  EXPECT_EQ(key.ReadString("Bare", text, sizeof text), 4u);
  EXPECT_STREQ(text, "xyz") << "a stored text without terminator is terminated";
  EXPECT_EQ(key.ReadString("Bare", text, 3), 0u);
  EXPECT_EQ(key.ReadDword("Number", &number), 1);
  EXPECT_EQ(number, 7u);
  EXPECT_EQ(key.ReadDword("Short", &number), 0) << "a DWORD of two bytes";
  EXPECT_EQ(key.ReadDword("Text", &number), 0);

  RegistryKey missing;
  EXPECT_EQ(missing.Open(HKEY_CURRENT_USER, "Software\\Nobody", false, true), 0);
  EXPECT_EQ(missing.ReadDword("Number", &number), 0) << "a key that failed to open fails quietly";
  EXPECT_EQ(missing.WriteString("Text", "abc"), 0);
}

TEST(Registry, ErrorBitsAccumulateFromTheValueReadAtStartUp) {
  TestMachine machine({.devices = 0});
  auto machineValue = [] {
    RegistryKey key;
    uint32_t value = 0;
    key.Open(HKEY_LOCAL_MACHINE, kCameraKey, false, true);
    return key.ReadDword(kValueDebugUserModeErr, &value) ? value : 0xDEADu;
  };
  Library_DebugSettings().UserModeErr = 0x01;  // as start-up read it
  LogErrorBits(LOG_ERROR_FRAME_DECODE);
  LogErrorBits(LOG_ERROR_SCALER_LOAD);
  EXPECT_EQ(machineValue(), 0x51u);
  platform::win32::deny_machine_registry_writes(true);
  LogErrorBits(LOG_ERROR_FRAME_SIZE);
  platform::win32::deny_machine_registry_writes(false);
  EXPECT_EQ(machineValue(), 0x51u) << "without the right to write, the bits stay in memory";
  EXPECT_EQ(Library_DebugSettings().UserModeErr, 0x71u);
  Library_DebugSettings() = DebugSettings{};
}

// ---- Language file --------------------------------------------------------------------------------------------

// A language file: the three counts as written, then the given cell bytes.
std::string LanguageFile(int32_t languages, int32_t keys, int32_t width, const std::string& cells) {
  std::string bytes;
  for (int32_t v : {languages, keys, width})
    for (int i = 0; i < 4; ++i) bytes.push_back(char(uint32_t(v) >> (8 * i)));
  return bytes + cells;
}

// Cells of `width` bytes, row after row.
std::string Cells(std::initializer_list<const char*> texts, size_t width) {
  std::string bytes;
  for (const char* text : texts) {
    std::string cell(text);
    cell.resize(width, '\0');
    bytes += cell;
  }
  return bytes;
}

class LanguageTest : public ::testing::Test {
 protected:
  void SetUp() override { Language_Free(); }
  void TearDown() override { Language_Free(); }
  // Loads the bytes as the library loads its file (a Windows path under the machine root).
  int Load(const std::string& bytes, uint32_t index = 0) {
    std::ofstream(machine_.root() + "/qdc518u.cfg", std::ios::binary) << bytes;
    return Language_Load(index, "C:\\qdc518u.cfg");
  }
  TestMachine machine_{{.devices = 0}};
};

TEST_F(LanguageTest, TwoLanguagesWithTextsByKeyAndTheFirstRowOfARepeatedKeyWins) {
  ASSERT_EQ(Load(LanguageFile(2, 3, 8,
                              Cells({"", "English", "Deutsch",  //
                                     "Zoom", "Zoom", "Zoomen",  //
                                     "Cancel", "Cancel", "Abbruch",  //
                                     "Zoom", "second", "zweite"},
                                    8)),
                 1),
            1);
  EXPECT_EQ(Language_GetCount(), 2u);
  EXPECT_STREQ(Language_GetName(0), "English");
  EXPECT_STREQ(Language_GetName(1), "Deutsch");
  EXPECT_STREQ(Language_GetName(2), "") << "a name outside 0..L-1 is empty";
  EXPECT_EQ(Language_GetCurrent(), 1u);
  EXPECT_STREQ(Language_GetText("Zoom"), "Zoomen") << "the first row of a key wins";
  EXPECT_STREQ(Language_GetText("zoom"), "") << "keys are compared case-sensitively";
  EXPECT_STREQ(Language_GetText("Missing"), "");

  EXPECT_EQ(Language_Select(1), 0) << "selecting the current language changes nothing";
  EXPECT_EQ(Language_Select(2), 0) << "language L does not exist";
  EXPECT_EQ(Language_GetCurrent(), 1u);
  EXPECT_EQ(Language_Select(0), 1);
  EXPECT_STREQ(Language_GetText("Cancel"), "Cancel");
}

TEST_F(LanguageTest, ANameChoosesTheLastLanguageOfThatNameElseTheFirst) {
  ASSERT_EQ(Load(LanguageFile(3, 0, 8, Cells({"", "English", "Deutsch", "Deutsch"}, 8))), 1);
  EXPECT_EQ(Language_FindByName("Deutsch"), 2u);
  EXPECT_EQ(Language_FindByName("English"), 0u);
  EXPECT_EQ(Language_FindByName("english"), 0u);
  EXPECT_EQ(Language_FindByName("Klingon"), 0u);
}

TEST_F(LanguageTest, ANamesOnlyFileHasEmptyTextsAndAnIndexBeyondItsLanguagesFallsBackToTheFirst) {
  ASSERT_EQ(Load(LanguageFile(2, 0, 4, Cells({"", "EN", "DE"}, 4)), 5), 1);
  EXPECT_EQ(Language_GetCount(), 2u);
  EXPECT_EQ(Language_GetCurrent(), 0u);
  EXPECT_STREQ(Language_GetText("EN"), "");
}

TEST_F(LanguageTest, EveryCellEndsWithinItsWidthWhateverTheFileHolds) {
  // Cells filled to the last byte with no terminator.
  ASSERT_EQ(Load(LanguageFile(1, 1, 4, "XXXX" "ABCD" "KEYS" "TEXT")), 1);
  EXPECT_STREQ(Language_GetName(0), "ABC");
  EXPECT_STREQ(Language_GetText("KEY"), "TEX");
}

struct BadFile {
  const char* what;
  std::string bytes;
};

TEST_F(LanguageTest, DamagedFilesLeaveNoTable) {
  const BadFile cases[] = {
      {"shorter than its counts promise", LanguageFile(2, 1, 8, Cells({"", "EN", "DE", "Key", "a"}, 8))},
      {"cut inside the counts", LanguageFile(1, 1, 4, "").substr(0, 6)},
      {"negative language count", LanguageFile(-1, 1, 4, std::string(64, 'x'))},
      {"negative key count", LanguageFile(1, -2, 4, std::string(64, 'x'))},
      {"zero cell width", LanguageFile(1, 1, 0, std::string(64, 'x'))},
      {"counts whose product wraps 32 bits", LanguageFile(0x10000, 0xFFFF, 1, std::string(64, 'x'))},
      {"counts far beyond the file", LanguageFile(0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, std::string(64, 'x'))},
      // (2^24 x 3) x (2^26 x 11) x 2^27 cells' bytes is 33 x 2^77: 0 in 64 bits.
      {"counts whose product wraps 64 bits", LanguageFile(0x2BFFFFFF, 0x02FFFFFF, 0x08000000, std::string(32, 'y'))},
  };
  for (const BadFile& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Load(c.bytes), 0);
    EXPECT_EQ(Language_GetCount(), 0u);
    EXPECT_STREQ(Language_GetName(0), "");
    EXPECT_STREQ(Language_GetText("Key"), "");
  }
  EXPECT_EQ(Language_Load(0, "C:\\no such file.cfg"), 0);
  EXPECT_EQ(Language_GetCount(), 0u);
}

// ---- Wait dispatcher ------------------------------------------------------------------------------------------

// One registration's context: what the callbacks saw, and an event set at each call.
struct Watch {
  std::vector<int>* order;
  int id;
  HANDLE called;  // auto-reset, set at every call
  std::vector<int> cancelled;
  WaitDispatcher* again = nullptr;  // registers its handle again while not cancelled
  HANDLE handle = nullptr;
  bool pause = false;  // waits 1250 ms (interruptibly) before it returns
  int stoppedEarly = 0;
};

void OnSignal(void* context, int cancelled) {
  auto* w = static_cast<Watch*>(context);
  w->cancelled.push_back(cancelled);
  if (w->order) w->order->push_back(w->id);
  if (w->pause && !cancelled) w->stoppedEarly += WaitDispatcher_Pause(w->again, 1250);
  if (w->again && !cancelled) WaitDispatcher_Register(w->again, OnSignal, w, w->handle);
  SetEvent(w->called);
}

class DispatcherTest : public ::testing::Test {
 protected:
  explicit DispatcherTest(platform::machine::ClockMode clock = platform::machine::ClockMode::Virtual)
      : machine_({.clock = clock, .devices = 0}) {}
  HANDLE Event(bool manual) {
    HANDLE e = CreateEventA(nullptr, manual, FALSE, nullptr);
    events_.push_back(e);
    return e;
  }
  void TearDown() override {
    for (HANDLE e : events_) CloseHandle(e);
  }
  TestMachine machine_;
  std::vector<HANDLE> events_;
};

TEST_F(DispatcherTest, SeventyRegistrationsAreWaitedOnSixtyThreeAtATime) {
  WaitDispatcher d{};
  ASSERT_EQ(WaitDispatcher_Start(&d), 1);
  std::vector<int> order;
  std::vector<Watch> watches(70);
  for (int i = 0; i < 70; ++i) {
    watches[i] = Watch{&order, i + 1, Event(false)};
    watches[i].handle = Event(true);
    ASSERT_EQ(WaitDispatcher_Register(&d, OnSignal, &watches[i], watches[i].handle), 1);
  }
  SetEvent(watches[63].handle);  // the 64th: not in the wait yet
  EXPECT_EQ(WaitForSingleObject(watches[63].called, 5000), static_cast<DWORD>(WAIT_TIMEOUT));
  SetEvent(watches[0].handle);
  ASSERT_EQ(WaitForSingleObject(watches[0].called, 5000), static_cast<DWORD>(WAIT_OBJECT_0));
  ASSERT_EQ(WaitForSingleObject(watches[63].called, 5000), static_cast<DWORD>(WAIT_OBJECT_0))
      << "the 64th is waited on once one of the first 63 has left";
  EXPECT_EQ(order, (std::vector<int>{1, 64}));

  EXPECT_EQ(WaitDispatcher_Stop(&d), 1);
  EXPECT_EQ(WaitDispatcher_Stop(&d), 0) << "a second stop does nothing";
  EXPECT_EQ(order.size(), 70u) << "every waiting registration is cancelled once";
  for (const Watch& w : watches) EXPECT_EQ(w.cancelled, (std::vector<int>{w.id == 1 || w.id == 64 ? 0 : 1}));
}

TEST_F(DispatcherTest, ACallbackThatRegistersAgainIsCalledAtEachSignalAndOnceMoreWhenStopped) {
  WaitDispatcher d{};
  ASSERT_EQ(WaitDispatcher_Start(&d), 1);
  Watch w{nullptr, 1, Event(false)};
  w.handle = Event(false);
  w.again = &d;
  ASSERT_EQ(WaitDispatcher_Register(&d, OnSignal, &w, w.handle), 1);
  for (int i = 0; i < 2; ++i) {
    SetEvent(w.handle);
    ASSERT_EQ(WaitForSingleObject(w.called, 5000), static_cast<DWORD>(WAIT_OBJECT_0));
  }
  EXPECT_EQ(WaitDispatcher_Stop(&d), 1);
  EXPECT_EQ(w.cancelled, (std::vector<int>{0, 0, 1}));
}

TEST_F(DispatcherTest, RefusesWhatCannotBeWaitedOn) {
  WaitDispatcher d{};
  Watch w{nullptr, 1, Event(false)};
  EXPECT_EQ(WaitDispatcher_Register(&d, OnSignal, &w, Event(true)), 0) << "not started";
  ASSERT_EQ(WaitDispatcher_Start(&d), 1);
  EXPECT_EQ(WaitDispatcher_Register(&d, OnSignal, &w, nullptr), 0);
  EXPECT_EQ(WaitDispatcher_Register(&d, OnSignal, &w, INVALID_HANDLE_VALUE), 0);
  EXPECT_EQ(WaitDispatcher_Register(&d, nullptr, &w, Event(true)), 0);
  EXPECT_EQ(WaitDispatcher_Stop(&d), 1);
  EXPECT_EQ(WaitDispatcher_Register(&d, OnSignal, &w, Event(true)), 0) << "stopped";
  EXPECT_TRUE(w.cancelled.empty());
  EXPECT_EQ(WaitDispatcher_Start(nullptr), 0);
  EXPECT_EQ(WaitDispatcher_Stop(nullptr), 0);
}

// The stop cases run on the real clock: what they show is a stop that comes while a callback is still inside
// its wait, which the virtual clock could end before the stop arrives.
class DispatcherStopTest : public DispatcherTest {
 protected:
  DispatcherStopTest() : DispatcherTest(platform::machine::ClockMode::Real) {}
};

TEST_F(DispatcherStopTest, StopInterruptsACallbackInItsPauseWithoutTerminatingTheThread) {
  const unsigned terminatedBefore = platform::win32::terminated_threads();
  WaitDispatcher d{};
  ASSERT_EQ(WaitDispatcher_Start(&d), 1);
  HANDLE entered = Event(true);
  struct Paused {
    HANDLE entered;
    WaitDispatcher* d;
    int interrupted = -1;
  } p{entered, &d};
  auto callback = [](void* context, int cancelled) {
    auto* p = static_cast<Paused*>(context);
    if (cancelled) return;
    SetEvent(p->entered);
    p->interrupted = WaitDispatcher_Pause(p->d, 60000);
  };
  HANDLE signal = Event(true);
  ASSERT_EQ(WaitDispatcher_Register(&d, callback, &p, signal), 1);
  SetEvent(signal);
  ASSERT_EQ(WaitForSingleObject(entered, 5000), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_EQ(WaitDispatcher_Stop(&d), 1);
  EXPECT_EQ(p.interrupted, 1) << "the pause ended because the dispatcher stopped";
  EXPECT_EQ(platform::win32::terminated_threads(), terminatedBefore) << "the last resort was not needed";
}

TEST_F(DispatcherStopTest, ACallbackThatIgnoresTheStopIsTerminatedAsTheLastResort) {
  const unsigned terminatedBefore = platform::win32::terminated_threads();
  WaitDispatcher d{};
  ASSERT_EQ(WaitDispatcher_Start(&d), 1);
  HANDLE entered = Event(true);
  auto callback = [](void* context, int cancelled) {
    if (cancelled) return;
    SetEvent(static_cast<HANDLE>(context));
    Sleep(60000);
  };
  HANDLE signal = Event(true);
  Watch waiting{nullptr, 2, Event(false)};
  ASSERT_EQ(WaitDispatcher_Register(&d, callback, entered, signal), 1);
  ASSERT_EQ(WaitDispatcher_Register(&d, OnSignal, &waiting, Event(true)), 1);
  SetEvent(signal);
  ASSERT_EQ(WaitForSingleObject(entered, 5000), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_EQ(WaitDispatcher_Stop(&d), 1);
  EXPECT_EQ(platform::win32::terminated_threads(), terminatedBefore + 1);
  EXPECT_EQ(waiting.cancelled, (std::vector<int>{1})) << "the stop cancels what the thread left waiting";
}

// ---- Scaler binding -------------------------------------------------------------------------------------------

class ScalerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    while (Scaler_Free(nullptr) != 0) {
    }
    win32::loader::ClearFailures();
  }
  // Whether scaling works through the current binding (2 x 1 to 1 x 1).
  int32_t ScaleOnce(uint8_t* out) {
    QDCSCALE_HANDLE context = nullptr;
    const int32_t opened = Scaler_HandleOpen(&context, 2, 1, 1, 1);
    if (opened != 0) return opened;
    const uint8_t src[6] = {10, 20, 30, 30, 40, 50};
    const int32_t processed = Scaler_Process(&context, src, sizeof src, out, 3);
    Scaler_HandleClose(&context);
    return processed;
  }
};

TEST_F(ScalerTest, WithoutABindingEveryCallAnswersTen) {
  EXPECT_EQ(Scaler_Free(nullptr), 0);
  EXPECT_EQ(Scaler_BindAll(), 0);
  QDCSCALE_HANDLE context = nullptr;
  EXPECT_EQ(Scaler_HandleOpen(&context, 2, 2, 1, 1), 10);
  EXPECT_EQ(Scaler_HandleClose(&context), 10);
  EXPECT_EQ(Scaler_Process(&context, nullptr, 0, nullptr, 0), 10);
}

TEST_F(ScalerTest, ScalesThroughTheNewestBindingAndFreeingTheCurrentOneLeavesTheNewestRemaining) {
  ScalerBinding* first = Scaler_Load(nullptr);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(Scaler_BindAll(), 1);
  uint8_t out[3] = {};
  EXPECT_EQ(ScaleOnce(out), 0);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 3), (std::vector<uint8_t>{20, 30, 40}));

  ScalerBinding* second = Scaler_Load("qdcscale");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(Scaler_Free(second), 1) << "the current binding";
  EXPECT_EQ(ScaleOnce(out), 0) << "the first binding is current again";
  EXPECT_EQ(Scaler_Free(first), 1);
  EXPECT_EQ(ScaleOnce(out), 10) << "no binding is left";
  EXPECT_EQ(Scaler_Free(first), 0) << "a freed binding is not freed again";
}

TEST_F(ScalerTest, FreeingAnOlderBindingKeepsTheCurrentOne) {
  ScalerBinding* first = Scaler_Load(nullptr);
  ScalerBinding* second = Scaler_Load(nullptr);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(Scaler_Free(first), 1);
  uint8_t out[3];
  EXPECT_EQ(ScaleOnce(out), 0);
  EXPECT_EQ(Scaler_Free(nullptr), 1);
  EXPECT_EQ(ScaleOnce(out), 10);
}

TEST_F(ScalerTest, AMissingEntryAnswersTenAndIsLookedUpAgainAtTheNextCall) {
  ASSERT_NE(Scaler_Load(nullptr), nullptr);
  win32::loader::FailProc("QDCScaleHandleOpen", 1);
  uint8_t out[3];
  EXPECT_EQ(ScaleOnce(out), 10);
  EXPECT_EQ(ScaleOnce(out), 0);
  EXPECT_EQ(Scaler_Load("no such scaler.dll"), nullptr);
}

TEST_F(ScalerTest, ALibraryWithoutTheEntriesBindsNothing) {
  ASSERT_NE(Scaler_Load("ijl15.dll"), nullptr);
  EXPECT_EQ(Scaler_BindAll(), 0);
  uint8_t out[3];
  EXPECT_EQ(ScaleOnce(out), 10);
}

}  // namespace
