// The camera library as a program using its camera transport and debug clients sees it: QDC518u.dll loaded by
// name and those entries looked up by name, on a machine with the emulated cameras.
#pragma once

#include <gtest/gtest.h>

#include <qdc518u/camera_transport.h>
#include <qdc518u/debug.h>

#include <platform/handles.h>
#include <platform/machine.h>
#include <platform/pnp_manager.h>
#include <usbsim/machine.h>
#include <win32.h>
#include <win32/loader.h>

#include <memory>
#include <string>

namespace transport_library {

#define TRANSPORT_LIBRARY_ENTRIES(X)                                         \
  X(CTIGETERRORTEXT_PROC, CtiGetErrorText)                                   \
  X(CTIGETVERSION_PROC, CtiGetVersion)                                       \
  X(CTIHANDLEOPEN_PROC, CtiHandleOpen)                                       \
  X(CTIHANDLECLOSE_PROC, CtiHandleClose)                                     \
  X(CTIHANDLELOCK_PROC, CtiHandleLock)                                       \
  X(CTIHANDLELOCK_PROC, CtiHandleLockThread)                                 \
  X(CTIHANDLECLOSE_PROC, CtiHandleUnLock)                                    \
  X(CTIHANDLECLOSE_PROC, CtiResetTransport)                                  \
  X(CTICOMMAND_PROC, CtiCommand)                                             \
  X(CTIDATAREAD_PROC, CtiDataRead)                                           \
  X(CTIDATAWRITE_PROC, CtiDataWrite)                                         \
  X(CTICOMMANDWITHDATAREAD_PROC, CtiCommandWithDataRead)                     \
  X(CTICOMMANDWITHDATAWRITE_PROC, CtiCommandWithDataWrite)                   \
  X(CTITASKQUERYCOMPLETE_PROC, CtiTaskQueryComplete)                         \
  X(CTITASKWAITCOMPLETE_PROC, CtiTaskWaitComplete)                           \
  X(CTITASKQUERYCOMPLETE_PROC, CtiTaskAbort)                                 \
  X(CTICAMERAENUM_PROC, CtiCameraEnum)                                       \
  X(CTICAMERANAMEGET_PROC, CtiCameraNameGet)                                 \
  X(CTICAMERANAMESET_PROC, CtiCameraNameSet)                                 \
  X(QDCDEBUG_GETSTATUSTEXT_PROC, QDCDebug_GetStatusText)                     \
  X(QDCDEBUG_GETVERSION_PROC, QDCDebug_GetVersion)                           \
  X(QDCDEBUG_GETFLAGNAME_PROC, QDCDebug_GetFlagName)                         \
  X(QDCDEBUG_GETFLAGBLOCKNAME_PROC, QDCDebug_GetFlagBlockName)               \
  X(QDCDEBUG_GETFLAGINFO_PROC, QDCDebug_GetFlagInfo)                         \
  X(QDCDEBUG_SETFLAGINFO_PROC, QDCDebug_SetFlagInfo)                         \
  X(QDCDEBUG_ENUMDEVICES_PROC, QDCDebug_EnumDevices)                         \
  X(QDCDEBUG_OPENDEVICE_PROC, QDCDebug_OpenDevice)                           \
  X(QDCDEBUG_CLOSEDEVICE_PROC, QDCDebug_CloseDevice)                         \
  X(QDCDEBUG_DEVICEIDGET_PROC, QDCDebug_DeviceIDGet)                         \
  X(QDCDEBUG_GETCONNECTIONSTRING_PROC, QDCDebug_GetConnectionString)         \
  X(QDCDEBUG_USB_SET_INTERFACE_PROC, QDCDebug_USB_Set_Interface)             \
  X(QDCDEBUG_USB_COMMAND_PROC, QDCDebug_USB_Command)                         \
  X(QDCDEBUG_USB_COMMAND_PROC, QDCDebug_Command)                             \
  X(QDCDEBUG_USB_TRANSFER_PROC, QDCDebug_USB_Transfer)                       \
  X(QDCDEBUG_GETDESCRIPTOR_PROC, QDCDebug_GetPropertyDescriptor)             \
  X(QDCDEBUG_GETDESCRIPTOR_PROC, QDCDebug_GetNotificationDescriptor)         \
  X(QDCDEBUG_GETPROPERTYINFORMATION_PROC, QDCDebug_GetPropertyInformation)

struct Library {
  HMODULE module = nullptr;
#define TRANSPORT_LIBRARY_SLOT(type, name) type name = nullptr;
  TRANSPORT_LIBRARY_ENTRIES(TRANSPORT_LIBRARY_SLOT)
#undef TRANSPORT_LIBRARY_SLOT

  bool load(std::string* missing) {
    module = LoadLibraryA("QDC518u");
    if (module == nullptr) {
      *missing = "QDC518u.dll";
      return false;
    }
#define TRANSPORT_LIBRARY_LOOKUP(type, name)                         \
  name = reinterpret_cast<type>(GetProcAddress(module, #name));      \
  if (name == nullptr) {                                             \
    *missing = #name;                                                \
    return false;                                                    \
  }
    TRANSPORT_LIBRARY_ENTRIES(TRANSPORT_LIBRARY_LOOKUP)
#undef TRANSPORT_LIBRARY_LOOKUP
    return true;
  }
  void unload() {
    if (module != nullptr) FreeLibrary(module);
    module = nullptr;
  }
};

// A machine with `cameras` emulated cameras and the library loaded.
class OnCameras : public ::testing::Test {
 protected:
  explicit OnCameras(unsigned cameras = 1)
      : machine_(std::make_unique<platform::machine::TestMachine>(platform::machine::TestMachine::Options{
            .devices = 0, .more_devices = {usbsim::machine::cameras({.count = cameras})}})) {}
  void SetUp() override {
    platform::pnp::wait_idle();
    camera_ = usbsim::machine::camera(1);
    ASSERT_NE(camera_, nullptr);
    std::string missing;
    ASSERT_TRUE(lib.load(&missing)) << "missing: " << missing;
  }
  void TearDown() override {
    lib.unload();
    machine_->shutdown();
    machine_.reset();
    camera_.reset();
    EXPECT_EQ(platform::handles::open_count(), 0u) << "handles left after the library and machine went";
  }

  std::unique_ptr<platform::machine::TestMachine> machine_;
  std::shared_ptr<qdcemu::Camera> camera_;
  Library lib;
};

}  // namespace transport_library
