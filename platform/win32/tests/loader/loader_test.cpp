// The loader against real modules: the scaling library and the fixture modules, found by the platform's search
// rules, counted, attached and detached in order, and looked into by name and ordinal.
#include <win32/kernel32.h>
#include <win32/loader.h>

#include <platform/clock.h>
#include <platform/irql.h>

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <qdcscale.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "journal.h"
#include "test_machine.h"

namespace {

using Journal = std::vector<std::string>;

class LoaderTest : public testing::Test {
 protected:
  void SetUp() override { JournalTake(); }
  void TearDown() override { JournalTake(); }

  TestMachine machine;
};

template <typename Proc>
Proc Entry(HMODULE module, const char* name) {
  return reinterpret_cast<Proc>(GetProcAddress(module, name));
}

std::string FileNameOf(HMODULE module) {
  char buffer[512];
  DWORD length = GetModuleFileNameA(module, buffer, sizeof buffer);
  return std::string(buffer, length < sizeof buffer ? length : 0);
}

// A module is gone from the process when the system's own loader no longer knows its file.
bool Resident(const std::string& linuxPath) {
  void* handle = dlopen(linuxPath.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) dlclose(handle);
  return handle != nullptr;
}

TEST_F(LoaderTest, EverySpellingOfTheScalerReachesOneCountedModule) {
  const char* spellings[] = {"qdcscale", "QDCScale.dll", "QDCSCALE.DLL", "qDcScAlE", "C:\\windows\\system32\\QDCSCALE"};
  std::vector<HMODULE> handles;
  for (const char* name : spellings) {
    handles.push_back(LoadLibraryA(name));
    ASSERT_NE(handles.back(), nullptr) << name;
    EXPECT_EQ(handles.back(), handles.front()) << name;
  }
  EXPECT_EQ(LoadLibraryW(u"QdcScale"), handles.front());
  EXPECT_EQ(GetModuleHandleA("QDCSCALE"), handles.front());
  const std::string path = win32::loader::LinuxPathOf(handles.front());
  EXPECT_EQ(path, BuildFolder() + "/QDCScale.dll");

  // Six loads: the module stays until the sixth FreeLibrary, and a seventh is refused.
  for (size_t i = 0; i < handles.size(); ++i) {
    ASSERT_TRUE(FreeLibrary(handles.front()));
    EXPECT_EQ(GetModuleHandleA("qdcscale"), handles.front()) << "freed after " << i + 1 << " of 6";
  }
  EXPECT_TRUE(FreeLibrary(handles.front()));
  EXPECT_EQ(GetModuleHandleA("qdcscale"), nullptr);
  EXPECT_FALSE(Resident(path));
  EXPECT_FALSE(FreeLibrary(handles.front()));
}

TEST_F(LoaderTest, ScalerExportsItsFiveEntriesByNameAndNothingItDoesNotDefine) {
  HMODULE scaler = LoadLibraryA("qdcscale");
  ASSERT_NE(scaler, nullptr);
  for (const char* name :
       {"QDCScaleHandleOpen", "QDCScaleHandleClose", "QDCScaleProcess", "QDCScaleSetParam", "QDCScaleGetParam"}) {
    EXPECT_NE(GetProcAddress(scaler, name), nullptr) << name;
  }
  // Names are exact; internals stay hidden; what the module links against is not its export.
  for (const char* name : {"qdcscalehandleopen", "Resample", "malloc", "memcpy", "DllMain", ""}) {
    EXPECT_EQ(GetProcAddress(scaler, name), nullptr) << name;
  }
  EXPECT_EQ(GetProcAddress(scaler, reinterpret_cast<LPCSTR>(1)), nullptr) << "it publishes no ordinals";

  // The entries work through the addresses the loader gives, in the library's calling convention.
  auto open = Entry<QDCSCALE_HANDLE_OPEN_PROC>(scaler, "QDCScaleHandleOpen");
  auto process = Entry<QDCSCALE_PROCESS_PROC>(scaler, "QDCScaleProcess");
  auto close = Entry<QDCSCALE_HANDLE_CLOSE_PROC>(scaler, "QDCScaleHandleClose");
  QDCSCALE_HANDLE context = nullptr;
  ASSERT_EQ(open(&context, 2, 1, 1, 1), QDCSCALE_OK);
  const uint8_t source[6] = {10, 20, 30, 30, 40, 50};
  uint8_t target[3] = {};
  EXPECT_EQ(process(&context, source, sizeof source, target, sizeof target), QDCSCALE_OK);
  EXPECT_EQ(target[0], 20);
  EXPECT_EQ(target[1], 30);
  EXPECT_EQ(target[2], 40);
  EXPECT_EQ(close(&context), QDCSCALE_OK);
  EXPECT_TRUE(FreeLibrary(scaler));
}

TEST_F(LoaderTest, ModuleFileNameIsTheWindowsPathCutToTheCallersSize) {
  HMODULE scaler = LoadLibraryA("qdcscale");
  ASSERT_NE(scaler, nullptr);
  const std::string full = "C:\\WINDOWS\\SYSTEM32\\QDCScale.dll";
  EXPECT_EQ(FileNameOf(scaler), full);
  const DWORD length = static_cast<DWORD>(full.size());

  struct Case {
    DWORD size;
    DWORD result;
    std::string text;
  };
  const Case cases[] = {
      {0, 0, ""},                             // nothing written
      {1, 1, ""},                             // room for the terminator only
      {11, 11, full.substr(0, 10)},           // cut and terminated
      {length, length, full.substr(0, length - 1)},
      {length + 1, length, full},             // just fits
      {260, length, full},
  };
  for (const Case& c : cases) {
    char buffer[300];
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(GetModuleFileNameA(scaler, buffer, c.size), c.result) << "size " << c.size;
    if (c.size == 0) {
      EXPECT_EQ(buffer[0], '#');
      continue;
    }
    EXPECT_EQ(std::string(buffer), c.text) << "size " << c.size;
    EXPECT_EQ(buffer[c.size], '#') << "written past size " << c.size;
  }
  char16_t wide[12];
  EXPECT_EQ(GetModuleFileNameW(scaler, wide, 12), 12u);
  EXPECT_EQ(std::u16string(wide), u"C:\\WINDOWS\\");

  // The program itself, and a handle that names nothing.
  EXPECT_EQ(FileNameOf(nullptr), "C:\\WINDOWS\\SYSTEM32\\win32_loader_tests");
  EXPECT_EQ(GetModuleHandleA(nullptr), win32::loader::ModuleOfAddress(reinterpret_cast<void*>(&FileNameOf)));
  EXPECT_EQ(FileNameOf(GetModuleHandleA(nullptr)), FileNameOf(nullptr));
  char buffer[64];
  EXPECT_EQ(GetModuleFileNameA(reinterpret_cast<HMODULE>(0x1234), buffer, sizeof buffer), 0u);
  EXPECT_TRUE(FreeLibrary(scaler));
}

TEST_F(LoaderTest, EntryPointSeesOneAttachAtTheFirstLoadAndOneDetachAtTheLastFree) {
  HMODULE probe = LoadLibraryA("ldrprobe");
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(JournalTake(), (Journal{"LdrProbe:attach"}));
  EXPECT_EQ(Entry<HMODULE (*)()>(probe, "FixtureSelf")(), probe) << "DllMain gets the handle LoadLibrary returns";
  EXPECT_TRUE(DisableThreadLibraryCalls(probe));

  EXPECT_EQ(LoadLibraryA("LDRPROBE.DLL"), probe);
  EXPECT_TRUE(FreeLibrary(probe));
  EXPECT_EQ(JournalTake(), Journal{}) << "only the first load attaches, only the last free detaches";
  EXPECT_TRUE(FreeLibrary(probe));
  EXPECT_EQ(JournalTake(), (Journal{"LdrProbe:detach"}));

  // After the last free the handle names nothing.
  EXPECT_EQ(GetProcAddress(probe, "FixtureSelf"), nullptr);
  EXPECT_FALSE(DisableThreadLibraryCalls(probe));
  EXPECT_FALSE(FreeLibrary(probe));
  EXPECT_EQ(JournalTake(), Journal{});

  // Loaded again, the module starts afresh.
  HMODULE again = LoadLibraryA("ldrprobe");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(Entry<int (*)()>(again, "FixtureAttachCount")(), 1);
  EXPECT_TRUE(FreeLibrary(again));
  EXPECT_EQ(JournalTake(), (Journal{"LdrProbe:attach", "LdrProbe:detach"}));
}

TEST_F(LoaderTest, RefusedAttachFailsTheLoadDetachesAndUnloads) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(LoadLibraryA("LdrFailAttach"), nullptr);
    EXPECT_EQ(JournalTake(), (Journal{"LdrFailAttach:attach", "LdrFailAttach:detach"})) << "attempt " << attempt;
    EXPECT_EQ(GetModuleHandleA("LdrFailAttach"), nullptr);
    EXPECT_FALSE(Resident(BuildFolder() + "/LdrFailAttach.dll"));
  }
}

