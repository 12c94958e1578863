// The camera and scaler bindings: tables of entry points looked up lazily, slot by slot, in the library that is
// current. A slot holds -1 until its name has been looked up and again after a lookup failed, so a missing entry
// is looked up anew at its next call. Window thread only.
#include "library_binding.h"

#include <cstring>
#include <new>
#include <string>

namespace {

// A third state besides null and a real address: GetProcAddress returns null for a missing name,
// so null could not also mean that nobody has asked yet.
const FARPROC kNotLookedUp = reinterpret_cast<FARPROC>(static_cast<uintptr_t>(-1));

constexpr size_t kPathRoom = 260;  // the platform's longest path

// Used when the caller passes a null file name.
constexpr char kDefaultCameraLibrary[] = "spanner.dll";
constexpr char kDefaultScalerLibrary[] = "QDCScale.dll";

// The order is part of the binding: each forwarding function below passes its 1-based position
// here. QDCI_ObjectEnum stands at index 18 and is called as 19. Moving a name without its number
// would call another function with the wrong arguments.
constexpr const char* kCameraEntryNames[kCameraEntryCount] = {
    "QDCI_GetVersion",         "QDCI_GetErrorText",        "QDCI_CameraEnum",        "QDCI_CameraNotifyNew",
    "QDCI_CameraNotifyWokeSystem", "QDCI_HandleOpen",      "QDCI_HandleOpenWIA",     "QDCI_HandleClose",
    "QDCI_HandleLock",         "QDCI_HandleUnLock",        "QDCI_PropertyStreamRead", "QDCI_PropertyStreamWrite",
    "QDCI_PropertyStreamFree", "QDCI_PropertySet",         "QDCI_PropertyGet",       "QDCI_PropertyDefault",
    "QDCI_NotificationSet",    "QDCI_NotificationClear",   "QDCI_ObjectEnum",        "QDCI_GetObjectInfo",
    "QDCI_ReadPreview",        "QDCI_ReadObject",          "QDCI_WriteObject",       "QDCI_ReadFirstBlock",
    "QDCI_ReadNextBlock",      "QDCI_WriteFirstBlock",     "QDCI_WriteNextBlock",    "QDCI_CancelBlockTransfer",
    "QDCI_TaskQueryComplete",  "QDCI_TaskWaitComplete",    "QDCI_TaskAbort",         "QDCI_Command"};

// Ordered by the same rule: the numbers 1 to 5 in the scaler functions are these positions plus
// one.
constexpr const char* kScalerEntryNames[kScalerEntryCount] = {"QDCScaleHandleOpen", "QDCScaleHandleClose",
                                                              "QDCScaleProcess", "QDCScaleSetParam",
                                                              "QDCScaleGetParam"};

// Shared by all the forwarding functions. Loading or selecting a table sets the pointer, and
// freeing the current table clears it; no lock guards it.
CameraEntryTable* gCurrentCamera = nullptr;
ScalerEntryTable* gCurrentScaler = nullptr;

// The folder part of a Windows path, with its trailing backslash; empty when there is none.
std::string FolderOf(const std::string& path) {
  // The separator is kept, so a file name can be appended directly: "C:\App\x.dll" gives
  // "C:\App\". Only backslashes count.
  const size_t slash = path.find_last_of('\\');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Both bindings work the same over tables of different lengths.
template <typename Table>
Table* LoadTable(const char* fileName, Table*& current) {
  // Running out of memory is reported as null, just like a library that does not load. In both
  // cases `current` keeps its earlier value.
  auto* table = new (std::nothrow) Table;
  if (table == nullptr) return nullptr;
  table->module = LoadLibraryBesideUs(fileName);
  if (table->module == nullptr) {
    delete table;
    return nullptr;
  }
  // No name is looked up yet, so a library that lacks some entries still loads; the lack shows
  // only when such an entry is called or BindTable runs.
  for (FARPROC& entry : table->entries) entry = kNotLookedUp;
  // The table that was current before is neither freed nor unloaded. A caller that kept its
  // pointer can select it again or free it.
  current = table;
  return table;
}

// Null stands for the current table. Returns 1 when a library was released and 0 when there was
// nothing to release; the caller's pointer is dead after a 1.
template <typename Table>
int FreeTable(Table* table, Table*& current) {
  if (table == nullptr) table = current;
  // Cleared before the table is deleted, so later calls report a missing entry instead of
  // following a dangling pointer. Freeing a table that is not current leaves the current one in
  // use.
  if (table == current) current = nullptr;
  if (table == nullptr || table->module == nullptr) return 0;
  FreeLibrary(table->module);
  delete table;
  return 1;
}

// Only switches the pointer: the table's looked-up entries are kept, and the previous table stays
// loaded. A null table is refused and changes nothing.
template <typename Table>
int SelectTable(Table* table, Table*& current) {
  if (table == nullptr || table->module == nullptr) return 0;
  current = table;
  return 1;
}

// Asks the library itself and leaves the slots alone, so the name need not be one of those in the
// tables.
template <typename Table>
int HasEntry(const Table* current, const char* name) {
  if (current == nullptr || current->module == nullptr || name == nullptr) return 0;
  return GetProcAddress(current->module, name) != nullptr ? 1 : 0;
}

// Looks up all the names at once, replacing whatever the slots held. A missing name does not stop
// the loop; the remaining slots are still filled and the result is 0.
template <typename Table, int Count>
int BindTable(Table* current, const char* const (&names)[Count]) {
  if (current == nullptr || current->module == nullptr) return 0;
  int all = 1;
  for (int i = 0; i < Count; ++i) {
    current->entries[i] = GetProcAddress(current->module, names[i]);
    // The slot stays null here. Resolve turns it back to -1 when that entry is first called.
    if (current->entries[i] == nullptr) all = 0;
  }
  return all;
}

// The entry of slot `index` (0-based) of the current table, looked up when it is not known; null (the slot back
// at -1) when there is none.
template <typename Table, int Count>
FARPROC Resolve(Table* current, int index, const char* const (&names)[Count]) {
  if (current == nullptr || current->module == nullptr) return nullptr;
  // A reference, so that the address found is stored in the table and later calls skip the lookup.
  FARPROC& slot = current->entries[index];
  if (slot == kNotLookedUp) slot = GetProcAddress(current->module, names[index]);
  // Reached after a failed lookup just now, or with a null left by BindTable. The second case
  // returns null without a lookup, and the call after it searches again.
  if (slot == nullptr) {
    slot = kNotLookedUp;
    return nullptr;
  }
  return slot;
}

// Calls camera slot `number` (1-based, as the table numbers them) with the arguments as received.
template <typename... Args>
uint32_t ForwardCamera(int number, Args... args) {
  using Proc = uint32_t(QDCLIB_API*)(Args...);
  // Wrapper numbers start at 1 and slots at 0, so wrapper 1 uses slot 0. The number is not
  // range-checked; it has to lie between 1 and kCameraEntryCount.
  FARPROC entry = Resolve(gCurrentCamera, number - 1, kCameraEntryNames);
  // The same value stands for no library loaded and for a library without this entry. Callers get
  // a status in either case, never a call through null.
  if (entry == nullptr) return kCameraEntryMissing;
  // The function type is built from the argument types the wrapper passes. Changing a parameter
  // type in a wrapper therefore changes how the library is called, with no complaint from the
  // compiler.
  return reinterpret_cast<Proc>(entry)(args...);
}

// The scaler's counterpart of ForwardCamera, with its own table, calling convention and signed
// result.
template <typename... Args>
int32_t ForwardScaler(int number, Args... args) {
  using Proc = int32_t(QDCSCALE_API*)(Args...);
  FARPROC entry = Resolve(gCurrentScaler, number - 1, kScalerEntryNames);
  if (entry == nullptr) return kScalerEntryMissing;
  return reinterpret_cast<Proc>(entry)(args...);
}

}  // namespace

// A name with a backslash or colon is loaded as given. A plain name is tried in this module's
// folder, then in the system folder, each time as a full path, so the current folder and PATH are
// not searched for it. Returns null when neither has it.
HMODULE LoadLibraryBesideUs(const char* fileName) {
  if (fileName == nullptr || fileName[0] == '\0') return nullptr;
  const std::string name = fileName;
  if (name.find('\\') != std::string::npos || name.find(':') != std::string::npos) return LoadLibraryA(fileName);
  char path[kPathRoom] = {};
  // Starting from this function's own address gives the module that holds this code, which need
  // not be the program's executable.
  HMODULE self = win32::loader::ModuleOfAddress(reinterpret_cast<const void*>(&LoadLibraryBesideUs));
  if (GetModuleFileNameA(self, path, sizeof path) > 0) {
    const std::string folder = FolderOf(path);
    if (!folder.empty()) {
      // A failure here, whether the file is absent or will not load, falls through to the system
      // folder.
      if (HMODULE module = LoadLibraryA((folder + name).c_str())) return module;
    }
  }
  char systemFolder[kPathRoom] = {};
  const UINT length = GetSystemDirectoryA(systemFolder, sizeof systemFolder);
  // GetSystemDirectoryA returns 0 on failure and the size it needs when the buffer is too small,
  // so both leave no usable path.
  if (length == 0 || length >= sizeof systemFolder) return nullptr;
  return LoadLibraryA((std::string(systemFolder) + "\\" + name).c_str());
}

// The loaded table becomes the current one at once. Null selects the default name, while an empty
// name fails and returns null.
CameraEntryTable* LoadCameraLibrary(const char* fileName) {
  return LoadTable<CameraEntryTable>(fileName != nullptr ? fileName : kDefaultCameraLibrary,
                                                        gCurrentCamera);
}
// Passing null releases the current library. Camera handles should be closed first, since
// Camera_HandleClose can no longer reach the library afterwards.
int FreeCameraLibrary(CameraEntryTable* table) { return FreeTable(table, gCurrentCamera); }
int SelectCameraLibrary(CameraEntryTable* table) { return SelectTable(table, gCurrentCamera); }
int HasCameraEntry(const char* name) { return HasEntry(gCurrentCamera, name); }
// Optional, as entries are otherwise found at their first call. It tells in advance whether the
// current library has every name in the table.
int BindCameraLibrary() { return BindTable(gCurrentCamera, kCameraEntryNames); }

// Independent of the camera side: each has its own current table, so loading or freeing one does
// not affect the other.
ScalerEntryTable* LoadScalerLibrary(const char* fileName) {
  return LoadTable<ScalerEntryTable>(fileName != nullptr ? fileName : kDefaultScalerLibrary,
                                                        gCurrentScaler);
}
int FreeScalerLibrary(ScalerEntryTable* table) { return FreeTable(table, gCurrentScaler); }
int SelectScalerLibrary(ScalerEntryTable* table) { return SelectTable(table, gCurrentScaler); }
int HasScalerEntry(const char* name) { return HasEntry(gCurrentScaler, name); }
int BindScalerLibrary() { return BindTable(gCurrentScaler, kScalerEntryNames); }
// Says only that a library is current, not that it has the entries; HasScalerEntry or
// BindScalerLibrary answers that.
bool ScalerLibraryLoaded() { return gCurrentScaler != nullptr && gCurrentScaler->module != nullptr; }

// From here on, each function passes its arguments unchanged to the numbered slot and returns the
// library's status as it is. With no library or no such entry the result is kCameraEntryMissing.
uint32_t Camera_GetVersion(short* version) { return ForwardCamera(1, version); }
uint32_t Camera_GetErrorText(uint32_t status, char* buffer, uint32_t length) {
  return ForwardCamera(2, status, buffer, length);
}
uint32_t Camera_CameraEnum(uint32_t vendorId, uint32_t productId, int* list, int max, int* count) {
  return ForwardCamera(3, vendorId, productId, list, max, count);
}
uint32_t Camera_CameraNotifyNew(uint32_t vendorId, uint32_t productId, HANDLE event) {
  return ForwardCamera(4, vendorId, productId, event);
}
uint32_t Camera_CameraNotifyWokeSystem(HANDLE event) { return ForwardCamera(5, event); }
// The handle comes back through the pointer. The download sets no store by the status and tests
// the handle for null before it lists objects.
uint32_t Camera_HandleOpen(uint32_t camera, QDCI_HANDLE* handle) { return ForwardCamera(6, camera, handle); }
uint32_t Camera_HandleOpenWIA(uint32_t camera, QDCI_HANDLE* handle) { return ForwardCamera(7, camera, handle); }
// Takes the address of the handle, unlike the calls that merely use one.
uint32_t Camera_HandleClose(QDCI_HANDLE* handle) { return ForwardCamera(8, handle); }
uint32_t Camera_HandleLock(QDCI_HANDLE handle, uint32_t timeoutMs) { return ForwardCamera(9, handle, timeoutMs); }
uint32_t Camera_HandleUnLock(QDCI_HANDLE handle) { return ForwardCamera(10, handle); }
// Takes the address of the caller's stream pointer, whereas the write and free calls take the
// stream pointer itself.
uint32_t Camera_PropertyStreamRead(QDCI_HANDLE handle, uint32_t id, QDCI_PROPERTY_STREAM** stream) {
  return ForwardCamera(11, handle, id, stream);
}
uint32_t Camera_PropertyStreamWrite(QDCI_HANDLE handle, uint32_t id, QDCI_PROPERTY_STREAM* stream) {
  return ForwardCamera(12, handle, id, stream);
}
uint32_t Camera_PropertyStreamFree(QDCI_HANDLE handle, QDCI_PROPERTY_STREAM* stream) {
  return ForwardCamera(13, handle, stream);
}
uint32_t Camera_PropertySet(QDCI_HANDLE handle, QDCI_PROPERTY_STREAM* stream, const GUID* set, uint32_t id,
                            uint32_t length, const void* value) {
  return ForwardCamera(14, handle, stream, set, id, length, value);
}
uint32_t Camera_PropertyGet(QDCI_HANDLE handle, QDCI_PROPERTY_STREAM* stream, const GUID* set, uint32_t id,
                            uint32_t length, void* value) {
  return ForwardCamera(15, handle, stream, set, id, length, value);
}
uint32_t Camera_PropertyDefault(QDCI_HANDLE handle, QDCI_PROPERTY_STREAM* stream, const GUID* set, uint32_t id) {
  return ForwardCamera(16, handle, stream, set, id);
}
uint32_t Camera_NotificationSet(QDCI_HANDLE handle, const GUID* set, uint32_t id, HANDLE event) {
  return ForwardCamera(17, handle, set, id, event);
}
uint32_t Camera_NotificationClear(QDCI_HANDLE handle, HANDLE event) { return ForwardCamera(18, handle, event); }
// The download calls this twice: with null `ids` and a `max` of 0 to learn the count, then with an
// array of that many ids. It then limits the returned count to the array's size.
uint32_t Camera_ObjectEnum(QDCI_HANDLE handle, uint32_t format, uint32_t parent, uint32_t* ids, uint32_t max,
                           uint32_t* count) {
  return ForwardCamera(19, handle, format, parent, ids, max, count);
}
uint32_t Camera_GetObjectInfo(QDCI_HANDLE handle, uint32_t id, QDCI_OBJECT_INFO* info) {
  return ForwardCamera(20, handle, id, info);
}
// `length` is the full buffer size in bytes. The download allows 40 bytes for a bitmap header
// before the pixels, so an 80 x 60 preview takes 80 x 60 x 3 + 40 = 14440.
uint32_t Camera_ReadPreview(QDCI_HANDLE handle, uint32_t id, void* buffer, uint32_t length, uint32_t reserved) {
  return ForwardCamera(21, handle, id, buffer, length, reserved);
}
uint32_t Camera_ReadObject(QDCI_HANDLE handle, uint32_t id, void* buffer, uint32_t length, uint32_t reserved) {
  return ForwardCamera(22, handle, id, buffer, length, reserved);
}
uint32_t Camera_WriteObject(QDCI_HANDLE handle, uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e) {
  return ForwardCamera(23, handle, a, b, c, d, e);
}
uint32_t Camera_ReadFirstBlock(QDCI_HANDLE handle, uint32_t id, void* buffer, uint32_t length, uint32_t* got,
                               uint32_t reserved) {
  return ForwardCamera(24, handle, id, buffer, length, got, reserved);
}
uint32_t Camera_ReadNextBlock(QDCI_HANDLE handle, void* buffer, uint32_t length, uint32_t* got, uint32_t* done,
                              uint32_t reserved) {
  return ForwardCamera(25, handle, buffer, length, got, done, reserved);
}
uint32_t Camera_WriteFirstBlock(QDCI_HANDLE handle, uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e,
                                uint32_t f) {
  return ForwardCamera(26, handle, a, b, c, d, e, f);
}
uint32_t Camera_WriteNextBlock(QDCI_HANDLE handle, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return ForwardCamera(27, handle, a, b, c, d);
}
uint32_t Camera_CancelBlockTransfer(QDCI_HANDLE handle) { return ForwardCamera(28, handle); }
uint32_t Camera_TaskQueryComplete(QDCI_HANDLE handle, uint32_t task) { return ForwardCamera(29, handle, task); }
uint32_t Camera_TaskWaitComplete(QDCI_HANDLE handle, uint32_t task, uint32_t timeoutMs) {
  return ForwardCamera(30, handle, task, timeoutMs);
}
uint32_t Camera_TaskAbort(QDCI_HANDLE handle, uint32_t task) { return ForwardCamera(31, handle, task); }
uint32_t Camera_Command(QDCI_HANDLE handle, uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e) {
  return ForwardCamera(32, handle, a, b, c, d, e);
}

// The download takes 0 as success here and in Scaler_Process, and closes the handle after each
// preview it opened one for. The missing-entry result is kScalerEntryMissing.
int32_t Scaler_HandleOpen(QDCSCALE_HANDLE* scaler, int32_t srcWidth, int32_t srcHeight, int32_t dstWidth,
                          int32_t dstHeight) {
  return ForwardScaler(1, scaler, srcWidth, srcHeight, dstWidth, dstHeight);
}
int32_t Scaler_HandleClose(QDCSCALE_HANDLE* scaler) { return ForwardScaler(2, scaler); }
// The byte counts cover pixels only. The download skips the 40-byte header on both sides and
// passes 80 x 60 x 3 = 14400 for the destination.
int32_t Scaler_Process(QDCSCALE_HANDLE* scaler, const uint8_t* src, uint32_t srcBytes, uint8_t* dst,
                       uint32_t dstBytes) {
  return ForwardScaler(3, scaler, src, srcBytes, dst, dstBytes);
}
int32_t Scaler_SetParam(QDCSCALE_HANDLE* scaler, uint32_t parameter, uint32_t value) {
  return ForwardScaler(4, scaler, parameter, value);
}
// Takes a pointer for the value, where Scaler_SetParam takes the value itself.
int32_t Scaler_GetParam(QDCSCALE_HANDLE* scaler, uint32_t parameter, uint32_t* value) {
  return ForwardScaler(5, scaler, parameter, value);
}
