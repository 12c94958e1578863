// Identifies the Win32 stand-in build.
extern "C" const char* platform_win32_name() { return "win32"; }