TEST_F(LoaderTest, AttachThatLoadsAnotherModuleNestsAndDetachUnwindsIt) {
  HMODULE nested = LoadLibraryA("LdrNested");
  ASSERT_NE(nested, nullptr);
  EXPECT_EQ(JournalTake(), (Journal{"LdrNested:attach-begin", "LdrProbe:attach", "LdrNested:attach-end"}));
  EXPECT_NE(GetModuleHandleA("LdrProbe"), nullptr);
  EXPECT_TRUE(FreeLibrary(nested));
  EXPECT_EQ(JournalTake(), (Journal{"LdrNested:detach-begin", "LdrProbe:detach", "LdrNested:detach-end"}));
  EXPECT_EQ(GetModuleHandleA("LdrProbe"), nullptr);

  // With the inner module already loaded, the nested load only counts it; it stays after the outer one goes.
  HMODULE probe = LoadLibraryA("LdrProbe");
  ASSERT_NE(probe, nullptr);
  nested = LoadLibraryA("LdrNested");
  ASSERT_NE(nested, nullptr);
  EXPECT_TRUE(FreeLibrary(nested));
  EXPECT_EQ(JournalTake(), (Journal{"LdrProbe:attach", "LdrNested:attach-begin", "LdrNested:attach-end",
                                    "LdrNested:detach-begin", "LdrNested:detach-end"}));
  EXPECT_EQ(GetModuleHandleA("LdrProbe"), probe);
  EXPECT_TRUE(FreeLibrary(probe));
  EXPECT_EQ(JournalTake(), (Journal{"LdrProbe:detach"}));
}

