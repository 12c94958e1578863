// PTP from user mode to the camera's storage through the still-image interface, as a client of any kind may
// speak it: a channel opened and locked, then transaction phases (command, data, response) and still-image
// class requests with any codes, parameters, chunk sizes, offsets and buffer lengths, answered by the PTP
// responder from the emulated camera's objects over the USB bus (the camera command set and the bulk-in
// stream); then the lock and the channel given back.
//
// Input: u8 open kind (bit 0: the open for the imaging framework, bit 1: skip the lock); then requests, each:
// u8 kind (bit 0: a class request, bit 1: use channel 0 instead of the open one), u16 buffer length past the
// 28-byte header; a phase: u8 phase, u8 code choice (below 0x80 one of the operations, else a u16 code follows),
// u32 transaction, u32 total, u32 chunk, u32 offset, u8 parameter count (up to 5) and the u32 parameters; a
// class request: u8 request, u32 data room, u32 data length, u32 direction, u16 value. A parameter 0xFFFFFEnn
// stands for handle nn (modulo their number) of the last object handle list the responder gave.
#include <ntkernel.h>
#include <qdc518/control_codes.h>
#include <qdc518/request_frame.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "camera_machine.h"
#include "fuzz_support.h"
#include "ptp_interface.h"
#include "ptp_responder.h"

