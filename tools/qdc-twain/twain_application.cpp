// The scripted TWAIN application's session: source manager, source, negotiation, message loop and transfers.
#include "twain_application.h"

#include <gui.h>
#include <gui/testing.h>
#include <win32/global_memory.h>
#include <win32/loader.h>
#include <win32/paths.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace twainapp {
namespace {

// Plays a scripted TWAIN application: Run builds a Session that opens the source manager and a
// source, negotiates, enables the source, pumps messages and closes everything, returning counts
// of pictures and failures. The session's triplets go through Session::Call, which shares one
// entry point and the two identities and logs the outcome. Loop offers each window message to the
// source, and a transfer-ready answer starts TransferBatch, which fetches pictures by the
// mechanism Negotiate read back. Flags record which steps succeeded, so that Close undoes just
// those. The tables translate codes into names for the log, and capability names into ids.
struct Named {
  TW_UINT16 value;
  const char* name;
};

// CapabilityId searches this table too, so a capability missing here can still be given on the
// command line, but by number.
constexpr Named kCapabilities[] = {
    {CAP_XFERCOUNT, "CAP_XFERCOUNT"},         {ICAP_COMPRESSION, "ICAP_COMPRESSION"},
    {ICAP_PIXELTYPE, "ICAP_PIXELTYPE"},       {ICAP_UNITS, "ICAP_UNITS"},
    {ICAP_XFERMECH, "ICAP_XFERMECH"},         {CAP_SUPPORTEDCAPS, "CAP_SUPPORTEDCAPS"},
    {ICAP_BRIGHTNESS, "ICAP_BRIGHTNESS"},     {ICAP_CONTRAST, "ICAP_CONTRAST"},
    {ICAP_IMAGEFILEFORMAT, "ICAP_IMAGEFILEFORMAT"}, {ICAP_PHYSICALWIDTH, "ICAP_PHYSICALWIDTH"},
    {ICAP_PHYSICALHEIGHT, "ICAP_PHYSICALHEIGHT"}, {ICAP_XRESOLUTION, "ICAP_XRESOLUTION"},
    {ICAP_YRESOLUTION, "ICAP_YRESOLUTION"},   {ICAP_PIXELFLAVOR, "ICAP_PIXELFLAVOR"},
    {ICAP_XSCALING, "ICAP_XSCALING"},         {ICAP_YSCALING, "ICAP_YSCALING"},
    {ICAP_BITDEPTH, "ICAP_BITDEPTH"}};

constexpr Named kReturnCodes[] = {{TWRC_SUCCESS, "TWRC_SUCCESS"},   {TWRC_FAILURE, "TWRC_FAILURE"},
                                  {TWRC_CHECKSTATUS, "TWRC_CHECKSTATUS"}, {TWRC_CANCEL, "TWRC_CANCEL"},
                                  {TWRC_DSEVENT, "TWRC_DSEVENT"},   {TWRC_NOTDSEVENT, "TWRC_NOTDSEVENT"},
                                  {TWRC_XFERDONE, "TWRC_XFERDONE"}, {TWRC_ENDOFLIST, "TWRC_ENDOFLIST"}};

constexpr Named kConditionCodes[] = {
    {TWCC_SUCCESS, "TWCC_SUCCESS"},         {TWCC_BUMMER, "TWCC_BUMMER"},
    {TWCC_LOWMEMORY, "TWCC_LOWMEMORY"},     {TWCC_NODS, "TWCC_NODS"},
    {TWCC_MAXCONNECTIONS, "TWCC_MAXCONNECTIONS"}, {TWCC_OPERATIONERROR, "TWCC_OPERATIONERROR"},
    {TWCC_BADCAP, "TWCC_BADCAP"},           {TWCC_BADPROTOCOL, "TWCC_BADPROTOCOL"},
    {TWCC_BADVALUE, "TWCC_BADVALUE"},       {TWCC_SEQERROR, "TWCC_SEQERROR"},
    {TWCC_BADDEST, "TWCC_BADDEST"}};

// A value the table lacks comes back as four hex digits, so 12 gives "0x000C" and the log still
// shows the code.
std::string NameOf(const Named* table, size_t count, TW_UINT16 value) {
  for (size_t i = 0; i < count; ++i) {
    if (table[i].value == value) return table[i].name;
  }
  char text[16];
  std::snprintf(text, sizeof text, "0x%04X", value);
  return text;
}
// Deduces the table's length from its type, so adding a row needs no count to be updated.
template <size_t N>
std::string NameOf(const Named (&table)[N], TW_UINT16 value) {
  return NameOf(table, N, value);
}

constexpr UINT kFileFormatBmp = TWFF_BMP;

// Serves one session: the flags and counters are not reset, so a second run needs a new object.
class Session {
 public:
  explicit Session(const Options& options) : options_(options) {}

