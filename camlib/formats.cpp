// Format negotiation of a channel: the format list, the camera format for an output format, format changes and
// camera switches on an open channel, and the DVM_FORMAT message. User mode, the application's threads.
#include "formats.h"

#include <qdc518/properties.h>

#include <cstring>

#include "mjpeg_decoder.h"
#include "video_property.h"

namespace {

// The bitmap header the format message reads and writes (40 bytes, as the platform lays it out).
constexpr uint32_t kBitmapHeaderSize = 40;
constexpr uint32_t kAtWidth = 4, kAtHeight = 8, kAtPlanes = 12, kAtBitCount = 14, kAtCompression = 16,
                   kAtSizeImage = 20;

// The camera's capture sizes: ids 16 to 30, largest first.
constexpr uint32_t kFirstCaptureSizeId = H4_PROPERTY_NATIVE_SIZE_0;
constexpr uint32_t kLastCaptureSizeId = 30;
constexpr uint32_t kCaptureSizeIds = kLastCaptureSizeId - kFirstCaptureSizeId + 1;

bool IsRgb24(const VideoFormatRecord& f) { return f.Compression == kCompressionRgb && f.BitCount == 24; }

bool SameFormat(const VideoFormatRecord& a, const VideoFormatRecord& b) {
  return a.Width == b.Width && a.Height == b.Height && a.BitCount == b.BitCount && a.Compression == b.Compression &&
         a.ImageSize == b.ImageSize && a.FramePeriod == b.FramePeriod;
}

// Sizes compare by width first, then height.
bool Smaller(const uint32_t* s, uint32_t w, uint32_t h) { return s[0] < w || (s[0] == w && s[1] < h); }
bool Larger(const uint32_t* s, uint32_t w, uint32_t h) { return s[0] > w || (s[0] == w && s[1] > h); }

bool Fits(uint32_t value, uint16_t minimum, uint16_t maximum, uint16_t step) {
  return minimum <= value && value <= maximum && (step == 0 || value % step == 0);
}

uint32_t GetU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
void PutU32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }
void PutU16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, sizeof v); }

// The camera's full-field choice for a 24-bit output: the size it captures at, when the camera says so.
void ApplyCaptureSize(VfwStreamClient* client, VideoFormatRecord* format) {
  uint32_t camera = 0;
  if (VfwClient_GetPnPId(client, &camera, nullptr, nullptr) != 0) return;
  QDCPI_HANDLE properties = nullptr;
  if (QDCPI_HandleOpen(camera, &properties) != QDCPI_STATUS_SUCCESS) return;
  uint8_t mode = 0;
  if (QDCPI_PropertyGet(properties, &PROPSETID_H4VFW_PROPERTY_SET, H4VFW_PROPERTY_VFFOV_CONTROL, 1, &mode) ==
      QDCPI_STATUS_SUCCESS) {
    uint32_t sizes[kCaptureSizeIds][2];
    uint32_t count = 0;
    for (uint32_t id = kFirstCaptureSizeId; id <= kLastCaptureSizeId; ++id) {
      if (QDCPI_PropertyGet(properties, &PROPSETID_H4_PROPERTY_SET, id, sizeof sizes[count], sizes[count]) ==
          QDCPI_STATUS_SUCCESS)
        ++count;
    }
    uint32_t width = 0, height = 0;
    if (Format_PickCaptureSize(mode, sizes, count, format->Width, format->Height, &width, &height)) {
      format->Width = static_cast<uint16_t>(width);
      format->Height = static_cast<uint16_t>(height);
      format->ImageSize = width * height * 3;
    }
  }
  QDCPI_HandleClose(&properties);
}

}  // namespace

