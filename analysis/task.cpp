/*
 * Reads a task request's JSON into a TaskConfig, refusing bad input by throwing InvalidInput, and
 * writes configs and snapshots back out as JSON. Each object's keys are named only through a key
 * enum and its matching name array. The parsers and ignored_task_keys both use these arrays, so a
 * key the parser reads is never reported as ignored. parse_task_config validates in a fixed order
 * (ids, fps, stream URL, streams, device, role, callback, scene, rules), and stream selection
 * needs the slots and the role already read. Ignored keys are collected separately, masked and
 * shortened before they are shown.
 */
#include "analysis/task.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "foundation/config.h"
#include "foundation/errors.h"
#include "foundation/text.h"
#include "foundation/url.h"

namespace velmo::ai {

namespace {

// Every validation failure leaves through here, so parsing stops at the first bad key and no
// partly filled config reaches the caller.
[[noreturn]] void refuse(const std::string& message) { throw InvalidInput(message); }

// The longest task or stream id, in bytes (required_text says why there is one).
constexpr std::size_t kMaxIdBytes = 128;

// Every key of a task request that the parser reads, per object. The parser names a key only
// through these, and the keys reported as ignored are the ones missing here, so the two cannot
// drift apart. "streams" refuses keys of its own (its roles are kSlotRoles).
enum class TaskKey {
  // The order of these enumerators must match kTaskKeys entry for entry, because key_name indexes
  // that array by the enumerator's value; count only sizes the array.
  task_id,
  stream_id,
  stream_url,
  device,
  fps,
  stream_role,
  callback_url,
  streams,
  scene,
  rules,
  count
};
enum class SceneKey {
  // Must stay in the same order as kSceneKeys, which key_name indexes by this value.
  change_threshold,
  brightness_delta_threshold,
  blur_threshold,
  trigger_ms,
  cooldown_ms,
  hold_ms,
  baseline_mode,
  rois,
  ignore_zones,
  count
};
// Must stay in the same order as kRuleKeys, which key_name indexes by this value.
enum class RuleKey { type, zones, min_duration_ms, cooldown_ms, min_hits, lost_timeout_ms, count };

// Holds exactly Key::count names, so an initializer list that is one name short leaves a trailing
// nullptr rather than failing to compile.
template <typename Key>
using KeyNames = std::array<const char*, static_cast<std::size_t>(Key::count)>;

constexpr KeyNames<TaskKey> kTaskKeys = {"task_id",     "stream_id",    "stream_url", "device", "fps",
                                         "stream_role", "callback_url", "streams",    "scene",  "rules"};
constexpr KeyNames<SceneKey> kSceneKeys = {"change_threshold", "brightness_delta_threshold",
                                           "blur_threshold",   "trigger_ms",
                                           "cooldown_ms",      "hold_ms",
                                           "baseline_mode",    "rois",
                                           "ignore_zones"};
constexpr KeyNames<RuleKey> kRuleKeys = {"type",        "zones",    "min_duration_ms",
                                         "cooldown_ms", "min_hits", "lost_timeout_ms"};

template <typename Key>
constexpr bool all_named(const KeyNames<Key>& names) {
  return std::none_of(names.begin(), names.end(), [](const char* name) { return name == nullptr; });
}
// The nullptr check turns a name list shorter than its enum into a build error, instead of a null
// name reaching find or a string concatenation at run time.
static_assert(all_named<TaskKey>(kTaskKeys) && all_named<SceneKey>(kSceneKeys) && all_named<RuleKey>(kRuleKeys),
              "every key has its name");

constexpr const char* key_name(TaskKey key) { return kTaskKeys[static_cast<std::size_t>(key)]; }
constexpr const char* key_name(SceneKey key) { return kSceneKeys[static_cast<std::size_t>(key)]; }
constexpr const char* key_name(RuleKey key) { return kRuleKeys[static_cast<std::size_t>(key)]; }

// How refusals name a key: scene and rule keys without their object ("task.cooldown_ms").
template <typename Key>
std::string key_label(Key key) {
  return std::string("task.") + key_name(key);
}

// The accepted values of the two enum-valued keys; a request names one by the exact text
// rule_type_name or baseline_mode_name gives it.
constexpr std::array kRuleTypes = {RuleType::intrusion};
constexpr std::array kBaselineModes = {BaselineMode::automatic, BaselineMode::manual};

// The value among `values` whose name is exactly `text`: a request's text is read here once, so
// the rest of the system never compares it again.
template <typename Enum, std::size_t N>
std::optional<Enum> named_value(std::string_view text, const std::array<Enum, N>& values, const char* (*name)(Enum)) {
  // Comparison is exact and case-sensitive, so "Auto" matches nothing. With kRuleTypes holding one
  // value, only "intrusion" passes.
  for (const Enum value : values) {
    if (text == name(value)) return value;
  }
  return std::nullopt;
}

template <typename Key>
const Json* find_key(const Json& object, Key key) {
  // The returned pointer refers into `object`, so it is valid only while that object lives and is
  // not modified.
  const auto it = object.find(key_name(key));
  return it == object.end() ? nullptr : &*it;
}

std::string required_text(const Json& body, TaskKey key) {
  const std::string label = key_label(key);
  const Json* value = find_key(body, key);
  // An absent key, a non-string and an empty string all get the same message.
  if (value == nullptr || !value->is_string() || value->get_ref<const std::string&>().empty()) {
    refuse(label + " must be a non-empty string");
  }
  std::string text = value->get<std::string>();
  // Ids are path segments of the task and stream routes; a "/" would make the task unreachable,
  // and so would a path too long for the request line.
  if (text.find('/') != std::string::npos) refuse(label + " must not contain /");
  // The limit is in bytes, so an id in multi-byte UTF-8 may hold fewer than 128 characters.
  if (text.size() > kMaxIdBytes) refuse(label + " must be at most " + std::to_string(kMaxIdBytes) + " bytes");
  return text;
}

// An optional text key: absent gives the default; a value of another type is refused with the
// key's own message at the step where the key is validated.
struct OptionalText {
  const Json* value = nullptr;
  const char* fallback = "";

