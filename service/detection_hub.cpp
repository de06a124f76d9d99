/*
 * Keeps the subscriber registry and delivers to it with two kinds of lock: the hub mutex guards
 * only the map and the id counter, and each subscriber's own mutex guards its socket pointer.
 * publish and close_all copy the matching entries out under the hub lock, then send under each
 * subscriber's lock; publish takes the hub lock once more to erase the subscribers whose send
 * failed. unsubscribe clears the socket under the subscriber lock, so a send already holding it
 * finishes first.
 */
#include "service/detection_hub.h"

#include <utility>
#include <vector>

namespace velmo::ai {

std::uint64_t DetectionHub::subscribe(const std::string& stream_id, WebSocketConnection& socket) {
  MutexLock lock(mutex_);
  const std::uint64_t id = next_id_++;
  subscribers_.emplace(id, std::make_shared<Subscriber>(id, stream_id, socket));
  return id;
}

void DetectionHub::unsubscribe(std::uint64_t id) {
  std::shared_ptr<Subscriber> subscriber;
  {
    MutexLock lock(mutex_);
    const auto it = subscribers_.find(id);
    if (it == subscribers_.end()) return;
    // Moving the shared pointer out keeps the Subscriber alive past the erase, so its socket can
    // be cleared after the hub lock is released.
    subscriber = std::move(it->second);
    subscribers_.erase(it);
  }
  MutexLock lock(subscriber->mutex);
  subscriber->socket = nullptr;
}

void DetectionHub::publish(const Json& message) {
  if (!message.is_object()) return;
  const auto member = message.find("stream_id");
  if (member == message.end() || !member->is_string()) return;
  const std::string stream_id = member->get<std::string>();
  const std::string text = dump_json(message);

  std::vector<std::shared_ptr<Subscriber>> targets;
  {
    MutexLock lock(mutex_);
    for (const auto& [id, subscriber] : subscribers_) {
      if (subscriber->stream_id == stream_id) targets.push_back(subscriber);
    }
  }
  std::vector<std::uint64_t> dropped;
  for (const auto& subscriber : targets) {
    MutexLock lock(subscriber->mutex);
    // A null socket means unsubscribe or an earlier failed send got there after this target was
    // copied out under the hub lock.
    if (subscriber->socket == nullptr || !subscriber->socket->is_open()) continue;
    if (!subscriber->socket->send_text(text)) {
      // Its connection is closing (a full queue closes it with kClosePolicyViolation); its handler
      // still unsubscribes, which then finds nothing to do.
      subscriber->socket = nullptr;
      dropped.push_back(subscriber->id);
    }
  }
  if (dropped.empty()) return;
  MutexLock lock(mutex_);
  // Erasing an id that the handler's unsubscribe already removed between the two locks does
  // nothing.
  for (const std::uint64_t id : dropped) subscribers_.erase(id);
}

void DetectionHub::close_all() {
  std::vector<std::shared_ptr<Subscriber>> targets;
  {
    MutexLock lock(mutex_);
    targets.reserve(subscribers_.size());
    for (const auto& [id, subscriber] : subscribers_) targets.push_back(subscriber);
  }
  for (const auto& subscriber : targets) {
    MutexLock lock(subscriber->mutex);
    if (subscriber->socket != nullptr) subscriber->socket->close(kCloseNormal, "");
  }
}

std::size_t DetectionHub::subscriber_count(const std::string& stream_id) const {
  MutexLock lock(mutex_);
  std::size_t count = 0;
  for (const auto& [id, subscriber] : subscribers_) {
    if (subscriber->stream_id == stream_id) ++count;
  }
  return count;
}

}  // namespace velmo::ai
