// The still-image interface over the real stack: the driver's core on a machine whose emulated camera sits on
// the simulated USB bus, with the camera device the video side brings up, the camera command set and the
// streaming engine's bulk-in stream behind the responder. A PTP session from user mode reads every object as
// the camera holds it; clips pass the media tools; the refusals answer as the request frame defines them.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include <platform/pnp_manager.h>
#include <platform/pool.h>
#include <usbsim/machine.h>

#include "camera.h"
#include "camera_machine.h"
#include "camera_objects.h"
#include "device_extension.h"
#include "driver_shell.h"
#include "ksutility.h"
#include "ptp_client.h"
#include "ptp_fixture.h"
#include "ptp_responder.h"

namespace ptp_test {
namespace {

// Drives the still-image interface from user mode against one emulated camera and uses the camera
// object itself as the reference for what must come back. The fixture boots a machine per test and
// hands on the interface path and the camera. A test then opens a channel, takes the lock and
// opens a PTP session in that order before it runs transactions. Some tests step below this path:
// they claim the camera through the device extension, inject faults or unplug the bus, and check
// how the same requests answer then.
NTSTATUS NTAPI Entry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) { return Driver_Entry(driver, registryPath); }

// Pairs a copy of the camera's stored data with the handle derived from its id. The camera's order
// is kept, because the handle list is later compared with this one index by index.
std::vector<StoredObject> ObjectsOf(const qdcemu::Camera& camera) {
  std::vector<StoredObject> objects;
  for (const qdcemu::StoredObject& o : camera.objects()) objects.push_back({HandleOf(o.id), o.data});
  return objects;
}

class UsbSession : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::machine::TestMachine::Options options;
    // No other devices are added, so the single path expected below must be the camera's.
    options.devices = 0;
    options.more_devices.push_back(usbsim::machine::cameras({.count = 1, .camera = {}, .driver_entry = Entry}));
    machine_ = std::make_unique<platform::machine::TestMachine>(options);
    // Bring-up has to settle before the interface is looked up, otherwise the path list could
    // still be empty.
    platform::pnp::wait_idle();
    const auto paths = CameraPaths();
    ASSERT_EQ(paths.size(), 1u);
    path_ = paths[0];
    camera_ = usbsim::machine::camera(1);
    ASSERT_NE(camera_, nullptr);
  }
  // The machine goes down before the counts are taken, since a running driver may rightly hold
  // blocks under these tags. The clients are locals of the test body and are gone by then.
  void TearDown() override {
    machine_.reset();
    camera_.reset();
    EXPECT_EQ(platform::pool::outstanding(CAMPTP_POOL_TAG).blocks, 0u) << "the responder's memory is gone with it";
    EXPECT_EQ(platform::pool::outstanding(platform::pool::tag("vUSB")).blocks, 0u);
    EXPECT_EQ(KSUtility_Excluder_TimeOutCount(), 0) << "no module lock wait runs out on a normal path";
  }
  DeviceExtension* Extension() { return machine_test::ExtensionOnPort(*usbsim::machine::bus()); }

  std::unique_ptr<platform::machine::TestMachine> machine_;
  std::shared_ptr<qdcemu::Camera> camera_;
  std::string path_;
};

