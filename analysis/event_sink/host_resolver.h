#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/clock.h"
#include "foundation/mutex.h"

namespace velmo::ai {

// Called on a lookup thread before the host name is looked up, while one is set. Only tests set
// one: a DNS server that never answers cannot be had for real on demand.
using EventSinkLookupHook = void (*)();
inline std::atomic<EventSinkLookupHook> event_sink_lookup_hook{nullptr};

// The most callback host name lookups under way at once in the process, each on a thread of its own.
inline constexpr std::size_t kMaxHostLookups = 4;

struct HostLookup {
  enum class Status { found, failed, timed_out, too_many };
  Status status = Status::failed;
  std::string error;                                      // why it failed, as the system says it
  std::vector<boost::asio::ip::tcp::endpoint> endpoints;  // once found, never empty
};

// Looks the callback hosts given by name up, for every event sink of the process. getaddrinfo
// cannot be interrupted, so a lookup runs on a thread of its own that the attempts waiting for it
// may leave behind. One lookup of a host and port is under way at a time, shared by every attempt
// that needs it, and at most kMaxHostLookups in all: a DNS server that never answers holds that
// many threads at most, however many attempts and tasks come and go.
class HostResolver {
 public:
  // The process's one resolver; it is never destroyed, as its threads may outlive everything else.
  static HostResolver& shared();

  // The addresses of host:port (a port number). Waits on `clock` until the lookup ends or `end()`
  // has passed (timed_out), reading end() again every little while, as a stop may bring it
  // closer. too_many, at once, when the host has no lookup under way and there is no room for one.
  // ServiceUnavailable when no thread can be started.
  HostLookup resolve(const std::string& host, const std::string& port, const Clock& clock,
                     const std::function<std::int64_t()>& end);
  // Lookup threads that have not finished yet.
  std::size_t threads() const;

 private:
  struct Pending;
  HostResolver() = default;
  // On the lookup's own thread.
  void look_up(const std::string& key, const std::string& host, const std::string& port,
               const std::shared_ptr<Pending>& pending);

  mutable Mutex mutex_;
  std::map<std::string, std::shared_ptr<Pending>> in_flight_ VELMO_GUARDED_BY(mutex_);  // by "host:port"
  std::size_t threads_ VELMO_GUARDED_BY(mutex_) = 0;
};

}  // namespace velmo::ai
