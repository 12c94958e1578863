// What the camera transport and debug tests share: a machine with the real driver on one emulated camera, the
// request buffers of both families as the camera library fills them, and a reader of a transaction's blocks
// as the driver answered them. Requests go through the still-image tests' user-mode client (any code, one
// buffer in and out, byte 0 sent as RESULT_NOT_SET).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <platform/machine.h>
#include <qdc518/transport_requests.h>
#include <qdcemu/camera.h>

#include "ptp/ptp_client.h"
#include "vfw/camera_client.h"

namespace transport_test {

using ptp_test::Bytes;
using ptp_test::Client;
using ptp_test::Pending;
using ptp_test::Reply;

// ---- The machine ------------------------------------------------------------------------------------------

class RealCamera : public ::testing::Test {
 protected:
  // The camera as it comes.
  virtual qdcemu::Options CameraOptions() { return {}; }
  void SetUp() override;
  void TearDown() override;

  std::unique_ptr<platform::machine::TestMachine> machine_;
  std::shared_ptr<qdcemu::Camera> camera_;
  std::string path_;
};

// ---- Camera transport requests ----------------------------------------------------------------------------

// A 20-byte request with its header fields.
Bytes CtiRequest(uint32_t channel, uint32_t lockKey = 0, uint32_t task = 0, uint32_t parameter = 0);

// One block of a transaction as the client describes it.
struct Block {
  uint32_t kind = CTI_BLOCK_CONTROL;
  uint32_t direction = CTI_BULK_FROM_CAMERA;
  uint8_t request = 0;
  uint16_t value = 0;
  uint32_t count = 0;  // data area size: for data to the camera, data.size() when left 0
  Bytes data;          // data sent to the camera
};
Block ControlOut(uint8_t request, uint16_t value, Bytes data);
Block ControlIn(uint8_t request, uint16_t value, uint32_t count);
Block BulkIn(uint32_t count);
Block BulkOut(Bytes data);

// The buffer of IOCTL_CTI_TRANSACTION: header, the blocks with their distances, the terminating zero.
Bytes Transaction(uint32_t channel, uint32_t lockKey, uint32_t task, const std::vector<Block>& blocks);

// A block of the answered buffer.
struct Answered {
  uint8_t result = 0;
  uint32_t count = 0;
  Bytes data;  // the whole data area
};
std::vector<Answered> BlocksOf(const Reply& reply);

// Big-endian words, as the camera's commands carry them.
Bytes BigEndian(std::initializer_list<uint32_t> words);

// A camera transport client: one handle with its channel.
class Transport {
 public:
  explicit Transport(const std::string& path) : client_(path) {}
  Client& client() { return client_; }
  // Opens a channel; the result, and the id when it opened.
  uint8_t Open(bool exclusive = false);
  uint32_t channel() const { return channel_; }
  uint8_t Close() { return Small(IOCTL_CTI_CLOSE).result(); }
  uint8_t Lock(uint32_t threadKey = 0) { return Small(IOCTL_CTI_LOCK, threadKey, 0, threadKey != 0).result(); }
  uint8_t Unlock(uint32_t threadKey = 0) { return Small(IOCTL_CTI_UNLOCK, threadKey).result(); }
  uint8_t Abort() { return Small(IOCTL_CTI_ABORT).result(); }
  uint8_t AbortTask(uint32_t task) { return Small(IOCTL_CTI_ABORT_SINGLE, 0, 0, task).result(); }
  Reply Small(ULONG code, uint32_t lockKey = 0, uint32_t task = 0, uint32_t parameter = 0) {
    return client_.Send(code, CtiRequest(channel_, lockKey, task, parameter));
  }
  Reply Run(const std::vector<Block>& blocks, uint32_t task = 1, uint32_t lockKey = 0) {
    return client_.Send(IOCTL_CTI_TRANSACTION, Transaction(channel_, lockKey, task, blocks));
  }
  std::unique_ptr<Pending> Start(const std::vector<Block>& blocks, uint32_t task, uint32_t lockKey = 0) {
    return std::make_unique<Pending>(client_.Handle(), IOCTL_CTI_TRANSACTION,
                                     Transaction(channel_, lockKey, task, blocks));
  }

 private:
  Client client_;
  uint32_t channel_ = 0;
};

// ---- Debug requests -----------------------------------------------------------------------------------------

// A debug request: the header with its three parameter words and `dataSize` bytes of data area.
Bytes DbgRequest(uint32_t p0 = 0, uint32_t p1 = 0, uint32_t p2 = 0, size_t dataSize = 0);

// ---- The camera keeps working ---------------------------------------------------------------------------------

// A Video for Windows capture at the camera's default format, running from construction to destruction (then
// stopped and closed).
class RunningCapture {
 public:
  RunningCapture();
  ~RunningCapture();
  RunningCapture(const RunningCapture&) = delete;
  RunningCapture& operator=(const RunningCapture&) = delete;
  bool running() const { return running_; }
  // Reads one frame; true when a JPEG frame came.
  bool NextFrame();

 private:
  std::unique_ptr<vfw_test::CameraClient> video_;
  std::unique_ptr<vfw_test::FrameRead> read_;
  ULONG id_ = 0;
  bool running_ = false;
};

// A Video for Windows capture delivers decodable frames, then a PTP session opens and reads the device
// information; both give the camera back.
void ExpectCaptureAndPtpSessionRun(const std::string& path);

}  // namespace transport_test
