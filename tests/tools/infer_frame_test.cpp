/*
 * Runs the velmo-ai-infer-frame tool as a child process and checks its JSON report, its log lines
 * on standard error and its refusals. Before each test the fixture writes a signed model package
 * and a 320x240 BGR frame into a fresh temporary folder. args builds the five required options,
 * and a test may append more; a later --width or --height takes the place of the earlier one, as
 * the size cases show. Failures are checked by exit code 1, empty standard output and the prefixed
 * message at the end of standard error. The usage and argument tests run without the fixture.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "foundation/json.h"
#include "inference/cuda_runtime.h"
#include "tests/support/test_models.h"
#include "tests/support/test_support.h"

namespace velmo::ai {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;

// Every failure line on standard error starts with this prefix.
const std::string kPrefix = "velmo-ai-infer-frame: ";
const std::string kRequired = "--manifest, --public-key, --raw-bgr, --width and --height are required";

test::ProcessResult infer_frame(const std::vector<std::string>& args, const test::ProcessOptions& options = {}) {
  // The tool becomes argv[0], which spawn runs as a path or looks up in PATH.
  std::vector<std::string> argv = {VELMO_INFER_FRAME_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return test::run_process(argv, options);
}

class InferFrameTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own package and frame, since dir_ is made anew with each fixture.
    package_ = test::write_signed_package(dir_ / "package");
    // 320x240 with a red rectangle at columns 80..159 and rows 60..119.
    raw_ = dir_ / "frame.bgr";
    const VideoFrame frame = test::frame_with_rectangle(320, 240, 80, 60, 160, 120);
    pixels_ = std::string(frame.pixels.begin(), frame.pixels.end());
    test::write_file(raw_, pixels_);
  }

  std::vector<std::string> args(const test::ModelPackage& package, const std::string& raw,
                                std::vector<std::string> extra = {}) const {
    // Width and height match the fixture's frame unless extra repeats them.
    std::vector<std::string> out = {"--manifest",   package.manifest.string(),
                                    "--public-key", package.public_key.string(),
                                    "--raw-bgr",    raw,
                                    "--width",      "320",
                                    "--height",     "240"};
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
  }
  std::vector<std::string> args(std::vector<std::string> extra = {}) const {
    return args(package_, raw_.string(), std::move(extra));
  }

  test::TempDir dir_;
  test::ModelPackage package_;
  std::filesystem::path raw_;
  std::string pixels_;
};

void expect_failure(const test::ProcessResult& r, const std::string& message) {
  // EndsWith lets engine log lines come before the failure message.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, EndsWith(kPrefix + message + "\n"));
}

// True for non-negative values with no fraction, e.g. 12.0 but not 12.5 or -1.0.
bool whole(double v) { return v == std::floor(v) && v >= 0.0; }

TEST_F(InferFrameTool, ReportsTheDetectionsAndLatenciesOfTheRuns) {
  test::TempDir home;  // ONNX Runtime's telemetry stays off even where the environment asks for it
  test::ProcessOptions options;
  // is_empty below checks that nothing was written under this HOME.
  options.env = {{"HOME", home.path()}, {"ORT_DISABLE_TELEMETRY", "0"}};
  const test::ProcessResult r = infer_frame(args({"--iterations", "3"}), options);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(std::filesystem::is_empty(home.path()));
  EXPECT_TRUE(test::all_log_lines(r.err)) << r.err;
  const Json report = parse_json(r.out);
  std::vector<std::string> keys;
  for (const auto& [key, value] : report.items()) keys.push_back(key);
  // The keys come out in byte order, as this sorted list requires.
  EXPECT_THAT(keys, ElementsAre("average_latency_ms", "detections", "execution_provider", "iterations", "latency_ms",
                                "latency_p50_ms", "latency_p95_ms", "model", "model_version"));
  EXPECT_EQ(report["iterations"], 3);
  EXPECT_EQ(report["model"], "bright_dets");
  EXPECT_EQ(report["model_version"], "1.0.0");
  EXPECT_EQ(report["execution_provider"], "CPUExecutionProvider");
  for (const char* key : {"average_latency_ms", "latency_ms", "latency_p50_ms", "latency_p95_ms"}) {
    EXPECT_TRUE(report[key].is_number_float()) << key;
  }

  ASSERT_EQ(report["detections"].size(), 1u);
  const Json& d = report["detections"][0];
  EXPECT_EQ(d["label"], "person");
  EXPECT_DOUBLE_EQ(d["score"].get<double>(), 1.0);
  for (const auto& [key, expected] :
       std::vector<std::pair<std::string, double>>{{"x", 0.25}, {"y", 0.25}, {"w", 0.25}, {"h", 0.25}}) {
    // The rectangle starts at column 80 and row 60 and spans 80 of 320 columns and 60 of 240 rows,
    // so x = w = 80/320 and y = h = 60/240, all 0.25, within 1.5/128, about 0.0117.
    EXPECT_NEAR(d["box"][key].get<double>(), expected, 1.5 / 128.0) << key;
  }

  // Indented by two blanks, keys in byte order (box before label, h before w), whole values as 0.0.
  EXPECT_THAT(r.out, ::testing::StartsWith("{\n  \"average_latency_ms\": "));
  EXPECT_THAT(r.out, ::testing::ContainsRegex("\"box\": \\{\n +\"h\": [0-9.e-]+,\n +\"w\": "));
  EXPECT_THAT(r.out, ::testing::ContainsRegex("\"latency_ms\": [0-9]+\\.[0-9]+,\n"));
  EXPECT_THAT(r.out, EndsWith("\"model_version\": \"1.0.0\"\n}\n"));

  // The engine's log lines are on standard error, before the report is written.
  EXPECT_THAT(r.err, HasSubstr("msg=\"inference: model loaded\" model=\"bright_dets\""));
  EXPECT_THAT(r.err, HasSubstr("msg=\"inference: model warmup completed\""));
}

TEST_F(InferFrameTool, LatencyFiguresOfTheComputeRealisticModel) {
  // A second package of the realistic_640 model, given the same 320x240 frame.
  const test::ModelPackage realistic = test::write_signed_package(dir_ / "realistic", "realistic_640");
  const test::ProcessResult r = infer_frame(args(realistic, raw_.string(), {"--iterations", "5"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Json report = parse_json(r.out);
  const double last = report["latency_ms"], average = report["average_latency_ms"];
  const double p50 = report["latency_p50_ms"], p95 = report["latency_p95_ms"];
  // Whole milliseconds of the model run; with five runs the 95th percentile is the slowest.
  EXPECT_TRUE(whole(last) && whole(p50) && whole(p95));
  EXPECT_LE(p50, p95);
  EXPECT_LE(last, p95);
  EXPECT_LE(average, p95);
  EXPECT_GT(p95, 0.0);
  ASSERT_EQ(report["detections"].size(), 1u);
  // The tolerance is 1.5/640, about 0.0023, tighter than for the default model.
  EXPECT_NEAR(report["detections"][0]["box"]["x"].get<double>(), 0.25, 1.5 / 640.0);
}

TEST_F(InferFrameTool, OneRunByDefaultIsItsOwnAverageAndPercentiles) {
  const test::ProcessResult r = infer_frame(args());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Json report = parse_json(r.out);
  EXPECT_EQ(report["iterations"], 1);
  // With one run, the average, the median and the 95th percentile are that run's own latency.
  EXPECT_EQ(report["average_latency_ms"], report["latency_ms"]);
  EXPECT_EQ(report["latency_p50_ms"], report["latency_ms"]);
  EXPECT_EQ(report["latency_p95_ms"], report["latency_ms"]);
}

TEST_F(InferFrameTool, FrameWithoutPeopleGivesAnEmptyDetectionsArray) {
  // Same length, every byte zero: a black frame, so only the content differs from the fixture's.
  test::write_file(raw_, std::string(pixels_.size(), '\0'));
  const test::ProcessResult r = infer_frame(args({"--iterations", "2"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The empty array is printed inline, followed by the comma before the next key.
  EXPECT_THAT(r.out, HasSubstr("\"detections\": [],\n"));
}

// Only a file of exactly width x height x 3 bytes is a frame; any other is refused with both sizes.
TEST_F(InferFrameTool, RawFrameSizeRules) {
  // "surplus bytes" adds 13 bytes, so 230400 + 13 = 230413, and one byte fewer gives 230399;
  // 230400 is 320 x 240 x 3, and 768 x 576 x 3 = 1327104 against 640 x 480 x 3 = 921600.
  const std::tuple<std::string, std::vector<std::string>, std::string> cases[] = {
      {pixels_ + "surplus bytes", {}, "230413 bytes, expected 230400 (320 x 240 x 3)"},
      {pixels_.substr(0, pixels_.size() - 1), {}, "230399 bytes, expected 230400 (320 x 240 x 3)"},
      // A 768x576 file taken for 640x480 would be analysed as a wrong picture.
      {std::string(768 * 576 * 3, '\0'),
       {"--width", "640", "--height", "480"},
       "1327104 bytes, expected 921600 (640 x 480 x 3)"},
      // A frame size far beyond the file is refused without reserving memory for it.
      {pixels_,
       {"--width", "2000000000", "--height", "2000000000"},
       "230400 bytes, expected 12000000000000000000 (2000000000 x 2000000000 x 3)"},
  };
  // In the last case, 2000000000 x 2000000000 x 3 = 12000000000000000000, which is above the
  // largest signed 64-bit value 9223372036854775807, so the tool's message shows a product
  // computed without signed overflow.
  for (const auto& [bytes, size, refusal] : cases) {
    test::write_file(raw_, bytes);
    // Each case rewrites the same raw file, and its size options follow the fixture's 320 and 240.
    expect_failure(infer_frame(args(size)), "raw frame is " + refusal);
  }
}

TEST_F(InferFrameTool, MissingRawFrameIsReportedAfterTheModelLoaded) {
  const std::string missing = (dir_ / "no-such.bgr").string();
  const test::ProcessResult r = infer_frame(args(package_, missing));
  expect_failure(r, "cannot open raw frame: " + missing);
  // Both engine lines must come before the failure line, so the frame is opened only after the
  // model was loaded and warmed up.
  const auto loaded = r.err.find("inference: model loaded");
  const auto warmed = r.err.find("inference: model warmup completed");
  ASSERT_NE(loaded, std::string::npos);
  ASSERT_NE(warmed, std::string::npos);
  EXPECT_LT(warmed, r.err.find(kPrefix));

  // A folder given in place of a file is refused with the same message.
  expect_failure(infer_frame(args(package_, dir_.path().string())), "cannot open raw frame: " + dir_.path().string());
}

TEST_F(InferFrameTool, PackageThatDoesNotVerifyFailsBeforeTheFrameIsRead) {
  test::ModelPackage other = test::write_signed_package(dir_ / "other");
  test::ModelPackage wrong_key = package_;
  wrong_key.public_key = other.public_key;
  // The raw frame path does not exist, so getting the signature message shows verification runs
  // before the frame is opened.
  const test::ProcessResult r = infer_frame(args(wrong_key, (dir_ / "no-such.bgr").string()));
  expect_failure(r, "model package validation failed: model manifest signature is invalid");

  // The tool always requires the signature.
  test::ModelPackage unsigned_package =
      test::write_signed_package(dir_ / "unsigned", "bright_dets", {{"signature_file", nullptr}});
  // The package written with signature_file set to null is refused for its missing signature.
  expect_failure(infer_frame(args(unsigned_package, raw_.string())),
                 "model package validation failed: model signature is required but missing");
}

TEST_F(InferFrameTool, DeviceTextGoesToTheEngine) {
  // This runtime has no CUDA provider: "gpu" fails with the engine's text, "auto" runs on the CPU.
  expect_failure(infer_frame(args({"--device", "gpu"})),
                 cuda_runtime_failure_message("GPU was requested but CUDAExecutionProvider is unavailable"));
  const test::ProcessResult automatic = infer_frame(args({"--device", "auto"}));
  ASSERT_EQ(automatic.exit_code, 0) << automatic.err;
  EXPECT_EQ(parse_json(automatic.out)["execution_provider"], "CPUExecutionProvider");
}

TEST(InferFrameArguments, HelpOrNothingPrintsTheUsage) {
  // No arguments prints the usage and exits 1; --help or -h anywhere exits 0, even after other
  // options or before an extra word, and nothing goes to standard error.
  const std::vector<std::pair<std::vector<std::string>, int>> cases = {
      {{}, 1}, {{"--help"}, 0}, {{"-h"}, 0}, {{"--width", "320", "--help"}, 0}, {{"--help", "me"}, 0}};
  for (const auto& [argv, status] : cases) {
    SCOPED_TRACE(::testing::PrintToString(argv));
    const test::ProcessResult r = infer_frame(argv);
    EXPECT_EQ(r.exit_code, status);
    EXPECT_THAT(r.out, ::testing::StartsWith("Usage: velmo-ai-infer-frame --manifest <path>"));
    EXPECT_EQ(r.err, "");
  }
}

TEST(InferFrameArguments, BadCommandLinesGiveTheirMessages) {
  // A token such as --width=320 is read as an option name: with nothing after it the value is
  // missing, with a token after it the name is unknown, so the missing-value check comes first.
  // "stoi" is the what() text of the exception libstdc++'s std::stoi throws for text with no
  // number or one out of int's range; a trailing blank or letter after the digits is refused by
  // the tool's own check instead.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--width=320"}, "missing value for --width=320"},
      {{"--width=320", "--height"}, "unknown argument: --width=320"},
      {{"--manifest", "m.json", "--public-key"}, "missing value for --public-key"},
      {{"--width", "320 "}, "--width must be a positive integer"},
      {{"--width", "32x"}, "--width must be a positive integer"},
      {{"--width", "wide"}, "stoi"},
      {{"--height", "0"}, "--height must be a positive integer"},
      {{"--height", "-240"}, "--height must be a positive integer"},
      {{"--iterations", "99999999999"}, "stoi"},
      {{"--iterations", ""}, "stoi"},
      // Leading blanks and a plus sign are accepted; the options are still incomplete.
      {{"--width", " 320", "--height", "+240"}, kRequired},
      {{"--manifest", "", "--public-key", "k", "--raw-bgr", "f", "--width", "1", "--height", "1"}, kRequired},
      {{"--manifest", "m", "--public-key", "k", "--raw-bgr", "f", "--width", "1"}, kRequired},
      // The first bad pair decides.
      {{"--bogus", "1", "--width", "0"}, "unknown argument: --bogus"},
      {{"--width", "0", "--bogus", "1"}, "--width must be a positive integer"},
      // A device that is no device is refused where it is read, never run on the CPU.
      {{"--device", "tpu", "--width", "0"}, "--device must be auto, cpu, or gpu"},
      {{"--device", "GPU"}, "--device must be auto, cpu, or gpu"},
  };
  for (const auto& [argv, message] : cases) {
    SCOPED_TRACE(::testing::PrintToString(argv));
    // Standard error must equal the one line exactly, so argument errors come before any engine
    // logging.
    const test::ProcessResult r = infer_frame(argv);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kPrefix + message + "\n");
  }
}

}  // namespace
}  // namespace velmo::ai
