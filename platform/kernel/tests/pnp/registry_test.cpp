// The registry: the store's rules (case, parents, persistence across processes, change serials) and the
// kernel's calls over it (ZwCreateKey, ZwOpenKey, ZwQueryValueKey sizes and statuses, device keys).
#include <gtest/gtest.h>

#include <ntkernel.h>
#include <platform/machine.h>
#include <platform/registry_store.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

using platform::machine::TestMachine;
using platform::registry::Result;
using platform::registry::Store;
using platform::registry::Value;

constexpr const char* kSoftware = "\\Registry\\Machine\\Software";

class StoreTest : public ::testing::Test {
 protected:
  // Every test gets its own folder, so no keys carry over from one test to the next.
  void SetUp() override { folder_ = platform::machine::make_temp_folder("qdc518-store-"); }
  void TearDown() override { platform::machine::remove_tree(folder_); }
  std::string folder_;
};

// Creates, writes, queries and lists with differently cased paths. Lookups must ignore case, while
// the names handed back keep the spelling they were first given.
TEST_F(StoreTest, KeysAndValuesAreCaseInsensitiveAndKeepTheirCase) {
  Store store(folder_);
  ASSERT_EQ(store.create_key("\\Registry\\Machine\\Software\\Ormaven\\USB Camera (QDC518)", true), Result::Ok);
  uint32_t v = 7;
  ASSERT_EQ(store.set_value("\\REGISTRY\\machine\\SOFTWARE\\ormaven\\usb camera (qdc518)", "Sensor Type",
                            platform::registry::kTypeDword, &v, 4),
            Result::Ok);
  Value got;
  ASSERT_EQ(store.query_value("\\Registry\\Machine\\Software\\Ormaven\\USB Camera (QDC518)", "SENSOR TYPE", &got),
            Result::Ok);
  // The query asked for "SENSOR TYPE", yet the name comes back as set_value wrote it.
  EXPECT_EQ(got.name, "Sensor Type");
  EXPECT_EQ(got.type, platform::registry::kTypeDword);
  std::vector<std::string> subkeys;
  ASSERT_EQ(store.list("\\registry\\machine\\software\\ORMAVEN", &subkeys, nullptr), Result::Ok);
  // The listing used an all-capitals parent path, but the subkey still shows the case given to
  // create_key.
  EXPECT_EQ(subkeys, std::vector<std::string>{"USB Camera (QDC518)"});
}

TEST_F(StoreTest, CreatingNeedsTheParentUnlessAskedToMakeIt) {
  Store store(folder_);
  EXPECT_EQ(store.create_key("\\Registry\\Machine\\A\\B", false), Result::ParentNotFound);
  // The refused call must not leave the missing parent behind as a side effect.
  EXPECT_FALSE(store.key_exists("\\Registry\\Machine\\A"));
  bool created = false;
  EXPECT_EQ(store.create_key("\\Registry\\Machine\\A\\B", true, &created), Result::Ok);
  EXPECT_TRUE(created);
  EXPECT_TRUE(store.key_exists("\\Registry\\Machine\\A"));
  // The key exists under another case, so this succeeds even without permission to make parents.
  // The flag is still true from the call before, so the check below also proves that the store
  // writes false into it.
  EXPECT_EQ(store.create_key("\\Registry\\Machine\\a\\b", false, &created), Result::Ok);
  EXPECT_FALSE(created);
  // In order: no leading backslash, an empty part in the middle, a root other than Registry, and a
  // trailing backslash. Making parents is allowed here, so only the form of the path can cause the
  // refusal.
  for (const char* bad : {"Registry\\Machine", "\\Registry\\\\Machine", "\\Other\\Machine", "\\Registry\\Machine\\"}) {
    EXPECT_EQ(store.create_key(bad, true), Result::InvalidName) << bad;
  }
}

