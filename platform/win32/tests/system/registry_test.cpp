// The user-mode registry: key creation with parents, the query size rules, and one store shared with kernel
// mode (DWORD and string values written on one side are read on the other).
#include <gtest/gtest.h>

#include <win32.h>

#include <ntkernel.h>
#include <platform/machine.h>

#include <cstring>

namespace {

using platform::machine::TestMachine;

// Fixture with a machine that has no devices. Each test gets a new one, and the first test relies
// on starting without the vendor's keys.
class RegistryTest : public ::testing::Test {
 protected:
  TestMachine machine_{TestMachine::Options{.devices = 0}};
};

TEST_F(RegistryTest, CreateMakesParentsAndOpenFindsThemInAnyCase) {
  HKEY key = nullptr;
  // Nothing has created the key yet, and opening must not create it.
  EXPECT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "Software\\Ormaven\\USB Camera (QDC518)\\Devices", 0, KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);
  DWORD disposition = 0;
  // Three levels are missing below Software, and one call makes them all.
  ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, "Software\\Ormaven\\USB Camera (QDC518)\\Devices", 0, nullptr, 0,
                           KEY_ALL_ACCESS, nullptr, &key, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  // A handle is good for one close; the second is refused and does no harm.
  EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
  // Opens a key that was only made as a parent, spelled in another case than at its creation.
  ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "software\\ORMAVEN", 0, KEY_READ, &key), ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Software\\Ormaven", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND)
      << "the user's keys are not the machine's";
}

TEST_F(RegistryTest, QueryGivesTypeAndSizeAndRefusesShortBuffers) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, "Software\\Q", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  // 27 characters and the NUL, so sizeof gives 28, and that is the size the queries must report.
  const char path[] = "\\\\?\\usb#vid_0000&pid_0518#1";
  ASSERT_EQ(RegSetValueEx(key, "1", 0, REG_SZ, reinterpret_cast<const BYTE*>(path), sizeof path), ERROR_SUCCESS);
  DWORD type = 0, size = 0;
  // Without a data buffer the query succeeds and only fills in type and size; ERROR_MORE_DATA is
  // kept for a buffer that is given but too short.
  EXPECT_EQ(RegQueryValueEx(key, "1", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(size, sizeof path) << "a string counts its NUL";
  char small[8];
  // The size goes both ways: the buffer's room on entry, the value's size on return. It goes in as
  // 8 and comes back as 28, so it must be set again before each query.
  size = sizeof small;
  EXPECT_EQ(RegQueryValueEx(key, "1", nullptr, &type, reinterpret_cast<BYTE*>(small), &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, sizeof path);
  char buffer[260];
  size = sizeof buffer;
  EXPECT_EQ(RegQueryValueEx(key, "1", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size), ERROR_SUCCESS);
  EXPECT_STREQ(buffer, path);
  EXPECT_EQ(RegQueryValueEx(key, "2", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size), ERROR_FILE_NOT_FOUND);
  RegCloseKey(key);

  // Opened again for reading only: the right to write belongs to the handle, not to the key, so
  // the same key now refuses the value.
  ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "Software\\Q", 0, KEY_READ, &key), ERROR_SUCCESS);
  DWORD one = 1;
  EXPECT_EQ(RegSetValueEx(key, "x", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4), ERROR_ACCESS_DENIED);
  RegCloseKey(key);
}

UNICODE_STRING text(const char16_t* s) {
  // The result only points to the characters and copies none, so `s` must outlive it. The callers
  // pass literals, which do.
  UNICODE_STRING u;
  RtlInitUnicodeString(&u, s);
  return u;
}

TEST_F(RegistryTest, KernelAndUserModeShareOneStore) {
  HKEY user = nullptr;
  // User mode makes the key first, because ZwOpenKey below opens existing keys and creates none.
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Software\\Ormaven\\USB Camera (QDC518)\\CameraChange", 0, nullptr, 0,
                           KEY_ALL_ACCESS, nullptr, &user, nullptr),
            ERROR_SUCCESS);
  // The kernel writes the counter, user mode reads it.
  UNICODE_STRING path = text(u"\\Registry\\Machine\\Software\\Ormaven\\USB Camera (QDC518)\\CameraChange");
  // \Registry\Machine is the kernel's name for HKEY_LOCAL_MACHINE, so both handles lead to one
  // key.
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  HANDLE kernel = nullptr;
  ASSERT_EQ(ZwOpenKey(&kernel, KEY_ALL_ACCESS, &attributes), STATUS_SUCCESS);
  UNICODE_STRING name = text(u"CameraChange");
  ULONG count = 3;
  ASSERT_EQ(ZwSetValueKey(kernel, &name, 0, REG_DWORD, &count, sizeof count), STATUS_SUCCESS);
  DWORD got = 0, size = sizeof got, type = 0;
  // Asks in another case than the kernel wrote, so value names must ignore case as key names do.
  EXPECT_EQ(RegQueryValueEx(user, "cameraCHANGE", nullptr, &type, reinterpret_cast<BYTE*>(&got), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(got, 3u);
  // User mode writes a string, the kernel reads it as the platform stores strings: UTF-16.
  ASSERT_EQ(RegSetValueEx(user, "Name", 0, REG_SZ, reinterpret_cast<const BYTE*>("Cam"), 4), ERROR_SUCCESS);
  UNICODE_STRING value = text(u"Name");
  // Aligned because it is read as a record of ULONG fields. The 12 bytes before the data and 8
  // bytes of string make 20 of the 32.
  alignas(4) UCHAR buffer[32];
  ULONG length = 0;
  ASSERT_EQ(ZwQueryValueKey(kernel, &value, KeyValuePartialInformation, buffer, sizeof buffer, &length),
            STATUS_SUCCESS);
  auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
  // Four ANSI bytes went in, \"Cam\" and its NUL; as UTF-16 they are 4 x 2 = 8.
  EXPECT_EQ(info->DataLength, 8u);
  EXPECT_EQ(std::memcmp(info->Data, u"Cam", 8), 0);
  // Both kinds of handle live in the one table: either close call closes either.
  EXPECT_EQ(ZwClose(user), STATUS_SUCCESS);
  EXPECT_TRUE(CloseHandle(kernel));
}

}  // namespace
