// Capability negotiation with the open source: one table of (capability, message, the application's container)
// against the answers the source must give, and the values that reach the acquisition library.
#include "source_fixture.h"

#include <functional>
#include <vector>

namespace {

// ---- The application's containers ---------------------------------------------------------------------------

template <typename Record>
TW_HANDLE Block(const Record& record, size_t extra = 0) {
  TW_HANDLE handle = GlobalAlloc(GHND, sizeof(Record) + extra);
  std::memcpy(GlobalLock(handle), &record, sizeof(Record));
  GlobalUnlock(handle);
  return handle;
}
TW_UINT32 Fix(int whole, TW_UINT16 frac = 0) { return TW_UINT32{frac} << 16 | static_cast<TW_UINT16>(whole); }

struct Offer {
  TW_UINT16 conType = 0;  // 0: the application sends no container
  TW_UINT16 itemType = 0;
  TW_UINT32 value = 0;    // one-value item, enumeration current index, range current value
  TW_UINT32 step = 1;     // range step
  bool empty = false;     // a block too small to hold even the item type
};

TW_HANDLE Make(const Offer& offer) {
  if (offer.empty) return GlobalAlloc(GHND, 1);
  switch (offer.conType) {
    case TWON_ONEVALUE: return Block(TW_ONEVALUE{offer.itemType, offer.value});
    case TWON_ENUMERATION: {
      TW_ENUMERATION e{offer.itemType, 4, offer.value, 0, {0}};
      return Block(e, 4 * 4);
    }
    case TWON_ARRAY: return Block(TW_ARRAY{offer.itemType, 1, {0}}, 4);
    case TWON_RANGE: return Block(TW_RANGE{offer.itemType, 0, 10, offer.step, 0, offer.value});
    default: return nullptr;
  }
}

// ---- What came back -------------------------------------------------------------------------------------------

struct Answer {
  TW_UINT16 conType;
  std::vector<uint8_t> bytes;
  TW_UINT16 ItemType() const { return Read16(0); }
  TW_UINT16 Read16(size_t at) const { TW_UINT16 v = 0; std::memcpy(&v, bytes.data() + at, 2); return v; }
  TW_UINT32 Read32(size_t at) const { TW_UINT32 v = 0; std::memcpy(&v, bytes.data() + at, 4); return v; }
  TW_UINT32 OneValue() const { return Read32(2); }
  TW_UINT32 Count() const { return Read32(2); }
  TW_UINT32 Current() const { return Read32(6); }
  TW_UINT32 Default() const { return Read32(10); }
  TW_UINT32 Item(size_t i, size_t size) const {
    TW_UINT32 v = 0;
    std::memcpy(&v, bytes.data() + (conType == TWON_ARRAY ? 6 : 14) + i * size, size);
    return v;
  }
};

struct CapCase {
  const char* name;
  TW_UINT16 cap;
  TW_UINT16 message;
  Offer offer;
  TW_UINT16 result;
  TW_UINT16 condition;
  std::function<void(const Answer&)> check;  // on what a get returned
  // After the call, the capability's current value as MSG_GETCURRENT reports it (as a 32-bit item); -1: unchecked.
  int64_t currentAfter = -1;
};

class CapabilityTest : public SourceFixture, public testing::WithParamInterface<CapCase> {};

TW_UINT32 CurrentOf(SourceFixture* f, DSENTRYPROC entry, pTW_IDENTITY application, TW_UINT16 cap) {
  (void)f;
  TW_CAPABILITY capability{cap, 0, nullptr};
  EXPECT_EQ(entry(application, DG_CONTROL, DAT_CAPABILITY, MSG_GETCURRENT, &capability), TWRC_SUCCESS);
  const TW_UINT32 value = static_cast<TW_ONEVALUE*>(GlobalLock(capability.hContainer))->Item;
  GlobalUnlock(capability.hContainer);
  GlobalFree(capability.hContainer);
  return value;
}

TEST_P(CapabilityTest, Answers) {
  const CapCase& c = GetParam();
  Load();
  ToState(4);
  TW_HANDLE offered = Make(c.offer);
  TW_CAPABILITY capability{c.cap, c.offer.conType, offered};
  EXPECT_EQ(Call(DG_CONTROL, DAT_CAPABILITY, c.message, &capability), c.result);
  EXPECT_EQ(Condition(), c.condition);
  EXPECT_EQ(+capability.Cap, c.cap);
  if (c.check) {
    ASSERT_NE(capability.hContainer, nullptr);
    ASSERT_NE(capability.hContainer, offered);
    Answer answer{capability.ConType, {}};
    const auto* bytes = static_cast<const uint8_t*>(GlobalLock(capability.hContainer));
    answer.bytes.assign(bytes, bytes + GlobalSize(capability.hContainer));
    GlobalUnlock(capability.hContainer);
    c.check(answer);
    GlobalFree(capability.hContainer);
  } else if (c.message == MSG_RESET) {
    EXPECT_EQ(+capability.hContainer, offered) << "a reset returns no container";
  }
  if (offered != nullptr) GlobalFree(offered);
  if (c.currentAfter >= 0) {
    EXPECT_EQ(CurrentOf(this, entry_, &application_, c.cap), static_cast<TW_UINT32>(c.currentAfter));
  }
}

const Offer none{};
Offer One(TW_UINT16 type, TW_UINT32 value) { return Offer{TWON_ONEVALUE, type, value}; }

const CapCase kCases[] = {
    // Gets: the whole container, the current item, the default item.
    {"SupportedCapsInOrder", CAP_SUPPORTEDCAPS, MSG_GET, none, TWRC_SUCCESS, TWCC_SUCCESS, [](const Answer& a) {
       EXPECT_EQ(+a.conType, TWON_ARRAY);
       EXPECT_EQ(a.ItemType(), TWTY_UINT16);
       ASSERT_EQ(a.Count(), 17u);
       const TW_UINT16 order[17] = {0x1005, 0x0001, 0x112B, 0x0100, 0x110C, 0x111F, 0x0101, 0x0102, 0x0103,
                                    0x1118, 0x1119, 0x1124, 0x1125, 0x1111, 0x1112, 0x1101, 0x1103};
       for (size_t i = 0; i < 17; ++i) EXPECT_EQ(a.Item(i, 2), order[i]) << i;
     }},
    {"ResolutionListInDotsPerInch", ICAP_XRESOLUTION, MSG_GET, none, TWRC_SUCCESS, TWCC_SUCCESS, [](const Answer& a) {
       EXPECT_EQ(+a.conType, TWON_ENUMERATION);
       EXPECT_EQ(a.ItemType(), TWTY_FIX32);
       ASSERT_EQ(a.Count(), 200u);
       EXPECT_EQ(a.Current(), 100u) << "the library's 300 dots per inch";
       EXPECT_EQ(a.Default(), 50u);
       const std::pair<size_t, int> rows[] = {{0, 1200}, {50, 600}, {51, 594}, {100, 300}, {101, 297},
                                              {132, 204}, {133, 200}, {134, 198}, {166, 102}, {167, 100},
                                              {168, 96}, {199, 3}};
       for (auto [index, dpi] : rows) EXPECT_EQ(a.Item(index, 4), Fix(dpi)) << index;
     }},
    {"YResolutionIsTheSameRecord", ICAP_YRESOLUTION, MSG_GETCURRENT, none, TWRC_SUCCESS, TWCC_SUCCESS,
     [](const Answer& a) { EXPECT_EQ(+a.conType, TWON_ONEVALUE); EXPECT_EQ(a.OneValue(), Fix(300)); }},
    {"ResolutionDefault", ICAP_XRESOLUTION, MSG_GETDEFAULT, none, TWRC_SUCCESS, TWCC_SUCCESS,
     [](const Answer& a) { EXPECT_EQ(a.OneValue(), Fix(600)); }},
    {"ScalingItems", ICAP_XSCALING, MSG_GET, none, TWRC_SUCCESS, TWCC_SUCCESS, [](const Answer& a) {
       ASSERT_EQ(a.Count(), 101u);
       EXPECT_EQ(a.Current(), 50u);
       EXPECT_EQ(a.Item(0, 4), Fix(0, 0x8000));
       EXPECT_EQ(a.Item(1, 4), Fix(0, 33424)) << "0.510009765625";
       EXPECT_EQ(a.Item(50, 4), Fix(1));
       EXPECT_EQ(a.Item(100, 4), Fix(1, 0x8000));
     }},
    {"ContrastItems", ICAP_CONTRAST, MSG_GET, none, TWRC_SUCCESS, TWCC_SUCCESS, [](const Answer& a) {
       ASSERT_EQ(a.Count(), 14u);
       EXPECT_EQ(a.Item(0, 4), Fix(-42));
       EXPECT_EQ(a.Item(13, 4), Fix(49));
       EXPECT_EQ(a.Current(), 6u);
     }},
    {"BrightnessDefault", ICAP_BRIGHTNESS, MSG_GETDEFAULT, none, TWRC_SUCCESS, TWCC_SUCCESS,
     [](const Answer& a) { EXPECT_EQ(a.OneValue(), Fix(0)); }},
    {"XferMechDefaultsToMemory", ICAP_XFERMECH, MSG_GETCURRENT, none, TWRC_SUCCESS, TWCC_SUCCESS,
     [](const Answer& a) { EXPECT_EQ(a.ItemType(), TWTY_UINT16); EXPECT_EQ(a.OneValue(), TWSX_MEMORY); }},
    {"PixelTypeFromTheLibrary", ICAP_PIXELTYPE, MSG_GETCURRENT, none, TWRC_SUCCESS, TWCC_SUCCESS,
     [](const Answer& a) { EXPECT_EQ(a.OneValue(), TWPT_RGB); }},
    {"BitDepthFromTheLibrary", ICAP_BITDEPTH, MSG_GETCURRENT, none, TWRC_SUCCESS, TWCC_SUCCESS,
     [](const Answer& a) { EXPECT_EQ(a.OneValue(), 1u); }},
    {"FileFormatDefaultsToBitmap", ICAP_IMAGEFILEFORMAT, MSG_GETCURRENT, none, TWRC_SUCCESS, TWCC_SUCCESS,
     [](const Answer& a) { EXPECT_EQ(a.OneValue(), TWFF_BMP); }},
    {"PhysicalWidthInInches", ICAP_PHYSICALWIDTH, MSG_GET, none, TWRC_SUCCESS, TWCC_SUCCESS,
     [](const Answer& a) { EXPECT_EQ(+a.conType, TWON_ONEVALUE); EXPECT_EQ(a.OneValue(), Fix(8, 0x8000)); }},
    {"PhysicalHeightInInches", ICAP_PHYSICALHEIGHT, MSG_GETDEFAULT, none, TWRC_SUCCESS, TWCC_SUCCESS,
     [](const Answer& a) { EXPECT_EQ(a.OneValue(), Fix(64)); }},
    {"XferCountIsMinusOne", CAP_XFERCOUNT, MSG_GET, none, TWRC_SUCCESS, TWCC_SUCCESS,
     [](const Answer& a) { EXPECT_EQ(a.ItemType(), TWTY_INT16); EXPECT_EQ(static_cast<TW_INT16>(a.OneValue()), -1); }},
    {"CompressionNone", ICAP_COMPRESSION, MSG_GETCURRENT, none, TWRC_SUCCESS, TWCC_SUCCESS,
     [](const Answer& a) { EXPECT_EQ(a.OneValue(), TWCP_NONE); }},
    {"PixelFlavorDefault", ICAP_PIXELFLAVOR, MSG_GETDEFAULT, none, TWRC_SUCCESS, TWCC_SUCCESS,
     [](const Answer& a) { EXPECT_EQ(a.ItemType(), TWTY_UINT32); EXPECT_EQ(a.OneValue(), TWPF_CHOCOLATE); }},

    // Sets.
    {"PixelTypeGray", ICAP_PIXELTYPE, MSG_SET, One(TWTY_UINT16, TWPT_GRAY), TWRC_SUCCESS, TWCC_SUCCESS, {}, TWPT_GRAY},
    {"PixelTypeNotInTheList", ICAP_PIXELTYPE, MSG_SET, One(TWTY_UINT16, 7), TWRC_FAILURE, TWCC_BADVALUE, {}, TWPT_RGB},
    {"PixelTypeArrayChangesNothing", ICAP_PIXELTYPE, MSG_SET, Offer{TWON_ARRAY, TWTY_UINT16, 0}, TWRC_SUCCESS,
     TWCC_SUCCESS, {}, TWPT_RGB},
    {"PixelTypeRangeChangesNothing", ICAP_PIXELTYPE, MSG_SET, Offer{TWON_RANGE, TWTY_UINT16, 1, 0}, TWRC_SUCCESS,
     TWCC_SUCCESS, {}, TWPT_RGB},
    {"PixelTypeWrongItemType", ICAP_PIXELTYPE, MSG_SET, One(TWTY_UINT32, TWPT_GRAY), TWRC_FAILURE, TWCC_BADVALUE, {},
     TWPT_RGB},
    {"PixelTypeEnumerationIndex", ICAP_PIXELTYPE, MSG_SET, Offer{TWON_ENUMERATION, TWTY_UINT16, 3}, TWRC_SUCCESS,
     TWCC_SUCCESS, {}, TWPT_PALETTE},
    {"PixelTypeEnumerationIndexBeyond", ICAP_PIXELTYPE, MSG_SET, Offer{TWON_ENUMERATION, TWTY_UINT16, 4},
     TWRC_FAILURE, TWCC_BADVALUE, {}, TWPT_RGB},
    {"PixelTypeBlockTooSmall", ICAP_PIXELTYPE, MSG_SET, Offer{TWON_ONEVALUE, TWTY_UINT16, 1, 1, true}, TWRC_FAILURE,
     TWCC_BADVALUE, {}, TWPT_RGB},
    {"PixelTypeWithoutContainer", ICAP_PIXELTYPE, MSG_SET, Offer{9, TWTY_UINT16, 1}, TWRC_FAILURE, TWCC_BADVALUE, {}, -1},
    {"BrightnessOneHundred", ICAP_BRIGHTNESS, MSG_SET, One(TWTY_FIX32, Fix(100)), TWRC_SUCCESS, TWCC_SUCCESS, {},
     Fix(100)},
    {"BrightnessBetweenItems", ICAP_BRIGHTNESS, MSG_SET, One(TWTY_FIX32, Fix(50)), TWRC_FAILURE, TWCC_BADVALUE, {},
     Fix(0)},
    {"ResolutionTwoHundred", ICAP_YRESOLUTION, MSG_SET, One(TWTY_FIX32, Fix(200)), TWRC_SUCCESS, TWCC_SUCCESS, {},
     Fix(200)},
    {"ResolutionTwoHundredAndOneIsNotThere", ICAP_XRESOLUTION, MSG_SET, One(TWTY_FIX32, Fix(201)), TWRC_FAILURE,
     TWCC_BADVALUE, {}, Fix(300)},
    {"ScalingOnePointFive", ICAP_XSCALING, MSG_SET, One(TWTY_FIX32, Fix(1, 0x8000)), TWRC_SUCCESS, TWCC_SUCCESS, {},
     Fix(1, 0x8000)},
    {"XferMechNative", ICAP_XFERMECH, MSG_SET, One(TWTY_UINT16, TWSX_NATIVE), TWRC_SUCCESS, TWCC_SUCCESS, {},
     TWSX_NATIVE},
    {"XferCountAnyValue", CAP_XFERCOUNT, MSG_SET, One(TWTY_INT16, 3), TWRC_SUCCESS, TWCC_SUCCESS, {}, 3},
    {"XferCountWrongItemType", CAP_XFERCOUNT, MSG_SET, One(TWTY_UINT32, 3), TWRC_FAILURE, TWCC_BADVALUE, {},
     0xFFFFFFFFu},
    {"XferCountEnumerationChangesNothing", CAP_XFERCOUNT, MSG_SET, Offer{TWON_ENUMERATION, TWTY_INT16, 0},
     TWRC_SUCCESS, TWCC_SUCCESS, {}, 0xFFFFFFFFu},
    {"PixelFlavorVanilla", ICAP_PIXELFLAVOR, MSG_SET, One(TWTY_UINT32, TWPF_VANILLA), TWRC_SUCCESS, TWCC_SUCCESS, {},
     TWPF_VANILLA},
    {"CompressionIsReadOnly", ICAP_COMPRESSION, MSG_SET, One(TWTY_UINT16, 5), TWRC_SUCCESS, TWCC_SUCCESS, {},
     TWCP_NONE},

    // Resets: the default again, no container returned.
    {"ResolutionReset", ICAP_XRESOLUTION, MSG_RESET, none, TWRC_SUCCESS, TWCC_SUCCESS, {}, Fix(600)},
    {"BitDepthReset", ICAP_BITDEPTH, MSG_RESET, none, TWRC_SUCCESS, TWCC_SUCCESS, {}, 1},
    {"XferCountReset", CAP_XFERCOUNT, MSG_RESET, none, TWRC_SUCCESS, TWCC_SUCCESS, {}, 0xFFFFFFFFu},
    {"SupportedCapsReset", CAP_SUPPORTEDCAPS, MSG_RESET, none, TWRC_SUCCESS, TWCC_SUCCESS, {}, -1},

    // Refusals.
    {"UnknownCapability", 0x1136 /* orientation */, MSG_GET, none, TWRC_FAILURE, TWCC_BADCAP, {}, -1},
    {"GetFirst", ICAP_BRIGHTNESS, MSG_GETFIRST, none, TWRC_FAILURE, TWCC_OPERATIONERROR, {}, -1},
    {"GetNext", ICAP_PHYSICALWIDTH, MSG_GETNEXT, none, TWRC_FAILURE, TWCC_OPERATIONERROR, {}, -1},
    {"MessageEight", ICAP_BRIGHTNESS, 8, none, TWRC_FAILURE, TWCC_BADPROTOCOL, {}, -1},
};
INSTANTIATE_TEST_SUITE_P(Negotiation, CapabilityTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<CapCase>& info) { return std::string(info.param.name); });