  Result Run();

 private:
  // One triplet, printed with its return code and, when it failed, the condition code.
  TW_UINT16 Call(bool toSource, const char* what, TW_UINT32 group, TW_UINT16 dat, TW_UINT16 message, TW_MEMREF data,
                 bool quiet = false) {
    // A null destination addresses the source manager; otherwise the triplet goes to the opened
    // source.
    const TW_UINT16 result = entry_(&application_, toSource ? &source_ : nullptr, group, dat, message, data);
    // Quiet calls are those repeated for each message or memory chunk. Their failures are still
    // printed.
    if (quiet && result != TWRC_FAILURE) return result;
    std::string line = std::string(what) + " -> " + NameOf(kReturnCodes, result);
    if (result == TWRC_FAILURE) {
      // Asked at once and of the same destination, because the condition code describes the latest
      // failure there. It goes straight to entry_ rather than through Call, so a failing status
      // query cannot recurse.
      TW_STATUS status{};
      entry_(&application_, toSource ? &source_ : nullptr, DG_CONTROL, DAT_STATUS, MSG_GET, &status);
      line += " (" + NameOf(kConditionCodes, status.ConditionCode) + ")";
    }
    std::printf("%s\n", line.c_str());
    return result;
  }

  bool OpenSourceManager();
  bool PickSource();
  void Negotiate();
  void PrintCapability(const std::string& name, const TW_CAPABILITY& capability);
  void TransferBatch();
  bool TransferOne(int number);
  bool NativeTransfer(const std::string& path);
  bool MemoryTransfer(const std::string& path);
  bool FileTransfer(const std::string& path);
  void Loop();
  void Close();

  // A reference, so the options must outlive the session.
  const Options& options_;
  Result result_;
  HMODULE manager_ = nullptr;
  DSMENTRYPROC entry_ = nullptr;
  HWND window_ = nullptr;
  TW_IDENTITY application_{};
  TW_IDENTITY source_{};
  // Each is set when its opening triplet returns TWRC_SUCCESS, and Close reads them to decide what
  // to undo.
  bool managerOpen_ = false, sourceOpen_ = false, enabled_ = false;
  // Stays at memory transfer when the source does not report its current mechanism.
  TW_UINT16 mechanism_ = TWSX_MEMORY;
  // Filled by TransferOne before each transfer; MemoryTransfer takes the picture's size and depth
  // from it.
  TW_IMAGEINFO info_{};
  // Counts rounds of TransferBatch, not pictures; Loop ends when it reaches options_.batches.
  int batchesDone_ = 0;
  bool closeRequested_ = false;
};

// The window needs no behaviour of its own: it is the parent handed to the source manager and to
// the source's user interface.
LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  return DefWindowProcA(window, message, wParam, lParam);
}

