/*
 * Holds one attempt's FFmpeg messages until the attempt either fails or comes online, then passes
 * every warning through one LogThrottle keyed by its cause. A failure attaches the held messages
 * to its own line; coming online releases them as separate lines. Every written line begins with
 * the task's context fields and, when the throttle held some back, their count.
 */
#include "analysis/decoder/decoder_log.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace velmo::ai {
namespace {

// An attempt's FFmpeg messages kept for its failure line: FFmpeg says a few at most before it gives
// up, and a camera cannot make the line long.
constexpr std::size_t kHeldMessages = 4;
constexpr std::size_t kHeldBytes = 300;

}  // namespace

void DecoderLog::failure(std::string_view message, const std::string& cause, std::initializer_list<LogField> fields) {
  std::vector<Held> held;
  // Taken out before the throttle decides, so held messages never carry over to a later failure,
  // even when this line is dropped.
  held.swap(held_);
  const auto admitted = lines_.admit(clock_.steady_ms(), cause);
  if (!admitted) return;
  std::vector<LogField> all{{"err", cause}};
  all.insert(all.end(), fields.begin(), fields.end());
  std::string words;
  // Example: held ("rtsp", "401") and ("tcp", "reset") give "rtsp: 401 | tcp: reset".
  for (const Held& h : held) words += (words.empty() ? "" : " | ") + h.source + ": " + h.text;
  if (!words.empty()) all.push_back({"ffmpeg", std::move(words)});
  write(LogLevel::warn, message, *admitted, std::move(all));
}

void DecoderLog::repeating(std::string_view message, std::string_view cause, std::initializer_list<LogField> fields) {
  if (const auto admitted = lines_.admit(clock_.steady_ms(), cause)) write(LogLevel::warn, message, *admitted, fields);
}

void DecoderLog::attempt_online() {
  holding_ = false;
  lines_.forget_causes();
  std::vector<Held> held;
  // Holding is already off, so each message below goes through the throttle instead of being held
  // again.
  held.swap(held_);
  for (const Held& h : held) message(h.level, h.source, h.text);
}

void DecoderLog::message(LogLevel level, std::string_view source, std::string_view text) {
  if (holding_) {
    const std::string_view kept = text.substr(0, kHeldBytes);
    // Duplicates are compared after truncation to 300 bytes; a fifth distinct message is dropped.
    const bool seen = std::any_of(held_.begin(), held_.end(), [&](const Held& h) { return h.text == kept; });
    if (!seen && held_.size() < kHeldMessages) held_.push_back({level, std::string(source), std::string(kept)});
    return;
  }
  if (const auto admitted = lines_.admit(clock_.steady_ms(), text)) {
    write(level, "decoder: ffmpeg message", *admitted, {{"source", std::string(source)}, {"text", std::string(text)}});
  }
}

void DecoderLog::write(LogLevel level, std::string_view message, std::uint64_t suppressed,
                       std::vector<LogField> fields) const {
  std::vector<LogField> all(context_.begin(), context_.end());
  if (suppressed > 0) all.push_back({"suppressed", std::to_string(suppressed)});
  all.insert(all.end(), std::make_move_iterator(fields.begin()), std::make_move_iterator(fields.end()));
  log(level, message, all, {});
}

}  // namespace velmo::ai
