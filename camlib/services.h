// The camera library's shared services: the registry key class and the library's registry values, the language
// texts of its windows, the error-bit log, the wait dispatcher, the binding of the scaling library, the loading of
// run-time libraries, the families' status texts, and the list that checks the handles the library gives its
// callers.
//
// Where the library's internal interfaces are:
//   services.h           (this file) the services above, start-up hooks of the families, the export marker
//   camera_connection.h  camera numbering, OpenCameraByNumber, the request sender (SendRequestBuffer), the
//                        overlapped waits (RequestQuery, RequestWait) and the results the library makes itself
//   ptp_client.h         the PTP handle (PtpHandleOpenEx, validation), the result and status maps, and the PTP
//                        operations (Ptp_GetDeviceInfo ... Ptp_Cancel) that the still-camera interface uses
//   include/qdc518u/     the public headers for callers (no driver headers); ptp.h holds the PTP exports
//
// Exports: a function is exported by defining it in any source of camlib/ (or camlib/src/) as
//   QDCLIB_EXPORT uint32_t QDCLIB_API QDCI_Example(...) { ... }
// with the entry's type declared in the family's public header. Everything else is hidden, so GetProcAddress
// finds exactly the exported names. Every camlib/*.cpp and camlib/src/*.cpp is compiled into QDC518u.dll and into
// the object library camlib_objects that unit tests link.
//
// Start-up and teardown (the application object's InitInstance and ExitInstance) call the families' hooks declared
// at the end of this file, in the library's fixed order; a family defines its hooks in its own source.
#pragma once

#include <win32.h>
#include <qdcscale.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#define QDCLIB_EXPORT extern "C" __attribute__((visibility("default")))

// ---- Registry ------------------------------------------------------------------------------------------------

// The library's key under HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER, and what lies in it.
inline constexpr char kCameraKey[] = "Software\\Ormaven\\USB Camera (QDC518)";
inline constexpr char kCameraChangeKey[] = "Software\\Ormaven\\USB Camera (QDC518)\\CameraChange";
inline constexpr char kDevicesKey[] = "Software\\Ormaven\\USB Camera (QDC518)\\Devices";
inline constexpr char kValueDebugUserMode[] = "DebugUserMode";
inline constexpr char kValueDebugUserModeFunc[] = "DebugUserModeFunc";
inline constexpr char kValueDebugUserModeErr[] = "DebugUserModeErr";
inline constexpr char kValueDebugTwainInfo[] = "DebugTwainInfo";
inline constexpr char kValueDebugTwainFunc[] = "DebugTwainFunc";
inline constexpr char kValueLanguageName[] = "LanguageName";
inline constexpr char kValueTransformDll[] = "Transform DLL";
inline constexpr char kValueCameraWokeSystem[] = "CameraWokeSystem";
inline constexpr char kValueCameraChange[] = "CameraChange";

// One open registry key, owned for the life of the object (closed on every way out). Results are 1 for success
// and 0 for failure unless said otherwise; a key that failed to open makes every later call fail quietly.
class RegistryKey {
 public:
  RegistryKey() = default;
  ~RegistryKey() { Close(); }
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;

  // KEY_READ with readOnly, else KEY_ALL_ACCESS; with create the key and the missing keys above it are made.
  int Open(HKEY root, const char* subKey, bool create, bool readOnly);
  void Close();
  bool IsOpen() const { return key_ != nullptr; }
  HKEY Get() const { return key_; }

  // The bytes read (terminator included) when the value is a REG_SZ that fits `size` with its terminator, else 0.
  uint32_t ReadString(const char* name, char* buffer, uint32_t size);
  // 1 only for a REG_DWORD of exactly 4 bytes.
  int ReadDword(const char* name, uint32_t* value);
  int WriteString(const char* name, const char* text);
  int WriteDword(const char* name, uint32_t value);
  // Arms a one-shot change notification of this key's own values (REG_NOTIFY_CHANGE_LAST_SET) on `event`.
  int WatchChanges(HANDLE event);

