#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "analysis/event_sink/event_delivery.h"
#include "analysis/event_sink/event_sink.h"
#include "foundation/clock.h"
#include "foundation/json.h"

namespace velmo::ai {

// Posts each event as one JSON document to a callback URL: an HttpCallbackClient makes each
// attempt, an EventDelivery decides what is sent when (order, retries, the drain at a stop, the
// hand-over to a replacing task) and counts what became of each event. Every time it measures runs
// on the clock handed in.
class HttpEventSink final : public EventSink {
 public:
  // Throws InvalidInput for an empty URL, a max_queue of 0, a URL without "://", a scheme other
  // than http, blanks or control bytes anywhere in the URL, a user name or password, or a bad
  // host or port; ServiceUnavailable when no thread can be started. give_up_after is for tests;
  // at zero an event gets three attempts. An empty clock is the system's.
  HttpEventSink(std::string url, std::size_t max_queue, EventSinkOwner owner = {},
                std::chrono::milliseconds give_up_after = kEventGiveUpAfter, std::shared_ptr<const Clock> clock = {});
  ~HttpEventSink() override;
  HttpEventSink(const HttpEventSink&) = delete;
  HttpEventSink& operator=(const HttpEventSink&) = delete;

  // The event is serialized here, on the caller's thread.
  void publish(Json event) override;
  void stop() override;
  // With a successor that is an HttpEventSink of the same URL: the attempt under way is finished,
  // then what is left moves to the successor, ahead of its own queue. Otherwise the same as stop().
  void stop_into(EventSink& successor) override;
  // With a predecessor that is an HttpEventSink, whatever its URL: see EventDelivery::follow.
  void follow(EventSink& predecessor) override;
  EventDeliveryCounts counts() const override;

 private:
  std::string url_;
  std::shared_ptr<EventDelivery> delivery_;
};

}  // namespace velmo::ai
