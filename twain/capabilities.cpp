// The capabilities the data source negotiates with an application: one container for each from its first use until
// the source is closed, the answers to every capability message, the current values sent on to the acquisition
// library after each operation, and the library's own settings read back when the source opens.
#include "capability_containers.h"
#include "data_source.h"

#include <win32/global_memory.h>

#include <array>
#include <cstring>

namespace {

// What a handler is asked to do.
enum Mode {
  // The one mode in which a missing container is built, which is why ResetCapabilities uses it for
  // its resets too.
  kHandleMessage = 1,
  kFree = 2,
  kReset = 3,
  kUnitChanged = 4,  // resolution only
  kFromUi = 5,       // a value read from the acquisition library
};

// The parameter that carries contrast: the acquisition library knows none of its own and drops it.
constexpr TW_UINT32 kContrastParameter = MPARAM_BRIGHTNESS;

// ConType stays fixed while the handle comes and goes. The container code reads the handle
// according to it, so it has to match the builder used: NewOneValue, NewEnumeration or NewArray. A
// null handle means not built yet.
TW_CAPABILITY xferCount{CAP_XFERCOUNT, TWON_ONEVALUE, nullptr};
TW_CAPABILITY compression{ICAP_COMPRESSION, TWON_ONEVALUE, nullptr};
TW_CAPABILITY pixelType{ICAP_PIXELTYPE, TWON_ENUMERATION, nullptr};
TW_CAPABILITY units{ICAP_UNITS, TWON_ENUMERATION, nullptr};
TW_CAPABILITY xferMech{ICAP_XFERMECH, TWON_ENUMERATION, nullptr};
TW_CAPABILITY supportedCaps{CAP_SUPPORTEDCAPS, TWON_ARRAY, nullptr};
TW_CAPABILITY brightness{ICAP_BRIGHTNESS, TWON_ENUMERATION, nullptr};
TW_CAPABILITY contrast{ICAP_CONTRAST, TWON_ENUMERATION, nullptr};
TW_CAPABILITY fileFormat{ICAP_IMAGEFILEFORMAT, TWON_ENUMERATION, nullptr};
TW_CAPABILITY physicalWidth{ICAP_PHYSICALWIDTH, TWON_ONEVALUE, nullptr};
TW_CAPABILITY physicalHeight{ICAP_PHYSICALHEIGHT, TWON_ONEVALUE, nullptr};
TW_CAPABILITY resolution{ICAP_XRESOLUTION, TWON_ENUMERATION, nullptr};  // X and Y share it
TW_CAPABILITY pixelFlavor{ICAP_PIXELFLAVOR, TWON_ONEVALUE, nullptr};
TW_CAPABILITY scaling{ICAP_XSCALING, TWON_ENUMERATION, nullptr};  // X and Y share it
TW_CAPABILITY bitDepth{ICAP_BITDEPTH, TWON_ENUMERATION, nullptr};

// Values are sent to the acquisition library once the first opening has reset the capabilities.
bool pushToUi = false;

// ---- The item lists ---------------------------------------------------------------------------------------------

constexpr TW_UINT16 kPixelTypes[] = {TWPT_BW, TWPT_GRAY, TWPT_RGB, TWPT_PALETTE};
constexpr TW_UINT16 kUnits[] = {TWUN_INCHES, TWUN_CENTIMETERS, TWUN_PIXELS};
constexpr TW_UINT16 kXferMechs[] = {TWSX_NATIVE, TWSX_FILE, TWSX_MEMORY};
constexpr TW_UINT16 kFileFormats[] = {TWFF_BMP, TWFF_TIFF};
// CapBitDepth finds the index by dividing by 8, so 1 gives index 0 and 8 gives index 1.
constexpr TW_UINT16 kBitDepths[] = {1, 8};
// Names the same capabilities as kHandlers, X and Y counted separately. One added here needs a
// handler there, and the count asserted below has to follow.
constexpr TW_UINT16 kSupportedCaps[] = {
    CAP_SUPPORTEDCAPS, CAP_XFERCOUNT,    ICAP_BITDEPTH,    ICAP_COMPRESSION,   ICAP_IMAGEFILEFORMAT, ICAP_PIXELFLAVOR,
    ICAP_PIXELTYPE,    ICAP_UNITS,       ICAP_XFERMECH,    ICAP_XRESOLUTION,   ICAP_YRESOLUTION,     ICAP_XSCALING,
    ICAP_YSCALING,     ICAP_PHYSICALWIDTH, ICAP_PHYSICALHEIGHT, ICAP_BRIGHTNESS, ICAP_CONTRAST};
static_assert(std::size(kSupportedCaps) == 17);

constexpr TW_FIX32 Whole(int value) { return TW_FIX32{static_cast<TW_INT16>(value), 0}; }

constexpr std::array<TW_FIX32, 5> kBrightness = {Whole(-200), Whole(-100), Whole(0), Whole(100), Whole(200)};

// Runs from -42 to 49. Index 6 gives -42 + 42 = 0, the default that kContrastCap names.
constexpr std::array<TW_FIX32, 14> MakeContrast() {
  std::array<TW_FIX32, 14> list{};
  for (int i = 0; i < 14; ++i) list[i] = Whole(-42 + 7 * i);
  return list;
}
constexpr std::array<TW_FIX32, 14> kContrast = MakeContrast();

// Resolutions in dots per inch: 1200 down to 600 in steps of 12, to 300 in steps of 6, to 3 in steps of 3, with
// the round 200 and 100 where the steps would give 201 and 99.
constexpr std::array<TW_FIX32, kResolutionCount> MakeResolutions() {
  std::array<TW_FIX32, kResolutionCount> list{};
  for (int i = 0; i < static_cast<int>(kResolutionCount); ++i) {
    // The three runs join without a repeat: index 50 gives 600 and 51 gives 594, index 100 gives
    // 300 and 101 gives 297.
    const int dpi = i <= 50 ? 1200 - 12 * i : i <= 100 ? 600 - 6 * (i - 50) : 300 - 3 * (i - 100);
    list[i] = Whole(dpi);
  }
  // Replacing the two items in place keeps the count and the descending order, as the neighbours
  // are 204 and 198 here, 102 and 96 below.
  list[133] = Whole(200);
  list[167] = Whole(100);
  return list;
}
constexpr std::array<TW_FIX32, kResolutionCount> kResolutions = MakeResolutions();

// Scalings 0.50 to 1.50 in steps of 0.01, each fraction rounded up to the next 1/65536.
constexpr std::array<TW_FIX32, 101> MakeScalings() {
  std::array<TW_FIX32, 101> list{};
  for (int i = 0; i <= 100; ++i) {
    const int hundredths = 50 + i;
    // Rounding up matters to Fix32ToPercent, which truncates. For 0.51 the exact fraction is
    // 33423.36; stored as 33424 it reads back as 51 percent, while 33423 would read back as 50.
    const int fraction = (hundredths % 100 * 65536 + 99) / 100;
    list[i] = TW_FIX32{static_cast<TW_INT16>(hundredths / 100), static_cast<TW_UINT16>(fraction)};
  }
  return list;
}
constexpr std::array<TW_FIX32, 101> kScalings = MakeScalings();

// ---- Message handling by kind ---------------------------------------------------------------------------------

// The item type a container claims; false when it holds none.
bool ContainerItemType(const TW_CAPABILITY* capability, TW_UINT16* itemType) {
  if (capability->hContainer == nullptr) return false;
  const void* bytes = GlobalLock(capability->hContainer);
  if (bytes == nullptr) return false;
  // The block is measured first, because a handle from an application may cover less than an item
  // type. `itemType` stays untouched when the answer is false.
  const bool holds = GlobalSize(capability->hContainer) >= sizeof(TW_UINT16);
  if (holds) std::memcpy(itemType, bytes, sizeof(TW_UINT16));
  GlobalUnlock(capability->hContainer);
  return holds;
}

TW_UINT16 SourceItemType(const TW_CAPABILITY* record) {
  TW_UINT16 itemType = 0;
  ContainerItemType(record, &itemType);
  return itemType;
}

// An application's MSG_SET on a one-value or enumeration: a container of another kind changes nothing; one of
// another item type, or with a value the capability does not hold, is refused.
TW_UINT16 ApplySet(pTW_CAPABILITY record, const TW_CAPABILITY* application) {
  if (application == nullptr) return Refuse(TWCC_BADVALUE);
  // Success without a change, for instance when an array is offered to an enumeration.
  if (!AreContainersCompatible(record, application)) return TWRC_SUCCESS;
  TW_UINT16 itemType = 0;
  // The list search reads the offered value by the application's item type and the items by the
  // record's, so the two must agree before values are compared.
  if (!ContainerItemType(application, &itemType) || itemType != SourceItemType(record)) {
    return Refuse(TWCC_BADVALUE);
  }
  if (!IsRequestInRange(record, application)) return Refuse(TWCC_BADVALUE);
  return ApplyCapabilitySet(record, application);
}

// The fixed content is current value and default at once, so the three queries get the same copy.
// MSG_SET and MSG_RESET report success and change nothing.
TW_UINT16 HandleReadOnlyCap(TW_UINT16 message, pTW_CAPABILITY application, const TW_CAPABILITY* record) {
  switch (message) {
    case MSG_GET:
    case MSG_GETCURRENT:
    case MSG_GETDEFAULT:
      if (application == nullptr) return Refuse(TWCC_BADVALUE);
      return CopyCapabilityToApp(application, record);
    case MSG_SET:
    case MSG_RESET:
      return TWRC_SUCCESS;
    default:
      return Refuse(TWCC_OPERATIONERROR);
  }
}

// A one-value container has no field for a default, so the handler passes `defaultValue` in on
// each call; the container holds the current value.
TW_UINT16 HandleOneValueCap(TW_UINT16 message, pTW_CAPABILITY application, pTW_CAPABILITY record,
                            TW_UINT32 defaultValue) {
  switch (message) {
    case MSG_GET:
    case MSG_GETCURRENT:
      if (application == nullptr) return Refuse(TWCC_BADVALUE);
      return CopyCapabilityToApp(application, record);
    case MSG_GETDEFAULT: {
      if (application == nullptr) return Refuse(TWCC_BADVALUE);
      TW_HANDLE value = NewOneValue(SourceItemType(record), defaultValue);
      if (value == nullptr) return TWRC_FAILURE;
      // Written after the allocation has succeeded, so a failure leaves the application's fields
      // as they came. The new container is the application's; the record is not touched.
      application->ConType = TWON_ONEVALUE;
      application->hContainer = value;
      return TWRC_SUCCESS;
    }
    case MSG_SET:
      return ApplySet(record, application);
    case MSG_RESET:
      return ResetCapabilityValue(record, defaultValue);
    default:
      return Refuse(TWCC_OPERATIONERROR);
  }
}

// An enumeration carries its current and default index itself, so no default is passed in. MSG_GET
// hands out the whole list with both indexes; the other two queries wrap a single item as a
// one-value.
TW_UINT16 HandleEnumCap(TW_UINT16 message, pTW_CAPABILITY application, pTW_CAPABILITY record) {
  switch (message) {
    case MSG_GET:
      if (application == nullptr) return Refuse(TWCC_BADVALUE);
      return CopyCapabilityToApp(application, record);
    case MSG_GETCURRENT:
      if (application == nullptr) return Refuse(TWCC_BADVALUE);
      return GetCurrentAsOneValue(application, record);
    case MSG_GETDEFAULT:
      if (application == nullptr) return Refuse(TWCC_BADVALUE);
      return GetDefaultAsOneValue(application, record);
    case MSG_SET:
      return ApplySet(record, application);
    case MSG_RESET:
      return ResetEnumerationCurrent(record->hContainer) != 0 ? TWRC_SUCCESS : TWRC_FAILURE;
    default:
      return Refuse(TWCC_OPERATIONERROR);
  }
}

// Clearing the handle makes a second call harmless and lets the next message build the container
// afresh.
void FreeContainer(pTW_CAPABILITY record) {
  if (record->hContainer != nullptr) GlobalFree(record->hContainer);
  record->hContainer = nullptr;
}

// A TW_FIX32 item is packed with its whole part in the low word, so brightness 100 is sent as the
// plain number 100 and -100 as 0x0000FF9C.
void PushCapabilityToUi(TW_UINT32 parameter, const TW_CAPABILITY* record) {
  TW_UINT32 value = GetEnumItem(record->hContainer, true);
  // The list holds resolutions in the current unit, so the item goes back to dots per inch: 600
  // dpi is stored as about 236.22 under centimetres and multiplied by 2.54 here. Under pixels
  // kPixelsPerInch is sent.
  if (parameter == MPARAM_RESOLUTION) {
    value = Fix32ToDword(FloatToFix32(ResolutionToDpi(DwordToFix32(value))));
  } else if (parameter == MPARAM_SCALING) {
    value = static_cast<TW_UINT32>(Fix32ToPercent(DwordToFix32(value)));
  }
  Acquisition().SetParameter(parameter, value);
}

// An enumeration whose items come from a table.
struct TableCap {
  pTW_CAPABILITY record;
  TW_UINT32 parameter;
  TW_UINT16 itemType;
  // Must not exceed the items behind `items`, because CopyItemList copies as many as the container
  // claims.
  TW_UINT32 count;
  // Becomes both the current and the default index of a new container.
  TW_UINT32 defaultIndex;
  const void* items;
};

// Resolutions are converted to the current unit on the way in, so a container built after a change
// of unit already starts in the new one.
int FillItems(const TableCap& cap) {
  if (cap.record == &resolution) return ConvertResolutionList(cap.record, kResolutions.data());
  return CopyItemList(cap.record, cap.items);
}

// Settles the mode, builds a missing container, runs the message and sends the outcome. Queries
// reach the last step too, so MSG_GET sends the current value again.
TW_UINT16 HandleTableEnumCap(TW_UINT16 message, pTW_CAPABILITY application, Mode mode, const TableCap& cap) {
  pTW_CAPABILITY record = cap.record;
  switch (mode) {
    case kFree:
      FreeContainer(record);
      return TWRC_SUCCESS;
    case kReset:
      // Nothing to reset: a container built later starts at its default anyway.
      if (record->hContainer == nullptr) return TWRC_SUCCESS;
      message = MSG_RESET;
      application = nullptr;
      break;
    case kHandleMessage:
      break;
    default:
      return TWRC_SUCCESS;
  }
  if (record->hContainer == nullptr) {
    record->hContainer = NewEnumeration(cap.itemType, cap.count, cap.defaultIndex);
    if (record->hContainer == nullptr) return TWRC_FAILURE;
    if (FillItems(cap) == 0) {
      // A container with zeroed items must not stay behind, or the next message would take it for
      // a finished one.
      FreeContainer(record);
      return TWRC_FAILURE;
    }
  }
  if (HandleEnumCap(message, application, record) == TWRC_FAILURE) return TWRC_FAILURE;
  if (pushToUi) PushCapabilityToUi(cap.parameter, record);
  return TWRC_SUCCESS;
}

// A value from the acquisition library selects an item; an index outside the list leaves it as it is.
void SelectFromUi(const TW_CAPABILITY& record, int index) {
  // Without a container the value is dropped, so one must have been built before. The sign is
  // tested ahead of the cast, which would turn -1 into 4294967295. Nothing is sent back to the
  // library from here.
  if (record.hContainer != nullptr && index >= 0) SetEnumerationCurrent(record.hContainer, static_cast<TW_UINT32>(index));
}

// ---- The handlers ---------------------------------------------------------------------------------------------

const TableCap kPixelTypeCap{&pixelType, MPARAM_PIXEL_TYPE, TWTY_UINT16, 4, 0, kPixelTypes};
// Index 0 is TWUN_INCHES, the unit in which the conversions start, so list and current unit agree
// before the first message.
const TableCap kUnitsCap{&units, MPARAM_UNITS, TWTY_UINT16, 3, 0, kUnits};
const TableCap kXferMechCap{&xferMech, MPARAM_XFER_MECH, TWTY_UINT16, 3, 2, kXferMechs};
const TableCap kBrightnessCap{&brightness, MPARAM_BRIGHTNESS, TWTY_FIX32, 5, 2, kBrightness.data()};
const TableCap kContrastCap{&contrast, kContrastParameter, TWTY_FIX32, 14, 6, kContrast.data()};
const TableCap kFileFormatCap{&fileFormat, MPARAM_FILE_FORMAT, TWTY_UINT16, 2, 0, kFileFormats};
// Index 50 is 1200 - 12 * 50 = 600 dpi.
const TableCap kResolutionCap{&resolution, MPARAM_RESOLUTION, TWTY_FIX32, kResolutionCount, 50, kResolutions.data()};
// The list begins at 0.50, so index 50 is 1.00, the unscaled size.
const TableCap kScalingCap{&scaling, MPARAM_SCALING, TWTY_FIX32, 101, 50, kScalings.data()};
const TableCap kBitDepthCap{&bitDepth, MPARAM_BIT_DEPTH, TWTY_UINT16, 2, 0, kBitDepths};

// A one-value capability built on first use with its default.
TW_UINT16 OneValueCap(TW_UINT16 message, pTW_CAPABILITY application, Mode mode, pTW_CAPABILITY record,
                      TW_UINT16 itemType, TW_UINT32 defaultValue) {
  if (mode == kFree) {
    FreeContainer(record);
    return TWRC_SUCCESS;
  }
  // kReset ends here as well, so ResetAllCapabilities leaves these values alone; MSG_RESET as a
  // message restores the default.
  if (mode != kHandleMessage) return TWRC_SUCCESS;
  if (record->hContainer == nullptr && (record->hContainer = NewOneValue(itemType, defaultValue)) == nullptr) {
    return TWRC_FAILURE;
  }
  return HandleOneValueCap(message, application, record, defaultValue);
}

TW_UINT16 CapXferCount(TW_UINT16 message, pTW_CAPABILITY application, Mode mode) {
  // -1: as many as the user chooses.
  return OneValueCap(message, application, mode, &xferCount, TWTY_INT16, static_cast<TW_UINT32>(-1));
}

TW_UINT16 CapPixelFlavor(TW_UINT16 message, pTW_CAPABILITY application, Mode mode) {
  const TW_UINT16 result = OneValueCap(message, application, mode, &pixelFlavor, TWTY_UINT32, TWPF_CHOCOLATE);
  // The table capabilities send after each successful message, this one after MSG_SET alone.
  if (mode == kHandleMessage && result == TWRC_SUCCESS && message == MSG_SET && pushToUi) {
    // Four bytes wide, because GetOneValue copies as many as TWTY_UINT32 has.
    TW_UINT32 flavour = 0;
    GetOneValue(&flavour, pixelFlavor.hContainer);
    Acquisition().SetParameter(MPARAM_PIXEL_FLAVOR, flavour);
  }
  return result;
}

// A read-only capability built on first use by `make`.
TW_UINT16 ReadOnlyCap(TW_UINT16 message, pTW_CAPABILITY application, Mode mode, pTW_CAPABILITY record,
                      TW_HANDLE (*make)()) {
  if (mode == kFree) {
    FreeContainer(record);
    return TWRC_SUCCESS;
  }
  if (mode != kHandleMessage) return TWRC_SUCCESS;
  // `make` runs again after a failure or after kFree; until then the first container serves as the
  // master for the copies.
  if (record->hContainer == nullptr && (record->hContainer = make()) == nullptr) return TWRC_FAILURE;
  return HandleReadOnlyCap(message, application, record);
}

TW_HANDLE MakeCompression() { return NewOneValue(TWTY_UINT16, TWCP_NONE); }

TW_HANDLE MakeSupportedCaps() {
  TW_HANDLE array = NewArray(TWTY_UINT16, std::size(kSupportedCaps));
  if (array == nullptr) return nullptr;
  // CopyItemList takes a capability rather than a bare handle, so this temporary lends it the
  // handle and the array type without owning the container.
  const TW_CAPABILITY built{CAP_SUPPORTEDCAPS, TWON_ARRAY, array};
  if (CopyItemList(&built, kSupportedCaps) == 0) {
    GlobalFree(array);
    return nullptr;
  }
  return array;
}

// The camera's page in the unit current when it is first asked for.
TW_HANDLE PhysicalSize(TW_UINT16 pixels) {
  return NewOneValue(TWTY_FIX32, Fix32ToDword(FloatToFix32(PixelsToUnits(pixels))));
}
TW_HANDLE MakePhysicalWidth() { return PhysicalSize(2550); }
TW_HANDLE MakePhysicalHeight() { return PhysicalSize(19200); }

TW_UINT16 CapCompression(TW_UINT16 m, pTW_CAPABILITY a, Mode mode) { return ReadOnlyCap(m, a, mode, &compression, MakeCompression); }
TW_UINT16 CapSupportedCaps(TW_UINT16 m, pTW_CAPABILITY a, Mode mode) { return ReadOnlyCap(m, a, mode, &supportedCaps, MakeSupportedCaps); }
TW_UINT16 CapPhysicalWidth(TW_UINT16 m, pTW_CAPABILITY a, Mode mode) { return ReadOnlyCap(m, a, mode, &physicalWidth, MakePhysicalWidth); }
TW_UINT16 CapPhysicalHeight(TW_UINT16 m, pTW_CAPABILITY a, Mode mode) { return ReadOnlyCap(m, a, mode, &physicalHeight, MakePhysicalHeight); }

TW_UINT16 CapXferMech(TW_UINT16 m, pTW_CAPABILITY a, Mode mode) { return HandleTableEnumCap(m, a, mode, kXferMechCap); }
TW_UINT16 CapImageFileFormat(TW_UINT16 m, pTW_CAPABILITY a, Mode mode) { return HandleTableEnumCap(m, a, mode, kFileFormatCap); }

// `value` is the number the acquisition library answered, for mode 5.
TW_UINT16 CapPixelType(TW_UINT16 m, pTW_CAPABILITY a, Mode mode, TW_INT16 value = 0) {
  if (mode == kFromUi) {
    // The answer serves directly as the index, because kPixelTypes lists the TWPT codes 0 to 3 in
    // order: 2 selects TWPT_RGB.
    SelectFromUi(pixelType, value);
    return TWRC_SUCCESS;
  }
  return HandleTableEnumCap(m, a, mode, kPixelTypeCap);
}

TW_UINT16 CapBitDepth(TW_UINT16 m, pTW_CAPABILITY a, Mode mode, TW_INT16 value = 0) {
  if (mode == kFromUi) {
    // A depth of 24 gives index 3, past the two items, and leaves the selection as it is.
    SelectFromUi(bitDepth, value / 8);
    return TWRC_SUCCESS;
  }
  return HandleTableEnumCap(m, a, mode, kBitDepthCap);
}

TW_UINT16 CapBrightness(TW_UINT16 m, pTW_CAPABILITY a, Mode mode, TW_INT16 value = 0) {
  if (mode == kFromUi) {
    // A value between two steps falls to the lower one: 150 gives 350 / 100 = 3, the item 100. 300
    // gives 5, past the list, and changes nothing.
    SelectFromUi(brightness, (value + 200) / 100);
    return TWRC_SUCCESS;
  }
  return HandleTableEnumCap(m, a, mode, kBrightnessCap);
}

TW_UINT16 CapContrast(TW_UINT16 m, pTW_CAPABILITY a, Mode mode, TW_INT16 value = 0) {
  if (mode == kFromUi) {
    SelectFromUi(contrast, (value < 50 ? (value + 42) & 0xFF : 91) / 7);
    return TWRC_SUCCESS;
  }
  return HandleTableEnumCap(m, a, mode, kContrastCap);
}

TW_UINT16 CapScaling(TW_UINT16 m, pTW_CAPABILITY a, Mode mode, TW_INT16 value = 0) {
  if (mode == kFromUi) {
    SelectFromUi(scaling, value * 100 - 50);
    return TWRC_SUCCESS;
  }
  return HandleTableEnumCap(m, a, mode, kScalingCap);
}

TW_UINT16 CapResolution(TW_UINT16 m, pTW_CAPABILITY a, Mode mode, TW_INT16 value = 0) {
  switch (mode) {
    case kUnitChanged:
      // Items are rewritten from the dpi table, not from their present values, so rounding does
      // not build up over several changes. The current index stays and with it the resolution
      // chosen.
      if (resolution.hContainer != nullptr) ConvertResolutionList(&resolution, kResolutions.data());
      return TWRC_SUCCESS;
    case kFromUi:
      for (TW_UINT32 i = 0; i < kResolutionCount; ++i) {
        // The dpi table is searched, as the container may hold the same entries in another unit;
        // the index fits both. A value not listed, such as 201, changes nothing.
        if (kResolutions[i].Whole == value && kResolutions[i].Frac == 0) {
          SelectFromUi(resolution, static_cast<int>(i));
          break;
        }
      }
      return TWRC_SUCCESS;
    default:
      return HandleTableEnumCap(m, a, mode, kResolutionCap);
  }
}

TW_UINT16 CapUnits(TW_UINT16 m, pTW_CAPABILITY a, Mode mode) {
  const TW_UINT16 result = HandleTableEnumCap(m, a, mode, kUnitsCap);
  // Queries leave the unit alone. For kReset the handle is tested, because a container not yet
  // built has no item to take the unit from.
  if ((mode == kHandleMessage && (m == MSG_SET || m == MSG_RESET)) || (mode == kReset && units.hContainer)) {
    SetCurrentUnit(static_cast<TW_UINT16>(GetEnumItem(units.hContainer, true)));
    // Has to follow SetCurrentUnit, since the conversion reads the current unit; the other way
    // round the list would stay in the old one.
    CapResolution(MSG_NULL, nullptr, kUnitChanged);
  }
  return result;
}

// Every handler for modes that need no message: freeing and resetting.
using Handler = TW_UINT16 (*)(TW_UINT16, pTW_CAPABILITY, Mode);
// A default argument does not change a function's type, so the four-parameter handlers do not fit
// Handler and need these forwarders.
TW_UINT16 PixelTypeHandler(TW_UINT16 m, pTW_CAPABILITY a, Mode mode) { return CapPixelType(m, a, mode); }
TW_UINT16 BitDepthHandler(TW_UINT16 m, pTW_CAPABILITY a, Mode mode) { return CapBitDepth(m, a, mode); }
TW_UINT16 BrightnessHandler(TW_UINT16 m, pTW_CAPABILITY a, Mode mode) { return CapBrightness(m, a, mode); }
TW_UINT16 ContrastHandler(TW_UINT16 m, pTW_CAPABILITY a, Mode mode) { return CapContrast(m, a, mode); }
TW_UINT16 ScalingHandler(TW_UINT16 m, pTW_CAPABILITY a, Mode mode) { return CapScaling(m, a, mode); }
TW_UINT16 ResolutionHandler(TW_UINT16 m, pTW_CAPABILITY a, Mode mode) { return CapResolution(m, a, mode); }

struct Dispatch {
  TW_UINT16 cap;
  Handler handler;
};
// Order counts for ResetAllCapabilities: units precede resolution, so a reset unit is in force
// when the default resolution is sent. Under TWUN_PIXELS kPixelsPerInch would go out instead of
// the 600 dpi of the list.
constexpr Dispatch kHandlers[] = {
    {CAP_XFERCOUNT, CapXferCount},           {ICAP_COMPRESSION, CapCompression},
    {ICAP_PIXELTYPE, PixelTypeHandler},      {ICAP_UNITS, CapUnits},
    {ICAP_XFERMECH, CapXferMech},            {CAP_SUPPORTEDCAPS, CapSupportedCaps},
    {ICAP_BRIGHTNESS, BrightnessHandler},    {ICAP_CONTRAST, ContrastHandler},
    {ICAP_IMAGEFILEFORMAT, CapImageFileFormat}, {ICAP_PHYSICALWIDTH, CapPhysicalWidth},
    {ICAP_PHYSICALHEIGHT, CapPhysicalHeight}, {ICAP_XRESOLUTION, ResolutionHandler},
    {ICAP_YRESOLUTION, ResolutionHandler},   {ICAP_PIXELFLAVOR, CapPixelFlavor},
    {ICAP_XSCALING, ScalingHandler},         {ICAP_YSCALING, ScalingHandler},
    {ICAP_BITDEPTH, BitDepthHandler}};

}  // namespace

