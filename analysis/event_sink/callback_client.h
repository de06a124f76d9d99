#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace velmo::ai {

// How one attempt to post an event ended.
struct AttemptResult {
  std::string failure;  // why it failed, in an operator's words; empty when the server took the event

  bool delivered() const { return failure.empty(); }
};

// What the event delivery needs of the network: one POST of one event, with nothing carried over
// from one attempt to the next. Called from the delivery's one thread.
class CallbackClient {
 public:
  virtual ~CallbackClient() = default;
  // Posts `body`. Besides the attempt's own deadlines, it gives up once `cut_off()` (on the
  // delivery's clock) has passed: that end comes when a stop begins, so it is read again while the
  // attempt waits.
  virtual AttemptResult post(const std::string& body, const std::function<std::int64_t()>& cut_off) = 0;
  // Makes an attempt under way read cut_off() again at once. Callable from any thread.
  virtual void wake() {}
};

}  // namespace velmo::ai
