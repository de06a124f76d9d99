#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/decoder/ffmpeg_log.h"
#include "foundation/clock.h"
#include "foundation/log.h"
#include "foundation/log_throttle.h"

namespace velmo::ai {

// One task's throttle of the decoder's lines that repeat for as long as a camera misbehaves: a
// failed attempt or an ended connection, FFmpeg's own messages, packets the video decoder refuses
// or loses, the retry schedule that lengthens. A cause not seen before is written at once; past
// that, one line a minute for the task, naming its own cause and counting what was held back
// ("suppressed"), so two causes taking turns cannot flood the log either. The task's status keeps
// every cause, so the silence loses nothing. Lives on the decoder's thread, for one run.
inline constexpr ThrottleRule kDecoderLines{60000, 1, 2, 16};

class DecoderLog final : public FfmpegMessageSink {
 public:
  // `context` (the task and stream) must outlive it.
  DecoderLog(const Clock& clock, std::span<const LogField> context) : clock_(clock), context_(context) {}

  // An attempt failed or a connection ended with `cause`: the warning `message` with err=cause,
  // then `fields`, and FFmpeg's words since the attempt began as "ffmpeg", when the throttle lets
  // it through.
  void failure(std::string_view message, const std::string& cause, std::initializer_list<LogField> fields);
  // Another repeating warning, `cause` naming what repeats.
  void repeating(std::string_view message, std::string_view cause, std::initializer_list<LogField> fields);

  // From the start of an attempt until its stream is online, FFmpeg's messages are kept for the
  // failure line (an attempt that fails says it all in one line); once online, the kept ones are
  // written as lines of their own, under the throttle, and so are those that come later. Online
  // also forgets the causes seen: a camera that goes down again is news.
  void attempt_started() {
    holding_ = true;
    held_.clear();
  }
  void attempt_online();

  void message(LogLevel level, std::string_view source, std::string_view text) override;

  const Clock& clock() const { return clock_; }
  std::span<const LogField> context() const { return context_; }

 private:
  struct Held {
    LogLevel level;
    std::string source;
    std::string text;
  };
  void write(LogLevel level, std::string_view message, std::uint64_t suppressed, std::vector<LogField> fields) const;

  const Clock& clock_;
  std::span<const LogField> context_;
  LogThrottle lines_{kDecoderLines};
  bool holding_ = false;
  std::vector<Held> held_;  // FFmpeg's messages of the present attempt, the first few
};

}  // namespace velmo::ai
