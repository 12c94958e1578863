// The installed video codecs: a table of compressed formats and the modes a codec handles them in.
#include <vfw/compressors.h>

#include <cstring>
#include <map>
#include <mutex>
#include <set>

namespace {

struct CodecTable {
  std::mutex lock;
  std::map<DWORD, unsigned> installed;  // compression -> mode mask
  std::set<ULONG_PTR> open;
  // Moves up by 4 with each codec found (0x7000, then 0x7004), closed or not, so a stale handle
  // does not match a newer one.
  ULONG_PTR nextHandle = 0x7000;
};

CodecTable& Table() {
  static CodecTable table;
  return table;
}

constexpr size_t kCompressionOffset = 16;  // in a bitmap header

}  // namespace

extern "C" PLATFORM_API HIC WINAPI ICLocate(DWORD type, DWORD /*handler*/, LPVOID inputFormat, LPVOID /*outputFormat*/,
                                           WORD mode) {
  if (type != ICTYPE_VIDEO || inputFormat == nullptr || (mode != ICMODE_COMPRESS && mode != ICMODE_DECOMPRESS)) {
    return nullptr;
  }
  DWORD compression;
  // Copied bytewise, as the header need not be aligned; the caller must supply at least 20 bytes.
  std::memcpy(&compression, static_cast<const BYTE*>(inputFormat) + kCompressionOffset, sizeof compression);
  CodecTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  auto it = table.installed.find(compression);
  // Decompress is mode 2, so bit 4; a codec installed with kCompress alone (mask 2) fails the
  // test.
  if (it == table.installed.end() || (it->second & (1u << mode)) == 0) return nullptr;
  const ULONG_PTR handle = table.nextHandle;
  table.nextHandle += 4;
  table.open.insert(handle);
  return reinterpret_cast<HIC>(handle);
}

extern "C" PLATFORM_API LRESULT WINAPI ICClose(HIC codec) {
  CodecTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  // A null, unknown or already closed handle erases nothing and gives -1.
  return table.open.erase(reinterpret_cast<ULONG_PTR>(codec)) == 1 ? 0 : -1;
}

namespace vfw::codecs {

PLATFORM_API void Install(DWORD compression, unsigned modeMask) {
  CodecTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  // Replaces an earlier mask instead of adding to it: both modes need one call with both bits.
  table.installed[compression] = modeMask;
}

PLATFORM_API void RemoveAll() {
  CodecTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  // Open handles stay in the table, so OpenCount still reports them until ICClose.
  table.installed.clear();
}

PLATFORM_API unsigned OpenCount() {
  CodecTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  return static_cast<unsigned>(table.open.size());
}

}  // namespace vfw::codecs