// Runs `child` in a forked process (real time, no machine), which exits with its result.
int run_in_child(const std::function<int()>& child) {
  pid_t pid = ::fork();
  // _exit ends the child without running exit handlers or static destructors, which belong to the
  // parent's test run. Only the low 8 bits of the result reach the parent, so results must stay
  // small.
  if (pid == 0) ::_exit(child());
  int status = 0;
  ::waitpid(pid, &status, 0);
  // 100 stands for a child that did not exit normally, for example one killed by a signal. The
  // callback should not return 100 itself.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST_F(StoreTest, ChangesAreSharedWithAnotherProcessOnTheSameRoot) {
  Store store(folder_);
  ASSERT_EQ(store.create_key(std::string(kSoftware) + "\\Shared", true), Result::Ok);
  uint32_t v = 41;
  ASSERT_EQ(store.set_value(std::string(kSoftware) + "\\Shared", "FromParent", 4, &v, 4), Result::Ok);
  std::vector<std::string> seen;
  // The observer is added after the parent's own writes, so those cannot appear in seen.
  store.add_observer([&seen](const std::string& path) { seen.push_back(path); });

  int child = run_in_child([this] {
    // The child opens its own Store on the same folder, so what it reads must have come through
    // the shared files and not through the parent's object. It returns 1 if the parent's value
    // cannot be read and 2 if its answer cannot be written.
    Store other(folder_);
    Value got;
    if (other.query_value(std::string(kSoftware) + "\\shared", "fromparent", &got) != Result::Ok) return 1;
    uint32_t read = 0;
    std::memcpy(&read, got.data.data(), 4);
    uint32_t answer = read + 1;
    return other.set_value(std::string(kSoftware) + "\\Shared", "FromChild", 4, &answer, 4) == Result::Ok ? 0 : 2;
  });
  ASSERT_EQ(child, 0);
  // The parent's store learns of the child's write here: after one poll the observer must have
  // reported the changed key exactly once.
  store.poll();
  EXPECT_EQ(seen, std::vector<std::string>{std::string(kSoftware) + "\\Shared"}) << "the other process's change";
  Value got;
  ASSERT_EQ(store.query_value(std::string(kSoftware) + "\\Shared", "FromChild", &got), Result::Ok);
  uint32_t read = 0;
  std::memcpy(&read, got.data.data(), 4);
  // The child read 41 and wrote back 41 + 1, so the value has made the trip in both directions.
  EXPECT_EQ(read, 42u);
}

// Two processes add values to one key at the same time. If either wrote back a stale copy of the
// key, some of the other's values would vanish and the final count would fall short.
TEST_F(StoreTest, WritersInTwoProcessesLoseNothing) {
  const std::string key = std::string(kSoftware) + "\\Busy";
  Store store(folder_);
  ASSERT_EQ(store.create_key(key, true), Result::Ok);
  constexpr int kEach = 150;
  auto write_all = [&key, this](const char* prefix) {
    // Each process opens its own Store after the fork, so the two writers share only the folder.
    Store s(folder_);
    for (int i = 0; i < kEach; ++i) {
      // The prefix keeps the two sets of names apart ("child0", "parent0"), so no write replaces
      // another and the total can be checked.
      std::string name = prefix + std::to_string(i);
      if (s.set_value(key, name, 4, &i, 4) != Result::Ok) return 1;
    }
    return 0;
  };
  // run_in_child would wait for the child to finish before the parent could start, so the fork is
  // done here to let both write at once.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(write_all("child"));
  int parent = write_all("parent");
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The results are checked only after waitpid, so a failed assertion cannot leave the child
  // running while TearDown removes the folder.
  ASSERT_EQ(parent, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::vector<Value> values;
  ASSERT_EQ(store.list(key, nullptr, &values), Result::Ok);
  // 150 values from each process make 300.
  EXPECT_EQ(values.size(), 2u * kEach);
}

// ---- The kernel's calls ---------------------------------------------------------------------------------------

UNICODE_STRING text(const char16_t* s) {
  UNICODE_STRING u;
  RtlInitUnicodeString(&u, s);
  return u;
}

// With a root handle the path is taken relative to that key and has no leading backslash; without
// one it must be a full path. The disposition, when asked for, tells a new key from an existing
// one.
NTSTATUS create_key(const char16_t* path, HANDLE* key, ULONG* disposition = nullptr, HANDLE root = nullptr) {
  UNICODE_STRING name = text(path);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, root, nullptr);
  return ZwCreateKey(key, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, disposition);
}

NTSTATUS open_key(const char16_t* path, HANDLE* key, ACCESS_MASK access = KEY_ALL_ACCESS) {
  UNICODE_STRING name = text(path);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  return ZwOpenKey(key, access, &attributes);
}

class KernelRegistryTest : public ::testing::Test {
 protected:
  // googletest builds a new fixture object for each test, so each test runs on its own machine,
  // started with no devices.
  TestMachine machine_{TestMachine::Options{.devices = 0}};
};

