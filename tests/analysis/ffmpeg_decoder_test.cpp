#include "analysis/decoder/ffmpeg_decoder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "analysis/decoder/ffmpeg_input.h"
#include "analysis/decoder/picture_conversion.h"
#include "analysis/decoder/read_policy.h"
#include "analysis/decoder/retry_policy.h"
#include "analysis/scene_detector.h"
#include "foundation/time.h"
#include "tests/support/hostile_camera.h"
#include "tests/support/manual_clock.h"
#include "tests/support/rtsp_server.h"
#include "tests/support/test_support.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

namespace velmo::ai {
namespace {

using namespace std::chrono_literals;
using test::RtspServerOptions;
using test::RtspTestServer;

// ---- helpers ----

// The captured lines with this message, in order.
std::vector<std::string> lines(const test::LogCapture& capture, const std::string& message) {
  std::vector<std::string> out;
  // A message ending in a blank stands for every message that begins so.
  const std::string needle = "msg=\"" + message + (message.ends_with(' ') ? "" : "\"");
  std::istringstream all(capture.text());
  for (std::string line; std::getline(all, line);) {
    if (line.find(needle) != std::string::npos) out.push_back(line);
  }
  return out;
}
std::size_t count(const test::LogCapture& capture, const std::string& message) {
  return lines(capture, message).size();
}

std::string field(const std::string& line, const std::string& key) {
  std::smatch m;
  if (std::regex_search(line, m, std::regex(" " + key + "=\"([^\"]*)\""))) return m[1];
  return "<none>";
}

struct FrameRecord {
  std::uint64_t sequence = 0;
  int width = 0;
  int height = 0;
  std::size_t bytes = 0;
  std::int64_t pts_ms = 0;
  std::int64_t wall_ms = 0;
  int connection = 0;  // how many `online` states came before it
  std::uint8_t centre[3] = {0, 0, 0};
};

// Runs a decoder on its own thread and records what it reports.
class DecoderRun {
 public:
  using FrameFilter = std::function<bool(const FrameRecord&)>;  // false ends the connection

  DecoderRun(std::string url, DecoderOptions options, FrameFilter filter = {},
             std::function<bool(std::int64_t)> wants = {})
      : decoder_(std::move(url), std::move(options)), filter_(std::move(filter)) {
    callbacks_.wants_frame = std::move(wants);
    callbacks_.on_state = [this](DecoderState state, const std::string& text) {
      std::lock_guard lock(mutex_);
      states_.push_back(state);
      texts_.push_back(text);
      state_times_.push_back(steady_millis());
      if (state == DecoderState::online) ++connections_;
    };
    callbacks_.on_error = [this](const std::string& cause) {
      std::lock_guard lock(mutex_);
      errors_.push_back(cause);
    };
    callbacks_.on_starved = [this](bool starved) {
      std::lock_guard lock(mutex_);
      starved_.push_back(starved);
    };
    callbacks_.on_packets_refused = [this](const std::string& cause) {
      std::lock_guard lock(mutex_);
      refusals_.push_back(cause);
    };
    callbacks_.on_frame = [this](VideoFrame&& frame) {
      FrameRecord r;
      r.sequence = frame.sequence;
      r.width = frame.width;
      r.height = frame.height;
      r.bytes = frame.pixels.size();
      r.pts_ms = frame.pts_ms;
      r.wall_ms = frame.wall_ms;
      const std::size_t at = (static_cast<std::size_t>(frame.height / 2) * frame.width + frame.width / 2) * 3;
      if (at + 2 < frame.pixels.size()) {
        for (int i = 0; i < 3; ++i) r.centre[i] = frame.pixels[at + i];
      }
      std::lock_guard lock(mutex_);
      r.connection = connections_;
      frames_.push_back(r);
      return filter_ ? filter_(r) : true;
    };
    thread_ = std::jthread([this](std::stop_token stop) {
      try {
        decoder_.run(stop, callbacks_);
      } catch (const std::exception& e) {
        std::lock_guard lock(mutex_);
        error_ = e.what();
      }
    });
  }
  ~DecoderRun() { stop(); }

  // Requests stop and joins; returns how long `run` took to return.
  std::chrono::milliseconds stop() {
    if (!thread_.joinable()) return stop_took_;
    const auto start = std::chrono::steady_clock::now();
    thread_.request_stop();
    thread_.join();
    stop_took_ = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return stop_took_;
  }

  std::vector<FrameRecord> frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  std::size_t frame_count() const {
    std::lock_guard lock(mutex_);
    return frames_.size();
  }
  std::vector<DecoderState> states() const {
    std::lock_guard lock(mutex_);
    return states_;
  }
  std::vector<std::string> texts() const {
    std::lock_guard lock(mutex_);
    return texts_;
  }
  std::vector<std::int64_t> state_times() const {
    std::lock_guard lock(mutex_);
    return state_times_;
  }
  int connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
  }
  std::vector<std::string> errors() const {
    std::lock_guard lock(mutex_);
    return errors_;
  }
  std::vector<bool> starved() const {
    std::lock_guard lock(mutex_);
    return starved_;
  }
  std::vector<std::string> refusals() const {
    std::lock_guard lock(mutex_);
    return refusals_;
  }
  std::string error() const {
    std::lock_guard lock(mutex_);
    return error_;
  }

