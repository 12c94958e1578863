// Registry access of the driver against the machine's registry: keys made on demand for DWORD values, binary
// values in the device's driver key and under existing keys, and what happens when a value does not fit.
#include "spine_fixture.h"

namespace spine_test {
namespace {

// Checks the status, the output and the keys left behind by the driver's registry calls, on a
// machine booted afresh for each Registry test. A DWORD read makes the keys it lacks, whereas the
// binary calls need an existing key; kBase is there once the driver has booted, and kMissing must
// stay absent. Outputs start with values the call should not yield, so an untouched output can be
// told from one that was written. The DriverNames tests need no machine, as they only convert
// names and text.
constexpr WCHAR kBase[] = u"\\Registry\\Machine\\Software\\Ormaven\\USB Camera (QDC518)";
constexpr WCHAR kMissing[] = u"\\Registry\\Machine\\Software\\Ormaven\\Nowhere";

// Uses ZwOpenKey, which does not create a key, so asking leaves the registry unchanged. Any
// failure to open counts as absent.
bool KeyExists(PCWSTR path) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, path);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
  HANDLE key = NULL;
  if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes))) return false;
  ZwClose(key);
  return true;
}

class Registry : public DriverMachine {
 protected:
  void SetUp() override {
    // The base SetUp installs the interface doubles, which must be in place before Boot runs the
    // driver's entry routine.
    DriverMachine::SetUp();
    Boot();
  }
};

TEST_F(Registry, ReadingADwordUnderMissingKeysCreatesThemAndYieldsZero) {
  constexpr WCHAR path[] = u"\\Registry\\Machine\\Software\\Ormaven\\Fresh\\Deeper\\Deepest";
  ASSERT_FALSE(KeyExists(u"\\Registry\\Machine\\Software\\Ormaven\\Fresh"));
  // Starts at 7 so that the 0 expected below can only come from the call.
  ULONG value = 7;
  EXPECT_EQ(Registry_Read(path, u"Counter", &value), STATUS_SUCCESS);
  EXPECT_EQ(value, 0u);
  EXPECT_TRUE(KeyExists(u"\\Registry\\Machine\\Software\\Ormaven\\Fresh"));
  EXPECT_TRUE(KeyExists(path));

  ASSERT_EQ(Registry_Write(path, u"Counter", 0xA5A5F00Du), STATUS_SUCCESS);
  EXPECT_EQ(Registry_Read(path, u"Counter", &value), STATUS_SUCCESS);
  EXPECT_EQ(value, 0xA5A5F00Du);
}

TEST_F(Registry, ADwordValueOfAnotherLengthReadsAsMissing) {
  const UCHAR twoBytes[2] = {1, 2};
  // Stores two bytes where a DWORD needs four. The read then reports success with 0 instead of a
  // partial value of 1 and 2.
  ASSERT_EQ(Registry_Binary_Write(kBase, u"Short", twoBytes, sizeof(twoBytes)), STATUS_SUCCESS);
  ULONG value = 9;
  EXPECT_EQ(Registry_Read(kBase, u"Short", &value), STATUS_SUCCESS);
  EXPECT_EQ(value, 0u);
}

