// The debug family of the real driver on the emulated camera, from user mode: the version, ids and flag
// requests, raw vendor commands, alternate selection, raw transfers on each of the camera's endpoints, the
// catalogue's descriptors, and the refusals of requests whose lengths do not fit or that would disturb a
// running stream, after which the camera keeps working.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <numeric>
#include <string>
#include <thread>

#include <platform/clock.h>
#include <qdc518/properties.h>
#include <usbsim/machine.h>

#include "transport_client.h"

namespace transport_test {
namespace {

using qdcemu::Bank;

// A reply that is too short gives an empty result, so the caller's comparison fails instead of
// reading past the buffer.
Bytes Data(const Reply& reply, size_t n) {
  if (reply.buffer.size() < DBG_DATA_OFFSET + n) return {};
  return Bytes(reply.buffer.begin() + DBG_DATA_OFFSET, reply.buffer.begin() + DBG_DATA_OFFSET + n);
}

class Debug : public RealCamera {
 protected:
  void SetUp() override {
    // The base class goes first, since the client opens path_ on the machine it sets up. TearDown
    // runs the other way round and closes the handle before the machine goes.
    RealCamera::SetUp();
    client_ = std::make_unique<Client>(path_);
    ASSERT_TRUE(client_->IsOpen());
  }
  void TearDown() override {
    client_.reset();
    RealCamera::TearDown();
  }

  // The length is used twice, as the room for data in the buffer and as the command's own 16-bit
  // length field, so the two always agree here. Data in `out` must not be longer than that, or the
  // copy would run past the buffer.
  Reply Command(bool in, uint8_t request, uint16_t value, const Bytes& out, uint16_t length) {
    Bytes buffer = DbgRequest(in ? 1 : 0, request, 0, length);
    std::memcpy(buffer.data() + DBG_COMMAND_VALUE_OFFSET, &value, 2);
    std::memcpy(buffer.data() + DBG_COMMAND_LENGTH_OFFSET, &length, 2);
    std::copy(out.begin(), out.end(), buffer.begin() + DBG_DATA_OFFSET);
    return client_->Send(IOCTL_DBG_COMMAND, buffer);
  }
  // As in Command, the length asked for and the room in the buffer are the same number. The test
  // of misfitting lengths therefore builds its requests without these helpers.
  Reply Transfer(uint8_t endpoint, uint32_t length, uint32_t timeout, const Bytes& out = {}) {
    Bytes buffer = DbgRequest(endpoint, length, timeout, length);
    std::copy(out.begin(), out.end(), buffer.begin() + DBG_DATA_OFFSET);
    return client_->Send(IOCTL_DBG_TRANSFER, buffer);
  }
  uint8_t SetInterface(uint8_t alternate) {
    Bytes buffer = DbgRequest();
    buffer[DBG_INTERFACE_OFFSET] = 0;
    buffer[DBG_ALTERNATE_OFFSET] = alternate;
    return client_->Send(IOCTL_DBG_SET_INTERFACE, buffer).result();
  }
  // The data size is the room offered for the answer. A range block needs 12 bytes, so its callers
  // pass that in place of the default.
  Reply Descriptor(ULONG code, uint32_t index, size_t dataSize = DBG_DESCRIPTOR_SIZE) {
    return client_->Send(code, DbgRequest(index, 0, 0, dataSize));
  }

