// The storage command set with its bulk follow-ups, read the way the host driver reads: whole 512-byte blocks in
// requests of at most 4096 bytes, with the id that the host rebuilds from its object handle.
#include "host.h"

namespace qdcemu::testing {
namespace {

// Sends storage commands to an emulated camera and compares the replies with the objects it holds.
// A vendor request names the object and the reply length, and the data then follows on bulk IN,
// for which the fixture selects alternate 1 at construction. To read, a test opens an object,
// takes its header or one of its parts, and closes it or opens it afresh. A failed command stalls
// or, if it announced a bulk reply, answers with an error packet; the status query then gives the
// code and clears it.
constexpr uint32_t kNumberMask = 0x00FFFFFF;

class Storage : public ::testing::Test {
 protected:
  explicit Storage(Options o = small_options(Content::builtin())) : cam_(std::move(o)), host_(cam_) { host_.select(1); }

  // Sends id and length, both big-endian, with the storage in the high byte of wValue and the part
  // in the low byte, so storage 3 and part 8 make 0x0308. The command has no offset: repeated
  // calls for one part continue where the last one stopped, which read_part relies on.
  std::vector<uint8_t> read_object(uint8_t part, uint32_t id, uint32_t length, uint8_t storage = 0) {
    auto data = be32(id);
    auto len = be32(length);
    data.insert(data.end(), len.begin(), len.end());
    EXPECT_EQ(host_.vendor_out(request::kReadObject, static_cast<uint16_t>(storage << 8 | part), data), Handshake::Ack);
    return host_.bulk_read(length);
  }
  Handshake id_command(uint8_t request, uint32_t id) { return host_.vendor_out(request, 0, be32(id)); }

  // Open, read and drop the header, then the part from its start in 512-byte blocks.
  std::vector<uint8_t> read_part(uint32_t id, uint8_t part, size_t size) {
    EXPECT_EQ(id_command(request::kOpenObject, id), Handshake::Ack);
    // Reading the header does not use up the opening, so one part can still follow.
    EXPECT_EQ(read_object(part::kHeader, id, 512).size(), 512u);
    std::vector<uint8_t> out;
    // Rounds up to whole blocks: 5000 bytes become 5120, fetched as 4096 and then 1024. A size of
    // 0 skips the loop and gives an empty result.
    const size_t rounded = (size + 511) / 512 * 512;
    while (out.size() < rounded) {
      const auto n = static_cast<uint32_t>(std::min<size_t>(4096, rounded - out.size()));
      auto chunk = read_object(part, id, n);
      EXPECT_EQ(chunk.size(), n);
      out.insert(out.end(), chunk.begin(), chunk.end());
    }
    // Cuts off what the last block carries beyond the end of the part.
    out.resize(size);
    EXPECT_EQ(id_command(request::kCloseObject, id), Handshake::Ack);
    return out;
  }

  std::vector<uint8_t> object_info(uint32_t id) {
    auto data = be32(id);
    // The announced reply length, big-endian: 0x0056 is 86, which must agree with the
    // kObjectInfoSize bytes read below.
    data.insert(data.end(), {0x00, 0x56});
    EXPECT_EQ(host_.vendor_out(request::kObjectInfo, 0, data), Handshake::Ack);
    return host_.bulk_read(kObjectInfoSize);
  }

  uint16_t status() {
    auto r = host_.vendor_in(request::kStatus, 0, 2);
    EXPECT_EQ(r.data.size(), 2u);
    // A gtest ASSERT needs a void function, so a short reply is reported by EXPECT and turned into
    // 0xFFFF here instead of being read past its end.
    return r.data.size() == 2 ? get_be16(r.data.data()) : 0xFFFF;
  }

  // ED 15 must stand at both ends of the first 64 bytes, so data that merely begins with it is not
  // taken for an error. Bytes 2 and 3 carry the status code.
  static bool is_error_packet(const std::vector<uint8_t>& d) {
    return d.size() >= 64 && d[0] == 0xED && d[1] == 0x15 && d[62] == 0xED && d[63] == 0x15;
  }

