// The user-mode registry: key creation with parents, the query size rules, and one store shared with kernel
// mode (DWORD and string values written on one side are read on the other).
#include <gtest/gtest.h>

#include <win32.h>

#include <ntkernel.h>
#include <platform/machine.h>

#include <cstdlib>
#include <cstring>

namespace {

using platform::machine::TestMachine;

// Exercises the registry through the Win32 calls, the kernel's Zw calls and, in one place, the
// store itself, to show that all three meet in the same keys. Keys a test relies on are created in
// that test, and several checks depend on a key still being absent. Watch pairs a key with an
// event for the notification tests, while set_dword makes a complete write with a handle of its
// own, so the change reaches the watcher through another handle. Kernel access goes through
// open_in_kernel, which needs the key to exist already.
class RegistryTest : public ::testing::Test {
 protected:
  TestMachine machine_{TestMachine::Options{.devices = 0}};
};

TEST_F(RegistryTest, CreateMakesParentsAndOpenFindsThemInAnyCase) {
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "Software\\Ormaven\\USB Camera (QDC518)\\Devices", 0, KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);
  DWORD disposition = 0;
  ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, "Software\\Ormaven\\USB Camera (QDC518)\\Devices", 0, nullptr, 0,
                           KEY_ALL_ACCESS, nullptr, &key, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
  // This key was not created by name: it came into being as a parent of Devices, and is found here
  // although the case differs.
  ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "software\\ORMAVEN", 0, KEY_READ, &key), ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Software\\Ormaven", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND)
      << "the user's keys are not the machine's";
}

TEST_F(RegistryTest, QueryGivesTypeAndSizeAndRefusesShortBuffers) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, "Software\\Q", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const char path[] = "\\\\?\\usb#vid_0000&pid_0518#1";
  ASSERT_EQ(RegSetValueEx(key, "1", 0, REG_SZ, reinterpret_cast<const BYTE*>(path), sizeof path), ERROR_SUCCESS);
  DWORD type = 0, size = 0;
  // Without a data buffer the query succeeds and just reports type and size. The path has 27
  // characters, so the size is 28 with its NUL.
  EXPECT_EQ(RegQueryValueEx(key, "1", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(size, sizeof path) << "a string counts its NUL";
  char small[8];
  // The size is both input and output, so it has to be set to the buffer's capacity before each
  // query that passes a buffer. Here 8 goes in and 28 comes back along with ERROR_MORE_DATA.
  size = sizeof small;
  EXPECT_EQ(RegQueryValueEx(key, "1", nullptr, &type, reinterpret_cast<BYTE*>(small), &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, sizeof path);
  char buffer[260];
  size = sizeof buffer;
  EXPECT_EQ(RegQueryValueEx(key, "1", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size), ERROR_SUCCESS);
  EXPECT_STREQ(buffer, path);
  EXPECT_EQ(RegQueryValueEx(key, "2", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size), ERROR_FILE_NOT_FOUND);
  RegCloseKey(key);

  ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "Software\\Q", 0, KEY_READ, &key), ERROR_SUCCESS);
  DWORD one = 1;
  // The right to write belongs to the handle, not the key: the same key took a value above through
  // a handle opened with KEY_ALL_ACCESS.
  EXPECT_EQ(RegSetValueEx(key, "x", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4), ERROR_ACCESS_DENIED);
  RegCloseKey(key);
}

// The result points into s and copies nothing, so s must outlive it. The string literals and the
// constexpr path passed here do.
UNICODE_STRING text(const char16_t* s) {
  UNICODE_STRING u;
  RtlInitUnicodeString(&u, s);
  return u;
}

// A kernel-mode handle to a key, as the driver opens one.
HANDLE open_in_kernel(const char16_t* key_path) {
  UNICODE_STRING path = text(key_path);
  OBJECT_ATTRIBUTES attributes;
  // The attributes keep a pointer to path, which is why both are locals that live until ZwOpenKey
  // has returned.
  InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  HANDLE key = nullptr;
  // Opens without creating. On failure the handle stays null, so callers assert on it before going
  // on.
  EXPECT_EQ(ZwOpenKey(&key, KEY_ALL_ACCESS, &attributes), STATUS_SUCCESS);
  return key;
}

// The kernel's full name for the key that user mode reaches as HKEY_LOCAL_MACHINE plus kChangeKey.
constexpr char16_t kKernelChangeKey[] = u"\\Registry\\Machine\\Software\\Ormaven\\USB Camera (QDC518)\\CameraChange";

