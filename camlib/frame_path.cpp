// The frame path of a channel: decode, scale to the output size, the transform plug-in, software orientation.
// User mode, one thread at a time.
#include "frame_path.h"

#include <qdc518/properties.h>

#include <cstring>
#include <new>
#include <string>

#include "formats.h"
#include "video_property.h"

namespace {

// The camera's software-orientation switches (one byte each, non-zero = on).
constexpr uint32_t kPropertyFlip = 1;
constexpr uint32_t kPropertyMirror = 2;

constexpr uint32_t kBytesPerPixel = 3;
constexpr uint32_t kPluginPathRoom = 260;

bool IsRgb24(const VideoFormatRecord& f) { return f.Compression == kCompressionRgb && f.BitCount == 24; }

// One orientation switch; an unreadable one is off.
int ReadSwitch(QDCPI_HANDLE properties, uint32_t id, bool* readable = nullptr) {
  uint8_t value = 0;
  const bool ok =
      QDCPI_PropertyGet(properties, &PROPSETID_H4VFW_PROPERTY_SET, id, 1, &value) == QDCPI_STATUS_SUCCESS;
  if (readable != nullptr) *readable = ok;
  return ok && value != 0;
}

// A path the administrator gave with its drive or share is used as it stands; any other name is looked for only
// in the library's own folder and the system folder.
HMODULE LoadPlugin(const char* path) {
  const bool absolute = (std::strlen(path) > 2 && path[1] == ':' && path[2] == '\\') ||
                        (path[0] == '\\' && path[1] == '\\');
  return absolute ? LoadLibraryA(path) : LoadLibraryBesideUs(path);
}

void OpenPlugin(FramePath* path, const VideoFormatRecord& output) {
  RegistryKey key;
  key.Open(HKEY_LOCAL_MACHINE, kCameraKey, false, true);
  char pluginPath[kPluginPathRoom] = {};
  if (key.ReadString(kValueTransformDll, pluginPath, sizeof pluginPath) == 0 || pluginPath[0] == '\0') return;
  HMODULE module = LoadPlugin(pluginPath);
  if (module == nullptr) return;
  auto initialise = reinterpret_cast<TRANSFORM_INITIALISE_PROC>(GetProcAddress(module, kTransformInitialiseName));
  auto transform = reinterpret_cast<TRANSFORM_TRANSFORM_PROC>(GetProcAddress(module, kTransformTransformName));
  auto terminate = reinterpret_cast<TRANSFORM_TERMINATE_PROC>(GetProcAddress(module, kTransformTerminateName));
  if (initialise == nullptr || transform == nullptr || terminate == nullptr ||
      initialise(kTransformGreeting) != kTransformAnswer) {
    FreeLibrary(module);
    return;
  }
  path->plugin = module;
  path->initialise = initialise;
  path->transform = transform;
  path->terminate = terminate;
  path->descriptor = {output.Compression, output.BitCount, output.Width, output.Height};
  path->pluginLoaded = 1;
}

// The scaling library from the library's own folder or the system folder, bound whole.
bool BindScaler(FramePath* path) {
  HMODULE probe = LoadLibraryBesideUs("QDCScale.dll");
  if (probe == nullptr) return false;
  char where[kPluginPathRoom];
  const DWORD length = GetModuleFileNameA(probe, where, sizeof where);
  if (length != 0 && length < sizeof where - 1) path->scaler = Scaler_Load(where);
  FreeLibrary(probe);
  return path->scaler != nullptr && Scaler_BindAll();
}

void Reverse(uint8_t* row, uint32_t width) {
  for (uint32_t i = 0; i < width / 2; ++i) {
    uint8_t* a = row + i * kBytesPerPixel;
    uint8_t* b = row + (width - 1 - i) * kBytesPerPixel;
    for (uint32_t k = 0; k < kBytesPerPixel; ++k) std::swap(a[k], b[k]);
  }
}

}  // namespace