namespace {

constexpr uint16_t kOperations[] = {
    PTP_OC_GET_DEVICE_INFO,  PTP_OC_OPEN_SESSION,      PTP_OC_CLOSE_SESSION,        PTP_OC_GET_STORAGE_IDS,
    PTP_OC_GET_STORAGE_INFO, PTP_OC_GET_NUM_OBJECTS,   PTP_OC_GET_OBJECT_HANDLES,   PTP_OC_GET_OBJECT_INFO,
    PTP_OC_GET_OBJECT,       PTP_OC_GET_THUMB,         PTP_OC_DELETE_OBJECT,        PTP_OC_SEND_OBJECT_INFO,
    PTP_OC_SEND_OBJECT,      PTP_OC_INITIATE_CAPTURE,  PTP_OC_POWER_DOWN,           PTP_OC_GET_DEVICE_PROP_DESC,
    PTP_OC_GET_DEVICE_PROP_VALUE, PTP_OC_SET_DEVICE_PROP_VALUE, PTP_OC_RESET_DEVICE_PROP_VALUE,
    PTP_OC_COPY_OBJECT,      PTP_OC_GET_PARTIAL_OBJECT, PTP_OC_INITIATE_OPEN_CAPTURE, PTP_OC_VENDOR,
};

// Buffers stay within what a test machine handles quickly; the driver sees their true length either way.
constexpr uint32_t kLargestData = 0x20000;

uint32_t U32At(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v = 0;
  if (at + 4 <= b.size()) std::memcpy(&v, b.data() + at, 4);
  return v;
}

std::vector<uint8_t> SmallRequest(uint32_t channel) {
  std::vector<uint8_t> buffer(PTP_HEADER_SIZE, 0);
  buffer[0] = RESULT_NOT_SET;
  std::memcpy(buffer.data() + 4, &channel, 4);
  return buffer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::CameraMachine& machine = fuzz::CameraMachine::Get();
  fuzz::Reader in(data, size);
  static const bool trace = std::getenv("FUZZ_TRACE") != nullptr;  // each request's outcome on standard error
  const uint8_t openKind = in.u8();

  const uint32_t openCode = (openKind & 1) ? IOCTL_PTP_OPEN_WIA : IOCTL_PTP_OPEN;
  const fuzz::DeviceReply opened = machine.Send(openCode, SmallRequest(0), PTP_HEADER_SIZE);
  if (!NT_SUCCESS(opened.status) || opened.output[0] != TRANSPORT_SUCCESS) return 0;
  const uint32_t channel = U32At(opened.output, PTP_CHANNEL_REPLY_OFFSET);
  if ((openKind & 2) == 0) {
    const fuzz::DeviceReply locked = machine.Send(IOCTL_PTP_LOCK, SmallRequest(channel), PTP_HEADER_SIZE);
    if (trace)
      std::fprintf(stderr, "channel %u lock -> status %#lx result %#x\n", unsigned(channel),
                   static_cast<unsigned long>(locked.status), unsigned(locked.output[0]));
  }

  std::vector<uint32_t> handles;  // of the last GetObjectHandles data phase
  for (int requests = 0; requests < 24 && !in.empty(); ++requests) {
    const uint8_t kind = in.u8();
    const uint32_t target = (kind & 2) ? 0 : channel;
    const uint32_t length = PTP_HEADER_SIZE + std::min<uint32_t>(in.u16(), kLargestData);
    std::vector<uint8_t> buffer(length, 0);
    buffer[0] = RESULT_NOT_SET;
    uint32_t code = 0;
    if ((kind & 1) == 0) {
      code = IOCTL_PTP_TRANSFER;
      PtpRequestHeader header = {};
      header.Result = RESULT_NOT_SET;
      header.Channel = target;
      header.Phase = in.u8();
      const uint8_t choice = in.u8();
      header.Code = choice < 0x80 ? kOperations[choice % (sizeof kOperations / sizeof kOperations[0])] : in.u16();
      header.Transaction = in.u32();
      header.Total = in.u32();
      header.Chunk = in.u32();
      header.Offset = in.u32();
      std::memcpy(buffer.data(), &header, sizeof header);
      const uint8_t parameters = in.u8() % 6;
      for (uint8_t p = 0; p < parameters; ++p) {
        uint32_t value = in.u32();
        if ((value >> 8) == 0xFFFFFE && !handles.empty()) value = handles[(value & 0xFF) % handles.size()];
        if (PTP_DATA_OFFSET + 4 * (p + 1) <= length) std::memcpy(buffer.data() + PTP_DATA_OFFSET + 4 * p, &value, 4);
      }
    } else {
      code = IOCTL_PTP_COMMAND;
      PtpCommandHeader header = {};
      header.Result = RESULT_NOT_SET;
      header.Channel = target;
      header.ClassRequest = in.u8();
      header.DataRoom = in.u32();
      header.DataLength = in.u32();
      header.Direction = in.u32();
      header.Value = in.u16();
      std::memcpy(buffer.data(), &header, sizeof header);
    }
    const fuzz::DeviceReply reply = machine.Send(code, buffer, length);
    FUZZ_CHECK(reply.reached, "a still-image request did not reach the driver");
    if (trace)
      std::fprintf(stderr, "%s phase/request %u code %#x chunk %u -> status %#lx result %#x code %#x total %u chunk %u\n",
                   code == IOCTL_PTP_TRANSFER ? "transfer" : "class", unsigned(buffer[8]),
                   unsigned(U32At(buffer, 8) >> 16), unsigned(U32At(buffer, 20)),
                   static_cast<unsigned long>(reply.status), unsigned(reply.output[0]),
                   unsigned(U32At(reply.output, 8) >> 16), unsigned(U32At(reply.output, 16)),
                   unsigned(U32At(reply.output, 20)));
    FUZZ_CHECK(reply.information <= length, "code %#x answered %lu bytes of %u", unsigned(code),
               static_cast<unsigned long>(reply.information), unsigned(length));
    if (code == IOCTL_PTP_TRANSFER && reply.status == STATUS_SUCCESS && reply.output[0] == TRANSPORT_SUCCESS) {
      const uint32_t chunk = U32At(reply.output, offsetof(PtpRequestHeader, Chunk));
      FUZZ_CHECK(uint64_t(PTP_HEADER_SIZE) + chunk <= length,
                 "a reply says it placed %u bytes in a data area of %u", unsigned(chunk),
                 unsigned(length - PTP_HEADER_SIZE));
      const auto* asked = reinterpret_cast<const PtpRequestHeader*>(buffer.data());
      const auto* answer = reinterpret_cast<const PtpRequestHeader*>(reply.output.data());
      if (asked->Phase == PTP_PHASE_DATA) {
        FUZZ_CHECK(chunk <= asked->Chunk, "a data reply of %u bytes for a chunk of %u", unsigned(chunk),
                   unsigned(asked->Chunk));
        FUZZ_CHECK(uint64_t(answer->Offset) + chunk <= answer->Total, "a data reply past its phase's total");
        if (asked->Code == PTP_OC_GET_OBJECT_HANDLES && answer->Offset == 0 && chunk >= 4) {
          handles.clear();
          const uint32_t count = U32At(reply.output, PTP_DATA_OFFSET);
          for (uint32_t i = 0; i < count && 8 + 4 * i <= chunk; ++i)
            handles.push_back(U32At(reply.output, PTP_DATA_OFFSET + 4 + 4 * i));
        }
      }
    }
  }

  machine.Send(IOCTL_PTP_UNLOCK, SmallRequest(channel), PTP_HEADER_SIZE);
  const fuzz::DeviceReply closed = machine.Send(IOCTL_PTP_CLOSE, SmallRequest(channel), PTP_HEADER_SIZE);
  FUZZ_CHECK(NT_SUCCESS(closed.status) && closed.output[0] == TRANSPORT_SUCCESS, "the channel did not close: %#lx/%u",
             static_cast<unsigned long>(closed.status), unsigned(closed.output[0]));
  return 0;
}