TEST_F(KernelRegistryTest, CreateWalksDownFromTheRootsAndOpenFindsOnlyWhatExists) {
  HANDLE key = nullptr;
  ULONG disposition = 0;
  // Both roots are there from the start, so creating them only opens them.
  for (const char16_t* root : {u"\\Registry", u"\\Registry\\Machine"}) {
    ASSERT_EQ(create_key(root, &key, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, static_cast<ULONG>(REG_OPENED_EXISTING_KEY));
    ZwClose(key);
  }
  EXPECT_EQ(create_key(u"\\Registry\\Machine\\Software\\Ormaven\\USB Camera (QDC518)", &key),
            STATUS_OBJECT_NAME_NOT_FOUND)
      << "a key whose parent is missing is not created";
  // The failed create above must not have made the parent in passing.
  EXPECT_EQ(open_key(u"\\Registry\\Machine\\Software\\Ormaven", &key), STATUS_OBJECT_NAME_NOT_FOUND);
  ASSERT_EQ(create_key(u"\\Registry\\Machine\\Software", &key), STATUS_SUCCESS);
  ZwClose(key);
  ASSERT_EQ(create_key(u"\\Registry\\Machine\\Software\\Ormaven", &key, &disposition), STATUS_SUCCESS);
  EXPECT_EQ(disposition, static_cast<ULONG>(REG_CREATED_NEW_KEY));
  HANDLE child = nullptr;
  // The parent's handle must stay open until this call is done, because the name is resolved from
  // it.
  ASSERT_EQ(create_key(u"USB Camera (QDC518)", &child, &disposition, key), STATUS_SUCCESS) << "relative to a key";
  ZwClose(child);
  ZwClose(key);
  ASSERT_EQ(open_key(u"\\REGISTRY\\MACHINE\\software\\ormaven\\usb camera (qdc518)", &key), STATUS_SUCCESS);
  ZwClose(key);
  // The variable still holds the old handle value, so this second close tests that a stale handle
  // is rejected with a status.
  EXPECT_EQ(ZwClose(key), STATUS_INVALID_HANDLE) << "a closed key handle";
}

TEST_F(KernelRegistryTest, QueryPartialInformationSizesAndStatuses) {
  HANDLE key = nullptr;
  ASSERT_EQ(create_key(u"\\Registry\\Machine\\Software", &key), STATUS_SUCCESS);
  UNICODE_STRING name = text(u"TotalPatchLength");
  const UCHAR data[5] = {1, 2, 3, 4, 5};
  ASSERT_EQ(ZwSetValueKey(key, &name, 0, REG_BINARY, const_cast<UCHAR*>(data), sizeof data), STATUS_SUCCESS);

  struct Case {
    ULONG length;
    NTSTATUS status;
    bool header_written;
    bool data_written;
  };
  // The header takes 12 bytes and the value 5, so 17 bytes are needed in all. Below 12 not even
  // the header fits and nothing is written. From 12 to 16 the header is written and the overflow
  // status returned, and from 17 on the call succeeds.
  const Case cases[] = {
      {0, STATUS_BUFFER_TOO_SMALL, false, false},  {11, STATUS_BUFFER_TOO_SMALL, false, false},
      {12, STATUS_BUFFER_OVERFLOW, true, false},   {16, STATUS_BUFFER_OVERFLOW, true, false},
      {17, STATUS_SUCCESS, true, true},            {64, STATUS_SUCCESS, true, true},
  };
  UNICODE_STRING other_case = text(u"totalpatchLENGTH");
  for (const Case& c : cases) {
    alignas(4) UCHAR buffer[64];
    // The 0xEE fill shows which bytes the call left alone; neither the expected header nor the
    // data begins with that byte.
    std::memset(buffer, 0xEE, sizeof buffer);
    ULONG result = 0;
    // For length 0 the buffer is null, the usual way to ask for the needed size first.
    EXPECT_EQ(ZwQueryValueKey(key, &other_case, KeyValuePartialInformation, c.length ? buffer : nullptr, c.length,
                              &result),
              c.status)
        << "length " << c.length;
    // The needed size is reported as 17 for every length, including those that fail.
    EXPECT_EQ(result, 12u + sizeof data) << "length " << c.length;
    auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
    if (c.header_written) {
      EXPECT_EQ(info->Type, static_cast<ULONG>(REG_BINARY));
      EXPECT_EQ(info->DataLength, sizeof data);
    } else {
      EXPECT_EQ(buffer[0], 0xEE);
    }
    // At length 16 only four of the five data bytes could fit. The fifth keeps its 0xEE fill, so
    // the comparison must fail there as well.
    EXPECT_EQ(c.data_written, std::memcmp(info->Data, data, sizeof data) == 0) << "length " << c.length;
  }
  UNICODE_STRING missing = text(u"ForcePatch");
  ULONG result = 0;
  // A missing value is reported as not found even with no buffer, so a caller asking for the size
  // can tell it from a value that needs more room.
  EXPECT_EQ(ZwQueryValueKey(key, &missing, KeyValuePartialInformation, nullptr, 0, &result),
            STATUS_OBJECT_NAME_NOT_FOUND);
  ZwClose(key);

  // The key is reopened with read access only: the write that worked through the first handle must
  // now be refused, since rights belong to the handle.
  ASSERT_EQ(open_key(u"\\Registry\\Machine\\Software", &key, KEY_READ), STATUS_SUCCESS);
  EXPECT_EQ(ZwSetValueKey(key, &name, 0, REG_BINARY, const_cast<UCHAR*>(data), 1), STATUS_ACCESS_DENIED);
  ZwClose(key);
}

TEST(PreloadTest, AFixturePreloadsInstallerValuesBeforeBoot) {
  const std::string camera_key = "\\Registry\\Machine\\Software\\Ormaven\\USB Camera (QDC518)";
  // The preload callback writes straight into the store, and the test then reads the value through
  // the kernel's calls. This shows that both work on the same data.
  TestMachine machine({.devices = 0, .preload = [&camera_key](Store& store) {
                         uint32_t fpga = 2;
                         store.create_key(camera_key, true);
                         store.set_value(camera_key, "FPGA", platform::registry::kTypeDword, &fpga, 4);
                       }});
  HANDLE key = nullptr;
  ASSERT_EQ(open_key(u"\\Registry\\Machine\\Software\\Ormaven\\USB Camera (QDC518)", &key), STATUS_SUCCESS);
  UNICODE_STRING name = text(u"FPGA");
  // Sixteen bytes are just enough for the 12-byte header and the DWORD.
  alignas(4) UCHAR buffer[16];
  ULONG length = 0;
  ASSERT_EQ(ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof buffer, &length), STATUS_SUCCESS);
  auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
  EXPECT_EQ(info->Type, static_cast<ULONG>(REG_DWORD));
  // The DWORD is stored in little-endian order, so the value 2 sits in its first byte.
  EXPECT_EQ(info->Data[0], 2);
  ZwClose(key);
}