// An attach that waits, with a time-out, for a thread blocked in LoadLibrary (on the loader lock the attach holds)
// sees its time-out under virtual time instead of hanging: the blocked thread does not hold the clock back. The
// thread loads its module once the attach is over.
TEST_F(LoaderTest, AnAttachWaitingForAThreadBlockedOnTheLoaderLockTimesOut) {
  platform::clock::settings virtual_clock;
  virtual_clock.clock_mode = platform::clock::mode::virtual_time;
  platform::clock::configure(virtual_clock);
  std::promise<HMODULE> loaded;
  std::future<HMODULE> result = loaded.get_future();
  std::thread loader([&loaded] { loaded.set_value(LoadLibraryA("LdrWaitLoader")); });
  bool ready;
  {
    platform::clock::outside_wait outside;  // this thread's wait does not hold the clock back either
    ready = result.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  }
  if (!ready) platform::fatal("LoadLibrary hangs: the attach's timed wait never ended");
  loader.join();
  HMODULE waiter = result.get();
  ASSERT_NE(waiter, nullptr);
  auto loaderThread = Entry<HANDLE (*)()>(waiter, "FixtureLoaderThread");
  ASSERT_NE(loaderThread, nullptr);
  EXPECT_EQ(WaitForSingleObject(loaderThread(), 5000), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_EQ(JournalTake(), (Journal{"LdrWaitLoader:attach-begin", "LdrWaitLoader:attach-end(timed out)",
                                    "LdrProbe:attach"}));
  EXPECT_TRUE(FreeLibrary(waiter));
  EXPECT_EQ(JournalTake(), (Journal{"LdrProbe:detach", "LdrWaitLoader:detach"}));
  EXPECT_EQ(GetModuleHandleA("LdrProbe"), nullptr);
  platform::clock::configure(platform::clock::settings{});
}

TEST_F(LoaderTest, LoadsAndFreesFromManyThreadsAttachAndDetachInTurn) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 50; ++i) {
        HMODULE probe = LoadLibraryA("LdrProbe");
        if (probe != nullptr) FreeLibrary(probe);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const Journal journal = JournalTake();
  ASSERT_FALSE(journal.empty());
  ASSERT_EQ(journal.size() % 2, 0u);
  for (size_t i = 0; i < journal.size(); ++i) {
    ASSERT_EQ(journal[i], i % 2 == 0 ? "LdrProbe:attach" : "LdrProbe:detach") << "entry " << i;
  }
  EXPECT_EQ(GetModuleHandleA("LdrProbe"), nullptr);
}

