// Reading one camera object in blocks, decoding its JPEG and scaling the picture.
#include "picture_reader.h"

#include "library_binding.h"
#include "progress_dialogs.h"

#include <ijl15.h>

#include <cstdlib>
#include <cstring>
#include <new>

// Fetches a camera object in blocks, decodes it as JPEG and enlarges it by a quarter.
// ReadAndDecodePicture runs the chain: ReadCameraObject asks for the size and fills a buffer,
// DecodeJpegIjl unpacks it through a library loaded for that call, and ScalePicture makes the
// final pixels. The steps return 1 or 0 and pass buffers made with new[] to their caller. The
// camera calls share gCameraHandle, which must be open first, and the picture's size is left in
// the two globals.
QDCI_HANDLE gCameraHandle = nullptr;
int32_t gPictureWidth = 0;
int32_t gPictureHeight = 0;

namespace {

constexpr uint32_t kPropertyFormat = 1;
constexpr uint32_t kPropertySize = 3;
constexpr float kScaleFactor = 1.25f;

struct ObjectFormatKind {
  uint16_t format;
  int kind;
};
constexpr ObjectFormatKind kKinds[] = {
    {0xF000, kKindNone}, {0xFFFF, kKindNone}, {0x3001, kKindFolder},
    {0x3801, kKindPicture}, {0x3008, kKindSound}, {0x300A, kKindMovie},
};

}  // namespace

// Returns 0 both for an empty object and for a failed query; ReadCameraObject treats either as
// nothing to read. A stream that was read is freed whether or not the property could be fetched.
uint32_t GetObjectSize(uint32_t objectId) {
  QDCI_PROPERTY_STREAM* stream = nullptr;
  uint32_t size = 0;
  if (Camera_PropertyStreamRead(gCameraHandle, objectId, &stream) != QDCI_STATUS_SUCCESS) return 0;
  if (Camera_PropertyGet(gCameraHandle, stream, &PROPSETID_OBJECT, kPropertySize, 4, &size) !=
      QDCI_STATUS_SUCCESS) {
    size = 0;
  }
  Camera_PropertyStreamFree(gCameraHandle, stream);
  return size;
}

// A failed query and a format that is not in kKinds both give kKindOther, so callers cannot tell
// them apart.
int GetObjectKind(uint32_t objectId) {
  QDCI_PROPERTY_STREAM* stream = nullptr;
  if (Camera_PropertyStreamRead(gCameraHandle, objectId, &stream) != QDCI_STATUS_SUCCESS) return kKindOther;
  uint16_t format = 0;
  const uint32_t status = Camera_PropertyGet(gCameraHandle, stream, &PROPSETID_OBJECT, kPropertyFormat, 2, &format);
  Camera_PropertyStreamFree(gCameraHandle, stream);
  if (status != QDCI_STATUS_SUCCESS) return kKindOther;
  for (const ObjectFormatKind& entry : kKinds) {
    if (entry.format == format) return entry.kind;
  }
  return kKindOther;
}

