/*
 * Runs one camera's decoding as a reconnect loop. Each attempt opens the input with open_input,
 * then a FfmpegConnection opens the codec on the chosen video stream and reads until the
 * connection ends. State changes go to on_state, and each failed attempt's cause goes to on_error.
 * A run of lasting failures lengthens the pause before the next attempt through retry_pause_ms. A
 * hardware stall turns hardware decoding off for the rest of the run. Process-wide FFmpeg setup
 * happens once, whichever decoder runs first.
 */
#include "analysis/decoder/ffmpeg_decoder.h"

#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "analysis/decoder/decoder_log.h"
#include "analysis/decoder/ffmpeg_connection.h"
#include "analysis/decoder/ffmpeg_input.h"
#include "analysis/decoder/ffmpeg_log.h"
#include "analysis/decoder/retry_policy.h"
#include "analysis/decoder/rtsp_answers.h"
#include "foundation/log.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

namespace velmo::ai {
namespace {

// Pairs avformat_network_init with its deinit when the function-local static below is destroyed at
// process exit.
struct NetworkRuntime {
  NetworkRuntime() { avformat_network_init(); }
  ~NetworkRuntime() { avformat_network_deinit(); }
  NetworkRuntime(const NetworkRuntime&) = delete;
  NetworkRuntime& operator=(const NetworkRuntime&) = delete;
};

// Once per process, whichever decoder starts first.
void process_setup() {
  // Function-local statics are initialized once and thread-safely, even when several decoders call
  // this at the same moment.
  static NetworkRuntime network;
  static const bool limited = [] {
    forward_ffmpeg_log();
    // A camera's reply says how much FFmpeg allocates for it: one that claims gigabytes is refused
    // at once instead of read in.
    av_max_alloc(kMaxFfmpegBlockBytes);
    return true;
  }();
  (void)network;
  (void)limited;
}

// What connect_once tells the loop: pause and try again, or leave the loop.
enum class AttemptEnd { retry, stop };

}  // namespace

const char* decoder_state_text(DecoderState state) {
  switch (state) {
    case DecoderState::opening: return "opening stream";
    case DecoderState::online: return "stream online";
    case DecoderState::reopening: return "reopening stream";
    case DecoderState::stopped: return "stream stopped";
  }
  // Reached only for a value outside the named states.
  return "";
}

// run compares the result with "none" to decide whether to warn, so the two texts must stay
// distinct.
const char* stream_tls(std::string_view url) {
  return url.starts_with("rtsps://") ? "certificate not verified" : "none";
}

FfmpegDecoder::FfmpegDecoder(std::string url, DecoderOptions options)
    : url_(std::move(url)), options_(std::move(options)), pool_(FramePool::process_pool()) {
  options_.clock = clock_or_system(std::move(options_.clock));
  // A zero reconnect delay is allowed; only a negative one or an empty URL is refused.
  if (url_.empty() || options_.reconnect_delay_ms < 0) {
    throw std::invalid_argument("invalid FFmpeg decoder configuration");
  }
  const std::optional<DecodeMode> mode = parse_decode_mode(options_.decode_mode);
  if (!mode) throw std::invalid_argument("invalid decoder mode");
  mode_ = *mode;
  if (!kKeyframeFallbackMsRange.holds(options_.keyframe_fallback_ms)) {
    throw std::invalid_argument("invalid keyframe fallback interval");
  }
  const std::optional<HardwareDecode> hardware = parse_hardware_decode(options_.hardware_decode);
  if (!hardware) throw std::invalid_argument("invalid hardware decode mode");
  hardware_ = *hardware;
  log_context_ = {LogField{"task_id", options_.task_id}, LogField{"stream_id", options_.stream_id}};
}

void FfmpegDecoder::run(std::stop_token stop, const DecoderCallbacks& callbacks) {
  process_setup();
  // The span points into the member log_context_, so that vector must not change while run is
  // under way.
  const std::span<const LogField> context(log_context_);
  DecoderLog decoder_log(*options_.clock, context);
  const FfmpegLogScope scoped_log(log_context_, &decoder_log);
  // Starts true only in automatic mode; once a stall clears it, no later attempt of this run asks
  // for hardware.
  bool hardware_wanted = hardware_ == HardwareDecode::automatic;
  unsigned attempt = 1;
  if (std::string_view(stream_tls(url_)) != "none") {
    log(LogLevel::warn, "decoder: camera certificate not verified", context,
        {{"reason", "FFmpeg's RTSP demuxer takes any TLS certificate"}});
  }

  auto send_state = [&](DecoderState state) {
    if (callbacks.on_state) callbacks.on_state(state, decoder_state_text(state));
  };

  // One connection attempt; every failure is logged and retried by the caller, which learns why.
  AttemptFailure failure;
  auto connect_once = [&]() -> AttemptEnd {
    // Attempts before this one: attempt 1 gives 0 and sends opening; attempt 3 gives 2, sends
    // reopening and, once online, logs "reconnected" with count 2.
    const unsigned earlier = attempt - 1;
    const std::string count = std::to_string(attempt);
    send_state(earlier == 0 ? DecoderState::opening : DecoderState::reopening);
    decoder_log.attempt_started();

    // What is said on the connection, for the causes and a TEARDOWN; declared before the input,
    // whose close may still need it.
    RtspAnswers said;
    const RtspAnswersScope watched(said, *options_.clock);
    InterruptContext interrupt;
    interrupt.clock = options_.clock.get();
    // Open and stream discovery together must end within kAttemptDeadlineMs from here.
    interrupt.arm(interrupt.clock->steady_ms());
    interrupt.stop = stop;
    interrupt.log = context;
    interrupt.said = &said;
    interrupt.url = &url_;
    OpenedInput input = open_input(url_, interrupt, decoder_log, attempt);
    // An rtsps open may finish after a stop (see InterruptContext): its close then tears it down.
    if (input.stopped || stop.stop_requested()) return AttemptEnd::stop;
    if (!input.format) {
      failure = std::move(input.failure);
      return AttemptEnd::retry;
    }

    // Declared after the input, so it is destroyed before the input closes.
    FfmpegConnection connection(options_, mode_, next_sequence_, pool_, stop, callbacks, interrupt, decoder_log);
    if (!connection.open_codec(input.format->streams[input.video_stream], hardware_wanted, attempt)) {
      failure = {connection.cause()};
      return AttemptEnd::retry;
    }
    decoder_log.attempt_online();
    send_state(DecoderState::online);
    if (earlier > 0) log(LogLevel::info, "decoder: stream reconnected", context, {{"count", std::to_string(earlier)}});

    if (!connection.read_loop(input.format.get())) hardware_wanted = false;
    const std::optional<int> read_error = connection.read_error();
    // A stop ends the run without calling on_error; a read error seen then is only warned about.
    if (stop.stop_requested()) {
      if (read_error)
        log(LogLevel::warn, "decoder: stream read interrupted", context, {{"err", ffmpeg_error(*read_error)}});
      return AttemptEnd::stop;
    }
    failure = {connection.cause()};
    decoder_log.failure("decoder: stream offline", failure.cause, {{"reason", "reconnecting"}, {"count", count}});
    return AttemptEnd::retry;
  };

  // Consecutive lasting failures; any other failure resets it to 0, so the pause returns to what
  // retry_pause_ms gives for 0.
  unsigned lasting = 0;
  std::int32_t pause = options_.reconnect_delay_ms;
  while (!stop.stop_requested()) {
    failure = {};
    if (connect_once() == AttemptEnd::stop) break;
    if (callbacks.on_error) callbacks.on_error(failure.cause);
    lasting = failure.lasting ? lasting + 1 : 0;
    const std::int32_t next = retry_pause_ms(options_.reconnect_delay_ms, lasting);
    // Logged only when the pause grows, not at every retry that keeps the same pause.
    if (next > pause) {
      decoder_log.repeating("decoder: camera keeps refusing, retrying less often", "retrying less often",
                            {{"count", std::to_string(attempt)},
                             {"pause_ms", std::to_string(next)},
                             {"cause", failure.cause}});
    }
    pause = next;
    pause_before_retry(*options_.clock, pause, stop);
    ++attempt;
  }
  // Sent however the loop ended, whether by the stop check or by an attempt that returned stop.
  send_state(DecoderState::stopped);
}

}  // namespace velmo::ai
