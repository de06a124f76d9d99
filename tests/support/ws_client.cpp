/*
 * Connects a Boost.Beast WebSocket to a loopback port, then serves it from one background thread
 * running an io_context. The constructor drives the connect and the handshake itself with run_one
 * before that thread starts; afterwards each use of the stream is posted onto the thread. Impl is
 * shared with every handler through shared_from_this, so it outlives the WsClient until the thread
 * finishes. Received messages, the end flag and the close code sit behind a mutex, with a
 * condition variable that test threads wait on.
 */
#include "tests/support/ws_client.h"

#include <sys/ioctl.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace velmo::ai::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

struct WsClient::Impl : std::enable_shared_from_this<WsClient::Impl> {
  net::io_context io;
  // The work guard keeps io.run() going while no operation is pending, e.g. for a client made
  // without reading; the destructor drops it so the thread can end.
  net::executor_work_guard<net::io_context::executor_type> guard = net::make_work_guard(io);
  websocket::stream<beast::tcp_stream> ws{io};
  beast::flat_buffer buffer;
  std::thread thread;

  // Outgoing messages, written one at a time on the I/O thread.
  struct Outgoing {
    std::string bytes;
    bool text = true;
    std::shared_ptr<std::promise<void>> written;
  };
  // outgoing and writing are touched only on the I/O thread, so they take no lock.
  std::deque<Outgoing> outgoing;
  bool writing = false;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<std::string> received;
  bool ended = false;
  std::optional<std::uint16_t> code;

  // Each completed read starts the next; a failure ends the loop, and only a close from the peer
  // (error closed) records a close code.
  void read() {
    ws.async_read(buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      std::lock_guard lock(self->mutex);
      if (ec) {
        if (ec == websocket::error::closed) self->code = static_cast<std::uint16_t>(self->ws.reason().code);
        self->ended = true;
        self->changed.notify_all();
        return;
      }
      self->received.push_back(beast::buffers_to_string(self->buffer.data()));
      // The buffer is emptied after each message so the next read starts from nothing.
      self->buffer.consume(self->buffer.size());
      self->changed.notify_all();
      self->read();
    });
  }

  void write_next() {
    // The stream allows one write at a time, so later messages wait in the queue until the
    // callback starts the next.
    if (writing || outgoing.empty()) return;
    writing = true;
    ws.text(outgoing.front().text);
    ws.async_write(net::buffer(outgoing.front().bytes), [self = shared_from_this()](beast::error_code, std::size_t) {
      // The promise is fulfilled whatever the error code, so a caller waiting in send is released
      // even when the write failed.
      self->outgoing.front().written->set_value();
      self->outgoing.pop_front();
      self->writing = false;
      self->write_next();
    });
  }

  void send(std::string bytes, bool text) {
    auto written = std::make_shared<std::promise<void>>();
    auto done = written->get_future();
    net::post(io, [self = shared_from_this(), bytes = std::move(bytes), text, written]() mutable {
      self->outgoing.push_back(Outgoing{std::move(bytes), text, written});
      self->write_next();
    });
    // Blocks the caller until the message is written, or for at most ten seconds.
    done.wait_for(std::chrono::seconds(10));
  }
};

WsClient::WsClient(int port, const std::string& target, WsClientOptions options) : impl_(std::make_shared<Impl>()) {
  auto& layer = beast::get_lowest_layer(impl_->ws);
  beast::error_code ec;
  layer.socket().open(tcp::v4(), ec);
  if (ec) throw std::runtime_error("socket: " + ec.message());
  if (options.receive_buffer > 0)
    layer.socket().set_option(net::socket_base::receive_buffer_size(options.receive_buffer));

  // The timer bounds connect and handshake together; expires_never below lifts it so later reads
  // are not cut off.
  layer.expires_after(options.handshake_timeout);
  bool connected = false;
  layer.async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)),
                      [&](beast::error_code e) {
                        ec = e;
                        connected = true;
                      });
  // run_one runs one handler at a time on this thread; the loop ends once the callback set its
  // flag or nothing is left to run, which is also what keeps the by-reference captures valid.
  while (!connected && impl_->io.run_one() > 0) {
  }
  if (ec) throw std::runtime_error("connect: " + ec.message());

  websocket::response_type response;
  bool handshake_done = false;
  impl_->ws.async_handshake(response, "127.0.0.1", target, [&](beast::error_code e) {
    ec = e;
    handshake_done = true;
  });
  while (!handshake_done && impl_->io.run_one() > 0) {
  }
  if (ec) {
    throw std::runtime_error("handshake: " + ec.message() + " (status " + std::to_string(response.result_int()) + ")");
  }
  layer.expires_never();
  if (options.read) impl_->read();
  // The thread holds its own reference to Impl.
  impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

WsClient::~WsClient() {
  // Closing the socket cancels the pending read and write; with the guard reset, io.run() returns
  // once their handlers have run, so the join below ends.
  net::post(impl_->io, [impl = impl_] {
    beast::get_lowest_layer(impl->ws).close();
    impl->guard.reset();
  });
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::vector<std::string> WsClient::messages() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

bool WsClient::wait_for_messages(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->received.size() >= count; });
}

void WsClient::start_reading() {
  net::post(impl_->io, [impl = impl_] { impl->read(); });
}

std::size_t WsClient::unread_bytes() const {
  int unread = 0;
  // FIONREAD counts the bytes the kernel holds for the socket; a failed ioctl reports 0.
  if (::ioctl(beast::get_lowest_layer(impl_->ws).socket().native_handle(), FIONREAD, &unread) != 0) return 0;
  return static_cast<std::size_t>(unread);
}

void WsClient::send_text(const std::string& text) { impl_->send(text, true); }
void WsClient::send_binary(const std::string& bytes) { impl_->send(bytes, false); }

void WsClient::close() {
  // async_close sends a close frame; a pending read then ends with the server's reply and records
  // its code.
  net::post(impl_->io,
            [impl = impl_] { impl->ws.async_close(websocket::close_code::normal, [impl](beast::error_code) {}); });
}

bool WsClient::wait_closed(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->ended; });
}

std::optional<std::uint16_t> WsClient::close_code() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->code;
}

}  // namespace velmo::ai::test