class NegotiationTest : public SourceFixture {
 protected:
  TW_UINT16 SetOne(TW_UINT16 cap, TW_UINT16 type, TW_UINT32 value) {
    TW_CAPABILITY capability{cap, TWON_ONEVALUE, Block(TW_ONEVALUE{type, value})};
    const TW_UINT16 result = Call(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &capability);
    GlobalFree(capability.hContainer);
    return result;
  }
  int Sent(TW_UINT32 id, uintptr_t* last) { return Fake<int (*)(TW_UINT32, uintptr_t*)>("FakeParameterCount")(id, last); }
};

TEST_F(NegotiationTest, CentimetresRewriteTheResolutionsButNotAPhysicalSizeAlreadyBuilt) {
  Load();
  ToState(4);
  EXPECT_EQ(CurrentOf(this, entry_, &application_, ICAP_PHYSICALWIDTH), Fix(8, 0x8000));
  ASSERT_EQ(SetOne(ICAP_UNITS, TWTY_UINT16, TWUN_CENTIMETERS), TWRC_SUCCESS);
  const TW_UINT32 resolution = CurrentOf(this, entry_, &application_, ICAP_XRESOLUTION);
  EXPECT_EQ(static_cast<TW_INT16>(resolution & 0xFFFF), 118) << "300 dots per inch as dots per centimetre";
  EXPECT_NEAR((resolution >> 16) / 65536.0, 0.11, 0.001);
  EXPECT_EQ(CurrentOf(this, entry_, &application_, ICAP_PHYSICALWIDTH), Fix(8, 0x8000)) << "built in inches";
  EXPECT_NEAR(static_cast<TW_INT16>(CurrentOf(this, entry_, &application_, ICAP_PHYSICALHEIGHT) & 0xFFFF), 162, 1)
      << "built now, in centimetres";
  ASSERT_EQ(SetOne(ICAP_UNITS, TWTY_UINT16, TWUN_PIXELS), TWRC_SUCCESS);
  EXPECT_EQ(CurrentOf(this, entry_, &application_, ICAP_XRESOLUTION), Fix(1));
}

