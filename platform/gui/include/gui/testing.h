// What tests and tools use to play the person in front of the screen: input at screen positions, the clock,
// pumping, looking at pixels, and the scripts and logs of message boxes, beeps, ShellExecute and the save-file
// dialog. These are the stand-in's own calls, not the platform's; everything runs on the UI thread.
#pragma once

#include <gui/types.h>

#include <functional>
#include <string>
#include <vector>

namespace gui::test {

// ---- Input (screen coordinates) ------------------------------------------------------------------------------

enum class Button { Left, Right };
// Moves the cursor (the clip of ClipCursor applies) and queues WM_MOUSEMOVE for the window under it or holding
// the capture.
PLATFORM_API void MouseMove(int x, int y);
PLATFORM_API void MouseDown(int x, int y, Button b = Button::Left);
PLATFORM_API void MouseUp(int x, int y, Button b = Button::Left);
// Down and up at the point, then pumps until idle.
PLATFORM_API void Click(int x, int y, Button b = Button::Left);
// Two clicks within the double-click time (a CS_DBLCLKS window sees WM_LBUTTONDBLCLK), then pumps until idle.
PLATFORM_API void DoubleClick(int x, int y);
// Clicks at the centre of a window (screen position of its client centre).
PLATFORM_API void ClickWindow(HWND hwnd);
// Key down (WM_KEYDOWN to the focus, else the active window) and up; Shift and Control count as held for the MK_
// flags and GetKeyState while down.
PLATFORM_API void KeyDown(int vk);
PLATFORM_API void KeyUp(int vk);
// Down and up, then pumps until idle.
PLATFORM_API void Key(int vk);
// Types the characters (WM_KEYDOWN, WM_CHAR, WM_KEYUP each), then pumps until idle.
PLATFORM_API void Type(const std::string& text);
// Puts text on the clipboard for a WM_PASTE.
PLATFORM_API void SetClipboardText(const std::string& text);

// ---- Time and pumping ----------------------------------------------------------------------------------------

// Dispatches every queued message, input, paint and due timer until none is left (idle steps are not run).
PLATFORM_API void PumpUntilIdle();
// Lets the platform clock run `ms` milliseconds, stopping at each timer that falls due on the way to pump.
PLATFORM_API void AdvanceClock(unsigned ms);
// Runs `step` the next time the program's message loop finds nothing to do (GetMessage about to wait, a modal
// dialog's loop, a PeekMessage that finds the queue empty); steps run in the order they were queued, one per idle
// moment. This is how a test acts inside a modal loop or a long piece of work that pumps.
PLATFORM_API void WhenIdle(std::function<void()> step);
PLATFORM_API size_t PendingIdleSteps();

// ---- Pixels --------------------------------------------------------------------------------------------------

// The screen size (the desktop window's); 1024 x 768 by default. Set it before creating windows.
PLATFORM_API void SetScreenSize(int width, int height);
// The colour at a client point of a window as it shows now (paints pending are done first).
PLATFORM_API COLORREF Pixel(HWND hwnd, int x, int y);
// Writes the window (a top-level window with its frame, or a child's rectangle of its top-level window) as an RGB
// PNG file, after the pending paints. False when it cannot be written.
PLATFORM_API bool SavePng(HWND hwnd, const std::string& path);
// The whole screen: the desktop and every visible top-level window in z-order.
PLATFORM_API bool SaveScreenPng(const std::string& path);

// ---- The real screen -----------------------------------------------------------------------------------------

// When DISPLAY names an X server, every visible top-level window is also shown there in an X window of its own
// and takes the mouse and the keyboard from there; closing that X window sends WM_CLOSE.
// SyncRealScreen pumps until idle, waits until the server shows the windows as they are, and takes in the input
// the server had sent by then, again until nothing more comes. False when no X server is in use.
PLATFORM_API bool SyncRealScreen();
// The X window that shows a top-level window; 0 when none.
PLATFORM_API unsigned long RealWindowOf(HWND hwnd);

// ---- Scripts and logs ----------------------------------------------------------------------------------------

struct MessageBoxCall {
  HWND owner;
  std::string text;
  std::string caption;
  UINT flags;
};
// The answer of the next message boxes; without a script each answers the first button of its kind.
PLATFORM_API void ScriptMessageBox(std::function<int(const MessageBoxCall&)> answer);
PLATFORM_API std::vector<MessageBoxCall> MessageBoxes();
PLATFORM_API std::vector<UINT> Beeps();

struct ShellExecuteCall {
  HWND owner;
  std::string operation;
  std::string file;
  std::string parameters;
  std::string directory;
  int show;
};
PLATFORM_API void ScriptShellExecute(std::function<int(const ShellExecuteCall&)> answer);
PLATFORM_API std::vector<ShellExecuteCall> ShellExecutes();

struct FileDialogCall {
  HWND owner;
  std::string initialName;  // lpstrFile as given
  std::string filter;       // the filter pairs joined with '|'
  std::string defaultExtension;
  DWORD flags;
};
// The name the next save-file dialogs choose; an empty answer cancels. Without a script the dialog is cancelled.
PLATFORM_API void ScriptSaveFileName(std::function<std::string(const FileDialogCall&)> answer);
PLATFORM_API std::vector<FileDialogCall> SaveFileDialogs();

// ---- Faults --------------------------------------------------------------------------------------------------

// Makes CreateWindowEx of windows of a class (any class for an empty name; names without regard to case) fail
// `times` times (negative: until cleared), before any message is sent. Reset clears it.
PLATFORM_API void FailWindowCreation(const std::string& className, int times = 1);

// ---- State ---------------------------------------------------------------------------------------------------

struct Census {
  int windows;     // live windows, the desktop not counted
  int gdiObjects;  // live GDI objects, stock objects not counted
  int deviceContexts;  // contexts from GetDC, BeginPaint and CreateCompatibleDC not yet given back
};
PLATFORM_API Census Live();
// Destroys every window, deletes every GDI object, forgets classes (but the system's), hooks, registered resource
// tables, timers, scripts, logs and
// the UI thread, and puts the screen, cursor and keyboard back as at start: a fresh window system for the next
// test. Returns what was still alive before.
PLATFORM_API Census Reset();

}  // namespace gui::test
