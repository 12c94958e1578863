// Capability containers as a TWAIN application hands them to the data source: any container kind, item type and
// block size, with any bytes, checked for compatibility and range against the source's own container of each
// kind, applied to it as MSG_SET, and copied and read back as the source does for MSG_GET answers.
//
// Input: u8 the source's container (0 enumeration, 1 one-value, 2 range, 3 array, others: enumeration), u8 the
// source's item type, u16 the application's container kind, u16 the application's block size (up to 4096),
// then the application's block bytes (repeated to fill it).
#include <twain/twain.h>
#include <win32/global_memory.h>

#include "capability_containers.h"
#include "fuzz_support.h"

#include <cstring>

namespace {

// The source's own container: a known shape of each kind, holding three small items of the item type.
TW_CAPABILITY SourceContainer(uint8_t kind, TW_UINT16 itemType) {
  TW_CAPABILITY source{ICAP_BRIGHTNESS, TWON_ENUMERATION, nullptr};
  switch (kind) {
    case 1:
      source.ConType = TWON_ONEVALUE;
      source.hContainer = NewOneValue(itemType, 1);
      break;
    case 2:
      source.ConType = TWON_RANGE;
      source.hContainer = NewRange(itemType, 0, 100, 5, 50);
      break;
    case 3:
      source.ConType = TWON_ARRAY;
      source.hContainer = NewArray(itemType, 3);
      break;
    default:
      source.hContainer = NewEnumeration(itemType, 3, 1);
      break;
  }
  if (source.hContainer != nullptr && (source.ConType == TWON_ARRAY || source.ConType == TWON_ENUMERATION)) {
    const uint8_t items[3 * 256] = {1, 0, 0, 0, 2, 0, 0, 0, 3};
    CopyItemList(&source, items);
  }
  return source;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Reader in(data, size);
  const uint8_t kind = in.u8();
  const TW_UINT16 itemType = static_cast<TW_UINT16>(in.u8() % 14);
  const TW_UINT16 appKind = in.u16();
  const size_t appSize = in.u16() % 4097;
  const std::vector<uint8_t> bytes = in.rest();

  const unsigned before = win32::global_memory::LiveBlocks();
  TW_CAPABILITY source = SourceContainer(kind, itemType);
  if (source.hContainer == nullptr) return 0;

  TW_CAPABILITY application{ICAP_BRIGHTNESS, appKind, GlobalAlloc(GHND, appSize == 0 ? 1 : appSize)};
  auto* block = static_cast<uint8_t*>(GlobalLock(application.hContainer));
  for (size_t i = 0; i < appSize && !bytes.empty(); ++i) block[i] = bytes[i % bytes.size()];
  GlobalUnlock(application.hContainer);
  if (appSize == 0) {  // a block too small for anything
    GlobalFree(application.hContainer);
    application.hContainer = GlobalAlloc(GHND, 1);
  }

  if (AreContainersCompatible(&source, &application) && IsRequestInRange(&source, &application)) {
    ApplyCapabilitySet(&source, &application);
  }
  // The source's container stays whole whatever the application sent: an enumeration's current index is inside.
  if (source.ConType == TWON_ENUMERATION) {
    const auto* e = static_cast<const TW_ENUMERATION*>(GlobalLock(source.hContainer));
    const TW_UINT32 current = e->CurrentIndex, count = e->NumItems;
    GlobalUnlock(source.hContainer);
    FUZZ_CHECK(current < count, "enumeration index %u of %u after a set", current, count);
  }
  // What a MSG_GET would answer, and the application's container copied as the source copies arrays.
  TW_CAPABILITY answer{ICAP_BRIGHTNESS, 0, nullptr};
  if (CopyCapabilityToApp(&answer, &source) == TWRC_SUCCESS) GlobalFree(answer.hContainer);
  if (source.ConType == TWON_ENUMERATION || source.ConType == TWON_RANGE) {
    if (GetCurrentAsOneValue(&answer, &source) == TWRC_SUCCESS) GlobalFree(answer.hContainer);
  }
  if (TW_HANDLE copy = DuplicateContainer(application.hContainer, application.ConType)) GlobalFree(copy);

  GlobalFree(application.hContainer);
  GlobalFree(source.hContainer);
  FUZZ_CHECK(win32::global_memory::LiveBlocks() == before, "global memory blocks left behind");
  return 0;
}
