// The camera transport family of the real driver on the emulated camera, from user mode: channels, the lock
// and batched transactions of vendor requests and bulk transfers in both directions, queued, aborted and
// cancelled tasks, the refusals of bad block lists and foreign channels, and a camera that keeps working.
#include <numeric>

#include <platform/pnp_manager.h>
#include <usbsim/machine.h>
#include <win32.h>

#include "transport_client.h"

namespace transport_test {
namespace {

using qdcemu::Bank;

// A register bank nothing else uses: whatever is written there reads back.
constexpr uint16_t kScratchRegisters = 0x1000 | static_cast<uint16_t>(Bank::IData);
// Two bytes from VP 0x06: the sensor type and variant.
const Block kReadSensor = ControlIn(0x81, 0x0602, 2);
// A bulk-in block the camera has nothing for: it waits until it is aborted.
const Block kWaitForever = BulkIn(64);

// The id travels as four big-endian data bytes, the order the camera expects whatever the host's
// own byte order is.
Block OpenObject(uint32_t id) { return ControlOut(0x03, 0x0000, BigEndian({id})); }
// Sends 8 data bytes, the id and then the length. The part goes in the request's value: the tests
// use 8 for the picture and 4 for the thumbnail. The object's bytes do not come back here; a
// BulkIn that follows has to fetch them.
Block ReadObject(uint32_t id, uint8_t part, uint32_t length) {
  return ControlOut(0x05, part, BigEndian({id, length}));
}

// The caller must make sure that there are at least n bytes, since the end iterator is computed
// without a check.
Bytes Prefix(const std::vector<uint8_t>& bytes, size_t n) { return Bytes(bytes.begin(), bytes.begin() + n); }

TEST_F(RealCamera, ATransactionBatchesRegisterWritesAndReadsAnObjectsPartsAndABulkUpload) {
  Transport cti(path_);
  ASSERT_EQ(cti.Open(), TRANSPORT_SUCCESS);
  EXPECT_EQ(cti.channel(), 2u) << "the first channel of a device";
  EXPECT_EQ(camera_->alternate(), 1) << "the first channel selects the bulk setting";
  ASSERT_EQ(cti.Lock(), TRANSPORT_SUCCESS);

  const Bytes written = {0x11, 0x22, 0x33, 0x44};
  // The register index is the high byte of the value, so 0x1000 starts at register 0x10 and the
  // four bytes land in 0x10 to 0x13. That is why the camera's register 0x13 is later compared with
  // 0x44, the last byte written.
  Reply reply = cti.Run({ControlOut(0x01, kScratchRegisters, written), ControlIn(0x81, kScratchRegisters, 4)}, 1);
  ASSERT_EQ(reply.status, STATUS_SUCCESS);
  EXPECT_EQ(reply.result(), TRANSPORT_SUCCESS);
  auto blocks = BlocksOf(reply);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].result, TRANSPORT_SUCCESS);
  EXPECT_EQ(blocks[0].count, 4u);
  EXPECT_EQ(blocks[1].result, TRANSPORT_SUCCESS);
  EXPECT_EQ(blocks[1].count, 4u);
  EXPECT_EQ(blocks[1].data, written) << "the registers read back what the first block wrote";
  EXPECT_EQ(camera_->register_value(Bank::IData, 0x13), 0x44);

  const qdcemu::StoredObject picture = camera_->objects().at(0);
  const auto& image = picture.data.image;
  const auto& thumbnail = picture.data.thumbnail;
  ASSERT_FALSE(image.empty());
  ASSERT_FALSE(thumbnail.empty());
  const auto imageLength = static_cast<uint32_t>(image.size());
  const auto thumbLength = static_cast<uint32_t>(thumbnail.size());
  // The order inside each half matters: open the object, ask for a part, then read the pipe. The
  // bulk replies are therefore blocks 2 and 5, and each bulk block asks for exactly the length its
  // read request announced.
  reply = cti.Run({OpenObject(picture.id), ReadObject(picture.id, 8, imageLength), BulkIn(imageLength),
                   OpenObject(picture.id), ReadObject(picture.id, 4, thumbLength), BulkIn(thumbLength)},
                  2);
  ASSERT_EQ(reply.status, STATUS_SUCCESS);
  EXPECT_EQ(reply.result(), TRANSPORT_SUCCESS);
  blocks = BlocksOf(reply);
  ASSERT_EQ(blocks.size(), 6u);
  for (const Answered& block : blocks) EXPECT_EQ(block.result, TRANSPORT_SUCCESS);
  EXPECT_EQ(blocks[2].count, imageLength);
  EXPECT_TRUE(blocks[2].data == image) << "the picture as the camera holds it";
  EXPECT_EQ(blocks[5].count, thumbLength);
  EXPECT_TRUE(blocks[5].data == thumbnail) << "its thumbnail";

