// The Win32 stand-in: everything user-mode code of this system includes to reach the platform.
#pragma once

#include <win32/types.h>
#include <win32/errors.h>
#include <win32/kernel32.h>
#include <win32/advapi32.h>
#include <win32/setupapi.h>
#include <win32/shared_section.h>
#include <win32/global_memory.h>
#include <win32/profile.h>
#include <win32/folders.h>
#include <win32/text_conversion.h>

#if __has_include(<win32/loader.h>)
#include <win32/loader.h>
#endif