  std::string get(const std::string& message_on_wrong_type) const {
    if (value == nullptr) return fallback;
    // A key present with a JSON null is not a string, so an explicit null is refused here rather
    // than treated as absent.
    if (!value->is_string()) refuse(message_on_wrong_type);
    return value->get<std::string>();
  }
};

template <typename Key>
OptionalText optional_text(const Json& object, Key key, const char* fallback) {
  return OptionalText{find_key(object, key), fallback};
}

// The whole JSON integer is compared with the bounds, never a narrowed copy of it.
template <typename Key>
std::int32_t integer_key(const Json& object, Key key, std::int32_t fallback, std::int32_t lo, std::int32_t hi) {
  const std::string label = key_label(key);
  const Json* value = find_key(object, key);
  if (value == nullptr) return fallback;
  if (!value->is_number_integer()) refuse(label + " must be an integer");
  // Unsigned values are compared as uint64_t so that a huge value is never wrapped negative. The
  // lower bound only matters when lo is positive: for min_hits (lo 1) a sent 0 is stored unsigned
  // and refused by v < 1.
  if (value->is_number_unsigned()) {
    const std::uint64_t v = value->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(hi) || (lo > 0 && v < static_cast<std::uint64_t>(lo))) {
      refuse(label + " is out of range");
    }
    return static_cast<std::int32_t>(v);
  }
  // Only negative integers reach here; fps -5, for example, fails v < 1.
  const std::int64_t v = value->get<std::int64_t>();
  if (v < lo || v > hi) refuse(label + " is out of range");
  return static_cast<std::int32_t>(v);
}

template <typename Key>
double number_key(const Json& object, Key key, double fallback, double lo, double hi) {
  const std::string label = key_label(key);
  const Json* value = find_key(object, key);
  if (value == nullptr) return fallback;
  if (!value->is_number()) refuse(label + " must be a number");
  const double v = value->get<double>();
  // Written as a negated conjunction so that a NaN, which fails every comparison, is refused too;
  // both bounds are inclusive.
  if (!(v >= lo && v <= hi)) refuse(label + " is out of range");
  return v;
}

Polygon parse_polygon(const Json& value, const std::string& label) {
  // A non-array and an array of fewer than three points share one message. Repeated points are
  // accepted and count toward the three.
  if (!value.is_array() || value.size() < 3) refuse(label + " must contain at least 3 points");
  Polygon polygon;
  polygon.reserve(value.size());
  for (const Json& point : value) {
    if (!point.is_array() || point.size() != 2 || !point[0].is_number() || !point[1].is_number()) {
      refuse(label + " points must be [x, y]");
    }
    const double x = point[0].get<double>();
    const double y = point[1].get<double>();
    // Coordinates are fractions of the frame, 0 and 1 included; the negated form also refuses NaN.
    if (!(x >= 0.0 && x <= 1.0 && y >= 0.0 && y <= 1.0)) {
      refuse(label + " coordinates must be normalized");
    }
    polygon.push_back(Point{x, y});
  }
  return polygon;
}

std::vector<Polygon> polygon_list(const Json& object, SceneKey key) {
  std::vector<Polygon> polygons;
  const Json* value = find_key(object, key);
  // An absent list and an empty array both yield no polygons without error.
  if (value == nullptr) return polygons;
  const std::string label = key_label(key);
  if (!value->is_array()) refuse(label + " must be an array");
  polygons.reserve(value->size());
  // Every element shares the list's label, so a refusal does not say which polygon failed.
  for (const Json& element : *value) polygons.push_back(parse_polygon(element, label));
  return polygons;
}

// The stream role that picks a slot by itself; every other role names one slot.
constexpr const char* kAutoRole = "auto";
// The roles that name a slot, in the order kAutoRole tries them.
constexpr std::array<std::string_view, 3> kSlotRoles = {"sub", "main", "custom"};

// Each slot of `sources` (const or not) with its role's name, in kSlotRoles' order.
template <typename Sources>
auto stream_slots(Sources& sources) {
  // The pointers point into the caller's `sources`, so the array must not outlive it; passing a
  // const `sources` gives pointers to const.
  return std::array{std::pair{kSlotRoles[0], &sources.sub}, std::pair{kSlotRoles[1], &sources.main},
                    std::pair{kSlotRoles[2], &sources.custom}};
}

bool known_stream_role(std::string_view role) {
  // Accepts "auto" or one of the three slot roles, by exact match.
  return role == kAutoRole || std::find(kSlotRoles.begin(), kSlotRoles.end(), role) != kSlotRoles.end();
}

// `sources` arrives by value with custom already holding task.stream_url, so a "custom" entry here
// replaces that URL. Slots whose role is absent from the object keep what they had.
StreamSources parse_streams(const Json& streams, StreamSources sources) {
  if (!streams.is_object()) refuse("task.streams must be an object");
  // The document's objects are ordered maps, so roles are visited in ascending byte order.
  for (const auto& [role, value] : streams.items()) {
    std::string* slot = nullptr;
    for (const auto& [name, candidate] : stream_slots(sources)) {
      if (role == name) slot = candidate;
    }
    // A role that names no slot is refused before its value is looked at.
    if (slot == nullptr) refuse("task.streams contains an unknown role");
    const std::string label = "task.streams." + role;
    if (!value.is_string() || value.get_ref<const std::string&>().empty()) {
      refuse(label + " must be a non-empty string");
    }
    const auto& url = value.get_ref<const std::string&>();
    // The slot is assigned only after the URL has passed check_request_url.
    check_request_url(url, UrlUse::stream, label);
    *slot = url;
  }
  return sources;
}

// With role "auto", the first non-empty slot in kSlotRoles order wins: given main and custom but
// no sub, main is chosen. A named role looks only at its own slot, so an empty one is refused even
// when another slot is filled.
void select_stream(TaskConfig& config) {
  const std::string& role = config.stream_role;
  for (const auto& [name, url] : stream_slots(std::as_const(config.streams))) {
    if ((role == kAutoRole || role == name) && !url->empty()) {
      config.stream_url = *url;
      config.selected_stream_role = name;
      return;
    }
  }
  refuse("task does not provide the requested stream role");
}

SceneConfig parse_scene(const Json& scene) {
  if (!scene.is_object()) refuse("task.scene must be an object");
  SceneConfig config;
  // Each fallback is the value of a default-constructed SceneConfig, so an absent key keeps the
  // default. change_threshold can never be 0, because its lower bound is 0.0001.
  config.change_threshold = number_key(scene, SceneKey::change_threshold, config.change_threshold, 0.0001, 1.0);
  config.brightness_delta_threshold =
      number_key(scene, SceneKey::brightness_delta_threshold, config.brightness_delta_threshold, 0.0, 255.0);
  config.blur_threshold = number_key(scene, SceneKey::blur_threshold, config.blur_threshold, 0.0, 10000.0);
  config.trigger_ms = integer_key(scene, SceneKey::trigger_ms, config.trigger_ms, 0, 60000);
  config.cooldown_ms = integer_key(scene, SceneKey::cooldown_ms, config.cooldown_ms, 0, 3600000);
  config.hold_ms = integer_key(scene, SceneKey::hold_ms, config.hold_ms, 0, 3600000);
  const std::string baseline_message = "task.scene.baseline_mode must be auto or manual";
  const std::string baseline_text =
      optional_text(scene, SceneKey::baseline_mode, baseline_mode_name(config.baseline_mode)).get(baseline_message);
  const std::optional<BaselineMode> baseline = named_value(baseline_text, kBaselineModes, baseline_mode_name);
  if (!baseline) refuse(baseline_message);
  config.baseline_mode = *baseline;
  config.rois = polygon_list(scene, SceneKey::rois);
  config.ignore_zones = polygon_list(scene, SceneKey::ignore_zones);
  // Records whether hold_ms was sent at all, because a sent value equal to the default could not
  // otherwise be told apart from an absent one.
  config.hold_ms_given = find_key(scene, SceneKey::hold_ms) != nullptr;
  return config;
}

ZoneRule parse_rule(const Json& element) {
  if (!element.is_object()) refuse("task.rules entries must be objects");
  ZoneRule rule;
  const std::string type_message = "phase one supports only intrusion rules";
  // An absent type falls back to the default rule type's name; any other text, or a non-string,
  // gets the same refusal.
  const std::string type_text = optional_text(element, RuleKey::type, rule_type_name(rule.type)).get(type_message);
  const std::optional<RuleType> type = named_value(type_text, kRuleTypes, rule_type_name);
  if (!type) refuse(type_message);
  rule.type = *type;
  const Json* zones = find_key(element, RuleKey::zones);
  // A missing, non-array or empty zones list is refused here, so IntrusionRule's constructor does
  // not reject a parsed rule for having no zones.
  if (zones == nullptr || !zones->is_array() || zones->empty()) {
    refuse("intrusion rule requires at least one zone");
  }
  rule.zones.reserve(zones->size());
  // Every zone shares one label that does not name the rule's or the zone's index.
  for (const Json& zone : *zones) rule.zones.push_back(parse_polygon(zone, "task.rules[].zones"));
  rule.min_duration_ms = integer_key(element, RuleKey::min_duration_ms, rule.min_duration_ms, 0, 600000);
  rule.cooldown_ms = integer_key(element, RuleKey::cooldown_ms, rule.cooldown_ms, 0, 86400000);
  // These lower bounds (min_hits at least 1, lost_timeout_ms at least 100, min_duration_ms and
  // cooldown_ms at least 0) keep a parsed rule within what the IntrusionRule constructor accepts.
  rule.min_hits = integer_key(element, RuleKey::min_hits, rule.min_hits, 1, 30);
  rule.lost_timeout_ms = integer_key(element, RuleKey::lost_timeout_ms, rule.lost_timeout_ms, 100, 600000);
  return rule;
}

std::vector<ZoneRule> parse_rules(const Json& body) {
  std::vector<ZoneRule> rules;
  const Json* value = find_key(body, TaskKey::rules);
  // A missing rules key and an empty array both give a task with no rules.
  if (value == nullptr) return rules;
  if (!value->is_array()) refuse("task.rules must be an array");
  rules.reserve(value->size());
  for (const Json& element : *value) rules.push_back(parse_rule(element));
  return rules;
}

Json point_json(const Point& p) { return Json::array({p.x, p.y}); }

Json polygon_list_json(const std::vector<Polygon>& polygons) {
  Json list = Json::array();
  for (const Polygon& polygon : polygons) {
    Json points = Json::array();
    for (const Point& p : polygon) points.push_back(point_json(p));
    list.push_back(std::move(points));
  }
  return list;
}

}  // namespace