  // An upload of 100 bytes goes out as two whole packets; only the 100 count, the padding is zeros.
  Bytes upload(100);
  // The values run from 1 to 100, so no byte of the upload is zero and padding could not pass for
  // data in the comparison below.
  std::iota(upload.begin(), upload.end(), uint8_t{1});
  // The first four bytes are the upload's length, 100, in big-endian order. The announcement has
  // to come before the bulk block, so that the camera knows what the packets belong to.
  const Bytes announce = {0, 0, 0, 100, 1, 0, 0, 0, 0, 0};
  reply = cti.Run({ControlOut(0x06, 0, announce), BulkOut(upload)}, 3);
  ASSERT_EQ(reply.status, STATUS_SUCCESS);
  EXPECT_EQ(reply.result(), TRANSPORT_SUCCESS);
  blocks = BlocksOf(reply);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[1].result, TRANSPORT_SUCCESS);
  // With 64-byte packets the 100 bytes take 128 on the bus. The count leaves out the 28 bytes of
  // padding.
  EXPECT_EQ(blocks[1].count, 100u);
  const qdcemu::PatchRecord received = camera_->patch();
  EXPECT_TRUE(received.complete);
  EXPECT_EQ(received.image, upload) << "the camera received the block's bytes";

  EXPECT_EQ(cti.Unlock(), TRANSPORT_SUCCESS);
  EXPECT_EQ(cti.Close(), TRANSPORT_SUCCESS);
  EXPECT_EQ(camera_->alternate(), 0) << "the last close gives the bandwidth back";
  // This runs after the close because the transport holds the camera while its channel is open,
  // and a capture or a still session could not claim it until then.
  ExpectCaptureAndPtpSessionRun(path_);
}

TEST_F(RealCamera, ChannelsAreCountedOnceAndAnExclusiveOneStandsAlone) {
  Transport a(path_), b(path_), c(path_);
  ASSERT_EQ(a.Open(true), TRANSPORT_SUCCESS);
  EXPECT_EQ(a.channel(), 2u);
  EXPECT_EQ(b.Open(), TRANSPORT_IN_USE) << "an exclusive channel is open";
  {
    // The still client uses another family of requests on the same camera. It may open a channel,
    // but its lock is refused for as long as the transport has one open.
    Client still(path_);
    const uint32_t channel = still.OpenChannel();
    EXPECT_EQ(still.Lock(channel), TRANSPORT_LOCKED) << "the transport holds the camera";
    EXPECT_EQ(still.CloseChannel(channel), TRANSPORT_SUCCESS);
  }
  EXPECT_EQ(a.Close(), TRANSPORT_SUCCESS);
  ASSERT_EQ(b.Open(), TRANSPORT_SUCCESS);
  // The id is 3 although b was refused once and the still client opened a channel in between:
  // neither used up one of the transport's ids. In the same way c gets 4 after its own refused
  // try.
  EXPECT_EQ(b.channel(), 3u);
  EXPECT_EQ(c.Open(true), TRANSPORT_IN_USE) << "a shared channel is open";
  EXPECT_EQ(b.Close(), TRANSPORT_SUCCESS);
  ASSERT_EQ(c.Open(), TRANSPORT_SUCCESS);
  EXPECT_EQ(c.channel(), 4u) << "ids are never reused";
  EXPECT_EQ(c.Close(), TRANSPORT_SUCCESS);
}