 private:
  FfmpegDecoder decoder_;
  FrameFilter filter_;
  DecoderCallbacks callbacks_;
  mutable std::mutex mutex_;
  std::vector<DecoderState> states_;
  std::vector<std::string> texts_;
  std::vector<std::int64_t> state_times_;
  std::vector<FrameRecord> frames_;
  std::vector<std::string> errors_;
  std::vector<bool> starved_;
  std::vector<std::string> refusals_;
  int connections_ = 0;
  std::string error_;
  std::chrono::milliseconds stop_took_{0};
  std::jthread thread_;  // last: joined before the members it uses go away
};

DecoderOptions options(const std::string& mode, const std::string& hardware = "off", int reconnect_ms = 200,
                       const std::string& task_id = "") {
  DecoderOptions o;
  o.decode_mode = mode;
  o.hardware_decode = hardware;
  o.reconnect_delay_ms = reconnect_ms;
  o.keyframe_fallback_ms = 1000;
  o.task_id = task_id;
  o.stream_id = task_id.empty() ? "" : "stream-of-" + task_id;
  return o;
}

bool vaapi_device_present() {
  std::error_code ec;
  return std::filesystem::exists("/dev/dri", ec);
}

void expect_contiguous_sequence(const std::vector<FrameRecord>& frames) {
  for (std::size_t i = 0; i < frames.size(); ++i) {
    ASSERT_EQ(frames[i].sequence, i + 1) << "frame " << i;
  }
}

void expect_red_bgr(const FrameRecord& f) {
  EXPECT_LT(f.centre[0], 60) << "blue";
  EXPECT_LT(f.centre[1], 60) << "green";
  EXPECT_GT(f.centre[2], 190) << "red";
}

constexpr auto kStopBound = 1500ms;

// ---- construction ----

struct OptionsCase {
  std::string url;
  DecoderOptions options;
  const char* error;  // nullptr: accepted
};

DecoderOptions with(std::int32_t delay, std::string mode, std::int32_t fallback, std::string hardware) {
  DecoderOptions o;
  o.reconnect_delay_ms = delay;
  o.decode_mode = std::move(mode);
  o.keyframe_fallback_ms = fallback;
  o.hardware_decode = std::move(hardware);
  return o;
}

TEST(FfmpegDecoderOptions, ChecksEachFieldInOrder) {
  const std::string url = "rtsp://127.0.0.1:1/live";
  const char* config = "invalid FFmpeg decoder configuration";
  const char* mode = "invalid decoder mode";
  const char* fallback = "invalid keyframe fallback interval";
  const char* hardware = "invalid hardware decode mode";
  std::vector<OptionsCase> cases = {
      {url, DecoderOptions{}, nullptr},
      {"", DecoderOptions{}, config},
      {url, with(-1, "adaptive", 5000, "auto"), config},
      {url, with(0, "adaptive", 5000, "auto"), nullptr},
      {"", with(0, "bogus", 1, "bogus"), config},  // the first failing check wins
      {url, with(0, "Adaptive", 5000, "auto"), mode},
      {url, with(0, "", 5000, "auto"), mode},
      {url, with(0, "ALL", 5000, "auto"), mode},
      {url, with(0, "keyframe ", 5000, "auto"), mode},
      {url, with(0, "bogus", 1, "bogus"), mode},
      {url, with(0, "adaptive", 1, "bogus"), fallback},
      {url, with(0, "auto", 5000, "off"), mode},
      {url, with(0, "adaptive", 5000, "on"), hardware},
      {url, with(0, "adaptive", 5000, "Auto"), hardware},
      {url, with(0, "adaptive", 5000, ""), hardware},
      {url, with(0, "adaptive", 5000, "vaapi"), hardware},
  };
  for (const char* m : {"adaptive", "keyframe", "all"}) {
    cases.push_back({url, with(1000, m, 999, "off"), fallback});
    cases.push_back({url, with(1000, m, 60001, "off"), fallback});
    cases.push_back({url, with(1000, m, 1000, "off"), nullptr});
    cases.push_back({url, with(1000, m, 60000, "auto"), nullptr});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE("url=" + c.url + " delay=" + std::to_string(c.options.reconnect_delay_ms) +
                 " mode=" + c.options.decode_mode + " fallback=" + std::to_string(c.options.keyframe_fallback_ms) +
                 " hw=" + c.options.hardware_decode);
    if (c.error == nullptr) {
      EXPECT_NO_THROW(FfmpegDecoder(c.url, c.options));
    } else {
      try {
        FfmpegDecoder decoder(c.url, c.options);
        ADD_FAILURE() << "accepted";
      } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
    }
  }
}

TEST(FfmpegDecoderOptions, DefaultsAndStateTexts) {
  DecoderOptions o;
  EXPECT_EQ(o.reconnect_delay_ms, 1000);
  EXPECT_EQ(o.decode_mode, "adaptive");
  EXPECT_EQ(o.keyframe_fallback_ms, 5000);
  EXPECT_EQ(o.hardware_decode, "auto");
  EXPECT_STREQ(decoder_state_text(DecoderState::opening), "opening stream");
  EXPECT_STREQ(decoder_state_text(DecoderState::online), "stream online");
  EXPECT_STREQ(decoder_state_text(DecoderState::reopening), "reopening stream");
  EXPECT_STREQ(decoder_state_text(DecoderState::stopped), "stream stopped");
  EXPECT_EQ(static_cast<int>(DecoderState::stopped), 3);
}

// ---- read-loop rules ----

struct PacketCase {
  const char* name;
  PacketContext context;
  PacketAction expected;
};

PacketContext packet(std::int64_t now, bool key, bool keyframes_only, bool adaptive, std::int64_t last_frame,
                     bool hardware = false, std::optional<std::int64_t> waiting = std::nullopt) {
  PacketContext c;
  c.now_ms = now;
  c.key_packet = key;
  c.keyframes_only = keyframes_only;
  c.adaptive = adaptive;
  c.keyframe_fallback_ms = 5000;
  c.last_frame_ms = last_frame;
  c.hardware_active = hardware;
  c.hardware_waiting_since_ms = waiting;
  return c;
}

TEST(DecidePacket, ModeAndStallRules) {
  const std::vector<PacketCase> cases = {
      {"all mode decodes non-key", packet(100000, false, false, false, 0), PacketAction::decode},
      {"keyframe mode decodes key", packet(100000, true, true, false, 99990), PacketAction::decode},
      {"keyframe mode skips non-key", packet(100000, false, true, false, 99990), PacketAction::skip},
      {"keyframe mode never falls back", packet(100000, false, true, false, 0), PacketAction::skip},
      {"adaptive skips before the interval", packet(14999, false, true, true, 10000), PacketAction::skip},
      {"adaptive falls back at the interval", packet(15000, false, true, true, 10000),
       PacketAction::decode_all_from_now},
      {"adaptive falls back on a key packet too", packet(15000, true, true, true, 10000),
       PacketAction::decode_all_from_now},
      {"adaptive after fall-back decodes all", packet(99999, false, false, true, 10000), PacketAction::decode},
      {"hardware owes a picture for 2999 ms", packet(12999, true, false, false, 0, true, 10000), PacketAction::decode},
      {"hardware owes a picture for 3000 ms", packet(13000, true, false, false, 0, true, 10000),
       PacketAction::hardware_stalled},
      // Skipping packets on purpose is not a stall: nothing was fed since the last picture.
      {"hardware idle while skipping", packet(60000, false, true, false, 0, true, std::nullopt), PacketAction::skip},
      {"software never stalls", packet(60000, false, false, false, 0, false, 0), PacketAction::decode},
      {"stall wins over the adaptive fall-back", packet(20000, false, true, true, 0, true, 10000),
       PacketAction::hardware_stalled},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int>(decide_packet(c.context)), static_cast<int>(c.expected)) << c.name;
  }
}

// Pictures of stream time pts = step.pts * i coming out at now = step.now * i, from i = 0: which
// ones the watch reports, with their lag.
struct LagCase {
  const char* name;
  std::vector<std::pair<std::int64_t, std::int64_t>> pictures;  // pts, now
  std::vector<std::pair<std::size_t, std::int64_t>> reported;   // picture, lag
};

std::vector<std::pair<std::int64_t, std::int64_t>> paced(std::size_t n, std::int64_t pts_step, std::int64_t now_step,
                                                         std::int64_t pts0 = 0, std::int64_t now0 = 0) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  for (std::size_t i = 0; i < n; ++i) out.emplace_back(pts0 + pts_step * i, now0 + now_step * i);
  return out;
}

TEST(LagWatch, ReportsAGrowingLagOncePerHalfMinuteAndStartsAfreshWhenStreamTimeJumpsBackOrTheCameraPauses) {
  auto restarted = paced(20, 40, 120);  // 1.6 s behind, then the camera's clock starts again
  const auto after = paced(20, 40, 120, 0, 2520);
  restarted.insert(restarted.end(), after.begin(), after.end());
  auto paused = paced(20, 40, 40);  // then nothing for 8 s, and the stream goes on where it was
  const auto resumed = paced(20, 40, 40, 800, 8800);
  paused.insert(paused.end(), resumed.begin(), resumed.end());
  const std::vector<LagCase> cases = {
      {"at the stream's pace", paced(3000, 40, 40), {}},
      {"a camera that pauses", paused, {}},
      // 80 ms more behind with every picture: past 2 s at the 26th, then again 30 s later.
      {"at a third of the pace", paced(400, 40, 120), {{26, 2080}, {276, 22080}}},
      {"stream time jumps back", restarted, {}},
  };
  for (const LagCase& c : cases) {
    LagWatch watch;
    std::vector<std::pair<std::size_t, std::int64_t>> reported;
    for (std::size_t i = 0; i < c.pictures.size(); ++i) {
      // Each picture's packet read waited as long as the camera took to send it.
      if (i > 0) watch.read_waited(c.pictures[i].second - c.pictures[i - 1].second);
      if (const auto lag = watch.picture(c.pictures[i].first, c.pictures[i].second)) reported.emplace_back(i, *lag);
    }
    EXPECT_EQ(reported, c.reported) << c.name;
  }
}