int FramePath_Open(VfwStreamClient* client, FramePath* path, const VideoFormatRecord* output,
                   const VideoFormatRecord* camera) {
  *path = FramePath{};
  VfwClient_GetPnPId(client, &path->camera, nullptr, nullptr);

  VideoFormatRecord decoded = *output;
  if (IsRgb24(*output)) {
    decoded = *camera;
    VideoFormatRecord candidate;
    for (uint32_t n = 0; Format_FirstOfRange(camera, &candidate, n); ++n) {
      if (IsRgb24(candidate)) {
        decoded = candidate;
        break;
      }
    }
    if (decoded.Width != output->Width || decoded.Height != output->Height) {
      path->scaling = 1;
      if (!BindScaler(path)) {
        LogErrorBits(LOG_ERROR_SCALER_LOAD);
        return 0;
      }
      path->intermediateSize = decoded.ImageSize;
      path->intermediate = new (std::nothrow) uint8_t[path->intermediateSize];
      if (path->intermediate == nullptr) return 0;
      if (Scaler_HandleOpen(&path->scaleContext, decoded.Width, decoded.Height, output->Width, output->Height) != 0)
        return 0;
    }
  }

  if (QDCPI_HandleOpen(path->camera, &path->properties) != QDCPI_STATUS_SUCCESS) return 0;
  path->outputWidth = output->Width;
  path->outputHeight = output->Height;
  if (!MjpgDec_Open(&path->decoder, &decoded, camera)) return 0;

  if (IsRgb24(*output)) {
    bool flipReadable = false, mirrorReadable = false;
    ReadSwitch(path->properties, kPropertyFlip, &flipReadable);
    ReadSwitch(path->properties, kPropertyMirror, &mirrorReadable);
    if (flipReadable || mirrorReadable) {
      path->orientWidth = output->Width;
      path->orientHeight = output->Height;
    }
  }
  OpenPlugin(path, *output);
  return 1;
}

int FramePath_Process(FramePath* path, uint32_t length, const uint8_t* frame, uint32_t capacity, uint8_t* output) {
  int produced;
  if (path->scaling) {
    produced = MjpgDec_Decode(&path->decoder, length, frame, path->intermediateSize, path->intermediate) &&
               Scaler_Process(&path->scaleContext, path->intermediate, path->intermediateSize, output, capacity) == 0;
  } else {
    produced = MjpgDec_Decode(&path->decoder, length, frame, capacity, output);
  }
  if (!produced) return 0;
  if (path->pluginLoaded) path->transform(&path->descriptor, capacity, output);

  // Software orientation, only over a buffer that holds the whole picture.
  const uint64_t pictureBytes = uint64_t{path->orientWidth} * path->orientHeight * kBytesPerPixel;
  if (path->orientWidth != 0 && pictureBytes <= capacity) {
    const int flip = ReadSwitch(path->properties, kPropertyFlip);
    const int mirror = ReadSwitch(path->properties, kPropertyMirror);
    if (flip || mirror) FramePath_Orient(output, path->orientWidth, path->orientHeight, flip, mirror);
  }
  return 1;
}

void FramePath_Orient(uint8_t* picture, uint32_t width, uint32_t height, int flip, int mirror) {
  const uint32_t rowBytes = width * kBytesPerPixel;
  if (!flip) {
    if (mirror)
      for (uint32_t y = 0; y < height; ++y) Reverse(picture + y * rowBytes, width);
    return;
  }
  auto* spare = new (std::nothrow) uint8_t[rowBytes];
  if (spare == nullptr) return;
  for (uint32_t y = 0; y < height / 2; ++y) {
    uint8_t* top = picture + y * rowBytes;
    uint8_t* bottom = picture + (height - 1 - y) * rowBytes;
    std::memcpy(spare, top, rowBytes);
    std::memcpy(top, bottom, rowBytes);
    std::memcpy(bottom, spare, rowBytes);
    if (mirror) {
      Reverse(top, width);
      Reverse(bottom, width);
    }
  }
  if (mirror && height % 2 == 1) Reverse(picture + (height / 2) * rowBytes, width);
  delete[] spare;
}

void FramePath_Close(FramePath* path) {
  if (path->scaling && path->camera != 0 && path->properties != nullptr) {
    const uint32_t size[2] = {path->outputWidth, path->outputHeight};
    QDCPI_PropertySet(path->properties, &PROPSETID_H4_PROPERTY_SET, H4_PROPERTY_LAST_IMAGE_SIZE, sizeof size, size);
  }
  if (path->properties != nullptr) QDCPI_HandleClose(&path->properties);
  if (path->scaleContext != nullptr) Scaler_HandleClose(&path->scaleContext);
  if (path->scaler != nullptr) Scaler_Free(path->scaler);
  delete[] path->intermediate;
  if (path->pluginLoaded) {
    path->terminate();
    FreeLibrary(path->plugin);
  }
  MjpgDec_Close(&path->decoder);
  *path = FramePath{};
}

void FramePath_Free(FramePath* path, FrameReadRequest** request) {
  if (request != nullptr && *request != nullptr && FrameRead_Free(*request) == 0) *request = nullptr;
  FramePath_Close(path);
}