int ReadCameraObject(uint8_t** data, uint32_t* size, uint32_t objectId, int showDialog) {
  *data = nullptr;
  *size = 0;
  const uint32_t total = GetObjectSize(objectId);
  if (total == 0) return 0;

  CUploadDialog dialog(nullptr);
  // The shift counts whole units of 8192 bytes: an object of 100000 bytes gives 12.
  const bool shown = showDialog != 0 && dialog.Create(static_cast<int>(total >> 13), "Uploading...", nullptr);
  HWND dialogWindow = shown ? dialog.GetSafeHwnd() : nullptr;

  auto* buffer = new (std::nothrow) uint8_t[total]();  // zeroed: a camera that ends early leaves no stale bytes
  bool ok = buffer != nullptr;
  if (ok) {
    uint32_t got = 0;
    uint32_t status = Camera_ReadFirstBlock(gCameraHandle, objectId, buffer, kObjectBlockSize, &got, 0);
    // The camera library never reports more than it was asked for; a count beyond the room is a failure.
    uint32_t done = got <= kObjectBlockSize && got <= total ? got : 0;
    if (status == QDCI_STATUS_SUCCESS) {
      // Success on the first block means the object is already complete, so the count must equal
      // the announced size exactly.
      ok = got == total;
    } else if (status != QDCI_STATUS_MORE_DATA || done != got) {
      ok = false;
    }
    while (ok && status == QDCI_STATUS_MORE_DATA) {
      if (done >= total) {  // more data than the property stream announced: there is no room for it
        ok = false;
        break;
      }
      // The last request is cut to the bytes still missing, so the block cannot run past the end
      // of the buffer.
      const uint32_t length = total - done < kObjectBlockSize ? total - done : kObjectBlockSize;
      uint32_t running = done;
      status = Camera_ReadNextBlock(gCameraHandle, buffer + done, length, &got, &running, 0);
      // The count is checked before it is added to done, which keeps done from passing total.
      if ((status != QDCI_STATUS_MORE_DATA && status != QDCI_STATUS_SUCCESS) || got > length) {
        ok = false;
        break;
      }
      if (shown) dialog.StepIt();
      done += got;
      if (shown) {
        UpdateWindow(dialogWindow);
        // The transfer occupies the window's thread, so the dialog can repaint and take a cancel
        // click only if its messages are handled here. A cancel ends the loop as a failure, even
        // after the last block.
        PumpMessages(dialogWindow);
        if (!dialog.ShouldContinue()) ok = false;
      }
    }
  }
  if (shown) dialog.Hide();
  if (ok) {
    *data = buffer;
    *size = total;
  } else {
    // A transfer that did not come to its end is ended in the camera library (one that did answers that none
    // is running, which is ignored).
    Camera_CancelBlockTransfer(gCameraHandle);
    delete[] buffer;
  }
  return ok ? 1 : 0;
}

// Calls the JPEG library in two passes: the first reads only the header, which gives the sizes for
// the buffer, and the second decodes into it. On success the caller owns the pixels; on failure
// the pointer is null.
int DecodeJpegIjl(HMODULE ijl, const uint8_t* data, uint32_t size, uint8_t** pixels, int* width, int* height,
                  int* channels, int bottomUpBgr) {
  *pixels = nullptr;
  if (ijl == nullptr) return 0;
  auto init = reinterpret_cast<IJL_INIT_PROC>(GetProcAddress(ijl, "ijlInit"));
  auto read = reinterpret_cast<IJL_READ_PROC>(GetProcAddress(ijl, "ijlRead"));
  auto release = reinterpret_cast<IJL_FREE_PROC>(GetProcAddress(ijl, "ijlFree"));
  if (init == nullptr || read == nullptr || release == nullptr) return 0;

  JPEG_CORE_PROPERTIES props;
  std::memset(&props, 0, sizeof props);
  uint8_t* buffer = nullptr;
  bool ok = init(&props) == IJL_OK;
  if (ok) {
    props.JPGFile = nullptr;
    props.JPGBytes = data;
    props.JPGSizeBytes = size;
    ok = read(&props, IJL_JBUFF_READPARAMS) == IJL_OK;
  }
  uint32_t outChannels = 0;
  if (ok) {
    const IJL_COLOR order = bottomUpBgr != 0 ? IJL_BGR : IJL_RGB;
    // A grey JPEG is expanded to three channels, so it can go through ScalePicture like a colour
    // one. Channel counts other than 1 and 3 are decoded unconverted, and ScalePicture later
    // refuses them.
    if (props.JPGChannels == 1) {
      props.JPGColor = IJL_G;
      props.DIBColor = order;
      outChannels = 3;
    } else if (props.JPGChannels == 3) {
      props.JPGColor = IJL_YCBCR;
      props.DIBColor = order;
      outChannels = 3;
    } else {
      props.JPGColor = IJL_OTHER;
      props.DIBColor = IJL_OTHER;
      outChannels = props.JPGChannels;
    }
    // The sizes come from the JPEG's header: refuse a picture whose byte count does not fit in 32 bits.
    const uint64_t bytes = uint64_t{props.JPGWidth} * props.JPGHeight * outChannels;
    // An empty picture is refused here, and the height must fit a signed 32-bit number because it
    // may be negated below.
    ok = bytes > 0 && bytes <= 0xFFFFFFFFu && props.JPGHeight <= 0x7FFFFFFFu;
    if (ok) buffer = new (std::nothrow) uint8_t[bytes];
    ok = ok && buffer != nullptr;
  }
  if (ok) {
    props.DIBBytes = buffer;
    props.DIBWidth = props.JPGWidth;
    // A negative height tells the JPEG library to store the bottom row first.
    props.DIBHeight = bottomUpBgr != 0 ? -static_cast<int32_t>(props.JPGHeight) : static_cast<int32_t>(props.JPGHeight);
    // Rows are packed without padding: 5 pixels of three channels take 15 bytes. ScalePicture
    // depends on this when it gives the source size as width x height x 3.
    props.DIBPadBytes = 0;
    props.DIBChannels = outChannels;
    ok = read(&props, IJL_JBUFF_READWHOLEIMAGE) == IJL_OK;
  }
  if (!ok) {
    delete[] buffer;
    buffer = nullptr;
  }
  release(&props);
  *width = static_cast<int>(props.DIBWidth);
  *height = std::abs(props.DIBHeight);
  *channels = static_cast<int>(props.DIBChannels);
  *pixels = buffer;
  return ok ? 1 : 0;
}