uint32_t Format_ImageSize(uint32_t compression, uint32_t bitCount, uint32_t width, uint32_t height) {
  const uint64_t pixels = uint64_t{width} * height;
  uint64_t size;
  if (compression == kFourccQdcx) {
    size = bitCount * pixels / 8 + 1024;
  } else if (compression == kFourccMjpg) {
    size = 2 * pixels + 608;
  } else {
    size = bitCount * pixels / 8;
  }
  return static_cast<uint32_t>(size);
}

uint8_t Format_Enumerate(VfwStreamClient* client, uint32_t* count, FormatRangeRecord* formats) {
  const uint32_t room = *count;
  uint32_t total = 0;
  const auto add = [&](const FormatRangeRecord& range) {
    if (total < room) formats[total] = range;
    ++total;
  };
  for (int pass = 0; pass < 2; ++pass) {
    uint32_t ranges = 1;  // known once the first reply is in
    for (uint32_t index = 0; index < ranges; ++index) {
      FormatRangeRecord range{};
      const uint8_t result = VfwClient_GetStreamInfo(client, static_cast<uint16_t>(index), &range);
      if (result != 0) return result;
      ranges = range.FormatCount;
      if (pass == 0) {
        FormatRangeRecord decoded;
        for (uint32_t n = 0; MjpgDec_EnumOutputFormat(&range, &decoded, n); ++n) add(decoded);
      } else {
        add(range);
      }
    }
  }
  *count = total;
  return 0;
}

int Format_FindRange(uint32_t count, const FormatRangeRecord* formats, const VideoFormatRecord* format,
                     uint32_t* index) {
  for (uint32_t i = 0; i < count; ++i) {
    const FormatRangeRecord& r = formats[i];
    if (r.DefaultFormat.Compression == format->Compression && r.DefaultFormat.BitCount == format->BitCount &&
        Fits(format->Width, r.MinWidth, r.MaxWidth, r.WidthStep) &&
        Fits(format->Height, r.MinHeight, r.MaxHeight, r.HeightStep)) {
      *index = i;
      return 1;
    }
  }
  return 0;
}

int Format_PickCaptureSize(uint8_t mode, const uint32_t (*sizes)[2], uint32_t sizeCount, uint32_t width,
                           uint32_t height, uint32_t* takenWidth, uint32_t* takenHeight) {
  const uint32_t* smaller = nullptr;
  const uint32_t* larger = nullptr;
  for (uint32_t k = 0; k < sizeCount; ++k) {
    const uint32_t* s = sizes[k];
    if (s[0] == width && s[1] == height) return 0;
    // The largest size cannot hold the request in one dimension: nothing to choose from.
    if (k == 0 && !Smaller(s, width, height) && (s[0] < width || s[1] < height)) return 0;
    if (Smaller(s, width, height)) {
      if (smaller == nullptr) {
        smaller = s;
        break;
      }
    } else if (Larger(s, width, height)) {
      larger = s;
    }
  }
  const uint32_t* taken = nullptr;
  if (mode == FULL_FIELD_SCALE_UP) taken = smaller != nullptr ? smaller : larger;
  if (mode == FULL_FIELD_SCALE_DOWN) taken = larger;
  if (taken == nullptr) return 0;
  *takenWidth = taken[0];
  *takenHeight = taken[1];
  return 1;
}

uint8_t Format_ChooseCameraFormat(VfwStreamClient* client, const VideoFormatRecord* output,
                                  VideoFormatRecord* camera) {
  VideoFormatRecord chosen = *output;
  if (IsRgb24(*output)) ApplyCaptureSize(client, &chosen);
  if (!MjpgDec_StreamFormat(&chosen, camera)) *camera = chosen;
  return 0;
}

int Format_FirstOfRange(const VideoFormatRecord* format, VideoFormatRecord* out, uint32_t n) {
  FormatRangeRecord range{};
  range.FormatCount = 1;
  range.WidthStep = range.HeightStep = 1;
  range.MinWidth = range.MaxWidth = format->Width;
  range.MinHeight = range.MaxHeight = format->Height;
  range.DefaultFormat = *format;
  FormatRangeRecord decoded;
  if (!MjpgDec_EnumOutputFormat(&range, &decoded, n)) return 0;
  *out = decoded.DefaultFormat;
  return 1;
}

