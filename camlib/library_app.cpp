// The library's application object: what happens when a process loads and unloads QDC518u.dll. Start-up reads
// the debug settings, loads the language file beside the library, chooses the language and starts the families;
// teardown ends them in the reverse of what they need. Both run inside the loader's call of the entry point.
#include "camera_connection.h"
#include "services.h"

#include <afxwin.h>

#include <cstring>

namespace {

class CCameraLibraryApp : public CWinApp {
 public:
  BOOL InitInstance() override;
  int ExitInstance() override;
};

CCameraLibraryApp theApp;

void ReadDebugSettings() {
  RegistryKey machine;
  if (!machine.Open(HKEY_LOCAL_MACHINE, kCameraKey, true, false)) return;
  DebugSettings& settings = Library_DebugSettings();
  machine.ReadDword(kValueDebugUserMode, &settings.UserMode);
  machine.ReadDword(kValueDebugUserModeFunc, &settings.UserModeFunc);
  machine.ReadDword(kValueDebugUserModeErr, &settings.UserModeErr);
  machine.ReadDword(kValueDebugTwainInfo, &settings.TwainInfo);
  machine.ReadDword(kValueDebugTwainFunc, &settings.TwainFunc);
}

// The language file beside the library; a module path that does not fit the buffer loads no file.
void LoadLanguageFile() {
  constexpr DWORD kModulePathRoom = 260;
  char path[kModulePathRoom + sizeof kLanguageFileName];
  const DWORD length = GetModuleFileNameA(AfxGetInstanceHandle(), path, kModulePathRoom);
  if (length == 0 || length >= kModulePathRoom) return;  // cut short: not a path to build on
  char* slash = std::strrchr(path, '\\');
  char* name = slash != nullptr ? slash + 1 : path;
  std::memcpy(name, kLanguageFileName, sizeof kLanguageFileName);
  Language_Load(0, path);
}

// The language named by the user's (else the machine's) "LanguageName": the last language of that name, else
// language 0.
void ChooseLanguage(RegistryKey& user, RegistryKey& machine) {
  char name[128];
  if (user.ReadString(kValueLanguageName, name, sizeof name) == 0 &&
      machine.ReadString(kValueLanguageName, name, sizeof name) == 0) {
    return;
  }
  Language_Select(Language_FindByName(name));
}

}  // namespace

BOOL CCameraLibraryApp::InitInstance() {
  RegistryKey user;
  RegistryKey machine;
  user.Open(HKEY_CURRENT_USER, kCameraKey, false, false);
  machine.Open(HKEY_LOCAL_MACHINE, kCameraKey, false, true);

  ReadDebugSettings();
  LoadLanguageFile();
  ChooseLanguage(user, machine);
  user.WriteString(kValueLanguageName, Language_GetName(Language_GetCurrent()));

  if (Vpi_Startup) Vpi_Startup();
  if (Cti_Startup) Cti_Startup();
  if (Vfw_Startup) Vfw_Startup();
  CameraNumbers_CreateMutex();
  return CWinApp::InitInstance();
}

int CCameraLibraryApp::ExitInstance() {
  if (Vpi_Teardown) Vpi_Teardown();
  if (Cti_Teardown) Cti_Teardown();
  Ptp_Teardown();
  if (Vfw_Teardown) Vfw_Teardown();
  Language_Free();
  CameraNumbers_CloseMutex();
  return CWinApp::ExitInstance();
}
