// The machine with the driver on an emulated camera, for the targets that reach the driver from user mode.
#include "camera_machine.h"

#include <platform/io_request.h>
#include <platform/machine.h>
#include <platform/object.h>
#include <platform/pnp_manager.h>
#include <usbsim/machine.h>

#include <algorithm>
#include <cstring>

#include "driver_shell.h"
#include "fuzz_support.h"

namespace fuzz {

namespace {

// Starts a simulated machine with one emulated camera, lets the driver load on it and keeps one
// file open through which Send issues device controls. Get builds the machine on its first call
// and returns the same one afterwards, so the state of driver and camera carries over from one
// Send to the next. Send turns a completion that may come later into a plain return value by
// polling until the callback has run.
NTSTATUS NTAPI Entry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) { return Driver_Entry(driver, registryPath); }

void SleepMs(ULONG ms) {
  LARGE_INTEGER interval;
  // A negative interval is relative, in units of 100 ns, so 10000 of them make one millisecond.
  interval.QuadPart = -10000LL * ms;
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

struct Outcome {
  volatile bool done = false;
  NTSTATUS status = STATUS_PENDING;
  ULONG_PTR information = 0;
};

}  // namespace

CameraMachine& CameraMachine::Get() {
  static CameraMachine machine;
  return machine;
}

CameraMachine::CameraMachine() {
  usbsim::machine::Cameras cameras;
  cameras.driver_entry = Entry;
  // Firmware that takes no patch: a patched camera leaves the bus and comes back as a new device, which would
  // take the open file with it.
  cameras.camera.firmware_version = {0x04, 0x00};
  platform::machine::TestMachine::Options options;
  options.devices = 0;
  options.driver = "";
  options.more_devices = {usbsim::machine::cameras(cameras)};
  machine_ = std::make_unique<platform::machine::TestMachine>(options);
  PDEVICE_OBJECT pdo = usbsim::machine::bus() != nullptr ? usbsim::machine::bus()->pdo(1) : nullptr;
  FUZZ_CHECK(pdo != nullptr, "the camera is not on the bus");
  top_ = platform::pnp::top_device(pdo);
  FUZZ_CHECK(top_ != nullptr && top_ != pdo, "the driver did not start on the camera");
  FUZZ_CHECK(platform::io::open_file(top_, u"\\QDC518Connect", GENERIC_READ | GENERIC_WRITE, &file_) ==
                 STATUS_SUCCESS,
             "the camera's device did not open");
  platform::pnp::file_opened(top_);
}

CameraMachine::~CameraMachine() {
  platform::io::cleanup_file(file_);
  ObDereferenceObject(file_);
  platform::pnp::file_closed(top_);
  ObDereferenceObject(top_);
  // The file and the device references are given up before the machine beneath them is torn down.
  machine_.reset();
}

DeviceReply CameraMachine::Send(uint32_t code, const std::vector<uint8_t>& input, uint32_t outLength) {
  return SendThen(code, input, outLength, {});
}

DeviceReply CameraMachine::SendThen(uint32_t code, const std::vector<uint8_t>& input, uint32_t outLength,
                                    const std::function<void()>& meanwhile) {
  DeviceReply reply;
  reply.output.assign(outLength, 0);
  std::copy_n(input.begin(), std::min<size_t>(input.size(), outLength), reply.output.begin());
  auto outcome = std::make_shared<Outcome>();
  const LONG fileReferences = platform::ob::reference_count(file_);
  const NTSTATUS dispatched = platform::io::device_control(
      file_, code, input.data(), static_cast<ULONG>(input.size()), reply.output.data(), outLength,
      [outcome](NTSTATUS status, ULONG_PTR information) {
        outcome->status = status;
        outcome->information = information;
        outcome->done = true;
      });
  if ((code & 3) != 0 || dispatched == STATUS_INSUFFICIENT_RESOURCES) return reply;  // never reached the driver
  if (dispatched == STATUS_PENDING && !outcome->done && meanwhile) meanwhile();
  for (int waited = 0; !outcome->done; ++waited) {
    FUZZ_CHECK(waited < 60000, "device control %#x never completed", unsigned(code));
    SleepMs(1);
  }
  // The completing thread reports the outcome first and frees the request after, dropping the reference it held
  // on the file last: the request is over only then, so that a target counting requests sees this one gone.
  for (int waited = 0; platform::ob::reference_count(file_) > fileReferences; ++waited) {
    FUZZ_CHECK(waited < 60000, "device control %#x was never freed", unsigned(code));
    SleepMs(1);
  }
  reply.reached = true;
  reply.status = outcome->status;
  reply.information = outcome->information;
  return reply;
}

}  // namespace fuzz
