/*
 * Runs the network side on one io_context, driven by the thread that calls run(). The accept loop
 * hands each socket to start_http_session. Each session registers itself in a map of weak
 * pointers, so shutdown can reach it without keeping it alive. bind() must succeed before run(),
 * because it creates the worker pools that run() shuts down. stop() only posts on_stop_requested
 * to the io thread; that closes the acceptor, asks every live session to stop and arms a grace
 * timer that forces the rest. The io_context stops once stopping is set and the last session has
 * removed itself, and run() then shuts the pools down.
 */
#include "service/http_transport.h"

#include <atomic>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/error.hpp>

#include "foundation/mutex.h"
#include "foundation/thread_name.h"
#include "service/http_session.h"
#include "service/http_session_host.h"
#include "service/worker_pool.h"

namespace velmo::ai {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// The accept loop, the registry of live sessions that shutdown walks, and the worker pools.
struct HttpTransport::Impl final : SessionHost {
  // options_ is declared before clock_, so options_.clock is already constructed when clock_ reads
  // it; reordering those fields would read an unconstructed member.
  Impl(HttpRoutes routes_in, HttpTransportOptions options_in)
      : options_(std::move(options_in)),
        clock_(clock_or_system(options_.clock)),
        routes_(std::move(routes_in)),
        request_log_(kRequestLogPerSecond, clock_) {}

  const HttpTransportOptions& options() const override { return options_; }
  const Clock& clock() const override { return *clock_; }
  const HttpRoutes& routes() const override { return routes_; }
  bool stopping() const override { return stopping_.load(); }
  // Both pools exist only after a successful bind().
  void run_on(HttpRoutes::Pool pool, std::function<void()> job) override {
    (pool == HttpRoutes::Pool::blocking ? blocking_workers : quick_workers)->submit(std::move(job));
  }
  std::uint64_t add_session(std::weak_ptr<Session> session) override VELMO_EXCLUDES(sessions_mutex);
  void remove_session(std::uint64_t id) override VELMO_EXCLUDES(sessions_mutex);
  RequestLog& request_log() override { return request_log_; }

  void accept();
  void on_stop_requested() VELMO_EXCLUDES(sessions_mutex);
  std::vector<std::shared_ptr<Session>> live_sessions() VELMO_EXCLUDES(sessions_mutex);

  const HttpTransportOptions options_;
  const std::shared_ptr<const Clock> clock_;
  const HttpRoutes routes_;
  RequestLog request_log_;

  net::io_context io{1};
  tcp::acceptor acceptor{io};
  net::steady_timer accept_timer{io};
  // Created by on_stop_requested and released by run() after io has stopped, so its handler never
  // runs after that.
  std::unique_ptr<net::steady_timer> grace_timer;
  std::unique_ptr<WorkerPool> quick_workers;
  std::unique_ptr<WorkerPool> blocking_workers;
  std::atomic<bool> stopping_{false};