TW_UINT16 CapabilityEntry(TW_UINT16 message, pTW_CAPABILITY capability) {
  // TWAIN numbers MSG_GET to MSG_RESET from 1 to 7; MSG_QUERYSUPPORT, which is 8, and higher
  // messages are refused.
  if (message >= 8) return Refuse(TWCC_BADPROTOCOL);
  // Comes before the lookup, so outside the open state MSG_SET gets TWCC_SEQERROR even for an
  // unknown capability.
  if ((message == MSG_SET || message == MSG_RESET) && Source().state != kStateOpen) return Refuse(TWCC_SEQERROR);
  for (const Dispatch& entry : kHandlers) {
    if (entry.cap != capability->Cap) continue;
    const TW_UINT16 cap = capability->Cap;
    const TW_UINT16 result = entry.handler(message, capability, kHandleMessage);
    // The application gets back the code it asked for, although the records shared by X and Y
    // carry the X code.
    capability->Cap = cap;
    return result;
  }
  return Refuse(TWCC_BADCAP);
}

void ResetCapabilities() {
  // The resets below would otherwise send each default to the library and overwrite the settings
  // it holds.
  pushToUi = false;
  CapBitDepth(MSG_RESET, nullptr, kHandleMessage);
  CapPixelType(MSG_RESET, nullptr, kHandleMessage);
  CapResolution(MSG_RESET, nullptr, kHandleMessage);
  CapBrightness(MSG_RESET, nullptr, kHandleMessage);
  CapContrast(MSG_RESET, nullptr, kHandleMessage);
  CapScaling(MSG_RESET, nullptr, kHandleMessage);
  pushToUi = true;
}

