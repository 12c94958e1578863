// The debug family from user mode, as a diagnostic tool of any kind may send it, to the driver started on an
// emulated camera on the machine's USB bus: any of its codes with any input and output lengths and bytes, so
// raw vendor commands, alternate selections, raw transfers on any endpoint and descriptor requests with any
// parameters and data-area lengths. A transfer waits at most a second.
//
// Input: requests, each: u8 code choice (modulo the family's twelve codes), u16 input length, u16 output
// length, then a section (u16 length, bytes): the whole buffer.
#include <ntkernel.h>
#include <qdc518/control_codes.h>
#include <qdc518/transport_requests.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "camera_machine.h"
#include "camera_properties.h"
#include "fuzz_support.h"

namespace {

constexpr uint32_t kCodes[] = {
    IOCTL_DBG_GET_VERSION,       IOCTL_DBG_GET_FLAG,      IOCTL_DBG_SET_FLAG,        IOCTL_DBG_GET_FLAG_NAME,
    IOCTL_DBG_GET_FLAG_BLOCK_NAME, IOCTL_DBG_SET_INTERFACE, IOCTL_DBG_COMMAND,       IOCTL_DBG_TRANSFER,
    IOCTL_DBG_GET_ID,            IOCTL_DBG_GET_PROPERTY_DESC, IOCTL_DBG_GET_PROPERTY_INFO,
    IOCTL_DBG_GET_NOTIFICATION_DESC,
};
constexpr size_t kMaximumRequests = 16;
constexpr uint32_t kLongestWait = 1000;  // ms

uint32_t U32At(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v = 0;
  if (at + 4 <= b.size()) std::memcpy(&v, b.data() + at, 4);
  return v;
}

// The data area a request must carry beyond its header, stated on its own (64 bits: nothing wraps); none for
// the requests without one.
uint64_t DataAreaOf(uint32_t code, const std::vector<uint8_t>& b) {
  switch (code) {
    case IOCTL_DBG_COMMAND:
      return uint16_t(b[DBG_COMMAND_LENGTH_OFFSET] | (b[DBG_COMMAND_LENGTH_OFFSET + 1] << 8));
    case IOCTL_DBG_TRANSFER:
      return U32At(b, DBG_TRANSFER_LENGTH_OFFSET);
    case IOCTL_DBG_GET_PROPERTY_DESC:
    case IOCTL_DBG_GET_NOTIFICATION_DESC:
      return DBG_DESCRIPTOR_SIZE;
    case IOCTL_DBG_GET_PROPERTY_INFO: {
      const PropertyDescriptor* row = CamData_GetPropertyDescriptor(U32At(b, DBG_INDEX_OFFSET));
      return row != nullptr && CamData_GetPropertyInfo(U32At(b, DBG_INDEX_OFFSET)) != nullptr ? row->InfoSize : 0;
    }
    default:
      return 0;
  }
}

void Send(fuzz::CameraMachine& machine, fuzz::Reader& in) {
  const uint32_t code = kCodes[in.u8() % (sizeof kCodes / sizeof kCodes[0])];
  const uint16_t inLength = in.u16();
  const uint16_t outLength = in.u16();
  std::vector<uint8_t> input = in.section();
  input.resize(inLength);
  if (code == IOCTL_DBG_TRANSFER && inLength >= DBG_HEADER_SIZE) {
    const uint32_t timeout = std::min(U32At(input, DBG_TRANSFER_TIMEOUT_OFFSET), kLongestWait);
    std::memcpy(input.data() + DBG_TRANSFER_TIMEOUT_OFFSET, &timeout, 4);
  }
  if (!input.empty()) input[0] = RESULT_NOT_SET;
  const fuzz::DeviceReply reply = machine.Send(code, input, outLength);
  if (!reply.reached) return;
  if (inLength < DBG_HEADER_SIZE || outLength < DBG_HEADER_SIZE) {
    FUZZ_CHECK(reply.status == STATUS_INVALID_PARAMETER, "a short request ended %#lx",
               static_cast<unsigned long>(reply.status));
    return;
  }
  const bool fits = DBG_HEADER_SIZE + DataAreaOf(code, input) <= std::min(inLength, outLength);
  if (!fits) {
    FUZZ_CHECK(reply.status == STATUS_INVALID_PARAMETER && reply.information == 0,
               "code %#x whose data area does not fit ended %#lx", unsigned(code),
               static_cast<unsigned long>(reply.status));
    return;
  }
  FUZZ_CHECK(reply.status == STATUS_SUCCESS && reply.information == outLength, "code %#x ended %#lx",
             unsigned(code), static_cast<unsigned long>(reply.status));
  const uint8_t result = reply.output[0];
  switch (code) {
    case IOCTL_DBG_GET_VERSION:
      FUZZ_CHECK(result == TRANSPORT_SUCCESS && U32At(reply.output, 8) == 0 &&
                     (U32At(reply.output, 12) & 0xFFFF) == InterfaceVersion,
                 "the version request answered %#x", unsigned(result));
      break;
    case IOCTL_DBG_GET_FLAG:
    case IOCTL_DBG_SET_FLAG:
    case IOCTL_DBG_GET_FLAG_NAME:
    case IOCTL_DBG_GET_FLAG_BLOCK_NAME:
      FUZZ_CHECK(result == TRANSPORT_NOT_SUPPORTED, "a flag request answered %#x", unsigned(result));
      break;
    case IOCTL_DBG_COMMAND:
      FUZZ_CHECK(result == TRANSPORT_SUCCESS || result == TRANSPORT_FAILED || result == TRANSPORT_SHORT_TRANSFER,
                 "a command answered %#x", unsigned(result));
      break;
    default:
      FUZZ_CHECK(result == TRANSPORT_SUCCESS || result == TRANSPORT_FAILED, "code %#x answered %#x", unsigned(code),
                 unsigned(result));
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::CameraMachine& machine = fuzz::CameraMachine::Get();
  fuzz::Reader in(data, size);
  for (size_t i = 0; i < kMaximumRequests && !in.empty(); ++i) Send(machine, in);
  return 0;
}
