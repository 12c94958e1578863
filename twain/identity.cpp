// The data source's life in its process: at attach its TWAIN identity from its string table and its settings
// file "Zelto.ini" beside it, and the acquisition library loaded from the source's own folder and bound by name;
// at detach the identity texts written back to the settings file and the library unloaded.
#include "data_source.h"

#include <gui.h>
#include <gui/resources.h>
#include <win32/loader.h>
#include <win32/profile.h>

#include <cstring>

#define DATA_SOURCE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// String table identifiers.
constexpr UINT kLibraryFileName = 1010;
constexpr UINT kMajorVersion = 1015;
constexpr UINT kMinorVersion = 1016;

constexpr char kSection[] = "About";
constexpr char kDefaultManufacturer[] = "Tessaril International Inc.";
constexpr char kDefaultProduct[] = "Zelto Digital Camera";
constexpr char kDefaultVersionInfo[] = "V1.0";

// Longest path of the source's own module for finding the settings file, and for finding the library.
constexpr DWORD kSettingsPathSize = 256;
constexpr DWORD kLibraryPathSize = 128;

char settingsPath[kSettingsPathSize] = "";

// Replaces everything after the path's last backslash by `name` (the name alone without a backslash); false when
// the result would not fit in `size` - 1 characters.
bool ReplaceFileName(char* path, size_t size, const char* name) {
  char* slash = std::strrchr(path, '\\');
  const size_t keep = slash == nullptr ? 0 : static_cast<size_t>(slash - path) + 1;
  if (keep + std::strlen(name) >= size) return false;
  std::strcpy(path + keep, name);
  return true;
}

// The module's own Windows path, when it fits in `size` - 1 characters.
bool OwnPath(HINSTANCE module, char* path, DWORD size) {
  const DWORD length = GetModuleFileNameA(module, path, size);
  return length != 0 && length < size;
}

void ReadText(const char* key, const char* defaultValue, TW_STR32 field) {
  if (settingsPath[0] == '\0') {
    std::strncpy(field, defaultValue, sizeof(TW_STR32) - 1);
    field[sizeof(TW_STR32) - 1] = '\0';
    return;
  }
  GetPrivateProfileStringA(kSection, key, defaultValue, field, sizeof(TW_STR32), settingsPath);
}

template <typename Function>
void BindFunction(HMODULE module, const char* name, Function* function, bool* complete) {
  *function = reinterpret_cast<Function>(GetProcAddress(module, name));
  if (*function == nullptr) *complete = false;
}

}  // namespace

DataSourceState& Source() {
  static DataSourceState state;
  return state;
}

AcquisitionLibrary& Acquisition() {
  static AcquisitionLibrary library;
  return library;
}

int BindAcquisitionLibrary(HINSTANCE module) {
  AcquisitionLibrary& library = Acquisition();
  if (library.module != nullptr) return 1;

  char path[kLibraryPathSize];
  char name[kLibraryPathSize] = "";
  if (!OwnPath(module, path, sizeof path)) return 0;
  if (LoadStringA(module, kLibraryFileName, name, sizeof name) <= 0) return 0;
  if (!ReplaceFileName(path, sizeof path, name)) return 0;
  library.module = LoadLibraryA(path);
  if (library.module == nullptr) return 0;

  bool complete = true;
  const HMODULE m = library.module;
  BindFunction(m, "MIsScanning", &library.IsScanning, &complete);
  BindFunction(m, "MInitScanner", &library.InitScanner, &complete);
  BindFunction(m, "MGetBufferImage", &library.GetBufferImage, &complete);
  BindFunction(m, "MGetDIBHandle", &library.GetDIBHandle, &complete);
  BindFunction(m, "MGetFileName", &library.GetFileName, &complete);
  BindFunction(m, "MSetFileName", &library.SetFileName, &complete);
  BindFunction(m, "MGetFile", &library.GetFile, &complete);
  BindFunction(m, "MGetImageInfo", &library.GetImageInfo, &complete);
  BindFunction(m, "MAbort", &library.Abort, &complete);
  BindFunction(m, "MShowUI", &library.ShowUI, &complete);
  BindFunction(m, "MGetUI", &library.GetUI, &complete);
  BindFunction(m, "MTerminateUI", &library.TerminateUI, &complete);
  BindFunction(m, "MScanFrame", &library.ScanFrame, &complete);
  BindFunction(m, "MSetParameter", &library.SetParameter, &complete);
  BindFunction(m, "MGetParameter", &library.GetParameter, &complete);
  BindFunction(m, "MGetImageWidth", &library.GetImageWidth, &complete);
  BindFunction(m, "MGetPalette8", &library.GetPalette8, &complete);
  BindFunction(m, "MProcDialogMessage", &library.ProcDialogMessage, &complete);
  BindFunction(m, "MXferNextImage", &library.XferNextImage, &complete);
  library.bound = complete;  // a partly bound library stays loaded, but no triplet reaches it
  return complete ? 1 : 0;
}

