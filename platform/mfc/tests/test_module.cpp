// A module built on the class library, as QDC518u.dll and Zelto.dll are: its own application object, started at
// attach and ended at detach, and its own resources found through the library's calls for "this module".
#include <afxwin.h>

#include <cstdio>
#include <cstring>

namespace {

bool started = false;
void (*exitLog)(const char*) = nullptr;

class ModuleApp : public CWinApp {
 public:
  BOOL InitInstance() override {
    started = true;
    return CWinApp::InitInstance();
  }
  int ExitInstance() override {
    if (exitLog != nullptr) exitLog(m_pszAppName);
    return CWinApp::ExitInstance();
  }
};

ModuleApp theApp;

}  // namespace

extern "C" __attribute__((visibility("default"))) const RESOURCE_ENTRY ModuleResourceTable[] = {
    {RT_STRING, 1, "the module's own string", 0}, {0, 0, nullptr, 0}};

// "<application name>|<string 1 of this module>|<started>"
extern "C" __attribute__((visibility("default"))) void ModuleReport(char* out, int size) {
  CString text;
  text.LoadString(1);
  std::snprintf(out, static_cast<size_t>(size), "%s|%s|%s", AfxGetApp()->m_pszAppName, static_cast<LPCSTR>(text),
                started && AfxGetInstanceHandle() == theApp.m_hInstance ? "started" : "not started");
}

extern "C" __attribute__((visibility("default"))) void ModuleSetExitLog(void (*log)(const char*)) { exitLog = log; }