TEST(StarvationWatch, StarvedAfterThreeFallbackIntervalsSaidOnceAMinute) {
  struct Step {
    std::int64_t now, last_frame;
    bool starved;
    std::optional<std::int64_t> warned;
  };
  // A picture at 70 s ends the first stretch; the next is said a minute after the last warning.
  const Step steps[] = {
      {2999, 0, false, std::nullopt},     {3000, 0, true, 3000},       {3001, 0, true, std::nullopt},
      {62999, 0, true, std::nullopt},     {63000, 0, true, 63000},     {72999, 70000, false, std::nullopt},
      {73000, 70000, true, std::nullopt}, {123000, 70000, true, 53000}};
  StarvationWatch watch(1000);
  for (const Step& step : steps) {
    const StarvationWatch::Verdict verdict = watch.skipped(step.now, step.last_frame);
    EXPECT_EQ(verdict.starved, step.starved) << step.now;
    EXPECT_EQ(verdict.warn_waited_ms, step.warned) << step.now;
  }
}

// ---- conversion ----

// A 4:2:0 picture that is a whole multiple of the analysis size is converted a band at a time, each
// band reduced by the scene detector's observer while it is in cache: the pixels must equal one
// conversion of the whole picture, and the reduction OpenCV's area reduction of them, to the bit.
// Other sizes and formats are converted whole and carry no reduction, and so does every picture
// converted without an observer.
TEST(ConvertPicture, BandsEqualAWholeConversionAndTheReductionEqualsOpenCvs) {
  struct Case {
    int width, height;
    AVPixelFormat format;
    bool reduced;
  };
  const Case cases[] = {{1920, 1080, AV_PIX_FMT_YUV420P, true}, {960, 540, AV_PIX_FMT_YUVJ420P, true},
                        {1280, 720, AV_PIX_FMT_YUV422P, false}, {1600, 900, AV_PIX_FMT_YUV420P, true},
                        {1000, 562, AV_PIX_FMT_YUV420P, false}, {640, 360, AV_PIX_FMT_YUV420P, false},
                        {960, 540, AV_PIX_FMT_NV12, false},     {1920, 1080, AV_PIX_FMT_RGB24, false}};
  cv::RNG rng(24);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " " + std::to_string(c.format));
    AVFrame* picture = av_frame_alloc();
    ASSERT_NE(picture, nullptr);
    picture->width = c.width;
    picture->height = c.height;
    picture->format = c.format;
    ASSERT_EQ(av_frame_get_buffer(picture, 0), 0);
    for (int p = 0; p < 4 && picture->buf[p] != nullptr; ++p) {
      cv::Mat bytes(1, static_cast<int>(picture->buf[p]->size), CV_8UC1, picture->buf[p]->data);
      rng.fill(bytes, cv::RNG::UNIFORM, 0, 256);
    }
    SwsContext* scaler = sws_getContext(c.width, c.height, c.format, c.width, c.height, AV_PIX_FMT_BGR24, SWS_BILINEAR,
                                        nullptr, nullptr, nullptr);
    ASSERT_NE(scaler, nullptr);
    // SIMD conversion may store a few bytes past the last row: room as the decoder's pool gives.
    std::vector<std::uint8_t> whole(static_cast<std::size_t>(c.width) * c.height * 3 + 64);
    std::uint8_t* planes[4] = {whole.data(), nullptr, nullptr, nullptr};
    int strides[4] = {c.width * 3, 0, 0, 0};
    sws_scale(scaler, picture->data, picture->linesize, 0, c.height, planes, strides);

    SceneReduction reduction;
    for (BandObserver* observer : {static_cast<BandObserver*>(&reduction), static_cast<BandObserver*>(nullptr)}) {
      VideoFrame frame;
      frame.pixels = PixelBuffer(PixelAllocator<std::uint8_t>(FramePool::process_pool()));
      frame.summary = std::make_shared<ReducedPicture>();  // a stale summary must not survive
      convert_picture(scaler, picture, frame, observer);
      ASSERT_EQ(frame.pixels.size(), whole.size() - 64);
      EXPECT_TRUE(std::equal(frame.pixels.begin(), frame.pixels.end(), whole.begin()));
      const auto* reduced = dynamic_cast<const ReducedPicture*>(frame.summary.get());
      if (c.reduced && observer != nullptr) {
        cv::Mat bgr(c.height, c.width, CV_8UC3, frame.pixels.data());
        cv::Mat expected;
        cv::resize(bgr, expected, cv::Size(320, 180), 0.0, 0.0, cv::INTER_AREA);
        ASSERT_NE(reduced, nullptr);
        ASSERT_EQ(reduced->bgr.size(), expected.total() * 3);
        EXPECT_TRUE(std::equal(reduced->bgr.begin(), reduced->bgr.end(), expected.datastart));
      } else {
        EXPECT_EQ(frame.summary, nullptr);
      }
    }
    sws_freeContext(scaler);
    av_frame_free(&picture);
  }
}

// ---- against a real RTSP server ----

// Also when the video decoder asks for its pictures to be taken before it takes a packet (EAGAIN,
// made so here for every other packet): the packet is sent again once they are, none is lost.
TEST(FfmpegDecoderStream, AllModeDeliversEveryFrameAsBgr) {
  RtspServerOptions so;
  so.width = 320;
  so.height = 240;
  so.pattern = "red";
  RtspTestServer server(so);
  test::LogCapture capture;
  const std::int64_t started = unix_millis();
  std::atomic<int> sent{0};
  DecoderOptions o = options("all");
  o.packet_fault = [&] { return ++sent % 2 == 0 ? AVERROR(EAGAIN) : 0; };
  DecoderRun run(server.live_url(), o);
  ASSERT_TRUE(test::eventually([&] { return run.frame_count() >= 30; }, 15s)) << run.error();
  const auto took = run.stop();
  EXPECT_LT(took, kStopBound);

  auto frames = run.frames();
  expect_contiguous_sequence(frames);
  for (const auto& f : frames) {
    EXPECT_EQ(f.width, 320);
    EXPECT_EQ(f.height, 240);
    EXPECT_EQ(f.bytes, 320u * 240u * 3u);
    EXPECT_GE(f.wall_ms, started);
    EXPECT_LE(f.wall_ms, unix_millis());
  }
  expect_red_bgr(frames.back());
  // Every picture is delivered: stream time advances one frame (40 ms) at a time.
  for (std::size_t i = 2; i < 30; ++i) {
    EXPECT_NEAR(frames[i].pts_ms - frames[i - 1].pts_ms, 40, 1) << "frame " << i;
  }
  const auto states = run.states();
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[0], DecoderState::opening);
  EXPECT_EQ(states[1], DecoderState::online);
  EXPECT_EQ(states[2], DecoderState::stopped);
  EXPECT_EQ(run.texts(), (std::vector<std::string>{"opening stream", "stream online", "stream stopped"}));
  EXPECT_EQ(count(capture, "decoder: stream reconnected"), 0u);
  EXPECT_EQ(count(capture, "decoder: hardware decode unavailable, falling back to software"), 0u);
  EXPECT_EQ(count(capture, "decoder: stream offline"), 0u);
  EXPECT_EQ(count(capture, "decoder: decoding lags behind real time"), 0u);
}

