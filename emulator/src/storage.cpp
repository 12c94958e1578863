// The camera's picture storage and its command set: storage id, free space, object count and id list, object
// records, open/read/close, delete and erase, the status word and the error packet. Replies that the commands
// announce wait here until the host reads them on bulk IN.
#include "state.h"

#include <algorithm>
#include <cstring>

namespace qdcemu {
namespace {

constexpr uint32_t kMaxReadLength = 1u << 20;  // longest single part read the camera takes
constexpr uint16_t kMaxRecordLength = 512;     // longest record reply the camera pads a record out to
constexpr uint32_t kObjectsCapacity = 999;
constexpr uint32_t kPictureBudget = 32768;  // bytes a picture is reckoned at when free space is told in pictures
constexpr uint32_t kNumberMask = 0x00FFFFFF;

StoredObject* find(CameraState& s, uint32_t id) {
  // The camera names an object by the low 24 bits of its id; the top byte (storage and parts) is informative.
  const uint32_t number = id & kNumberMask;
  for (auto& o : s.storage.objects)
    if ((o.id & kNumberMask) == number) return &o;
  return nullptr;
}

bool storage_ok(const CameraState& s, uint8_t storage) { return storage == 0 || storage == s.options.storage_id; }

uint64_t used_bytes(const CameraState& s) {
  uint64_t used = 0;
  for (const auto& o : s.storage.objects) used += o.data.total_size();
  return used;
}

uint32_t free_bytes(const CameraState& s) {
  const uint64_t used = used_bytes(s);
  return used >= s.options.capacity_bytes ? 0 : static_cast<uint32_t>(s.options.capacity_bytes - used);
}

std::array<uint8_t, kObjectInfoSize> object_record(const StoredObject& o) {
  using namespace objinfo;
  std::array<uint8_t, kObjectInfoSize> r{};
  const ObjectData& p = o.data;
  r[kParts] = static_cast<uint8_t>(p.parts & 0x0F);
  put_be32(&r[kId], o.id);
  put_be32(&r[kVideoSize], static_cast<uint32_t>(p.video.size()));
  put_be16(&r[kVideoWidth], p.video_width);
  put_be16(&r[kVideoHeight], p.video_height);
  put_be16(&r[kFrameCount], p.frame_count);
  put_be16(&r[kFrameRate], p.frame_rate_field);
  put_be32(&r[kSoundSize], static_cast<uint32_t>(p.sound.size()));
  r[kChannels] = p.channels;
  r[kBitsPerSample] = p.bits_per_sample;
  put_be16(&r[kSampleRate], p.sample_rate);
  put_be32(&r[kThumbSize], static_cast<uint32_t>(p.thumbnail.size()));
  put_be16(&r[kThumbWidth], p.thumb_width);
  put_be16(&r[kThumbHeight], p.thumb_height);
  if (!p.thumbnail.empty()) {
    put_be16(&r[kThumbBits], 24);
    put_be16(&r[kThumbStride], static_cast<uint16_t>(p.thumb_width * 3));
  }
  put_be32(&r[kImageSize], static_cast<uint32_t>(p.image.size()));
  put_be16(&r[kImageWidth], p.image_width);
  put_be16(&r[kImageHeight], p.image_height);
  return r;
}

std::array<uint8_t, kStorageRecordSize> storage_record(const CameraState& s) {
  std::array<uint8_t, kStorageRecordSize> r{};
  put_be16(&r[0], 3);  // fixed RAM
  put_be32(&r[4], kObjectsCapacity);
  put_be32(&r[8], s.options.capacity_bytes);
  return r;
}

const std::vector<uint8_t>* part_bytes(const ObjectData& o, uint8_t p) {
  switch (p) {
    case part::kVideo: return &o.video;
    case part::kSound: return &o.sound;
    case part::kThumbnail: return &o.thumbnail;
    case part::kImage: return &o.image;
    default: return nullptr;
  }
}

void set_reply(CameraState& s, std::vector<uint8_t> bytes) {
  s.storage.reply = std::move(bytes);
  s.storage.reply_pos = 0;
}

// A record reply of the length the host asked for: truncated, or padded with zeros.
std::vector<uint8_t> sized(std::span<const uint8_t> record, size_t length) {
  std::vector<uint8_t> out(length, 0);
  std::copy_n(record.data(), std::min(length, record.size()), out.data());
  return out;
}

// A failed command whose reply the host will read on bulk IN: the error packet takes the reply's place, padded
// with zeros to the announced length when that is longer, so that the host's read completes and finds the
// packet at its head. Bytes 2-3 carry the status, byte 4 the failing request.
void fail_with_packet(CameraState& s, uint8_t request, uint16_t code, size_t announced) {
  s.storage.status = code;
  std::vector<uint8_t> p(std::max(kErrorPacketSize, announced), 0);
  p[0] = p[62] = kErrorMarker0;
  p[1] = p[63] = kErrorMarker1;
  put_be16(&p[2], code);
  p[4] = request;
  set_reply(s, std::move(p));
}

Reply fail_with_stall(CameraState& s, uint16_t code) {
  s.storage.status = code;
  return stall();
}

bool injected_failure(CameraState& s) {
  if (s.faults.error_packets == 0) return false;
  --s.faults.error_packets;
  return true;
}

Reply reply_in(std::span<const uint8_t> bytes, const SetupPacket& setup, std::span<uint8_t> data) {
  const size_t n = std::min<size_t>({bytes.size(), setup.wLength, data.size()});
  std::copy_n(bytes.data(), n, data.data());
  return ack(n);
}

void close_open(CameraState& s) {
  s.storage.open.reset();
  s.storage.open_part = 0;
  s.storage.part_position = 0;
}

}  // namespace

void storage_load(CameraState& s, const Content& content) {
  s.storage.objects.clear();
  s.storage.next_number = 1;
  for (const ObjectData& data : content.objects) {
    const uint32_t number = s.storage.next_number++;
    const uint32_t id = static_cast<uint32_t>(s.options.storage_id & 0x0F) << 28 |
                        static_cast<uint32_t>(data.parts & 0x0F) << 24 | number;
    s.storage.objects.push_back({id, data});
  }
}

void storage_power_up(CameraState& s) {
  close_open(s);
  s.storage.status = status::kOk;
  s.storage.reply.clear();
  s.storage.reply_pos = 0;
}

bool storage_reply_pending(const CameraState& s) { return s.storage.reply_pos < s.storage.reply.size(); }

Reply storage_bulk_in(CameraState& s, std::span<uint8_t> room) {
  // The reply goes out in full packets and a last short one; no zero-length packet follows a reply that ends on
  // a packet boundary, because the host always asks for exactly the length the command announced.
  const size_t n = std::min(room.size(), s.storage.reply.size() - s.storage.reply_pos);
  std::copy_n(s.storage.reply.data() + s.storage.reply_pos, n, room.data());
  s.storage.reply_pos += n;
  if (s.storage.reply_pos >= s.storage.reply.size()) {
    s.storage.reply.clear();
    s.storage.reply_pos = 0;
  }
  return ack(n);
}

Reply vendor_storage(CameraState& s, const SetupPacket& setup, std::span<uint8_t> data) {
  StorageState& st = s.storage;
  const uint8_t storage = setup.wValue >> 8;
  const uint8_t low = setup.wValue & 0xFF;
  const bool in = (setup.bmRequestType & 0x80) != 0;
  const size_t out_length = in ? 0 : std::min<size_t>(setup.wLength, data.size());
  const uint8_t rq = setup.bRequest;

  if (rq == request::kStatus) {
    // Any storage byte: the host asks with the one of the command that failed.
    std::array<uint8_t, 2> word{};
    put_be16(word.data(), st.status);
    st.status = status::kOk;
    return reply_in(word, setup, data);
  }

  // A new command drops whatever part of an earlier reply the host left unread.
  st.reply.clear();
  st.reply_pos = 0;
  const bool fault = injected_failure(s);

  switch (rq) {
    case request::kStorageId: {
      if (fault) return fail_with_stall(s, status::kMediaError);
      const std::array<uint8_t, 1> b{s.options.storage_id};
      return reply_in(b, setup, data);
    }
    case request::kFreeSpace: {
      if (fault) return fail_with_stall(s, status::kMediaError);
      if (!storage_ok(s, storage)) return fail_with_stall(s, status::kBadStorage);
      if (low > 1) return fail_with_stall(s, status::kBadParameter);
      std::array<uint8_t, 4> v{};
      put_be32(v.data(), low == 0 ? free_bytes(s) : free_bytes(s) / kPictureBudget);
      return reply_in(v, setup, data);
    }
    case request::kObjectCount: {
      if (fault) return fail_with_stall(s, status::kMediaError);
      if (!storage_ok(s, storage)) return fail_with_stall(s, status::kBadStorage);
      std::array<uint8_t, 4> v{};
      put_be32(v.data(), static_cast<uint32_t>(st.objects.size()));
      return reply_in(v, setup, data);
    }
    case request::kObjectIds: {
      const size_t announced = st.objects.size() * 4;
      if (fault) {
        fail_with_packet(s, rq, status::kMediaError, announced);
      } else if (!storage_ok(s, storage)) {
        fail_with_packet(s, rq, status::kBadStorage, announced);
      } else {
        std::vector<uint8_t> ids(announced);
        for (size_t i = 0; i < st.objects.size(); ++i) put_be32(&ids[i * 4], st.objects[i].id);
        set_reply(s, std::move(ids));
      }
      return ack(0);
    }
    case request::kFormatStorage: {
      if (fault) return fail_with_stall(s, status::kMediaError);
      if (!storage_ok(s, storage)) return fail_with_stall(s, status::kBadStorage);
      st.objects.clear();
      close_open(s);
      return ack(0);
    }
    case request::kStorageInfo: {
      if (out_length != 2) return fail_with_stall(s, status::kBadParameter);
      const uint16_t length = get_be16(data.data());
      if (fault) {
        fail_with_packet(s, rq, status::kMediaError, length);
      } else if (!storage_ok(s, storage)) {
        fail_with_packet(s, rq, status::kBadStorage, length);
      } else if (length > kMaxRecordLength) {
        fail_with_packet(s, rq, status::kBadParameter, 0);
      } else {
        set_reply(s, sized(storage_record(s), length));
      }
      return ack(out_length);
    }
    case request::kObjectInfo: {
      if (out_length != 6) return fail_with_stall(s, status::kBadParameter);
      const uint32_t id = get_be32(data.data());
      const uint16_t length = get_be16(data.data() + 4);
      StoredObject* o = find(s, id);
      if (fault) {
        fail_with_packet(s, rq, status::kMediaError, length);
      } else if (!storage_ok(s, storage)) {
        fail_with_packet(s, rq, status::kBadStorage, length);
      } else if (length > kMaxRecordLength) {
        fail_with_packet(s, rq, status::kBadParameter, 0);
      } else if (!o) {
        fail_with_packet(s, rq, status::kNoSuchObject, length);
      } else {
        set_reply(s, sized(object_record(*o), length));
      }
      return ack(out_length);
    }
    case request::kCloseObject:
    case request::kDeleteObject:
    case request::kOpenObject: {
      if (out_length != 4) return fail_with_stall(s, status::kBadParameter);
      if (fault) return fail_with_stall(s, status::kMediaError);
      if (!storage_ok(s, storage)) return fail_with_stall(s, status::kBadStorage);
      const uint32_t id = get_be32(data.data());
      const uint32_t number = id & kNumberMask;
      if (rq == request::kCloseObject) {
        if (!st.open || *st.open != number) return fail_with_stall(s, status::kNotOpen);
        close_open(s);
        return ack(out_length);
      }
      StoredObject* o = find(s, id);
      if (!o) return fail_with_stall(s, status::kNoSuchObject);
      if (rq == request::kOpenObject) {
        // Opening another object while one is open simply replaces it: the camera has one reader.
        close_open(s);
        st.open = number;
      } else {
        if (st.open && *st.open == number) close_open(s);
        st.objects.erase(st.objects.begin() + (o - st.objects.data()));
      }
      return ack(out_length);
    }
    case request::kReadObject: {
      if (out_length != 8) return fail_with_stall(s, status::kBadParameter);
      const uint32_t id = get_be32(data.data());
      const uint32_t length = get_be32(data.data() + 4);
      const uint8_t which = low;
      const uint32_t number = id & kNumberMask;
      StoredObject* o = find(s, id);
      if (length > kMaxReadLength) {
        fail_with_packet(s, rq, status::kBadParameter, 0);
      } else if (fault) {
        fail_with_packet(s, rq, status::kMediaError, length);
      } else if (!storage_ok(s, storage)) {
        fail_with_packet(s, rq, status::kBadStorage, length);
      } else if (!o || !st.open || *st.open != number) {
        fail_with_packet(s, rq, status::kNotOpen, length);
      } else if (which == part::kHeader) {
        // The 512-byte object header: the object record, then zeros. Reading it leaves the part reader alone.
        set_reply(s, sized(object_record(*o), length));
      } else {
        const std::vector<uint8_t>* bytes = part_bytes(o->data, which);
        if (!bytes || (o->data.parts & which) == 0) {
          fail_with_packet(s, rq, status::kNoSuchPart, length);
        } else if (st.open_part != 0 && st.open_part != which) {
          // One part per opening: the camera's reader moves forward only.
          fail_with_packet(s, rq, status::kPartSequence, length);
        } else {
          // A part is delivered from its start in the order of the reads; reads past its end get zeros (the host
          // reads whole 512-byte blocks).
          st.open_part = which;
          std::vector<uint8_t> out(length, 0);
          if (st.part_position < bytes->size()) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(length, bytes->size() - st.part_position));
            std::copy_n(bytes->data() + st.part_position, n, out.data());
          }
          st.part_position += length;
          set_reply(s, std::move(out));
        }
      }
      return ack(out_length);
    }
    default:
      return stall();
  }
}

}  // namespace qdcemu
