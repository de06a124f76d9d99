#include "foundation/json.h"

#include <string_view>

#include "foundation/errors.h"

namespace velmo::ai {
namespace {

// The JSON library's out_of_range id for a number that does not fit its type.
constexpr int kNumberOverflow = 406;

// The parser's reason and where it stopped, without the text it read: its messages quote the
// token in hand ("last read: '...'"), which may be a camera's password, and a refusal is both
// answered and logged. What precedes the quote is the library's fixed wording.
std::string parse_failure(const nlohmann::json::parse_error& e) {
  std::string_view reason = e.what();
  // "[json.exception.parse_error.101] parse error at line 1, column 45: syntax error ..."
  if (const std::size_t place_end = reason.find(": "); place_end != std::string_view::npos) {
    reason.remove_prefix(place_end + 2);
  }
  reason = reason.substr(0, reason.find("; last read:"));
  return "invalid JSON: " + std::string(reason) + " at byte " + std::to_string(e.byte);
}

}  // namespace

Json parse_json(const std::string& text) {
  try {
    return Json::parse(text, nullptr, true, false);
  } catch (const nlohmann::json::parse_error& e) {
    throw InvalidInput(parse_failure(e));
  } catch (const nlohmann::json::out_of_range& e) {
    // A number too large for a double (1e400) is bad input like any syntax error; the library's
    // message quotes the number.
    if (e.id != kNumberOverflow) throw;
    throw InvalidInput("invalid JSON: number overflow");
  }
}

std::string dump_json(const Json& value) { return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict); }

}  // namespace velmo::ai
