// Test doubles for the six interface modules and a machine that runs the driver's core with them: the doubles
// record every call the I/O manager makes (bring-up, tear-down, dispatch, cleanup) in one ordered log, can fail
// a bring-up, can hold requests until their tear-down, and open channels on IOCTL_CTI_OPEN.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <platform/drivers.h>
#include <platform/io_request.h>
#include <platform/machine.h>
#include <platform/pnp_manager.h>
#include <platform/pool.h>
#include <qdc518/device_interface.h>
#include <qdc518/request_frame.h>

#include "device_extension.h"
#include "driver_shell.h"
#include "interface_modules.h"
#include "iomanager.h"
#include "registry.h"

namespace spine_test {

inline const char* const kModuleNames[IOMAN_MODULE_COUNT] = {"PTPIF", "CTIIF", "SRBIF", "VFWIF", "DBGIF", "VPIIF"};

struct ModuleCall {
  std::string what;    // "init", "term", "dispatch", "cleanup"
  ULONG module;        // position in the fixed order
  ULONG code = 0;      // dispatch: the control code
  PFILE_OBJECT file = nullptr;
  bool operator==(const ModuleCall&) const = default;
};

// The state behind the doubles (one per test process).
class Doubles {
 public:
  static Doubles& Get() {
    static Doubles doubles;
    return doubles;
  }

  void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
    held_.clear();
    failInitialise_ = -1;
    holdCodes_.clear();
  }
  // The module at this position fails its bring-up.
  void FailInitialise(int module) { failInitialise_ = module; }
  // Requests with this code stay pending in their module until its tear-down (which answers 0x36).
  void HoldCode(ULONG code) { holdCodes_.push_back(code); }

  std::vector<ModuleCall> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  std::vector<ModuleCall> Calls(const std::string& what) {
    std::vector<ModuleCall> selected;
    for (const ModuleCall& call : Calls())
      if (call.what == what) selected.push_back(call);
    return selected;
  }
  std::vector<ULONG> DispatchedCodes() {
    std::vector<ULONG> codes;
    for (const ModuleCall& call : Calls("dispatch")) codes.push_back(call.code);
    return codes;
  }
  size_t Held() {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_.size();
  }

  NTSTATUS Initialise(ULONG module, DeviceExtension*) {
    Record({"init", module});
    return static_cast<int>(module) == failInitialise_ ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS;
  }

  NTSTATUS Terminate(ULONG module, DeviceExtension* extension) {
    Record({"term", module});
    std::vector<PIRP> mine;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto it = held_.begin(); it != held_.end();) {
        if (it->first == module) {
          mine.push_back(it->second);
          it = held_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (PIRP irp : mine) IOMan_CompleteIRP(extension, irp, STATUS_SUCCESS, TRANSPORT_ABORTED);
    return STATUS_SUCCESS;
  }

  NTSTATUS Dispatch(ULONG module, DeviceExtension* extension, PIRP irp, ULONG code, PUCHAR buffer) {
    Record({"dispatch", module, code});
    bool hold = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (ULONG held : holdCodes_) hold = hold || held == code;
      if (hold) {
        IoMarkIrpPending(irp);
        held_.push_back({module, irp});
      }
    }
    if (hold) return STATUS_PENDING;
    if (code == IOCTL_CTI_OPEN) IOMan_NotifyChannel(extension, TRUE);
    if (code == IOCTL_CTI_CLOSE) IOMan_NotifyChannel(extension, FALSE);
    buffer[1] = static_cast<UCHAR>(module);  // shows which module answered
    return IOMan_CompleteIRP(extension, irp, STATUS_SUCCESS, TRANSPORT_SUCCESS);
  }

  void Cleanup(ULONG module, DeviceExtension*, PFILE_OBJECT file) { Record({"cleanup", module, 0, file}); }

 private:
  void Record(ModuleCall call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(call));
  }

  std::mutex mutex_;
  std::vector<ModuleCall> calls_;
  std::vector<std::pair<ULONG, PIRP>> held_;
  std::vector<ULONG> holdCodes_;
  int failInitialise_ = -1;
};

template <ULONG I>
struct DoubleModule {
  static NTSTATUS Initialise(DeviceExtension* e) { return Doubles::Get().Initialise(I, e); }
  static NTSTATUS Terminate(DeviceExtension* e) { return Doubles::Get().Terminate(I, e); }
  static NTSTATUS Dispatch(DeviceExtension* e, PIRP irp, ULONG code, PUCHAR buffer) {
    return Doubles::Get().Dispatch(I, e, irp, code, buffer);
  }
  static VOID Cleanup(DeviceExtension* e, PFILE_OBJECT file) { Doubles::Get().Cleanup(I, e, file); }
  static constexpr IOManModule Entry() { return {kModuleNames[I], Initialise, Terminate, Dispatch, Cleanup}; }
};

