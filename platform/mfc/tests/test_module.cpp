// A module built on the class library, as QDC518u.dll and Zelto.dll are: its own application object, started at
// attach and ended at detach, its own resources found through the library's calls for "this module", and what
// such a module does with the library (a document template's frame, a modal dialog, a serialisable class), so
// that a test can unload it afterwards and see that the library kept nothing of it.
#include <afxwin.h>

#include <cstdio>
#include <cstring>

class ModuleDocument : public CDocument {
  DECLARE_DYNCREATE(ModuleDocument)
};
IMPLEMENT_DYNCREATE(ModuleDocument, CDocument)

class ModuleView : public CView {
  DECLARE_DYNCREATE(ModuleView)
 public:
  void OnDraw(CDC* dc) override { dc->FillSolidRect(0, 0, 8, 8, RGB(0, 0, 255)); }
};
IMPLEMENT_DYNCREATE(ModuleView, CView)

class ModuleFrame : public CFrameWnd {
  DECLARE_DYNCREATE(ModuleFrame)
};
IMPLEMENT_DYNCREATE(ModuleFrame, CFrameWnd)

// A class whose objects the module reads back from archives: known by name while the module is loaded.
class ModuleRecord : public CObject {
  DECLARE_SERIAL(ModuleRecord)
};
IMPLEMENT_SERIAL(ModuleRecord, CObject, 1)

namespace {

bool started = false;
void (*exitLog)(const char*) = nullptr;

class ModuleApp : public CWinApp {
 public:
  BOOL InitInstance() override {
    started = true;
    AddDocTemplate(new CSingleDocTemplate(128, RUNTIME_CLASS(ModuleDocument), RUNTIME_CLASS(ModuleFrame),
                                          RUNTIME_CLASS(ModuleView)));
    return CWinApp::InitInstance();
  }
  int ExitInstance() override {
    if (exitLog != nullptr) exitLog(m_pszAppName);
    return CWinApp::ExitInstance();
  }
};

ModuleApp theApp;

const DIALOG_TEMPLATE kModuleDialog{WS_POPUP | WS_CAPTION | DS_MODALFRAME | DS_CENTER, 0, 0, 0, 120, 60, "Module",
                                    "MS Sans Serif", 8,
                                    {{WC_EDIT, "", 1019, 10, 10, 100, 12, ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 0},
                                     {WC_BUTTON, "OK", IDOK, 60, 38, 50, 14, BS_DEFPUSHBUTTON | WS_TABSTOP, 0}}};

class ModuleDialog : public CDialog {
 public:
  ModuleDialog() : CDialog(129) {}
  CString name = "module";

 protected:
  void DoDataExchange(CDataExchange* dx) override { DDX_Text(dx, 1019, name); }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const RESOURCE_ENTRY ModuleResourceTable[] = {
    {RT_STRING, 1, "the module's own string", 0},
    {RT_STRING, 128, "Module Frame\n\nModule\n\n\nModule.Document\nModule Document", 0},
    {RT_DIALOG, 129, &kModuleDialog, 0},
    {0, 0, nullptr, 0}};

// "<application name>|<string 1 of this module>|<started>"
extern "C" __attribute__((visibility("default"))) void ModuleReport(char* out, int size) {
  CString text;
  text.LoadString(1);
  std::snprintf(out, static_cast<size_t>(size), "%s|%s|%s", AfxGetApp()->m_pszAppName, static_cast<LPCSTR>(text),
                started && AfxGetInstanceHandle() == theApp.m_hInstance ? "started" : "not started");
}

extern "C" __attribute__((visibility("default"))) void ModuleSetExitLog(void (*log)(const char*)) { exitLog = log; }

// Shows the module's document in a new frame of its template, as the acquisition window does; the frame's window.
extern "C" __attribute__((visibility("default"))) HWND ModuleShowFrame() {
  POSITION position = theApp.GetFirstDocTemplatePosition();
  auto* docTemplate = static_cast<CSingleDocTemplate*>(theApp.GetNextDocTemplate(position));
  CDocument* document = docTemplate->CreateNewDocument();
  CFrameWnd* frame = docTemplate->CreateNewFrame(document, nullptr);
  if (frame == nullptr) {
    delete document;
    return nullptr;
  }
  docTemplate->InitialUpdateFrame(frame, document, TRUE);
  return frame->GetSafeHwnd();
}

// Runs the module's dialog modally (the caller's idle step ends it); its result.
extern "C" __attribute__((visibility("default"))) int ModuleRunDialog() {
  ModuleDialog dialog;
  return static_cast<int>(dialog.DoModal());
}