// The consumer is asked before each conversion; a picture it does not want is decoded (the later
// ones depend on it) but neither converted nor delivered, and takes no sequence number.
TEST(FfmpegDecoderStream, ConvertsOnlyThePicturesAskedFor) {
  RtspServerOptions so;
  so.width = 320;
  so.height = 240;
  so.pattern = "red";
  RtspTestServer server(so);
  std::mutex mutex;
  std::vector<std::int64_t> asked;
  std::vector<std::int64_t> wanted;
  DecoderRun run(server.live_url(), options("all"), {}, [&](std::int64_t pts_ms) {
    std::lock_guard lock(mutex);
    asked.push_back(pts_ms);
    if (asked.size() % 5 != 1) return false;
    wanted.push_back(pts_ms);
    return true;
  });
  ASSERT_TRUE(test::eventually([&] { return run.frame_count() >= 8; }, 15s)) << run.error();
  run.stop();
  std::lock_guard lock(mutex);
  const auto frames = run.frames();
  ASSERT_GE(asked.size(), 36u);
  for (std::size_t i = 2; i < asked.size(); ++i) EXPECT_NEAR(asked[i] - asked[i - 1], 40, 1) << "picture " << i;
  ASSERT_EQ(frames.size(), wanted.size());
  expect_contiguous_sequence(frames);
  for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].pts_ms, wanted[i]) << "frame " << i;
  expect_red_bgr(frames.back());
  EXPECT_EQ(run.connections(), 1);
}

// A consumer slower than the stream leaves the backlog in the socket, where no queue counts it:
// the decoder says so (how often: LagWatch's test).
TEST(FfmpegDecoderStream, FallingBehindRealTimeIsReported) {
  RtspServerOptions so;
  so.width = 320;
  so.height = 240;
  RtspTestServer server(so);
  test::LogCapture capture;
  DecoderRun run(server.live_url(), options("all", "off", 200, "slow"), [](const FrameRecord&) {
    std::this_thread::sleep_for(120ms);  // a third of the stream's pace
    return true;
  });
  const char* line = "decoder: decoding lags behind real time";
  ASSERT_TRUE(test::eventually([&] { return count(capture, line) >= 1; }, 20s)) << run.error();
  run.stop();
  const std::string warning = lines(capture, line).at(0);
  EXPECT_GT(std::stoll(field(warning, "lag_ms")), 2000);
  EXPECT_EQ(field(warning, "task_id"), "slow");
}

// With B-frames the decoder holds pictures back for reordering; a key packet that is followed
// only by skipped packets must still give its picture at once. The stream ends after its key
// frame at 3 s, so a held-back picture would never come out.
TEST(FfmpegDecoderStream, KeyframeModeDeliversEachKeyFrameOfABFrameStream) {
  RtspServerOptions so;
  so.width = 320;
  so.height = 240;
  so.bframes = 2;
  so.key_interval_s = 1.0;
  so.frames = 100;  // 4 s: key frames at 0, 1, 2 and 3 s
  RtspTestServer server(so);
  test::LogCapture capture;
  DecoderRun run(server.live_url(), options("keyframe"));
  // The stream ends, the decoder reconnects (the server starts each client afresh) and goes on.
  ASSERT_TRUE(test::eventually(
      [&] {
        auto f = run.frames();
        return !f.empty() && f.back().connection == 2;
      },
      18s))
      << run.error();
  EXPECT_LT(run.stop(), kStopBound);

  auto frames = run.frames();
  expect_contiguous_sequence(frames);  // numbering never restarts on a reconnection
  std::vector<std::int64_t> first;
  for (const auto& f : frames) {
    if (f.connection == 1) first.push_back(f.pts_ms);
    EXPECT_EQ(f.bytes, 320u * 240u * 3u);
  }
  // The packets read while the stream was being discovered are decoded too: the first picture of
  // the connection is its first key frame, not the second. FFmpeg gives that very first packet no
  // time stamp, so its picture carries the wall clock instead.
  ASSERT_EQ(first.size(), 4u);
  EXPECT_GT(first.front(), 1'000'000'000'000);
  first.erase(first.begin());
  for (std::size_t i = 0; i < first.size(); ++i) {
    EXPECT_NEAR(first[i] % 1000, 0, 1) << "only key frames, pts " << first[i];
    if (i > 0) {
      EXPECT_NEAR(first[i] - first[i - 1], 1000, 1);
    }
  }
  EXPECT_NEAR(first.back(), 3000, 1) << "the last key frame before the end was held back";

  EXPECT_EQ(run.states(),
            (std::vector<DecoderState>{DecoderState::opening, DecoderState::online, DecoderState::reopening,
                                       DecoderState::online, DecoderState::stopped}));
  auto offline = lines(capture, "decoder: stream offline");
  ASSERT_GE(offline.size(), 1u);
  EXPECT_EQ(field(offline[0], "err"), run.errors().at(0));
  EXPECT_EQ(field(offline[0], "reason"), "reconnecting");
  EXPECT_EQ(field(offline[0], "count"), "1");
  auto reconnected = lines(capture, "decoder: stream reconnected");
  ASSERT_EQ(reconnected.size(), 1u);
  EXPECT_EQ(field(reconnected[0], "count"), "1");
}

// Key frames every 3 s and a 1 s fall-back: after the warning every frame comes; a new
// connection (here ended by the consumer) starts with key frames only again.
TEST(FfmpegDecoderStream, AdaptiveFallsBackToAllFramesPerConnection) {
  if (vaapi_device_present()) GTEST_SKIP() << "expects a machine without VAAPI";
  RtspServerOptions so;
  so.width = 320;
  so.height = 240;
  so.key_interval_s = 3.0;
  RtspTestServer server(so);
  test::LogCapture capture;
  // "auto" on a machine without a VAAPI device: every attempt falls back to software.
  DecoderRun run(server.live_url(), options("adaptive", "auto"), [](const FrameRecord& f) {
    return !(f.connection == 1 && f.sequence == 25);  // end the first connection
  });
  ASSERT_TRUE(test::eventually(
      [&] { return count(capture, "decoder: adaptive keyframe timeout, switching to all frames") >= 2; }, 18s))
      << run.error();
  EXPECT_LT(run.stop(), kStopBound);

  auto fallbacks = lines(capture, "decoder: adaptive keyframe timeout, switching to all frames");
  ASSERT_EQ(fallbacks.size(), 2u) << "once per connection";
  EXPECT_EQ(field(fallbacks[0], "fallback_ms"), "1000");
  auto frames = run.frames();
  expect_contiguous_sequence(frames);
  std::vector<FrameRecord> first;
  for (const auto& f : frames) {
    if (f.connection == 1) first.push_back(f);
  }
  ASSERT_EQ(first.size(), 25u);
  for (std::size_t i = first.size() - 20; i < first.size(); ++i) {
    EXPECT_NEAR(first[i].pts_ms - first[i - 1].pts_ms, 40, 1) << "all frames after the fall-back, frame " << i;
  }
  auto offline = lines(capture, "decoder: stream offline");
  ASSERT_GE(offline.size(), 1u);
  EXPECT_EQ(field(offline[0], "count"), "1");
  EXPECT_EQ(count(capture, "decoder: hardware decode enabled"), 0u);
}