TEST_F(RealCamera, TheLockRefusesASecondHandleUntilTheFirstClosesItsHandle) {
  // Held by pointer so that the test can close this handle in the middle, without an Unlock or a
  // Close going to the driver first.
  auto first = std::make_unique<Transport>(path_);
  Transport second(path_);
  ASSERT_EQ(first->Open(), TRANSPORT_SUCCESS);
  ASSERT_EQ(second.Open(), TRANSPORT_SUCCESS);
  ASSERT_EQ(first->Lock(), TRANSPORT_SUCCESS);

  EXPECT_EQ(second.Lock(), TRANSPORT_LOCKED);
  // Lock and Run answer differently to the same situation: asking for a held lock gives
  // TRANSPORT_LOCKED, while using the channel or unlocking it without owning the lock gives
  // TRANSPORT_NOT_OWNER.
  EXPECT_EQ(second.Run({kReadSensor}).result(), TRANSPORT_NOT_OWNER);
  EXPECT_EQ(second.Unlock(), TRANSPORT_NOT_OWNER);
  EXPECT_EQ(first->Run({kReadSensor}).result(), TRANSPORT_SUCCESS);

  first.reset();  // the handle closes with its channel open and the lock held
  EXPECT_EQ(second.Lock(), TRANSPORT_SUCCESS) << "the closed handle's lock went with it";
  EXPECT_EQ(second.Run({kReadSensor}).result(), TRANSPORT_SUCCESS);
  EXPECT_EQ(second.Unlock(), TRANSPORT_SUCCESS);
  EXPECT_EQ(second.Close(), TRANSPORT_SUCCESS);
  // The first transport never closed its channel. Had the driver gone on counting it, the second
  // one's close would not have been the last, and alternate 1 would still be selected.
  EXPECT_EQ(camera_->alternate(), 0) << "the closed handle's channel no longer counts";
}

TEST_F(RealCamera, AThreadLockAdmitsOnlyItsThread) {
  Transport cti(path_);
  ASSERT_EQ(cti.Open(), TRANSPORT_SUCCESS);
  // The thread is a number carried in the request, so the test can play two threads, 0xA and 0xB,
  // from one. Here the handle and the channel are the same throughout and the number alone
  // decides.
  ASSERT_EQ(cti.Lock(0xA), TRANSPORT_SUCCESS);
  EXPECT_EQ(cti.Run({kReadSensor}, 1, 0xA).result(), TRANSPORT_SUCCESS);
  EXPECT_EQ(cti.Run({kReadSensor}, 2, 0xB).result(), TRANSPORT_NOT_OWNER);
  EXPECT_EQ(cti.Unlock(0xB), TRANSPORT_NOT_OWNER);
  EXPECT_EQ(cti.Unlock(0xA), TRANSPORT_SUCCESS);
  // 0xB was refused two steps earlier and passes now, which shows that the refusal came from the
  // lock and not from the number itself.
  EXPECT_EQ(cti.Run({kReadSensor}, 3, 0xB).result(), TRANSPORT_SUCCESS) << "unlocked, any thread";
  EXPECT_EQ(cti.Close(), TRANSPORT_SUCCESS);
}

TEST_F(RealCamera, TasksQueueBehindTheRunningOneAndAreAbortedOrCancelled) {
  Transport cti(path_);
  ASSERT_EQ(cti.Open(), TRANSPORT_SUCCESS);
  auto waiting = cti.Start({kWaitForever, kReadSensor}, 1);
  // The first task must be in progress before the second is started; otherwise the queue that the
  // rest of the test relies on might not form.
  ASSERT_TRUE(waiting->WasPending());
  auto queued = cti.Start({kReadSensor}, 2);
  EXPECT_FALSE(queued->Done(100)) << "one transaction at a time";

  EXPECT_EQ(cti.AbortTask(99), TRANSPORT_NO_SUCH_TASK);
  // The queued task is aborted first, while task 1 still blocks the channel. It has to complete
  // from the queue without its turn ever coming, and task 1 must go on waiting.
  EXPECT_EQ(cti.AbortTask(2), TRANSPORT_SUCCESS);
  Reply reply = queued->Wait();
  EXPECT_EQ(reply.status, STATUS_SUCCESS);
  EXPECT_EQ(reply.result(), TRANSPORT_ABORTED);
  EXPECT_EQ(BlocksOf(reply).at(0).result, RESULT_NOT_SET) << "never started";
  EXPECT_FALSE(waiting->Done(50));

  EXPECT_EQ(cti.AbortTask(1), TRANSPORT_SUCCESS);
  reply = waiting->Wait();
  EXPECT_EQ(reply.status, STATUS_SUCCESS);
  EXPECT_EQ(reply.result(), TRANSPORT_ABORTED);
  // Aborting the bulk block ends the whole transaction: the sensor read behind it would succeed if
  // it ran, so an unset result proves that the driver did not move on to it.
  EXPECT_EQ(BlocksOf(reply).at(1).result, RESULT_NOT_SET) << "the block after the aborted one never ran";

  auto running = cti.Start({kWaitForever}, 3);
  auto behind = cti.Start({kReadSensor}, 4);
  // Abort names no task, so it takes the running transaction and the queued one together. If it
  // ended just the running one, task 4 would start and succeed.
  EXPECT_EQ(cti.Abort(), TRANSPORT_SUCCESS);
  EXPECT_EQ(running->Wait().result(), TRANSPORT_ABORTED);
  EXPECT_EQ(behind->Wait().result(), TRANSPORT_ABORTED);

  auto cancelled = cti.Start({kWaitForever}, 5);
  auto alsoCancelled = cti.Start({kReadSensor}, 6);
  // CancelIo reaches requests that the calling thread issued on this handle, so tasks 5 and 6 have
  // to be started from this thread. Unlike an abort, which completes the request with
  // STATUS_SUCCESS and puts TRANSPORT_ABORTED in the reply, a cancel shows in the request's own
  // status.
  ASSERT_TRUE(CancelIo(cti.client().Handle()));
  EXPECT_EQ(cancelled->Wait().status, STATUS_CANCELLED) << "a running transaction can be cancelled";
  EXPECT_EQ(alsoCancelled->Wait().status, STATUS_CANCELLED) << "so can a queued one";

  EXPECT_EQ(cti.Run({kReadSensor}, 7).result(), TRANSPORT_SUCCESS) << "the next transaction runs";
  EXPECT_EQ(cti.Close(), TRANSPORT_SUCCESS);
}

