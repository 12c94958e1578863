// The camera's USB protocol as the camera itself sees it: endpoints, alternate settings, vendor request codes,
// register banks and the records that cross the wire. Shared by the emulated camera and its tests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qdcemu {

// Endpoints of the camera interface.
inline constexpr uint8_t kEndpointIsoIn = 0x81;
inline constexpr uint8_t kEndpointBulkIn = 0x82;
inline constexpr uint8_t kEndpointInterruptIn = 0x83;
inline constexpr uint8_t kEndpointBulkOut = 0x05;

inline constexpr uint16_t kBulkPacketSize = 64;
inline constexpr uint16_t kInterruptPacketSize = 8;
inline constexpr uint8_t kAlternateCount = 8;

// Maximum packet size of the isochronous endpoint by alternate setting (0 and 1 have none).
inline constexpr std::array<uint16_t, kAlternateCount> kIsoPacketSizes = {0, 0, 128, 384, 640, 768, 896, 1023};

// Register banks; the bank travels in the low byte of wValue, bit 3 marks the pair-list form of a write.
enum class Bank : uint8_t { System = 0, VideoCompressor = 1, VideoProcessor = 2, Asic = 3, IData = 4 };
inline constexpr uint8_t kBankCount = 5;
inline constexpr uint8_t kPairListFlag = 0x08;

// Vendor requests (bRequest). Numbers inside data stages are big-endian.
namespace request {
inline constexpr uint8_t kWriteRegisters = 0x01;  // OUT: block from a register on, or a {register, value} pair list
inline constexpr uint8_t kDeleteObject = 0x02;    // OUT: u32 id
inline constexpr uint8_t kOpenObject = 0x03;      // OUT: u32 id
inline constexpr uint8_t kReadObject = 0x05;      // OUT: u32 id, u32 length; wValue low byte = part; bulk IN follows
inline constexpr uint8_t kPatchHeader = 0x06;     // OUT: 10-byte patch header; the image follows on bulk OUT
inline constexpr uint8_t kStorageInfo = 0x08;     // OUT: u16 record length; bulk IN follows
inline constexpr uint8_t kCloseObject = 0x09;     // OUT: u32 id
inline constexpr uint8_t kObjectInfo = 0x0A;      // OUT: u32 id, u16 record length; bulk IN follows
inline constexpr uint8_t kStorageId = 0x80;       // IN: 1 byte
inline constexpr uint8_t kReadRegisters = 0x81;   // IN: count bytes from a register on
inline constexpr uint8_t kFreeSpace = 0x82;       // IN: u32; wValue low byte 0 = bytes, 1 = pictures
inline constexpr uint8_t kObjectCount = 0x83;     // IN: u32
inline constexpr uint8_t kCameraInfo = 0x84;      // IN: 22-byte camera information; wValue low byte = selector
inline constexpr uint8_t kObjectIds = 0x85;       // no data stage; count x u32 ids follow on bulk IN
inline constexpr uint8_t kStatus = 0x86;          // IN: u16 status of the last storage command; reading clears it
inline constexpr uint8_t kFormatStorage = 0x87;   // no data stage; erases every object
}  // namespace request

// Registers the camera gives a meaning to.
namespace reg {
inline constexpr uint8_t kSystemState = 0x00;  // SYSTEM: 1 booting, 4 ready after power-up, 5 ready after the mode switch
inline constexpr uint8_t kSystemMode = 0x02;   // SYSTEM: write 1 to switch firmware of level 5 or more
inline constexpr uint8_t kVpStatus = 0x02;     // VP: bit 0x20 sensor ready
inline constexpr uint8_t kVpSensorType = 0x06;
inline constexpr uint8_t kVpSensorVariant = 0x07;
inline constexpr uint8_t kVpPatchName = 0x0F;  // VP: one character of the patch name per read, 0 at its end
inline constexpr uint8_t kVpOrientation = 0x15;  // VP: bit 2 mirror, bit 6 flip
inline constexpr uint8_t kVpRateHold = 0x25;     // VP: bit 7 holds the sensor while its rate changes
inline constexpr uint8_t kAsicPower = 0x01;      // ASIC: 0x01 low power, 0x0D idle, 0xCD video
inline constexpr uint8_t kAsicId = 0x02;         // ASIC: 0x02-0x04 chip id
inline constexpr uint8_t kAsicClock0 = 0x19;     // ASIC: 0x19-0x1B clock dividers
inline constexpr uint8_t kAsicTransferMode = 0x21;
inline constexpr uint8_t kVcWidth = 0xE4;   // VC: frame width / 4
inline constexpr uint8_t kVcHeight = 0xE5;  // VC: frame height / 4
}  // namespace reg