// With a single enumerator every path returns "intrusion"; the switch without a default lets a
// compiler warn when an enumerator is added and not handled.
const char* rule_type_name(RuleType type) {
  switch (type) {
    case RuleType::intrusion: break;
  }
  return "intrusion";
}

// Any value other than manual, automatic included, falls through to "auto", the text the parser
// maps back to BaselineMode::automatic.
const char* baseline_mode_name(BaselineMode mode) {
  switch (mode) {
    case BaselineMode::manual: return "manual";
    case BaselineMode::automatic: break;
  }
  return "auto";
}

// The text values are found first but read later, each at its own validation step, so which
// refusal a request gets depends on this order; fps, for example, is checked before stream_url's
// type.
TaskConfig parse_task_config(const Json& body) {
  if (!body.is_object()) refuse("task request must be a JSON object");
  TaskConfig config;
  config.task_id = required_text(body, TaskKey::task_id);
  config.stream_id = required_text(body, TaskKey::stream_id);

  const OptionalText stream_url = optional_text(body, TaskKey::stream_url, "");
  const OptionalText device = optional_text(body, TaskKey::device, "auto");
  config.fps = integer_key(body, TaskKey::fps, config.fps, 1, 30);
  const OptionalText stream_role = optional_text(body, TaskKey::stream_role, kAutoRole);
  const OptionalText callback_url = optional_text(body, TaskKey::callback_url, "");

  const std::string requested_url = stream_url.get("task.stream_url must use RTSP");
  // An empty stream_url counts as not given and is not checked.
  if (!requested_url.empty()) check_request_url(requested_url, UrlUse::stream, key_label(TaskKey::stream_url));

  StreamSources sources;
  // The custom slot is filled before streams is parsed, so a streams.custom entry overrides
  // stream_url.
  sources.custom = requested_url;
  if (const Json* streams = find_key(body, TaskKey::streams)) sources = parse_streams(*streams, sources);
  config.streams = sources;

  config.device = device.get("task.device must be auto, cpu, or gpu");
  require_inference_device(config.device, "task.device");

  const std::string role_message = "task.stream_role must be auto, sub, main, or custom";
  config.stream_role = stream_role.get(role_message);
  if (!known_stream_role(config.stream_role)) refuse(role_message);
  // Runs only after the slots are filled and the role is known, since it reads both.
  select_stream(config);

  config.callback_url = callback_url.get("phase one task.callback_url must use HTTP");
  // An empty callback_url means none and skips the URL check.
  if (!config.callback_url.empty()) {
    check_request_url(config.callback_url, UrlUse::callback, key_label(TaskKey::callback_url));
  }

  // Without a scene key the default SceneConfig stays, with hold_ms_given left at its default.
  if (const Json* scene = find_key(body, TaskKey::scene)) config.scene = parse_scene(*scene);
  config.rules = parse_rules(body);
  return config;
}

