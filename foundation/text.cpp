/*
 * Small text helpers: hex encoding, ASCII lowercasing, port digits, UTF-8-safe truncation and
 * percent decoding.
 */
#include "foundation/text.h"

namespace velmo::ai {

// Two lowercase digits per byte, high nibble first: {0x0f, 0xa0} gives "0fa0".
std::string bytes_to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t byte : bytes) {
    text.push_back(kHex[byte >> 4]);
    text.push_back(kHex[byte & 15]);
  }
  return text;
}

// Only A to Z change; every other byte, UTF-8 included, is copied as is.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string IntRange::text() const { return std::to_string(lo) + ".." + std::to_string(hi); }

std::optional<std::uint16_t> parse_port_digits(std::string_view digits) {
  // The five-digit cap keeps the value small before the range check by valid_port.
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  long long value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (!valid_port(value)) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// text[cut] is the first byte dropped; when it continues a character, that character is dropped
// whole. Example: "é" (C3 A9) with limit 1 gives "".
std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t cut = limit;
  // Back off over continuation bytes so the cut lands on a character boundary.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

// The result may be up to limit + 3 bytes long, since "..." is appended.
std::string shortened(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  return std::string(utf8_prefix(text, limit)) + "...";
}

// "%2F" becomes "/"; a '%' without two hex digits after it, such as "%zz" or a trailing "%4", is
// kept literally.
std::string percent_decoded(std::string_view text) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      decoded += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      decoded += text[i];
    }
  }
  return decoded;
}

}  // namespace velmo::ai
