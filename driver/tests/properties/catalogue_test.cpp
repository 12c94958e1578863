// The property and notification catalogue as its users read it: lookups by set and id and by index, what is
// persisted, the notification names, and the kernel-streaming tables announced for the video pin.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "camera_properties.h"

namespace {

// Checks the catalogue through its public lookups, against rows and values written out in the
// tests. The lookup tests go from index to row and from set and id to index, and cover the
// refusals in both directions. The streaming tests then walk the video pin's property sets and use
// those same lookups to find the matching catalogue row, comparing sizes, ranges and defaults. No
// state passes between tests, but changing a catalogue row can mean changing the expectations in
// several of them.
TEST(CatalogueLookups, IndexLookupsRefuseEveryIndexPastTheEnd) {
  for (ULONG index : {CAMDATA_PROPERTY_COUNT, CAMDATA_PROPERTY_COUNT + 1, ULONG{0xFFFFFFFF}}) {
    EXPECT_EQ(CamData_GetPropertyDescriptor(index), nullptr) << index;
    EXPECT_EQ(CamData_GetPropertyInfo(index), nullptr) << index;
    EXPECT_EQ(CamData_GetPropertyFunction(index), nullptr) << index;
    // 77 is a marker: a refused lookup must leave the caller's size as it was, not zero it.
    ULONG size = 77;
    EXPECT_EQ(CamData_GetPropertyDefault(index, &size), nullptr) << index;
    EXPECT_EQ(size, 77u) << index;
  }
  for (ULONG index : {CAMDATA_NOTIFICATION_COUNT, ULONG{0xFFFFFFFF}})
    EXPECT_EQ(CamData_GetNotificationDescriptor(index), nullptr) << index;
}

TEST(CatalogueLookups, SetAndIdFindTheirRowAndNothingElse) {
  struct Case {
    const GUID* set;
    ULONG id;
    bool found;
    const char* name;
  };
  const Case cases[] = {
      {&PROPSETID_H4_PROPERTY_SET, H4_PROPERTY_LAST_IMAGE_SIZE, true, "Last Image Size"},
      {&PROPSETID_518_PROPERTY_SET, QDC518_PROPERTY_ASIC_ID, true, "ASIC ID"},
      {&PROPSETID_H4VFW_PROPERTY_SET, H4VFW_PROPERTY_VFFOV_CONTROL, true, "VFFOV Control"},
      {&PROPSETID_WDM_PROPERTY_SET, WDM_PROPERTY_WHITEBALANCE, true, "Whitebalance"},
      {&PROPSETID_USB_PROPERTY_SET, USB_PROPERTY_VP5_PATCH_NAME, true, "VP5 Patch Name"},
      {&PROPSETID_WDM_PROPERTY_SET, 2, false, nullptr},  // hue
      {&PROPSETID_H4_PROPERTY_SET, H4_PROPERTY_WAKE_ENABLE, false, nullptr},
      {&PROPSETID_531_PROPERTY_SET, 0, false, nullptr},
      {&GuidH4Notify, 0, false, nullptr},  // a notification set is not a property set
  };
  for (const Case& c : cases) {
    // 99 is a marker that a successful lookup has to overwrite before the index is used to fetch
    // the row.
    ULONG index = 99;
    // Comparing with FALSE turns the result into a bool that can be matched with found. The
    // assertion stops the test on a mismatch, so a failed lookup never leads to a descriptor being
    // read at index 99.
    ASSERT_EQ(CamData_GetPropertyIndex(c.set, c.id, &index) != FALSE, c.found) << c.id;
    if (c.found) {
      EXPECT_STREQ(CamData_GetPropertyDescriptor(index)->Name, c.name);
    }
  }
  EXPECT_FALSE(CamData_GetPropertyIndex(nullptr, 0, nullptr));
}

TEST(CatalogueLookups, PersistedRowsAreTheWritableSettings) {
  // Gathering names in a set makes the check independent of row order, though two writable rows
  // sharing a name would count as one. A row counts as persisted when ReadOnly is 0, so adding a
  // writable row means adding its name to the list below.
  std::set<std::string> persisted;
  for (ULONG i = 0; i < CamData_GetPropertyCount(); ++i)
    if (CamData_GetPropertyDescriptor(i)->ReadOnly == 0) persisted.insert(CamData_GetPropertyDescriptor(i)->Name);
  EXPECT_EQ(persisted, (std::set<std::string>{"Camera Name", "Last Image Size", "Image Flip", "Image Mirror",
                                              "Sensor Frame Rate", "50Hz Banding Filter", "VFFOV Control",
                                              "Brightness", "Contrast", "Saturation", "Gamma", "Sharpness",
                                              "Whitebalance", "Allow Corrupt Data", "Maximum Alternate"}));
}

TEST(CatalogueLookups, AmplifierRowsCarryTheRangeTheyAreCheckedAgainst) {
  for (ULONG i = 0; i < CamData_GetPropertyCount(); ++i) {
    const PropertyDescriptor* row = CamData_GetPropertyDescriptor(i);
    const PropertyRange* range = CamData_GetPropertyInfo(i);
    // Other kinds must have neither a range nor an info size. A null from CamData_GetPropertyInfo
    // therefore does not by itself mean a bad index, since valid rows give it too.
    if (row->Kind != PROPERTY_KIND_AMPLIFIER) {
      EXPECT_EQ(range, nullptr) << row->Name;
      EXPECT_EQ(row->InfoSize, 0u) << row->Name;
      continue;
    }
    ASSERT_NE(range, nullptr) << row->Name;
    EXPECT_EQ(row->InfoSize, sizeof(PropertyRange));
    // Every amplifier row shares one scale: 0 to 10000 in steps of 100, which makes 101 settings.
    EXPECT_EQ(range->Minimum, 0);
    EXPECT_EQ(range->Maximum, 10000);
    EXPECT_EQ(range->Step, 100);
  }
}

TEST(CatalogueNotifications, RowsInOrderWithTheirNames) {
  struct Case {
    ULONG index;
    const GUID* set;
    ULONG id;
    const char* name;
  };
  // Within the button runs the id follows from the index: pressed rows start at index 5 with id 0,
  // released rows at index 21 with id 32. Index 36 is thus 15 rows into the released run and has
  // id 32 + 15 = 47. The last two lighting rows break the pattern, as id 50 comes before id 49, so
  // an index cannot be worked out from the id alone.
  const Case cases[] = {
      {0, &GuidH4Notify, 0, "Camera Unplug"},
      {4, &GuidH4Notify, 4, "Camera Sleep"},
      {5, &Guid518Notify, 0, "Button A Pressed"},
      {20, &Guid518Notify, 15, "Button P Pressed"},
      {21, &Guid518Notify, 32, "Button A Released"},
      {36, &Guid518Notify, 47, "Button P Released"},
      {37, &Guid518Notify, 48, "Lighting Conditions OK"},
      {38, &Guid518Notify, 50, "Lighting Conditions Bright"},
      {39, &Guid518Notify, 49, "Lighting Conditions Dark"},
  };
  for (const Case& c : cases) {
    const NotificationDescriptor* row = CamData_GetNotificationDescriptor(c.index);
    ASSERT_NE(row, nullptr) << c.index;
    EXPECT_TRUE(IsEqualGUID(row->Set, *c.set)) << c.index;
    EXPECT_EQ(row->Id, c.id) << c.index;
    EXPECT_STREQ(row->Name, c.name) << c.index;
    // The way back must agree: the set and id of a row have to lead to the index it was read from.
    ULONG index = 99;
    EXPECT_TRUE(CamData_GetNotificationIndex(c.set, c.id, &index));
    EXPECT_EQ(index, c.index);
  }
  EXPECT_FALSE(CamData_GetNotificationIndex(&Guid518Notify, 16, nullptr));  // between the pressed and released runs
  // Index 5 exists but belongs to the other set, so an id must not be taken for an index.
  EXPECT_FALSE(CamData_GetNotificationIndex(&GuidH4Notify, 5, nullptr));
}

// The video pin's tables only describe the device; requests are answered from the catalogue. A client that sizes
// its value by an item's MinData must therefore be given a size the catalogue accepts.
TEST(CatalogueStreamingTables, ItemsAnnounceTheCatalogueSizes) {
  // The streaming tests pick sets by position, 0 for the amplifier and 1 for the H4 set, so
  // reordering the table breaks them.
  ASSERT_EQ(CamData_GetVideoCapturePropertyTableCount(), 3u);
  const KSPROPERTY_SET* sets = CamData_GetVideoCapturePropertyTablePtr();
  ASSERT_TRUE(IsEqualGUID(*sets[1].Set, PROPSETID_H4_PROPERTY_SET));
  ULONG withRow = 0;
  for (ULONG i = 0; i < sets[1].PropertiesCount; ++i) {
    const KSPROPERTY_ITEM& item = sets[1].PropertyItem[i];
    ULONG index = 0;
    // An announced item may have no catalogue row; it is passed over here and left out of withRow.
    if (!CamData_GetPropertyIndex(&PROPSETID_H4_PROPERTY_SET, item.PropertyId, &index)) continue;
    ++withRow;
    EXPECT_EQ(item.MinData, CamData_GetPropertyDescriptor(index)->Size) << item.PropertyId;
  }
  // Without this count the loop would also pass if every lookup failed and no size was ever
  // compared.
  EXPECT_EQ(withRow, 9u);
}

TEST(CatalogueStreamingTables, ProcessingAmplifierValuesMatchTheCatalogue) {
  const KSPROPERTY_SET& procamp = CamData_GetVideoCapturePropertyTablePtr()[0];
  ASSERT_TRUE(IsEqualGUID(*procamp.Set, PROPSETID_VIDCAP_VIDEOPROCAMP));
  ASSERT_EQ(procamp.PropertiesCount, 6u);
  for (ULONG i = 0; i < procamp.PropertiesCount; ++i) {
    const KSPROPERTY_ITEM& item = procamp.PropertyItem[i];
    ULONG index = 0;
    // The amplifier items are looked up under the WDM set with their ids unchanged, so both sets
    // have to number these properties alike.
    ASSERT_TRUE(CamData_GetPropertyIndex(&PROPSETID_WDM_PROPERTY_SET, item.PropertyId, &index)) << item.PropertyId;
    // Here the size is that of the whole kernel-streaming request structure, unlike the H4 items,
    // which announce the catalogue row's Size.
    EXPECT_EQ(item.MinData, sizeof(KSPROPERTY_VIDEOPROCAMP_S));
    ASSERT_NE(item.Values, nullptr);
    // Both entries are read by position below: the first holds the stepped range, the second the
    // default value.
    ASSERT_EQ(item.Values->MembersListCount, 2u);
    const KSPROPERTY_MEMBERSLIST& range = item.Values->MembersList[0];
    const KSPROPERTY_MEMBERSLIST& standard = item.Values->MembersList[1];
    const auto* stepping = static_cast<const KSPROPERTY_STEPPING_LONG*>(range.Members);
    const PropertyRange* block = CamData_GetPropertyInfo(index);
    EXPECT_EQ(range.MembersHeader.MembersFlags, static_cast<ULONG>(KSPROPERTY_MEMBER_RANGES));
    EXPECT_EQ(stepping->Bounds.SignedMinimum, block->Minimum);
    EXPECT_EQ(stepping->Bounds.SignedMaximum, block->Maximum);
    // SteppingDelta is unsigned while the catalogue's Step is compared as a signed number, hence
    // the cast.
    EXPECT_EQ(static_cast<LONG>(stepping->SteppingDelta), block->Step);
    EXPECT_EQ(standard.MembersHeader.Flags, static_cast<ULONG>(KSPROPERTY_MEMBER_FLAG_DEFAULT));
    // Only the value is wanted, so no size is asked for. The catalogue keeps the default inside an
    // AmplifierValue, while the streaming table points at a bare LONG, so the two are compared
    // through the Value field.
    const auto* defaultValue = static_cast<const AmplifierValue*>(CamData_GetPropertyDefault(index, nullptr));
    EXPECT_EQ(*static_cast<const LONG*>(standard.Members), defaultValue->Value);
  }
}

}  // namespace