// Writes every setting, defaults included, under the request's key names, plus the resolved
// stream_url and selected_stream_role. All three stream slots appear, including those left empty.
Json task_config_json(const TaskConfig& config) {
  Json rules = Json::array();
  for (const ZoneRule& rule : config.rules) {
    rules.push_back(Json{{"type", rule_type_name(rule.type)},
                         {"zones", polygon_list_json(rule.zones)},
                         {"min_duration_ms", rule.min_duration_ms},
                         {"cooldown_ms", rule.cooldown_ms},
                         {"min_hits", rule.min_hits},
                         {"lost_timeout_ms", rule.lost_timeout_ms}});
  }
  const SceneConfig& scene = config.scene;
  return Json{{"task_id", config.task_id},
              {"stream_id", config.stream_id},
              {"stream_url", config.stream_url},
              {"streams",
               {{"main", config.streams.main}, {"sub", config.streams.sub}, {"custom", config.streams.custom}}},
              {"selected_stream_role", config.selected_stream_role},
              {"device", config.device},
              {"fps", config.fps},
              {"stream_role", config.stream_role},
              {"callback_url", config.callback_url},
              {"rules", std::move(rules)},
              {"scene",
               {{"change_threshold", scene.change_threshold},
                {"brightness_delta_threshold", scene.brightness_delta_threshold},
                {"blur_threshold", scene.blur_threshold},
                {"trigger_ms", scene.trigger_ms},
                {"cooldown_ms", scene.cooldown_ms},
                {"hold_ms", scene.hold_ms},
                {"baseline_mode", baseline_mode_name(scene.baseline_mode)},
                {"rois", polygon_list_json(scene.rois)},
                {"ignore_zones", polygon_list_json(scene.ignore_zones)}}}};
}

