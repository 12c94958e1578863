// A PTP client as user mode drives the still-image interface: it finds the camera's device interface with the
// setup API, opens it, and sends the still-image requests through DeviceIoControl with the buffer layouts the
// camera library uses (byte 0 sent as RESULT_NOT_SET, one buffer for request and reply). On top of the phases it
// runs whole transactions the way the library's PTP operations do (command, data in chunks, response).
#pragma once

#include <cstdint>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include <win32.h>

#include "ptp_interface.h"

namespace ptp_test {

using Bytes = std::vector<uint8_t>;

// Paths of the camera interfaces present, with the suffix the library appends.
std::vector<std::string> CameraPaths();

// One request's outcome.
struct Reply {
  NTSTATUS status = STATUS_PENDING;  // the final NTSTATUS (OVERLAPPED.Internal)
  Bytes buffer;                      // the buffer as it came back (as sent when the request failed)
  uint8_t result() const { return buffer.empty() ? 0xFF : buffer[0]; }
  uint32_t U32(size_t at) const;
  uint16_t U16(size_t at) const;
  const PtpRequestHeader& header() const { return *reinterpret_cast<const PtpRequestHeader*>(buffer.data()); }
  Bytes data() const;  // the chunk the reply carries
};

// One overlapped request in flight.
class Pending {
 public:
  Pending(HANDLE device, ULONG code, Bytes buffer);
  ~Pending();
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;
  bool Done(DWORD milliseconds = 0);  // waits at most that long
  Reply Wait();                       // bounded: fails the test after 60 s
  bool WasPending() const { return pending_; }

 private:
  HANDLE device_;
  OVERLAPPED overlapped_{};
  Bytes buffer_;
  bool pending_ = false;
  bool sent_ = false;
};

// A request sent from a thread of its own (the first request of an idle interface runs in its sender's
// thread). Waiting for it is a platform wait, so the machine's virtual clock moves while the request waits.
class Background {
 public:
  explicit Background(std::function<void()> work);
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  void Wait();  // bounded: fails the test after 120 s of machine time

 private:
  HANDLE done_;
  std::thread thread_;
};

class Client {
 public:
  explicit Client(const std::string& path);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool IsOpen() const { return device_ != INVALID_HANDLE_VALUE; }
  HANDLE Handle() const { return device_; }
  void CloseHandleNow();

  // Any request, synchronously.
  Reply Send(ULONG code, Bytes buffer);
  // The 28-byte requests: result and the u32 at byte 8.
  Reply Small(ULONG code, uint32_t channel);
  // Opens a channel (the plain open, or the one for the imaging framework); 0 when refused.
  uint32_t OpenChannel(bool forImaging = false);
  uint8_t CloseChannel(uint32_t channel);
  uint8_t Lock(uint32_t channel);
  uint8_t Unlock(uint32_t channel);

  // One phase: the header fields, `room` bytes of data area, the data sent in front of it.
  static Bytes PhaseBuffer(uint32_t channel, uint16_t phase, uint16_t code, uint32_t transaction, uint32_t total,
                           uint32_t room, uint32_t offset, const Bytes& data = {});
  Reply Phase(uint32_t channel, uint16_t phase, uint16_t code, uint32_t transaction, uint32_t total, uint32_t room,
              uint32_t offset, const Bytes& data = {});
  // A still-image class request.
  static Bytes ClassBuffer(uint32_t channel, uint8_t request, const Bytes& data = {});
  Reply Class(uint32_t channel, uint8_t request, const Bytes& data = {});

 private:
  HANDLE device_ = INVALID_HANDLE_VALUE;
};

Bytes Parameters(std::initializer_list<uint32_t> values);

// The outcome of a whole transaction.
struct Transaction {
  uint8_t commandResult = 0xFF;
  uint8_t dataResult = 0xFF;  // of the last data phase sent; 0xFF when none was sent
  uint8_t responseResult = 0xFF;
  uint16_t response = 0;      // the response code
  uint32_t total = 0;         // the data phase's total
  Bytes data;                 // the data phase's bytes, in order
  Bytes responseData;         // response parameters
  std::vector<uint32_t> chunkOffsets;  // offsets the data replies gave
  bool ok() const { return commandResult == 0 && responseResult == 0 && response == 0x2001; }
};

// Runs an operation: the command phase with the parameters, data phases of `room` bytes while the reply says
// there is more (none when `withData` is false), then the response phase with `responseRoom`.
class Session {
 public:
  Session(Client& client, uint32_t channel) : client_(client), channel_(channel) {}
  Transaction Run(uint16_t code, const Bytes& parameters = {}, bool withData = true, uint32_t room = 200,
                  uint32_t responseRoom = 0);
  uint32_t NextTransaction() { return ++transaction_; }
  uint32_t channel() const { return channel_; }
  Client& client() { return client_; }

 private:
  Client& client_;
  uint32_t channel_;
  uint32_t transaction_ = 0;
};

}  // namespace ptp_test
