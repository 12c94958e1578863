// The transfer engine's queue, batch and buffers.
#include "transfer_engine.h"

#include "picture_reader.h"
#include "progress_dialogs.h"
#include "resampler.h"
#include "resources.h"

#include <win32/global_memory.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

std::vector<uint32_t> gObjectIdList;
HWND gViewWindow = nullptr;
bool gDigitalZoom = false;
std::vector<int32_t> gTransferQueue;
bool gFirstPicture = false;
MImageInfo gImageInfo = {};

namespace {

constexpr int32_t kPelsPerMetre = 2834;
constexpr int32_t kResolution = 300;  // dots per inch, as the library reports it through its parameters

bool gBatch = false;
size_t gPosition = 0;
int gStarted = 0;
std::unique_ptr<CStatusPanel> gPanel;
POINT gTitleEnd = {0, 0};

struct TransferBlock {
  HGLOBAL handle = nullptr;
  uint8_t* address = nullptr;
};
TransferBlock gBlocks[2];
uint8_t* gZoomBuffer = nullptr;
int32_t gRowsDelivered = 0;
const uint8_t* gReadRow = nullptr;


void EnableView() {
  if (gViewWindow != nullptr && IsWindow(gViewWindow)) EnableWindow(gViewWindow, TRUE);
}

// The view's failure path: the batch ends, the view is usable again.
int FailBatch() {
  EndTransferBatch();
  EnableView();
  return 0;
}

void FillImageInfo(const BITMAPINFOHEADER& header) {
  gImageInfo.xResolution = kResolution;
  gImageInfo.yResolution = kResolution;
  gImageInfo.width = header.biWidth;
  gImageInfo.length = header.biHeight;
  gImageInfo.bitsPerPixel = 24;
  gImageInfo.bytesPerRow = static_cast<int32_t>(RowBytes24(static_cast<uint32_t>(header.biWidth)));
  gImageInfo.compression = 0;
}

}  // namespace

void EndTransferBatch() {
  gPanel.reset();
  gTransferQueue.clear();
  gBatch = false;
  gPosition = 0;
  gStarted = 0;
}
bool BatchRunning() { return gBatch; }
CStatusPanel* StatusPanel() { return gPanel.get(); }
int32_t RowsDelivered() { return gRowsDelivered; }
void AddRowsDelivered(int32_t rows) { gRowsDelivered += rows; }

void ShowStringMessage(UINT stringId) {
  const std::string text = LoadText(stringId);
  MessageBoxA(nullptr, text.c_str(), nullptr, MB_OK);
}

int AllocTransferBuffers(uint32_t bytes) {
  // A picture the data source never took is let go before the next one takes its place.
  FreeTransferBuffers();
  for (TransferBlock& block : gBlocks) {
    block.handle = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, bytes);
    block.address = block.handle != nullptr ? static_cast<uint8_t*>(GlobalLock(block.handle)) : nullptr;
    if (block.address == nullptr) {
      FreeTransferBuffers();
      return 0;
    }
  }
  return 1;
}

void FreeTransferBuffers() {
  for (TransferBlock& block : gBlocks) {
    if (block.handle != nullptr) {
      if (block.address != nullptr) GlobalUnlock(block.handle);
      GlobalFree(block.handle);
    }
    block = TransferBlock{};
  }
  delete[] gZoomBuffer;
  gZoomBuffer = nullptr;
  gImageInfo.rows = nullptr;
  gReadRow = nullptr;
}

