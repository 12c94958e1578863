// The camera library as a program that only loads it sees it: QDC518u.dll loaded by name through the platform's
// loader and its still-camera and video-property entries looked up by name.
//
//   CameraLibrary lib;
//   std::string missing;
//   if (lib.load(&missing)) lib.QDCI_HandleOpen(0, &handle);   // ... lib.unload();
#pragma once

#include <win32.h>

#include <win32/loader.h>

#include <qdc518u/still_camera.h>

#include <string>

struct CameraLibrary {
  HMODULE module = nullptr;

#define CAMERA_LIBRARY_ENTRIES(X)                                      \
  X(QDCI_GETVERSION_PROC, QDCI_GetVersion)                             \
  X(QDCI_GETERRORTEXT_PROC, QDCI_GetErrorText)                         \
  X(QDCI_CAMERAENUM_PROC, QDCI_CameraEnum)                             \
  X(QDCI_HANDLEOPEN_PROC, QDCI_HandleOpen)                             \
  X(QDCI_HANDLEOPEN_PROC, QDCI_HandleOpenWIA)                          \
  X(QDCI_HANDLECLOSE_PROC, QDCI_HandleClose)                           \
  X(QDCI_HANDLELOCK_PROC, QDCI_HandleLock)                             \
  X(QDCI_HANDLEUNLOCK_PROC, QDCI_HandleUnLock)                         \
  X(QDCI_PROPERTYSTREAMREAD_PROC, QDCI_PropertyStreamRead)             \
  X(QDCI_PROPERTYSTREAMWRITE_PROC, QDCI_PropertyStreamWrite)           \
  X(QDCI_PROPERTYSTREAMFREE_PROC, QDCI_PropertyStreamFree)             \
  X(QDCI_PROPERTYGET_PROC, QDCI_PropertyGet)                           \
  X(QDCI_PROPERTYSET_PROC, QDCI_PropertySet)                           \
  X(QDCI_PROPERTYDEFAULT_PROC, QDCI_PropertyDefault)                   \
  X(QDCI_NOTIFICATIONSET_PROC, QDCI_NotificationSet)                   \
  X(QDCI_OBJECTENUM_PROC, QDCI_ObjectEnum)                             \
  X(QDCI_GETOBJECTINFO_PROC, QDCI_GetObjectInfo)                       \
  X(QDCI_READPREVIEW_PROC, QDCI_ReadPreview)                           \
  X(QDCI_READOBJECT_PROC, QDCI_ReadObject)                             \
  X(QDCI_READFIRSTBLOCK_PROC, QDCI_ReadFirstBlock)                     \
  X(QDCI_READNEXTBLOCK_PROC, QDCI_ReadNextBlock)                       \
  X(QDCI_CANCELBLOCKTRANSFER_PROC, QDCI_CancelBlockTransfer)           \
  X(QDCPI_GETERRORTEXT_PROC, QDCPI_GetErrorText)                       \
  X(QDCPI_CAMERAENUM_PROC, QDCPI_CameraEnum)                           \
  X(QDCPI_CAMERANOTIFYNEW_PROC, QDCPI_CameraNotifyNew)                 \
  X(QDCPI_CAMERANOTIFYWOKESYSTEM_PROC, QDCPI_CameraNotifyWokeSystem)   \
  X(QDCPI_HANDLEOPEN_PROC, QDCPI_HandleOpen)                           \
  X(QDCPI_HANDLECLOSE_PROC, QDCPI_HandleClose)                         \
  X(QDCPI_HANDLELOCK_PROC, QDCPI_HandleLockVfWOpen)                    \
  X(QDCPI_HANDLELOCK_PROC, QDCPI_HandleUnLockVfWOpen)                  \
  X(QDCPI_PROPERTYGET_PROC, QDCPI_PropertyGet)                         \
  X(QDCPI_PROPERTYSET_PROC, QDCPI_PropertySet)                         \
  X(QDCPI_NOTIFICATIONSET_PROC, QDCPI_NotificationSet)

#define CAMERA_LIBRARY_SLOT(type, name) type name = nullptr;
  CAMERA_LIBRARY_ENTRIES(CAMERA_LIBRARY_SLOT)
#undef CAMERA_LIBRARY_SLOT

  // Loads the library and looks every entry up; `missing` names the first that is not there.
  bool load(std::string* missing) {
    module = LoadLibraryA("QDC518u");
    if (module == nullptr) {
      *missing = "QDC518u.dll";
      return false;
    }
#define CAMERA_LIBRARY_LOOKUP(type, name)                                           \
  name = reinterpret_cast<type>(GetProcAddress(module, #name));                    \
  if (name == nullptr) {                                                           \
    *missing = #name;                                                              \
    return false;                                                                  \
  }
    CAMERA_LIBRARY_ENTRIES(CAMERA_LIBRARY_LOOKUP)
#undef CAMERA_LIBRARY_LOOKUP
    return true;
  }

  void unload() {
    if (module != nullptr) FreeLibrary(module);
    module = nullptr;
  }
};