  // Declared before host_, which is constructed from it.
  Camera cam_;
  Host host_;
};

TEST_F(Storage, IdListMatchesTheStoredObjects) {
  const auto objects = cam_.objects();
  auto count = host_.vendor_in(request::kObjectCount, 0, 4);
  ASSERT_EQ(count.data.size(), 4u);
  EXPECT_EQ(get_be32(count.data.data()), objects.size());
  ASSERT_EQ(host_.vendor_out(request::kObjectIds, 0), Handshake::Ack);
  // Four bytes for each object, big-endian, in the order in which objects() lists them.
  const auto ids = host_.bulk_read(objects.size() * 4);
  ASSERT_EQ(ids.size(), objects.size() * 4);
  for (size_t i = 0; i < objects.size(); ++i) {
    EXPECT_EQ(get_be32(&ids[i * 4]), objects[i].id);
    // The shift comes before the mask: 0x08000005 shifted by 24 is 8, and the mask then drops the
    // storage bits above the parts.
    EXPECT_EQ(objects[i].id >> 24 & 0x0F, objects[i].data.parts) << "bits 24-27 carry the parts";
  }
}

TEST_F(Storage, EveryPartReadsBackAsStored) {
  for (const auto& o : cam_.objects()) {
    // 0x08000005 becomes 5, so the camera has to find the object by number alone, without its part
    // and storage bits.
    const uint32_t id = o.id & kNumberMask;  // what the host rebuilds from its handle
    const std::pair<uint8_t, const std::vector<uint8_t>*> parts[] = {{part::kVideo, &o.data.video},
                                                                      {part::kSound, &o.data.sound},
                                                                      {part::kThumbnail, &o.data.thumbnail},
                                                                      {part::kImage, &o.data.image}};
    for (auto [p, bytes] : parts) {
      // The parts value is a set of bits, so an object with 12 has two of the four parts read and
      // the other two skipped.
      if (!(o.data.parts & p)) continue;
      EXPECT_EQ(read_part(id, p, bytes->size()), *bytes) << o.data.name << " part " << int(p);
    }
  }
}

TEST_F(Storage, WorkedExampleReadOfPictureFive) {
  const auto o = cam_.objects().at(4);
  ASSERT_EQ(o.id, 0x08000005u) << "the fifth object is a picture without thumbnail";
  // Object information for object 5: data 00 00 00 05 00 56, then 86 bytes on bulk IN.
  const auto info = object_info(5);
  ASSERT_EQ(info.size(), kObjectInfoSize);
  EXPECT_EQ(info[objinfo::kParts], 8);
  EXPECT_EQ(get_be32(&info[objinfo::kImageSize]), o.data.image.size());
  EXPECT_EQ(get_be16(&info[objinfo::kImageWidth]), 352);
  EXPECT_EQ(get_be16(&info[objinfo::kImageHeight]), 288);
  ASSERT_EQ(id_command(request::kOpenObject, 5), Handshake::Ack);
  // Storage 0, part 8, object 5, 4096 bytes: wValue 0x0008 and data 00 00 00 05 00 00 10 00.
  ASSERT_EQ(host_.vendor_out(0x05, 0x0008, {0, 0, 0, 5, 0, 0, 0x10, 0}), Handshake::Ack);
  const auto block = host_.bulk_read(4096);
  ASSERT_EQ(block.size(), 4096u);
  // The first 16 bytes are enough here, as EveryPartReadsBackAsStored compares whole parts.
  EXPECT_TRUE(std::equal(block.begin(), block.begin() + 16, o.data.image.begin()));
}

TEST_F(Storage, HeaderHoldsTheObjectRecord) {
  const auto o = cam_.objects().at(5);  // the clip with sound
  ASSERT_EQ(id_command(request::kOpenObject, o.id), Handshake::Ack);
  const auto header = read_object(part::kHeader, o.id, 512);
  ASSERT_EQ(header.size(), 512u);
  // 3 is the video bit and the sound bit together.
  EXPECT_EQ(header[0], 3);
  EXPECT_EQ(get_be32(&header[objinfo::kVideoSize]), o.data.video.size());
  EXPECT_EQ(get_be16(&header[objinfo::kFrameCount]), o.data.frame_count);
  EXPECT_EQ(get_be32(&header[objinfo::kSoundSize]), o.data.sound.size());
  EXPECT_EQ(header[objinfo::kChannels], 1);
  EXPECT_EQ(header[objinfo::kBitsPerSample], 8);
  EXPECT_EQ(get_be16(&header[objinfo::kSampleRate]), 8000);
  // The record fills only the start of the 512-byte header, and the rest must be zero.
  EXPECT_TRUE(std::all_of(header.begin() + kObjectInfoSize, header.end(), [](uint8_t b) { return b == 0; }));
}

TEST_F(Storage, ErrorPacketThenStatusQueryClearsTheError) {
  // A read with no object open: the command is taken and its announced reply is the error packet.
  const auto reply = read_object(part::kImage, 1, 4096);
  ASSERT_EQ(reply.size(), 4096u) << "padded to the announced length so the host's read completes";
  EXPECT_TRUE(is_error_packet(reply));
  EXPECT_EQ(get_be16(&reply[2]), status::kNotOpen);
  EXPECT_EQ(status(), status::kNotOpen);
  EXPECT_EQ(status(), status::kOk) << "the query clears the status";
  EXPECT_EQ(object_info(1).size(), kObjectInfoSize);
  EXPECT_FALSE(is_error_packet(object_info(1)));
}

TEST_F(Storage, InjectedFailureAnswersTheNextCommandsThenClears) {
  Faults f;
  // The information request uses up the first failure and the open command the second, so the
  // request after the status query succeeds.
  f.error_packets = 2;
  cam_.set_faults(f);
  EXPECT_TRUE(is_error_packet(object_info(1)));
  EXPECT_EQ(host_.vendor_out(request::kOpenObject, 0, be32(1)), Handshake::Stall) << "no reply to carry a packet";
  EXPECT_EQ(status(), status::kMediaError);
  EXPECT_FALSE(is_error_packet(object_info(1)));
}

TEST_F(Storage, FailedCommandsWithoutReplyStallAndSetTheStatus) {
  struct Case {
    uint8_t request;
    uint32_t id;
    uint16_t code;
  };
  // Object 1 exists but is not open, while no object has the number 0x4242, hence the different
  // codes.
  const Case cases[] = {{request::kCloseObject, 1, status::kNotOpen},
                        {request::kOpenObject, 0x4242, status::kNoSuchObject},
                        {request::kDeleteObject, 0x4242, status::kNoSuchObject}};
  for (const auto& c : cases) {
    EXPECT_EQ(id_command(c.request, c.id), Handshake::Stall) << int(c.request);
    EXPECT_EQ(status(), c.code) << int(c.request);
  }
  // The high byte of wValue names the storage, so 0x0700 asks for storage 7.
  EXPECT_EQ(host_.vendor_in(request::kObjectCount, 0x0700, 4).handshake, Handshake::Stall) << "no storage 7";
  EXPECT_EQ(status(), status::kBadStorage);
}

TEST_F(Storage, OneOpeningReadsOnePart) {
  const auto o = cam_.objects().at(0);
  ASSERT_EQ(o.data.parts, 12);
  ASSERT_EQ(id_command(request::kOpenObject, o.id), Handshake::Ack);
  EXPECT_FALSE(is_error_packet(read_object(part::kThumbnail, o.id, 512)));
  EXPECT_TRUE(is_error_packet(read_object(part::kImage, o.id, 512)));
  EXPECT_EQ(status(), status::kPartSequence);
  EXPECT_TRUE(is_error_packet(read_object(part::kVideo, o.id, 512))) << "a part the object lacks";
  // No close comes before this: read_part simply opens the object again and must get the image
  // from its first byte.
  EXPECT_EQ(read_part(o.id, part::kImage, o.data.image.size()), o.data.image) << "a new opening starts over";
}

TEST_F(Storage, DeleteAndEraseChangeTheListAndFreeSpace) {
  // wValue 0x0000 is storage 0 and kind 0, the free bytes. Each call asks the camera again.
  auto free_bytes = [&] { return get_be32(host_.vendor_in(request::kFreeSpace, 0x0000, 4).data.data()); };
  // A copy, so the id and size of the deleted object are still at hand after the camera's list has
  // shrunk.
  const auto before = cam_.objects();
  const uint32_t free_before = free_bytes();
  ASSERT_EQ(id_command(request::kDeleteObject, before[0].id), Handshake::Ack);
  EXPECT_EQ(cam_.objects().size(), before.size() - 1);
  // Exactly the object's own size comes back, with no rounding to blocks.
  EXPECT_EQ(free_bytes(), free_before + before[0].data.total_size());
  EXPECT_EQ(id_command(request::kOpenObject, before[0].id), Handshake::Stall);
  EXPECT_EQ(host_.control(0xC0, request::kFormatStorage, 0, 0, 0).handshake, Handshake::Ack)
      << "taken as IN too, as clients that take the direction from bit 7 send it";
  EXPECT_TRUE(cam_.objects().empty());
  EXPECT_EQ(get_be32(host_.vendor_in(request::kObjectCount, 0, 4).data.data()), 0u);
}

TEST_F(Storage, UnreadReplyIsDroppedByTheNextCommand) {
  // The id list is announced but left unread. If the camera queued replies instead of replacing
  // them, the information read next would begin with ids, and bytes would be left over at the end.
  ASSERT_EQ(host_.vendor_out(request::kObjectIds, 0), Handshake::Ack);
  const auto info = object_info(2);
  EXPECT_EQ(info[objinfo::kParts], cam_.objects()[1].data.parts);
  std::vector<uint8_t> room(64);
  EXPECT_EQ(cam_.in(kEndpointBulkIn, room).handshake, Handshake::Nak);
}

class EmptyStorage : public Storage {
 protected:
  EmptyStorage() : Storage(capacity_options()) {}
  static Options capacity_options() {
    Options o = small_options();
    // 65536 is 0x00010000, whose bytes differ by order: 00 01 00 00 big-endian, 00 00 01 00
    // little-endian.
    o.capacity_bytes = 65536;
    o.storage_id = 3;
    return o;
  }
};

TEST_F(EmptyStorage, FreeSpaceAndStorageRecordAreBigEndian) {
  EXPECT_EQ(host_.vendor_in(request::kFreeSpace, 0x0300, 4).data, (std::vector<uint8_t>{0x00, 0x01, 0x00, 0x00}));
  EXPECT_EQ(host_.vendor_in(request::kFreeSpace, 0x0001, 4).data, (std::vector<uint8_t>{0, 0, 0, 2}))
      << "storage 0 names the camera's own storage; kind 1 counts pictures";
  EXPECT_EQ(host_.vendor_in(request::kStorageId, 0, 1).data, std::vector<uint8_t>{3});
  // The data 00 0C announces 12 bytes, the length read next; the capacity sits in the last four.
  ASSERT_EQ(host_.vendor_out(request::kStorageInfo, 0x0300, {0x00, 0x0C}), Handshake::Ack);
  const auto record = host_.bulk_read(12);
  ASSERT_EQ(record.size(), 12u);
  EXPECT_EQ(get_be32(&record[8]), 65536u);
}

TEST(StorageIds, ObjectIdsCarryTheStorageInTheirTopBits) {
  Options o = small_options(Content{{make::empty_picture()}});
  o.storage_id = 9;
  Camera cam(o);
  // 9 in the top four bits is the storage, 8 in the next four is the picture part, and the rest is
  // object number 1.
  EXPECT_EQ(cam.objects().at(0).id, 0x98000001u);
}

}  // namespace
}  // namespace qdcemu::testing