TEST_F(UsbSession, EveryObjectAndThumbnailComesThroughTheCameraStackAsTheCameraHoldsIt) {
  Client client(path_);
  ASSERT_TRUE(client.IsOpen());
  const uint32_t channel = client.OpenChannel();
  ASSERT_NE(channel, 0u);
  ASSERT_EQ(client.Lock(channel), 0);
  EXPECT_EQ(camera_->alternate(), 1) << "the lock switched the camera to its bulk setting";
  Session s(client, channel);
  ASSERT_TRUE(s.Run(PTP_OC_OPEN_SESSION, Parameters({channel}), false).ok());

  const Transaction info = s.Run(PTP_OC_GET_DEVICE_INFO);
  ASSERT_TRUE(info.ok());
  // The terms add up to 181, the offset of the first string compared. A change in the length of an
  // earlier field or list moves it, so the sum must follow. PtpString advances the offset past the
  // string it reads, which lets the calls below walk from one string to the next.
  size_t at = 8 + 29 + 2 + 4 + 58 + 4 + 26 + 4 + 30 + 4 + 6 + 4 + 2;
  EXPECT_EQ(PtpString(info.data, at), "Quendrel");
  EXPECT_EQ(PtpString(info.data, at), "QDC0518");
  const auto ci = camera_->camera_info();
  EXPECT_EQ(PtpString(info.data, at), std::to_string(ci[0]) + "-" + std::to_string(ci[1]) + " " +
                                          std::to_string(ci[2]) + "-" + std::to_string(ci[3]));

  const Transaction ids = s.Run(PTP_OC_GET_STORAGE_IDS);
  ASSERT_TRUE(ids.ok());
  ASSERT_EQ(Le32(ids.data, 0), 1u);
  // The list is a 32-bit count followed by the ids, so the first id is at byte 4.
  const Transaction storage = s.Run(PTP_OC_GET_STORAGE_INFO, Parameters({Le32(ids.data, 4)}));
  ASSERT_TRUE(storage.ok());
  // The capacity follows three 16-bit fields, hence byte 6; 8 << 20 is 8388608 bytes.
  EXPECT_EQ(Le32(storage.data, 6), 8u << 20);

  const auto objects = ObjectsOf(*camera_);
  // In PTP these parameters ask for objects of every store, with no filter on format or
  // association.
  const Transaction handles = s.Run(PTP_OC_GET_OBJECT_HANDLES, Parameters({0xFFFFFFFF, 0, 0}));
  ASSERT_TRUE(handles.ok());
  ASSERT_EQ(Le32(handles.data, 0), objects.size());

  TempDir dir;
  int clips = 0;
  for (size_t i = 0; i < objects.size(); ++i) {
    const StoredObject& o = objects[i];
    SCOPED_TRACE(o.data.name);
    // Entries follow the 4-byte count: the third object, i = 2, has its handle at byte 12.
    EXPECT_EQ(Le32(handles.data, 4 + 4 * i), o.handle);
    const Transaction oi = s.Run(PTP_OC_GET_OBJECT_INFO, Parameters({o.handle}));
    ASSERT_TRUE(oi.ok());
    const uint32_t size = Le32(oi.data, 8);
    const Transaction object = s.Run(PTP_OC_GET_OBJECT, Parameters({o.handle}), true, 4096);
    EXPECT_EQ(object.response, PTP_RC_OK);
    EXPECT_EQ(object.total, size);
    // An empty object has nothing to compare beyond its result and total, and it does not count as
    // a clip.
    if (size == 0) continue;
    ASSERT_EQ(object.data.size(), size);
    const uint8_t type = o.data.parts;
    // The part values 8 and 12 mark pictures, and 12 also has a thumbnail. Of the rest, 2 is
    // stored as a .wav file and other values, such as 3, as .avi.
    if (type == 8 || type == 12) {
      EXPECT_TRUE(object.data == o.data.image) << "the picture is the camera's bytes";
    } else {
      ++clips;
      const std::string path = dir.File(std::to_string(i) + (type != 2 ? ".avi" : ".wav"));
      WriteFile(path, object.data);
      ExpectClipPassesTheTools(path, o.data);
    }
    if (type == 12) {
      const Transaction thumb = s.Run(PTP_OC_GET_THUMB, Parameters({o.handle}), true, 2000);
      ASSERT_TRUE(thumb.ok());
      // The thumbnail comes as a 40-byte bitmap header followed by the pixels. The negative height
      // in that header means that the rows run from top to bottom.
      ASSERT_EQ(thumb.data.size(), 40 + o.data.thumbnail.size());
      EXPECT_EQ(Le32(thumb.data, 0), 40u);
      EXPECT_EQ(int32_t(Le32(thumb.data, 4)), o.data.thumb_width);
      EXPECT_EQ(int32_t(Le32(thumb.data, 8)), -int32_t(o.data.thumb_height));
      EXPECT_EQ(Le16(thumb.data, 14), 24);
      EXPECT_TRUE(Bytes(thumb.data.begin() + 40, thumb.data.end()) == o.data.thumbnail) << "the camera's pixels";
    }
  }
  // Without this count the loop would also pass if no clip had reached the media tools.
  EXPECT_EQ(clips, 3);

  // Closing mirrors the opening: session, lock, channel. The unlock returns the camera to
  // alternate setting 0, and the channel count must end at 0.
  ASSERT_TRUE(s.Run(PTP_OC_CLOSE_SESSION, {}, false).ok());
  EXPECT_EQ(client.Unlock(channel), 0);
  EXPECT_EQ(camera_->alternate(), 0);
  EXPECT_EQ(client.CloseChannel(channel), 0);
  EXPECT_EQ(Extension()->IOMan.OpenChannels, 0);
}

