// What the camera sends while it streams, through the camera device's video path: isochronous video packets
// checked against their sum trailer (or bulk video without one) before the frame callback sees them, the
// interrupt endpoint's status packets, and the JPEG frame edges of collected raw frames, copied into a
// destination of any size.
//
// Input: u8 mode (bit 0: isochronous, bit 1: corrupt data allowed), u16 packet size of the alternate in force;
// then items, each: u8 kind (0 a video packet, 1 an interrupt packet, 2 a raw frame) and a section (u16 length
// + bytes); a raw frame is followed by u32 destination size.
#include <ntkernel.h>

#include <cstring>
#include <memory>

#include "camera_video.h"
#include "device_extension.h"
#include "fuzz_support.h"

namespace {

// The packet being delivered; the frame callback must see only bytes inside it.
const UCHAR* gPacket = nullptr;
ULONG gPacketLength = 0;
volatile UCHAR gSink = 0;

VOID TakePayload(DeviceExtension*, PUCHAR data, ULONG length) {
  if (data == nullptr) return;  // packets have stopped
  FUZZ_CHECK(data >= gPacket && ULONGLONG(data - gPacket) + length <= gPacketLength,
             "a payload of %lu bytes at %ld outside its %lu-byte packet", static_cast<unsigned long>(length),
             static_cast<long>(data - gPacket), static_cast<unsigned long>(gPacketLength));
  UCHAR sum = 0;
  for (ULONG i = 0; i < length; ++i) sum = static_cast<UCHAR>(sum + data[i]);
  gSink = sum;
}

std::unique_ptr<UCHAR[]> Exact(const std::vector<uint8_t>& bytes) {
  auto copy = std::make_unique<UCHAR[]>(bytes.size() ? bytes.size() : 1);
  if (!bytes.empty()) std::memcpy(copy.get(), bytes.data(), bytes.size());
  return copy;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Reader in(data, size);
  auto extension = std::make_unique<DeviceExtension>();
  std::memset(extension.get(), 0, sizeof(DeviceExtension));
  CameraArea& camera = extension->Camera;
  const uint8_t mode = in.u8();
  camera.IsochronousMode = (mode & 1) != 0;
  camera.AllowCorruptData = (mode & 2) != 0;
  camera.IsoPacketSize = in.u16();
  camera.FrameCallback = TakePayload;

  for (int items = 0; items < 64 && !in.empty(); ++items) {
    const uint8_t kind = in.u8() % 3;
    const std::vector<uint8_t> bytes = in.section();
    auto packet = Exact(bytes);
    const ULONG length = static_cast<ULONG>(bytes.size());
    if (kind == 0) {
      gPacket = packet.get();
      gPacketLength = length;
      mCamera_PacketAvailable(extension.get(), packet.get(), length);
    } else if (kind == 1) {
      mCamera_IntPacketAvailable(extension.get(), packet.get(), length);
    } else {
      const ULONG room = in.u32() % 0x40000;
      auto destination = std::make_unique<UCHAR[]>(room ? room : 1);
      ULONG frameLength = room;
      Camera_CheckFrameDone(extension.get(), length, packet.get(), length, length);
      if (Camera_CheckProcessFrame(extension.get(), packet.get(), length, destination.get(), &frameLength)) {
        FUZZ_CHECK(frameLength < room && frameLength <= length, "a frame of %lu bytes from %lu into %lu",
                   static_cast<unsigned long>(frameLength), static_cast<unsigned long>(length),
                   static_cast<unsigned long>(room));
        FUZZ_CHECK(destination[0] == 0xFF && destination[1] == 0xD8, "a processed frame does not start a picture");
      } else {
        FUZZ_CHECK(frameLength == room, "a refused frame changed the length");
      }
    }
  }
  return 0;
}
