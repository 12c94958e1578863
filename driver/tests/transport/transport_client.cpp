// The camera transport and debug tests' machine, request buffers and checks: see transport_client.h.
#include "transport_client.h"

#include <algorithm>
#include <cstring>

#include <platform/pnp_manager.h>
#include <platform/pool.h>
#include <qdc518/video_requests.h>
#include <usbsim/machine.h>

#include "ptp_responder.h"

namespace transport_test {

namespace {

// Copies the value's bytes in host order, so the offset needs no alignment. It does not grow the
// buffer: the caller sizes it first so that offset plus sizeof(T) fits.
template <typename T>
void Put(Bytes& buffer, size_t offset, T value) {
  std::memcpy(buffer.data() + offset, &value, sizeof(value));
}

// Reads back what Put writes. A value that would run past the end comes back as zero instead of
// being read in part.
template <typename T>
T Take(const Bytes& buffer, size_t offset) {
  T value{};
  if (offset + sizeof(T) <= buffer.size()) std::memcpy(&value, buffer.data() + offset, sizeof(value));
  return value;
}

}  // namespace

void RealCamera::SetUp() {
  platform::machine::TestMachine::Options options;
  // With no default devices, the camera added on the next line is the only one, which the
  // single-path check below relies on.
  options.devices = 0;
  options.more_devices.push_back(usbsim::machine::cameras({.camera = CameraOptions()}));
  machine_ = std::make_unique<platform::machine::TestMachine>(options);
  // Paths are looked up only after plug and play has settled; an earlier look could miss the
  // camera.
  platform::pnp::wait_idle();
  const auto paths = ptp_test::CameraPaths();
  ASSERT_EQ(paths.size(), 1u);
  path_ = paths[0];
  camera_ = usbsim::machine::camera(1);
  ASSERT_NE(camera_, nullptr);
}

void RealCamera::TearDown() {
  // The machine goes before the pool is counted, so blocks it still held while running are not
  // taken for leaks.
  machine_.reset();
  camera_.reset();
  EXPECT_EQ(platform::pool::outstanding(platform::pool::tag("ctii")).blocks, 0u) << "no control buffer is left";
  EXPECT_EQ(platform::pool::outstanding(platform::pool::tag("vUSB")).blocks, 0u);
}

Bytes CtiRequest(uint32_t channel, uint32_t lockKey, uint32_t task, uint32_t parameter) {
  Bytes buffer(CTI_HEADER_SIZE, 0);
  Put(buffer, offsetof(CtiRequestHeader, Channel), channel);
  Put(buffer, offsetof(CtiRequestHeader, LockKey), lockKey);
  Put(buffer, offsetof(CtiRequestHeader, TaskId), task);
  Put(buffer, offsetof(CtiRequestHeader, Parameter), parameter);
  return buffer;
}

Block ControlOut(uint8_t request, uint16_t value, Bytes data) {
  // Braced initialisers are evaluated left to right, so the size is read before the data is moved
  // out.
  return Block{CTI_BLOCK_CONTROL, 0, request, value, static_cast<uint32_t>(data.size()), std::move(data)};
}
Block ControlIn(uint8_t request, uint16_t value, uint32_t count) {
  return Block{CTI_BLOCK_CONTROL, 0, request, value, count, {}};
}
Block BulkIn(uint32_t count) { return Block{CTI_BLOCK_BULK, CTI_BULK_FROM_CAMERA, 0, 0, count, {}}; }
Block BulkOut(Bytes data) {
  return Block{CTI_BLOCK_BULK, CTI_BULK_TO_CAMERA, 0, 0, static_cast<uint32_t>(data.size()), std::move(data)};
}

// Blocks are appended back to back after the request header. A nonzero count fixes the data area:
// 4 data bytes with count 8 are followed by 4 zeros, with count 2 only the first 2 are copied, and
// with count 0 the area is 4 bytes.
Bytes Transaction(uint32_t channel, uint32_t lockKey, uint32_t task, const std::vector<Block>& blocks) {
  Bytes buffer = CtiRequest(channel, lockKey, task);
  for (const Block& block : blocks) {
    const uint32_t count = block.count != 0 ? block.count : static_cast<uint32_t>(block.data.size());
    const size_t at = buffer.size();
    buffer.resize(at + CTI_BLOCK_HEADER_SIZE + count, 0);
    // The distance spans this header and its data area, so it leads straight to the next block.
    // The 16-bit value is split high byte first: 0x1234 becomes 0x12, 0x34.
    CtiBlockHeader header{CTI_BLOCK_HEADER_SIZE + count,
                          block.kind,
                          block.direction,
                          count,
                          RESULT_NOT_SET,
                          block.request,
                          static_cast<uint8_t>(block.value >> 8),
                          static_cast<uint8_t>(block.value)};
    std::memcpy(buffer.data() + at, &header, sizeof(header));
    std::copy_n(block.data.begin(), std::min<size_t>(count, block.data.size()),
                buffer.begin() + static_cast<std::ptrdiff_t>(at + CTI_BLOCK_HEADER_SIZE));
  }
  buffer.resize(buffer.size() + CTI_LIST_END_SIZE, 0);
  return buffer;
}

// Follows the distances that Transaction laid down. Each data area is cut by distance, not by the
// answered count, so a test can compare the two.
std::vector<Answered> BlocksOf(const Reply& reply) {
  std::vector<Answered> blocks;
  size_t at = CTI_FIRST_BLOCK_OFFSET;
  while (at + CTI_BLOCK_HEADER_SIZE <= reply.buffer.size()) {
    const auto header = Take<CtiBlockHeader>(reply.buffer, at);
    // The terminating zero ends the walk here; without this check a zero distance would never
    // advance. A distance past the buffer ends it too, keeping the blocks read so far.
    if (header.Distance < CTI_BLOCK_HEADER_SIZE || at + header.Distance > reply.buffer.size()) break;
    Answered block{header.Result, header.Count, {}};
    block.data.assign(reply.buffer.begin() + static_cast<std::ptrdiff_t>(at + CTI_BLOCK_HEADER_SIZE),
                      reply.buffer.begin() + static_cast<std::ptrdiff_t>(at + header.Distance));
    blocks.push_back(std::move(block));
    at += header.Distance;
  }
  return blocks;
}

// Emits the top byte first whatever the host order: 0x01020304 gives 01 02 03 04.
Bytes BigEndian(std::initializer_list<uint32_t> words) {
  Bytes bytes;
  for (uint32_t w : words)
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(w >> shift));
  return bytes;
}

