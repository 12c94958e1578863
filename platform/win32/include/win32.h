// The Win32 stand-in: everything user-mode code of this system includes to reach the platform.
#pragma once

#include <win32/types.h>