 private:
  HKEY key_ = nullptr;
};

// The five debug values of the machine's camera key, read at start-up (0 when absent).
struct DebugSettings {
  uint32_t UserMode = 0;
  uint32_t UserModeFunc = 0;
  uint32_t UserModeErr = 0;
  uint32_t TwainInfo = 0;
  uint32_t TwainFunc = 0;
};
DebugSettings& Library_DebugSettings();

// Error bits ORed into "DebugUserModeErr" by the video path.
enum : uint32_t {
  LOG_ERROR_DECODER_LOAD = 0x01,   // the MJPEG decoding library failed to load
  LOG_ERROR_FRAME_DECODE = 0x10,   // a video frame failed to decode
  LOG_ERROR_FRAME_SIZE = 0x20,     // a decoded frame's size did not match the output buffer
  LOG_ERROR_SCALER_LOAD = 0x40,    // the scaling library failed to load or lacks an entry point
};
// ORs the bits into the in-memory value and writes it to the machine's "DebugUserModeErr" (silent on failure).
void LogErrorBits(uint32_t bits);

// ---- Language texts ------------------------------------------------------------------------------------------

// The language file beside the library.
inline constexpr char kLanguageFileName[] = "qdc518u.cfg";

// Reads the language file at a Windows path and makes `index` current (language 0 when index is out of range);
// 1 when the whole file was read. A file that is short, has negative or absurd counts, or a cell width below 1
// leaves no table. Every cell is NUL-terminated within its width.
int Language_Load(uint32_t index, const char* path);
void Language_Free();
uint32_t Language_GetCurrent();
// 0 (no change) unless index < L; else 1 when it differs from the current language, 0 when it is the same.
int Language_Select(uint32_t index);
uint32_t Language_GetCount();
// The name of language `index`; "" without a table or outside 0..L-1.
const char* Language_GetName(uint32_t index);
// The last language whose name equals `name` byte for byte; language 0 when none does.
uint32_t Language_FindByName(const char* name);
// The text of `key` in the current language (first matching row); "" when there is none. Valid until
// Language_Free.
const char* Language_GetText(const char* key);

// ---- Wait dispatcher -----------------------------------------------------------------------------------------

// cancelled: 0 when the handle was signalled, 1 when the dispatcher stopped with the registration still waiting.
typedef void (*WaitCallback)(void* context, int cancelled);

struct WaitRegistration {
  WaitCallback callback;
  void* context;
  HANDLE handle;
  WaitRegistration* next;
};

// A thread that waits for many handles and calls back once for each that is signalled. Zero-initialise it
// (WaitDispatcher d{}); a stopped dispatcher may be started again.
struct WaitDispatcher {
  CRITICAL_SECTION lock;  // guards the list and the stop flag
  HANDLE wake;            // manual reset: the list changed, or the dispatcher stops
  HANDLE stopEvent;       // manual reset: set by Stop, so that callbacks waiting in WaitDispatcher_Pause return
  WaitRegistration* head;
  WaitRegistration* serving;  // the registration whose callback runs (freed by Stop if the thread is terminated)
  HANDLE thread;
  DWORD threadId;
  int stopping;
};

// 1 when the thread runs; 0 for a null dispatcher or when the event or thread cannot be made.
int WaitDispatcher_Start(WaitDispatcher* dispatcher);
// 1 when registered; 0 when stopping, for a null callback, a null or INVALID_HANDLE_VALUE handle, or no memory.
// Callbacks may register again from inside themselves.
int WaitDispatcher_Register(WaitDispatcher* dispatcher, WaitCallback callback, void* context, HANDLE handle);
// 1 when a running dispatcher was stopped; 0 when it was stopping already or never ran. Waits up to 1000 ms for
// the thread, which calls the waiting registrations with cancelled = 1; terminating it is only the last resort.
int WaitDispatcher_Stop(WaitDispatcher* dispatcher);
// For callbacks: waits `ms` milliseconds unless the dispatcher stops meanwhile; 1 when it is stopping.
int WaitDispatcher_Pause(WaitDispatcher* dispatcher, uint32_t ms);

