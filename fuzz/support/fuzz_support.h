// Helpers every fuzz target shares: a reader that takes the fields of a target's input from the front, one at a
// time (so seeds can be written field by field), the one-time platform set-up, and the check that ends the run
// with the input saved when a rule of the code under test does not hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace fuzz {

// Fields from the front of the input; past the end every field reads as zero and every span as empty.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  size_t left() const { return size_ - at_; }
  bool empty() const { return at_ >= size_; }

  uint8_t u8() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t u16() {  // little-endian
    const uint16_t lo = u8();
    return static_cast<uint16_t>(lo | (u8() << 8));
  }
  uint32_t u32() {
    const uint32_t lo = u16();
    return lo | (static_cast<uint32_t>(u16()) << 16);
  }
  // Up to `count` bytes (fewer at the end of the input).
  std::vector<uint8_t> bytes(size_t count) {
    const size_t n = count < left() ? count : left();
    std::vector<uint8_t> out(data_ + at_, data_ + at_ + n);
    at_ += n;
    return out;
  }
  // A section: a 16-bit length, then that many bytes.
  std::vector<uint8_t> section() { return bytes(u16()); }
  // Everything not read yet.
  std::vector<uint8_t> rest() { return bytes(left()); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// Runs the platform on virtual time (waits of the code under test cost no real time) and makes the calling
// thread one of the machine's. Idempotent; call it from the first iteration.
void UseVirtualClock();

// Ends the run as a crash (the input is saved) with a message naming the rule that did not hold.
[[noreturn]] void Fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

#define FUZZ_CHECK(condition, ...)            \
  do {                                        \
    if (!(condition)) ::fuzz::Fail(__VA_ARGS__); \
  } while (0)

// A heap copy of exactly `size` bytes, so that a read or write past the end is a sanitizer report.
inline std::vector<uint8_t> ExactCopy(const uint8_t* data, size_t size) { return {data, data + size}; }

}  // namespace fuzz