// Returns early at the step that fails and cleans up nothing itself; Close releases whatever was
// loaded or created by then.
bool Session::OpenSourceManager() {
  manager_ = LoadLibraryA("TWAIN_32");
  if (manager_ == nullptr) {
    std::printf("the source manager TWAIN_32 cannot be loaded\n");
    return false;
  }
  // GetProcAddress takes so small a pointer value as an ordinal, so this looks up export number 1
  // rather than a name.
  entry_ = reinterpret_cast<DSMENTRYPROC>(GetProcAddress(manager_, reinterpret_cast<LPCSTR>(1)));
  if (entry_ == nullptr) return false;
  WNDCLASSA windowClass{};
  windowClass.lpfnWndProc = WindowProc;
  windowClass.lpszClassName = "QdcTwainApplication";
  RegisterClassA(&windowClass);
  // Created before MSG_OPENDSM, which takes the address of this handle, and kept until after
  // MSG_CLOSEDSM.
  window_ = CreateWindowExA(0, "QdcTwainApplication", "TWAIN application", WS_OVERLAPPEDWINDOW, 0, 0, 320, 200,
                            nullptr, nullptr, nullptr, nullptr);
  application_.Version = TW_VERSION{1, 0, TWLG_USA, TWCY_USA, "1.0"};
  application_.ProtocolMajor = TWON_PROTOCOLMAJOR;
  application_.ProtocolMinor = TWON_PROTOCOLMINOR;
  application_.SupportedGroups = DG_CONTROL_AND_IMAGE;
  std::strcpy(application_.Manufacturer, "QDC test bench");
  std::strcpy(application_.ProductFamily, "TWAIN application");
  std::strcpy(application_.ProductName, "qdc-twain");
  managerOpen_ = Call(false, "DG_CONTROL DAT_PARENT MSG_OPENDSM", DG_CONTROL, DAT_PARENT, MSG_OPENDSM, &window_) ==
                 TWRC_SUCCESS;
  return managerOpen_;
}

// Walks the whole list even after a match, so the log shows every source the manager reports. The
// first match wins, and an empty options_.source matches the first source listed. Any result other
// than success, the end of the list included, stops the walk.
bool Session::PickSource() {
  TW_IDENTITY found{};
  TW_IDENTITY chosen{};
  bool any = false;
  for (TW_UINT16 message = MSG_GETFIRST;
       Call(false, message == MSG_GETFIRST ? "DG_CONTROL DAT_IDENTITY MSG_GETFIRST" : "DG_CONTROL DAT_IDENTITY MSG_GETNEXT",
            DG_CONTROL, DAT_IDENTITY, message, &found) == TWRC_SUCCESS;
       message = MSG_GETNEXT) {
    std::printf("  source \"%s\" by \"%s\", family \"%s\", version %u.%u \"%s\", protocol %u.%u\n", found.ProductName,
                found.Manufacturer, found.ProductFamily, unsigned{found.Version.MajorNum},
                unsigned{found.Version.MinorNum}, found.Version.Info, unsigned{found.ProtocolMajor},
                unsigned{found.ProtocolMinor});
    if (!any && (options_.source.empty() || options_.source == found.ProductName)) {
      chosen = found;
      any = true;
    }
  }
  if (!any) {
    std::printf("no such source\n");
    return false;
  }
  source_ = chosen;
  // Drops the id copied from the listing. The identity is passed by address, so the id the manager
  // assigns on opening lands in source_, which later triplets carry.
  source_.Id = 0;
  sourceOpen_ = Call(false, "DG_CONTROL DAT_IDENTITY MSG_OPENDS", DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &source_) ==
                TWRC_SUCCESS;
  return sourceOpen_;
}

std::string ItemText(TW_UINT16 itemType, TW_UINT32 item) {
  char text[32];
  switch (itemType) {
    case TWTY_FIX32: {
      // A TW_FIX32 seen as one 32-bit item has its signed whole part in the low half and its
      // unsigned fraction in the high half: 0x8000012C is 300 + 32768 / 65536, printed as
      // 300.5000.
      const double value = static_cast<TW_INT16>(item & 0xFFFF) + (item >> 16) / 65536.0;
      std::snprintf(text, sizeof text, "%.4f", value);
      break;
    }
    case TWTY_INT8: case TWTY_INT16: case TWTY_INT32:
      // A 16-bit item is narrowed first so that its sign survives: 0xFFFF prints as -1, not 65535.
      std::snprintf(text, sizeof text, "%d", static_cast<int>(itemType == TWTY_INT16 ? static_cast<TW_INT16>(item) : static_cast<TW_INT32>(item)));
      break;
    default:
      std::snprintf(text, sizeof text, "%u", item);
      break;
  }
  return text;
}

// Items are packed at their own size, so item 3 of a 16-bit list starts at byte 6. Copying into a
// zeroed value clears the upper bytes on a little-endian machine, and memcpy copes with lists that
// start at an unaligned offset.
TW_UINT32 ItemAt(const uint8_t* list, TW_UINT16 itemType, size_t index) {
  TW_UINT32 value = 0;
  const size_t size = (itemType == TWTY_INT16 || itemType == TWTY_UINT16 || itemType == TWTY_BOOL) ? 2
                      : (itemType == TWTY_INT8 || itemType == TWTY_UINT8)                          ? 1
                                                                                                    : 4;
  std::memcpy(&value, list + index * size, size);
  return value;
}