// Nests the config under "config" and the counters under "statistics"; events_dropped comes from
// the delivery's dropped() and sits beside the per-reason counts.
Json task_snapshot_json(const TaskSnapshot& snapshot) {
  return Json{{"config", task_config_json(snapshot.config)},
              {"phase", task_phase_name(snapshot.phase)},
              {"error", snapshot.error},
              {"last_error", snapshot.last_error},
              {"keyframe_starved", snapshot.keyframe_starved},
              {"stream_tls", snapshot.stream_tls},
              {"started_at", snapshot.started_at},
              {"statistics",
               {{"decode_fps", snapshot.decode_fps},
                {"inference_fps", snapshot.inference_fps},
                {"inference_fps_asked", snapshot.inference_fps_asked},
                {"inference_fps_achieved", snapshot.inference_fps_achieved},
                {"frames_decoded", snapshot.frames_decoded},
                {"frames_dropped", snapshot.frames_dropped},
                {"scenes_detected", snapshot.scenes_detected},
                {"detections", snapshot.detections},
                {"events_started", snapshot.events_started},
                {"events_ended", snapshot.events_ended},
                {"reconnects", snapshot.reconnects},
                {"events_published", snapshot.event_delivery.published},
                {"events_delivered", snapshot.event_delivery.delivered},
                {"events_dropped", snapshot.event_delivery.dropped()},
                {"events_queued", snapshot.event_delivery.queued},
                {"events_dropped_by_reason",
                 {{"queue_full", snapshot.event_delivery.dropped_queue_full},
                  {"gave_up", snapshot.event_delivery.dropped_gave_up},
                  {"undelivered_at_stop", snapshot.event_delivery.dropped_at_stop},
                  {"sink_failure", snapshot.event_delivery.dropped_fault}}},
                {"inference_latency_p50_ms", snapshot.inference_latency_p50_ms},
                {"inference_latency_p95_ms", snapshot.inference_latency_p95_ms},
                {"queue_depth", snapshot.queue_depth},
                {"execution_provider", snapshot.execution_provider},
                {"model", snapshot.model},
                {"model_version", snapshot.model_version}}}};
}

