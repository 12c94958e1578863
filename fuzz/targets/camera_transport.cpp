// The camera transport family from user mode, as a client of any kind may send it, to the driver started on an
// emulated camera on the machine's USB bus: channels opened (shared or exclusive), closed, locked and unlocked
// with any lock keys, aborts of channels and of single tasks, and transactions with any block list (distances,
// kinds, directions, counts, request codes and values, data) and any buffer lengths, run against the camera's
// vendor requests and bulk pipes. A transaction still waiting for the camera is aborted through its channel.
// Every channel the input opened is closed at its end.
//
// Input: steps, each: u8 step (its value modulo 8 below), then
//   0 open: u8 exclusive
//   1 close, 4 abort: u8 channel choice
//   2 lock: u8 channel choice, u32 lock key, u32 parameter
//   3 unlock: u8 channel choice, u32 lock key
//   5 abort single: u8 channel choice, u32 task id
//   6 transaction: u8 channel choice, u32 lock key, u32 task id, u16 input length, u16 output length, then a
//     section (u16 length, bytes): the block list that follows the 20-byte header
//   7 any request: u8 code choice (modulo the family's eight codes), u16 input length, u16 output length, then a
//     section: the whole buffer
// A channel choice below 0x80 names one of the channels the input opened (modulo their number; 0 when none),
// anything else a u32 channel id that follows.
#include <ntkernel.h>
#include <qdc518/control_codes.h>
#include <qdc518/transport_requests.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "camera_machine.h"
#include "fuzz_support.h"

namespace {

constexpr uint32_t kCodes[] = {IOCTL_CTI_GET_VERSION, IOCTL_CTI_OPEN,  IOCTL_CTI_CLOSE,        IOCTL_CTI_LOCK,
                               IOCTL_CTI_UNLOCK,      IOCTL_CTI_ABORT, IOCTL_CTI_ABORT_SINGLE, IOCTL_CTI_TRANSACTION};
constexpr size_t kMaximumSteps = 24;

uint32_t U32At(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v = 0;
  if (at + 4 <= b.size()) std::memcpy(&v, b.data() + at, 4);
  return v;
}

void PutU32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  if (at + 4 <= b.size()) std::memcpy(b.data() + at, &v, 4);
}

std::vector<uint8_t> Request(uint32_t channel, uint32_t lockKey = 0, uint32_t task = 0, uint32_t parameter = 0) {
  std::vector<uint8_t> b(CTI_HEADER_SIZE, 0);
  b[0] = RESULT_NOT_SET;
  PutU32(b, 4, channel);
  PutU32(b, 8, lockKey);
  PutU32(b, 12, task);
  PutU32(b, 16, parameter);
  return b;
}

// The block list rule, stated on its own: every header, data area and the terminating word lie within the
// buffer, every distance is 20 + count, no control request has more than a 16-bit data stage.
bool ListFits(const std::vector<uint8_t>& b, uint64_t length) {
  for (uint64_t at = CTI_FIRST_BLOCK_OFFSET;;) {
    if (at + 4 > length) return false;
    const uint32_t distance = U32At(b, at);
    if (distance == 0) return true;
    if (at + 20 > length) return false;
    const uint32_t kind = U32At(b, at + 4);
    const uint64_t count = U32At(b, at + 12);
    if (distance != 20 + count || (kind != CTI_BLOCK_BULK && count > 0xFFFF)) return false;
    at += distance;
  }
}

bool IsTransportResult(uint8_t r) {
  return r == TRANSPORT_SUCCESS || r == TRANSPORT_CONTROL_FAILED || r == TRANSPORT_BULK_FAILED ||
         r == TRANSPORT_ABORTED || r == TRANSPORT_OVERRUN;
}

class Harness {
 public:
  explicit Harness(fuzz::CameraMachine& machine) : machine_(machine) {}
  ~Harness() {
    for (uint32_t channel : channels_) {
      machine_.Send(IOCTL_CTI_UNLOCK, Request(channel), CTI_HEADER_SIZE);
      machine_.Send(IOCTL_CTI_CLOSE, Request(channel), CTI_HEADER_SIZE);
    }
  }

  void Step(fuzz::Reader& in) {
    switch (in.u8() % 8) {
      case 0: {
        const fuzz::DeviceReply reply =
            machine_.Send(IOCTL_CTI_OPEN, Request(0, 0, 0, in.u8() & 1), CTI_HEADER_SIZE);
        if (reply.status == STATUS_SUCCESS && reply.output[0] == TRANSPORT_SUCCESS) {
          const uint32_t id = U32At(reply.output, 16);
          FUZZ_CHECK(std::find(channels_.begin(), channels_.end(), id) == channels_.end(), "channel %u twice",
                     unsigned(id));
          channels_.push_back(id);
        }
        break;
      }
      case 1:
        Small(IOCTL_CTI_CLOSE, Channel(in));
        break;
      case 2: {
        const uint32_t channel = Channel(in);
        const uint32_t key = in.u32();
        Small(IOCTL_CTI_LOCK, channel, key, 0, in.u32());
        break;
      }
      case 3: {
        const uint32_t channel = Channel(in);
        Small(IOCTL_CTI_UNLOCK, channel, in.u32());
        break;
      }
      case 4:
        Small(IOCTL_CTI_ABORT, Channel(in));
        break;
      case 5: {
        const uint32_t channel = Channel(in);
        const uint8_t result = Small(IOCTL_CTI_ABORT_SINGLE, channel, 0, 0, in.u32());
        FUZZ_CHECK(result == TRANSPORT_NO_SUCH_TASK, "abort of a task when none runs answered %#x", unsigned(result));
        break;
      }
      case 6:
        Transaction(in);
        break;
      default:
        Any(in);
        break;
    }
  }

