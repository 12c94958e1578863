// A machine whose camera driver (the core, linked in) has the emulated camera behind its still-image interface,
// reached from user mode through the setup API and DeviceIoControl; and the helpers the tests share: the
// camera's objects as PTP names them, datasets read back, files checked with the media tools.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <platform/machine.h>
#include <qdcemu/camera.h>

#include "emu_camera.h"
#include "media_tools.h"
#include "ptp_client.h"

namespace ptp_test {

class PtpMachine : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  void Boot(qdcemu::Options options = {});
  std::unique_ptr<Client> Connect();
  // A channel on the client that holds the lock and has a PTP session open.
  uint32_t StartSession(Client& client);
  DeviceExtension* Extension();
  LONG OpenChannels();

  std::unique_ptr<platform::machine::TestMachine> machine_;
  std::string path_;
};

// The camera's stored objects with the handles PTP gives them.
struct StoredObject {
  uint32_t handle;
  qdcemu::ObjectData data;
};
std::vector<StoredObject> CameraObjects();
uint32_t HandleOf(uint32_t cameraId);

// Little-endian reads of datasets.
uint16_t Le16(const Bytes& b, size_t at);
uint32_t Le32(const Bytes& b, size_t at);
// A dataset string at `at`: its text (ASCII from UTF-16LE) and the length byte; `at` moves past it.
std::string PtpString(const Bytes& b, size_t& at, uint8_t* lengthByte = nullptr);

// Files and tools.
using media_test::Probe;
using media_test::ReadFile;
using media_test::Shell;
using media_test::TempDir;
using media_test::WriteFile;

// The clip file at `path` (object type 1, 2 or 3) in ffprobe and ffmpeg: the streams, size, frame count, sample
// rate and channels of the camera's record, decoded without errors.
void ExpectClipPassesTheTools(const std::string& path, const qdcemu::ObjectData& clip);

}  // namespace ptp_test
