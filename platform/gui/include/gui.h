// The window system stand-in: everything user-mode code of this system includes to reach windows, drawing and
// the common controls (over the Win32 stand-in, whose types it shares).
#pragma once

#include <win32.h>

#include <gui/types.h>
#include <gui/user32.h>
#include <gui/gdi32.h>
#include <gui/resources.h>
#include <gui/commctrl.h>
#include <gui/dialogs.h>
#include <gui/shell.h>
#include <gui/drawdib.h>
