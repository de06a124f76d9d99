#include "foundation/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "foundation/mutex.h"
#include "foundation/text.h"
#include "foundation/time.h"

namespace velmo::ai {
namespace {

std::atomic<int> g_level{static_cast<int>(LogLevel::info)};
Mutex g_log_mutex;
// Time, level and a few short fields: most lines take one allocation.
constexpr std::size_t kUsualLineBytes = 96;
LogSink g_sink VELMO_GUARDED_BY(g_log_mutex);

const char* level_name(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return "DEBUG";
    case LogLevel::info: return "INFO";
    case LogLevel::warn: return "WARN";
    case LogLevel::error: return "ERROR";
  }
  return "INFO";
}

// Bytes that stand in a value as they are: printable ASCII but the quote and the backslash.
constexpr bool is_plain_ascii(unsigned char byte) { return byte >= 0x20 && byte < 0x7f && byte != '"' && byte != '\\'; }

// The length of the well-formed UTF-8 sequence of two to four bytes at text[at], 0 where there is
// none: no overlong form, no surrogate, nothing above U+10FFFF. The C1 controls (U+0080..U+009F)
// count as none either: some terminals act on them as they do on ESC.
std::size_t utf8_sequence_at(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char second_lo = 0x80;
  unsigned char second_hi = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    if (lead == 0xc2) second_lo = 0xa0;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) second_lo = 0xa0;
    if (lead == 0xed) second_hi = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) second_lo = 0x90;
    if (lead == 0xf4) second_hi = 0x8f;
  } else {
    return 0;
  }
  if (text.size() - at < length || byte(1) < second_lo || byte(1) > second_hi) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if ((byte(k) & 0xc0) != 0x80) return 0;
  }
  return length;
}

// Whatever a peer sent, a value stays inside its quotes and the line stays one line: every control
// byte and every byte outside well-formed UTF-8 is written as \xHH.
void append_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t plain = i;
    while (plain < text.size() && is_plain_ascii(static_cast<unsigned char>(text[plain]))) ++plain;
    out.append(text.data() + i, plain - i);
    if (plain == text.size()) break;
    i = plain;
    const auto byte = static_cast<unsigned char>(text[i]);
    switch (byte) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (const std::size_t length = byte >= 0x80 ? utf8_sequence_at(text, i) : 0; length > 0) {
          out.append(text.data() + i, length);
          i += length;
          continue;
        }
        out += "\\x";
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 0xf]);
    }
    ++i;
  }
  out.push_back('"');
}

// One write(2) per line, so output of FFmpeg or ONNX Runtime on the same descriptor cannot land inside it.
void write_all(const std::string& line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void set_log_level(std::string_view level) {
  const std::string lower = lower_ascii(level);
  LogLevel value = LogLevel::info;
  if (lower == "debug") value = LogLevel::debug;
  else if (lower == "warn") value = LogLevel::warn;
  else if (lower == "error") value = LogLevel::error;
  g_level.store(static_cast<int>(value));
}

LogLevel log_level() { return static_cast<LogLevel>(g_level.load()); }

namespace {

void write_line(LogLevel level, std::string_view message, std::span<const LogField> context,
                std::initializer_list<LogField> fields) {
  std::string line;
  line.reserve(kUsualLineBytes + message.size());
  line += "time=";
  append_quoted(line, iso8601_utc(unix_millis()));
  line += " level=";
  line += level_name(level);
  line += " msg=";
  append_quoted(line, message);
  auto append_field = [&line](const LogField& field) {
    line.push_back(' ');
    line += field.key;
    line.push_back('=');
    append_quoted(line, field.value);
  };
  for (const LogField& field : context) {
    if (!field.value.empty()) append_field(field);
  }
  for (const LogField& field : fields) append_field(field);
  line.push_back('\n');
  MutexLock lock(g_log_mutex);
  if (g_sink) {
    g_sink(line);
  } else {
    write_all(line);
  }
}

}  // namespace

LogSink set_log_sink(LogSink sink) {
  MutexLock lock(g_log_mutex);
  std::swap(g_sink, sink);
  return sink;
}

void log(LogLevel level, std::string_view message, std::initializer_list<LogField> fields) {
  if (static_cast<int>(level) < g_level.load()) return;
  write_line(level, message, {}, fields);
}

void log(LogLevel level, std::string_view message, std::span<const LogField> context,
         std::initializer_list<LogField> fields) {
  if (static_cast<int>(level) < g_level.load()) return;
  write_line(level, message, context, fields);
}

}  // namespace velmo::ai