TEST_F(KernelRegistryTest, RegistryCallsAreForPassiveLevelOnly) {
  // The threadsafe style runs the test binary again for the death check instead of only forking,
  // which matters when other threads are running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The raised IRQL stays in the dying child, so this process needs no KeLowerIrql. The child's
  // error output must name ZwOpenKey for the test to pass.
  EXPECT_DEATH(
      {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        HANDLE key = nullptr;
        open_key(u"\\Registry\\Machine", &key);
      },
      "ZwOpenKey");
}

TEST(DeviceRegistryKeyTest, OneKeyPerInstanceThatSurvivesAReplug) {
  TestMachine machine({.devices = 0, .driver = "PnpProbe.sys"});
  auto& bus = machine.bus();
  ASSERT_EQ(bus.plug(1), STATUS_SUCCESS);
  ASSERT_EQ(bus.plug(2), STATUS_SUCCESS);
  UNICODE_STRING name = text(u"Patching Status");
  // An ASSERT in here leaves only the lambda, not the test, but still marks the test as failed.
  auto write = [&name](PDEVICE_OBJECT pdo, UCHAR value) {
    HANDLE key = nullptr;
    ASSERT_EQ(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DRIVER, KEY_ALL_ACCESS, &key), STATUS_SUCCESS);
    ASSERT_EQ(ZwSetValueKey(key, &name, 0, REG_BINARY, &value, 1), STATUS_SUCCESS);
    ZwClose(key);
  };
  // Returns the stored byte (0 to 255), or -1 when the value is missing, which no stored byte can
  // be mistaken for.
  auto read = [&name](PDEVICE_OBJECT pdo) -> int {
    HANDLE key = nullptr;
    EXPECT_EQ(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DRIVER, KEY_ALL_ACCESS, &key), STATUS_SUCCESS);
    alignas(4) UCHAR buffer[16];
    ULONG length = 0;
    NTSTATUS status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof buffer, &length);
    ZwClose(key);
    return NT_SUCCESS(status) ? reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer)->Data[0] : -1;
  };
  write(bus.pdo(1), 0x5A);
  EXPECT_EQ(read(bus.pdo(2)), -1) << "another port is another instance";
  bus.unplug(1);
  // The removal has to be finished before the same port is plugged again, so that the value is
  // read through a new instance of the device.
  platform::pnp::wait_idle();
  ASSERT_EQ(bus.plug(1), STATUS_SUCCESS);
  EXPECT_EQ(read(bus.pdo(1)), 0x5A) << "the same port gives the same instance key";
  HANDLE key = nullptr;
  // The address of a local variable stands in for a device object, so the call has to recognise
  // that it is not a known PDO.
  EXPECT_EQ(IoOpenDeviceRegistryKey(reinterpret_cast<PDEVICE_OBJECT>(&key), PLUGPLAY_REGKEY_DRIVER, KEY_ALL_ACCESS,
                                    &key),
            STATUS_INVALID_DEVICE_REQUEST)
      << "not a PDO the PnP manager knows";
}

}  // namespace
