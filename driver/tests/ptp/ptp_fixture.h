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
class TempDir {
 public:
  TempDir();
  ~TempDir();
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};
void WriteFile(const std::string& path, const Bytes& bytes);
Bytes ReadFile(const std::string& path);
std::string Shell(const std::string& command, int* status = nullptr);
// Streams as ffprobe sees them (frames counted by decoding), one map of fields per stream.
std::vector<std::map<std::string, std::string>> Probe(const std::string& path);

}  // namespace ptp_test