namespace {

// An ignored key is answered and logged: a key that is itself a camera URL would show its
// password, and a long one, or a body of many, would fill the line.
constexpr std::size_t kMaxShownKeyBytes = 64;
// Past 32 shown keys the rest are only counted, and ignored_task_keys appends a single "(N more)"
// entry for them.
constexpr std::size_t kMaxShownKeys = 32;

// Masking runs before shortening, so the 64-byte cut applies to the already masked text.
std::string shown_key(const std::string& key) { return shortened(mask_url_secrets(key), kMaxShownKeyBytes); }

template <typename Key>
void collect_unknown(const Json& object, const KeyNames<Key>& known, const std::string& prefix,
                     std::vector<std::string>& out, std::size_t& unknown) {
  // A key is unknown when it is not exactly one of `known`. `unknown` keeps counting across calls
  // and past the shown limit, so the total stays right.
  for (const auto& [key, value] : object.items()) {
    if (std::find(known.begin(), known.end(), key) == known.end()) {
      if (out.size() < kMaxShownKeys) out.push_back(prefix + shown_key(key));
      ++unknown;
    }
  }
}

}  // namespace

// Lists unknown keys of the body, of its scene object and of each rule object, prefixed by place,
// such as "scene.foo" or "rules[1].bar". A scene or rule of the wrong type is skipped, since
// parse_task_config refuses it anyway. Keys inside streams are never listed, because parse_streams
// refuses unknown roles.
std::vector<std::string> ignored_task_keys(const Json& body) {
  std::vector<std::string> ignored;
  if (!body.is_object()) return ignored;
  std::size_t unknown = 0;
  collect_unknown<TaskKey>(body, kTaskKeys, "", ignored, unknown);
  if (const Json* scene = find_key(body, TaskKey::scene); scene != nullptr && scene->is_object()) {
    collect_unknown<SceneKey>(*scene, kSceneKeys, "scene.", ignored, unknown);
  }
  if (const Json* rules = find_key(body, TaskKey::rules); rules != nullptr && rules->is_array()) {
    for (std::size_t i = 0; i < rules->size(); ++i) {
      const Json& rule = (*rules)[i];
      if (rule.is_object()) {
        collect_unknown<RuleKey>(rule, kRuleKeys, "rules[" + std::to_string(i) + "].", ignored, unknown);
      }
    }
  }
  // With 40 unknown keys, 32 are shown and "(8 more)" is appended, 33 entries in all.
  if (unknown > ignored.size()) ignored.push_back("(" + std::to_string(unknown - ignored.size()) + " more)");
  return ignored;
}

// Any phase without its own case, idle here, yields "idle".
std::string task_phase_name(TaskPhase phase) {
  switch (phase) {
    case TaskPhase::connecting: return "connecting";
    case TaskPhase::running: return "running";
    case TaskPhase::failed: return "failed";
    case TaskPhase::idle: break;
  }
  return "idle";
}

}  // namespace velmo::ai
