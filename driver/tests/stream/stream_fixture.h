// A machine running the driver's core (its own interface modules) on one stand-in bus device, with the video
// stream's neighbours replaced by the doubles of neighbours.h, and a bound stream-class companion; helpers that
// build and send the stream requests a capture client sends.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include <ks/companion.h>
#include <platform/clock.h>
#include <platform/machine.h>
#include <platform/pnp_manager.h>
#include <platform/pool.h>
#include <qdc518/device_interface.h>
#include <qdc518/properties.h>

#include "device_extension.h"
#include "driver_shell.h"
#include "iomanager.h"
#include "neighbours.h"
#include "registry.h"
#include "srb_interface.h"
#include "stream.h"
#include "stream_data.h"

namespace stream_test {

constexpr ULONG kWait = 5000;  // ms any single request may take (virtual time)

// A read as the companion sends it: one stream header with the frame information behind it, and the data room.
struct Read {
  ks::CompanionSrb* srb;
  PKSSTREAM_HEADER header;
  PKS_FRAME_INFO info;
  PUCHAR data;
  ULONG room;
};

class StreamMachine : public ::testing::Test {
 protected:
  static NTSTATUS NTAPI Entry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    return Driver_Entry(driver, registryPath);
  }

  void SetUp() override {
    Neighbours::Get().Reset();
    IOMan_SetInterfaceModules(nullptr);
    timeOutsBefore_ = KSUtility_Excluder_TimeOutCount();
  }

  void TearDown() override {
    companion_.reset();
    if (fdo_ != nullptr) ObDereferenceObject(fdo_);
    fdo_ = nullptr;
    machine_.reset();
    for (ULONG tag : {platform::pool::tag("strm"), platform::pool::tag("srbi"), platform::pool::tag("stda")})
      EXPECT_EQ(platform::pool::outstanding(tag).blocks, 0u)
          << "no \"" << platform::pool::tag_name(tag) << "\" block stays after the machine is gone";
    if (expectedTimeOuts_ >= 0) {
      EXPECT_EQ(KSUtility_Excluder_TimeOutCount() - timeOutsBefore_, expectedTimeOuts_)
          << "Excluder waits that ran out";
    }
  }

  // The stand-in device on port 1, with the capabilities its PDO answers.
  struct CapableDevice : platform::machine::DeviceSource {
    DEVICE_CAPABILITIES capabilities;
    explicit CapableDevice(const DEVICE_CAPABILITIES& caps) : capabilities(caps) {}
    void plug() override {
      platform::machine::StandInBus::instance().set_capabilities(capabilities);
      platform::machine::StandInBus::instance().plug(1);
    }
    void unplug() override { platform::machine::StandInBus::instance().unplug(1); }
  };

  void Boot(const DEVICE_CAPABILITIES* capabilities = nullptr) {
    platform::machine::TestMachine::Options options;
    options.devices = capabilities != nullptr ? 0 : 1;
    if (capabilities != nullptr) options.more_devices.push_back(std::make_shared<CapableDevice>(*capabilities));
    options.driver_entry = Entry;
    machine_ = std::make_unique<platform::machine::TestMachine>(options);
    fdo_ = machine_->top(1);  // kept referenced while the test runs
    companion_ = std::make_unique<ks::StreamCompanion>(fdo_);
    ASSERT_EQ(companion_->Bind(), STATUS_SUCCESS);
  }

  DeviceExtension* Ext() { return DeviceExtensionOf(fdo_); }
  ks::StreamCompanion& Companion() { return *companion_; }

  ULONG CameraChange() {
    ULONG value = 0;
    Registry_Read(QDC518_CAMERA_CHANGE_KEY, QDC518_CAMERA_CHANGE_VALUE, &value);
    return value;
  }

  // Sends an SRB and waits until it completes.
  ks::CompanionSrb* Run(ks::CompanionSrb* srb) {
    companion_->Send(srb);
    EXPECT_TRUE(companion_->WaitCompleted(srb, kWait)) << "SRB " << srb->Srb.Command << " completes";
    return srb;
  }
  ks::CompanionSrb* Device(SRB_COMMAND command) { return companion_->NewSrb(command); }

  // The first range the driver registered.
  const KS_DATARANGE_VIDEO& Range() {
    return *reinterpret_cast<const KS_DATARANGE_VIDEO*>(StreamData_GetStreamDataPtr(Ext())->StreamFormatsArray[0]);
  }