int Format_Differs(VfwStreamClient* client, const VideoFormatRecord* currentOutput,
                   const VideoFormatRecord* currentCamera, const VideoFormatRecord* newOutput) {
  VideoFormatRecord camera;
  Format_ChooseCameraFormat(client, newOutput, &camera);
  return !SameFormat(camera, *currentCamera) || !SameFormat(*newOutput, *currentOutput) ? 1 : 0;
}

uint32_t Format_Apply(VfwStreamClient* client, FramePath* path, const VideoFormatRecord* newOutput,
                      VideoFormatRecord* cameraFormat, FrameReadRequest** request, uint32_t* cachedState) {
  uint32_t saved = VFW_STATE_STOP;
  if (cachedState != nullptr) {
    saved = *cachedState;
  } else if (VfwClient_GetState(client, &saved) != 0) {
    return DV_ERR_NONSPECIFIC;
  }
  VideoFormatRecord camera;
  Format_ChooseCameraFormat(client, newOutput, &camera);
  if (VfwClient_ProposeFormat(client, &camera) != 0) return DV_ERR_NOTSUPPORTED;
  if (!VfwClient_StepState(client, cachedState, VFW_STATE_STOP) || VfwClient_SetFormat(client, &camera) != 0)
    return DV_ERR_NONSPECIFIC;
  FramePath_Close(path);
  if (!FramePath_Open(client, path, newOutput, &camera)) return DV_ERR_NONSPECIFIC;
  if (*request != nullptr) {
    if (FrameRead_Free(*request) != 0) return DV_ERR_NONSPECIFIC;
    *request = nullptr;
  }
  if (FrameRead_Alloc(client, request, camera.ImageSize) != 0) return DV_ERR_NONSPECIFIC;
  if (!VfwClient_StepState(client, cachedState, saved)) return DV_ERR_NONSPECIFIC;
  *cameraFormat = camera;
  return DV_ERR_OK;
}

int Format_SwitchCamera(VfwStreamClient* client, uint32_t camera, FramePath* path, VideoFormatRecord* output,
                        VideoFormatRecord* cameraFormat, FrameReadRequest** request, uint32_t* cachedState) {
  VfwStreamClient other;
  VfwClient_Init(&other);
  if (VfwClient_OpenCamera(&other, camera, 0, 0, 0) == 0) return 0;
  VideoFormatRecord otherCamera{};
  FormatRangeRecord range{};
  if (!VfwClient_OpenStream(&other, 0, 1, &otherCamera, &range)) {
    VfwClient_Close(&other);
    return 0;
  }
  FramePath otherPath{};
  VideoFormatRecord otherOutput{};
  FrameReadRequest* otherRequest = nullptr;
  if (!Channel_BindFormat(&other, &range, &otherOutput, &otherPath, &otherCamera, &otherRequest)) {
    VfwClient_Close(&other);
    return 0;
  }

  VfwClient_Shutdown(client, cachedState);
  // A single-frame read of the old camera that is still outstanding stays allocated: the driver completes it
  // when the old handle goes, and nothing may free it before.
  FramePath_Free(path, request);
  *client = other;
  otherRequest->client = client;
  *path = otherPath;
  *request = otherRequest;
  *output = otherOutput;
  *cameraFormat = otherCamera;
  if (cachedState != nullptr && VfwClient_GetState(client, cachedState) != 0) *cachedState = VFW_STATE_STOP;
  return 1;
}

