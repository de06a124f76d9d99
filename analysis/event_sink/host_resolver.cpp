/*
 * Resolves a host and port on a detached thread, so that a caller can stop waiting without
 * stopping the lookup. Callers asking for the same host:port while a lookup is under way share its
 * Pending entry in in_flight_ and wait for the same result. Each caller waits until the result
 * arrives or end() passes, and end() is checked again at least every 20 ms because it can move.
 * The number of lookup threads is capped: a new key beyond the cap gets too_many. A lookup whose
 * callers gave up still finishes, then frees its entry and its slot.
 */
#include "analysis/event_sink/host_resolver.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <utility>

#include "foundation/errors.h"
#include "foundation/thread_name.h"

namespace velmo::ai {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// The waits cannot be told that end() moved: they look at it at least this often.
constexpr std::int64_t kEndPollMs = 20;

}  // namespace

// One lookup's result, shared by its thread and every caller waiting on that key; the shared_ptr
// keeps it alive for whichever finishes last.
struct HostResolver::Pending {
  Mutex mutex;
  std::condition_variable done_cv;
  bool done VELMO_GUARDED_BY(mutex) = false;
  HostLookup result VELMO_GUARDED_BY(mutex);

  HostLookup wait(const Clock& clock, const std::function<std::int64_t()>& end) {
    for (;;) {
      const std::int64_t until = end();  // read without this lock: end() takes the delivery's
      MutexLock lock(mutex);
      if (done) return result;
      const std::int64_t now = clock.steady_ms();
      // Only this caller stops waiting; the lookup thread keeps running and later stores its
      // result.
      if (now >= until) return HostLookup{HostLookup::Status::timed_out, {}, {}};
      // Sleeps until the deadline or 20 ms from now, whichever is sooner, so a deadline that stop
      // moves earlier is noticed within 20 ms.
      clock.wait_until(lock.native(), done_cv, std::min(until, now + kEndPollMs),
                       [this]() VELMO_REQUIRES(mutex) { return done; });
    }
  }
};

HostResolver& HostResolver::shared() {
  // Never deleted, so detached lookup threads can still use it at any time.
  static HostResolver* const resolver = new HostResolver();
  return *resolver;
}

std::size_t HostResolver::threads() const {
  MutexLock lock(mutex_);
  return threads_;
}

HostLookup HostResolver::resolve(const std::string& host, const std::string& port, const Clock& clock,
                                 const std::function<std::int64_t()>& end) {
  const std::string key = host + ":" + port;
  std::shared_ptr<Pending> pending;
  {
    MutexLock lock(mutex_);
    // A lookup for the same key is already running, so this caller joins it without starting a
    // thread.
    if (auto it = in_flight_.find(key); it != in_flight_.end()) {
      pending = it->second;
    } else {
      // The cap counts running threads, so callers that join an existing lookup are never refused.
      if (threads_ >= kMaxHostLookups) return HostLookup{HostLookup::Status::too_many, {}, {}};
      pending = std::make_shared<Pending>();
      // The thread lets go of its entry under this lock, so never before the entry is made.
      start_thread<std::thread>([this, key, host, port, pending] { look_up(key, host, port, pending); }).detach();
      in_flight_.emplace(key, pending);
      ++threads_;
    }
  }
  return pending->wait(clock, end);
}

void HostResolver::look_up(const std::string& key, const std::string& host, const std::string& port,
                           const std::shared_ptr<Pending>& pending) {
  set_thread_name("sink-lookup");
  HostLookup result;
  try {
    if (const auto hook = event_sink_lookup_hook.load(); hook != nullptr) hook();
    net::io_context ioc;
    tcp::resolver resolver(ioc);
    boost::system::error_code error;
    // numeric_service requires the port to be a number and avoids a service-name lookup.
    const auto found = resolver.resolve(host, port, tcp::resolver::numeric_service, error);
    for (const auto& entry : found) result.endpoints.push_back(entry.endpoint());
    // An empty answer without an error becomes host_not_found, so every failed status carries a
    // message.
    if (!error && result.endpoints.empty()) error = net::error::host_not_found;
    if (error) result.error = error.message();
  } catch (const std::exception& e) {
    result.endpoints.clear();
    result.error = e.what();
  } catch (...) {
    result.endpoints.clear();
    result.error = "unknown failure";
  }
  result.status = result.endpoints.empty() ? HostLookup::Status::failed : HostLookup::Status::found;
  {
    MutexLock lock(pending->mutex);
    pending->result = std::move(result);
    pending->done = true;
  }
  pending->done_cv.notify_all();
  MutexLock lock(mutex_);
  // Erases the entry only if it still belongs to this lookup.
  if (auto it = in_flight_.find(key); it != in_flight_.end() && it->second == pending) in_flight_.erase(it);
  --threads_;
}

}  // namespace velmo::ai
