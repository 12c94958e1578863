// A second process of the machine for the cross-process tests: it reads one command per line from its input
// and answers each with one line. End of input ends it without giving anything back (its mutexes are
// abandoned, its sections left to the system), as a process that dies does.
//
//   create NAME OWNED        CreateMutex -> "<GetLastError()>"
//   wait MS                  WaitForSingleObject on that mutex -> "<result>"
//   release                  ReleaseMutex -> "<result> <GetLastError()>"
//   map NAME SIZE            map_shared_section -> "<first u32 of the block>"
//   poke VALUE               writes the block's first u32 -> "ok"
//   unmap                    -> "ok"
//   set ROOT KEY NAME VALUE  RegCreateKeyEx + RegSetValueEx REG_DWORD under HKCU or HKLM -> "<error>"
//   bump COUNT               COUNT times: take the mutex, add one to the block's first u32 (read, yield, write),
//                            let the mutex go -> "ok"
#include <win32.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include "bump.h"

int main() {
  HANDLE mutex = nullptr;
  void* section = nullptr;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    std::ostringstream out;
    if (command == "create") {
      std::string name;
      int owned = 0;
      in >> name >> owned;
      mutex = CreateMutex(nullptr, owned ? TRUE : FALSE, name.c_str());
      out << GetLastError();
    } else if (command == "wait") {
      unsigned long ms = 0;
      in >> ms;
      out << WaitForSingleObject(mutex, static_cast<DWORD>(ms));
    } else if (command == "release") {
      BOOL ok = ReleaseMutex(mutex);
      out << ok << " " << GetLastError();
    } else if (command == "map") {
      std::string name;
      size_t size = 0;
      in >> name >> size;
      section = platform::win32::map_shared_section(name.c_str(), size);
      uint32_t first = 0;
      if (section != nullptr) std::memcpy(&first, section, sizeof first);
      out << first;
    } else if (command == "poke") {
      uint32_t value = 0;
      in >> value;
      std::memcpy(section, &value, sizeof value);
      out << "ok";
    } else if (command == "unmap") {
      platform::win32::unmap_shared_section(section);
      section = nullptr;
      out << "ok";
    } else if (command == "bump") {
      unsigned count = 0;
      in >> count;
      bump(mutex, static_cast<uint32_t*>(section), count);
      out << "ok";
    } else if (command == "set") {
      std::string root, key, name;
      DWORD value = 0;
      in >> root >> key >> name >> value;
      HKEY k = nullptr;
      LONG e = RegCreateKeyEx(root == "HKLM" ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &k, nullptr);
      if (e == ERROR_SUCCESS) {
        e = RegSetValueEx(k, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
        RegCloseKey(k);
      }
      out << e;
    } else {
      out << "unknown command";
    }
    std::cout << out.str() << std::endl;
  }
  std::_Exit(0);  // as a process that dies: nothing is given back by the process itself
}
