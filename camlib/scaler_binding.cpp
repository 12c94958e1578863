// The binding of the outside scaling library: each user (the still-camera interface, the video path) loads its own
// binding; the newest one loaded is current and every scaling call goes through it. The current binding is
// guarded by one lock, held through each call so that a binding is never freed under a call that uses it.
#include "services.h"

#include <algorithm>

namespace {

constexpr char kDefaultScaler[] = "QDCScale.dll";
constexpr const char* kEntryNames[SCALER_ENTRY_COUNT] = {"QDCScaleHandleOpen", "QDCScaleHandleClose",
                                                         "QDCScaleProcess", "QDCScaleSetParam", "QDCScaleGetParam"};

std::mutex gLock;
std::vector<ScalerBinding*> gBindings;  // loaded bindings, oldest first; the last one is current

ScalerBinding* Current() { return gBindings.empty() ? nullptr : gBindings.back(); }

// The entry of the current binding, looked up on first use; null (and the slot left to be looked up again) when
// there is none. The caller holds gLock.
FARPROC Entry(ScalerEntry which) {
  ScalerBinding* binding = Current();
  if (binding == nullptr || binding->module == nullptr) return nullptr;
  if (binding->entries[which] == kScalerNotLookedUp || binding->entries[which] == nullptr) {
    FARPROC found = GetProcAddress(binding->module, kEntryNames[which]);
    binding->entries[which] = found != nullptr ? found : kScalerNotLookedUp;
  }
  return binding->entries[which] == kScalerNotLookedUp ? nullptr : binding->entries[which];
}

}  // namespace

ScalerBinding* Scaler_Load(const char* fileName) {
  HMODULE module = LoadLibraryA(fileName != nullptr ? fileName : kDefaultScaler);
  if (module == nullptr) return nullptr;
  auto* binding = new (std::nothrow) ScalerBinding{module, {}};
  if (binding == nullptr) {
    FreeLibrary(module);
    return nullptr;
  }
  std::fill(std::begin(binding->entries), std::end(binding->entries), kScalerNotLookedUp);
  std::lock_guard<std::mutex> hold(gLock);
  gBindings.push_back(binding);
  return binding;
}

int Scaler_Free(ScalerBinding* binding) {
  std::unique_lock<std::mutex> hold(gLock);
  if (binding == nullptr) binding = Current();
  auto found = std::find(gBindings.begin(), gBindings.end(), binding);
  if (binding == nullptr || found == gBindings.end()) return 0;
  gBindings.erase(found);  // the newest remaining binding is current now
  hold.unlock();
  const int freed = binding->module != nullptr && FreeLibrary(binding->module) ? 1 : 0;
  delete binding;
  return freed;
}

int Scaler_BindAll() {
  std::lock_guard<std::mutex> hold(gLock);
  ScalerBinding* binding = Current();
  if (binding == nullptr || binding->module == nullptr) return 0;
  int all = 1;
  for (int i = 0; i < SCALER_ENTRY_COUNT; ++i) {
    binding->entries[i] = GetProcAddress(binding->module, kEntryNames[i]);
    if (binding->entries[i] == nullptr) all = 0;
  }
  return all;
}

int32_t Scaler_HandleOpen(QDCSCALE_HANDLE* context, int32_t srcWidth, int32_t srcHeight, int32_t dstWidth,
                          int32_t dstHeight) {
  std::lock_guard<std::mutex> hold(gLock);
  auto entry = reinterpret_cast<QDCSCALE_HANDLE_OPEN_PROC>(Entry(SCALER_HANDLE_OPEN));
  return entry != nullptr ? entry(context, srcWidth, srcHeight, dstWidth, dstHeight) : SCALER_NOT_BOUND;
}

int32_t Scaler_HandleClose(QDCSCALE_HANDLE* context) {
  std::lock_guard<std::mutex> hold(gLock);
  auto entry = reinterpret_cast<QDCSCALE_HANDLE_CLOSE_PROC>(Entry(SCALER_HANDLE_CLOSE));
  return entry != nullptr ? entry(context) : SCALER_NOT_BOUND;
}

int32_t Scaler_Process(QDCSCALE_HANDLE* context, const uint8_t* src, uint32_t srcBytes, uint8_t* dst,
                       uint32_t dstBytes) {
  std::lock_guard<std::mutex> hold(gLock);
  auto entry = reinterpret_cast<QDCSCALE_PROCESS_PROC>(Entry(SCALER_PROCESS));
  return entry != nullptr ? entry(context, src, srcBytes, dst, dstBytes) : SCALER_NOT_BOUND;
}