int InitDataSource(HINSTANCE module) {
  DataSourceState& source = Source();
  TW_IDENTITY& self = source.self;
  self.Id = 0;
  source.application.Id = 0;
  self.Version.Language = TWLG_USA;
  self.Version.Country = TWCY_USA;
  self.ProtocolMajor = TWON_PROTOCOLMAJOR;
  self.ProtocolMinor = TWON_PROTOCOLMINOR;
  self.SupportedGroups = DG_CONTROL_AND_IMAGE;

  char text[8] = "";
  LoadStringA(module, kMajorVersion, text, sizeof text);
  self.Version.MajorNum = (text[0] >= '0' && text[0] <= '9') ? static_cast<TW_UINT16>(text[0] - '0') : 0;
  std::memset(text, 0, sizeof text);
  LoadStringA(module, kMinorVersion, text, sizeof text);
  TW_UINT16 minor = 0;
  for (int i = 0; i < 2 && text[i] >= '0' && text[i] <= '9'; ++i) minor = static_cast<TW_UINT16>(minor * 10 + text[i] - '0');
  self.Version.MinorNum = minor;

  // The settings file lies beside the source; a path too long to hold leaves the defaults and writes nothing.
  if (!OwnPath(module, settingsPath, sizeof settingsPath) ||
      !ReplaceFileName(settingsPath, sizeof settingsPath, "Zelto.ini")) {
    settingsPath[0] = '\0';
  }
  ReadText("Manufacturer", kDefaultManufacturer, self.Manufacturer);
  ReadText("VersionInfo", kDefaultVersionInfo, self.Version.Info);
  ReadText("ProductFamily", kDefaultProduct, self.ProductFamily);
  ReadText("ProductName", kDefaultProduct, self.ProductName);

  BindAcquisitionLibrary(module);
  return 1;
}

void SaveIdentitySettings() {
  const TW_IDENTITY& self = Source().self;
  if (settingsPath[0] != '\0') {
    WritePrivateProfileStringA(kSection, "Manufacturer", self.Manufacturer, settingsPath);
    WritePrivateProfileStringA(kSection, "VersionInfo", self.Version.Info, settingsPath);
    WritePrivateProfileStringA(kSection, "ProductFamily", self.ProductFamily, settingsPath);
    WritePrivateProfileStringA(kSection, "ProductName", self.ProductName, settingsPath);
  }
  AcquisitionLibrary& library = Acquisition();
  if (library.module != nullptr) {
    // The library's shutdown sends a close request; no callback into a source being unloaded may be left.
    if (library.SetParameter != nullptr) library.SetParameter(MPARAM_NOTIFY, 0);
    FreeLibrary(library.module);
    library = AcquisitionLibrary{};
  }
}

void TermDataSource() {
  // Unloaded while still open (the application never closed it): its containers go with it.
  if (Source().state != kStateLoaded) FreeCapabilities();
  SaveIdentitySettings();
  ReleaseSourceManager();
}

DATA_SOURCE_EXPORT BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      if (module == nullptr) return FALSE;
      InitDataSource(module);
      return TRUE;
    case DLL_PROCESS_DETACH:
      TermDataSource();
      return TRUE;
    default:
      return TRUE;
  }
}

DATA_SOURCE_EXPORT const RESOURCE_ENTRY ModuleResourceTable[] = {
    {RT_STRING, 1010, "Zelto.DLL", 0},
    {RT_STRING, 1011, "Tessaril International Inc.", 0},
    {RT_STRING, 1012, "Zelto Digital Camera", 0},
    {RT_STRING, 1013, "Zelto Digital Camera", 0},
    {RT_STRING, 1014, " ", 0},
    {RT_STRING, 1015, "1", 0},
    {RT_STRING, 1016, "0", 0},
    {0, 0, nullptr, 0}};
