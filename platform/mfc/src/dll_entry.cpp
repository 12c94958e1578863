// The entry point of a module built on the class library: the loader's attach runs the application object's
// InitInstance, its detach runs ExitInstance.
#include <afxwin.h>

extern "C" __attribute__((visibility("default"))) BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {
  CWinApp* app = AfxGetApp();
  if (app == nullptr) return reason == DLL_PROCESS_DETACH;  // nothing to start: refuse the attach
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      app->m_hInstance = module;
      return app->InitInstance();
    case DLL_PROCESS_DETACH:
      app->ExitInstance();
      return TRUE;
    default:
      return TRUE;
  }
}