TEST_F(Registry, BinaryReadsCopyOnlyWhatFitsTheCallersBuffer) {
  const UCHAR stored[2] = {0x12, 0x34};
  ASSERT_EQ(Registry_Binary_Write(kBase, u"ForcePatch", stored, sizeof(stored)), STATUS_SUCCESS);
  struct Case {
    ULONG room;
    ULONG length;
  };
  // The stored value has two bytes: room for 2 or 8 gives length 2, while room for 1 gives length
  // 0 and no partial copy. The status is success in all three cases, so a caller has to look at
  // the length.
  for (const Case c : {Case{2, 2}, Case{1, 0}, Case{8, 2}}) {
    UCHAR buffer[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    ULONG length = 99;
    EXPECT_EQ(Registry_Binary_Read(kBase, u"ForcePatch", buffer, c.room, &length), STATUS_SUCCESS) << c.room;
    EXPECT_EQ(length, c.length) << c.room;
    EXPECT_EQ(buffer[0], c.length ? 0x12 : 0xEE) << "a value that does not fit leaves the buffer alone";
  }
  ULONG length = 99;
  UCHAR buffer[2];
  // Under an existing key a missing value has its own status; a missing key gives
  // STATUS_UNSUCCESSFUL instead. The length is set to 0 either way.
  EXPECT_EQ(Registry_Binary_Read(kBase, u"Absent", buffer, 2, &length), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(length, 0u);
}

TEST_F(Registry, BinaryValuesUnderAMissingKeyFailAndCreateNothing) {
  const UCHAR data[1] = {1};
  EXPECT_EQ(Registry_Binary_Write(kMissing, u"Value", data, 1), STATUS_UNSUCCESSFUL);
  ULONG length = 5;
  UCHAR buffer[1];
  EXPECT_EQ(Registry_Binary_Read(kMissing, u"Value", buffer, 1, &length), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(length, 0u);
  EXPECT_FALSE(KeyExists(kMissing));
}

TEST_F(Registry, TheDeviceKeyKeepsBinaryValuesPerCamera) {
  DeviceExtension* extension = Extension();
  const UCHAR ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  ASSERT_TRUE(Registry_Device_Binary_Write(extension, "Brightness", ten, sizeof(ten)));
  UCHAR eight[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  // Ten stored bytes do not fit in eight, yet the result is true. Unlike Registry_Binary_Read this
  // call returns no length, so a true result alone does not tell the caller that the buffer was
  // filled.
  EXPECT_TRUE(Registry_Device_Binary_Read(extension, "Brightness", eight, sizeof(eight)))
      << "a longer value still counts as read";
  EXPECT_EQ(eight[0], 0xEE) << "and leaves the buffer as it was";
  UCHAR room[10] = {};
  ASSERT_TRUE(Registry_Device_Binary_Read(extension, "Brightness", room, sizeof(room)));
  EXPECT_EQ(std::memcmp(room, ten, sizeof(ten)), 0);
  EXPECT_FALSE(Registry_Device_Binary_Read(extension, "Not There", room, sizeof(room)));
  // The data is a valid single byte, so the refusal comes from the length of the name.
  EXPECT_FALSE(Registry_Device_Binary_Write(extension, "A name longer than any property name", ten, 1));
  EXPECT_EQ(platform::pool::outstanding(REGISTRY_POOL_TAG).blocks, 0u) << "query buffers are freed";
}

TEST(DriverNames, TheDeviceNameStubCarriesTheLowTwelveBitsOfTheCounter) {
  struct Case {
    ULONG counter;
    const char* stub;
  };
  // The low twelve bits are three hex digits: 0x1A2B keeps A2B, and 4096, which is 0x1000, wraps
  // to 000. Counters 4096 apart therefore share a stub.
  for (const Case c : {Case{1, "QDC518_001"}, Case{0x1A2B, "QDC518_A2B"}, Case{4096, "QDC518_000"}}) {
    // Ten characters and the terminating zero.
    char stub[11];
    Driver_DeviceNameStub(c.counter, stub);
    EXPECT_STREQ(stub, c.stub);
  }
}

TEST(DriverNames, TheInterfaceClassTextConvertsToItsGuid) {
  GUID guid{};
  ASSERT_TRUE(Driver_GuidFromText(QDC518_INTERFACE_GUID_TEXT, &guid));
  // The first three groups of the text are read as numbers, the last two as eight bytes in the
  // order written.
  const GUID expected = {0x85D32A80, 0xB3FE, 0x11D4, {0xA4, 0x46, 0x00, 0x50, 0x04, 0x47, 0x8C, 0xB4}};
  EXPECT_TRUE(IsEqualGUID(guid, expected));
  // Differs from the accepted form only in the lower-case letters of its first group.
  EXPECT_FALSE(Driver_GuidFromText("85d32a80-B3FE-11D4-A446-005004478CB4", &guid)) << "upper case only";
}

}  // namespace
}  // namespace spine_test