// ---- Scaling library binding ---------------------------------------------------------------------------------

// Entry slots in this order; a slot holds kScalerNotLookedUp, null (missing) or the entry.
enum ScalerEntry { SCALER_HANDLE_OPEN, SCALER_HANDLE_CLOSE, SCALER_PROCESS, SCALER_SET_PARAM, SCALER_GET_PARAM,
                   SCALER_ENTRY_COUNT };
inline const FARPROC kScalerNotLookedUp = reinterpret_cast<FARPROC>(~uintptr_t{0});

struct ScalerBinding {
  HMODULE module;
  FARPROC entries[SCALER_ENTRY_COUNT];
};

// Result of a scaling call without a usable binding.
constexpr int32_t SCALER_NOT_BOUND = 10;

// Loads the scaling library (null: "QDCScale.dll"); the new binding becomes current. Null when it cannot load.
ScalerBinding* Scaler_Load(const char* fileName);
// Frees a binding (null: the current one). When it was current, the newest remaining binding becomes current.
// 1 when a library was freed, 0 when there was nothing to free.
int Scaler_Free(ScalerBinding* binding);
// Looks up all five entries of the current binding; 1 only when all exist.
int Scaler_BindAll();
int32_t Scaler_HandleOpen(QDCSCALE_HANDLE* context, int32_t srcWidth, int32_t srcHeight, int32_t dstWidth,
                          int32_t dstHeight);
int32_t Scaler_HandleClose(QDCSCALE_HANDLE* context);
int32_t Scaler_Process(QDCSCALE_HANDLE* context, const uint8_t* src, uint32_t srcBytes, uint8_t* dst,
                       uint32_t dstBytes);

// ---- Run-time libraries ----------------------------------------------------------------------------------------

// Loads a run-time library by absolute path: the camera library's own folder first, then the system folder, never
// the search path or the current directory. Null when neither holds it.
HMODULE LoadLibraryBesideUs(const char* fileName);

// ---- Status texts --------------------------------------------------------------------------------------------

// One row of a family's table of status texts (the text of a code is its name).
struct StatusName {
  uint32_t code;
  const char* name;
};

// The GetErrorText rule of the camera transport and PTP families (their numbering agrees): a null buffer gives 5
// (null pointer); a length of 0 gives 3 (buffer too small) and writes nothing; else the text of `status` ("Unknown
// Error Code" for a code not among the `count` rows) is copied, cut to fit `length` with its terminator, and the
// result is 0, or 1 (invalid status) for the unknown code.
uint32_t CopyStatusTextCut(const StatusName* table, size_t count, uint32_t status, char* buffer, uint32_t length);

// ---- Handles given to callers --------------------------------------------------------------------------------

// The records a family has handed out, so that a value a caller passes back is used only when it is one of them
// (a stale, foreign or made-up value is refused before anything reads it). Safe from any thread.
class HandleList {
 public:
  void Add(const void* record);
  // false when the record was not in the list.
  bool Remove(const void* record);
  bool Contains(const void* record);
  // Takes some record out of the list (teardown closes what callers left open); null when it is empty.
  void* TakeAny();

 private:
  std::mutex lock_;
  std::vector<const void*> records_;
};

// ---- Family start-up and teardown ------------------------------------------------------------------------------

// Called by the library's start-up and teardown in their fixed order; a family that is not part of the build has
// no definition and is skipped.
__attribute__((weak)) void Vpi_Startup();
__attribute__((weak)) void Vpi_Teardown();
__attribute__((weak)) void Cti_Startup();
__attribute__((weak)) void Cti_Teardown();
__attribute__((weak)) void Vfw_Startup();
__attribute__((weak)) void Vfw_Teardown();
void Ptp_Teardown();