// Reads the container by byte offsets, as TWAIN packs the 32-bit fields directly behind the 16-bit
// item type. The handle stays the caller's to free; here it is only locked and unlocked.
void Session::PrintCapability(const std::string& name, const TW_CAPABILITY& capability) {
  const auto* bytes = static_cast<const uint8_t*>(GlobalLock(capability.hContainer));
  if (bytes == nullptr) return;
  TW_UINT16 itemType;
  std::memcpy(&itemType, bytes, 2);
  TW_UINT32 a = 0, b = 0, c = 0;
  // The meaning of this field depends on the container: the value itself for a single value, the
  // number of items for an enumeration or an array.
  std::memcpy(&a, bytes + 2, 4);
  switch (capability.ConType) {
    case TWON_ONEVALUE:
      std::printf("  %s = %s\n", name.c_str(), ItemText(itemType, a).c_str());
      break;
    case TWON_ENUMERATION:
      // An enumeration carries its current and default indexes before the items, which therefore
      // start at byte 14; an array has neither, so its items start at byte 6.
      std::memcpy(&b, bytes + 6, 4);
      std::memcpy(&c, bytes + 10, 4);
      std::printf("  %s: enumeration of %u, current %s (index %u), default %s (index %u)\n", name.c_str(), a,
                  ItemText(itemType, ItemAt(bytes + 14, itemType, b)).c_str(), b,
                  ItemText(itemType, ItemAt(bytes + 14, itemType, c)).c_str(), c);
      break;
    case TWON_ARRAY: {
      std::string items;
      // Prints at most 64 items, although the count in the log is the full one.
      for (TW_UINT32 i = 0; i < a && i < 64; ++i) items += " " + ItemText(itemType, ItemAt(bytes + 6, itemType, i));
      std::printf("  %s: array of %u:%s\n", name.c_str(), a, items.c_str());
      break;
    }
    default:
      std::printf("  %s: container kind %u\n", name.c_str(), unsigned{capability.ConType});
      break;
  }
  GlobalUnlock(capability.hContainer);
}

