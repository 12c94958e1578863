// Windows paths of the machine mapped onto the Linux files behind them.
#include "machine_file.h"

#include <win32/paths.h>

#include <string>

FILE* OpenMachineFile(const char* windowsPath, const char* mode) {
  if (windowsPath == nullptr || mode == nullptr) return nullptr;
  std::string linuxPath;
  if (!win32::paths::ToLinux(windowsPath, linuxPath)) return nullptr;
  return std::fopen(linuxPath.c_str(), mode);
}
