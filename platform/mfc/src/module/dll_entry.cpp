// The entry point of a module built on the class library: the loader's attach runs the application object's
// InitInstance, its detach runs ExitInstance.
#include <afxwin.h>

#include <cstring>

extern "C" __attribute__((visibility("default"))) BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {
  CWinApp* app = AfxGetApp();
  if (app == nullptr) return reason == DLL_PROCESS_DETACH;  // nothing to start: refuse the attach
  switch (reason) {
    case DLL_PROCESS_ATTACH: {
      AfxGetModuleState()->instance = module;
      app->m_hInstance = module;
      if (app->m_pszAppName == nullptr) {
        // The platform names an application without a name of its own after its module's file.
        char path[260];
        DWORD length = GetModuleFileNameA(module, path, sizeof path);
        std::string name(path, length);
        size_t slash = name.find_last_of("\\/");
        if (slash != std::string::npos) name.erase(0, slash + 1);
        size_t dot = name.rfind('.');
        if (dot != std::string::npos) name.erase(dot);
        app->m_moduleName = name;
        app->m_pszAppName = app->m_moduleName.c_str();
      }
      return app->InitInstance();
    }
    case DLL_PROCESS_DETACH:
      app->ExitInstance();
      return TRUE;
    default:
      return TRUE;
  }
}
