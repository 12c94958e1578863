// Objects as PTP delivers them: clip files that the media tools accept as the clips the camera recorded, partial
// reads that give the bytes of the whole file wherever they start, format filters, deletion, and the camera's
// error answers never taken for data.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include <platform/pool.h>

#include "camera_objects.h"
#include "ptp_fixture.h"
#include "ptp_responder.h"

namespace ptp_test {
namespace {

// Runs every test on a freshly booted machine with one client, one channel and one PTP session,
// and compares what comes over the wire with the emulated camera's own records. SetUp boots first
// because Connect needs the path that Boot finds, and creates the Session last because it only
// refers to the client. TearDown goes the other way, so the device handle is closed before the
// base class destroys the machine and counts leftover pool blocks. GetObject and Partial run whole
// transactions, while tests that need an unfinished one send single phases through the client.
class Objects : public PtpMachine {
 protected:
  void SetUp() override {
    PtpMachine::SetUp();
    Boot();
    client_ = Connect();
    channel_ = StartSession(*client_);
    session_ = std::make_unique<Session>(*client_, channel_);
  }
  void TearDown() override {
    session_.reset();
    client_.reset();
    PtpMachine::TearDown();
  }

  // Uses EXPECT rather than ASSERT because it returns a value, so a failed transfer is reported
  // and the caller still goes on with whatever bytes arrived.
  Bytes GetObject(uint32_t handle, uint32_t room = 4096) {
    const Transaction t = session_->Run(PTP_OC_GET_OBJECT, Parameters({handle}), true, room);
    EXPECT_TRUE(t.ok());
    EXPECT_EQ(t.data.size(), t.total);
    return t.data;
  }
  // The response room of 4 bytes holds the one parameter that a partial read returns, the number
  // of bytes delivered. With the default room, longer reads take several data phases.
  Transaction Partial(uint32_t handle, uint32_t offset, uint32_t maximum, uint32_t room = 1500) {
    return session_->Run(PTP_OC_GET_PARTIAL_OBJECT, Parameters({handle, offset, maximum}), true, room, 4);
  }
  // The pointer leads into objects_, which keeps the snapshot alive after the return. The next
  // call replaces that vector, so a pointer from an earlier call must not be used after it.
  const StoredObject* FirstOfType(uint8_t parts) {
    objects_ = CameraObjects();
    for (const StoredObject& o : objects_)
      if (o.data.parts == parts) return &o;
    return nullptr;
  }