TEST_F(UsbSession, APartialReadOfAClipGivesTheBytesOfTheWholeFileWhereverItStarts) {
  Client client(path_);
  const uint32_t channel = client.OpenChannel();
  ASSERT_EQ(client.Lock(channel), 0);
  Session s(client, channel);
  ASSERT_TRUE(s.Run(PTP_OC_OPEN_SESSION, Parameters({channel}), false).ok());
  const auto objects = ObjectsOf(*camera_);
  const StoredObject* clip = nullptr;
  // The pointer refers into the local list, which must stay unchanged while it is used. With
  // several matches the last one is taken.
  for (const StoredObject& o : objects)
    if (o.data.parts == 3) clip = &o;
  ASSERT_NE(clip, nullptr);
  const Transaction whole = s.Run(PTP_OC_GET_OBJECT, Parameters({clip->handle}), true, 4096);
  ASSERT_TRUE(whole.ok());
  const uint32_t size = static_cast<uint32_t>(whole.data.size());
  ASSERT_TRUE(s.Run(PTP_OC_GET_PARTIAL_OBJECT, Parameters({clip->handle, 0, 64}), true, 64, 4).ok());
  // The fixed seed gives the same ranges on each run, so a failing offset can be reproduced.
  std::mt19937 random(7);
  for (int i = 0; i < 5; ++i) {
    // Gives 1 to size - 1, so the read starts inside the file; the clip must be at least 2 bytes
    // long.
    const uint32_t offset = 1 + random() % (size - 1);
    // Keeps the range within the file, so the full length can be demanded below. With size 30000
    // and offset 25000 the limit is 5000, and the last byte read is at most 29999.
    const uint32_t maximum = 1 + random() % std::min<uint32_t>(size - offset, 20000);
    const Transaction t =
        s.Run(PTP_OC_GET_PARTIAL_OBJECT, Parameters({clip->handle, offset, maximum}), true, 1 + random() % 5000, 4);
    ASSERT_TRUE(t.ok()) << offset;
    ASSERT_EQ(t.data.size(), maximum);
    EXPECT_TRUE(std::equal(t.data.begin(), t.data.end(), whole.data.begin() + offset)) << offset << "+" << maximum;
  }
}

