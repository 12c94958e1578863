// The module's one application object and its start and end.
#include <afxwin.h>

#include <cstdio>
#include <cstdlib>

namespace {
CWinApp* gApp = nullptr;
}

CWinApp::CWinApp(LPCSTR appName) : m_pszAppName(appName) {
  if (gApp != nullptr) {
    // A second application object in one module is a programming error the platform does not tolerate either.
    std::fprintf(stderr, "CWinApp: a module may hold only one application object\n");
    std::abort();
  }
  gApp = this;
}

CWinApp::~CWinApp() {
  if (gApp == this) gApp = nullptr;
}

BOOL CWinApp::InitInstance() { return TRUE; }

int CWinApp::ExitInstance() { return 0; }

CWinApp* AfxGetApp() { return gApp; }

HINSTANCE AfxGetInstanceHandle() { return gApp != nullptr ? gApp->m_hInstance : nullptr; }