// A machine without a VAAPI device says so once in a process, in those words, however many tasks
// start and reconnect (the first here after every frame); each process anew, as the switch test.
TEST(FfmpegDecoderStream, NoVaapiDeviceIsSaidOncePerProcess) {
  if (vaapi_device_present()) GTEST_SKIP() << "expects a machine without VAAPI";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        RtspTestServer server;
        test::LogCapture capture;
        {
          DecoderRun a(server.live_url(), options("adaptive", "auto", 200, "a"), [](auto&) { return false; });
          DecoderRun b(server.live_url(), options("adaptive", "auto", 200, "b"));
          test::eventually([&] { return a.connections() >= 3 && b.frame_count() >= 1; }, 20s);
        }
        const auto said = lines(capture, "decoder: hardware decode unavailable, falling back to software");
        std::_Exit(said.size() == 1 && field(said[0], "err") == "no VAAPI device" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A camera with one key frame a minute: after the fall-back the pictures come at once, decoded
// from the last key frame and so whole (the red picture stays red), not a minute later.
TEST(FfmpegDecoderStream, AdaptiveDeliversRightAfterTheSwitchOnALongGroupOfPictures) {
  RtspServerOptions so;
  so.width = 320;
  so.height = 240;
  so.pattern = "red";
  so.key_interval_s = 60.0;
  RtspTestServer server(so);
  test::LogCapture capture;
  DecoderRun run(server.live_url(), options("adaptive"));
  const char* line = "decoder: adaptive keyframe timeout, switching to all frames";
  ASSERT_TRUE(test::eventually([&] { return count(capture, line) >= 1; }, 15s)) << run.error();
  ASSERT_TRUE(test::eventually([&] { return run.frame_count() >= 26; }, 15s)) << "pictures after the switch";
  EXPECT_LT(run.stop(), kStopBound);

  const auto frames = run.frames();
  expect_contiguous_sequence(frames);
  // The switch comes a 1 s fall-back after the first picture, and the next key frame a minute in.
  EXPECT_LT(frames[1].pts_ms, 10000) << "the first picture after the switch waited for a key frame";
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    expect_red_bgr(frames[i]);
    if (i >= 2) {
      EXPECT_NEAR(frames[i].pts_ms - frames[i - 1].pts_ms, 40, 1);
    }
  }
  EXPECT_EQ(run.connections(), 1);
}

// Keyframe mode on a camera without key frames for a minute: after three fall-back intervals it
// says that nothing reaches the analysis (once a minute, not per packet: StarvationWatch's test),
// and unsays it with the connection.
TEST(FfmpegDecoderStream, KeyframeModeReportsACameraWithoutKeyFrames) {
  RtspServerOptions so;
  so.width = 320;
  so.height = 240;
  so.key_interval_s = 60.0;
  RtspTestServer server(so);
  test::LogCapture capture;
  DecoderRun run(server.live_url(), options("keyframe"));
  ASSERT_TRUE(test::eventually([&] { return !run.starved().empty(); }, 15s)) << run.error();
  EXPECT_LT(run.stop(), kStopBound);
  EXPECT_EQ(run.starved(), (std::vector<bool>{true, false}));
  EXPECT_EQ(run.frame_count(), 1u) << "the connection's first key frame only";
  const auto warnings = lines(capture, "decoder: no key frame, nothing reaches the analysis");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_GE(std::stoll(field(warnings[0], "waited_ms")), 3000);
}

TEST(FfmpegDecoderStream, ReconnectsAfterTheServerIsKilledAndRestarted) {
  RtspServerOptions so;
  so.width = 320;
  so.height = 240;
  RtspTestServer server(so);
  test::LogCapture capture;
  DecoderRun run(server.live_url(), options("keyframe", "auto"));
  ASSERT_TRUE(test::eventually([&] { return run.frame_count() >= 2; }, 15s)) << run.error();
  server.kill();
  // Refused while the server is down: the attempts keep counting, the log says so once.
  auto refused = [&] {
    const auto errors = run.errors();
    return static_cast<std::size_t>(std::count(errors.begin(), errors.end(), "connection refused"));
  };
  ASSERT_TRUE(test::eventually([&] { return refused() >= 2; }, 15s));
  server.start();
  ASSERT_TRUE(test::eventually([&] { return run.connections() == 2 && run.frames().back().connection == 2; }, 15s));
  EXPECT_LT(run.stop(), kStopBound);

  expect_contiguous_sequence(run.frames());
  auto offline = lines(capture, "decoder: stream offline");
  ASSERT_EQ(offline.size(), 1u);
  EXPECT_EQ(field(offline[0], "count"), "1");
  auto failed = lines(capture, "decoder: stream open failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(field(failed[0], "count"), "2");
  EXPECT_NE(field(failed[0], "err"), "<none>");
  auto reconnected = lines(capture, "decoder: stream reconnected");
  ASSERT_EQ(reconnected.size(), 1u);
  // Earlier attempts: the first connection and every refused one.
  EXPECT_EQ(field(reconnected[0], "count"), std::to_string(refused() + 1));

  const auto states = run.states();
  ASSERT_EQ(states.size(), refused() + 5);
  EXPECT_EQ(states.front(), DecoderState::opening);
  EXPECT_EQ(states[1], DecoderState::online);
  for (std::size_t i = 2; i < states.size() - 2; ++i) EXPECT_EQ(states[i], DecoderState::reopening);
  EXPECT_EQ(states[states.size() - 2], DecoderState::online);
  EXPECT_EQ(states.back(), DecoderState::stopped);
}

TEST(FfmpegDecoderStream, PictureSizeChangeMidStream) {
  RtspServerOptions so;
  so.width = 320;
  so.height = 240;
  so.pattern = "red";
  so.switch_size = "640x360";
  so.switch_after_s = 4.0;  // after the first key frame that follows stream discovery
  RtspTestServer server(so);
  test::LogCapture capture;
  DecoderRun run(server.live_url(), options("all"));
  ASSERT_TRUE(test::eventually(
      [&] {
        auto f = run.frames();
        return f.size() >= 5 && f.back().width == 640 && f[f.size() - 5].width == 640;
      },
      15s))
      << run.error();
  EXPECT_LT(run.stop(), kStopBound);

  auto frames = run.frames();
  expect_contiguous_sequence(frames);
  ASSERT_EQ(frames.front().width, 320);
  bool switched = false;
  for (const auto& f : frames) {
    if (f.width == 640) switched = true;
    EXPECT_EQ(f.width, switched ? 640 : 320);
    EXPECT_EQ(f.height, switched ? 360 : 240);
    EXPECT_EQ(f.bytes, static_cast<std::size_t>(f.width) * f.height * 3);
    expect_red_bgr(f);
  }
  EXPECT_EQ(run.connections(), 1) << "a size change is no reason to reconnect";
}

TEST(FfmpegDecoderStream, RecordedFileServedAsStored) {
  if (!RtspTestServer::media_available()) {
    GTEST_SKIP() << "no " << RtspTestServer::cached_media_file() << " (run scripts/install-deps.sh)";
  }
  RtspTestServer server;
  test::LogCapture capture;
  DecoderRun run(server.file_url(), options("all"));
  ASSERT_TRUE(test::eventually([&] { return run.frame_count() >= 20; }, 15s)) << run.error();
  EXPECT_LT(run.stop(), kStopBound);
  auto frames = run.frames();
  expect_contiguous_sequence(frames);
  for (const auto& f : frames) {
    EXPECT_EQ(f.width, 768);
    EXPECT_EQ(f.height, 576);
    EXPECT_EQ(f.bytes, 768u * 576u * 3u);
  }
  for (std::size_t i = 2; i < frames.size(); ++i) EXPECT_NEAR(frames[i].pts_ms - frames[i - 1].pts_ms, 100, 1);
}

// ---- failures and stopping ----

TEST(FfmpegDecoderFailure, RefusedConnectionIsRetriedAndSaidOnce) {
  const int port = test::free_tcp_port();  // nothing listens there
  test::LogCapture capture;
  DecoderOptions o = options("adaptive", "auto", 1000);
  DecoderRun run("rtsp://viewer:s3cr3tpw@127.0.0.1:" + std::to_string(port) + "/live", o);
  ASSERT_TRUE(test::eventually([&] { return run.errors().size() >= 3; }, 15s));
  EXPECT_LT(run.stop(), kStopBound);
  EXPECT_EQ(count(capture, "decoder: camera keeps refusing, retrying less often"), 0u) << "a refusal is no login";

  auto failed = lines(capture, "decoder: stream open failed");
  ASSERT_EQ(failed.size(), 1u) << "the same cause again within the minute";
  EXPECT_EQ(field(failed[0], "count"), "1");
  EXPECT_EQ(field(failed[0], "err"), "connection refused") << "the cause the status shows";
  EXPECT_LT(failed[0].find(" err="), failed[0].find(" count=")) << "fields in order";
  EXPECT_NE(field(failed[0], "ffmpeg").find("tcp: Connection to tcp://127.0.0.1:"), std::string::npos) << failed[0];
  const auto states = run.states();
  const auto times = run.state_times();
  ASSERT_GE(states.size(), 4u);
  EXPECT_EQ(states.front(), DecoderState::opening);
  EXPECT_EQ(states.back(), DecoderState::stopped);
  for (std::size_t i = 1; i + 1 < states.size(); ++i) {
    EXPECT_EQ(states[i], DecoderState::reopening);
    EXPECT_GE(times[i] - times[i - 1], 1000) << "the reconnect pause";
  }
  EXPECT_EQ(std::count(states.begin(), states.end(), DecoderState::stopped), 1);
  EXPECT_EQ(capture.text().find("s3cr3tpw"), std::string::npos) << "a password reached the log";
  EXPECT_EQ(capture.text().find("viewer"), std::string::npos) << "a user name reached the log";
  const std::string all = capture.text();
  for (std::size_t start = 0, end; start < all.size(); start = end + 1) {
    end = all.find('\n', start);
    if (end == std::string::npos) end = all.size();
    const std::string line = all.substr(start, end - start);
    if (!line.empty()) {
      EXPECT_EQ(line.rfind("time=\"", 0), 0u) << line;
    }
  }
  EXPECT_EQ(count(capture, "decoder: ffmpeg message"), 0u);
}

// Moves the decoder, its clock's waits held, through `attempts` attempts that each fail at once,
// `pause_ms` of its clock apart: the clock moves only once the decoder waits on it, whatever the
// machine's load.
void step_attempts(const DecoderRun& run, test::ManualClock& clock, std::size_t attempts, std::int64_t pause_ms) {
  for (std::size_t i = 1; i < attempts; ++i) {
    ASSERT_TRUE(clock.step(pause_ms)) << i;
    ASSERT_EQ(run.errors().size(), i + 1) << "one attempt a pause";
  }
  clock.release_waits();
  ASSERT_TRUE(test::eventually([&] { return run.errors().size() >= attempts; }, 20s));
}

// Two and a half minutes, on the decoder's clock, of a camera that refuses every connection and of
// one whose answers take turns between two faults: each new cause is written at once, then one line
// a minute for the task, each naming its attempt's cause and how many were held back, FFmpeg's own
// words riding on it. That is every decoder line of the task: at most three in any minute.
TEST(FfmpegDecoderFailure, ACameraThatStaysDownWritesAtMostThreeLinesAMinute) {
  test::HostileCamera camera;
  const std::vector<std::pair<std::string, std::vector<long long>>> cases = {
      {"rtsp://127.0.0.1:" + std::to_string(test::free_tcp_port()) + "/live", {1, 61, 121}},
      {camera.url("/flip"), {1, 2, 62, 122}}};
  for (const auto& [url, counts] : cases) {
    SCOPED_TRACE(url);
    auto clock = std::make_shared<test::ManualClock>();
    clock->hold_waits();
    test::LogCapture capture;
    DecoderOptions o = options("all", "off", 1000, "down");
    o.clock = clock;
    DecoderRun run(url, o);
    step_attempts(run, *clock, 150, 1000);
    run.stop();
    const auto errors = run.errors();
    const auto written = lines(capture, "decoder: stream open failed");
    EXPECT_EQ(count(capture, "decoder: "), written.size()) << capture.text();
    std::vector<long long> seen;
    for (const std::string& line : written) {
      seen.push_back(std::stoll(field(line, "count")));
      EXPECT_EQ(field(line, "err"), errors.at(seen.back() - 1)) << line;
      const long long held = seen.size() > 1 ? seen.back() - seen[seen.size() - 2] - 1 : 0;
      EXPECT_EQ(field(line, "suppressed"), held > 0 ? std::to_string(held) : "<none>") << line;
    }
    EXPECT_EQ(seen, counts);
  }
}

// A listener that accepts connections and never answers: the open blocks inside FFmpeg.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0) {
      throw std::runtime_error("cannot listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(FfmpegDecoderFailure, StopEndsABlockedOpenAtOnceWithoutAFailureLine) {
  SilentListener listener;
  test::LogCapture capture;
  DecoderRun run("rtsp://127.0.0.1:" + std::to_string(listener.port()) + "/live", options("adaptive"));
  ASSERT_TRUE(test::eventually([&] { return !run.states().empty(); }, 5s));
  std::this_thread::sleep_for(500ms);
  EXPECT_LT(run.stop(), kStopBound);
  EXPECT_EQ(run.states(), (std::vector<DecoderState>{DecoderState::opening, DecoderState::stopped}));
  EXPECT_EQ(count(capture, "decoder: stream open failed"), 0u);
  EXPECT_EQ(run.error(), "");
}

TEST(FfmpegDecoderFailure, StopCutsTheReconnectPauseShort) {
  const int port = test::free_tcp_port();
  test::LogCapture capture;
  DecoderRun run("rtsp://127.0.0.1:" + std::to_string(port) + "/live", options("adaptive", "off", 60000));
  ASSERT_TRUE(test::eventually([&] { return count(capture, "decoder: stream open failed") >= 1; }, 10s));
  EXPECT_LT(run.stop(), kStopBound);
  EXPECT_EQ(run.states(), (std::vector<DecoderState>{DecoderState::opening, DecoderState::stopped}));
}

TEST(FfmpegDecoderFailure, StopBeforeRunReportsOnlyStopped) {
  FfmpegDecoder decoder("rtsp://127.0.0.1:1/live", DecoderOptions{});
  std::stop_source source;
  source.request_stop();
  std::vector<DecoderState> states;
  DecoderCallbacks callbacks;
  callbacks.on_state = [&](DecoderState s, const std::string&) { states.push_back(s); };
  decoder.run(source.get_token(), callbacks);
  EXPECT_EQ(states, std::vector<DecoderState>{DecoderState::stopped});
  // Empty callbacks are allowed.
  decoder.run(source.get_token(), DecoderCallbacks{});
}

// ---- cameras that misbehave ----

TEST(RetryPause, QuickAtFirstThenLongerUpToHalfAMinute) {
  struct Case {
    std::int32_t delay;
    unsigned lasting;
    std::int32_t pause;
  };
  const Case cases[] = {{1000, 0, 1000},  {1000, 1, 1000},  {1000, 2, 1000},  {1000, 3, 10000},
                        {1000, 4, 20000}, {1000, 5, 30000}, {1000, 6, 30000}, {1000, 4000000000u, 30000},
                        {200, 3, 10000},  {0, 2, 0},        {45000, 4, 45000}};
  for (const Case& c : cases) {
    EXPECT_EQ(retry_pause_ms(c.delay, c.lasting), c.pause) << c.delay << " ms after " << c.lasting;
  }
}

// The pause runs on the decoder's clock: it ends when that clock has moved on by the whole delay,
// whatever the real time, and a stop ends it at once.
TEST(RetryPause, LastsTheDelayOnTheDecodersClockAndEndsAtStop) {
  test::ManualClock clock;
  std::stop_source stop;
  std::atomic<bool> done{false};
  clock.hold_waits();
  std::thread pausing([&] {
    pause_before_retry(clock, 60000, stop.get_token());
    done = true;
  });
  ASSERT_TRUE(clock.step(59999)) << "ended before the delay had passed on its clock";
  EXPECT_FALSE(done);
  clock.advance(1);
  clock.release_waits();
  pausing.join();
  EXPECT_TRUE(done);

  std::thread stopped([&] { pause_before_retry(clock, 60000, stop.get_token()); });
  std::this_thread::sleep_for(20ms);
  stop.request_stop();
  stopped.join();  // would hang for good without the stop: the manual clock no longer moves
  pause_before_retry(clock, 60000, stop.get_token());  // already stopped: returns at once
}

// FFmpeg's blocking calls give up once the decoder's clock is past the armed deadline, not at it,
// and the cause then names the deadline.
TEST(InterruptCallback, GivesUpPastTheDeadlineOnTheDecodersClockOrAtStop) {
  test::ManualClock clock;
  std::stop_source stop;
  InterruptContext context;
  context.clock = &clock;
  context.stop = stop.get_token();
  context.arm(clock.steady_ms());
  clock.advance(kAttemptDeadlineMs);
  clock.step_wall(-3'600'000);  // the wall clock plays no part
  EXPECT_EQ(interrupt_callback(&context), 0);
  EXPECT_FALSE(context.expired);
  clock.advance(1);
  EXPECT_EQ(interrupt_callback(&context), 1);
  EXPECT_TRUE(context.expired);
  EXPECT_EQ(context.read_failed(AVERROR_EOF, kAttemptDeadlineMs), "no packet for 10 s");

  context.arm(clock.steady_ms());  // re-armed for the next read
  EXPECT_EQ(interrupt_callback(&context), 0);
  EXPECT_FALSE(context.expired);
  stop.request_stop();
  EXPECT_EQ(interrupt_callback(&context), 1);

  // An open rtsps input: a stop lets the read under way go on for half the close grace; one cut
  // later loses the TLS session, and the close has the rest of the grace, counted from the stop.
  InterruptContext tls;
  tls.clock = &clock;
  tls.stop = stop.get_token();
  tls.tls = tls.open = true;
  EXPECT_EQ(interrupt_callback(&tls), 0);
  clock.advance(kCloseGraceMs / 2);
  EXPECT_EQ(interrupt_callback(&tls), 0);
  clock.advance(1);
  EXPECT_EQ(interrupt_callback(&tls), 1);
  EXPECT_TRUE(tls.session_lost);
  tls.begin_close(clock.steady_ms());
  clock.advance(kCloseGraceMs - kCloseGraceMs / 2 - 1);
  EXPECT_EQ(interrupt_callback(&tls), 0);
  clock.advance(1);
  EXPECT_EQ(interrupt_callback(&tls), 1);
}

// Every camera that is down says why, by what it sent, in the same words in the task's status and
// in the log, and each decoder's lines (FFmpeg's own words included) name its task. One that refuses
// the login (or has no such stream, no video, or only UDP) is asked three times at the usual pause,
// then not for ten seconds, which one warning announces; a stop ends that wait at once. An rtsps
// camera with a self-signed certificate is taken.
TEST(FfmpegDecoderHostile, NamesWhyEachCameraIsDownAndBacksOffWhereRetryingCannotHelp) {
  test::HostileCamera camera;
  test::HostileCamera plain(test::HostileCamera::Options{.plain = true});  // no TLS
  test::LogCapture capture;
  struct Case {
    std::string url;
    const char* cause;
    bool lasting;
    bool slow = false;  // an attempt waits out the socket time-out: once is enough
  };
  const std::vector<Case> cases = {
      {camera.url("/unauthorized"), "camera answered 401 Unauthorized", true},
      {camera.url("/missing"), "camera answered 404 Not Found", true},
      {camera.url("/no-video"), "no video stream in the camera's description", true},
      {camera.url("/udp-only"), "camera refuses RTSP over TCP (461 Unsupported Transport); only TCP is supported",
       true},
      {camera.tls_url("/unauthorized"), "camera answered 401 Unauthorized", true},
      {camera.url("/huge-describe"), "camera's description unreadable (over 128 MiB)", false},
      {"rtsp://127.0.0.1:" + std::to_string(test::free_tcp_port()) + "/live", "connection refused", false},
      {camera.url("/close"), "camera closed the connection", false},
      {camera.url("/not-rtsp"), "camera's answer is not RTSP", false},
      {camera.url("/describe-cut"), "camera closed the connection mid-description", false},
      {camera.url("/describe-empty"), "camera's description is empty", false},
      {camera.url("/mute"), "camera did not answer within 5 s", false, true},
      {camera.url("/describe-stall"), "camera's description stalled partway", false, true},
      {camera.url("/speaks-first"), "camera sent a request of its own instead of an answer", false, true},
      {camera.url("/cr-only"), "camera's answer has lines that end in CR only", false, true},
      {camera.url("/partial"), "camera's answer stopped partway", false, true},
      {plain.tls_url("/relay"), "camera did not complete the TLS handshake (plain rtsp:// only?)", false, true},
  };
  std::vector<std::unique_ptr<DecoderRun>> runs;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    runs.push_back(std::make_unique<DecoderRun>(cases[i].url, options("all", "off", 200, "cam" + std::to_string(i))));
  }
  // Every lasting failure has backed off, and the others have failed a fourth time without it (the
  // slow ones once).
  const char* backing_off = "decoder: camera keeps refusing, retrying less often";
  ASSERT_TRUE(test::eventually(
      [&] {
        for (std::size_t i = 0; i < cases.size(); ++i) {
          if (runs[i]->errors().size() < (cases[i].lasting ? 3u : cases[i].slow ? 1u : 4u)) return false;
        }
        return count(capture, backing_off) >= 5;
      },
      30s));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].url);
    EXPECT_LT(runs[i]->stop(), kStopBound);
    ASSERT_FALSE(runs[i]->errors().empty());
    EXPECT_EQ(runs[i]->errors().front(), cases[i].cause);
    EXPECT_EQ(runs[i]->connections(), 0);
    const auto failed = lines(capture, "decoder: stream ");
    const auto first = std::find_if(failed.begin(), failed.end(),
                                    [&](auto& l) { return field(l, "task_id") == "cam" + std::to_string(i); });
    EXPECT_TRUE(first != failed.end() && field(*first, "err") == cases[i].cause) << "the log names the status's cause";
    if (cases[i].lasting) {
      EXPECT_EQ(runs[i]->errors().size(), 3u);
    }
  }
  // FFmpeg asks twice an attempt: once more after a 401 that offers a login.
  EXPECT_EQ(camera.requests("DESCRIBE", "/unauthorized"), 12u);
  const auto warnings = lines(capture, backing_off);
  ASSERT_EQ(warnings.size(), 5u);
  for (const std::string& warning : warnings) {
    EXPECT_LT(std::stoi(field(warning, "task_id").substr(3)), 5) << warning;
    EXPECT_EQ(field(warning, "count"), "3");
    EXPECT_EQ(field(warning, "pause_ms"), "10000");
  }

  std::istringstream all(capture.text());
  for (std::string line; std::getline(all, line);) {
    if (line.find(" msg=\"decoder: ") == std::string::npos) continue;
    const std::string task = field(line, "task_id");
    ASSERT_NE(task, "<none>") << line;
    EXPECT_EQ(field(line, "stream_id"), "stream-of-" + task) << line;
  }
  const auto failed = lines(capture, "decoder: stream open failed");
  EXPECT_TRUE(std::any_of(failed.begin(), failed.end(), [](const std::string& line) {
    return field(line, "task_id") == "cam0" && field(line, "ffmpeg").find("401 Unauthorized") != std::string::npos;
  })) << "FFmpeg's own complaint about the login rides on the task's line";
}