TEST_F(LoaderTest, OrdinalsResolveThroughTheModulesOwnTable) {
  HMODULE probe = LoadLibraryA("LdrProbe");
  ASSERT_NE(probe, nullptr);
  auto byOrdinal = [&](uintptr_t ordinal) { return GetProcAddress(probe, reinterpret_cast<LPCSTR>(ordinal)); };
  EXPECT_EQ(byOrdinal(1), GetProcAddress(probe, "FixtureSelf"));
  EXPECT_NE(byOrdinal(1), nullptr);
  EXPECT_EQ(byOrdinal(7), GetProcAddress(probe, "FixtureAttachCount"));
  EXPECT_NE(byOrdinal(7), nullptr);
  EXPECT_EQ(byOrdinal(9), nullptr) << "the table names a function the module does not export";
  EXPECT_EQ(byOrdinal(2), nullptr);
  EXPECT_EQ(byOrdinal(0xFFFF), nullptr);
  EXPECT_EQ(win32::loader::FindExport(probe, LOADER_ORDINAL_TABLE_NAME),
            reinterpret_cast<void*>(GetProcAddress(probe, LOADER_ORDINAL_TABLE_NAME)));
  EXPECT_TRUE(FreeLibrary(probe));
}

TEST_F(LoaderTest, BareNamesAreNotLookedForInTheCurrentFolder) {
  machine.CopyModule("LdrProbe.dll", "work/CwdOnly.dll");
  ASSERT_EQ(chdir((machine.Root() + "/work").c_str()), 0);
  for (const char* name : {"CwdOnly", "cwdonly.dll", ".\\CwdOnly.dll", "work\\..\\CwdOnly.dll", "./CwdOnly.dll"}) {
    EXPECT_EQ(LoadLibraryA(name), nullptr) << name;
  }
  // Named by its full path, the same file loads.
  HMODULE module = LoadLibraryA("C:\\Work\\CWDONLY");
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(FileNameOf(module), "C:\\work\\CwdOnly.dll");
  EXPECT_TRUE(FreeLibrary(module));
}

TEST_F(LoaderTest, BareNamesAreLookedForInTheMachinesSystemFolder) {
  EXPECT_EQ(LoadLibraryA("SysOnly"), nullptr);
  machine.CopyModule("LdrProbe.dll", "sys/SysOnly.DLL");
  machine.UseSystemFolder("sys");
  HMODULE module = LoadLibraryA("sysonly");
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(FileNameOf(module), "C:\\WINDOWS\\SYSTEM32\\SysOnly.DLL");
  EXPECT_EQ(LoadLibraryA("C:\\Windows\\System32\\SYSONLY.dll"), module);
  EXPECT_TRUE(FreeLibrary(module));
  EXPECT_TRUE(FreeLibrary(module));
}

