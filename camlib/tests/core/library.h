// The camera library as a caller loads it: LoadLibrary("QDC518u.dll") and its entries by name.
#pragma once

#include <qdc518u/ptp.h>
#include <win32.h>

#include <string>

namespace camlib_test {

class Library {
 public:
  Library();   // loads it (the module's start-up runs)
  ~Library();  // frees it (teardown runs)
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  bool loaded() const { return module_ != nullptr; }
  HMODULE module() const { return module_; }
  FARPROC entry(const char* name) const;
  template <typename Proc>
  Proc get(const char* name) const {
    return reinterpret_cast<Proc>(entry(name));
  }

  PTPGETERRORTEXT_PROC ErrorText;
  PTPHANDLEOPEN_PROC Open;
  PTPHANDLECLOSE_PROC Close;
  PTPHANDLELOCK_PROC Lock;
  PTPHANDLEUNLOCK_PROC Unlock;
  PTPTRANSFER_PROC Transfer;
  PTPCOMMAND_PROC Command;

 private:
  HMODULE module_;
};

// The user's camera numbers as the library keeps them (HKCU "Devices"): value n's path, "" when absent.
std::string numbered_path(unsigned number);

}  // namespace camlib_test
