// Opening a file of the machine by its Windows path, as the platform's C run-time would.
#pragma once

#include <cstdio>

// The file at the Windows path with an fopen mode; null when the path names no file here or it cannot be opened.
FILE* OpenMachineFile(const char* windowsPath, const char* mode);
