// Stream request blocks as the stream-class companion forwards them from its clients: device property reads and
// writes (any set, id, flags, sizes and value bytes), data intersections over a client's range, and stream
// opens with a client's format followed by the stream's close, through the driver bound to the companion on a
// machine with the emulated camera.
//
// Input: requests, each: u8 kind (0 property read, 1 property write, 2 intersection, 3 open and close);
// a property: u8 set choice, u32 id, u32 flags, u16 input size, u16 output size, then a section (the value
// bytes after the KSPROPERTY head); an intersection: u8 stream number, a section (the client's range), u16
// answer size; an open: u8 stream number, a section (the client's format).
#include <ks/companion.h>
#include <ks/properties.h>
#include <ks/video.h>
#include <ntkernel.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "camera_machine.h"
#include "fuzz_support.h"
#include "stream_data.h"

namespace {

constexpr ULONG kWaitMs = 60000;
constexpr size_t kLargest = 0x10000;

const GUID kOtherSet = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

const GUID* PropertySet(uint8_t choice) {
  static const GUID* const kSets[] = {&PROPSETID_VIDCAP_VIDEOPROCAMP, &PROPSETID_VIDCAP_CAMERACONTROL,
                                      &PROPSETID_VIDCAP_VIDEOCONTROL, &KSPROPSETID_Connection,
                                      &PROPSETID_VIDCAP_DROPPEDFRAMES, &kOtherSet};
  constexpr size_t kFixed = sizeof kSets / sizeof kSets[0];
  const size_t n = choice % (kFixed + STREAMDATA_VENDOR_SET_COUNT);
  return n < kFixed ? kSets[n] : gStreamDataVendorSets[n - kFixed];
}

// The companion bound to the camera's driver, and the requests it reuses: the driver completes each before it is
// sent again, and the companion keeps what it makes for as long as it lives.
struct Bench {
  ks::StreamCompanion* companion = nullptr;
  ks::CompanionSrb* propertyRead = nullptr;
  ks::CompanionSrb* propertyWrite = nullptr;
  ks::CompanionSrb* intersection = nullptr;
  ks::CompanionStream* stream = nullptr;
  ks::CompanionSrb* open = nullptr;
  ks::CompanionSrb* close = nullptr;