// Applies the sets in the order given and the gets afterwards, so the printed values reflect what
// the source accepted. A refused set is counted as a failure but does not stop the session.
void Session::Negotiate() {
  for (const auto& [name, text] : options_.sets) {
    const TW_UINT16 id = CapabilityId(name);
    // The item type the source uses for the capability, from its current value.
    TW_CAPABILITY current{id, TWON_DONTCARE16, nullptr};
    // Used when the source does not answer the query for the current value.
    TW_UINT16 itemType = TWTY_UINT16;
    if (Call(true, ("DG_CONTROL DAT_CAPABILITY MSG_GETCURRENT " + name).c_str(), DG_CONTROL, DAT_CAPABILITY,
             MSG_GETCURRENT, &current) == TWRC_SUCCESS) {
      // The item type is the first field whichever container kind came back, so the kind need not
      // be checked. The source allocated the container, and the application has to free it.
      std::memcpy(&itemType, GlobalLock(current.hContainer), 2);
      GlobalUnlock(current.hContainer);
      GlobalFree(current.hContainer);
    }
    TW_UINT32 item = 0;
    if (itemType == TWTY_FIX32) {
      const double value = std::strtod(text.c_str(), nullptr);
      // Rounding down keeps the fraction non-negative, as the format requires: -1.25 becomes whole
      // -2 and fraction 0.75, stored as 0xC000FFFE, which ItemText turns back into -1.2500.
      const double whole = std::floor(value);
      item = static_cast<TW_UINT32>(std::lround((value - whole) * 65536.0)) << 16 |
             static_cast<TW_UINT16>(static_cast<TW_INT16>(whole));
    } else {
      // Base 0 accepts decimal, 0x-prefixed hexadecimal and octal with a leading 0; text that is
      // no number gives 0.
      item = static_cast<TW_UINT32>(std::strtol(text.c_str(), nullptr, 0));
    }
    // For a set the application owns the container, so it is freed below whatever the source
    // answers.
    TW_CAPABILITY set{id, TWON_ONEVALUE, GlobalAlloc(GHND, sizeof(TW_ONEVALUE))};
    *static_cast<TW_ONEVALUE*>(GlobalLock(set.hContainer)) = TW_ONEVALUE{itemType, item};
    GlobalUnlock(set.hContainer);
    // Only TWRC_FAILURE counts. TWRC_CHECKSTATUS, by which a source says it took a different
    // value, passes.
    if (Call(true, ("DG_CONTROL DAT_CAPABILITY MSG_SET " + name + "=" + text).c_str(), DG_CONTROL, DAT_CAPABILITY,
             MSG_SET, &set) == TWRC_FAILURE) {
      ++result_.failures;
    }
    GlobalFree(set.hContainer);
  }
  for (const std::string& name : options_.gets) {
    TW_CAPABILITY capability{CapabilityId(name), TWON_DONTCARE16, nullptr};
    if (Call(true, ("DG_CONTROL DAT_CAPABILITY MSG_GET " + name).c_str(), DG_CONTROL, DAT_CAPABILITY, MSG_GET,
             &capability) == TWRC_SUCCESS) {
      PrintCapability(name, capability);
      GlobalFree(capability.hContainer);
    }
  }
  // The mechanism is read back from the source instead of taken from the options, so a refused set
  // or the source's own default still leads to the matching transfer call.
  TW_CAPABILITY mechanism{ICAP_XFERMECH, TWON_DONTCARE16, nullptr};
  if (Call(true, "DG_CONTROL DAT_CAPABILITY MSG_GETCURRENT ICAP_XFERMECH", DG_CONTROL, DAT_CAPABILITY,
           MSG_GETCURRENT, &mechanism) == TWRC_SUCCESS) {
    mechanism_ = static_cast<TW_UINT16>(static_cast<TW_ONEVALUE*>(GlobalLock(mechanism.hContainer))->Item);
    GlobalUnlock(mechanism.hContainer);
    GlobalFree(mechanism.hContainer);
  }
  std::printf("  transfer mechanism: %s\n",
              mechanism_ == TWSX_NATIVE ? "native" : mechanism_ == TWSX_FILE ? "file" : "memory");
}

// A packed bitmap is header, colour table and pixels in one block; a file needs a 14-byte header
// in front. The size check comes first because the fields read below lie within the 40-byte
// information header.
bool WriteBitmapFile(const std::string& path, const void* packedDib, size_t size) {
  if (size < 40) return false;
  uint32_t headerSize = 0, colours = 0;
  uint16_t bitCount = 0;
  std::memcpy(&headerSize, packedDib, 4);
  std::memcpy(&bitCount, static_cast<const uint8_t*>(packedDib) + 14, 2);
  std::memcpy(&colours, static_cast<const uint8_t*>(packedDib) + 32, 4);
  // A zero colour count means a full table at 8 bits or fewer: 8 bits give 256 entries, so the
  // pixels start at 14 + 40 + 1024 = 1078. At 24 bits there is no table and they start at 54.
  if (colours == 0 && bitCount <= 8) colours = 1u << bitCount;
  const uint32_t offset = 14 + headerSize + colours * 4;
  const uint32_t total = static_cast<uint32_t>(14 + size);
  uint8_t fileHeader[14] = {'B', 'M'};
  std::memcpy(fileHeader + 2, &total, 4);
  std::memcpy(fileHeader + 10, &offset, 4);
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(fileHeader), sizeof fileHeader);
  out.write(static_cast<const char*>(packedDib), static_cast<std::streamsize>(size));
  // False if opening the file or either write failed, since the stream keeps its error state.
  return static_cast<bool>(out);
}

bool Session::NativeTransfer(const std::string& path) {
  TW_UINT32 handle = 0;
  const TW_UINT16 rc = Call(true, "DG_IMAGE DAT_IMAGENATIVEXFER MSG_GET", DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &handle);
  // A finished transfer answers TWRC_XFERDONE, not TWRC_SUCCESS; after a cancel or a failure there
  // is no bitmap to take.
  if (rc != TWRC_XFERDONE) return false;
  // The triplet delivers a 32-bit handle, widened here to pointer size. The block now belongs to
  // the application, which frees it after writing, even if the write failed.
  const HGLOBAL block = reinterpret_cast<HGLOBAL>(static_cast<uintptr_t>(handle));
  const void* dib = GlobalLock(block);
  const bool written = dib != nullptr && WriteBitmapFile(path, dib, GlobalSize(block));
  GlobalUnlock(block);
  GlobalFree(block);
  return written;
}

