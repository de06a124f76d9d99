/*
 * Builds an HttpEventSink from its URL: the URL is parsed into an HttpTarget, an
 * HttpCallbackClient for that target goes into a shared EventDelivery, and the delivery is started
 * before the constructor returns. Every other method forwards to that delivery; stop_into and
 * follow first check, by dynamic_cast, that the other sink is an HttpEventSink and not this one.
 */
#include "analysis/event_sink/http_event_sink.h"

#include <utility>

#include "analysis/event_sink/http_callback_client.h"
#include "foundation/errors.h"
#include "foundation/url.h"

namespace velmo::ai {

HttpEventSink::HttpEventSink(std::string url, std::size_t max_queue, EventSinkOwner owner,
                             std::chrono::milliseconds give_up_after, std::shared_ptr<const Clock> clock)
    : url_(std::move(url)) {
  if (url_.empty() || max_queue == 0) throw InvalidInput("invalid event callback configuration");
  HttpTarget target = parse_http_url(url_, "/v1/events", "event callback URL");
  // Resolved once, so the client and the delivery measure time on one and the same clock.
  clock = clock_or_system(std::move(clock));
  // Reads target.base here, before the next statement moves target into the client; after that
  // move it could no longer be relied on.
  DeliverySettings settings{max_queue, std::move(owner), target.base, give_up_after};
  delivery_ = std::make_shared<EventDelivery>(std::make_unique<HttpCallbackClient>(std::move(target), clock),
                                              std::move(settings), clock);
  delivery_->start();
}

HttpEventSink::~HttpEventSink() {
  try {
    delivery_->stop();
  } catch (...) {
    // stop() fails only if the thread cannot be joined; nothing is left to report it to.
  }
}

void HttpEventSink::publish(Json event) { delivery_->publish(dump_json(event)); }

void HttpEventSink::stop() { delivery_->stop(); }

void HttpEventSink::stop_into(EventSink& successor) {
  auto* next = dynamic_cast<HttpEventSink*>(&successor);
  // A successor with another URL gets nothing, so events queued for one address are never posted
  // to a different one.
  if (next != nullptr && next != this && next->url_ == url_) {
    delivery_->stop_into(next->delivery_);
  } else {
    delivery_->stop();
  }
}

void HttpEventSink::follow(EventSink& predecessor) {
  auto* previous = dynamic_cast<HttpEventSink*>(&predecessor);
  if (previous != nullptr && previous != this) delivery_->follow(*previous->delivery_);
}

EventDeliveryCounts HttpEventSink::counts() const { return delivery_->counts(); }

}  // namespace velmo::ai