TEST_F(LoaderTest, BareNamesAreLookedForFirstInTheFolderOfTheModuleThatLoads) {
  machine.CopyModule("LdrProbe.dll", "Program Files/App/Caller.dll");
  machine.CopyModule("LdrProbe.dll", "Program Files/App/Sibling.dll");
  // A module of the same name in the system folder loses to the caller's own folder.
  machine.CopyModule("LdrProbe.dll", "sys/Sibling.dll");
  machine.UseSystemFolder("sys");

  HMODULE caller = LoadLibraryA("c:\\program files\\APP\\caller");
  ASSERT_NE(caller, nullptr);
  EXPECT_EQ(FileNameOf(caller), "C:\\Program Files\\App\\Caller.dll");
  HMODULE sibling = Entry<HMODULE (*)(const char*)>(caller, "FixtureLoad")("SIBLING");
  ASSERT_NE(sibling, nullptr);
  EXPECT_EQ(FileNameOf(sibling), "C:\\Program Files\\App\\Sibling.dll");

  // The test program's own folder has no Sibling, so from here the system folder's is found.
  HMODULE fromSystem = LoadLibraryA("sibling");
  ASSERT_NE(fromSystem, nullptr);
  EXPECT_NE(fromSystem, sibling);
  EXPECT_EQ(FileNameOf(fromSystem), "C:\\WINDOWS\\SYSTEM32\\Sibling.dll");
  for (HMODULE module : {fromSystem, sibling, caller}) EXPECT_TRUE(FreeLibrary(module));
}

TEST_F(LoaderTest, RequestsThatNameNoModuleFileAreRefused) {
  machine.MakeFile("plain/NotAModule.dll");
  const char* requests[] = {
      "",                                 // no name
      "qdcscale.",                        // a trailing dot means no extension: there is no file "qdcscale"
      "QDCScale.ds",                      // an extension is kept as given
      "C:\\nowhere\\QDCScale.dll",        // a full path is used as it is, with no search after it
      "bin\\QDCScale.dll",                // relative paths are not searched
      "..\\bin\\QDCScale.dll",
      "D:\\QDCScale.dll",                 // no such drive
      "C:QDCScale.dll",                   // drive-relative
      "\\\\server\\share\\QDCScale.dll",  // UNC
      "C:\\plain\\NotAModule.dll",        // a file that is not a module
      "NoSuchModule",
  };
  for (const char* request : requests) EXPECT_EQ(LoadLibraryA(request), nullptr) << '"' << request << '"';
  EXPECT_EQ(LoadLibraryA(nullptr), nullptr);
  EXPECT_EQ(GetModuleHandleA("QDCScale"), nullptr);
}

TEST_F(LoaderTest, InjectedFailuresHitTheNamedModuleOrEntryOnly) {
  win32::loader::FailLoad("QDCSCALE.DLL");
  EXPECT_EQ(LoadLibraryA("qdcscale"), nullptr);
  EXPECT_EQ(LoadLibraryA("C:\\WINDOWS\\SYSTEM32\\QDCScale.dll"), nullptr);
  HMODULE probe = LoadLibraryA("LdrProbe");
  EXPECT_NE(probe, nullptr);
  win32::loader::ClearFailures();
  HMODULE scaler = LoadLibraryA("qdcscale");
  ASSERT_NE(scaler, nullptr);

  // A counted failure, on a module already loaded: it fails and does not count a load.
  win32::loader::FailLoad("qdcscale", 1);
  EXPECT_EQ(LoadLibraryA("qdcscale"), nullptr);
  EXPECT_EQ(LoadLibraryA("qdcscale"), scaler);
  EXPECT_TRUE(FreeLibrary(scaler));

  win32::loader::FailProc("QDCScaleProcess", 2);
  EXPECT_EQ(GetProcAddress(scaler, "QDCScaleProcess"), nullptr);
  EXPECT_NE(GetProcAddress(scaler, "QDCScaleHandleOpen"), nullptr);
  EXPECT_EQ(GetProcAddress(scaler, "QDCScaleProcess"), nullptr);
  EXPECT_NE(GetProcAddress(scaler, "QDCScaleProcess"), nullptr);

  // A failure by export name holds for ordinals that name it too.
  win32::loader::FailProc("FixtureSelf");
  EXPECT_EQ(GetProcAddress(probe, reinterpret_cast<LPCSTR>(1)), nullptr);
  EXPECT_EQ(GetProcAddress(probe, "FixtureSelf"), nullptr);

  EXPECT_TRUE(FreeLibrary(scaler));
  EXPECT_EQ(GetModuleHandleA("qdcscale"), nullptr);
  EXPECT_TRUE(FreeLibrary(probe));
}

}  // namespace