TEST_F(RegistryTest, KernelAndUserModeShareOneStore) {
  HKEY user = nullptr;
  // Has to come before open_in_kernel, which cannot create the key.
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Software\\Ormaven\\USB Camera (QDC518)\\CameraChange", 0, nullptr, 0,
                           KEY_ALL_ACCESS, nullptr, &user, nullptr),
            ERROR_SUCCESS);
  // The kernel writes the counter, user mode reads it.
  HANDLE kernel = open_in_kernel(kKernelChangeKey);
  ASSERT_NE(kernel, nullptr);
  UNICODE_STRING name = text(u"CameraChange");
  ULONG count = 3;
  ASSERT_EQ(ZwSetValueKey(kernel, &name, 0, REG_DWORD, &count, sizeof count), STATUS_SUCCESS);
  DWORD got = 0, size = sizeof got, type = 0;
  // The name differs in case from the one the kernel wrote, so value names are matched without
  // regard to case too.
  EXPECT_EQ(RegQueryValueEx(user, "cameraCHANGE", nullptr, &type, reinterpret_cast<BYTE*>(&got), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(got, 3u);
  // User mode writes a string, the kernel reads it as the platform stores strings: UTF-16.
  ASSERT_EQ(RegSetValueEx(user, "Name", 0, REG_SZ, reinterpret_cast<const BYTE*>("Cam"), 4), ERROR_SUCCESS);
  UNICODE_STRING value = text(u"Name");
  // Aligned for the ULONG fields of the structure laid over it. They take 12 bytes and the
  // converted string 8, so 32 is enough.
  alignas(4) UCHAR buffer[32];
  ULONG length = 0;
  ASSERT_EQ(ZwQueryValueKey(kernel, &value, KeyValuePartialInformation, buffer, sizeof buffer, &length),
            STATUS_SUCCESS);
  auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
  // The 4 bytes written, "Cam" and its NUL, become 4 UTF-16 units of 2 bytes each. The comparison
  // below covers the terminator as well.
  EXPECT_EQ(info->DataLength, 8u);
  EXPECT_EQ(std::memcmp(info->Data, u"Cam", 8), 0);
  // Both kinds of handle live in the one table: either close call closes either.
  EXPECT_EQ(ZwClose(user), STATUS_SUCCESS);
  EXPECT_TRUE(CloseHandle(kernel));
}

// A key of the camera's and an armed one-shot notification on it.
struct Watch {
  HKEY key = nullptr;
  // Manual reset, so fired() can be asked repeatedly without clearing the answer. As a member
  // initialiser it is ready before the constructor body calls arm().
  HANDLE event = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  explicit Watch(const char* path) {
    EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_READ, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    arm();
  }
  ~Watch() {
    // The key is closed before the event because closing a key with an armed request sets that
    // event. The check on null lets a test close the key itself.
    if (key) RegCloseKey(key);
    CloseHandle(event);
  }
  void arm() {
    // Cleared before the request is made: clearing afterwards could wipe out a change that arrived
    // in between.
    ResetEvent(event);
    EXPECT_EQ(RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, event, TRUE), ERROR_SUCCESS);
  }
  bool fired() { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }
};

constexpr char kCameraKey[] = "Software\\Ormaven\\USB Camera (QDC518)";
constexpr char kChangeKey[] = "Software\\Ormaven\\USB Camera (QDC518)\\CameraChange";