// A stop tears the camera's session down within the close grace however far the connection got:
// streaming over rtsps (where a cut read would end the TLS session and its TEARDOWN with it), or
// an open given up while PLAY is awaited (which FFmpeg closes without a word), over rtsp and rtsps
// and with Digest authentication. A camera that reads nothing more holds no stop up.
TEST(FfmpegDecoderHostile, AStopTearsTheSessionDownHoweverFarTheConnectionGot) {
  test::HostileCamera camera;
  struct Case {
    std::string url, path;
    bool streams, torn_down;
  };
  const std::vector<Case> cases = {
      {camera.tls_url("/relay?a"), "/relay?a", true, true},
      {camera.url("/slow-play?b"), "/slow-play?b", false, true},
      {camera.tls_url("/slow-play?c"), "/slow-play?c", false, true},
      {camera.url("/slow-play?digest-d").insert(7, "viewer:s3cret@"), "/slow-play?digest-d", false, true},
      {camera.tls_url("/deaf?e"), "/deaf?e", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    DecoderRun run(c.url, options("all"));
    ASSERT_TRUE(
        test::eventually([&] { return c.streams ? run.frame_count() >= 3 : camera.requests("PLAY", c.path) == 1; },
                         15s));
    EXPECT_LT(run.stop(), kStopBound);
    // Counted only with its session, and once its Digest authorization passed.
    EXPECT_TRUE(
        test::eventually([&] { return camera.requests("TEARDOWN", c.path, "5ca1ab1e") == (c.torn_down ? 1u : 0u); },
                         2s));
  }
}

// A video decoder that refuses every packet (made so here: no camera does it for certain) is named
// 5 s on, on the decoder's clock, with one warning, and unnamed once it takes a packet again.
TEST(FfmpegDecoderFailure, AVideoDecoderThatRefusesEveryPacketIsNamed) {
  test::HostileCamera camera;
  auto clock = std::make_shared<test::ManualClock>();
  std::atomic<bool> refuse{true};
  std::atomic<int> refused{0};
  test::LogCapture capture;
  DecoderOptions o = options("all", "off", 200, "fed");
  o.clock = clock;
  o.packet_fault = [&] { return refuse && ++refused > 0 ? AVERROR_INVALIDDATA : 0; };
  DecoderRun run(camera.url("/relay"), o);
  ASSERT_TRUE(test::eventually([&] { return refused >= 10; }, 15s)) << run.error();
  EXPECT_TRUE(run.refusals().empty()) << "named before its time";
  clock->advance(5000);
  ASSERT_TRUE(test::eventually([&] { return !run.refusals().empty(); }, 10s));
  EXPECT_EQ(run.refusals(),
            std::vector<std::string>{
                "video decoder refused every packet for 5 s: Invalid data found when processing input"});
  refuse = false;
  ASSERT_TRUE(test::eventually([&] { return run.refusals().size() == 2 && run.frame_count() >= 1; }, 10s));
  EXPECT_EQ(run.refusals().back(), "");
  run.stop();
  const auto warned = lines(capture, "decoder: video decoder refused a packet");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(field(warned[0], "task_id"), "fed");
  EXPECT_EQ(field(warned[0], "err"), "Invalid data found when processing input");
}

// A camera that never ends its picture (one endless FU-A after three good seconds) and one whose
// description claims 1.5 GB: each connection is closed at its bound, the process grows by a few
// hundred MB at most, and the flooding camera is named and reconnected.
TEST(FfmpegDecoderHostile, FloodingCamerasCostBoundedMemory) {
  test::HostileCamera::Options o;
  o.flood_after_s = 3.0;
  test::HostileCamera camera(o);
  test::LogCapture capture;
  const long long before_kb = test::process_memory_kb(0, "VmRSS");
  const auto started = std::chrono::steady_clock::now();
  DecoderRun flood(camera.url("/flood"), options("all", "off", 200, "flood"));
  DecoderRun huge(camera.url("/huge-describe"), options("all", "off", 200, "huge"));
  ASSERT_TRUE(test::eventually([&] { return flood.errors().size() >= 2; }, 45s)) << flood.error();
  // Longer than the 10 s read deadline, which alone bounded a flood before.
  std::this_thread::sleep_until(started + 12s);
  const long long peak_kb = test::process_memory_kb(0, "VmHWM");
  EXPECT_LT(flood.stop(), kStopBound);
  EXPECT_LT(huge.stop(), kStopBound);

  EXPECT_GE(flood.frame_count(), 1u) << "good pictures before the flood";
  EXPECT_GE(flood.connections(), 2);
  EXPECT_GE(huge.errors().size(), 5u);
  const long long bound_kb = test::memory_growth_bound_kb(512 * 1024);
  EXPECT_LT(peak_kb - before_kb, bound_kb) << "grew by " << (peak_kb - before_kb) / 1024 << " MB";
  // A sanitizer's build copies the growing unit so slowly that the 10 s read deadline may end the
  // connection first, at a smaller cost.
  if (test::kSanitized && flood.errors().front() == "no packet for 10 s") return;
  EXPECT_EQ(flood.errors().front(), "access unit over 64 MiB");
  const auto closed = lines(capture, "decoder: access unit too large, closing the connection");
  ASSERT_GE(closed.size(), 1u);
  EXPECT_EQ(field(closed[0], "limit_bytes"), std::to_string(64 << 20));
  EXPECT_EQ(field(closed[0], "task_id"), "flood");
}

// The switch is read once per process, so each case runs in a fresh one.
TEST(FfmpegDecoderDebugSwitch, OnlyExactlyOneTurnsOnFfmpegDebugLogging) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const char* value : {"1", "true", "01", ""}) {
    // Without the switch FFmpeg reports only warnings and errors.
    const int expected = std::string(value) == "1" ? AV_LOG_DEBUG : AV_LOG_WARNING;
    EXPECT_EXIT(
        {
          ::setenv("VELMO_AI_FFMPEG_DEBUG", value, 1);
          FfmpegDecoder decoder("rtsp://127.0.0.1:1/live", DecoderOptions{});
          std::stop_source source;
          source.request_stop();
          decoder.run(source.get_token(), DecoderCallbacks{});
          std::_Exit(av_log_get_level() == expected ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << "VELMO_AI_FFMPEG_DEBUG=" << value;
  }
}

}  // namespace
}  // namespace velmo::ai
