// A machine for the targets that reach the driver from user mode: the driver (the core, linked in) started on
// an emulated camera on the machine's USB bus, virtual time, and one file open on the camera's device for the
// whole run; requests go through the I/O plumbing user mode sits on and are waited for, bounded.
#pragma once

#include <ntkernel.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace platform::machine {
class TestMachine;
}

namespace fuzz {

struct DeviceReply {
  bool reached = false;  // the request got to the driver (a buffered code that could be sent)
  NTSTATUS status = STATUS_PENDING;
  ULONG_PTR information = 0;
  std::vector<uint8_t> output;  // the output buffer as it came back
};

class CameraMachine {
 public:
  static CameraMachine& Get();  // made on first use, shut down in order at exit

  PDEVICE_OBJECT top() const { return top_; }
  // A device control from user mode with `input` (its size is the input length) and an output buffer of
  // `outLength` bytes that starts as a copy of the input; answers once the request is completed and freed, and
  // fails the run when that takes more than a minute of platform time.
  DeviceReply Send(uint32_t code, const std::vector<uint8_t>& input, uint32_t outLength);
  // As Send; when the driver left the request pending, `meanwhile` runs before the wait (a request that ends
  // it, for one that would otherwise wait for the camera for good).
  DeviceReply SendThen(uint32_t code, const std::vector<uint8_t>& input, uint32_t outLength,
                       const std::function<void()>& meanwhile);

  ~CameraMachine();

 private:
  CameraMachine();
  std::unique_ptr<platform::machine::TestMachine> machine_;
  PDEVICE_OBJECT top_ = nullptr;
  PFILE_OBJECT file_ = nullptr;
};

}  // namespace fuzz