  std::unique_ptr<Client> client_;
};

TEST_F(Debug, TheVersionTheIdsAndTheFlagRequestsAnswerAsTheFamilyDefinesThem) {
  // The request is filled with non-zero words, so the 0 and the 81 read back below must have been
  // written by the driver.
  const Reply version = client_->Send(IOCTL_DBG_GET_VERSION, DbgRequest(0xAAAAAAAA, 0xBBBBBBBB));
  EXPECT_EQ(version.result(), TRANSPORT_SUCCESS);
  EXPECT_EQ(version.U32(8), 0u);
  EXPECT_EQ(version.U16(12), 81);

  const Reply id = client_->Send(IOCTL_DBG_GET_ID, DbgRequest());
  EXPECT_EQ(id.result(), TRANSPORT_SUCCESS);
  EXPECT_EQ(id.U32(DBG_VENDOR_ID_OFFSET), 0xF518u);
  EXPECT_EQ(id.U32(DBG_PRODUCT_ID_OFFSET), 0x0518u);

  for (ULONG code : {IOCTL_DBG_GET_FLAG, IOCTL_DBG_SET_FLAG, IOCTL_DBG_GET_FLAG_NAME, IOCTL_DBG_GET_FLAG_BLOCK_NAME}) {
    const Bytes asked = DbgRequest(3, 1, 0, 8);
    const Reply flag = client_->Send(code, asked);
    EXPECT_EQ(flag.status, STATUS_SUCCESS);
    EXPECT_EQ(flag.result(), TRANSPORT_NOT_SUPPORTED) << std::hex << code;
    // The comparison starts at byte 1 because byte 0 takes the result.
    EXPECT_TRUE(std::equal(asked.begin() + 1, asked.end(), flag.buffer.begin() + 1)) << "nothing else changes";
  }
}

TEST_F(Debug, RawCommandsReadAndWriteTheCamera) {
  Reply info = Command(true, 0x84, 0, {}, 22);
  EXPECT_EQ(info.result(), TRANSPORT_SUCCESS);
  const auto expected = camera_->camera_info();
  EXPECT_EQ(Data(info, 22), Bytes(expected.begin(), expected.end())) << "the camera information";

  const uint16_t scratch = 0x2000 | static_cast<uint16_t>(Bank::IData);
  EXPECT_EQ(Command(false, 0x01, scratch, {7, 8, 9}, 3).result(), TRANSPORT_SUCCESS);
  // The value's high byte is the first register, 0x20, so 7, 8 and 9 go to 0x20, 0x21 and 0x22,
  // and 0x21 holds the 8.
  EXPECT_EQ(camera_->register_value(Bank::IData, 0x21), 8);
  const Reply back = Command(true, 0x81, scratch, {}, 3);
  EXPECT_EQ(back.result(), TRANSPORT_SUCCESS);
  EXPECT_EQ(Data(back, 3), (Bytes{7, 8, 9}));

  // The result follows from the bytes moved against the bytes asked for: 1 of 4 and 0 of 2 both
  // count as short. With 0 asked for there is no shortfall to see, so there the stall is reported
  // as a failure.
  EXPECT_EQ(Command(true, 0x80, 0, {}, 4).result(), TRANSPORT_SHORT_TRANSFER) << "a 1-byte reply to 4 asked";
  EXPECT_EQ(Command(true, 0x7E, 0, {}, 2).result(), TRANSPORT_SHORT_TRANSFER) << "a stalled request moved nothing";
  EXPECT_EQ(Command(false, 0x7E, 0, {}, 0).result(), TRANSPORT_FAILED) << "a stalled request without data";
}

TEST_F(Debug, SetInterfaceSelectsAnAlternateAndReportsAFallback) {
  EXPECT_EQ(SetInterface(1), TRANSPORT_SUCCESS);
  EXPECT_EQ(camera_->alternate(), 1);
  // On port 1 the bus now refuses alternates from 6 up. The request for 7 therefore ends on 5, the
  // highest one left, and is reported as failed although an alternate was selected.
  usbsim::machine::bus()->refuse_alternates(1, 6);
  EXPECT_EQ(SetInterface(7), TRANSPORT_FAILED);
  EXPECT_EQ(camera_->alternate(), 5) << "the fallback stays selected";
  // A limit of 0 lifts the refusal again, so that the last step can return the camera to alternate
  // 0.
  usbsim::machine::bus()->refuse_alternates(1, 0);
  EXPECT_EQ(SetInterface(0), TRANSPORT_SUCCESS);
  EXPECT_EQ(camera_->alternate(), 0);
}

TEST_F(Debug, TransfersRunOnEachEndpoint) {
  EXPECT_EQ(Transfer(0x02, 16, 1000).result(), TRANSPORT_FAILED) << "no stream has that endpoint";
  ASSERT_EQ(SetInterface(1), TRANSPORT_SUCCESS);

  // Bulk in: a part of a stored object, announced by a raw command.
  const qdcemu::StoredObject picture = camera_->objects().at(0);
  // The expected bytes are zero-filled to 512, so for a picture shorter than that the rest of the
  // transfer is expected to be zeros.
  Bytes image(512, 0);
  std::copy_n(picture.data.image.begin(), std::min<size_t>(512, picture.data.image.size()), image.begin());
  ASSERT_EQ(Command(false, 0x03, 0, BigEndian({picture.id}), 4).result(), TRANSPORT_SUCCESS);
  ASSERT_EQ(Command(false, 0x05, 0x0008, BigEndian({picture.id, 512}), 8).result(), TRANSPORT_SUCCESS);
  const Reply bulkIn = Transfer(0x82, 512, 1000);
  EXPECT_EQ(bulkIn.result(), TRANSPORT_SUCCESS);
  EXPECT_EQ(Data(bulkIn, 512), image) << "the next 512 bytes of the pipe";
  // One part of 512 bytes was announced and has been read, so the same transfer now finds the pipe
  // empty and runs into its time-out of 1000 ms.
  EXPECT_EQ(Transfer(0x82, 512, 1000).result(), TRANSPORT_FAILED) << "nothing more comes within the second";

  // Interrupt in: one status packet.
  const Bytes status = {0x09, 0x08, 0x07, 0x06, 0x05, 0x04};
  camera_->queue_interrupt_packet(status);
  const Reply interrupt = Transfer(0x83, 6, 1000);
  EXPECT_EQ(interrupt.result(), TRANSPORT_SUCCESS);
  EXPECT_EQ(Data(interrupt, 6), status);

  // Bulk out: an upload of 100 bytes, announced by a raw command; the padding of its last packet is not counted.
  Bytes upload(100);
  std::iota(upload.begin(), upload.end(), uint8_t{0x40});
  ASSERT_EQ(Command(false, 0x06, 0, {0, 0, 0, 100, 1, 0, 0, 0, 0, 0}, 10).result(), TRANSPORT_SUCCESS);
  EXPECT_EQ(Transfer(0x05, 100, 1000, upload).result(), TRANSPORT_SUCCESS);
  // The upload's bytes run from 0x40 to 0xA3 with no zero among them, so zero padding kept by
  // mistake would show up here.
  EXPECT_EQ(camera_->patch().image, upload);

  // Isochronous in: the first packet of a video frame, once the camera is powered for video on alternate 2.
  ASSERT_EQ(Command(false, 0x01, 0xE401, {320 / 4, 240 / 4}, 2).result(), TRANSPORT_SUCCESS);
  ASSERT_EQ(Command(false, 0x01, 0x0103, {0xCD}, 1).result(), TRANSPORT_SUCCESS);
  ASSERT_EQ(SetInterface(2), TRANSPORT_SUCCESS);
  const Reply iso = Transfer(0x81, 128, 2000);
  EXPECT_EQ(iso.result(), TRANSPORT_SUCCESS);
  EXPECT_EQ(Data(iso, 2), (Bytes{0xFF, 0xD8})) << "a frame starts";
  EXPECT_EQ(SetInterface(0), TRANSPORT_SUCCESS);
}

TEST_F(Debug, OneTransferAtATime) {
  ASSERT_EQ(SetInterface(1), TRANSPORT_SUCCESS);
  const qdcemu::StoredObject picture = camera_->objects().at(0);
  Reply first;
  {
    // The transfer blocks, so it runs in the background. `first` is assigned there and must not be
    // read until this scope has ended `waiting`; it is declared outside for that reason.
    ptp_test::Background waiting([&] { first = Transfer(0x82, 64, 60000); });
    // Its bulk-in requests are with the bus: the transfer is in progress.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Without this wait the second transfer could reach the driver first and be the one that runs.
    // The deadline is on the steady clock, so a transfer that never reaches the bus cannot hang
    // the test.
    while (usbsim::machine::bus()->outstanding(1) == 0 && std::chrono::steady_clock::now() < deadline) {
      platform::clock::outside_wait idle;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The second transfer names a different endpoint, so its refusal shows that the limit is not
    // kept per endpoint. The raw commands that follow are still accepted while the first transfer
    // waits.
    EXPECT_EQ(Transfer(0x05, 16, 1000, Bytes(16, 1)).result(), TRANSPORT_FAILED) << "another transfer runs";
    // The data the first one waits for.
    EXPECT_EQ(Command(false, 0x03, 0, BigEndian({picture.id}), 4).result(), TRANSPORT_SUCCESS);
    EXPECT_EQ(Command(false, 0x05, 0x0008, BigEndian({picture.id, 64}), 8).result(), TRANSPORT_SUCCESS);
  }
  EXPECT_EQ(first.result(), TRANSPORT_SUCCESS);
  EXPECT_EQ(Data(first, 4), Bytes(picture.data.image.begin(), picture.data.image.begin() + 4));
  EXPECT_EQ(SetInterface(0), TRANSPORT_SUCCESS);
}

TEST_F(Debug, TheCataloguesDescriptorsAreHandedOutByIndex) {
  const Reply brightness = Descriptor(IOCTL_DBG_GET_PROPERTY_DESC, 14);
  ASSERT_EQ(brightness.result(), TRANSPORT_SUCCESS);
  PropertyDescriptor property{};
  // Copied out because the data sits at an offset in a byte buffer, which need not be aligned for
  // the structure.
  std::memcpy(&property, brightness.buffer.data() + DBG_DATA_OFFSET, sizeof(property));
  EXPECT_STREQ(property.Name, "Brightness");
  EXPECT_EQ(property.InfoSize, 12u);

  const Reply range = Descriptor(IOCTL_DBG_GET_PROPERTY_INFO, 14, 12);
  ASSERT_EQ(range.result(), TRANSPORT_SUCCESS);
  // The 12 bytes announced by InfoSize are three 32-bit words, which start at byte 20 of the
  // reply.
  EXPECT_EQ(range.U32(20), 0u);
  EXPECT_EQ(range.U32(24), 10000u);
  EXPECT_EQ(range.U32(28), 100u);
  EXPECT_EQ(Descriptor(IOCTL_DBG_GET_PROPERTY_INFO, 0, 12).result(), TRANSPORT_FAILED) << "row 0 has no range";

  const Reply lighting = Descriptor(IOCTL_DBG_GET_NOTIFICATION_DESC, 37);
  ASSERT_EQ(lighting.result(), TRANSPORT_SUCCESS);
  NotificationDescriptor notification{};
  std::memcpy(&notification, lighting.buffer.data() + DBG_DATA_OFFSET, sizeof(notification));
  EXPECT_EQ(std::memcmp(&notification.Set, &Guid518Notify, sizeof(GUID)), 0);
  // The request takes a row's index and not its id: row 37 holds notification 48.
  EXPECT_EQ(notification.Id, 48u);
  EXPECT_STREQ(notification.Name, "Lighting Conditions OK");

  EXPECT_EQ(Descriptor(IOCTL_DBG_GET_PROPERTY_DESC, 24).result(), TRANSPORT_FAILED);
  EXPECT_EQ(Descriptor(IOCTL_DBG_GET_PROPERTY_INFO, 24, 12).result(), TRANSPORT_FAILED);
  EXPECT_EQ(Descriptor(IOCTL_DBG_GET_NOTIFICATION_DESC, 40).result(), TRANSPORT_FAILED);
  // The largest index would look like -1 to a signed comparison and pass an upper bound check.
  // Unlike a buffer without room, a bad index is answered in the reply.
  EXPECT_EQ(Descriptor(IOCTL_DBG_GET_PROPERTY_DESC, 0xFFFFFFFF).result(), TRANSPORT_FAILED);
}

TEST_F(Debug, RequestsWhoseLengthsDoNotFitAreRefusedAndRunningStreamsAreLeftAlone) {
  struct Refused {
    const char* what;
    ULONG code;
    Bytes buffer;
  };
  // The buffer has room for 20 data bytes while the length field written below claims 100.
  Bytes command = DbgRequest(1, 0x84, 0, 20);
  const uint16_t commandLength = 100;
  std::memcpy(command.data() + DBG_COMMAND_LENGTH_OFFSET, &commandLength, 2);
  // The wrapping row works like this: the 20 bytes ahead of the data plus 0xFFFFFFF0 give 4 in 32
  // bits, which would seem to fit the buffer. The range row offers 11 bytes, one fewer than the
  // block needs.
  const std::vector<Refused> refused = {
      {"a command longer than its buffer", IOCTL_DBG_COMMAND, command},
      {"a transfer longer than its buffer", IOCTL_DBG_TRANSFER, DbgRequest(0x82, 100, 1000, 40)},
      {"a transfer length that wraps 32 bits", IOCTL_DBG_TRANSFER, DbgRequest(0x82, 0xFFFFFFF0u, 1000, 4)},
      {"a property descriptor without room", IOCTL_DBG_GET_PROPERTY_DESC, DbgRequest(14, 0, 0, 67)},
      {"a notification descriptor without room", IOCTL_DBG_GET_NOTIFICATION_DESC, DbgRequest(37, 0, 0, 20)},
      {"a range block without room", IOCTL_DBG_GET_PROPERTY_INFO, DbgRequest(14, 0, 0, 11)},
  };
  for (const Refused& row : refused) {
    const Reply reply = client_->Send(row.code, row.buffer);
    EXPECT_EQ(reply.status, STATUS_INVALID_PARAMETER) << row.what;
    EXPECT_EQ(reply.result(), RESULT_NOT_SET) << row.what << ": nothing is written";
  }
  // Alternate 1 gives endpoint 0x82 a stream, so the failure that follows comes from the time-out
  // and not from a missing endpoint.
  ASSERT_EQ(SetInterface(1), TRANSPORT_SUCCESS);
  EXPECT_EQ(Transfer(0x82, 64, 0).result(), TRANSPORT_FAILED) << "a time-out of 0 ends at once";
  ASSERT_EQ(SetInterface(0), TRANSPORT_SUCCESS);

  {
    RunningCapture capture;
    ASSERT_TRUE(capture.running());
    // A frame has to arrive before the alternate is read, so that the value saved is the one the
    // stream really runs on.
    ASSERT_TRUE(capture.NextFrame());
    const uint8_t streaming = camera_->alternate();
    EXPECT_GE(streaming, 2) << "isochronous video";

    EXPECT_EQ(SetInterface(1), TRANSPORT_FAILED) << "the video stream's pipes belong to the alternate in force";
    EXPECT_EQ(camera_->alternate(), streaming);
    EXPECT_EQ(Transfer(0x81, 128, 1000).result(), TRANSPORT_FAILED) << "the video stream keeps its callbacks";
    EXPECT_EQ(Transfer(0x83, 6, 1000).result(), TRANSPORT_FAILED) << "so does the interrupt stream";
    // The refusals alone would not show that the stream survived them; three more frames do.
    for (int frame = 0; frame < 3; ++frame) EXPECT_TRUE(capture.NextFrame()) << "the capture goes on";
  }
  ExpectCaptureAndPtpSessionRun(path_);
}

}  // namespace
}  // namespace transport_test