// Creates the key when it is missing, and returns the first error, whether it came from opening
// the key or from writing the value.
LONG set_dword(HKEY root, const char* path, const char* name, DWORD value) {
  HKEY key = nullptr;
  LONG e = RegCreateKeyEx(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (e != ERROR_SUCCESS) return e;
  e = RegSetValueEx(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  RegCloseKey(key);
  return e;
}

TEST_F(RegistryTest, ANotificationFiresOnceForAValueOfItsOwnKey) {
  Watch camera(kCameraKey);
  Watch change(kChangeKey);
  // Setting up the second watch has just created a subkey below this key, and that does not count
  // as a change of its values.
  EXPECT_FALSE(camera.fired());

  EXPECT_EQ(set_dword(HKEY_LOCAL_MACHINE, kChangeKey, "CameraChange", 1), ERROR_SUCCESS);
  EXPECT_TRUE(change.fired());
  EXPECT_FALSE(camera.fired()) << "a value of a subkey is not the key's own";
  EXPECT_EQ(set_dword(HKEY_LOCAL_MACHINE, kCameraKey, "CameraWokeSystem", 1), ERROR_SUCCESS);
  EXPECT_TRUE(camera.fired()) << "a value that appears is a change";

  // Clears the event without a new request, unlike arm(), so the next write has nothing left to
  // fire.
  ResetEvent(change.event);
  EXPECT_EQ(set_dword(HKEY_LOCAL_MACHINE, kChangeKey, "CameraChange", 2), ERROR_SUCCESS);
  EXPECT_FALSE(change.fired()) << "one-shot: not armed again";
  change.arm();
  // The driver's own write of the counter, through the kernel's registry calls.
  HANDLE kernel = open_in_kernel(kKernelChangeKey);
  ASSERT_NE(kernel, nullptr);
  UNICODE_STRING name = text(u"CameraChange");
  ULONG count = 3;
  ASSERT_EQ(ZwSetValueKey(kernel, &name, 0, REG_DWORD, &count, sizeof count), STATUS_SUCCESS);
  ZwClose(kernel);
  EXPECT_TRUE(change.fired()) << "a kernel write";

  // The earlier request was used up by the CameraWokeSystem write, so closing the key needs a
  // fresh one to end.
  camera.arm();
  EXPECT_EQ(RegCloseKey(camera.key), ERROR_SUCCESS);
  // Keeps the destructor from closing the same handle a second time.
  camera.key = nullptr;
  EXPECT_TRUE(camera.fired()) << "closing the key ends the request by firing it";

  EXPECT_EQ(RegNotifyChangeKeyValue(change.key, TRUE, REG_NOTIFY_CHANGE_LAST_SET, change.event, TRUE),
            ERROR_INVALID_PARAMETER)
      << "subtrees are not watched";
  // An asynchronous request without an event is refused, as there would be nothing to signal.
  EXPECT_EQ(RegNotifyChangeKeyValue(change.key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, nullptr, TRUE),
            ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryTest, CurrentUserIsTheNamedUsersKeyAndMachineWritesCanBeRefused) {
  // While this variable is set, HKEY_CURRENT_USER leads to the key of the user it names. The write
  // must happen before it is unset.
  setenv("QDC_USER_NAME", "alice", 1);
  EXPECT_EQ(set_dword(HKEY_CURRENT_USER, "Software\\Ormaven\\USB Camera (QDC518)\\Devices", "Count", 2),
            ERROR_SUCCESS);
  unsetenv("QDC_USER_NAME");
  // Asks the store by full path, since HKEY_CURRENT_USER no longer leads to that user.
  EXPECT_TRUE(platform::registry::machine_store()->key_exists(
      "\\Registry\\User\\alice\\Software\\Ormaven\\USB Camera (QDC518)\\Devices"));
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "Software\\Ormaven", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND)
      << "another user's keys";

  EXPECT_EQ(set_dword(HKEY_LOCAL_MACHINE, kCameraKey, "Language", 1), ERROR_SUCCESS);
  platform::win32::deny_machine_registry_writes(true);
  EXPECT_EQ(set_dword(HKEY_LOCAL_MACHINE, kCameraKey, "Language", 2), ERROR_ACCESS_DENIED);
  // Creating a new machine key counts as a write even when the handle asks for KEY_READ alone.
  EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Software\\New", 0, nullptr, 0, KEY_READ, nullptr, &key, nullptr),
            ERROR_ACCESS_DENIED);
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, kCameraKey, 0, KEY_READ, &key), ERROR_SUCCESS) << "reading stays";
  DWORD value = 0, size = sizeof value;
  EXPECT_EQ(RegQueryValueEx(key, "Language", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
            ERROR_SUCCESS);
  // Still the value from before the denial, so the refused write of 2 changed nothing.
  EXPECT_EQ(value, 1u);
  EXPECT_EQ(RegDeleteValue(key, "Language"), ERROR_ACCESS_DENIED);
  RegCloseKey(key);
  EXPECT_EQ(set_dword(HKEY_CURRENT_USER, kCameraKey, "Language", 2), ERROR_SUCCESS) << "the user's own keys";
  platform::win32::deny_machine_registry_writes(false);
  // The same write that was refused above now passes, so the denial is a switch and leaves no
  // lasting mark on the key.
  EXPECT_EQ(set_dword(HKEY_LOCAL_MACHINE, kCameraKey, "Language", 2), ERROR_SUCCESS);
}

}  // namespace
