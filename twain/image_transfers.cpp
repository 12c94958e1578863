// The data source's image operations: the description of the picture that is ready, the image layout, the native,
// memory and file transfers and the 8-bit palette, each forwarded to the acquisition library with its result turned
// into TWAIN return codes, condition codes and state changes.
#include "capability_containers.h"
#include "data_source.h"

#include <win32/global_memory.h>

#include <algorithm>

namespace {

bool InStates(TW_UINT16 low, TW_UINT16 high) { return Source().state >= low && Source().state <= high; }

// A native or memory transfer's result: success and done move on to state 7.
TW_UINT16 TransferResult(int result) {
  switch (result) {
    case MRESULT_SUCCESS:
      Source().state = kStateTransferring;
      return TWRC_SUCCESS;
    case MRESULT_XFERDONE:
      Source().state = kStateTransferring;
      return TWRC_XFERDONE;
    case MRESULT_FAILURE: return Refuse(TWCC_OPERATIONERROR);
    case MRESULT_CANCEL: return TWRC_CANCEL;
    default: return Refuse(TWCC_BADPROTOCOL);
  }
}

TW_FIX32 ResolutionOf(int32_t dotsPerInch) {
  TW_FIX32 value{static_cast<TW_INT16>(dotsPerInch & 0xFFFF), 0};
  ResolutionToUnits(&value);
  return value;
}

TW_UINT16 ImageInfo(pTW_IMAGEINFO info) {
  MImageInfo& image = Source().image;
  Acquisition().GetImageInfo(&image);
  info->XResolution = ResolutionOf(image.xResolution);
  info->YResolution = ResolutionOf(image.yResolution);
  info->ImageWidth = image.width;
  info->ImageLength = image.length;
  for (TW_INT16& bits : info->BitsPerSample) bits = 0;
  if (image.bitsPerPixel == 24) {
    info->SamplesPerPixel = 3;
    info->BitsPerSample[0] = info->BitsPerSample[1] = info->BitsPerSample[2] = 8;
  } else {
    info->SamplesPerPixel = 1;
    info->BitsPerSample[0] = static_cast<TW_INT16>(image.bitsPerPixel);
  }
  info->BitsPerPixel = static_cast<TW_INT16>(image.bitsPerPixel);
  info->Planar = FALSE;
  info->PixelType = static_cast<TW_INT16>(image.pixelType);
  info->Compression = static_cast<TW_UINT16>(image.compression);
  return TWRC_SUCCESS;
}

TW_UINT16 ImageLayout(TW_UINT16 message, pTW_IMAGELAYOUT layout) {
  uint16_t frame[4] = {0, 0, 0, 0};  // left, top, right, bottom in pixels
  int16_t* const pixels = reinterpret_cast<int16_t*>(frame);  // as the library reads and writes them
  AcquisitionLibrary& library = Acquisition();
  switch (message) {
    case MSG_GET:
    case MSG_GETCURRENT:
    case MSG_GETDEFAULT:
      if (!InStates(kStateOpen, kStateXferReady)) return Refuse(TWCC_SEQERROR);
      layout->DocumentNumber = layout->PageNumber = layout->FrameNumber = 1;
      library.ScanFrame(pixels, message == MSG_GETDEFAULT ? MFRAME_GETDEFAULT : MFRAME_GET);
      layout->Frame = FrameFromPixels(frame[0], frame[1], frame[2], frame[3]);
      return TWRC_SUCCESS;
    case MSG_SET:
      if (Source().state != kStateOpen) return Refuse(TWCC_SEQERROR);
      FrameToPixels(layout->Frame, &frame[0], &frame[1], &frame[2], &frame[3]);
      if (library.ScanFrame(pixels, MFRAME_SET) != 0) return Refuse(TWCC_BADVALUE);
      return TWRC_SUCCESS;
    case MSG_RESET:
      if (Source().state != kStateOpen) return Refuse(TWCC_SEQERROR);
      library.ScanFrame(pixels, MFRAME_RESET);
      return TWRC_SUCCESS;
    default:
      return Refuse(TWCC_BADPROTOCOL);
  }
}

// Rows from the top of the picture into the application's memory, as many whole rows as it holds.
TW_UINT16 MemoryTransfer(pTW_IMAGEMEMXFER transfer) {
  TW_MEMORY& memory = transfer->Memory;
  const bool byHandle = (memory.Flags & TWMF_HANDLE) != 0;
  void* destination = memory.TheMem;
  TW_UINT32 length = memory.Length;
  if (byHandle) {
    destination = GlobalLock(static_cast<HGLOBAL>(memory.TheMem));
    if (destination == nullptr) return Refuse(TWCC_BADVALUE);
    // Never more than the block holds, whatever length the application claims.
    length = static_cast<TW_UINT32>(std::min<SIZE_T>(length, GlobalSize(static_cast<HGLOBAL>(memory.TheMem))));
  }
  MBufferChunk chunk{0, 0, static_cast<uint8_t*>(destination)};
  const int result = Acquisition().GetBufferImage(&chunk, length);
  if (byHandle) GlobalUnlock(static_cast<HGLOBAL>(memory.TheMem));

  const TW_UINT16 answer = TransferResult(result);
  if (answer == TWRC_SUCCESS || answer == TWRC_XFERDONE) {
    const MImageInfo& image = Source().image;
    transfer->Compression = TWCP_NONE;
    transfer->BytesPerRow = static_cast<TW_UINT32>(image.bytesPerRow);
    transfer->Columns = static_cast<TW_UINT32>(image.width);
    transfer->Rows = static_cast<TW_UINT32>(chunk.rows);
    transfer->XOffset = 0;
    transfer->YOffset = static_cast<TW_UINT32>(chunk.yOffset);
    transfer->BytesWritten = transfer->BytesPerRow * transfer->Rows;
  }
  return answer;
}

// The file transfer's success is the whole picture: it answers done.
TW_UINT16 FileTransfer() {
  const int result = Acquisition().GetFile();
  return TransferResult(result == MRESULT_SUCCESS ? MRESULT_XFERDONE : result);
}

}  // namespace