  Bench() {
    fuzz::CameraMachine& machine = fuzz::CameraMachine::Get();
    companion = new ks::StreamCompanion(machine.top());
    FUZZ_CHECK(companion->Bind() == STATUS_SUCCESS, "the companion did not bind");
    propertyRead = companion->NewSrb(SRB_GET_DEVICE_PROPERTY);
    propertyWrite = companion->NewSrb(SRB_SET_DEVICE_PROPERTY);
    intersection = companion->NewSrb(SRB_GET_DATA_INTERSECTION);
    stream = companion->NewStream(0);
    open = companion->NewSrb(SRB_OPEN_STREAM, stream);
    close = companion->NewSrb(SRB_CLOSE_STREAM, stream);
  }
};

Bench& TheBench() {
  static Bench* bench = new Bench;  // unbound by the machine's tear-down at exit
  return *bench;
}

void Run(Bench& bench, ks::CompanionSrb* srb, const char* what) {
  if (srb->Sent)
    bench.companion->Resend(srb);
  else
    bench.companion->Send(srb);
  FUZZ_CHECK(bench.companion->WaitCompleted(srb, kWaitMs), "%s never completed", what);
}

void Property(Bench& bench, fuzz::Reader& in, bool write) {
  KSPROPERTY property = {};
  property.Set = *PropertySet(in.u8());
  property.Id = in.u32();
  property.Flags = in.u32();
  const uint16_t inSize = in.u16();
  const uint16_t outSize = in.u16();
  std::vector<uint8_t> value(std::max(inSize, outSize), 0);
  const std::vector<uint8_t> bytes = in.section();
  // The value buffer begins with a KSPROPERTY-sized head, as the stream class passes it.
  for (size_t i = 0; i < bytes.size() && sizeof(KSPROPERTY) + i < value.size(); ++i) value[sizeof(KSPROPERTY) + i] = bytes[i];
  auto buffer = std::make_unique<uint8_t[]>(value.size() ? value.size() : 1);
  if (!value.empty()) std::memcpy(buffer.get(), value.data(), value.size());

  STREAM_PROPERTY_DESCRIPTOR descriptor = {};
  descriptor.Property = &property;
  descriptor.PropertyInfo = value.empty() ? nullptr : buffer.get();
  descriptor.PropertyInputSize = inSize;
  descriptor.PropertyOutputSize = outSize;
  ks::CompanionSrb* srb = write ? bench.propertyWrite : bench.propertyRead;
  srb->Srb.CommandData.PropertyInfo = &descriptor;
  Run(bench, srb, write ? "a property write" : "a property read");
  if (NT_SUCCESS(srb->Srb.Status))
    FUZZ_CHECK(srb->Srb.ActualBytesTransferred <= outSize, "a property answered %lu bytes of %u",
               static_cast<unsigned long>(srb->Srb.ActualBytesTransferred), unsigned(outSize));
}

void Intersection(Bench& bench, fuzz::Reader& in) {
  const ULONG streamNumber = in.u8() % 3;
  std::vector<uint8_t> range = in.section();
  range.resize(std::max(range.size(), sizeof(KSDATARANGE)), 0);
  auto rangeBuffer = std::make_unique<uint8_t[]>(range.size());
  std::memcpy(rangeBuffer.get(), range.data(), range.size());
  // The stream class hands over a range that holds the size it announces.
  reinterpret_cast<PKSDATARANGE>(rangeBuffer.get())->FormatSize =
      std::min<ULONG>(reinterpret_cast<PKSDATARANGE>(rangeBuffer.get())->FormatSize, static_cast<ULONG>(range.size()));
  const uint16_t answerSize = in.u16();
  auto answer = std::make_unique<uint8_t[]>(answerSize ? answerSize : 1);

  STREAM_DATA_INTERSECT_INFO info = {};
  info.StreamNumber = streamNumber;
  info.DataRange = reinterpret_cast<PKSDATARANGE>(rangeBuffer.get());
  info.DataFormatBuffer = answer.get();
  info.SizeOfDataFormatBuffer = answerSize;
  bench.intersection->Srb.CommandData.IntersectInfo = &info;
  Run(bench, bench.intersection, "a data intersection");
  if (NT_SUCCESS(bench.intersection->Srb.Status))
    FUZZ_CHECK(bench.intersection->Srb.ActualBytesTransferred <= answerSize,
               "an intersection answered %lu bytes into %u",
               static_cast<unsigned long>(bench.intersection->Srb.ActualBytesTransferred), unsigned(answerSize));
}

void OpenAndClose(Bench& bench, fuzz::Reader& in) {
  bench.stream->Object.StreamNumber = in.u8() % 3;
  std::vector<uint8_t> format = in.section();
  format.resize(std::min(std::max(format.size(), sizeof(KSDATAFORMAT)), kLargest), 0);
  auto buffer = std::make_unique<uint8_t[]>(format.size());
  std::memcpy(buffer.get(), format.data(), format.size());
  auto* head = reinterpret_cast<PKSDATAFORMAT>(buffer.get());
  head->FormatSize = std::min<ULONG>(head->FormatSize, static_cast<ULONG>(format.size()));
  bench.open->Srb.CommandData.OpenFormat = head;
  Run(bench, bench.open, "a stream open");
  if (NT_SUCCESS(bench.open->Srb.Status)) Run(bench, bench.close, "a stream close");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bench& bench = TheBench();
  fuzz::Reader in(data, size);
  for (int requests = 0; requests < 16 && !in.empty(); ++requests) {
    switch (in.u8() % 4) {
      case 0: Property(bench, in, false); break;
      case 1: Property(bench, in, true); break;
      case 2: Intersection(bench, in); break;
      default: OpenAndClose(bench, in); break;
    }
  }
  return 0;
}