int TransferNextImage(HWND parent) {
  auto header = std::make_unique<BITMAPINFOHEADER>();
  if (!gBatch) {
    gPosition = 0;
    if (gTransferQueue.empty()) {
      EnableView();
      ShowStringMessage(IDS_SELECT_PICTURE);
      return 0;
    }
    gPanel.reset();
    gPanel = std::make_unique<CStatusPanel>(parent);
    if (gPanel->Create()) {
      gPanel->SetRange(0, static_cast<int>(gTransferQueue.size()));
      gTitleEnd = gPanel->DrawTitle(IDS_TRANSFERRING);
    }
  }
  *header = BITMAPINFOHEADER{};
  header->biSize = sizeof(BITMAPINFOHEADER);
  header->biPlanes = 1;
  header->biBitCount = 24;
  header->biCompression = BI_RGB;
  header->biXPelsPerMeter = kPelsPerMetre;
  header->biYPelsPerMeter = kPelsPerMetre;

  const int32_t index = gTransferQueue[gPosition];
  uint8_t* pixels = nullptr;
  if (index < 0 || static_cast<size_t>(index) >= gObjectIdList.size() ||
      !ReadAndDecodePicture(gObjectIdList[static_cast<size_t>(index)], &pixels)) {
    return FailBatch();
  }
  std::unique_ptr<uint8_t[]> decoded(pixels);

  if (gPanel != nullptr) gPanel->SetPos(gStarted);
  ++gStarted;
  if (gPanel != nullptr) {
    gPanel->DrawCount(gTitleEnd.x, gTitleEnd.y, static_cast<int>(gTransferQueue.size()), gStarted);
  }

  const uint32_t width = static_cast<uint32_t>(gPictureWidth), height = static_cast<uint32_t>(gPictureHeight);
  const uint32_t bytesPerRow = RowBytes24(width);
  header->biWidth = static_cast<LONG>(width);
  header->biHeight = static_cast<LONG>(height);
  if (uint64_t{bytesPerRow} * height > 0x7FFFFFFFu || !AllocTransferBuffers(bytesPerRow * height)) {
    return FailBatch();  // no rows to publish: the batch ends as for a picture that cannot be read
  }
  // Top-down R, G, B rows become bottom-up B, G, R rows.
  uint8_t* rows = gBlocks[0].address;
  for (uint32_t i = 0; i < height; ++i) {
    const uint8_t* from = decoded.get() + size_t{i} * width * 3;
    uint8_t* to = rows + size_t{height - 1 - i} * bytesPerRow;
    for (uint32_t x = 0; x < width; ++x) {
      to[3 * x] = from[3 * x + 2];
      to[3 * x + 1] = from[3 * x + 1];
      to[3 * x + 2] = from[3 * x];
    }
  }
  decoded.reset();

  ++gPosition;
  if (gPosition >= gTransferQueue.size() || (gPanel != nullptr && gPanel->Aborted())) {
    EndTransferBatch();
  } else {
    gBatch = true;
  }
  PublishCurrentImage(header.get());
  return 1;
}

void PublishCurrentImage(BITMAPINFOHEADER* header) {
  gRowsDelivered = 0;
  gReadRow = nullptr;
  FillImageInfo(*header);
  gImageInfo.rows = gBlocks[0].address;
  if (gDigitalZoom && SetupDigitalZoom(&gImageInfo)) {
    const int32_t widthBefore = gImageInfo.width;
    header->biWidth *= 2;
    header->biHeight *= 2;
    FillImageInfo(*header);
    // The zoom of a 352-wide picture writes 480 rows of 1920 bytes, which a short picture's doubled size may not
    // hold: the buffer takes whichever is larger.
    size_t bytes = size_t(gImageInfo.bytesPerRow) * size_t(gImageInfo.length);
    if (widthBefore == 352) bytes = std::max<size_t>(bytes, 1920u * 480u);
    gZoomBuffer = new (std::nothrow) uint8_t[bytes]();
    if (gZoomBuffer != nullptr) {
      RunDigitalZoom(&gImageInfo, gBlocks[0].address, gZoomBuffer);
      gImageInfo.rows = gZoomBuffer;
      if (widthBefore == 352) {
        gImageInfo.width = 640;
        gImageInfo.length = 480;
        gImageInfo.bytesPerRow = 1920;
      }
    } else {
      // No room for the zoomed picture: it goes out at its own size.
      header->biWidth /= 2;
      header->biHeight /= 2;
      FillImageInfo(*header);
    }
    FreeResampler();
  }
  gImageInfo.pixelType = 2;
  if (gFirstPicture) {
    gFirstPicture = false;
    NotifySource(MNOTIFY_XFERREADY);
  }
}

int32_t CopyBufferRows(uint8_t* dest, int32_t maxRows) {
  if (gImageInfo.rows == nullptr || maxRows <= 0) return 0;
  const int32_t bytesPerRow = gImageInfo.bytesPerRow;
  if (gRowsDelivered == 0 || gReadRow == nullptr) {
    gReadRow = gImageInfo.rows + size_t(gImageInfo.length - 1) * size_t(bytesPerRow);
  }
  const int32_t remaining = gImageInfo.length - gRowsDelivered;
  const int32_t n = maxRows < remaining ? maxRows : remaining;
  const int32_t pixels = gImageInfo.width;
  for (int32_t row = 0; row < n; ++row) {
    std::memcpy(dest, gReadRow, size_t(bytesPerRow));
    for (int32_t x = 0; x < pixels; ++x) {
      dest[3 * x] = gReadRow[3 * x + 2];
      dest[3 * x + 2] = gReadRow[3 * x];
    }
    gReadRow -= bytesPerRow;
    dest += bytesPerRow;
  }
  return n < 0 ? 0 : n;
}
