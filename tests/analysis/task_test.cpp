#include "analysis/task.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/errors.h"
#include "foundation/json.h"

namespace velmo::ai {
namespace {

// The smallest request that parses: ids and one stream URL.
const std::string kMinimal = R"({"task_id":"t1","stream_id":"s1","stream_url":"rtsp://cam/1")";

std::string minimal_with(const std::string& extra) { return kMinimal + "," + extra + "}"; }

std::string refusal_of(const std::string& request_text) {
  try {
    parse_task_config(parse_json(request_text));
  } catch (const InvalidInput& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("unexpected exception: ") + e.what();
  }
  return "accepted";
}

std::string rule_with(const std::string& fields) {
  return minimal_with(R"("rules":[{"zones":[[[0,0],[1,0],[1,1]]])" + std::string(fields.empty() ? "" : ",") + fields +
                      "}]");
}

std::string zone_of(const std::string& polygon) { return minimal_with(R"("rules":[{"zones":[)" + polygon + "]}]"); }

struct RefusalCase {
  std::string name;
  std::string request;
  std::string message;
};

TEST(ParseTaskConfig, RefusesWithTheFirstFailingCheck) {
  const std::vector<RefusalCase> cases = {
      // Body and ids.
      {"array body", R"([1,2])", "task request must be a JSON object"},
      {"string body", R"("task")", "task request must be a JSON object"},
      {"missing task_id", R"({"stream_id":"s1","stream_url":"rtsp://cam"})", "task.task_id must be a non-empty string"},
      {"empty task_id", R"({"task_id":"","stream_id":"s1","stream_url":"rtsp://cam"})",
       "task.task_id must be a non-empty string"},
      {"numeric task_id", R"({"task_id":7,"stream_id":"s1","stream_url":"rtsp://cam"})",
       "task.task_id must be a non-empty string"},
      {"task_id with slash", R"({"task_id":"a/b","stream_id":"s1","stream_url":"rtsp://cam"})",
       "task.task_id must not contain /"},
      {"missing stream_id", R"({"task_id":"t1","stream_url":"rtsp://cam"})",
       "task.stream_id must be a non-empty string"},
      {"stream_id with slash", R"({"task_id":"t1","stream_id":"/s","stream_url":"rtsp://cam"})",
       "task.stream_id must not contain /"},
      {"empty task_id before bad fps", R"({"task_id":"","stream_id":"s1","fps":99})",
       "task.task_id must be a non-empty string"},
      // fps comes before every URL and text check.
      {"fps 0", minimal_with(R"("fps":0)"), "task.fps is out of range"},
      {"fps 31", minimal_with(R"("fps":31)"), "task.fps is out of range"},
      {"fps -1", minimal_with(R"("fps":-1)"), "task.fps is out of range"},
      {"fps float", minimal_with(R"("fps":3.0)"), "task.fps must be an integer"},
      {"fps string", minimal_with(R"("fps":"3")"), "task.fps must be an integer"},
      {"fps boolean", minimal_with(R"("fps":true)"), "task.fps must be an integer"},
      {"fps beyond int32", minimal_with(R"("fps":4294967299)"), "task.fps is out of range"},
      {"fps beyond int64", minimal_with(R"("fps":18446744073709551615)"), "task.fps is out of range"},
      {"fps far negative", minimal_with(R"("fps":-9223372036854775807)"), "task.fps is out of range"},
      {"bad fps before bad url", R"({"task_id":"t","stream_id":"s","stream_url":"http://x","fps":0})",
       "task.fps is out of range"},
      // Stream URL.
      {"stream_url http", R"({"task_id":"t","stream_id":"s","stream_url":"http://cam"})",
       "task.stream_url must use RTSP"},
      {"stream_url capital scheme", R"({"task_id":"t","stream_id":"s","stream_url":"RTSP://cam"})",
       "task.stream_url must use RTSP"},
      {"stream_url not a string", R"({"task_id":"t","stream_id":"s","stream_url":5})", "task.stream_url must use RTSP"},
      {"stream_url null", R"({"task_id":"t","stream_id":"s","stream_url":null})", "task.stream_url must use RTSP"},
      {"stream_url scheme only", R"({"task_id":"t","stream_id":"s","stream_url":"rtsp://"})",
       "task.stream_url must include a host"},
      {"stream_url slash after scheme", R"({"task_id":"t","stream_id":"s","stream_url":"rtsp:///x"})",
       "task.stream_url must include a host"},
      {"rtsps scheme only", R"({"task_id":"t","stream_id":"s","stream_url":"rtsps://"})",
       "task.stream_url must include a host"},
      {"stream_url with space", R"({"task_id":"t","stream_id":"s","stream_url":"rtsp://cam/a b"})",
       "task.stream_url must not contain spaces or control characters"},
      {"stream_url with line feed", R"({"task_id":"t","stream_id":"s","stream_url":"rtsp://cam/\r\nX: y"})",
       "task.stream_url must not contain spaces or control characters"},
      {"stream_url with DEL", R"({"task_id":"t","stream_id":"s","stream_url":"rtsp://cam/\u007f"})",
       "task.stream_url must not contain spaces or control characters"},
      {"bad stream_url before bad streams", R"({"task_id":"t","stream_id":"s","stream_url":"x","streams":5})",
       "task.stream_url must use RTSP"},
      // What FFmpeg can open: the authority as it splits it, and the user information it keeps.
      {"stream_url raw slash in password",
       R"({"task_id":"t","stream_id":"s","stream_url":"rtsp://admin:Ab/Cd9@cam/1"})",
       "task.stream_url has an invalid host or port; percent-encode / ? # in a user name or password (%2F %3F %23)"},
      {"stream_url @ in path", R"({"task_id":"t","stream_id":"s","stream_url":"rtsp://admin:1234/x@cam/1"})",
       "task.stream_url has an @ after its host; percent-encode / ? # in a user name or password (%2F %3F %23), "
       "and an @ elsewhere as %40"},
      {"stream_url 150-byte user information",
       R"({"task_id":"t","stream_id":"s","stream_url":"rtsp://admin:)" + std::string(144, 'p') + R"(@cam/1"})",
       "task.stream_url user name and password together must be at most 127 bytes as written (percent-encoding "
       "included)"},
      {"bad stream_url authority before bad streams",
       R"({"task_id":"t","stream_id":"s","stream_url":"rtsp://cam:x","streams":5})",
       "task.stream_url has an invalid host or port; percent-encode / ? # in a user name or password (%2F %3F %23)"},
      // Streams object.
      {"streams not an object", minimal_with(R"("streams":["rtsp://a"])"), "task.streams must be an object"},
      {"streams capital role", minimal_with(R"("streams":{"Sub":"rtsp://a"})"),
       "task.streams contains an unknown role"},
      {"streams unknown role sorts first", minimal_with(R"("streams":{"sub":"rtsp://a","alt":"rtsp://b"})"),
       "task.streams contains an unknown role"},
      {"streams empty sub", minimal_with(R"("streams":{"sub":""})"), "task.streams.sub must be a non-empty string"},
      {"streams null main", minimal_with(R"("streams":{"main":null})"), "task.streams.main must be a non-empty string"},
      {"streams custom checked before main", minimal_with(R"("streams":{"main":"","custom":"http://x"})"),
       "task.streams.custom must use RTSP"},
      {"streams sub without host", minimal_with(R"("streams":{"sub":"rtsp:///"})"),
       "task.streams.sub must include a host"},
      {"streams main with tab", minimal_with(R"("streams":{"main":"rtsp://cam\t"})"),
       "task.streams.main must not contain spaces or control characters"},
      {"bad streams before bad device", minimal_with(R"("streams":{"sub":""},"device":"tpu")"),
       "task.streams.sub must be a non-empty string"},
      {"streams main raw hash in password", minimal_with(R"("streams":{"main":"rtsp://a:b#c@cam"})"),
       "task.streams.main has an invalid host or port; percent-encode / ? # in a user name or password (%2F %3F %23)"},
      // Device.
      {"device unknown", minimal_with(R"("device":"tpu")"), "task.device must be auto, cpu, or gpu"},
      {"device upper case", minimal_with(R"("device":"GPU")"), "task.device must be auto, cpu, or gpu"},
      {"device number", minimal_with(R"("device":5)"), "task.device must be auto, cpu, or gpu"},
      {"bad device before bad role", minimal_with(R"("device":"x","stream_role":"x")"),
       "task.device must be auto, cpu, or gpu"},
      // Stream role and selection.
      {"role capitalised", minimal_with(R"("stream_role":"Main")"),
       "task.stream_role must be auto, sub, main, or custom"},
      {"role boolean", minimal_with(R"("stream_role":false)"), "task.stream_role must be auto, sub, main, or custom"},
      {"no stream at all", R"({"task_id":"t","stream_id":"s"})", "task does not provide the requested stream role"},
      {"empty stream_url", R"({"task_id":"t","stream_id":"s","stream_url":""})",
       "task does not provide the requested stream role"},
      {"role sub without sub", minimal_with(R"("stream_role":"sub")"),
       "task does not provide the requested stream role"},
      {"role main with only sub", minimal_with(R"("stream_role":"main","streams":{"sub":"rtsp://a"})"),
       "task does not provide the requested stream role"},
      {"bad role before bad callback", minimal_with(R"("stream_role":"x","callback_url":"ftp://x")"),
       "task.stream_role must be auto, sub, main, or custom"},
      // Callback URL.
      {"callback https", minimal_with(R"("callback_url":"https://sink")"), "phase one task.callback_url must use HTTP"},
      {"callback capital scheme", minimal_with(R"("callback_url":"HTTP://sink")"),
       "phase one task.callback_url must use HTTP"},
      {"callback object", minimal_with(R"("callback_url":{})"), "phase one task.callback_url must use HTTP"},
      {"callback scheme only", minimal_with(R"("callback_url":"http://")"), "task.callback_url must include a host"},
      {"callback slash after scheme", minimal_with(R"("callback_url":"http:///v1")"),
       "task.callback_url must include a host"},
      {"callback with space", minimal_with(R"("callback_url":"http://sink/a b")"),
       "task.callback_url must not contain spaces or control characters"},
      {"callback with carriage return", minimal_with(R"("callback_url":"http://sink/\r")"),
       "task.callback_url must not contain spaces or control characters"},
      {"callback with user and password", minimal_with(R"("callback_url":"http://nvr:pw@sink/e")"),
       "task.callback_url must not contain a user name or password (write an @ in the path or query as %40)"},
      {"callback port out of range", minimal_with(R"("callback_url":"http://sink:65536/e")"),
       "task.callback_url has an invalid host or port"},
      {"bad callback before bad scene", minimal_with(R"("callback_url":"https://x","scene":[])"),
       "phase one task.callback_url must use HTTP"},
      // Scene.
      {"scene array", minimal_with(R"("scene":[])"), "task.scene must be an object"},
      {"scene null", minimal_with(R"("scene":null)"), "task.scene must be an object"},
      {"change_threshold 0", minimal_with(R"("scene":{"change_threshold":0})"),
       "task.change_threshold is out of range"},
      {"change_threshold above 1", minimal_with(R"("scene":{"change_threshold":1.0001})"),
       "task.change_threshold is out of range"},
      {"change_threshold string", minimal_with(R"("scene":{"change_threshold":"0.1"})"),
       "task.change_threshold must be a number"},
      {"change_threshold boolean", minimal_with(R"("scene":{"change_threshold":true})"),
       "task.change_threshold must be a number"},
      {"brightness above 255", minimal_with(R"("scene":{"brightness_delta_threshold":255.5})"),
       "task.brightness_delta_threshold is out of range"},
      {"brightness negative", minimal_with(R"("scene":{"brightness_delta_threshold":-1})"),
       "task.brightness_delta_threshold is out of range"},
      {"blur above 10000", minimal_with(R"("scene":{"blur_threshold":10001})"), "task.blur_threshold is out of range"},
      {"blur beyond uint64", minimal_with(R"("scene":{"blur_threshold":18446744073709551615})"),
       "task.blur_threshold is out of range"},
      {"trigger float", minimal_with(R"("scene":{"trigger_ms":1500.0})"), "task.trigger_ms must be an integer"},
      {"trigger above 60000", minimal_with(R"("scene":{"trigger_ms":60001})"), "task.trigger_ms is out of range"},
      {"scene cooldown above 3600000", minimal_with(R"("scene":{"cooldown_ms":3600001})"),
       "task.cooldown_ms is out of range"},
      {"hold negative", minimal_with(R"("scene":{"hold_ms":-1})"), "task.hold_ms is out of range"},
      {"threshold before times", minimal_with(R"("scene":{"hold_ms":-1,"blur_threshold":-1})"),
       "task.blur_threshold is out of range"},
      {"baseline unknown", minimal_with(R"("scene":{"baseline_mode":"Auto"})"),
       "task.scene.baseline_mode must be auto or manual"},
      {"baseline null", minimal_with(R"("scene":{"baseline_mode":null})"),
       "task.scene.baseline_mode must be auto or manual"},
      {"hold before baseline", minimal_with(R"("scene":{"baseline_mode":"x","hold_ms":-1})"),
       "task.hold_ms is out of range"},
      {"rois object", minimal_with(R"("scene":{"rois":{}})"), "task.rois must be an array"},
      {"rois short polygon", minimal_with(R"("scene":{"rois":[[[0,0],[1,1]]]})"),
       "task.rois must contain at least 3 points"},
      {"rois polygon is a number", minimal_with(R"("scene":{"rois":[5]})"), "task.rois must contain at least 3 points"},
      {"ignore_zones bad point", minimal_with(R"("scene":{"ignore_zones":[[[0,0],[1,1],[0,"1"]]]})"),
       "task.ignore_zones points must be [x, y]"},
      {"rois before ignore_zones", minimal_with(R"("scene":{"ignore_zones":5,"rois":5})"),
       "task.rois must be an array"},
      {"baseline before rois", minimal_with(R"("scene":{"rois":5,"baseline_mode":"x"})"),
       "task.scene.baseline_mode must be auto or manual"},
      {"bad scene before bad rules", minimal_with(R"("scene":{"hold_ms":-1},"rules":5)"),
       "task.hold_ms is out of range"},
      // Rules.
      {"rules object", minimal_with(R"("rules":{})"), "task.rules must be an array"},
      {"rule is a number", minimal_with(R"("rules":[5])"), "task.rules entries must be objects"},
      {"rule without zones", minimal_with(R"("rules":[{}])"), "intrusion rule requires at least one zone"},
      {"rule with empty zones", minimal_with(R"("rules":[{"zones":[]}])"), "intrusion rule requires at least one zone"},
      {"rule with zones object", minimal_with(R"("rules":[{"zones":{}}])"),
       "intrusion rule requires at least one zone"},
      {"other type before zones", minimal_with(R"("rules":[{"type":"loitering"}])"),
       "phase one supports only intrusion rules"},
      {"type not a string", minimal_with(R"("rules":[{"type":1,"zones":[[[0,0],[1,0],[1,1]]]}])"),
       "phase one supports only intrusion rules"},
      {"zone of two points", zone_of("[[0,0],[1,1]]"), "task.rules[].zones must contain at least 3 points"},
      {"zone coordinate above 1", zone_of("[[0,0],[1,0],[0.5,1.2]]"),
       "task.rules[].zones coordinates must be normalized"},
      {"zone coordinate negative", zone_of("[[0,0],[1,0],[-0.1,0.5]]"),
       "task.rules[].zones coordinates must be normalized"},
      {"zone point of one number", zone_of("[[0,0],[1,0],[0.5]]"), "task.rules[].zones points must be [x, y]"},
      {"zone point of three numbers", zone_of("[[0,0],[1,0],[0.5,0.5,0.5]]"),
       "task.rules[].zones points must be [x, y]"},
      {"zone point with boolean x", zone_of("[[0,0],[1,0],[true,0.5]]"), "task.rules[].zones points must be [x, y]"},
      {"zone point is an object", zone_of(R"([[0,0],[1,0],{"x":0,"y":0}])"),
       "task.rules[].zones points must be [x, y]"},
      {"first bad point decides", zone_of("[[0,0],[2,0],[0.5]]"), "task.rules[].zones coordinates must be normalized"},
      {"min_duration above", rule_with(R"("min_duration_ms":600001)"), "task.min_duration_ms is out of range"},
      {"rule cooldown above", rule_with(R"("cooldown_ms":86400001)"), "task.cooldown_ms is out of range"},
      {"min_hits 0", rule_with(R"("min_hits":0)"), "task.min_hits is out of range"},
      {"min_hits 31", rule_with(R"("min_hits":31)"), "task.min_hits is out of range"},
      {"lost_timeout below 100", rule_with(R"("lost_timeout_ms":99)"), "task.lost_timeout_ms is out of range"},
      {"lost_timeout float", rule_with(R"("lost_timeout_ms":100.5)"), "task.lost_timeout_ms must be an integer"},
      {"rule keys in order", rule_with(R"("lost_timeout_ms":1,"min_hits":0)"), "task.min_hits is out of range"},
      {"second rule refused", minimal_with(R"("rules":[{"zones":[[[0,0],[1,0],[1,1]]]},7])"),
       "task.rules entries must be objects"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal_of(c.request), c.message) << c.name << ": " << c.request;
  }
}

TEST(ParseTaskConfig, AcceptsBoundaryValues) {
  const std::vector<std::string> accepted = {
      minimal_with(R"("fps":30)"),
      minimal_with(R"("fps":1)"),
      minimal_with(R"("scene":{"change_threshold":1})"),
      minimal_with(R"("scene":{"change_threshold":0.0001,"brightness_delta_threshold":255,"blur_threshold":0})"),
      minimal_with(R"("scene":{"trigger_ms":0,"cooldown_ms":3600000,"hold_ms":3600000,"baseline_mode":"manual"})"),
      rule_with(R"("min_duration_ms":600000,"cooldown_ms":86400000,"min_hits":30,"lost_timeout_ms":100)"),
      rule_with(R"("type":"intrusion","min_duration_ms":0,"cooldown_ms":0,"min_hits":1,"lost_timeout_ms":600000)"),
      minimal_with(R"("callback_url":"http://127.0.0.1:9000/hooks/events")"),
      R"({"task_id":"t","stream_id":"s","stream_url":"rtsps://user:pw@cam.local:8554/live/1?profile=hd"})",
      R"({"task_id":"t","stream_id":"s","stream_url":"rtsp://admin:Ab%2FCd%3F%23@[::1]:554/1"})",
      R"({"task_id":"t","stream_id":"s","stream_url":"rtsp://admin:p@ss@cam/1"})",  // FFmpeg splits at the last @
      R"({"task_id":"t","stream_id":"s","stream_url":"rtsp://admin:)" + std::string(121, 'p') + R"(@cam/1"})",
      minimal_with(R"("rules":[],"unknown":{"anything":true})"),
      minimal_with(R"("scene":{"rois":[],"ignore_zones":[],"extra":1})"),
  };
  for (const auto& request : accepted) EXPECT_EQ(refusal_of(request), "accepted") << request;
}

TEST(ParseTaskConfig, MinimalRequestTakesTheDefaults) {
  const TaskConfig config = parse_task_config(parse_json(kMinimal + "}"));
  EXPECT_EQ(config.task_id, "t1");
  EXPECT_EQ(config.stream_id, "s1");
  EXPECT_EQ(config.selected_stream_role, "custom");
  EXPECT_EQ(config.stream_url, "rtsp://cam/1");
  EXPECT_EQ(config.streams.custom, "rtsp://cam/1");
  EXPECT_EQ(config.streams.main, "");
  EXPECT_EQ(config.streams.sub, "");
  EXPECT_EQ(config.device, "auto");
  EXPECT_EQ(config.fps, 3);
  EXPECT_EQ(config.stream_role, "auto");
  EXPECT_EQ(config.callback_url, "");
  EXPECT_TRUE(config.rules.empty());
  EXPECT_EQ(config.scene.change_threshold, 0.015);
  EXPECT_EQ(config.scene.brightness_delta_threshold, 45.0);
  EXPECT_EQ(config.scene.blur_threshold, 12.0);
  EXPECT_EQ(config.scene.trigger_ms, 1500);
  EXPECT_EQ(config.scene.cooldown_ms, 30000);
  EXPECT_EQ(config.scene.hold_ms, 4000);
  EXPECT_EQ(config.scene.baseline_mode, BaselineMode::automatic);
  EXPECT_TRUE(config.scene.rois.empty());
  EXPECT_TRUE(config.scene.ignore_zones.empty());
  EXPECT_FALSE(config.scene.hold_ms_given);
}

struct SelectionCase {
  std::string name;
  std::string request;
  std::string role;
  std::string url;
  StreamSources streams;
};

TEST(ParseTaskConfig, SelectsTheStreamRole) {
  const std::string both = R"("streams":{"main":"rtsp://cam/main","sub":"rtsp://cam/sub"})";
  const std::vector<SelectionCase> cases = {
      {"auto prefers sub",
       minimal_with(both),
       "sub",
       "rtsp://cam/sub",
       {"rtsp://cam/main", "rtsp://cam/sub", "rtsp://cam/1"}},
      {"main requested",
       minimal_with(both + R"(,"stream_role":"main")"),
       "main",
       "rtsp://cam/main",
       {"rtsp://cam/main", "rtsp://cam/sub", "rtsp://cam/1"}},
      {"custom requested",
       minimal_with(both + R"(,"stream_role":"custom")"),
       "custom",
       "rtsp://cam/1",
       {"rtsp://cam/main", "rtsp://cam/sub", "rtsp://cam/1"}},
      {"auto falls to main",
       minimal_with(R"("streams":{"main":"rtsp://cam/main"})"),
       "main",
       "rtsp://cam/main",
       {"rtsp://cam/main", "", "rtsp://cam/1"}},
      {"streams custom wins over stream_url",
       minimal_with(R"("streams":{"custom":"rtsp://cam/c"})"),
       "custom",
       "rtsp://cam/c",
       {"", "", "rtsp://cam/c"}},
      {"streams only",
       R"({"task_id":"t","stream_id":"s","streams":{"sub":"rtsp://cam/sub"}})",
       "sub",
       "rtsp://cam/sub",
       {"", "rtsp://cam/sub", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TaskConfig config = parse_task_config(parse_json(c.request));
    EXPECT_EQ(config.selected_stream_role, c.role);
    EXPECT_EQ(config.stream_url, c.url);
    EXPECT_EQ(config.streams.main, c.streams.main);
    EXPECT_EQ(config.streams.sub, c.streams.sub);
    EXPECT_EQ(config.streams.custom, c.streams.custom);
  }
}

TEST(ParseTaskConfig, KeepsRulesScenesAndTextsAsGiven) {
  const TaskConfig config = parse_task_config(parse_json(minimal_with(R"(
      "device":"gpu","fps":12,"callback_url":"http://sink:8080/ev",
      "scene":{"change_threshold":1,"hold_ms":0,"baseline_mode":"manual","rois":[[[0,0],[1,0],[1,1],[0,1]]]},
      "rules":[{"zones":[[[1,0],[0.5,0.25],[0,1]]],"min_hits":5},{"zones":[[[0,0],[1,0],[1,1]],[[0,0],[0,1],[1,1]]]}])")));
  EXPECT_EQ(config.device, "gpu");
  EXPECT_EQ(config.fps, 12);
  EXPECT_EQ(config.callback_url, "http://sink:8080/ev");
  EXPECT_EQ(config.scene.change_threshold, 1.0);
  EXPECT_EQ(config.scene.hold_ms, 0);
  EXPECT_TRUE(config.scene.hold_ms_given);
  EXPECT_EQ(config.scene.baseline_mode, BaselineMode::manual);
  ASSERT_EQ(config.scene.rois.size(), 1u);
  EXPECT_EQ(config.scene.rois[0].size(), 4u);
  ASSERT_EQ(config.rules.size(), 2u);
  ASSERT_EQ(config.rules[0].zones.size(), 1u);
  const Polygon& zone = config.rules[0].zones[0];
  ASSERT_EQ(zone.size(), 3u);
  EXPECT_EQ(zone[0].x, 1.0);
  EXPECT_EQ(zone[0].y, 0.0);
  EXPECT_EQ(zone[1].x, 0.5);
  EXPECT_EQ(zone[1].y, 0.25);
  EXPECT_EQ(config.rules[0].min_hits, 5);
  EXPECT_EQ(config.rules[0].min_duration_ms, 1000);
  EXPECT_EQ(config.rules[1].zones.size(), 2u);
  EXPECT_EQ(config.rules[1].min_hits, 2);
}

TEST(ParseJson, NumberOverflowIsInvalidJson) {
  for (const std::string text : {R"({"fps":1e400})", R"({"scene":{"blur_threshold":-1e400}})"}) {
    try {
      parse_json(text);
      ADD_FAILURE() << "accepted " << text;
    } catch (const InvalidInput& e) {
      EXPECT_EQ(std::string(e.what()).rfind("invalid JSON: ", 0), 0u) << e.what();
    }
  }
}

struct DocumentCase {
  std::string name;
  Json document;
  std::string expected;
};

const std::string kMinimalConfigText =
    R"({"callback_url":"","device":"auto","fps":3,"rules":[],"scene":{"baseline_mode":"auto",)"
    R"("blur_threshold":12.0,"brightness_delta_threshold":45.0,"change_threshold":0.015,"cooldown_ms":30000,)"
    R"("hold_ms":4000,"ignore_zones":[],"rois":[],"trigger_ms":1500},"selected_stream_role":"custom",)"
    R"("stream_id":"s1","stream_role":"auto","stream_url":"rtsp://cam/1",)"
    R"("streams":{"custom":"rtsp://cam/1","main":"","sub":""},"task_id":"t1"})";

TEST(TaskDocuments, AreWrittenByteForByte) {
  const TaskConfig minimal = parse_task_config(parse_json(kMinimal + "}"));

  const TaskConfig full = parse_task_config(parse_json(R"({"task_id":"gate","stream_id":"cam-7","device":"cpu",
      "fps":5,"stream_role":"main","callback_url":"http://sink/ev",
      "streams":{"main":"rtsp://cam/main","sub":"rtsp://cam/sub"},
      "scene":{"change_threshold":0.25,"brightness_delta_threshold":40,"blur_threshold":7.5,"trigger_ms":0,
               "cooldown_ms":10,"hold_ms":20,"baseline_mode":"manual",
               "rois":[[[0,0],[1,0],[1,1]]],"ignore_zones":[[[0.1,0.2],[0.3,0.4],[0.5,0.6]]]},
      "rules":[{"zones":[[[0,0],[1,0],[1,1]]],"min_duration_ms":0,"cooldown_ms":1,"min_hits":3,
                "lost_timeout_ms":100}]})"));

  TaskSnapshot idle;
  idle.config = minimal;

  TaskSnapshot busy;
  busy.config = minimal;
  busy.phase = TaskPhase::running;
  busy.error = "stream \"lost\"";
  busy.last_error = "camera answered 401 Unauthorized";
  busy.keyframe_starved = true;
  busy.stream_tls = "certificate not verified";
  busy.started_at = 1700000000123;
  busy.decode_fps = 2.5;
  busy.inference_fps = 3.0;
  busy.inference_fps_asked = 5.0;
  busy.inference_fps_achieved = 0.5;
  busy.frames_decoded = 18446744073709551615ull;
  busy.frames_dropped = 4;
  busy.scenes_detected = 1;
  busy.detections = 9;
  busy.events_started = 2;
  busy.events_ended = 1;
  busy.reconnects = 3;
  busy.event_delivery = {.published = 20,
                         .delivered = 11,
                         .queued = 2,
                         .handed_over = 0,
                         .dropped_queue_full = 4,
                         .dropped_gave_up = 1,
                         .dropped_at_stop = 0,
                         .dropped_fault = 2};
  busy.inference_latency_p50_ms = 12.0;
  busy.inference_latency_p95_ms = 0.1;
  busy.queue_depth = 2;
  busy.execution_provider = "CPUExecutionProvider";
  busy.model = "rtmdet-tiny";
  busy.model_version = "1.0.0";

  const std::vector<DocumentCase> cases = {
      {"minimal task", task_config_json(minimal), kMinimalConfigText},
      {"full task", task_config_json(full),
       R"({"callback_url":"http://sink/ev","device":"cpu","fps":5,"rules":[{"cooldown_ms":1,"lost_timeout_ms":100,)"
       R"("min_duration_ms":0,"min_hits":3,"type":"intrusion","zones":[[[0.0,0.0],[1.0,0.0],[1.0,1.0]]]}],)"
       R"("scene":{"baseline_mode":"manual","blur_threshold":7.5,"brightness_delta_threshold":40.0,)"
       R"("change_threshold":0.25,"cooldown_ms":10,"hold_ms":20,"ignore_zones":[[[0.1,0.2],[0.3,0.4],[0.5,0.6]]],)"
       R"("rois":[[[0.0,0.0],[1.0,0.0],[1.0,1.0]]],"trigger_ms":0},"selected_stream_role":"main",)"
       R"("stream_id":"cam-7","stream_role":"main","stream_url":"rtsp://cam/main",)"
       R"("streams":{"custom":"","main":"rtsp://cam/main","sub":"rtsp://cam/sub"},"task_id":"gate"})"},
      {"idle status", task_snapshot_json(idle),
       R"({"config":)" + kMinimalConfigText +
           R"(,"error":"","keyframe_starved":false,"last_error":"","phase":"idle","started_at":0,)"
           R"("statistics":{"decode_fps":0.0,"detections":0,"events_delivered":0,"events_dropped":0,)"
           R"("events_dropped_by_reason":{"gave_up":0,"queue_full":0,"sink_failure":0,"undelivered_at_stop":0},)"
           R"("events_ended":0,"events_published":0,"events_queued":0,"events_started":0,"execution_provider":"unavailable","frames_decoded":0,)"
           R"("frames_dropped":0,"inference_fps":0.0,"inference_fps_achieved":0.0,"inference_fps_asked":0.0,)"
           R"("inference_latency_p50_ms":0.0,"inference_latency_p95_ms":0.0,)"
           R"("model":"","model_version":"","queue_depth":0,"reconnects":0,"scenes_detected":0},"stream_tls":"none"})"},
      {"running status", task_snapshot_json(busy),
       R"({"config":)" + kMinimalConfigText +
           R"(,"error":"stream \"lost\"","keyframe_starved":true,"last_error":"camera answered 401 Unauthorized",)"
           R"("phase":"running","started_at":1700000000123,"statistics":{)"
           R"("decode_fps":2.5,"detections":9,"events_delivered":11,"events_dropped":7,)"
           R"("events_dropped_by_reason":{"gave_up":1,"queue_full":4,"sink_failure":2,"undelivered_at_stop":0},)"
           R"("events_ended":1,"events_published":20,"events_queued":2,"events_started":2,)"
           R"("execution_provider":"CPUExecutionProvider","frames_decoded":18446744073709551615,"frames_dropped":4,)"
           R"("inference_fps":3.0,"inference_fps_achieved":0.5,"inference_fps_asked":5.0,)"
           R"("inference_latency_p50_ms":12.0,"inference_latency_p95_ms":0.1,)"
           R"("model":"rtmdet-tiny","model_version":"1.0.0","queue_depth":2,"reconnects":3,"scenes_detected":1},)"
           R"("stream_tls":"certificate not verified"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dump_json(c.document), c.expected) << c.name;
  }
}

TEST(TaskDocuments, WrittenTaskIsNoValidRequest) {
  // The written form holds every stream slot, empty ones included, so it cannot be sent back as is.
  const Json written = task_config_json(parse_task_config(parse_json(kMinimal + "}")));
  EXPECT_EQ(refusal_of(dump_json(written)), "task.streams.main must be a non-empty string");
}

TEST(IgnoredTaskKeys, NamesWhatTheParserDoesNotReadAtEveryLevel) {
  const std::string rule = R"({"zones":[[[0,0],[1,0],[1,1]]],"min_hit":2})";
  const std::string request = minimal_with(R"("callbak_url":"http://h/e","scene":{"trigger":0,"hold_ms":0},)"
                                           R"("rules":[{"zones":[[[0,0],[1,0],[1,1]]]},)" +
                                           rule + "]");
  ASSERT_EQ(refusal_of(request), "accepted");
  EXPECT_EQ(ignored_task_keys(parse_json(request)),
            (std::vector<std::string>{"callbak_url", "scene.trigger", "rules[1].min_hit"}));

  // Every key the service writes back is one it reads, but for the role it selected.
  TaskConfig config = parse_task_config(parse_json(rule_with("")));
  EXPECT_EQ(ignored_task_keys(task_config_json(config)), std::vector<std::string>{"selected_stream_role"});

  // A body of many unknown keys is named up to a bound, the rest counted.
  std::string many;
  for (int i = 0; i < 40; ++i) many += (i == 0 ? "\"k" : ",\"k") + std::to_string(100 + i) + "\":0";
  const std::vector<std::string> shown = ignored_task_keys(parse_json(minimal_with(many)));
  ASSERT_EQ(shown.size(), 33u);
  EXPECT_EQ(shown.front(), "k100");
  EXPECT_EQ(shown.back(), "(8 more)");
}

TEST(TaskDocuments, PhaseNames) {
  EXPECT_EQ(task_phase_name(TaskPhase::idle), "idle");
  EXPECT_EQ(task_phase_name(TaskPhase::connecting), "connecting");
  EXPECT_EQ(task_phase_name(TaskPhase::running), "running");
  EXPECT_EQ(task_phase_name(TaskPhase::failed), "failed");
  EXPECT_EQ(task_phase_name(static_cast<TaskPhase>(7)), "idle");
  EXPECT_EQ(task_phase_name(static_cast<TaskPhase>(-1)), "idle");
}

}  // namespace
}  // namespace velmo::ai