int ScalePicture(const uint8_t* source, int width, int height, int channels, uint8_t** pixels, int* newWidth,
                 int* newHeight) {
  *pixels = nullptr;
  if (channels != 3 || width <= 0 || height <= 0) return 0;
  // Fractions are dropped: 1600 x 1200 becomes 2000 x 1500, and a width of 101 becomes 126.
  const int scaledWidth = static_cast<int>(static_cast<float>(width) * kScaleFactor);
  const int scaledHeight = static_cast<int>(static_cast<float>(height) * kScaleFactor);
  const uint64_t bytes = uint64_t(scaledWidth) * uint64_t(scaledHeight) * 3;
  if (bytes > 0xFFFFFFFFu) return 0;
  auto* buffer = new (std::nothrow) uint8_t[bytes];
  if (buffer == nullptr) return 0;
  bool ok = false;
  // There is no fallback to the unscaled picture: without the scaler library, or when one of its
  // calls fails, the buffer is freed and the result is 0.
  if (ScalerLibraryLoaded()) {
    QDCSCALE_HANDLE scaler = nullptr;
    if (Scaler_HandleOpen(&scaler, width, height, scaledWidth, scaledHeight) == QDCSCALE_OK) {
      if (Scaler_Process(&scaler, source, uint32_t(width) * uint32_t(height) * 3, buffer,
                         static_cast<uint32_t>(bytes)) == QDCSCALE_OK) {
        ok = true;
      }
      Scaler_HandleClose(&scaler);
    }
  }
  if (!ok) {
    delete[] buffer;
    return 0;
  }
  *pixels = buffer;
  *newWidth = scaledWidth;
  *newHeight = scaledHeight;
  return 1;
}

int ReadAndDecodePicture(uint32_t objectId, uint8_t** pixels) {
  *pixels = nullptr;
  uint8_t* data = nullptr;
  uint32_t size = 0;
  if (!ReadCameraObject(&data, &size, objectId, 1)) return 0;
  HMODULE ijl = LoadLibraryBesideUs("ijl15");
  if (ijl == nullptr) {
    delete[] data;
    return 0;
  }
  uint8_t* decoded = nullptr;
  int width = 0, height = 0, channels = 0;
  int result = DecodeJpegIjl(ijl, data, size, &decoded, &width, &height, &channels, 0);
  if (result) {
    // The decoded size is stored first and replaced once scaling succeeds. If scaling fails, the
    // globals keep the decoded size although no pixels are returned.
    gPictureWidth = width;
    gPictureHeight = height;
    int scaledWidth = 0, scaledHeight = 0;
    result = ScalePicture(decoded, width, height, channels, pixels, &scaledWidth, &scaledHeight);
    if (result) {
      gPictureWidth = scaledWidth;
      gPictureHeight = scaledHeight;
    }
  }
  // The library can go now because the decoder's entry points are no longer used. The scaled
  // picture has its own buffer, so both the JPEG bytes and the decoded pixels are freed on success
  // and failure alike.
  FreeLibrary(ijl);
  delete[] data;
  delete[] decoded;
  return result;
}