 private:
  uint32_t Channel(fuzz::Reader& in) {
    const uint8_t choice = in.u8();
    if (choice >= 0x80) return in.u32();
    return channels_.empty() ? 0 : channels_[choice % channels_.size()];
  }

  uint8_t Small(uint32_t code, uint32_t channel, uint32_t key = 0, uint32_t task = 0, uint32_t parameter = 0) {
    const fuzz::DeviceReply reply = machine_.Send(code, Request(channel, key, task, parameter), CTI_HEADER_SIZE);
    FUZZ_CHECK(reply.status == STATUS_SUCCESS, "request %#x ended %#lx", unsigned(code),
               static_cast<unsigned long>(reply.status));
    return reply.output[0];
  }

  void Transaction(fuzz::Reader& in) {
    const uint32_t channel = Channel(in);
    const uint32_t key = in.u32();
    const uint32_t task = in.u32();
    const uint16_t inLength = in.u16();
    const uint16_t outLength = in.u16();
    std::vector<uint8_t> input = Request(channel, key, task);
    const std::vector<uint8_t> list = in.section();
    input.insert(input.end(), list.begin(), list.end());
    input.resize(inLength);
    // The block results go as the library sends them, so that a block left alone can be told from one that ran.
    const size_t checked = std::min(inLength, outLength);
    const bool fits = inLength >= CTI_HEADER_SIZE && outLength >= CTI_HEADER_SIZE && ListFits(input, checked);
    if (fits)
      for (size_t at = CTI_FIRST_BLOCK_OFFSET; U32At(input, at) != 0; at += U32At(input, at)) input[at + 16] = 0xFF;
    // A transaction that waits for the camera is ended by an abort of its channel.
    const fuzz::DeviceReply reply = machine_.SendThen(IOCTL_CTI_TRANSACTION, input, outLength, [&] {
      machine_.Send(IOCTL_CTI_ABORT, Request(channel), CTI_HEADER_SIZE);
    });
    if (!reply.reached || inLength < CTI_HEADER_SIZE || outLength < CTI_HEADER_SIZE) return;
    if (!fits) {
      FUZZ_CHECK(reply.status == STATUS_INVALID_PARAMETER, "a block list that does not fit ended %#lx",
                 static_cast<unsigned long>(reply.status));
      return;
    }
    FUZZ_CHECK(reply.status == STATUS_SUCCESS, "a block list that fits ended %#lx",
               static_cast<unsigned long>(reply.status));
    const uint8_t result = reply.output[0];
    if (result == TRANSPORT_NOT_OWNER) return;  // refused at admission
    FUZZ_CHECK(IsTransportResult(result), "transaction result %#x", unsigned(result));

    // Block by block: headers untouched but for result and count, counts within what was asked, blocks run in
    // order up to the one that ended the transaction, and nothing after it.
    uint8_t ending = TRANSPORT_SUCCESS;
    for (size_t at = CTI_FIRST_BLOCK_OFFSET; U32At(input, at) != 0; at += U32At(input, at)) {
      const uint32_t asked = U32At(input, at + 12);
      const uint32_t count = U32At(reply.output, at + 12);
      const uint8_t blockResult = reply.output[at + 16];
      FUZZ_CHECK(std::memcmp(&input[at], &reply.output[at], 12) == 0 &&
                     std::memcmp(&input[at + 17], &reply.output[at + 17], 3) == 0,
                 "the header of the block at %zu changed", at);
      FUZZ_CHECK(count <= asked, "block at %zu answered %u bytes of %u", at, unsigned(count), unsigned(asked));
      if (ending != TRANSPORT_SUCCESS) {
        FUZZ_CHECK(blockResult == RESULT_NOT_SET && count == asked, "block at %zu ran after the end", at);
        continue;
      }
      FUZZ_CHECK(blockResult == RESULT_NOT_SET || IsTransportResult(blockResult), "block result %#x",
                 unsigned(blockResult));
      if (blockResult != TRANSPORT_SUCCESS) ending = blockResult == RESULT_NOT_SET ? TRANSPORT_ABORTED : blockResult;
    }
    // The abort that ends a waiting transaction may come just after a block finished.
    FUZZ_CHECK(result == ending || result == TRANSPORT_ABORTED,
               "the blocks ended with %#x, the transaction answered %#x", unsigned(ending), unsigned(result));
  }

  void Any(fuzz::Reader& in) {
    const uint32_t code = kCodes[in.u8() % 8];
    const uint16_t inLength = in.u16();
    const uint16_t outLength = in.u16();
    std::vector<uint8_t> input = in.section();
    input.resize(inLength);
    const fuzz::DeviceReply reply = machine_.SendThen(code, input, outLength, [&] {
      machine_.Send(IOCTL_CTI_ABORT, Request(U32At(input, 4)), CTI_HEADER_SIZE);
    });
    if (!reply.reached) return;
    if (inLength < CTI_HEADER_SIZE || outLength < CTI_HEADER_SIZE) {
      FUZZ_CHECK(reply.status == STATUS_INVALID_PARAMETER, "a short request ended %#lx",
                 static_cast<unsigned long>(reply.status));
      return;
    }
    if (code == IOCTL_CTI_OPEN && reply.status == STATUS_SUCCESS && reply.output[0] == TRANSPORT_SUCCESS)
      channels_.push_back(U32At(reply.output, 16));
  }

  fuzz::CameraMachine& machine_;
  std::vector<uint32_t> channels_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::CameraMachine& machine = fuzz::CameraMachine::Get();
  fuzz::Reader in(data, size);
  Harness harness(machine);
  for (size_t step = 0; step < kMaximumSteps && !in.empty(); ++step) harness.Step(in);
  return 0;
}