TEST_F(UsbSession, RefusalsAnswerWithTheResultsOfTheRequestFrame) {
  Client owner(path_), other(path_);
  const uint32_t a = owner.OpenChannel(), b = other.OpenChannel();
  // A transfer without the lock.
  EXPECT_EQ(owner.Phase(a, PTP_PHASE_COMMAND, PTP_OC_GET_DEVICE_INFO, 1, 0, 0, 0).result(), TRANSPORT_NO_LOCK_HOLDER);
  // The video side holds the camera: no lock.
  ASSERT_EQ(Camera_Acquire(Extension(), 0), STATUS_SUCCESS);
  EXPECT_EQ(owner.Lock(a), TRANSPORT_LOCKED);
  // The video side's claim must end here, or the owner's lock on the next line would be refused
  // again.
  Camera_Release(Extension());
  ASSERT_EQ(owner.Lock(a), 0);
  // A second client's lock while one holds it; its transfer; the camera claimed by the still-image lock.
  EXPECT_EQ(other.Lock(b), TRANSPORT_LOCKED);
  // The same request failed earlier for want of any lock holder; now that another client holds the
  // lock, the result differs.
  EXPECT_EQ(other.Phase(b, PTP_PHASE_COMMAND, PTP_OC_GET_DEVICE_INFO, 1, 0, 0, 0).result(), TRANSPORT_NOT_OWNER);
  EXPECT_EQ(Camera_Acquire(Extension(), 0), STATUS_DEVICE_NOT_READY) << "the lock owns the camera";
  // A phase out of order and an unknown operation.
  EXPECT_EQ(owner.Phase(a, 4, PTP_OC_GET_DEVICE_INFO, 1, 0, 0, 0).result(), TRANSPORT_PROTOCOL_ERROR);
  // This data phase has no command phase before it.
  EXPECT_EQ(owner.Phase(a, PTP_PHASE_DATA, PTP_OC_OPEN_SESSION, 1, 0, 10, 0).result(), TRANSPORT_PROTOCOL_ERROR);
  EXPECT_EQ(owner.Phase(a, PTP_PHASE_COMMAND, 0x9001, 1, 0, 0, 0).result(), TRANSPORT_PROTOCOL_ERROR);
}

TEST_F(UsbSession, ACameraThatFallsSilentFailsTheChunkAndAnUnpluggedOneRefusesEveryRequest) {
  Client client(path_);
  const uint32_t channel = client.OpenChannel();
  ASSERT_EQ(client.Lock(channel), 0);
  Session s(client, channel);
  ASSERT_TRUE(s.Run(PTP_OC_OPEN_SESSION, Parameters({channel}), false).ok());
  const auto objects = ObjectsOf(*camera_);
  const StoredObject& picture = objects[2];
  // The phases are sent by hand because the fault must fall between two data chunks. They share
  // one id taken from the session's own numbering.
  const uint32_t id = s.NextTransaction();
  ASSERT_EQ(client.Phase(channel, PTP_PHASE_COMMAND, PTP_OC_GET_OBJECT, id, 4, 4, 0, Parameters({picture.handle}))
                .result(),
            0);
  ASSERT_EQ(client.Phase(channel, PTP_PHASE_DATA, PTP_OC_GET_OBJECT, id, 0, 1000, 0).result(), 0);
  // The camera stops answering: the next chunk's reads get nothing within 6 s.
  qdcemu::Faults silent;
  silent.silent = true;
  camera_->set_faults(silent);
  const Reply failed = client.Phase(channel, PTP_PHASE_DATA, PTP_OC_GET_OBJECT, id, 0, 1000, 1000);
  // Two levels answer here: the device control itself completes with success, while the result in
  // the frame reports the failure and a chunk of 0 bytes.
  EXPECT_EQ(failed.status, STATUS_SUCCESS);
  EXPECT_EQ(failed.result(), TRANSPORT_FAILED);
  EXPECT_EQ(failed.header().Chunk, 0u);
  // The camera answers again before the response phase is sent to finish the failed transaction.
  camera_->set_faults({});
  client.Phase(channel, PTP_PHASE_RESPONSE, PTP_OC_GET_OBJECT, id, 0, 0, 0);

  // Unplugged: the interfaces go down with the device and every request is refused with nothing written.
  usbsim::machine::bus()->unplug(1);
  // The removal must have run its course, or the next request would race with it.
  platform::pnp::wait_idle();
  const Reply gone = client.Phase(channel, PTP_PHASE_COMMAND, PTP_OC_GET_OBJECT, id + 1, 4, 4, 0,
                                  Parameters({picture.handle}));
  EXPECT_EQ(gone.status, STATUS_DELETE_PENDING);
  EXPECT_EQ(gone.result(), RESULT_NOT_SET);
}

}  // namespace
}  // namespace ptp_test