TEST_F(NegotiationTest, EveryOperationSendsTheCurrentValueOnToTheLibrary) {
  Load();
  ToState(4);
  uintptr_t value = 0;
  Fake<void (*)()>("FakeClearParameters")();
  ASSERT_EQ(SetOne(ICAP_PIXELTYPE, TWTY_UINT16, TWPT_GRAY), TWRC_SUCCESS);
  EXPECT_EQ(Sent(MPARAM_PIXEL_TYPE, &value), 1);
  EXPECT_EQ(value, 1u);
  ASSERT_EQ(SetOne(ICAP_XRESOLUTION, TWTY_FIX32, Fix(200)), TWRC_SUCCESS);
  EXPECT_EQ(Sent(MPARAM_RESOLUTION, &value), 1);
  EXPECT_EQ(value, Fix(200)) << "in dots per inch";
  ASSERT_EQ(SetOne(ICAP_XSCALING, TWTY_FIX32, Fix(1, 0x8000)), TWRC_SUCCESS);
  EXPECT_EQ(Sent(MPARAM_SCALING, &value), 1);
  EXPECT_EQ(value, 150u) << "in percent";
  ASSERT_EQ(SetOne(ICAP_CONTRAST, TWTY_FIX32, Fix(7)), TWRC_SUCCESS);
  EXPECT_EQ(Sent(MPARAM_BRIGHTNESS, &value), 1) << "contrast travels as brightness";
  EXPECT_EQ(value, Fix(7));
  ASSERT_EQ(SetOne(ICAP_PIXELFLAVOR, TWTY_UINT32, TWPF_VANILLA), TWRC_SUCCESS);
  EXPECT_EQ(Sent(MPARAM_PIXEL_FLAVOR, &value), 1);
  EXPECT_EQ(value, 1u);
  // A get sends the current value too.
  TW_CAPABILITY capability{ICAP_XFERMECH, 0, nullptr};
  ASSERT_EQ(Call(DG_CONTROL, DAT_CAPABILITY, MSG_GET, &capability), TWRC_SUCCESS);
  GlobalFree(capability.hContainer);
  EXPECT_EQ(Sent(MPARAM_XFER_MECH, &value), 1);
  EXPECT_EQ(value, TWSX_MEMORY);
  // A refused set sends nothing.
  EXPECT_EQ(SetOne(ICAP_BITDEPTH, TWTY_UINT16, 24), TWRC_FAILURE);
  EXPECT_EQ(Sent(MPARAM_BIT_DEPTH, &value), 0);
}

