// The outside world's dialogs: message boxes, the beep, ShellExecute and the file dialogs, each answered by the
// script of the test or tool running the program, and logged.
#include "internal.h"

#include <cstring>

using namespace gui::internal;

// The call is logged before it is answered, so MessageBoxes() already holds it while the script
// runs. The script gets the local copy, which stays valid even if it raises another box and the
// log vector grows.
WINUSERAPI int WINAPI MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
  AssertUiThread("MessageBox");
  State& s = S();
  gui::test::MessageBoxCall call{owner, text ? text : "", caption ? caption : "Error", type};
  s.messageBoxes.push_back(call);
  if (s.messageBoxScript) return s.messageBoxScript(call);
  // Only the low four bits name the button set; icon and default-button flags lie above them.
  // MB_YESNO | MB_ICONQUESTION is 0x24, which masks to 4 and answers IDYES.
  switch (type & 0xF) {
    case MB_ABORTRETRYIGNORE: return IDABORT;
    case MB_YESNO:
    case MB_YESNOCANCEL: return IDYES;
    case MB_RETRYCANCEL: return IDRETRY;
  }
  return IDOK;
}
WINUSERAPI int WINAPI MessageBox(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
  return MessageBoxA(owner, text, caption, type);
}

WINUSERAPI BOOL WINAPI MessageBeep(UINT type) {
  S().beeps.push_back(type);
  return TRUE;
}

WINUSERAPI HINSTANCE WINAPI ShellExecuteA(HWND owner, LPCSTR op, LPCSTR file, LPCSTR params, LPCSTR dir, INT show) {
  State& s = S();
  gui::test::ShellExecuteCall call{owner, op ? op : "", file ? file : "", params ? params : "", dir ? dir : "", show};
  s.shellCalls.push_back(call);
  // ShellExecute signals success with a value above 32, so the unscripted answer of 42 counts as a
  // launch that worked.
  int answer = s.shellScript ? s.shellScript(call) : 42;
  return reinterpret_cast<HINSTANCE>(static_cast<uintptr_t>(answer));
}
WINUSERAPI HINSTANCE WINAPI ShellExecute(HWND owner, LPCSTR op, LPCSTR file, LPCSTR params, LPCSTR dir, INT show) {
  return ShellExecuteA(owner, op, file, params, dir, show);
}

namespace {
// Zeroed at the start of each file dialog, so a caller can tell a cancel (FALSE with 0 here) from
// a failure (FALSE with a code).
DWORD lastDialogError = 0;

// Flattens the filter list for the log: "Text\0*.txt\0\0" becomes "Text|*.txt". A null filter
// gives an empty string.
std::string Filter(LPCSTR f) {
  std::string out;
  if (!f) return out;
  // Pairs of NUL-terminated strings, ended by an empty one.
  while (*f) {
    if (!out.empty()) out += '|';
    out += f;
    f += std::strlen(f) + 1;
  }
  return out;
}

BOOL FileDialog(LPOPENFILENAMEA ofn, bool save) {
  State& s = S();
  lastDialogError = 0;
  // A structure smaller than the current layout is refused before its later fields are read.
  if (!ofn || ofn->lStructSize < sizeof(OPENFILENAMEA) || !ofn->lpstrFile || !ofn->nMaxFile) {
    lastDialogError = 0xFFFF;  // CDERR_DIALOGFAILURE
    return FALSE;
  }
  gui::test::FileDialogCall call{ofn->hwndOwner, ofn->lpstrFile, Filter(ofn->lpstrFilter),
                                 ofn->lpstrDefExt ? ofn->lpstrDefExt : "", ofn->Flags};
  if (save) s.saveFileCalls.push_back(call);
  std::string name = (save && s.saveFileScript) ? s.saveFileScript(call) : std::string();
  // An empty name stands for the user cancelling; lastDialogError stays 0.
  if (name.empty()) return FALSE;
  // The terminating NUL needs room too. On failure the caller's buffer keeps its old contents.
  if (name.size() + 1 > ofn->nMaxFile) {
    lastDialogError = 0x3003;  // FNERR_BUFFERTOOSMALL
    return FALSE;
  }
  std::memcpy(ofn->lpstrFile, name.c_str(), name.size() + 1);
  size_t slash = name.find_last_of("\\/");
  size_t start = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = name.find_last_of('.');
  ofn->nFileOffset = static_cast<WORD>(start);
  // A dot counts only after the last slash. "C:\a.txt" gives offsets 3 and 5; "C:\dir.x\file" has
  // its dot in the folder, so the extension offset is the name's length, 13.
  ofn->nFileExtension = static_cast<WORD>(dot == std::string::npos || dot < start ? name.size() : dot + 1);
  if (ofn->lpstrFileTitle && ofn->nMaxFileTitle) {
    // The title is cut to leave space for its NUL.
    std::string title = name.substr(start).substr(0, ofn->nMaxFileTitle - 1);
    std::memcpy(ofn->lpstrFileTitle, title.c_str(), title.size() + 1);
  }
  return TRUE;
}
}  // namespace

WINUSERAPI BOOL WINAPI GetSaveFileNameA(LPOPENFILENAMEA ofn) { return FileDialog(ofn, true); }
WINUSERAPI BOOL WINAPI GetSaveFileName(LPOPENFILENAMEA ofn) { return FileDialog(ofn, true); }
WINUSERAPI BOOL WINAPI GetOpenFileNameA(LPOPENFILENAMEA ofn) { return FileDialog(ofn, false); }
WINUSERAPI BOOL WINAPI GetOpenFileName(LPOPENFILENAMEA ofn) { return FileDialog(ofn, false); }
WINUSERAPI DWORD WINAPI CommDlgExtendedError(VOID) { return lastDialogError; }

namespace gui::test {
// Passing an empty function brings back the default answers.
void ScriptMessageBox(std::function<int(const MessageBoxCall&)> answer) { S().messageBoxScript = std::move(answer); }
std::vector<MessageBoxCall> MessageBoxes() { return S().messageBoxes; }
std::vector<UINT> Beeps() { return S().beeps; }
void ScriptShellExecute(std::function<int(const ShellExecuteCall&)> answer) { S().shellScript = std::move(answer); }
std::vector<ShellExecuteCall> ShellExecutes() { return S().shellCalls; }
void ScriptSaveFileName(std::function<std::string(const FileDialogCall&)> answer) {
  S().saveFileScript = std::move(answer);
}
std::vector<FileDialogCall> SaveFileDialogs() { return S().saveFileCalls; }
}  // namespace gui::test