bool Session::MemoryTransfer(const std::string& path) {
  TW_SETUPMEMXFER setup{};
  if (Call(true, "DG_CONTROL DAT_SETUPMEMXFER MSG_GET", DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, &setup) != TWRC_SUCCESS) {
    return false;
  }
  const int width = info_.ImageWidth, height = info_.ImageLength;
  // The row copy below works on three bytes per pixel, so other depths are turned down before a
  // buffer is allocated.
  if (width <= 0 || height <= 0 || info_.BitsPerPixel != 24) return false;
  // Bitmap rows are padded to a multiple of four bytes: 64 pixels take 192 bytes, 65 take 195 and
  // are padded to 196.
  const size_t rowBytes = (static_cast<size_t>(width) * 3 + 3) & ~size_t{3};
  // A packed bitmap filled from the rows as they come, top-down in R, G, B.
  std::vector<uint8_t> dib(40 + rowBytes * height);
  // The fourth field holds two 16-bit values, one plane in the low half and 24 bits per pixel in
  // the high half. The positive height marks the rows as stored bottom-up.
  const int32_t header[10] = {40, width, height, 1 | (24 << 16), 0, static_cast<int32_t>(rowBytes * height), 0, 0, 0, 0};
  std::memcpy(dib.data(), header, 40);
  HGLOBAL buffer = GlobalAlloc(GHND, setup.Preferred);
  TW_UINT16 rc = TWRC_SUCCESS;
  int chunks = 0;
  // TWRC_SUCCESS means more rows follow. TWRC_XFERDONE comes with the last rows, so they are
  // copied before the loop condition ends the loop.
  while (rc == TWRC_SUCCESS) {
    TW_IMAGEMEMXFER transfer{};
    // The source overwrites this record with the chunk's position and row size, so it is built
    // anew each round, while the buffer is reused.
    transfer.Memory = {TWMF_APPOWNS | TWMF_HANDLE, setup.Preferred, buffer};
    rc = Call(true, "DG_IMAGE DAT_IMAGEMEMXFER MSG_GET", DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &transfer, true);
    if (rc != TWRC_SUCCESS && rc != TWRC_XFERDONE) break;
    ++chunks;
    const auto* rows = static_cast<const uint8_t*>(GlobalLock(buffer));
    for (TW_UINT32 r = 0; r < transfer.Rows; ++r) {
      const TW_UINT32 y = transfer.YOffset + r;
      // Stops at a row below the picture or one that would run past the buffer; the product is
      // computed in 64 bits so that it cannot wrap.
      if (y >= static_cast<TW_UINT32>(height) || (r + 1) * uint64_t{transfer.BytesPerRow} > setup.Preferred) break;
      const uint8_t* in = rows + size_t{r} * transfer.BytesPerRow;
      // Turns the picture over: in a picture of 48 rows, y = 0 goes to stored row 47.
      uint8_t* to = dib.data() + 40 + (static_cast<size_t>(height) - 1 - y) * rowBytes;
      // Swaps red and blue for the bitmap's B, G, R order. If the source's rows are shorter than
      // the width, the remaining pixels stay black.
      for (int x = 0; x < width && static_cast<TW_UINT32>(3 * x + 2) < transfer.BytesPerRow; ++x) {
        to[3 * x] = in[3 * x + 2];
        to[3 * x + 1] = in[3 * x + 1];
        to[3 * x + 2] = in[3 * x];
      }
    }
    GlobalUnlock(buffer);
  }
  GlobalFree(buffer);
  std::printf("DG_IMAGE DAT_IMAGEMEMXFER MSG_GET x %d -> %s\n", chunks, NameOf(kReturnCodes, rc).c_str());
  // A transfer that broke off leaves no file, even if some rows had arrived.
  return rc == TWRC_XFERDONE && WriteBitmapFile(path, dib.data(), dib.size());
}

