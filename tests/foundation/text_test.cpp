#include "foundation/text.h"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <utility>

namespace velmo::ai {
namespace {

TEST(Text, LowerAsciiTouchesOnlyAsciiLettersAndHexValueKnowsEveryByte) {
  EXPECT_EQ(lower_ascii("GPU Auto-\xC3\x84Z[@]\x80"), "gpu auto-\xC3\x84z[@]\x80");
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    SCOPED_TRACE(b);
    const std::string digits = "0123456789abcdef";
    const int expected =
        std::isxdigit(b) ? static_cast<int>(digits.find(static_cast<char>(std::tolower(b)))) : -1;
    EXPECT_EQ(hex_value(c), expected);
    EXPECT_EQ(is_ascii_space(c), std::isspace(b) != 0);
  }
}

TEST(Text, PortsAreDigitsOnlyWithinOneTo65535) {
  EXPECT_EQ(parse_port_digits("1"), std::optional<std::uint16_t>(1));
  EXPECT_EQ(parse_port_digits("65535"), std::optional<std::uint16_t>(65535));
  EXPECT_EQ(parse_port_digits("08080"), std::optional<std::uint16_t>(8080));
  for (const char* bad : {"", "0", "00000", "65536", "99999", "100000", "000080", "+80", "-1", " 80", "80 ", "8o"}) {
    EXPECT_EQ(parse_port_digits(bad), std::nullopt) << '"' << bad << '"';
  }
  EXPECT_TRUE(valid_port(kMinPort) && valid_port(kMaxPort));
  EXPECT_FALSE(valid_port(0) || valid_port(65536) || valid_port(-65535));
}

TEST(Text, UrlPasswordsAreMaskedAndTheRestKept) {
  const std::pair<const char*, const char*> cases[] = {
      {"rtsp://admin:secret@cam:554/live?x=1", "rtsp://admin:***@cam:554/live?x=1"},
      {"rtsps://admin:se:cr@et@10.0.0.2/1", "rtsps://admin:***@10.0.0.2/1"},  // user information ends at the last @
      {"rtsp://:secret@cam", "rtsp://:***@cam"},
      {"rtsp://admin@cam/1", "rtsp://admin@cam/1"},          // no password
      {"rtsp://cam:554/a:b@c", "rtsp://cam:554/a:b@c"},      // an @ in the path is no user information
      {"admin:secret@cam", "admin:secret@cam"},              // not a URL
  };
  for (const auto& [url, served] : cases) EXPECT_EQ(mask_url_password(url), served) << url;
}

}  // namespace
}  // namespace velmo::ai
