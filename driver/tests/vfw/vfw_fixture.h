// The Video for Windows and video property interfaces of the driver's core on a machine of their own, with the
// stream front end double (fake_stream.h) behind them and the other interface modules stood in for; user mode
// reaches them with the client (camera_client.h) as the camera library would.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include <platform/machine.h>
#include <platform/pool.h>

#include "camera_client.h"
#include "driver_shell.h"
#include "fake_stream.h"
#include "iomanager.h"
#include "vfw_interface.h"
#include "vpi_interface.h"

namespace vfw_test {

// A 176 x 144 MJPEG stream at 30 frames a second.
inline VideoFormatRecord CifFormat() {
  VideoFormatRecord format{};
  format.Width = 176;
  format.Height = 144;
  format.BitCount = 24;
  format.Compression = kMjpg;
  format.ImageSize = kCifImageSize;
  format.FramePeriod = 33;
  return format;
}

class FakeStreamMachine : public ::testing::Test {
 protected:
  static NTSTATUS NTAPI Entry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    return Driver_Entry(driver, registryPath);
  }

  void SetUp() override {
    FakeStream::Get().Reset();
    Video_SetNeighbours(&FakeStream::kNeighbours);
    IOMan_SetInterfaceModules(FakeStream::kModules);
    platform::machine::TestMachine::Options options;
    options.driver_entry = Entry;
    machine_ = std::make_unique<platform::machine::TestMachine>(options);
    client_ = std::make_unique<CameraClient>();
    ASSERT_TRUE(client_->valid());
  }

  void TearDown() override {
    client_.reset();
    machine_.reset();
    EXPECT_TRUE(FakeStream::Get().Violations().empty()) << FakeStream::Get().Violations().front();
    EXPECT_EQ(FakeStream::Get().LiveSRBs(), 0u) << "every SRB went back";
    EXPECT_EQ(platform::pool::outstanding(VFWIF_POOL_TAG).blocks, 0u) << "no header or format left";
    EXPECT_EQ(platform::pool::outstanding(VPIIF_POOL_TAG).blocks, 0u) << "no property request left";
    Video_SetNeighbours(nullptr);
    IOMan_SetInterfaceModules(nullptr);
    FakeStream::Get().Reset();
  }

  FakeStream& Fake() { return FakeStream::Get(); }

  // Opens a CIF stream on the client and takes it to `state`; answers its id.
  ULONG OpenStream(CameraClient& client, ULONG state = VFW_STATE_STOP) {
    ULONG id = 0;
    EXPECT_EQ(client.StreamOpen(CifFormat(), &id), VFW_STATUS_SUCCESS);
    EXPECT_NE(id, 0u);
    EXPECT_TRUE(client.StepTo(id, state));
    return id;
  }

  std::unique_ptr<platform::machine::TestMachine> machine_;
  std::unique_ptr<CameraClient> client_;
};

}  // namespace vfw_test
