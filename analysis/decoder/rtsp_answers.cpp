#include "analysis/decoder/rtsp_answers.h"

#include <cctype>
#include <charconv>
#include <optional>

extern "C" {
#include <libavutil/error.h>
}

namespace velmo::ai {
namespace {

// Enough of a line to tell a status line and to name it, and enough of its end to find the
// version of a request line however long its URL.
constexpr std::size_t kKeptBytes = 200;
constexpr std::size_t kTailBytes = 16;

bool starts_with_rtsp(std::string_view text) { return text.starts_with("RTSP/"); }

// A request of the camera's own ("OPTIONS * RTSP/1.0"), which FFmpeg answers before it reads on:
// its last word is the version.
bool is_request_line(std::string_view tail) {
  const std::size_t last = tail.rfind(' ');
  return last != std::string_view::npos && starts_with_rtsp(tail.substr(last + 1));
}

// A line cut off by the close may be the start of a good one, unless it holds a byte none has.
bool is_text(std::string_view line) {
  for (const char c : line) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte >= 0x7f) return false;
  }
  return true;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// The value of a "Name: value" line when its name is `name` (any case).
std::optional<std::string_view> header_value(std::string_view line, std::string_view name) {
  const std::size_t colon = line.find(':');
  if (colon != name.size()) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return std::nullopt;
  }
  return trimmed(line.substr(colon + 1));
}

}  // namespace

void RtspAnswers::read(int result, unsigned char byte, std::int64_t now_ms) {
  traced_ = true;
  if (result != 1) {
    failed_ = result;
    // FFmpeg's next read starts a message afresh, so what this one left is judged now.
    const bool inside = !at_status_ || !line_.empty();
    if (at_status_ && !line_.empty() && !is_text(line_)) {
      not_rtsp_ = true;
    } else if (cr_in_line_) {
      cr_only_ = true;
    } else if (inside && (result == AVERROR(ETIMEDOUT) || result == AVERROR_EXIT)) {
      stopped_partway_ = true;
    }
    request_only_ = !inside && last_was_request_;
    at_status_ = true;
    in_request_ = false;
    cr_in_line_ = false;
    line_.clear();
    tail_.clear();
    return;
  }
  failed_ = 0;
  last_byte_ms_ = now_ms;
  if (byte == '\n') {
    line_ended();
    return;
  }
  if (pending_cr_) cr_in_line_ = true;  // a CR that no LF followed
  pending_cr_ = byte == '\r';
  if (pending_cr_) return;
  // Interleaved media ahead of an answer: FFmpeg skips its bytes without tracing them.
  if (byte == '$' && at_status_ && line_.empty()) return;
  if (line_.size() < kKeptBytes) line_.push_back(static_cast<char>(byte));
  if (tail_.size() == kTailBytes) tail_.erase(tail_.begin());
  tail_.push_back(static_cast<char>(byte));
}

void RtspAnswers::line_ended() {
  pending_cr_ = false;
  cr_in_line_ = false;
  std::string line;
  std::string tail;
  line.swap(line_);
  tail.swap(tail_);
  if (at_status_) {
    if (line.empty()) return;  // blank lines before a message are no message
    at_status_ = false;
    in_request_ = !starts_with_rtsp(line);
    if (in_request_ && !is_request_line(tail)) not_rtsp_ = true;
    if (!in_request_) {
      status_ = line;
      content_length_ = -1;
    }
    return;
  }
  if (line.empty()) {
    // The headers end; a body is read untraced. A whole answer clears what came before it.
    at_status_ = true;
    last_was_request_ = in_request_;
    if (!in_request_) not_rtsp_ = cr_only_ = stopped_partway_ = false;
    return;
  }
  if (in_request_) return;
  if (const auto value = header_value(line, "session"); value && session_.empty()) {
    session_ = std::string(value->substr(0, value->find(';')));
  } else if (const auto length = header_value(line, "content-length")) {
    long long parsed = -1;
    std::from_chars(length->data(), length->data() + length->size(), parsed);
    content_length_ = parsed;
  } else if (const auto base = header_value(line, "content-base"); base && last_method_ == "DESCRIBE") {
    content_base_ = std::string(*base);
  }
}

void RtspAnswers::sent(std::string_view request) {
  const std::size_t first_end = request.find("\r\n");
  const std::string_view first = request.substr(0, first_end);
  const std::size_t space = first.find(' ');
  const std::size_t url_end = first.find(' ', space + 1);
  if (space == std::string_view::npos || url_end == std::string_view::npos) return;
  last_method_ = std::string(first.substr(0, space));
  const std::string url(first.substr(space + 1, url_end - space - 1));
  if (last_method_ == "DESCRIBE") describe_url_ = url;
  if (last_method_ == "PLAY") play_url_ = url;
  authorization_.clear();
  for (std::size_t at = first_end; at != std::string_view::npos && at + 2 < request.size();) {
    const std::size_t end = request.find("\r\n", at + 2);
    const std::string_view line = request.substr(at + 2, end == std::string_view::npos ? end : end - at - 2);
    if (const auto value = header_value(line, "authorization")) authorization_ = std::string(*value);
    at = end;
  }
  // FFmpeg reads the answer from its first line on, whatever the last read left.
  at_status_ = true;
  in_request_ = false;
  line_.clear();
  tail_.clear();
}

AnswerFault RtspAnswers::fault(const FaultContext& context) const {
  if (last_method_.empty() && tls_complained_) return AnswerFault::tls_handshake;
  if (!traced_) return AnswerFault::unknown;
  if (not_rtsp_) return AnswerFault::not_rtsp;
  if (cr_only_) return AnswerFault::cr_only;
  if (stopped_partway_) return AnswerFault::partial;
  if (failed_ != 0 && request_only_) return AnswerFault::request_only;
  if (failed_ == AVERROR(ETIMEDOUT)) return AnswerFault::silent;
  if (failed_ == AVERROR_EXIT) return AnswerFault::interrupted;
  if (failed_ != 0) return AnswerFault::closed;
  if (status_.empty()) return AnswerFault::unknown;
  const std::size_t code = status_.find(' ');
  if (code == std::string::npos || !std::string_view(status_).substr(code + 1).starts_with("200")) {
    return AnswerFault::status;
  }
  // FFmpeg reads a description's body untraced: its length and the time since the headers tell.
  if (last_method_ != "DESCRIBE") return AnswerFault::unknown;
  if (content_length_ <= 0) return AnswerFault::description_empty;
  if (content_length_ >= context.largest_body_bytes) return AnswerFault::description_huge;  // and its NUL
  if (context.deadline_passed || context.now_ms - last_byte_ms_ >= context.socket_timeout_ms) {
    return AnswerFault::description_stalled;
  }
  return AnswerFault::description_cut;
}

std::string RtspAnswers::control_url() const {
  if (!play_url_.empty()) return play_url_;
  if (!content_base_.empty()) return content_base_;
  return describe_url_;
}

}  // namespace velmo::ai