TEST_F(RealCamera, AnotherHandlesChannelAnswersAsAnUnknownOne) {
  auto owner = std::make_unique<Transport>(path_);
  Transport other(path_);
  ASSERT_EQ(owner->Open(), TRANSPORT_SUCCESS);
  ASSERT_EQ(other.Open(), TRANSPORT_SUCCESS);
  const uint32_t theirs = owner->channel();
  auto waiting = owner->Start({kWaitForever}, 7);

  // The requests are built by hand because a Transport would put its own channel in them, and here
  // the owner's channel number has to arrive over the other handle.
  Client& mine = other.client();
  EXPECT_EQ(mine.Send(IOCTL_CTI_ABORT_SINGLE, CtiRequest(theirs, 0, 0, 7)).result(), TRANSPORT_NO_SUCH_TASK);
  // Success does not mean that something was aborted or closed. Both calls answer it for a channel
  // the handle does not own and leave that channel alone, as the owner's task 7, still waiting
  // afterwards, shows.
  EXPECT_EQ(mine.Send(IOCTL_CTI_ABORT, CtiRequest(theirs)).result(), TRANSPORT_SUCCESS);
  EXPECT_EQ(mine.Send(IOCTL_CTI_CLOSE, CtiRequest(theirs)).result(), TRANSPORT_SUCCESS);
  EXPECT_EQ(mine.Send(IOCTL_CTI_LOCK, CtiRequest(theirs)).result(), TRANSPORT_NOT_OWNER);
  EXPECT_EQ(mine.Send(IOCTL_CTI_TRANSACTION, Transaction(theirs, 0, 8, {kReadSensor})).result(), TRANSPORT_NOT_OWNER);
  EXPECT_FALSE(waiting->Done(50)) << "none of that touched the owner's transaction";

  owner.reset();  // closing the handle aborts its running transaction and closes its channel
  EXPECT_EQ(waiting->Wait().result(), TRANSPORT_ABORTED);
  EXPECT_EQ(other.Lock(), TRANSPORT_SUCCESS);
  EXPECT_EQ(other.Run({kReadSensor}).result(), TRANSPORT_SUCCESS);
  EXPECT_EQ(other.Close(), TRANSPORT_SUCCESS);
  EXPECT_EQ(camera_->alternate(), 0);
}

// ---- Bad block lists and failing blocks --------------------------------------------------------------------

Bytes WithU32(Bytes buffer, size_t offset, uint32_t value) {
  // Works on a copy, so the rows below can all start from the same valid buffer. The caller must
  // keep offset + 4 within the buffer.
  std::memcpy(buffer.data() + offset, &value, sizeof(value));
  return buffer;
}

Bytes Resized(Bytes buffer, size_t size) {
  // A smaller size cuts off the tail, and a larger one adds zero bytes.
  buffer.resize(size, 0);
  return buffer;
}