  std::unique_ptr<Client> client_;
  uint32_t channel_ = 0;
  std::unique_ptr<Session> session_;
  std::vector<StoredObject> objects_;
};

TEST_F(Objects, ClipFilesPassTheMediaToolsWithTheCameraFramesSizeRateAndSound) {
  int clips = 0;
  for (const StoredObject& o : CameraObjects()) {
    if (o.data.parts != 1 && o.data.parts != 2 && o.data.parts != 3) continue;
    SCOPED_TRACE(o.data.name);
    ++clips;
    // 3333 is odd and no power of two, so the chunk borders fall at unaligned places in the file:
    // 3333, 6666, 9999 and so on.
    const Bytes file = GetObject(o.handle, 3333);
    TempDir dir;
    const std::string path = dir.File(o.data.parts == 2 ? "clip.wav" : "clip.avi");
    WriteFile(path, file);
    ExpectClipPassesTheTools(path, o.data);
    if (o.data.parts != 2) {
      // The frames come out of the file as the camera stored them.
      Shell("ffmpeg -nostdin -v error -i '" + path + "' -map 0:v -c copy -f mjpeg '" + dir.File("v.mjpeg") + "'");
      EXPECT_TRUE(ReadFile(dir.File("v.mjpeg")) == o.data.video) << "video frames differ";
    }
  }
  EXPECT_EQ(clips, 3) << "a clip with sound, a clip and a sound clip";
}

TEST_F(Objects, APartialReadGivesTheBytesOfTheWholeFileWhereverItStarts) {
  // One object of each kind: 12 has the image bit (8), 3 is video with sound, 1 is video alone and
  // 2 is sound alone.
  for (uint8_t type : {uint8_t(12), uint8_t(3), uint8_t(1), uint8_t(2)}) {
    const StoredObject* o = FirstOfType(type);
    ASSERT_NE(o, nullptr);
    SCOPED_TRACE(o->data.name);
    const Bytes whole = GetObject(o->handle);
    const uint32_t size = static_cast<uint32_t>(whole.size());
    ASSERT_GT(size, 1000u);

    // Everything from offset 0: the response parameter is the number of bytes delivered.
    const Transaction all = Partial(o->handle, 0, PTP_PARTIAL_TO_END);
    ASSERT_TRUE(all.ok());
    EXPECT_TRUE(all.data == whole);
    ASSERT_EQ(all.responseData.size(), 4u);
    EXPECT_EQ(Le32(all.responseData, 0), size);

    // Reads that go back and forth over the file, each continuing on the object that is open.
    std::mt19937 random(type);
    std::vector<std::pair<uint32_t, uint32_t>> reads = {{size / 2, 700}, {5, 300}, {size - 10, 10}, {1, 1}};
    for (int i = 0; i < 6; ++i) {
      // The offset lies between 1 and size - 1. Zero is left out because a read at 0 opens the
      // object afresh, and these reads are meant to continue on the open one.
      const uint32_t offset = 1 + random() % (size - 1);
      // The maximum is capped at what is left, so the reply must have exactly that length. With
      // size 2000 and offset 1999 the only possible maximum is 1.
      reads.push_back({offset, 1 + uint32_t(random() % std::min<uint32_t>(size - offset, 5000))});
    }
    for (auto [offset, maximum] : reads) {
      // The room varies from 1 to 2000 bytes, so the same range may come in a single chunk or in
      // very many, and the joined bytes must not differ.
      const Transaction t = Partial(o->handle, offset, maximum, 1 + random() % 2000);
      ASSERT_TRUE(t.ok()) << offset << "+" << maximum;
      ASSERT_EQ(t.data.size(), maximum);
      EXPECT_TRUE(std::equal(t.data.begin(), t.data.end(), whole.begin() + offset)) << offset << "+" << maximum;
      EXPECT_EQ(Le32(t.responseData, 0), maximum);
    }
    // A maximum beyond the end gives what is left, also when offset and maximum together pass 2^32.
    struct Rest {
      uint32_t offset, maximum;
    };
    // 16 + 0xFFFFFFF8 is 8 in 32 bits, and size - 1 + 0xFFFFFFFE is size - 3, an end before the
    // start, so an end computed in 32 bits would cut these reads short. The last entry starts
    // exactly at the end, which is a valid read of zero bytes and not an error.
    for (const Rest& r : {Rest{size - 7, 1000}, Rest{16, 0xFFFFFFF8}, Rest{size - 1, 0xFFFFFFFE}, Rest{size, 5}}) {
      const Transaction t = Partial(o->handle, r.offset, r.maximum);
      ASSERT_EQ(t.response, PTP_RC_OK) << r.offset << "+" << r.maximum;
      EXPECT_TRUE(t.data == Bytes(whole.begin() + r.offset, whole.end())) << r.offset << "+" << r.maximum;
      EXPECT_EQ(Le32(t.responseData, 0), size - r.offset) << r.offset << "+" << r.maximum;
    }
  }
}

TEST_F(Objects, PartialReadsOfAnotherObjectOrPastTheEndAreRefused) {
  const auto objects = CameraObjects();
  const uint32_t first = objects[0].handle, second = objects[1].handle;
  const uint32_t size = static_cast<uint32_t>(objects[0].data.image.size());
  // Leaves the first object open, which the first case below depends on: its offset of 10 would
  // continue a read, but on a different handle.
  ASSERT_TRUE(Partial(first, 0, 100).ok());
  // In the last case size + 1 + 0xFFFFFFFF wraps to size, which looks like an end inside the
  // object. The offset therefore has to be checked by itself and not only through the sum.
  struct Case {
    const char* what;
    uint32_t handle, offset, maximum;
  } cases[] = {
      {"another object than the one open", second, 10, 10},
      {"an offset past the object", first, size + 1, 1},
      {"an offset past the object with a maximum that wraps", first, size + 1, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    const Transaction t = Partial(c.handle, c.offset, c.maximum);
    // The command phase itself succeeds. The refusal shows in the data phase, and the reason comes
    // with the response phase, which Run still sends after failed data.
    EXPECT_EQ(t.commandResult, 0) << c.what;
    EXPECT_EQ(t.dataResult, TRANSPORT_BULK_FAILED) << c.what << ": no data after a refused command";
    EXPECT_EQ(t.response, PTP_RC_INVALID_PARAMETER) << c.what;
  }
  // Nothing open at all: a read that does not start at 0 has nothing to continue.
  ASSERT_TRUE(session_->Run(PTP_OC_GET_OBJECT_INFO, Parameters({first})).ok());  // closes the open object
  // Offset 10 lies inside the object, so only the missing open object can be the reason for the
  // refusal.
  EXPECT_EQ(Partial(first, 10, 10).response, PTP_RC_INVALID_PARAMETER);
}

TEST_F(Objects, FormatFiltersCountAndListTheObjectsOfTheirKind) {
  const auto objects = CameraObjects();
  // Works out the wanted handles from the camera's records, independently of the driver. Parts 3
  // has both the video and the sound bit and counts under 0x300A only; parts 2 counts under
  // 0x3008; parts 12 has the image bit and counts under 0x3801 and 0xFFFFFFFF.
  auto expected = [&](uint32_t format) {
    std::vector<uint32_t> handles;
    for (const StoredObject& o : objects) {
      const bool video = o.data.parts & 1, sound = o.data.parts & 2, image = o.data.parts & 8;
      if (format == 0 || ((format == 0x3801 || format == 0xFFFFFFFF) && image) || (format == 0x300A && video) ||
          (format == 0x3008 && sound && !video))
        handles.push_back(o.handle);
    }
    return handles;
  };
  for (uint32_t format : {0u, 0x3801u, 0xFFFFFFFFu, 0x300Au, 0x3008u, 0x3000u}) {
    SCOPED_TRACE(format);
    // The count comes back as a response parameter, so no data phase is run. The room of 12 is
    // more than needed, and the reply must still carry just 4 bytes.
    const Transaction count = session_->Run(PTP_OC_GET_NUM_OBJECTS, Parameters({0xFFFFFFFF, format, 0}), false,
                                            200, 12);
    ASSERT_TRUE(count.ok());
    ASSERT_EQ(count.responseData.size(), 4u);
    const std::vector<uint32_t> want = expected(format);
    EXPECT_EQ(Le32(count.responseData, 0), want.size());
    const Transaction list = session_->Run(PTP_OC_GET_OBJECT_HANDLES, Parameters({0x00010000, format, 0xFFFFFFFF}));
    ASSERT_TRUE(list.ok());
    std::vector<uint32_t> got;
    // The list is a 32-bit count followed by the handles, so handle i is at byte 4 + 4 * i and the
    // third one at byte 12. Comparing the vectors checks the order too.
    for (uint32_t i = 0; i < Le32(list.data, 0); ++i) got.push_back(Le32(list.data, 4 + 4 * i));
    EXPECT_EQ(got, want);
  }
  // Checks the expectation itself, so that the loop is known to have covered an empty result and
  // the case of sound without video.
  EXPECT_EQ(expected(0x3000).size(), 0u);
  EXPECT_EQ(expected(0x3008).size(), 1u) << "only the clip that has sound and no video";
}

TEST_F(Objects, AHandleListLeftWithoutItsResponseIsFreedByTheNextOne) {
  const Bytes all = Parameters({0xFFFFFFFF, 0, 0});
  // Sends the command phase alone, under a new transaction id each time. Session::Run would go on
  // to the response and so end the state this test needs.
  auto command = [&] {
    const uint32_t id = session_->NextTransaction();
    return client_->Phase(channel_, PTP_PHASE_COMMAND, PTP_OC_GET_OBJECT_HANDLES, id, 12, 12, 0, all).result();
  };
  ASSERT_EQ(command(), 0);
  // Counted after the first command, so one abandoned list is already included. If each further
  // command kept its own list, the number would grow by the two sent below.
  const auto blocks = platform::pool::outstanding(CAMPTP_POOL_TAG).blocks;
  ASSERT_EQ(command(), 0);
  ASSERT_EQ(command(), 0);
  EXPECT_EQ(platform::pool::outstanding(CAMPTP_POOL_TAG).blocks, blocks) << "one list at a time";
  EXPECT_TRUE(session_->Run(PTP_OC_GET_OBJECT_HANDLES, all).ok());
}

TEST_F(Objects, DeletingOneObjectOrEveryObjectEmptiesTheStorage) {
  // A copy taken before anything is deleted, so the handles and image bytes stay usable after the
  // camera has dropped the objects.
  auto objects = CameraObjects();
  const size_t before = objects.size();
  // The object that is open (a partial read keeps it open) can be deleted, and the next object still opens.
  ASSERT_TRUE(Partial(objects[0].handle, 0, 10).ok());
  ASSERT_TRUE(session_->Run(PTP_OC_DELETE_OBJECT, Parameters({objects[0].handle, 0}), false).ok());
  EXPECT_EQ(CameraObjects().size(), before - 1);
  EXPECT_TRUE(GetObject(objects[1].handle) == objects[1].data.image);

  EXPECT_EQ(session_->Run(PTP_OC_DELETE_OBJECT, Parameters({objects[1].handle, 0x3801}), false).response,
            PTP_RC_PARAMETER_NOT_SUPPORTED)
      << "a format argument is not supported";
  EXPECT_EQ(session_->Run(PTP_OC_DELETE_OBJECT, Parameters({objects[1].handle}), false).response,
            PTP_RC_INVALID_PARAMETER);
  ASSERT_TRUE(session_->Run(PTP_OC_DELETE_OBJECT, Parameters({0xFFFFFFFF, 0}), false).ok());
  EXPECT_TRUE(CameraObjects().empty()) << "everything erased";
  const Transaction list = session_->Run(PTP_OC_GET_OBJECT_HANDLES, Parameters({0xFFFFFFFF, 0, 0}));
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list.data == Bytes({0, 0, 0, 0}));
  // The handle comes from the snapshot and was valid until the delete-all above, so this asks for
  // an object that existed and is gone.
  EXPECT_EQ(session_->Run(PTP_OC_DELETE_OBJECT, Parameters({objects[2].handle, 0}), false).response,
            PTP_RC_GENERAL_ERROR)
      << "the camera has no such object";
}

TEST_F(Objects, TheCamerasErrorPacketIsAFailureAndNeverData) {
  const auto objects = CameraObjects();
  // The command that announces each reply fails on the camera, which then sends its error packet in the
  // reply's place: shorter than the packet (the 12-byte storage record), longer (the 86-byte object record) and
  // the id list.
  struct Case {
    const char* what;
    uint8_t request;
    uint16_t code;
    Bytes parameters;
  } cases[] = {
      {"storage record", qdcemu::request::kStorageInfo, PTP_OC_GET_STORAGE_INFO, Parameters({0x00010000})},
      {"object record", qdcemu::request::kObjectInfo, PTP_OC_GET_OBJECT_INFO, Parameters({objects[0].handle})},
      {"id list", qdcemu::request::kObjectIds, PTP_OC_GET_OBJECT_HANDLES, Parameters({0x00010000, 0x3801, 0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Arms one failure, which the emulated camera resets to 0 when it uses it. The check after the
    // run thus proves that the request reached the camera.
    Emu().failRequest = c.request;
    const Transaction t = session_->Run(c.code, c.parameters);
    EXPECT_EQ(Emu().failRequest, 0) << "the camera failed the command";
    EXPECT_EQ(t.response, PTP_RC_GENERAL_ERROR);
    // Run sends data and response phases only after a command result of 0, so these values also
    // show that the failure surfaced after the command phase. Otherwise dataResult would still be
    // 0xFF and the response 0.
    EXPECT_EQ(t.dataResult, TRANSPORT_BULK_FAILED) << "no data phase after the failure";
    EXPECT_EQ(Emu().camera->storage_status(), 0) << "the camera's status was read, which clears it";
  }
  // And the next commands run normally.
  EXPECT_TRUE(session_->Run(PTP_OC_GET_OBJECT_INFO, Parameters({objects[0].handle})).ok());
  EXPECT_TRUE(session_->Run(PTP_OC_GET_STORAGE_INFO, Parameters({0x00010000})).ok());
}

TEST_F(Objects, ACancelDuringAnObjectClosesItAndTheNextReadStartsAgain) {
  const StoredObject* o = FirstOfType(12);
  ASSERT_NE(o, nullptr);
  // The phases are sent by hand because Run would read the object to its end, and the cancel has
  // to arrive while part of it is still to come.
  const uint32_t id = session_->NextTransaction();
  ASSERT_EQ(client_->Phase(channel_, PTP_PHASE_COMMAND, PTP_OC_GET_OBJECT, id, 4, 4, 0, Parameters({o->handle}))
                .result(),
            0);
  const Reply first = client_->Phase(channel_, PTP_PHASE_DATA, PTP_OC_GET_OBJECT, id, 0, 500, 0);
  ASSERT_EQ(first.result(), 0);
  ASSERT_EQ(first.header().Chunk, 500u);
  // Cancellation code and transaction id, as the library sends them.
  const Reply cancel = client_->Class(channel_, PTP_CLASS_CANCEL_REQUEST, {0x01, 0x40, uint8_t(id), 0, 0, 0});
  EXPECT_EQ(cancel.status, STATUS_SUCCESS);
  EXPECT_EQ(cancel.result(), 0);
  EXPECT_TRUE(GetObject(o->handle, 777) == o->data.image) << "the next GetObject starts from the beginning";
  for (uint8_t request : {PTP_CLASS_GET_EXTENDED_EVENT_DATA, PTP_CLASS_DEVICE_RESET, PTP_CLASS_GET_DEVICE_STATUS})
    EXPECT_EQ(client_->Class(channel_, request).result(), 0);
  EXPECT_EQ(client_->Class(channel_, 0x70).result(), TRANSPORT_PROTOCOL_ERROR) << "no such class request";
}

}  // namespace
}  // namespace ptp_test
