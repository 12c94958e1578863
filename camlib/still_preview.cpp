// Previews of the still-camera interface: a picture read whole, decoded by the JPEG library into a bottom-up
// 24-bit picture of the size its header gives (refused when the camera's description says another), and scaled
// to 80 x 60 behind a 40-byte bitmap header. User mode.
#include "still_camera.h"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Matches std::free to the std::malloc and std::calloc used here, so the early returns of
// QDCI_ReadPreview release their buffers.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using Bytes = std::unique_ptr<uint8_t, FreeDeleter>;

// Decodes the JPEG into a new bottom-up BGR picture of width x height; QDCI_STATUS_DECODE_FAILED when it cannot,
// or when its header gives another size.
uint32_t Decode(QDCI_HANDLE handle, const uint8_t* jpeg, uint32_t size, uint32_t width, uint32_t height,
                Bytes* picture) {
  JPEG_CORE_PROPERTIES props;
  std::memset(&props, 0, sizeof props);
  // A failed init returns without ijlFree; every later path runs through the ijlFree at the end.
  if (handle->ijlInit(&props) != IJL_OK) return QDCI_STATUS_DECODE_FAILED;
  uint32_t status = QDCI_STATUS_DECODE_FAILED;
  props.JPGFile = nullptr;
  props.JPGBytes = jpeg;
  props.JPGSizeBytes = size;
  // The header is read first, so a wrong size is refused before memory is taken for it. The height
  // limit keeps the negation below within int32_t.
  if (handle->ijlRead(&props, IJL_JBUFF_READPARAMS) == IJL_OK && props.JPGWidth == width &&
      props.JPGHeight == height && props.JPGHeight <= 0x7FFFFFFFu) {
    // 64-bit arithmetic keeps a huge size from wrapping: 65536 x 65536 x 3 is 12,884,901,888, over
    // the limit, so nothing is allocated and the status stays QDCI_STATUS_DECODE_FAILED.
    const uint64_t bytes = uint64_t(width) * height * 3;
    if (bytes != 0 && bytes <= 0xFFFFFFFFu) picture->reset(static_cast<uint8_t*>(std::malloc(bytes)));
    if (*picture) {
      props.JPGColor = IJL_YCBCR;
      props.DIBColor = IJL_BGR;
      props.DIBChannels = 3;
      props.DIBWidth = props.JPGWidth;
      // A negative height asks the library for bottom-up rows; with no pad bytes a row is exactly
      // width * 3 bytes, as allocated.
      props.DIBHeight = -static_cast<int32_t>(props.JPGHeight);
      props.DIBPadBytes = 0;
      props.DIBBytes = picture->get();
      if (handle->ijlRead(&props, IJL_JBUFF_READWHOLEIMAGE) == IJL_OK) status = QDCI_STATUS_SUCCESS;
    } else if (bytes != 0 && bytes <= 0xFFFFFFFFu) {
      status = QDCI_STATUS_ALLOC_FAILED;
    }
  }
  handle->ijlFree(&props);
  if (status != QDCI_STATUS_SUCCESS) picture->reset();
  return status;
}

}  // namespace

QDCLIB_EXPORT uint32_t QDCLIB_API QDCI_ReadPreview(QDCI_HANDLE handle, uint32_t id, void* buffer, uint32_t length,
                                                   uint32_t) {
  if (!QdciIsObjectId(id) || length == 0 || buffer == nullptr) return QDCI_STATUS_BAD_PARAMETER;
  HandleCall call(handle);
  if (call.connected() != QDCI_STATUS_SUCCESS) return call.connected();
  // Declared after `call`, so it is destroyed first: the session lock goes back while the call
  // lock is still held.
  TemporaryLock lock(handle);
  if (lock.status() != QDCI_STATUS_SUCCESS) return lock.status();

  PtpDataset info;
  uint32_t status = Still_ReadObjectInfo(handle, id, &info);
  if (status != QDCI_STATUS_SUCCESS) return status;
  // The offsets read here end at byte 34 (30 + 4), within the 42 bytes Still_ReadObjectInfo
  // guarantees.
  if (ReadLe16(info.data + 4) != QDCI_FORMAT_EXIF_JPEG) return QDCI_STATUS_NO_PREVIEW;
  if (handle->scaler == nullptr || handle->jpeg == nullptr) return QDCI_STATUS_DLL_LOAD_ERROR;

  const uint32_t size = ReadLe32(info.data + 8);
  const uint32_t width = ReadLe32(info.data + 26), height = ReadLe32(info.data + 30);
  if (size == 0) return QDCI_STATUS_DECODE_FAILED;
  Bytes jpeg(static_cast<uint8_t*>(std::malloc(size)));
  if (!jpeg) return QDCI_STATUS_ALLOC_FAILED;
  status = Ptp_GetObject(handle->ptp, handle->transaction, id, jpeg.get(), size, nullptr);
  if (status != QDCI_STATUS_SUCCESS) return status;

  Bytes picture;
  status = Decode(handle, jpeg.get(), size, width, height, &picture);
  if (status != QDCI_STATUS_SUCCESS) return status;

  // The preview is built in a private zeroed block, so a failure leaves the caller's buffer
  // untouched.
  Bytes preview(static_cast<uint8_t*>(std::calloc(1, QDCI_PREVIEW_SIZE)));
  if (!preview) return QDCI_STATUS_ALLOC_FAILED;
  QdciBitmapInfoHeader header{};
  header.biSize = QDCI_PREVIEW_HEADER_SIZE;
  header.biWidth = QDCI_PREVIEW_WIDTH;
  header.biHeight = QDCI_PREVIEW_HEIGHT;
  header.biPlanes = 1;
  header.biBitCount = 24;
  header.biSizeImage = QDCI_PREVIEW_PIXEL_BYTES;
  std::memcpy(preview.get(), &header, sizeof header);

  QDCSCALE_HANDLE scaler = nullptr;
  int32_t scaled = Scaler_HandleOpen(&scaler, static_cast<int32_t>(width), static_cast<int32_t>(height),
                                     QDCI_PREVIEW_WIDTH, QDCI_PREVIEW_HEIGHT);
  if (scaled == 0) {
    // The 32-bit product cannot wrap: Decode succeeded, so width * height * 3 is at most
    // 0xFFFFFFFF.
    scaled = Scaler_Process(&scaler, picture.get(), width * height * 3, preview.get() + QDCI_PREVIEW_HEADER_SIZE,
                            QDCI_PREVIEW_PIXEL_BYTES);
    Scaler_HandleClose(&scaler);
  }
  if (scaled != 0) return QDCI_STATUS_SCALE_FAILED;
  // A short buffer gets the first `length` bytes and still succeeds; in a longer one the rest is
  // left as it was.
  std::memcpy(buffer, preview.get(), length < QDCI_PREVIEW_SIZE ? length : QDCI_PREVIEW_SIZE);
  return QDCI_STATUS_SUCCESS;
}