uint8_t Transport::Open(bool exclusive) {
  // The Parameter field works both ways: it carries the exclusive flag out and the channel id
  // back. On failure channel_ keeps its earlier value.
  const Reply reply = client_.Send(IOCTL_CTI_OPEN, CtiRequest(0, 0, 0, exclusive ? 1 : 0));
  if (reply.result() == TRANSPORT_SUCCESS) channel_ = reply.U32(offsetof(CtiRequestHeader, Parameter));
  return reply.result();
}

Bytes DbgRequest(uint32_t p0, uint32_t p1, uint32_t p2, size_t dataSize) {
  Bytes buffer(DBG_HEADER_SIZE + dataSize, 0);
  // The total length counts the header as well as the data area.
  Put(buffer, offsetof(DbgRequestHeader, TotalLength), static_cast<uint32_t>(DBG_HEADER_SIZE + dataSize));
  Put(buffer, 8, p0);
  Put(buffer, 12, p1);
  Put(buffer, 16, p2);
  return buffer;
}

RunningCapture::RunningCapture() : video_(std::make_unique<vfw_test::CameraClient>()) {
  FormatRangeRecord range{};
  ULONG id = 0;
  if (!video_->valid() || video_->GetStreamInfo(0, &range) != VFW_STATUS_SUCCESS ||
      video_->StreamOpen(range.DefaultFormat, &id) != VFW_STATUS_SUCCESS)
    return;
  // Stored before the step to run, so the destructor closes the stream even if that step fails.
  // After the early return above it stays 0 and read_ stays null.
  id_ = id;
  running_ = video_->StepTo(id, VFW_STATE_RUN);
  read_ = std::make_unique<vfw_test::FrameRead>(*video_, range.DefaultFormat.ImageSize);
}

RunningCapture::~RunningCapture() {
  // The read was built on *video_, so it goes first, while the client and its stream still exist.
  read_.reset();
  if (id_ != 0) {
    EXPECT_TRUE(video_->StepTo(id_, VFW_STATE_STOP));
    EXPECT_EQ(video_->StreamClose(id_), VFW_STATUS_SUCCESS);
  }
}

bool RunningCapture::NextFrame() {
  // running_ is tested first because read_ is null when the constructor gave up early.
  if (!running_ || !read_->Issue(id_) || !read_->Wait(10000)) return false;
  // A JPEG image starts with the bytes FF D8; the delivered count is checked before they are
  // looked at.
  return read_->status() == STATUS_SUCCESS && read_->result() == VFW_STATUS_SUCCESS && read_->delivered() >= 2 &&
         read_->frame()[0] == 0xFF && read_->frame()[1] == 0xD8;
}

void ExpectCaptureAndPtpSessionRun(const std::string& path) {
  {
    SCOPED_TRACE("a capture runs");
    // The inner scope stops and closes the capture before the PTP part begins.
    RunningCapture capture;
    ASSERT_TRUE(capture.running());
    EXPECT_TRUE(capture.NextFrame()) << "a JPEG frame";
  }
  {
    SCOPED_TRACE("a PTP session runs");
    Client still(path);
    const uint32_t channel = still.OpenChannel();
    ASSERT_NE(channel, 0u);
    ASSERT_EQ(still.Lock(channel), TRANSPORT_SUCCESS);
    ptp_test::Session session(still, channel);
    // The channel id doubles as the PTP session id, which must not be zero; the check on the
    // opened channel covers both.
    EXPECT_TRUE(session.Run(PTP_OC_OPEN_SESSION, ptp_test::Parameters({channel}), false).ok());
    EXPECT_TRUE(session.Run(PTP_OC_GET_DEVICE_INFO).ok());
    EXPECT_EQ(still.Unlock(channel), TRANSPORT_SUCCESS);
    EXPECT_EQ(still.CloseChannel(channel), TRANSPORT_SUCCESS);
  }
}

}  // namespace transport_test