  Mutex sessions_mutex;
  std::uint64_t next_session_id VELMO_GUARDED_BY(sessions_mutex) = 1;
  // The map holds weak pointers, so it never keeps a session alive.
  std::unordered_map<std::uint64_t, std::weak_ptr<Session>> sessions VELMO_GUARDED_BY(sessions_mutex);
};

void HttpTransport::Impl::accept() {
  // Each accepted socket gets a fresh strand on the single io_context, which serialises that
  // session's handlers.
  acceptor.async_accept(net::make_strand(io), [this](boost::beast::error_code ec, tcp::socket socket) {
    if (ec) {
      // A closed acceptor, as after on_stop_requested, completes the pending accept with an error,
      // and the loop ends there instead of backing off.
      if (!acceptor.is_open() || stopping_) return;
      // Out of descriptors and the like: the pending connection stays queued and would fail
      // again at once, so pause before the next try instead of spinning.
      accept_timer.expires_after(options_.accept_backoff);
      accept_timer.async_wait([this](boost::beast::error_code timer_ec) {
        if (!timer_ec && !stopping_) accept();
      });
      return;
    }
    if (stopping_) return;  // the socket closes here
    start_http_session(*this, std::move(socket));
    // The loop re-arms only after the session has started, so one accept is outstanding at a time.
    accept();
  });
}

void HttpTransport::Impl::on_stop_requested() {
  boost::beast::error_code ignored;
  // Closing first ends the pending accept, and its handler sees stopping_, so no session starts
  // after the snapshot below.
  acceptor.close(ignored);
  accept_timer.cancel();
  for (const auto& session : live_sessions()) session->begin_stop();
  // If every session ends before close_timeout, io stops and the wait never completes; otherwise
  // force_stop reaches the sessions still alive.
  grace_timer = std::make_unique<net::steady_timer>(io, options_.close_timeout);
  grace_timer->async_wait([this](boost::beast::error_code ec) {
    if (ec) return;
    for (const auto& session : live_sessions()) session->force_stop();
  });
  MutexLock lock(sessions_mutex);
  // With no session left, no remove_session call will come to stop io, so it is stopped here.
  if (sessions.empty()) io.stop();
}

std::vector<std::shared_ptr<Session>> HttpTransport::Impl::live_sessions() {
  std::vector<std::shared_ptr<Session>> live;
  MutexLock lock(sessions_mutex);
  for (const auto& [id, weak] : sessions) {
    // lock() fails for a session whose last owner is gone but whose destructor has not yet removed
    // it.
    if (auto session = weak.lock()) live.push_back(std::move(session));
  }
  return live;
}

std::uint64_t HttpTransport::Impl::add_session(std::weak_ptr<Session> session) {
  MutexLock lock(sessions_mutex);
  const std::uint64_t id = next_session_id++;
  sessions.emplace(id, std::move(session));
  return id;
}

void HttpTransport::Impl::remove_session(std::uint64_t id) {
  MutexLock lock(sessions_mutex);
  sessions.erase(id);
  // Called from a session's destructor on whichever thread drops the last owner; this is how io
  // stops when the last connection ends during shutdown.
  if (sessions.empty() && stopping_) io.stop();
}

// ---------------------------------------------------------------------------------------------

HttpTransport::HttpTransport(HttpRoutes routes, HttpTransportOptions options)
    : impl_(std::make_unique<Impl>(std::move(routes), std::move(options))) {}

// Defined here, where Impl is complete, as destroying a unique_ptr<Impl> requires.
HttpTransport::~HttpTransport() = default;

bool HttpTransport::bind(const std::string& host, std::uint16_t port, std::string& error) {
  boost::beast::error_code ec;
  tcp::resolver resolver(impl_->io);
  const auto endpoints = resolver.resolve(host, std::to_string(port), tcp::resolver::passive, ec);
  if (ec) {
    error = ec.message();
    return false;
  }
  for (const auto& entry : endpoints) {
    tcp::acceptor acceptor(impl_->io);
    // A failure at open, bind or listen moves on to the next resolved endpoint, and ec keeps the
    // last error for the message below.
    if (acceptor.open(entry.endpoint().protocol(), ec)) continue;
    acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (acceptor.bind(entry.endpoint(), ec)) continue;
    if (acceptor.listen(net::socket_base::max_listen_connections, ec)) continue;
    // Started here, on the caller's thread, so that a refused thread is the caller's failure
    // rather than the accept thread's.
    auto quick = std::make_unique<WorkerPool>(impl_->options_.quick_workers, "http-");
    auto blocking = std::make_unique<WorkerPool>(impl_->options_.blocking_workers, "http-task-");
    impl_->quick_workers = std::move(quick);
    impl_->blocking_workers = std::move(blocking);
    impl_->acceptor = std::move(acceptor);
    // Clearing stopping_ lets a transport stopped earlier accept again after a new bind; run()
    // likewise restarts io.
    impl_->stopping_ = false;
    return true;
  }
  // An empty resolve result leaves ec clear.
  error = ec ? ec.message() : "no address";
  return false;
}

std::uint16_t HttpTransport::local_port() const {
  boost::beast::error_code ec;
  const auto endpoint = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

void HttpTransport::run() {
  set_thread_name("http-accept");
  // The work guard keeps io.run() from returning while no handler is pending; only io.stop() ends
  // it.
  auto guard = net::make_work_guard(impl_->io);
  impl_->io.restart();
  net::post(impl_->io, [impl = impl_.get()] { impl->accept(); });
  impl_->io.run();
  // Every connection has ended, so nothing more can be queued for the workers.
  impl_->quick_workers->shutdown();
  impl_->blocking_workers->shutdown();
  impl_->grace_timer.reset();
}

void HttpTransport::stop() {
  // exchange makes every stop() after the first do nothing. Sessions see stopping_ at once, while
  // the rest of the shutdown runs later on the io thread.
  if (impl_->stopping_.exchange(true)) return;
  net::post(impl_->io, [impl = impl_.get()] { impl->on_stop_requested(); });
}

}  // namespace velmo::ai