int Channel_BindFormat(VfwStreamClient* client, const FormatRangeRecord* range, VideoFormatRecord* output,
                       FramePath* path, const VideoFormatRecord* cameraFormat, FrameReadRequest** request) {
  if (FrameRead_Alloc(client, request, cameraFormat->ImageSize) == 0) {
    if (FramePath_Open(client, path, &range->DefaultFormat, cameraFormat)) {
      *output = range->DefaultFormat;
      return 1;
    }
    FramePath_Close(path);
    FrameRead_Free(*request);
    *request = nullptr;
  }
  VfwClient_StreamClose(client);
  VfwClient_Close(client);
  return 0;
}

uint32_t Format_ConfigureMessage(FormatChannel* channel, uint32_t flags, VIDEOCONFIGPARMS* params) {
  switch (flags) {
    case VIDEO_CONFIGURE_QUERYSIZE:
    case VIDEO_CONFIGURE_GET | VIDEO_CONFIGURE_QUERYSIZE:
      if (params == nullptr || params->lpdwReturn == nullptr) return DV_ERR_SIZEFIELD;
      *params->lpdwReturn = kBitmapHeaderSize;
      return DV_ERR_OK;
    case VIDEO_CONFIGURE_QUERY:
    case VIDEO_CONFIGURE_QUERY | VIDEO_CONFIGURE_SET:
    case VIDEO_CONFIGURE_QUERY | VIDEO_CONFIGURE_GET:
      return DV_ERR_OK;
    case VIDEO_CONFIGURE_SET: {
      if (channel->streamInitialised) return DV_ERR_STILLPLAYING;
      if (params == nullptr || params->lpData1 == nullptr || params->dwSize1 < kBitmapHeaderSize)
        return DV_ERR_SIZEFIELD;
      const auto* header = static_cast<const uint8_t*>(params->lpData1);
      VideoFormatRecord format{};
      format.Width = static_cast<uint16_t>(GetU32(header + kAtWidth));
      format.Height = static_cast<uint16_t>(GetU32(header + kAtHeight));
      format.BitCount = header[kAtBitCount];
      format.Compression = GetU32(header + kAtCompression);
      format.ImageSize = GetU32(header + kAtSizeImage);
      // An uncompressed bitmap may leave its size 0; the decoder needs the exact size of the format.
      if (format.ImageSize == 0)
        format.ImageSize = Format_ImageSize(format.Compression, format.BitCount, format.Width, format.Height);
      format.FramePeriod = channel->output->FramePeriod;
      if (Format_Differs(channel->client, channel->output, channel->camera, &format)) {
        const uint32_t error = Format_Apply(channel->client, channel->path, &format, channel->camera,
                                            channel->request, channel->cachedState);
        if (error != DV_ERR_OK) return error;
      }
      *channel->output = format;
      return DV_ERR_OK;
    }
    case VIDEO_CONFIGURE_GET:
    case VIDEO_CONFIGURE_GET | VIDEO_CONFIGURE_CURRENT: {
      if (params == nullptr || params->lpData1 == nullptr || params->dwSize1 < kBitmapHeaderSize)
        return DV_ERR_SIZEFIELD;
      auto* header = static_cast<uint8_t*>(params->lpData1);
      const VideoFormatRecord& format = *channel->output;
      std::memset(header, 0, kBitmapHeaderSize);
      PutU32(header, kBitmapHeaderSize);
      PutU32(header + kAtWidth, format.Width);
      PutU32(header + kAtHeight, format.Height);
      PutU16(header + kAtPlanes, 1);
      PutU16(header + kAtBitCount, format.BitCount);
      PutU32(header + kAtCompression, format.Compression);
      PutU32(header + kAtSizeImage, format.ImageSize);
      return DV_ERR_OK;
    }
    default:
      return DV_ERR_NOTSUPPORTED;
  }
}

uint32_t VfwFormatMessage(uint32_t id, uint32_t flags, VIDEOCONFIGPARMS* params) {
  FormatChannel channel{};
  if (Channel_GetFormatChannel == nullptr || !Channel_GetFormatChannel(id, &channel)) return DV_ERR_NONSPECIFIC;
  return Format_ConfigureMessage(&channel, flags, params);
}