  // A video format of the first range at a size, in companion memory. The frame period 0 makes every pacing
  // decision due (tests of the pacing itself use explicit times).
  KS_DATAFORMAT_VIDEOINFOHEADER* Format(LONG width, LONG height, LONGLONG period = 0) {
    auto* format = static_cast<KS_DATAFORMAT_VIDEOINFOHEADER*>(companion_->Buffer(sizeof(KS_DATAFORMAT_VIDEOINFOHEADER)));
    format->DataFormat = Range().DataRange;
    format->DataFormat.FormatSize = sizeof(KS_DATAFORMAT_VIDEOINFOHEADER);
    format->VideoInfoHeader = Range().VideoInfoHeader;
    format->VideoInfoHeader.bmiHeader.biWidth = width;
    format->VideoInfoHeader.bmiHeader.biHeight = height;
    format->VideoInfoHeader.bmiHeader.biSizeImage = ULONG(width * height * 2 + 608);
    format->DataFormat.SampleSize = format->VideoInfoHeader.bmiHeader.biSizeImage;
    format->VideoInfoHeader.AvgTimePerFrame = period;
    return format;
  }

  NTSTATUS Open(ks::CompanionStream* stream, KS_DATAFORMAT_VIDEOINFOHEADER* format) {
    ks::CompanionSrb* srb = companion_->NewSrb(SRB_OPEN_STREAM, stream);
    srb->Srb.CommandData.OpenFormat = &format->DataFormat;
    return Run(srb)->Srb.Status;
  }
  NTSTATUS Close(ks::CompanionStream* stream) { return Run(companion_->NewSrb(SRB_CLOSE_STREAM, stream))->Srb.Status; }
  NTSTATUS SetState(ks::CompanionStream* stream, KSSTATE state) {
    ks::CompanionSrb* srb = companion_->NewSrb(SRB_SET_STREAM_STATE, stream);
    srb->Srb.CommandData.StreamState = state;
    return Run(srb)->Srb.Status;
  }
  // Opens a stream at the size and takes it to RUN.
  ks::CompanionStream* Running(LONG width = 320, LONG height = 240, LONGLONG period = 0) {
    ks::CompanionStream* stream = companion_->NewStream();
    EXPECT_EQ(Open(stream, Format(width, height, period)), STATUS_SUCCESS);
    EXPECT_EQ(SetState(stream, KSSTATE_PAUSE), STATUS_SUCCESS);
    EXPECT_EQ(SetState(stream, KSSTATE_RUN), STATUS_SUCCESS);
    return stream;
  }

  // A read with `room` bytes of data, sent (not waited for).
  Read SendRead(ks::CompanionStream* stream, ULONG room) {
    Read read{};
    read.srb = companion_->NewSrb(SRB_READ_DATA, stream);
    read.header = static_cast<PKSSTREAM_HEADER>(companion_->Buffer(sizeof(KSSTREAM_HEADER) + sizeof(KS_FRAME_INFO)));
    read.info = reinterpret_cast<PKS_FRAME_INFO>(read.header + 1);
    read.info->ExtendedHeaderSize = sizeof(KS_FRAME_INFO);
    read.data = static_cast<PUCHAR>(companion_->Buffer(room));
    read.room = room;
    read.header->Size = sizeof(KSSTREAM_HEADER) + sizeof(KS_FRAME_INFO);
    read.header->FrameExtent = room;
    read.header->Data = read.data;
    read.srb->Srb.CommandData.DataBufferArray = read.header;
    read.srb->Srb.NumberOfBuffers = 1;
    companion_->Send(read.srb);
    return read;
  }

  bool Completed(const Read& read) { return read.srb->Completions != 0; }

  // Lets virtual time pass (the machine's threads run meanwhile).
  static void Sleep(ULONG milliseconds) {
    LARGE_INTEGER wait;
    wait.QuadPart = -LONGLONG(milliseconds) * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &wait);
  }

  std::unique_ptr<platform::machine::TestMachine> machine_;
  PDEVICE_OBJECT fdo_ = nullptr;
  std::unique_ptr<ks::StreamCompanion> companion_;
  LONG timeOutsBefore_ = 0;
  LONG expectedTimeOuts_ = 0;  // negative: not checked
};

}  // namespace stream_test
