/*
 * Gives detections stable track ids across inference runs. Each update first drops tracks unseen
 * too long, then scores every same-label track and detection pair against the track's predicted
 * box. It takes the pairs greedily, best score first, so each track and each detection is used at
 * most once. Matched tracks get new velocity, hits and box, unmatched usable detections open new
 * tracks, and the result is sorted by score. All state lives in tracks_ and next_track_number_
 * between calls.
 */
#include "analysis/tracker.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "foundation/time.h"

namespace velmo::ai {

namespace {

// A NaN or infinite number would spread through IoU, distance and velocity, so such detections and
// boxes failing valid() are never matched or tracked.
bool usable(const Detection& d) {
  return std::isfinite(d.score) && std::isfinite(d.box.x) && std::isfinite(d.box.y) && std::isfinite(d.box.w) &&
         std::isfinite(d.box.h) && d.box.valid();
}

double centre_x(const Rect& r) { return r.x + r.w * 0.5; }
double centre_y(const Rect& r) { return r.y + r.h * 0.5; }

bool within_unit(double v) { return v >= 0.0 && v <= 1.0; }  // false for NaN

}  // namespace

// Rejects, for example, min_iou 1.5, confirm_hits 0 or forget_after_ms 0; coast_ms 0 is allowed
// and turns prediction off.
Tracker::Tracker(TrackerConfig config) : config_(config) {
  if (!within_unit(config_.min_iou) || !within_unit(config_.max_center_distance) || config_.confirm_hits <= 0 ||
      config_.forget_after_ms <= 0 || config_.coast_ms < 0) {
    throw std::invalid_argument("invalid tracker configuration");
  }
}

// Example: vx 0.1 per second, unseen 3000 ms, coast_ms 1000 gives dt 1 s, so x moves 0.1; width
// and height are never changed.
Rect Tracker::predicted_box(const TrackState& track, std::int64_t now) const {
  const std::int64_t unseen_ms = std::max<std::int64_t>(0, saturating_sub_ms(now, track.last_seen_ms));
  const double dt = static_cast<double>(std::min<std::int64_t>(unseen_ms, config_.coast_ms)) / 1000.0;
  Rect p = track.box;
  p.x = clamp01(p.x + track.vx * dt);
  p.y = clamp01(p.y + track.vy * dt);
  return p;
}

// Example: IoU 0.5, centre distance 0.1, score 0.9 gives 1.0 + 0.9 + 0.09 = 1.99; overlap weighs
// twice as much as closeness, and the detector score only breaks near ties.
double Tracker::association_score(const TrackState& track, const Detection& detection, std::int64_t now) const {
  if (detection.label != track.label) return -1.0;
  const Rect p = predicted_box(track, now);
  const double i = iou(p, detection.box);
  const double d = center_distance(p, detection.box);
  // A pair is refused only when both tests fail: enough overlap or a close enough centre alone
  // suffices.
  if (i < config_.min_iou && d > config_.max_center_distance) return -1.0;
  return (2.0 * i + (1.0 - d)) + 0.1 * detection.score;
}

// Strictly greater: a track unseen for exactly forget_after_ms survives.
void Tracker::prune(std::int64_t now) {
  for (auto it = tracks_.begin(); it != tracks_.end();) {
    if (saturating_sub_ms(now, it->second.last_seen_ms) > config_.forget_after_ms) {
      it = tracks_.erase(it);
    } else {
      ++it;
    }
  }
}

std::vector<TrackObservation> Tracker::update(const std::vector<Detection>& detections, std::int64_t now) {
  // A track lost by now must not take a detection.
  prune(now);

  // Detections that can never describe a real box are treated as absent.
  std::vector<bool> taken(detections.size(), false);
  for (std::size_t k = 0; k < detections.size(); ++k) {
    if (!usable(detections[k])) taken[k] = true;
  }

  struct Pair {
    double score;
    TrackState* track;
    std::size_t detection;
  };
  std::vector<Pair> pairs;
  if (!tracks_.empty()) {
    for (auto& entry : tracks_) {
      for (std::size_t k = 0; k < detections.size(); ++k) {
        if (taken[k]) continue;
        const double score = association_score(entry.second, detections[k], now);
        if (score >= 0.0) pairs.push_back({score, &entry.second, k});
      }
    }
  }
  std::sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) { return a.score > b.score; });

  std::unordered_set<const TrackState*> matched;
  std::vector<TrackObservation> observations;
  // Greedy matching: a pair is skipped once either side has been taken by a better-scored pair.
  for (const Pair& pair : pairs) {
    if (taken[pair.detection] || matched.count(pair.track) != 0) continue;
    taken[pair.detection] = true;
    matched.insert(pair.track);
    TrackState& track = *pair.track;
    const Detection& detection = detections[pair.detection];
    // At least 1 ms, so a second update at the same now cannot divide by zero. Example: centre
    // moved 0.05 in 500 ms gives 0.1 per second.
    const double seconds =
        static_cast<double>(std::max<std::int64_t>(1, saturating_sub_ms(now, track.last_seen_ms))) / 1000.0;
    track.vx = (centre_x(detection.box) - centre_x(track.box)) / seconds;
    track.vy = (centre_y(detection.box) - centre_y(track.box)) / seconds;
    // Saturates rather than overflowing on a very long-lived track.
    if (track.hits < std::numeric_limits<std::int32_t>::max()) ++track.hits;
    track.last_seen_ms = now;
    track.box = detection.box;
    track.score = detection.score;
  }

  // Only tracks matched in this step are reported; coasting tracks stay silent until matched again
  // or pruned.
  for (const auto& entry : tracks_) {
    const TrackState& track = entry.second;
    if (matched.count(&track) == 0) continue;
    observations.push_back(
        {track.id, track.label, track.score, track.box, track.hits, track.hits >= config_.confirm_hits});
  }

  // Each leftover detection opens a track with one hit; ids count up from "track-1" and are never
  // reused.
  for (std::size_t k = 0; k < detections.size(); ++k) {
    if (taken[k]) continue;
    const Detection& detection = detections[k];
    TrackState track;
    track.id = "track-" + std::to_string(next_track_number_++);
    track.label = detection.label;
    track.box = detection.box;
    track.score = detection.score;
    track.last_seen_ms = now;
    track.hits = 1;
    observations.push_back(
        {track.id, track.label, track.score, track.box, track.hits, track.hits >= config_.confirm_hits});
    std::string id = track.id;
    tracks_.insert_or_assign(std::move(id), std::move(track));
  }

  std::sort(observations.begin(), observations.end(),
            [](const TrackObservation& a, const TrackObservation& b) { return a.score > b.score; });
  return observations;
}

}  // namespace velmo::ai