bool Session::FileTransfer(const std::string& path) {
  TW_SETUPFILEXFER setup{};
  // Fetches the source's current setup so that just the name and the format change; the result is
  // not needed to go on.
  Call(true, "DG_CONTROL DAT_SETUPFILEXFER MSG_GET", DG_CONTROL, DAT_SETUPFILEXFER, MSG_GET, &setup);
  std::string windowsPath;
  // The source writes the file itself, so it needs a path in Windows form. Comparing with >=
  // leaves room for the terminating zero that strcpy adds.
  if (!win32::paths::ToWindows(path, windowsPath) || windowsPath.size() >= sizeof setup.FileName) {
    std::printf("the output folder lies outside the machine: no file transfer\n");
    return false;
  }
  std::strcpy(setup.FileName, windowsPath.c_str());
  setup.Format = kFileFormatBmp;
  if (Call(true, "DG_CONTROL DAT_SETUPFILEXFER MSG_SET", DG_CONTROL, DAT_SETUPFILEXFER, MSG_SET, &setup) !=
      TWRC_SUCCESS) {
    return false;
  }
  // This triplet carries no data of its own; the variable merely gives it a valid address. Success
  // rests on the source's answer, as the file is not opened here.
  TW_UINT32 none = 0;
  return Call(true, "DG_IMAGE DAT_IMAGEFILEXFER MSG_GET", DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET, &none) ==
         TWRC_XFERDONE;
}

bool Session::TransferOne(int number) {
  if (Call(true, "DG_IMAGE DAT_IMAGEINFO MSG_GET", DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info_) != TWRC_SUCCESS) {
    return false;
  }
  std::printf("  picture %d: %d x %d, %d bits, pixel type %d, resolution %d\n", number, info_.ImageWidth,
              info_.ImageLength, info_.BitsPerPixel, info_.PixelType, info_.XResolution.Whole);
  const std::string path = options_.outputFolder + "/picture-" + std::to_string(number) + ".bmp";
  const bool done = mechanism_ == TWSX_NATIVE ? NativeTransfer(path)
                    : mechanism_ == TWSX_FILE ? FileTransfer(path)
                                              : MemoryTransfer(path);
  if (done) {
    std::printf("  wrote %s\n", path.c_str());
    result_.files.push_back(path);
    ++result_.pictures;
  } else {
    ++result_.failures;
  }
  return done;
}

void Session::TransferBatch() {
  TW_PENDINGXFERS pending{};
  do {
    // Numbers follow the pictures written, so the picture after a failed one uses the same number
    // again and the files have no gaps.
    TransferOne(result_.pictures + 1);
    pending = TW_PENDINGXFERS{};
    // Sent after a failed transfer as well, since it is what moves the source on to its next
    // picture. Its answer says how many remain: a batch of three reports 2, 1 and 0.
    if (Call(true, "DG_CONTROL DAT_PENDINGXFERS MSG_ENDXFER", DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending) !=
        TWRC_SUCCESS) {
      ++result_.failures;
      break;
    }
    // TWAIN uses -1 for "more, number unknown"; it prints as -1 and, not being zero, keeps the
    // loop going.
    std::printf("  pending: %d\n", static_cast<TW_INT16>(pending.Count));
  } while (pending.Count != 0);
  // A batch that broke off counts too, so Loop does not wait for a replacement.
  ++batchesDone_;
}

