// The text form of the camera options, for tools and machine settings that describe a camera in one line.
#include <qdcemu/camera.h>

#include <charconv>
#include <stdexcept>

namespace qdcemu {
namespace {

// Turns a line of comma-separated key=value items into camera options, starting from the defaults
// of Options. Each item is split at its first equals sign, and numeric values go through one
// parser that takes decimal or 0x-prefixed hexadecimal and checks them against the limit of their
// field. Bad text throws std::invalid_argument. Items are applied from left to right, so the last
// of a repeated key wins.
uint32_t number(std::string_view key, std::string_view value, uint32_t max) {
  int base = 10;
  if (value.size() > 2 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X')) {
    value.remove_prefix(2);
    base = 16;
  }
  uint32_t v = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v, base);
  // Parsing must use up the whole value, so 12ab is refused, as is a bare 0x, which is too short
  // to count as a prefix.
  if (ec != std::errc{} || end != value.data() + value.size() || value.empty() || v > max)
    throw std::invalid_argument("bad value for " + std::string(key) + ": " + std::string(value));
  return v;
}

}  // namespace

Options options_from_text(std::string_view text) {
  Options o;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    // Commas cannot be escaped, so a content folder's path must not contain one. Empty items, such
    // as after a trailing comma, are skipped.
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (item.empty()) continue;
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) throw std::invalid_argument("expected key=value: " + std::string(item));
    const std::string_view key = item.substr(0, eq), value = item.substr(eq + 1);
    if (key == "vid") {
      o.vendor_id = static_cast<uint16_t>(number(key, value, 0xFFFF));
    } else if (key == "pid") {
      o.product_id = static_cast<uint16_t>(number(key, value, 0xFFFF));
    } else if (key == "layout") {
      o.layout = number(key, value, 1) == 0 ? InterfaceLayout::Interface0 : InterfaceLayout::Interface1Only;
    } else if (key == "sensor") {
      o.sensor_type = static_cast<uint8_t>(number(key, value, 0xFF));
    } else if (key == "variant") {
      o.sensor_variant = static_cast<uint8_t>(number(key, value, 0xFF));
    } else if (key == "firmware") {
      const uint32_t v = number(key, value, 0xFFFF);
      // Stored low byte first: 0x0201 becomes {0x01, 0x02}.
      o.firmware_version = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
    } else if (key == "level") {
      o.firmware_level = static_cast<uint16_t>(number(key, value, 0xFFFF));
    } else if (key == "storage") {
      o.storage_id = static_cast<uint8_t>(number(key, value, 0x0F));
    } else if (key == "capacity") {
      o.capacity_bytes = number(key, value, 0xFFFFFFFF);
    } else if (key == "content") {
      // These two words are reserved; a folder called none has to be written as ./none. Content is
      // loaded at once, so errors in its files surface here.
      if (value == "builtin")
        o.content = Content::builtin();
      else if (value == "none")
        o.content = Content::none();
      else
        o.content = Content::from_folder(std::string(value));
    } else {
      throw std::invalid_argument("unknown camera option: " + std::string(key));
    }
  }
  return o;
}

}  // namespace qdcemu
