// The module loader of the Win32 stand-in: run-time loading of the system's modules by their Windows names.
// Modules are ELF shared objects carrying Windows file names; the loader finds them as the installed system would,
// counts their loads and runs their entry point itself.
#pragma once

#include <win32/types.h>

#include <string>

// Address of an exported function. No arguments and no result, so that a caller may cast it to the entry's own
// type without a cast-between-function-types warning.
typedef void(WINAPI* FARPROC)();

// Reasons passed to a module's entry point. Only the process notifications are sent.
#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

// A module's entry point, which it exports under the name "DllMain" when it has one:
//   extern "C" __attribute__((visibility("default"))) BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID);
// The loader calls it with DLL_PROCESS_ATTACH (reserved NULL) at a module's first load, before LoadLibrary
// returns; FALSE fails the load, after which the entry point gets DLL_PROCESS_DETACH and the module is unloaded.
// It calls it with DLL_PROCESS_DETACH (reserved NULL) when the last FreeLibrary comes, before the module is
// unloaded. The entry point may load and free other modules; loading and unloading in the process are
// serialised and the thread running an entry point may nest loads.
typedef BOOL(WINAPI* DLLMAIN_PROC)(HINSTANCE module, DWORD reason, LPVOID reserved);

// The symbol of an export whose platform name holds '@' (ELF names cannot), for an asm label:
//   extern "C" LRESULT WINAPI Entry16(...) LOADER_EXPORT_NAME("_DLL32_VFW16DriverProc$20");
#define LOADER_EXPORT_NAME(symbol) __asm__(symbol)

// Ordinal exports. A module that exports entries by ordinal publishes a table under the exported name
// "LoaderOrdinalTable", ended by an entry of ordinal 0; each entry names an export of the module:
//   extern "C" __attribute__((visibility("default"))) const LOADER_ORDINAL LoaderOrdinalTable[] = {
//       {1, "DSM_Entry"}, {0, nullptr}};
struct LOADER_ORDINAL {
  WORD ordinal;
  LPCSTR name;
};
#define LOADER_ORDINAL_TABLE_NAME "LoaderOrdinalTable"

extern "C" {

// Loads a module and returns its handle (NULL on failure).
// - A bare name ("ijl15", "QDCScale.dll") is looked for, without regard to case, in the folder of the module that
//   calls LoadLibrary and then in the machine's system folder; never in the current folder or along any search
//   path. The calling module is the one the call returns to (a wrapper that ends in a tail call to LoadLibrary
//   passes for its own caller). A full Windows path ("C:\...\x.dll", "\...\x.dll") is used as it is; a relative path with folders in
//   it is refused.
// - ".dll" is appended to a last component without an extension; a trailing "." stands for no extension.
// - A module loaded again, under any name that reaches the same file, gets the same handle and one more count.
PLATFORM_API HMODULE WINAPI LoadLibraryA(LPCSTR fileName);
PLATFORM_API HMODULE WINAPI LoadLibraryW(LPCWSTR fileName);

// Drops one count; at the last one the module's entry point is detached and the module unloaded.
// FALSE for a handle that names no loaded module.
PLATFORM_API BOOL WINAPI FreeLibrary(HMODULE module);

// An export of the module itself (not of what it links against), by its literal name or, when the high word of
// `procName` is zero, by ordinal through the module's ordinal table. NULL when there is none.
// A decorated name ("_Entry@20") is found under the ELF symbol with '$' for each '@' ("_Entry$20"), which a
// module declares with LOADER_EXPORT_NAME.
PLATFORM_API FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR procName);

// The module's Windows path (backslashes; NULL = the program itself). A path longer than `size` - 1 characters
// is cut to `size` - 1 characters and terminated, and the result is then `size`; otherwise the result is the
// length without the terminator. 0 for an unknown module or a size of 0.
PLATFORM_API DWORD WINAPI GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size);
PLATFORM_API DWORD WINAPI GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size);

// The handle of a loaded module by name or path, without counting a load (NULL = the program itself).
PLATFORM_API HMODULE WINAPI GetModuleHandleA(LPCSTR moduleName);
PLATFORM_API HMODULE WINAPI GetModuleHandleW(LPCWSTR moduleName);

// Thread notifications are never sent: TRUE for a loaded module, FALSE otherwise.
PLATFORM_API BOOL WINAPI DisableThreadLibraryCalls(HMODULE module);

}  // extern "C"

// The generic names of this ANSI system.
inline HMODULE LoadLibrary(LPCSTR fileName) { return LoadLibraryA(fileName); }
inline DWORD GetModuleFileName(HMODULE module, LPSTR fileName, DWORD size) {
  return GetModuleFileNameA(module, fileName, size);
}
inline HMODULE GetModuleHandle(LPCSTR moduleName) { return GetModuleHandleA(moduleName); }

// What the platform's own layers and the tests need of the loader beyond the platform calls.
namespace win32::loader {

// Makes LoadLibrary of a module fail `times` times (a negative count: until cleared), whatever the path and letter
// case it is asked by: "ijl15" matches "C:\x\IJL15.DLL".
PLATFORM_API void FailLoad(const char* moduleName, int times = -1);
// Makes GetProcAddress of an export name fail `times` times (negative: until cleared), in every module.
PLATFORM_API void FailProc(const char* procName, int times = -1);
PLATFORM_API void ClearFailures();

// An exported object of the module itself (for tables a module publishes to the platform's layers), or NULL.
PLATFORM_API void* FindExport(HMODULE module, const char* name);

// The loaded module that holds an address (the program's own handle for the program), or NULL.
PLATFORM_API HMODULE ModuleOfAddress(const void* address);

// The Linux path a loaded module was opened from; empty for an unknown handle.
PLATFORM_API std::string LinuxPathOf(HMODULE module);

}  // namespace win32::loader
