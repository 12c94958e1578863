// Where the simulated machine's Windows paths lie in the Linux file system, and back.
// Shared by every stand-in that takes a path from a program: the loader, file and profile calls, the CRT shim.
#pragma once

#include <win32/types.h>

#include <string>
#include <string_view>

namespace win32::paths {

// The machine's Windows folder and system folder as its programs see them.
inline constexpr const char kWindowsFolder[] = "C:\\WINDOWS";
inline constexpr const char kSystemFolder[] = "C:\\WINDOWS\\SYSTEM32";

// The Linux folder behind drive C: the environment setting QDC_MACHINE_ROOT, else ~/.qdc518-machine.
// Absolute and without a trailing slash; it need not exist.
PLATFORM_API std::string MachineRoot();

// The Linux folder behind the system folder (kSystemFolder), where every module of the build lands: the
// environment setting QDC_SYSTEM_DIR, else the folder that holds the Win32 stand-in library itself.
PLATFORM_API std::string SystemFolder();

// Maps a Windows path to the Linux path of the file it names.
// - "C:\a\b" and "\a\b" lie under the machine root, "C:\WINDOWS\SYSTEM32\x" in the system folder; "/" is read as
//   "\"; "." and ".." are resolved first and never climb above the drive's root; trailing dots and spaces of a
//   name are dropped as the platform drops them.
// - Every component is matched case-insensitively against what is on disk (an exact spelling wins); a component
//   that does not exist is kept as written, so a file can be created under its own name.
// - A relative path ("a\b") is taken from the process's current folder.
// - Returns false for what names no file here: another drive, a drive-relative "C:a", UNC and device paths
//   ("\\server\share", "\\.\x"), characters the platform forbids in names (< > : " | ? * and control codes).
PLATFORM_API bool ToLinux(std::string_view windowsPath, std::string& linuxPath);

// The Windows path (backslashes, drive C:) of a Linux path in the system folder or under the machine root.
// Returns false for a path outside both.
PLATFORM_API bool ToWindows(std::string_view linuxPath, std::string& windowsPath);

// Finds an entry of a Linux folder whose name equals `name` but for letter case; an exact spelling wins, else the
// first such entry in byte order. `found` receives the name as it is on disk.
PLATFORM_API bool FindInFolder(const std::string& folder, std::string_view name, std::string& found);

// Compares two names as the platform compares file names: ASCII letters without regard to case.
PLATFORM_API bool NamesEqual(std::string_view a, std::string_view b);

}  // namespace win32::paths