// Each pass either handles one message or, when the queue is empty, takes one step of the click
// script. Messages come first, so the source has dealt with a click before the next one is made.
void Session::Loop() {
  const DWORD start = GetTickCount();
  size_t nextClick = 0;
  bool screenSaved = options_.uiPng.empty();
  bool controlHeld = false;
  while (batchesDone_ < options_.batches && !closeRequested_) {
    // Unsigned subtraction survives the tick counter wrapping: from 0xFFFFFFF0 to 0x10 is 32 ms.
    // The limit covers the whole loop and is tested between messages, not during a batch.
    if (GetTickCount() - start > options_.timeoutMs) {
      std::printf("timed out waiting for pictures\n");
      result_.timedOut = true;
      return;
    }
    MSG msg;
    if (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
      // While a source is enabled, each message must be offered to it first: this is how its
      // window gets input and how it announces finished pictures.
      TW_EVENT event{&msg, MSG_NULL};
      const TW_UINT16 rc = Call(true, "DG_CONTROL DAT_EVENT MSG_PROCESSEVENT", DG_CONTROL, DAT_EVENT,
                                MSG_PROCESSEVENT, &event, true);
      // The source has consumed the message, so it must not be dispatched again; just its own
      // notice is looked at.
      if (rc == TWRC_DSEVENT) {
        if (event.TWMessage == MSG_XFERREADY) {
          std::printf("MSG_XFERREADY\n");
          TransferBatch();
        } else if (event.TWMessage == MSG_CLOSEDSREQ) {
          std::printf("MSG_CLOSEDSREQ\n");
          closeRequested_ = true;
        }
      } else {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
      }
      continue;
    }
    // Idle: the script's next step, or a short rest.
    // The screen is saved before the script's last click (which presses the transfer button), so that it shows
    // what the script selected; without a script, at the first idle moment.
    if (!screenSaved && nextClick + 1 >= options_.clicks.size()) {
      // With three clicks this runs once two have been made (2 + 1 >= 3). The flag is set before
      // saving, so a failed save is not retried.
      screenSaved = true;
      std::printf("%s %s\n", gui::test::SaveScreenPng(options_.uiPng) ? "saved the screen as" : "could not save",
                  options_.uiPng.c_str());
    } else if (controlHeld) {
      // Released only once the click it modified has been handled.
      gui::test::KeyUp(VK_CONTROL);
      controlHeld = false;
    } else if (nextClick < options_.clicks.size()) {
      const Click click = options_.clicks[nextClick++];
      std::printf("%sclick at %d, %d\n", click.control ? "control-" : "", click.x, click.y);
      // The key goes down before the mouse events and stays down until a later idle pass, since
      // releasing it here would come before the source had handled the click.
      if (click.control) gui::test::KeyDown(VK_CONTROL);
      controlHeld = click.control;
      gui::test::MouseMove(click.x, click.y);
      gui::test::MouseDown(click.x, click.y);
      gui::test::MouseUp(click.x, click.y);
    } else {
      Sleep(5);
    }
  }
}

// Undoes the session in reverse order, as TWAIN's states require: disable, close the source, close
// the manager. It also runs after an early failure, when some or all flags are still false.
void Session::Close() {
  TW_USERINTERFACE ui{options_.showUi ? TW_BOOL{TRUE} : TW_BOOL{FALSE}, FALSE, window_};
  if (enabled_) Call(true, "DG_CONTROL DAT_USERINTERFACE MSG_DISABLEDS", DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui);
  if (sourceOpen_) Call(false, "DG_CONTROL DAT_IDENTITY MSG_CLOSEDS", DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &source_);
  if (managerOpen_) Call(false, "DG_CONTROL DAT_PARENT MSG_CLOSEDSM", DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM, &window_);
  // The window goes before its class, which cannot be unregistered while a window uses it. The
  // library goes last, because entry_ points into it.
  if (window_ != nullptr) DestroyWindow(window_);
  UnregisterClassA("QdcTwainApplication", nullptr);
  if (manager_ != nullptr) FreeLibrary(manager_);
}

// A failed opening, a missing source or a refused enable each add one failure, so the caller sees
// an unsuccessful session even though no picture was tried.
Result Session::Run() {
  if (OpenSourceManager() && PickSource()) {
    Negotiate();
    TW_USERINTERFACE ui{options_.showUi ? TW_BOOL{TRUE} : TW_BOOL{FALSE}, FALSE, window_};
    enabled_ = Call(true, "DG_CONTROL DAT_USERINTERFACE MSG_ENABLEDS", DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS,
                    &ui) == TWRC_SUCCESS;
    if (enabled_) Loop();
    else ++result_.failures;
  } else {
    ++result_.failures;
  }
  Close();
  return result_;
}

}  // namespace

// Accepts a table name or a number such as 0x0103. Other text yields 0, which callers can treat as
// an unknown capability.
TW_UINT16 CapabilityId(const std::string& name) {
  for (const Named& capability : kCapabilities) {
    if (name == capability.name) return capability.value;
  }
  return static_cast<TW_UINT16>(std::strtoul(name.c_str(), nullptr, 0));
}

// The temporary session lasts for this call alone, so its reference to the options stays valid.
Result Run(const Options& options) { return Session(options).Run(); }

}  // namespace twainapp