void ResetAllCapabilities() {
  for (const Dispatch& entry : kHandlers) {
    // X and Y share a container, so a second pass would reset and send the same value again.
    if (entry.cap != ICAP_YRESOLUTION && entry.cap != ICAP_YSCALING) entry.handler(MSG_RESET, nullptr, kReset);
  }
}

// Leaves the records empty but usable: the next message builds a container again with its default.
void FreeCapabilities() {
  for (const Dispatch& entry : kHandlers) {
    if (entry.cap != ICAP_YRESOLUTION && entry.cap != ICAP_YSCALING) entry.handler(MSG_NULL, nullptr, kFree);
  }
}

void PullSettingsFromUi() {
  AcquisitionLibrary& library = Acquisition();
  const struct {
    TW_UINT32 parameter;
    TW_UINT16 (*handler)(TW_UINT16, pTW_CAPABILITY, Mode, TW_INT16);
  } kPulled[] = {{MPARAM_PIXEL_TYPE, CapPixelType},
                 {MPARAM_RESOLUTION, CapResolution},
                 {MPARAM_SCALING, CapScaling},
                 {MPARAM_BIT_DEPTH, CapBitDepth},
                 {MPARAM_BRIGHTNESS, CapBrightness}};
  for (const auto& pulled : kPulled) {
    TW_UINT16 value = 0;
    // A non-zero answer counts as success; on 0 the item selected before stays.
    if (library.GetParameter(&value, pulled.parameter) != 0) {
      // The 16 bits are read unsigned and reinterpreted as signed, so 0xFF9C becomes -100 and
      // selects brightness index 1.
      pulled.handler(MSG_NULL, nullptr, kFromUi, static_cast<TW_INT16>(value));
    }
  }
}

TW_UINT16 CurrentFileFormat() {
  // Before the first message on this capability the answer is TWFF_BMP, and no container is built
  // for the question.
  if (fileFormat.hContainer == nullptr) return kFileFormats[kFileFormatCap.defaultIndex];
  return static_cast<TW_UINT16>(GetEnumItem(fileFormat.hContainer, true));
}
