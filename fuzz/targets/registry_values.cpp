// Values in the registry as any other program may have left them, read by the driver's registry access: a
// 32-bit value of any type and length, and a binary value of any length into a buffer of any size.
//
// Input: u8 value type, u16 reader's buffer size, then the value's bytes.
#include <ntkernel.h>
#include <platform/machine.h>
#include <platform/pool.h>
#include <platform/registry_store.h>

#include <cstring>
#include <memory>

#include "fuzz_support.h"
#include "registry.h"

namespace {

constexpr char kKeyPath[] = "\\Registry\\Machine\\Software\\QDC518Fuzz";
constexpr char16_t kKeyPathWide[] = u"\\Registry\\Machine\\Software\\QDC518Fuzz";
constexpr char16_t kValueName[] = u"Value";

// One machine (without devices) for its registry, for the whole run.
struct Bench {
  std::unique_ptr<platform::machine::TestMachine> machine;
  std::shared_ptr<platform::registry::Store> store;
  Bench() {
    platform::machine::TestMachine::Options options;
    options.devices = 0;
    options.driver = "";
    machine = std::make_unique<platform::machine::TestMachine>(options);
    store = platform::registry::machine_store();
    FUZZ_CHECK(store->create_key(kKeyPath, true) == platform::registry::Result::Ok, "no key for the values");
  }
};

Bench& TheBench() {
  static Bench bench;
  return bench;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bench& bench = TheBench();
  fuzz::Reader in(data, size);
  const uint32_t type = in.u8();
  const uint16_t room = in.u16();
  const std::vector<uint8_t> value = in.rest();
  FUZZ_CHECK(bench.store->set_value(kKeyPath, "Value", type, value.data(), value.size()) ==
                 platform::registry::Result::Ok,
             "the value could not be stored");
  const uint32_t blocksBefore = platform::pool::outstanding(REGISTRY_POOL_TAG).blocks;

  ULONG number = 0xA5A5A5A5;
  FUZZ_CHECK(Registry_Read(kKeyPathWide, kValueName, &number) == STATUS_SUCCESS, "a present key did not read");
  ULONG expected = 0;
  if (value.size() == sizeof(ULONG)) std::memcpy(&expected, value.data(), sizeof expected);
  FUZZ_CHECK(number == expected, "a %u-byte value read as %#lx", unsigned(value.size()),
             static_cast<unsigned long>(number));

  // The reader's buffer is exactly the size it announces. A value that fits is copied; a longer one counts as
  // read and leaves the buffer as it was.
  auto buffer = std::make_unique<uint8_t[]>(room ? room : 1);
  std::memset(buffer.get(), 0xEE, room ? room : 1);
  ULONG read = 0xA5A5A5A5;
  const NTSTATUS status = Registry_Binary_Read(kKeyPathWide, kValueName, buffer.get(), room, &read);
  FUZZ_CHECK(status == STATUS_SUCCESS, "a present value did not read: %#lx", static_cast<unsigned long>(status));
  if (value.size() <= room) {
    FUZZ_CHECK(read == value.size() && (read == 0 || std::memcmp(buffer.get(), value.data(), read) == 0),
               "a %u-byte value read as %lu bytes into %u", unsigned(value.size()), static_cast<unsigned long>(read),
               unsigned(room));
  } else {
    FUZZ_CHECK(read == 0, "a %u-byte value longer than %u bytes read as %lu", unsigned(value.size()), unsigned(room),
               static_cast<unsigned long>(read));
    for (uint16_t i = 0; i < room; ++i) FUZZ_CHECK(buffer[i] == 0xEE, "a value too long for the buffer was copied");
  }
  FUZZ_CHECK(platform::pool::outstanding(REGISTRY_POOL_TAG).blocks == blocksBefore, "registry access left blocks");
  return 0;
}