TEST_F(RealCamera, BadBlockListsAreRefusedAndFailingBlocksStopTheirTransaction) {
  Transport cti(path_);
  ASSERT_EQ(cti.Open(), TRANSPORT_SUCCESS);
  const uint32_t channel = cti.channel();
  const qdcemu::StoredObject picture = camera_->objects().at(0);
  constexpr size_t kFirst = CTI_FIRST_BLOCK_OFFSET;
  constexpr size_t kDistance = kFirst + offsetof(CtiBlockHeader, Distance);
  constexpr size_t kCount = kFirst + offsetof(CtiBlockHeader, Count);
  const Bytes sensor = Transaction(channel, 0, 1, {kReadSensor});  // one block of 2 bytes: 20 + 22 + 4

  struct Refused {
    const char* what;
    Bytes buffer;
  };
  // A valid distance is 20 + count, here 22. Each row breaks one rule and keeps the others where
  // it can: the 80-byte buffer has room for a distance of 30, so length is not the reason for that
  // refusal; 1020 agrees with a count of 1000 but not with 46 bytes of buffer; and 20 + 0xFFFFFFF0
  // is 4 in 32 bits, so the distance of 4 would match if the sum were allowed to wrap. The data
  // stage of 0x10000 is one more than 16 bits can hold.
  const std::vector<Refused> refused = {
      {"a distance short of 20 + count", WithU32(sensor, kDistance, 20)},
      {"a distance beyond 20 + count", WithU32(Resized(sensor, 80), kDistance, 30)},
      {"a count past the buffer", WithU32(WithU32(sensor, kCount, 1000), kDistance, 1020)},
      {"a count that wraps 32 bits", WithU32(WithU32(sensor, kCount, 0xFFFFFFF0u), kDistance, 4)},
      {"no terminating word", Resized(sensor, sensor.size() - 4)},
      {"a control data stage over 16 bits", Transaction(channel, 0, 1, {ControlIn(0x81, 0x0602, 0x10000)})},
      {"a header cut short", Resized(Transaction(channel, 0, 1, {}), kFirst + 2)},
  };
  for (const Refused& row : refused) {
    const Reply reply = cti.client().Send(IOCTL_CTI_TRANSACTION, row.buffer);
    EXPECT_EQ(reply.status, STATUS_INVALID_PARAMETER) << row.what;
    EXPECT_EQ(reply.result(), RESULT_NOT_SET) << row.what << ": nothing is written";
  }

  struct Answer {
    const char* what;
    std::vector<Block> blocks;
    uint8_t result;
    std::vector<uint8_t> blockResults;
    std::vector<uint32_t> counts;
  };
  // These lists are well formed, so the request succeeds and the outcome is in the reply. A block
  // that never ran keeps the count it was sent with, which is why the sensor read after the failed
  // control request shows 2. In the overrun row the camera sends 64 bytes into a block of 10: the
  // count stays at 10 and 54 bytes are lost.
  const std::vector<Answer> answers = {
      {"an empty transaction", {}, TRANSPORT_SUCCESS, {}, {}},
      {"a bulk block of 0 bytes completes at once", {BulkIn(0), kReadSensor}, TRANSPORT_SUCCESS, {0, 0}, {0, 2}},
      {"a failed control request stops the transaction",
       {ControlIn(0x7E, 0, 2), kReadSensor},
       TRANSPORT_CONTROL_FAILED,
       {TRANSPORT_CONTROL_FAILED, RESULT_NOT_SET},
       {0, 2}},
      {"a bulk block of 10 bytes that gets a 64-byte packet",
       {OpenObject(picture.id), ReadObject(picture.id, 8, 64), BulkIn(10)},
       TRANSPORT_OVERRUN,
       {0, 0, TRANSPORT_OVERRUN},
       {4, 8, 10}},
      {"the camera's error packet", {ReadObject(0x00FFFFFF, 8, 64), BulkIn(64)}, TRANSPORT_BULK_FAILED,
       {0, TRANSPORT_BULK_FAILED}, {8, 64}},
  };
  for (const Answer& row : answers) {
    // The rows share one channel, so each one also checks that the failure before it left the
    // channel and the bulk pipe fit for use.
    const Reply reply = cti.Run(row.blocks);
    EXPECT_EQ(reply.status, STATUS_SUCCESS) << row.what;
    EXPECT_EQ(reply.result(), row.result) << row.what;
    const auto blocks = BlocksOf(reply);
    // This has to be an ASSERT: the loop and the checks after it index the blocks and the expected
    // values by position.
    ASSERT_EQ(blocks.size(), row.blockResults.size()) << row.what;
    for (size_t i = 0; i < blocks.size(); ++i) {
      EXPECT_EQ(blocks[i].result, row.blockResults[i]) << row.what << ", block " << i;
      EXPECT_EQ(blocks[i].count, row.counts[i]) << row.what << ", block " << i;
    }
    if (row.result == TRANSPORT_OVERRUN) {
      EXPECT_EQ(Prefix(blocks[2].data, 10), Prefix(picture.data.image, 10)) << "the rest of the packet is dropped";
    }
    if (row.result == TRANSPORT_BULK_FAILED) {
      EXPECT_EQ(Prefix(blocks[1].data, 2), (Bytes{0xED, 0x15}));
    }
  }

  EXPECT_EQ(cti.client().Send(IOCTL_CTI_TRANSACTION, Transaction(999, 0, 1, {kReadSensor})).result(),
            TRANSPORT_NOT_OWNER)
      << "a channel nobody opened";
  EXPECT_EQ(cti.Close(), TRANSPORT_SUCCESS);
  ExpectCaptureAndPtpSessionRun(path_);
}

