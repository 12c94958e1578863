// The application object of a module built on the class library. A module defines exactly one static instance of
// a class derived from CWinApp; the library's entry point (in the module's own part of the library) runs its
// InitInstance when the loader attaches the module and its ExitInstance when the loader detaches it.
#pragma once

#include <mfc/doc_view.h>

#include <string>
#include <vector>

extern "C" __attribute__((visibility("default"))) BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID);

class CWinApp : public CCmdTarget {
 public:
  explicit CWinApp(LPCSTR appName = nullptr);
  ~CWinApp() override;

  // Run at attach; FALSE fails the module's load. The base returns TRUE.
  virtual BOOL InitInstance();
  // Run at detach; its result is the module's exit code. The base returns 0.
  virtual int ExitInstance();
  // The application keeps its templates and deletes them when it goes.
  void AddDocTemplate(CDocTemplate* docTemplate);
  POSITION GetFirstDocTemplatePosition() const;
  CDocTemplate* GetNextDocTemplate(POSITION& position) const;
  // The system's cursors (IDC_ARROW...), and the module's own.
  HCURSOR LoadStandardCursor(LPCSTR name) const { return ::LoadCursor(nullptr, name); }
  HCURSOR LoadCursor(UINT id) const { return ::LoadCursor(m_hInstance, MAKEINTRESOURCE(id)); }

  LPCSTR m_pszAppName;  // the name given, else the module's file name without its extension (known from attach)
  HINSTANCE m_hInstance = nullptr;  // the module, known from attach on
  CWnd* m_pMainWnd = nullptr;

 private:
  friend BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID);
  std::string m_moduleName;
  std::vector<CDocTemplate*> m_templates;
};

// A message box with the application's name as its caption, owned by the active window.
int AfxMessageBox(LPCSTR text, UINT type = MB_OK, UINT helpId = 0);
// The same with a string of the module's string table as its text.
int AfxMessageBox(UINT textId, UINT type = MB_OK, UINT helpId = 0);