inline const IOManModule kDoubleModules[IOMAN_MODULE_COUNT] = {
    DoubleModule<0>::Entry(), DoubleModule<1>::Entry(), DoubleModule<2>::Entry(),
    DoubleModule<3>::Entry(), DoubleModule<4>::Entry(), DoubleModule<5>::Entry(),
};

inline ULONG CameraChange() {
  ULONG value = 0;
  Registry_Read(QDC518_CAMERA_CHANGE_KEY, QDC518_CAMERA_CHANGE_VALUE, &value);
  return value;
}

inline GUID InterfaceGuid() {
  GUID guid{};
  Driver_GuidFromText(QDC518_INTERFACE_GUID_TEXT, &guid);
  return guid;
}

// The outcome of one device control sent through the user-mode plumbing.
struct Reply {
  NTSTATUS dispatchStatus = STATUS_PENDING;  // what the driver's dispatch routine returned
  std::mutex mutex;
  std::condition_variable done;
  bool completed = false;
  NTSTATUS status = STATUS_PENDING;
  ULONG_PTR information = 0;
  std::vector<UCHAR> buffer;
};

// Sends a buffered device control of `length` bytes (byte 0 = RESULT_NOT_SET, the rest 0) on the file.
inline std::shared_ptr<Reply> Send(PFILE_OBJECT file, ULONG code, ULONG length) {
  auto reply = std::make_shared<Reply>();
  reply->buffer.assign(length, 0);
  if (length > 0) reply->buffer[0] = RESULT_NOT_SET;
  std::vector<UCHAR> in = reply->buffer;
  reply->dispatchStatus = platform::io::device_control(
      file, code, in.data(), length, reply->buffer.data(), length, [reply](NTSTATUS status, ULONG_PTR information) {
        std::lock_guard<std::mutex> lock(reply->mutex);
        reply->status = status;
        reply->information = information;
        reply->completed = true;
        reply->done.notify_all();
      });
  return reply;
}

inline bool IsCompleted(const std::shared_ptr<Reply>& reply) {
  std::lock_guard<std::mutex> lock(reply->mutex);
  return reply->completed;
}

// Runs a core-linked driver with the doubles on a fresh machine (virtual clock), one device on the stand-in bus.
class DriverMachine : public ::testing::Test {
 protected:
  static NTSTATUS NTAPI Entry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    return Driver_Entry(driver, registryPath);
  }

  void SetUp() override {
    Doubles::Get().Reset();
    IOMan_SetInterfaceModules(kDoubleModules);
  }
  void TearDown() override {
    CloseFiles();
    machine_.reset();
    IOMan_SetInterfaceModules(nullptr);
    EXPECT_EQ(KSUtility_Excluder_TimeOutCount(), 0) << "no Excluder wait runs out on a normal path";
  }

  void Boot(int devices = 1) {
    platform::machine::TestMachine::Options options;
    options.devices = devices;
    options.driver_entry = Entry;
    machine_ = std::make_unique<platform::machine::TestMachine>(options);
  }

  PDEVICE_OBJECT Pdo() { return machine_->pdo(1); }
  DeviceExtension* Extension() {
    PDEVICE_OBJECT top = machine_->top(1);
    if (top == nullptr) return nullptr;
    auto* extension = DeviceExtensionOf(top);
    ObDereferenceObject(top);
    return extension;
  }
  PFILE_OBJECT Open() {
    PDEVICE_OBJECT top = machine_->top(1);
    PFILE_OBJECT file = nullptr;
    const NTSTATUS status = platform::io::open_file(top, u"\\QDC518Connect", GENERIC_READ | GENERIC_WRITE, &file);
    EXPECT_EQ(status, STATUS_SUCCESS);
    if (file != nullptr) files_.push_back(file);
    ObDereferenceObject(top);
    return file;
  }
  void Close(PFILE_OBJECT file) {
    platform::io::cleanup_file(file);
    ObDereferenceObject(file);
    files_.erase(std::remove(files_.begin(), files_.end(), file), files_.end());
  }
  void CloseFiles() {
    while (!files_.empty()) Close(files_.back());
  }

  std::unique_ptr<platform::machine::TestMachine> machine_;
  std::vector<PFILE_OBJECT> files_;
};

}  // namespace spine_test