inline constexpr uint8_t kVpSensorReady = 0x20;

// Record sizes.
inline constexpr size_t kCameraInfoSize = 22;
inline constexpr size_t kPatchHeaderSize = 10;
inline constexpr size_t kObjectInfoSize = 86;
inline constexpr size_t kObjectHeaderSize = 512;
inline constexpr size_t kStorageRecordSize = 12;
inline constexpr size_t kErrorPacketSize = 64;
inline constexpr size_t kInterruptStatusSize = 6;

// Object parts (the parts mask of an object, bits 24-27 of its id, and the part byte of a read).
namespace part {
inline constexpr uint8_t kVideo = 1;
inline constexpr uint8_t kSound = 2;
inline constexpr uint8_t kThumbnail = 4;
inline constexpr uint8_t kImage = 8;
inline constexpr uint8_t kHeader = 0xFF;
}  // namespace part

// Offsets inside the 86-byte object record: an 18-byte head and four 17-byte part descriptors.
namespace objinfo {
inline constexpr size_t kParts = 0;
inline constexpr size_t kId = 1;
inline constexpr size_t kVideoSize = 18, kVideoWidth = 22, kVideoHeight = 24, kFrameCount = 26, kFrameRate = 28;
inline constexpr size_t kSoundSize = 35, kChannels = 39, kBitsPerSample = 40, kSampleRate = 41;
inline constexpr size_t kThumbSize = 52, kThumbWidth = 56, kThumbHeight = 58, kThumbBits = 60, kThumbStride = 62;
inline constexpr size_t kImageSize = 69, kImageWidth = 73, kImageHeight = 75;
}  // namespace objinfo

// Status word of the storage commands (answered by request::kStatus, big-endian).
namespace status {
inline constexpr uint16_t kOk = 0x0000;
inline constexpr uint16_t kBadParameter = 0x0001;
inline constexpr uint16_t kNoSuchObject = 0x0002;
inline constexpr uint16_t kNotOpen = 0x0003;
inline constexpr uint16_t kNoSuchPart = 0x0004;
inline constexpr uint16_t kPartSequence = 0x0005;
inline constexpr uint16_t kBadStorage = 0x0006;
inline constexpr uint16_t kMediaError = 0x0007;
}  // namespace status

// The error packet that replaces the data of a storage command that failed: ED 15 at both ends.
inline constexpr uint8_t kErrorMarker0 = 0xED;
inline constexpr uint8_t kErrorMarker1 = 0x15;

// Interrupt status packet types.
namespace intr {
inline constexpr uint8_t kPatchAck = 1;
inline constexpr uint8_t kButtons = 2;
inline constexpr uint8_t kStatus = 3;
}  // namespace intr

enum class Lighting : uint8_t { Ok = 1, Bright = 2, Dark = 4 };

// The patch image checksum: an 8-bit XOR over the payload, seeded with the low byte of `initial`, plus one when
// the two marker bytes (image bytes 2-3) are not "52"; a zero-length payload gives the seed unchanged.
uint16_t patch_checksum(std::span<const uint8_t> payload, const uint8_t marker[2], uint16_t initial = 0xFFFF);

// The isochronous packet trailer: the 16-bit sum of the payload bytes.
uint16_t iso_payload_sum(std::span<const uint8_t> payload);

inline uint16_t get_be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t get_be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
inline void put_be16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace qdcemu
