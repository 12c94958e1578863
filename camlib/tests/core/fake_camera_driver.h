// A scripted stand-in for the camera driver, for the faults the emulated camera cannot make: it registers the
// camera's device interface on each stand-in bus device and answers every device I/O control through a handler
// the test sets, which sees the request's buffer and chooses the reply's bytes, byte count and status.
#pragma once

#include <ntkernel.h>
#include <platform/machine.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace fake_camera {

// One request as the handler sees it: the device it reached (1 = the first plugged), its code and its buffer
// (request in, reply out; as long as the larger of the two lengths).
struct Request {
  int device;
  uint32_t code;
  std::vector<uint8_t>& buffer;
};
// What the request completes with: status and byte count (the reply's length when `information` is negative).
// With `hold` the request stays pending until complete_held().
struct Reply {
  NTSTATUS status = STATUS_SUCCESS;
  int64_t information = -1;
  bool hold = false;
};
using Handler = std::function<Reply(Request&)>;

// The options of a test machine whose `devices` stand-in devices are driven by the fake driver.
platform::machine::TestMachine::Options machine(int devices);
void set_handler(Handler handler);
// Completes the oldest held request with its reply's byte 0 set to `result`; false when none is held.
bool complete_held(uint8_t result);
// The codes received so far, in order (all devices).
std::vector<uint32_t> codes();

}  // namespace fake_camera
