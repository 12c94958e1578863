// The module's own part of the class library: its state (application object, module handle), the application
// object's start and end, and the message boxes captioned with the application's name.
#include <afxwin.h>

#include <cstdio>
#include <cstdlib>

AFX_MODULE_STATE* AfxGetModuleState() {
  static AFX_MODULE_STATE state;
  return &state;
}

CWinApp::CWinApp(LPCSTR appName) : m_pszAppName(appName) {
  AFX_MODULE_STATE* state = AfxGetModuleState();
  if (state->app != nullptr) {
    // A second application object in one module is a programming error the platform does not tolerate either.
    std::fprintf(stderr, "CWinApp: a module may hold only one application object\n");
    std::abort();
  }
  state->app = this;
}

CWinApp::~CWinApp() {
  for (CDocTemplate* t : m_templates) delete t;
  AFX_MODULE_STATE* state = AfxGetModuleState();
  if (state->app == this) state->app = nullptr;
}

BOOL CWinApp::InitInstance() { return TRUE; }

int CWinApp::ExitInstance() { return 0; }

void CWinApp::AddDocTemplate(CDocTemplate* docTemplate) {
  if (docTemplate != nullptr) m_templates.push_back(docTemplate);
}

POSITION CWinApp::GetFirstDocTemplatePosition() const { return AfxFirstPosition(m_templates); }
CDocTemplate* CWinApp::GetNextDocTemplate(POSITION& position) const { return AfxNextAt(m_templates, position); }

int AfxMessageBox(LPCSTR text, UINT type, UINT) {
  CWinApp* app = AfxGetApp();
  LPCSTR caption = app != nullptr && app->m_pszAppName != nullptr ? app->m_pszAppName : nullptr;
  return ::MessageBox(::GetActiveWindow(), text, caption, type);
}

int AfxMessageBox(UINT textId, UINT type, UINT helpId) {
  CString text;
  text.LoadString(textId);
  return AfxMessageBox(text, type, helpId);
}
