// The bindings of the two run-time libraries this library is not linked against: the camera library's
// still-camera functions and the outside scaling library. Each binding keeps a table of entry points looked up by
// name on first use, so that a missing library or function becomes a status code instead of a failed load.
// Window thread only.
#pragma once

#include <win32.h>

#include <qdc518u/still_camera.h>
#include <qdcscale.h>

#include <cstdint>

// The answers of a forwarding function whose library or entry point is missing.
constexpr uint32_t kCameraEntryMissing = QDCI_STATUS_NOT_IMPLEMENTED;  // 9
constexpr int32_t kScalerEntryMissing = 10;

constexpr int kCameraEntryCount = 32;
constexpr int kScalerEntryCount = 5;

// Slot 0 the module, slots 1.. the entry points in their fixed order; -1 in a slot not looked up (or whose last
// lookup failed).
struct CameraEntryTable {
  HMODULE module;
  FARPROC entries[kCameraEntryCount];
};
static_assert(sizeof(CameraEntryTable) == 33 * 4);

struct ScalerEntryTable {
  HMODULE module;
  FARPROC entries[kScalerEntryCount];
};
static_assert(sizeof(ScalerEntryTable) == 6 * 4);

// The camera binding. A null name loads the default name.
CameraEntryTable* LoadCameraLibrary(const char* fileName);
int FreeCameraLibrary(CameraEntryTable* table);
int SelectCameraLibrary(CameraEntryTable* table);
int HasCameraEntry(const char* name);
int BindCameraLibrary();

// The scaler binding, with the same rules.
ScalerEntryTable* LoadScalerLibrary(const char* fileName);
int FreeScalerLibrary(ScalerEntryTable* table);
int SelectScalerLibrary(ScalerEntryTable* table);
int HasScalerEntry(const char* name);
int BindScalerLibrary();
// Whether a scaler table is current with its module (pictures are scaled only then).
bool ScalerLibraryLoaded();

// One forwarding function per camera slot, in slot order: the entry's arguments passed on unchanged, its result
// returned; 9 when the library or the entry is missing. Slots whose entry takes only numbers and addresses the
// library does not describe take 32-bit values.
uint32_t Camera_GetVersion(short* version);
uint32_t Camera_GetErrorText(uint32_t status, char* buffer, uint32_t length);
uint32_t Camera_CameraEnum(uint32_t vendorId, uint32_t productId, int* list, int max, int* count);
uint32_t Camera_CameraNotifyNew(uint32_t vendorId, uint32_t productId, HANDLE event);
uint32_t Camera_CameraNotifyWokeSystem(HANDLE event);
uint32_t Camera_HandleOpen(uint32_t camera, QDCI_HANDLE* handle);
uint32_t Camera_HandleOpenWIA(uint32_t camera, QDCI_HANDLE* handle);
uint32_t Camera_HandleClose(QDCI_HANDLE* handle);
uint32_t Camera_HandleLock(QDCI_HANDLE handle, uint32_t timeoutMs);
uint32_t Camera_HandleUnLock(QDCI_HANDLE handle);
uint32_t Camera_PropertyStreamRead(QDCI_HANDLE handle, uint32_t id, QDCI_PROPERTY_STREAM** stream);
uint32_t Camera_PropertyStreamWrite(QDCI_HANDLE handle, uint32_t id, QDCI_PROPERTY_STREAM* stream);
uint32_t Camera_PropertyStreamFree(QDCI_HANDLE handle, QDCI_PROPERTY_STREAM* stream);
uint32_t Camera_PropertySet(QDCI_HANDLE handle, QDCI_PROPERTY_STREAM* stream, const GUID* set, uint32_t id,
                            uint32_t length, const void* value);
uint32_t Camera_PropertyGet(QDCI_HANDLE handle, QDCI_PROPERTY_STREAM* stream, const GUID* set, uint32_t id,
                            uint32_t length, void* value);
uint32_t Camera_PropertyDefault(QDCI_HANDLE handle, QDCI_PROPERTY_STREAM* stream, const GUID* set, uint32_t id);
uint32_t Camera_NotificationSet(QDCI_HANDLE handle, const GUID* set, uint32_t id, HANDLE event);
uint32_t Camera_NotificationClear(QDCI_HANDLE handle, HANDLE event);
uint32_t Camera_ObjectEnum(QDCI_HANDLE handle, uint32_t format, uint32_t parent, uint32_t* ids, uint32_t max,
                           uint32_t* count);
uint32_t Camera_GetObjectInfo(QDCI_HANDLE handle, uint32_t id, QDCI_OBJECT_INFO* info);
uint32_t Camera_ReadPreview(QDCI_HANDLE handle, uint32_t id, void* buffer, uint32_t length, uint32_t reserved);
uint32_t Camera_ReadObject(QDCI_HANDLE handle, uint32_t id, void* buffer, uint32_t length, uint32_t reserved);
uint32_t Camera_WriteObject(QDCI_HANDLE handle, uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e);
uint32_t Camera_ReadFirstBlock(QDCI_HANDLE handle, uint32_t id, void* buffer, uint32_t length, uint32_t* got,
                               uint32_t reserved);
uint32_t Camera_ReadNextBlock(QDCI_HANDLE handle, void* buffer, uint32_t length, uint32_t* got, uint32_t* done,
                              uint32_t reserved);
uint32_t Camera_WriteFirstBlock(QDCI_HANDLE handle, uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e,
                                uint32_t f);
uint32_t Camera_WriteNextBlock(QDCI_HANDLE handle, uint32_t a, uint32_t b, uint32_t c, uint32_t d);
uint32_t Camera_CancelBlockTransfer(QDCI_HANDLE handle);
uint32_t Camera_TaskQueryComplete(QDCI_HANDLE handle, uint32_t task);
uint32_t Camera_TaskWaitComplete(QDCI_HANDLE handle, uint32_t task, uint32_t timeoutMs);
uint32_t Camera_TaskAbort(QDCI_HANDLE handle, uint32_t task);
uint32_t Camera_Command(QDCI_HANDLE handle, uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e);

// The scaler's forwarding functions; 10 when the library or the entry is missing.
int32_t Scaler_HandleOpen(QDCSCALE_HANDLE* scaler, int32_t srcWidth, int32_t srcHeight, int32_t dstWidth,
                          int32_t dstHeight);
int32_t Scaler_HandleClose(QDCSCALE_HANDLE* scaler);
int32_t Scaler_Process(QDCSCALE_HANDLE* scaler, const uint8_t* src, uint32_t srcBytes, uint8_t* dst,
                       uint32_t dstBytes);
int32_t Scaler_SetParam(QDCSCALE_HANDLE* scaler, uint32_t parameter, uint32_t value);
int32_t Scaler_GetParam(QDCSCALE_HANDLE* scaler, uint32_t parameter, uint32_t* value);

// Loads a run-time library by absolute path: from this library's own folder, else from the system folder; never
// along a search path or from the current folder. A name that already is a full path is used as it is.
HMODULE LoadLibraryBesideUs(const char* fileName);