NTSTATUS SetSystemPower(SYSTEM_POWER_STATE state) {
  POWER_STATE power;
  // POWER_STATE is a union, so the member set here has to match the SystemPowerState type passed
  // with it.
  power.SystemState = state;
  return platform::pnp::power_request(usbsim::machine::bus()->pdo(1), IRP_MN_SET_POWER, SystemPowerState, power);
}

// A camera that needs no mode switch: one that had it keeps its switched state through a sleep, and its wake
// waits out the whole readiness bound.
class SleepingCamera : public RealCamera {
 protected:
  qdcemu::Options CameraOptions() override {
    qdcemu::Options options;
    options.firmware_level = 4;
    return options;
  }
};

TEST_F(SleepingCamera, ASleepEndsTheChannelsAndGivesTheCameraBack) {
  Transport cti(path_);
  ASSERT_EQ(cti.Open(), TRANSPORT_SUCCESS);
  ASSERT_EQ(cti.Lock(), TRANSPORT_SUCCESS);
  const uint32_t before = cti.channel();
  // The sleep has to meet a channel that is open, locked and busy, so that the tear-down has all
  // three to end.
  auto waiting = cti.Start({kWaitForever}, 1);

  ASSERT_EQ(SetSystemPower(PowerSystemSleeping3), STATUS_SUCCESS);
  EXPECT_EQ(waiting->Wait().result(), TRANSPORT_ABORTED) << "the tear-down ends what runs";
  ASSERT_EQ(SetSystemPower(PowerSystemWorking), STATUS_SUCCESS);
  // Plug and play may still be bringing the device up, and the requests below need it settled.
  platform::pnp::wait_idle();

  // The old handle still reaches the driver after the wake. What it lost is its channel, so the
  // answer is a refusal in the reply and not a failed request.
  EXPECT_EQ(cti.Run({kReadSensor}).result(), TRANSPORT_NOT_OWNER) << "the channel went with the tear-down";
  ExpectCaptureAndPtpSessionRun(path_);  // the transport's claim on the camera went too
  Transport again(path_);
  ASSERT_EQ(again.Open(), TRANSPORT_SUCCESS);
  EXPECT_GT(again.channel(), before) << "ids are not reused after a tear-down";
  EXPECT_EQ(again.Close(), TRANSPORT_SUCCESS);
  // The first transport never closed its channel, so reaching alternate 0 shows that the old
  // channel was dropped from the count by the sleep.
  EXPECT_EQ(camera_->alternate(), 0) << "the new channel counts alone";
}

TEST_F(RealCamera, TheCamerasRemovalEndsTheRunningTransactionAsAborted) {
  Transport cti(path_);
  ASSERT_EQ(cti.Open(), TRANSPORT_SUCCESS);
  auto waiting = cti.Start({kWaitForever}, 1);
  auto queued = cti.Start({kReadSensor}, 2);
  // One task is running and one is queued when the camera goes, so both ways of ending a task are
  // covered. No Close follows, because the device is no longer there to answer it.
  usbsim::machine::bus()->unplug(1);
  EXPECT_EQ(waiting->Wait().result(), TRANSPORT_ABORTED);
  EXPECT_EQ(queued->Wait().result(), TRANSPORT_ABORTED);
}

}  // namespace
}  // namespace transport_test
