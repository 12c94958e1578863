// A fixture module for the loader's tests. Its entry point writes "<name>:attach" and "<name>:detach" to the
// journal (noting a reserved argument that is not NULL or a handle that differs from the attach's); built with
// FIXTURE_FAIL_ATTACH it refuses its attach, with FIXTURE_NESTED it loads that module from its attach and frees
// it from its detach; with FIXTURE_WAITS_FOR_LOADER its attach starts a thread that loads that module, and waits
// for the thread with a time-out (the thread needs the loader lock the attach holds, so the wait times out).
// It also loads modules on request from its own code, which puts its own folder first.
#include <win32/kernel32.h>
#include <win32/loader.h>

#include "journal.h"

#define FIXTURE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
HMODULE self;
int attaches;  // starts at 0 in every fresh copy of the module
#if defined(FIXTURE_NESTED) || defined(FIXTURE_WAITS_FOR_LOADER)
HMODULE nested;
#endif
#ifdef FIXTURE_WAITS_FOR_LOADER
HANDLE loader_thread;
DWORD WINAPI LoadFromThread(LPVOID) {
  nested = LoadLibraryA(FIXTURE_WAITS_FOR_LOADER);
  return 0;
}
#endif

std::string Tag(DWORD reason, HINSTANCE module, LPVOID reserved) {
  std::string tag = FIXTURE_NAME;
  tag += reason == DLL_PROCESS_ATTACH ? ":attach" : reason == DLL_PROCESS_DETACH ? ":detach" : ":other";
  if (reserved != nullptr) tag += "(reserved)";
  if (reason != DLL_PROCESS_ATTACH && module != self) tag += "(other handle)";
  return tag;
}
}  // namespace

FIXTURE_EXPORT BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
  const std::string tag = Tag(reason, module, reserved);
  if (reason == DLL_PROCESS_ATTACH) {
    self = module;
    ++attaches;
  }
#ifdef FIXTURE_NESTED
  if (reason == DLL_PROCESS_ATTACH) {
    JournalAdd(tag + "-begin");
    nested = LoadLibraryA(FIXTURE_NESTED);
    JournalAdd(tag + (nested != nullptr ? "-end" : "-end(nested load failed)"));
    return nested != nullptr;
  }
  if (reason == DLL_PROCESS_DETACH) {
    JournalAdd(tag + "-begin");
    FreeLibrary(nested);
    JournalAdd(tag + "-end");
    return TRUE;
  }
#endif
#ifdef FIXTURE_WAITS_FOR_LOADER
  if (reason == DLL_PROCESS_ATTACH) {
    JournalAdd(tag + "-begin");
    loader_thread = CreateThread(nullptr, 0, LoadFromThread, nullptr, 0, nullptr);
    const DWORD waited = loader_thread != nullptr ? WaitForSingleObject(loader_thread, 5000) : WAIT_FAILED;
    JournalAdd(tag + (waited == WAIT_TIMEOUT ? "-end(timed out)" : "-end(not timed out)"));
    return loader_thread != nullptr;
  }
  if (reason == DLL_PROCESS_DETACH) {
    WaitForSingleObject(loader_thread, 5000);
    CloseHandle(loader_thread);
    FreeLibrary(nested);
    JournalAdd(tag);
    return TRUE;
  }
#endif
  JournalAdd(tag);
#ifdef FIXTURE_FAIL_ATTACH
  if (reason == DLL_PROCESS_ATTACH) return FALSE;
#endif
  return TRUE;
}

FIXTURE_EXPORT HMODULE FixtureSelf() { return self; }
FIXTURE_EXPORT int FixtureAttachCount() { return attaches; }
#ifdef FIXTURE_WAITS_FOR_LOADER
// The thread the attach started (it ends once it has loaded its module).
FIXTURE_EXPORT HANDLE FixtureLoaderThread() { return loader_thread; }
#endif

// Loads a module from this module's code; the result goes through the journal so that the call is not a tail
// call (which would make the test program the caller).
FIXTURE_EXPORT HMODULE FixtureLoad(const char* name) {
  HMODULE module = LoadLibraryA(name);
  JournalAdd(std::string(FIXTURE_NAME) + ":loaded " + name + (module != nullptr ? "" : " (failed)"));
  return module;
}

// Not exported: the ordinal table's entry 9 names it, and the loader must not find it.
int FixtureHidden() { return 9; }

FIXTURE_EXPORT const LOADER_ORDINAL LoaderOrdinalTable[] = {
    {1, "FixtureSelf"}, {7, "FixtureAttachCount"}, {9, "FixtureHidden"}, {0, nullptr}};
