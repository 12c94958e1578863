// The application object of a module built on the class library. A module defines exactly one static instance of
// a class derived from CWinApp; the library's entry point runs its InitInstance when the loader attaches the module
// and its ExitInstance when the loader detaches it.
#pragma once

#include <win32.h>

class CWinApp {
 public:
  explicit CWinApp(LPCSTR appName = nullptr);
  virtual ~CWinApp();
  CWinApp(const CWinApp&) = delete;
  CWinApp& operator=(const CWinApp&) = delete;

  // Run at attach; FALSE fails the module's load. The base returns TRUE.
  virtual BOOL InitInstance();
  // Run at detach; its result is the module's exit code. The base returns 0.
  virtual int ExitInstance();

  LPCSTR m_pszAppName;
  HINSTANCE m_hInstance = nullptr;  // the module, known from attach on
};

// The module's one application object (null before it is constructed or after it is destroyed).
CWinApp* AfxGetApp();
// The module handle the loader gave the entry point (null before attach).
HINSTANCE AfxGetInstanceHandle();