TW_UINT16 ImageEntry(TW_UINT16 dat, TW_UINT16 message, TW_MEMREF data) {
  AcquisitionLibrary& library = Acquisition();
  switch (dat) {
    case DAT_IMAGEINFO:
      if (message != MSG_GET) return Refuse(TWCC_BADPROTOCOL);
      if (!InStates(kStateXferReady, kStateTransferring)) return Refuse(TWCC_SEQERROR);
      return ImageInfo(static_cast<pTW_IMAGEINFO>(data));
    case DAT_IMAGELAYOUT:
      return ImageLayout(message, static_cast<pTW_IMAGELAYOUT>(data));
    case DAT_IMAGEMEMXFER:
      if (message != MSG_GET) return Refuse(TWCC_BADPROTOCOL);
      if (!InStates(kStateXferReady, kStateTransferring)) return Refuse(TWCC_SEQERROR);
      return MemoryTransfer(static_cast<pTW_IMAGEMEMXFER>(data));
    case DAT_IMAGENATIVEXFER:
      if (message != MSG_GET) return Refuse(TWCC_BADPROTOCOL);
      if (Source().state != kStateXferReady) return Refuse(TWCC_SEQERROR);
      return TransferResult(library.GetDIBHandle(static_cast<void**>(data)));
    case DAT_IMAGEFILEXFER:
      if (message != MSG_GET) return Refuse(TWCC_BADPROTOCOL);
      if (Source().state != kStateXferReady) return Refuse(TWCC_SEQERROR);
      return FileTransfer();
    case DAT_PALETTE8:
      if (message != MSG_GET && message != MSG_GETDEFAULT) return Refuse(TWCC_BADPROTOCOL);
      if (!InStates(kStateOpen, kStateTransferring)) return Refuse(TWCC_SEQERROR);
      return library.GetPalette8(data) == 0 ? TWRC_SUCCESS : Refuse(TWCC_BADPROTOCOL);
    default:
      return Refuse(TWCC_BADPROTOCOL);
  }
}