TEST_F(NegotiationTest, ClosingFreesEveryContainerAndTheNextOpeningStartsFromTheDefaults) {
  Load();
  const unsigned before = win32::global_memory::LiveBlocks();
  ToState(4);
  ASSERT_EQ(SetOne(ICAP_BRIGHTNESS, TWTY_FIX32, Fix(200)), TWRC_SUCCESS);
  for (TW_UINT16 cap : {CAP_SUPPORTEDCAPS, ICAP_PHYSICALWIDTH, CAP_XFERCOUNT, ICAP_UNITS, ICAP_IMAGEFILEFORMAT}) {
    TW_CAPABILITY capability{cap, 0, nullptr};
    ASSERT_EQ(Call(DG_CONTROL, DAT_CAPABILITY, MSG_GET, &capability), TWRC_SUCCESS);
    GlobalFree(capability.hContainer);
  }
  TW_IDENTITY self{};
  ASSERT_EQ(Call(DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &self), TWRC_SUCCESS);
  EXPECT_EQ(win32::global_memory::LiveBlocks(), before);
  ToState(4);
  EXPECT_EQ(CurrentOf(this, entry_, &application_, ICAP_BRIGHTNESS), Fix(0));
}

TEST_F(NegotiationTest, ASettingsChangeInTheLibraryIsReadBack) {
  Load();
  ToState(4);
  ASSERT_EQ(SetOne(ICAP_XRESOLUTION, TWTY_FIX32, Fix(600)), TWRC_SUCCESS);
  Fake<void (*)(uint16_t)>("FakeSendNotification")(MNOTIFY_SETTINGS_CHANGED);
  EXPECT_EQ(CurrentOf(this, entry_, &application_, ICAP_XRESOLUTION), Fix(300));
}

}  // namespace
