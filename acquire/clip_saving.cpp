// Saving a movie or sound clip to a file the user chooses, playing the saved file with the program the system
// associates with it, and opening the help page.
#include "main_view.h"

#include "picture_reader.h"
#include "thumb_pane.h"
#include "transfer_engine.h"

#include <afxdlgs.h>
#include <win32/folders.h>
#include <win32/paths.h>

#include <cctype>
#include <cstdio>
#include <memory>

namespace {

const char* ExtensionOf(int kind) {
  switch (kind) {
    case kKindPicture: return "jpg";
    case kKindSound: return "wav";
    case kKindMovie: return "avi";
    default: return "bin";
  }
}

bool SameText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The camera's bytes are opened with whatever program the system associates with the file's extension, so the
// file always carries the extension of the object's kind: a name the user typed with another one gets it added.
std::string WithExtension(const std::string& path, const std::string& extension) {
  const size_t name = path.find_last_of("\\/:");
  const size_t dot = path.rfind('.');
  const bool hasDot = dot != std::string::npos && (name == std::string::npos || dot > name);
  if (hasDot && SameText(path.substr(dot + 1), extension)) return path;
  return path + "." + extension;
}

// Writes the bytes to a temporary file beside the target, then puts it in the target's place, so that the old
// file stays whole until the new one is complete. False with the platform's error text when a step fails.
bool ReplaceFile(const std::string& path, const uint8_t* data, uint32_t size, std::string& error) {
  const std::string temporary = path + ".part";
  CFile file;
  CFileException failure;
  if (!file.Open(temporary.c_str(), CFile::modeCreate | CFile::modeWrite | CFile::typeBinary, &failure)) {
    char text[1024] = {};
    failure.GetErrorMessage(text, sizeof text);
    error = text;
    return false;
  }
  try {
    file.Write(data, size);
    file.Close();
  } catch (CFileException* e) {
    char text[1024] = {};
    e->GetErrorMessage(text, sizeof text);
    error = text;
    e->Delete();
    file.Abort();
    std::string linuxTemporary;
    if (win32::paths::ToLinux(temporary, linuxTemporary)) std::remove(linuxTemporary.c_str());
    return false;
  }
  std::string from, to;
  if (!win32::paths::ToLinux(temporary, from) || !win32::paths::ToLinux(path, to) ||
      std::rename(from.c_str(), to.c_str()) != 0) {
    error = "The file could not be replaced.";
    std::remove(from.c_str());
    return false;
  }
  return true;
}

}  // namespace

int CRK200View::SaveClip(uint32_t objectId, const char* baseName, const char* folder, int ask, int showProgress) {
  const std::string extension = ExtensionOf(GetObjectKind(objectId));
  const std::string proposed = std::string(baseName) + "." + extension;
  std::string path;
  if (ask) {
    const std::string filter = extension + " (*." + extension + ")|*." + extension + "||";
    CFileDialog dialog(FALSE, extension.c_str(), proposed.c_str(), 0, filter.c_str(), this);
    if (dialog.DoModal() != IDOK) return 0;
    path = static_cast<const char*>(dialog.GetPathName());
  } else {
    CreateDirectoryA(folder, nullptr);
    path = std::string(folder) + proposed;
  }
  path = WithExtension(path, extension);
  m_lastClipPath = path;

  {
    CFile existing;
    if (existing.Open(path.c_str(), CFile::modeRead | CFile::typeBinary)) {
      existing.Close();
      if (AfxMessageBox("This file already exit. Do you want to replace it ?      ", MB_OKCANCEL) != IDOK) return 0;
    }
  }

  // The object is read first: a failed or cancelled read leaves an existing file as it was.
  uint8_t* data = nullptr;
  uint32_t size = 0;
  if (!ReadCameraObject(&data, &size, objectId, showProgress)) return 0;
  std::unique_ptr<uint8_t[]> owned(data);
  std::string error;
  if (!ReplaceFile(path, owned.get(), size, error)) {
    ::MessageBoxA(m_hWnd, error.c_str(), "Save", MB_OK | MB_ICONERROR);
    return 0;
  }
  return 1;
}

int CRK200View::PlayClip(const char* path) {
  const auto answer = reinterpret_cast<INT_PTR>(ShellExecuteA(nullptr, "open", path, nullptr, nullptr, SW_SHOWNORMAL));
  if (answer <= 32) {
    ::MessageBoxA(m_hWnd, "Could not play media file.", "Media Player", MB_OK | MB_ICONEXCLAMATION);
    return 0;
  }
  return 1;
}

void CRK200View::OnSaveClip() {
  const std::string folder = LibraryFolder();
  const char* baseName = "lmmovie";
  if (!LoadCameraAndScaler()) return;
  CObList& items = m_pane->Items();
  for (m_itemPosition = items.GetHeadPosition(); m_itemPosition != nullptr;) {
    auto* item = static_cast<CThumbItem*>(items.GetNext(m_itemPosition));
    if (item->m_state != kThumbSelected || item->m_type != kThumbClip) continue;
    if (item->m_index < 0 || static_cast<size_t>(item->m_index) >= gObjectIdList.size()) continue;
    if (!SaveClip(gObjectIdList[item->m_index], baseName, folder.c_str(), 1, 1)) return;
    PlayClip(m_lastClipPath.c_str());
  }
}

void CRK200View::OnHelpPage() {
  const std::string page = LibraryFolder() + "WebHelp\\Zelto.htm";
  const auto answer = reinterpret_cast<INT_PTR>(
      ShellExecuteA(::GetActiveWindow(), "open", page.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (answer <= 32) AfxMessageBox("File Open Error", MB_OK);
}
