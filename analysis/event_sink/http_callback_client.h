#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "analysis/event_sink/callback_client.h"
#include "foundation/clock.h"
#include "foundation/url.h"

namespace velmo::ai {

// Connecting, the host name's lookup included: a server that does not take the connection by then
// fails the attempt.
inline constexpr std::chrono::seconds kCallbackConnectTimeout{2};
// Connecting, sending and reading the whole answer together: a server that answers slowly or
// trickles its body can hold an attempt no longer than this.
inline constexpr std::chrono::seconds kCallbackAttemptTimeout{5};

// One POST of an event to a callback URL over a connection of its own (HTTP/1.1, closed after the
// answer). Only the answer's status decides: a final 2xx delivers, interim 1xx answers are read
// past, anything else fails the attempt with the status named. A host given by name is looked up
// through the process's HostResolver. Every deadline runs on the clock handed in.
class HttpCallbackClient final : public CallbackClient {
 public:
  // An empty clock is the system's.
  HttpCallbackClient(HttpTarget target, std::shared_ptr<const Clock> clock = {});
  ~HttpCallbackClient() override;
  HttpCallbackClient(const HttpCallbackClient&) = delete;
  HttpCallbackClient& operator=(const HttpCallbackClient&) = delete;

  AttemptResult post(const std::string& body, const std::function<std::int64_t()>& cut_off) override;
  void wake() override;

 private:
  struct Io;
  // The failure of one attempt, empty when the server took the event; may throw.
  std::string attempt(const std::string& body, const std::function<std::int64_t()>& cut_off);

  HttpTarget target_;
  std::shared_ptr<const Clock> clock_;
  std::unique_ptr<Io> io_;
};

}  // namespace velmo::ai
