// The camera download: the run-time libraries loaded and the camera opened, the camera's objects listed, a
// thumbnail item for every picture (from its small preview, shrunk to 80 x 60 when needed) and every movie or
// sound clip (the clip picture file beside the program), under the status panel with Abort and Esc.
#include "main_view.h"

#include "picture_reader.h"
#include "progress_dialogs.h"
#include "resources.h"
#include "thumb_pane.h"
#include "transfer_engine.h"

#include <afxext.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr uint16_t kFormatJpeg = 0x3801;
constexpr uint16_t kFormatWav = 0x3008;
constexpr uint16_t kFormatAvi = 0x300A;
constexpr int kThumbWidth = 80;
constexpr int kThumbHeight = 60;
constexpr uint32_t kThumbBytes = kThumbWidth * kThumbHeight * 3;  // 14400
constexpr uint32_t kInfoHeader = 40;
constexpr uint32_t kFileHeader = 14;
// A preview larger than this is not a preview.
constexpr uint64_t kLargestPreview = 64u << 20;

bool IsThumbnailFormat(uint16_t format) {
  return format == kFormatJpeg || format == kFormatWav || format == kFormatAvi;
}

// Every waiting message dispatched; false when an Esc key-down (pressed since last asked) ends the pass.
bool PumpUnlessEscape() {
  MSG msg;
  while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_KEYDOWN && (GetAsyncKeyState(VK_ESCAPE) & 1)) return false;
    TranslateMessage(&msg);
    DispatchMessage(&msg);
  }
  return true;
}

// The clip picture file's bitmap information and pixels, read whole. Refused: a file shorter than its two
// headers, one not starting with "BM", other than 24 bits, sizes that are not positive, pixels past the end of the
// file, or rows whose 3 x width bytes are not a whole number of 4-byte words (the item draws padded rows).
bool ReadClipBitmap(const char* path, std::vector<uint8_t>& info) {
  CFile file;
  if (path == nullptr || !file.Open(path, CFile::modeRead | CFile::typeBinary)) return false;
  try {
    const DWORD length = file.GetLength();
    if (length < kFileHeader + kInfoHeader) return false;
    uint8_t header[kFileHeader];
    if (file.Read(header, kFileHeader) != kFileHeader || header[0] != 'B' || header[1] != 'M') return false;
    info.resize(length - kFileHeader);
    if (file.Read(info.data(), static_cast<UINT>(info.size())) != info.size()) return false;
    file.Close();
  } catch (CException* e) {
    e->Delete();
    file.Abort();
    return false;
  }
  BITMAPINFOHEADER bih;
  std::memcpy(&bih, info.data(), sizeof bih);
  if (bih.biBitCount != 24 || bih.biWidth <= 0 || bih.biHeight <= 0) return false;
  const uint64_t pixels = uint64_t(bih.biWidth) * uint64_t(bih.biHeight) * 3;
  if ((uint64_t(bih.biWidth) * 3) % 4 != 0 || kInfoHeader + pixels > info.size()) return false;
  return true;
}

}  // namespace

int ReadClipBitmapSize(const char* path, int* width, int* height) {
  std::vector<uint8_t> info;
  if (!ReadClipBitmap(path, info)) return 0;
  BITMAPINFOHEADER bih;
  std::memcpy(&bih, info.data(), sizeof bih);
  *width = bih.biWidth;
  *height = bih.biHeight;
  return 1;
}

int ReadClipBitmapPixels(const char* path, uint8_t* destination) {
  std::vector<uint8_t> info;
  if (destination == nullptr || !ReadClipBitmap(path, info)) return 0;
  BITMAPINFOHEADER bih;
  std::memcpy(&bih, info.data(), sizeof bih);
  std::memcpy(destination, info.data() + kInfoHeader, size_t(bih.biWidth) * size_t(bih.biHeight) * 3);
  return 1;
}

int CRK200View::LoadCameraAndScaler() {
  if (m_cameraTable == nullptr) m_cameraTable = LoadCameraLibrary("QDC518u.dll");
  if (m_cameraTable != nullptr) {
    if (gCameraHandle != nullptr) Camera_HandleClose(&gCameraHandle);
    Camera_HandleOpen(0, &gCameraHandle);  // a handle that stays null fails the camera calls later
  }
  if (m_cameraTable == nullptr) return 0;
  if (m_scalerTable == nullptr) m_scalerTable = LoadScalerLibrary("qdcscale.dll");
  if (m_scalerTable == nullptr) return 0;
  SelectScalerLibrary(m_scalerTable);
  return 1;
}

// An item for a preview of 80 x 60 pixels: its bytes taken over as they are.
static void AddPhotoItem(CThumbPane* pane, int index, uint32_t objectId, const uint8_t* pixels) {
  pane->AddItem(index);
  CThumbItem* item = pane->CurrentItem();
  item->m_type = kThumbPhoto;
  item->m_objectId = objectId;
  item->SetSize(kThumbWidth, kThumbHeight);
  if (item->AllocPicture()) std::memcpy(item->m_picture, pixels, kThumbBytes);
}

