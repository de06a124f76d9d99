#pragma once

#include <span>
#include <string_view>

#include "analysis/decoder/rtsp_answers.h"
#include "foundation/clock.h"
#include "foundation/log.h"

namespace velmo::ai {

// Makes FFmpeg's messages this system's log lines ("decoder: ffmpeg message", with the FFmpeg
// component as "source" and the text, camera credentials masked, as "text"), and sets FFmpeg's
// level: debug when VELMO_AI_FFMPEG_DEBUG is exactly "1", read on the first call, else warnings
// and errors only. Once per process; any thread may call it any number of times.
void forward_ffmpeg_log();

// Where a decoder's FFmpeg lines go instead of straight to the log: its task's one throttle of
// repeated lines. `text` has its credentials removed already.
class FfmpegMessageSink {
 public:
  virtual ~FfmpegMessageSink() = default;
  virtual void message(LogLevel level, std::string_view source, std::string_view text) = 0;
};

// While it lives, FFmpeg's messages that this thread causes carry `context` (the decoder's task and
// stream), which must outlive it, and go to `sink` when one is given. FFmpeg calls its log callback
// on the thread that made the call, and every call of a connection runs on its decoder's thread
// (the codec is opened single-threaded), so a message is attributed to its connection. Scopes nest.
class FfmpegLogScope {
 public:
  explicit FfmpegLogScope(std::span<const LogField> context, FfmpegMessageSink* sink = nullptr);
  ~FfmpegLogScope();
  FfmpegLogScope(const FfmpegLogScope&) = delete;
  FfmpegLogScope& operator=(const FfmpegLogScope&) = delete;

 private:
  std::span<const LogField> previous_;
  FfmpegMessageSink* previous_sink_;
};

// While it lives, what FFmpeg's RTSP demuxer says on this thread goes to `answers`, which must
// outlive it: the bytes it reads of the camera's answers (at `clock`'s coarse time), the requests
// it sends, and whether its TLS layer complained.
class RtspAnswersScope {
 public:
  RtspAnswersScope(RtspAnswers& answers, const Clock& clock);
  ~RtspAnswersScope();
  RtspAnswersScope(const RtspAnswersScope&) = delete;
  RtspAnswersScope& operator=(const RtspAnswersScope&) = delete;

 private:
  RtspAnswers* previous_;
  const Clock* previous_clock_;
};

}  // namespace velmo::ai