void CRK200View::OnDownload() {
  const std::string clipPicture = LibraryFolder() + "AVI.bmp";
  if (!LoadCameraAndScaler()) return;
  m_pane->Clear();
  EnableWindow(FALSE);

  uint32_t status = 1, count = 0;
  if (gCameraHandle != nullptr) status = Camera_ObjectEnum(gCameraHandle, 0, 0, nullptr, 0, &count);
  bool listed = false;
  if (status == QDCI_STATUS_SUCCESS && count > 0) {
    gObjectIdList.clear();
    try {
      gObjectIdList.assign(count, 0);
      status = Camera_ObjectEnum(gCameraHandle, 0, 0, gObjectIdList.data(), count, &count);
      if (count > gObjectIdList.size()) count = static_cast<uint32_t>(gObjectIdList.size());
      listed = true;
    } catch (const std::bad_alloc&) {
      status = QDCI_STATUS_ALLOC_FAILED;
    }
  }
  const uint32_t n = listed ? count : 0;

  int total = 0;
  QDCI_OBJECT_INFO info;
  for (uint32_t i = 0; i < n; ++i) {
    status = Camera_GetObjectInfo(gCameraHandle, gObjectIdList[i], &info);
    if (status == QDCI_STATUS_SUCCESS && IsThumbnailFormat(info.ObjectFormat)) ++total;
  }

  m_pane->EnableWindow(TRUE);
  auto panel = std::make_unique<CStatusPanel>(m_hWnd);
  panel->Create();
  panel->SetRange(0, total);
  const POINT after = panel->DrawTitle(IDS_DOWNLOADING);
  int done = 0;

  for (uint32_t i = 0; i < n && status == QDCI_STATUS_SUCCESS; ++i) {
    if (!PumpUnlessEscape()) break;
    panel->SetPos(done);
    panel->DrawCount(after.x, after.y, total, done);
    if (panel->Aborted()) break;
    const uint32_t id = gObjectIdList[i];
    status = Camera_GetObjectInfo(gCameraHandle, id, &info);
    if (status != QDCI_STATUS_SUCCESS || info.ObjectSize == 0) continue;

    if (info.ObjectFormat == kFormatWav || info.ObjectFormat == kFormatAvi) {
      ++done;
      int width = 0, height = 0;
      std::vector<uint8_t> picture;
      const bool sized = ReadClipBitmapSize(clipPicture.c_str(), &width, &height) != 0;
      if (sized) {
        picture.resize(size_t(width) * size_t(height) * 3);
        if (!ReadClipBitmapPixels(clipPicture.c_str(), picture.data())) break;
      }
      m_pane->AddItem(static_cast<int>(i));
      CThumbItem* item = m_pane->CurrentItem();
      item->m_type = kThumbClip;
      item->m_objectId = id;
      item->SetSize(width, height);
      if (sized && item->AllocPicture()) std::memcpy(item->m_picture, picture.data(), picture.size());
    } else if (info.ObjectFormat == kFormatJpeg) {
      ++done;
      const uint64_t length = uint64_t(info.PreviewWidth) * info.PreviewHeight * 3 + kInfoHeader;
      if (length > kLargestPreview) continue;  // no thumbnail for a preview that size
      std::vector<uint8_t> preview(static_cast<size_t>(length));
      status = Camera_ReadPreview(gCameraHandle, id, preview.data(), static_cast<uint32_t>(length), 0);
      if (status != QDCI_STATUS_SUCCESS) continue;
      if (info.PreviewWidth == kThumbWidth && info.PreviewHeight == kThumbHeight) {
        AddPhotoItem(m_pane, static_cast<int>(i), id, preview.data() + kInfoHeader);
        continue;
      }
      QDCSCALE_HANDLE scaler = nullptr;
      if (Scaler_HandleOpen(&scaler, int32_t(info.PreviewWidth), int32_t(info.PreviewHeight), kThumbWidth, kThumbHeight) != 0) continue;
      std::vector<uint8_t> shrunk(kInfoHeader + kThumbBytes);
      std::memcpy(shrunk.data(), preview.data(), kInfoHeader);
      BITMAPINFOHEADER bih;
      std::memcpy(&bih, shrunk.data(), sizeof bih);
      bih.biWidth = kThumbWidth;
      bih.biHeight = bih.biHeight < 0 ? -kThumbHeight : kThumbHeight;
      std::memcpy(shrunk.data(), &bih, sizeof bih);
      if (Scaler_Process(&scaler, preview.data() + kInfoHeader, static_cast<uint32_t>(length - kInfoHeader),
                         shrunk.data() + kInfoHeader, kThumbBytes) == 0) {
        AddPhotoItem(m_pane, static_cast<int>(i), id, shrunk.data() + kInfoHeader);
      }
      Scaler_HandleClose(&scaler);
    } else {
      status = 1;  // an object of another kind (a folder, say) ends the pass
    }
  }

  panel.reset();
  EnableWindow(TRUE);
}
