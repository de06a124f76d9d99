#include "analysis/event_sink/http_callback_client.h"

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analysis/event_sink/host_resolver.h"
#include "foundation/version.h"

namespace velmo::ai {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// Only the status decides an attempt; a little of the body is read so that a short answer ends
// cleanly, then the connection is closed whatever is left.
constexpr std::uint64_t kReplyBodyLimit = 4096;
// The most a status line may take before the answer counts as malformed (Beast's own limit on a
// response header is 8 KiB).
constexpr std::size_t kStatusLineLimit = 8192;
constexpr std::size_t kReadChunk = 1024;
// The I/O context cannot wait on the client's clock: while an operation of an attempt is pending,
// it looks at that clock (and at the cut-off) at least this often.
constexpr std::chrono::milliseconds kClockPoll{20};

// Throws the answer's body away and ends the read once kReplyBodyLimit bytes have come, whatever
// the body's length or framing says.
struct DiscardBody {
  struct value_type {};

  struct reader {
    template <bool isRequest, class Fields>
    explicit reader(http::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      const std::size_t n = net::buffer_size(buffers);
      seen += n;
      ec = seen > kReplyBodyLimit ? beast::error_code(http::error::body_limit) : beast::error_code();
      return n;
    }
    void finish(beast::error_code& ec) { ec = {}; }
    std::uint64_t seen = 0;
  };
};

// Text from the server, fit for a log line: at most `limit` bytes of printable ASCII.
std::string printable(std::string_view text, std::size_t limit) {
  std::string out(text.substr(0, limit));
  for (char& c : out) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7f) c = '?';
  }
  return out;
}

// Beast wants the space after the status code even when no reason phrase follows it, and many
// small servers leave both out ("HTTP/1.1 200"): the space is put in. False while the buffer does
// not hold the whole status line yet.
bool mend_status_line(beast::flat_buffer& buffer) {
  const auto data = buffer.data();
  const std::string_view head(static_cast<const char*>(data.data()), data.size());
  const std::size_t newline = head.find('\n');
  if (newline == std::string_view::npos) return false;
  constexpr std::string_view kBare = "HTTP/1.1 200";
  const std::size_t line_end = newline > 0 && head[newline - 1] == '\r' ? newline - 1 : newline;
  if (line_end != kBare.size() || !head.starts_with("HTTP/") || head[8] != ' ') return true;
  std::string mended(head.substr(0, line_end));
  mended += ' ';
  mended += head.substr(line_end);
  buffer.consume(buffer.size());
  buffer.commit(net::buffer_copy(buffer.prepare(mended.size()), net::buffer(mended)));
  return true;
}

enum class Stage { connecting, exchanging };

// Why an attempt failed, in an operator's words.
std::string failure_text(const beast::error_code& ec, Stage stage) {
  if (ec == net::error::timed_out) {
    return stage == Stage::exchanging
               ? "timed out after " + std::to_string(kCallbackAttemptTimeout.count()) + " s"
               : "connect timed out after " + std::to_string(kCallbackConnectTimeout.count()) + " s";
  }
  if (ec == net::error::connection_refused) return "connection refused";
  if (ec == net::error::connection_reset || ec == net::error::broken_pipe) return "connection reset";
  if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == net::error::eof) {
    return "connection closed before the answer";
  }
  if (ec.category() == http::make_error_code(http::error::bad_version).category()) {
    return "malformed answer: " + ec.message();
  }
  const std::string message = ec.message();
  return message.empty() ? "error " + std::to_string(ec.value()) : message;
}

// A final answer other than 2xx. A redirect is named with where it points, less any query or
// fragment, which may carry credentials.
template <class Answer>
std::string refused_text(const Answer& answer) {
  std::string text = "status " + std::to_string(answer.result_int());
  // Beast stands in the standard phrase for a missing one, and this for an unknown code.
  const std::string_view reason = answer.reason();
  if (!reason.empty() && reason != "<unknown-status>") text += " " + printable(reason, 80);
  const std::string_view location = answer[http::field::location];
  if (answer.result_int() / 100 == 3 && !location.empty()) {
    text += ", redirect to " + printable(location.substr(0, location.find_first_of("?#")), 200) + " not followed";
  }
  return text;
}

// The addresses of `target`, or why there are none. A name is looked up, for no longer than `end`.
std::string endpoints_of(const HttpTarget& target, const Clock& clock, const std::function<std::int64_t()>& end,
                         std::vector<tcp::endpoint>& endpoints) {
  beast::error_code ec;
  const net::ip::address numeric = net::ip::make_address(target.host, ec);
  if (!ec) {
    endpoints.assign(1, tcp::endpoint(numeric, static_cast<unsigned short>(std::stoul(target.port))));
    return {};
  }
  HostLookup lookup = HostResolver::shared().resolve(target.host, target.port, clock, end);
  switch (lookup.status) {
    case HostLookup::Status::found: endpoints = std::move(lookup.endpoints); return {};
    case HostLookup::Status::failed: return "cannot resolve " + target.host + ": " + lookup.error;
    case HostLookup::Status::timed_out: return "callback host name lookup timed out";
    case HostLookup::Status::too_many: break;
  }
  return "callback host name lookup not started: " + std::to_string(kMaxHostLookups) +
         " lookups of other hosts still pending";
}

}  // namespace

struct HttpCallbackClient::Io {
  net::io_context ioc;
};

HttpCallbackClient::HttpCallbackClient(HttpTarget target, std::shared_ptr<const Clock> clock)
    : target_(std::move(target)), clock_(clock_or_system(std::move(clock))), io_(std::make_unique<Io>()) {}

HttpCallbackClient::~HttpCallbackClient() = default;

void HttpCallbackClient::wake() {
  net::post(io_->ioc, [] {});
}

AttemptResult HttpCallbackClient::post(const std::string& body, const std::function<std::int64_t()>& cut_off) {
  // A failure of any kind is just a failed attempt.
  try {
    return AttemptResult{attempt(body, cut_off)};
  } catch (const std::exception& e) {
    const std::string what = e.what();
    return AttemptResult{what.empty() ? "unknown failure" : what};
  } catch (...) {
    return AttemptResult{"unknown failure"};
  }
}

std::string HttpCallbackClient::attempt(const std::string& body, const std::function<std::int64_t()>& cut_off) {
  net::io_context& ioc = io_->ioc;
  ioc.restart();
  const std::int64_t started = clock_->steady_ms();
  const std::int64_t connect_end = started + std::chrono::milliseconds(kCallbackConnectTimeout).count();
  const std::int64_t attempt_end = started + std::chrono::milliseconds(kCallbackAttemptTimeout).count();
  // Keeps run_one_until waiting between operations instead of finding the context out of work.
  const auto busy = net::make_work_guard(ioc);
  tcp::socket socket(ioc);

  // Runs one operation until it completes, `end` passes or the cut-off does. In the latter cases
  // everything outstanding is cancelled and its handlers have run before this returns.
  auto await = [&](auto start, std::int64_t end) {
    beast::error_code result;
    bool done = false;
    start([&result, &done](beast::error_code ec, auto&&...) {
      result = ec;
      done = true;
    });
    while (!done) {
      const std::int64_t left = std::min(end, cut_off()) - clock_->steady_ms();
      if (left <= 0) break;
      ioc.run_one_for(std::chrono::milliseconds(std::min<std::int64_t>(left, kClockPoll.count())));
    }
    if (done) return result;
    beast::error_code ignored;
    socket.close(ignored);
    while (!done) ioc.run_one();  // the cancelled operation's handler, which refers to this frame
    return beast::error_code(net::error::timed_out);
  };

  std::vector<tcp::endpoint> endpoints;
  std::string not_found = endpoints_of(
      target_, *clock_, [&] { return std::min(connect_end, cut_off()); }, endpoints);
  if (!not_found.empty()) return not_found;

  // A new connection per attempt: nothing carries over from one attempt or event to the next.
  beast::error_code ec = await([&](auto handler) { net::async_connect(socket, endpoints, handler); }, connect_end);
  if (ec) return failure_text(ec, Stage::connecting);

  http::request<http::string_body> request{http::verb::post, target_.path, kHttp11};
  request.set(http::field::host, target_.host_header);
  request.set(http::field::user_agent, std::string("velmo-ai/") + kVelmoVersion);
  request.set(http::field::content_type, "application/json");
  request.keep_alive(false);
  request.body() = body;
  request.prepare_payload();
  ec = await([&](auto handler) { http::async_write(socket, request, handler); }, attempt_end);
  if (ec) return failure_text(ec, Stage::exchanging);

  // Interim answers (1xx: 100 Continue, 102, 103) may come first, any number of them; only the
  // final answer decides. 101 would switch protocols, which a POST never asks for: it is final.
  beast::flat_buffer buffer;
  std::optional<http::response_parser<DiscardBody>> parser;
  unsigned status = 0;
  do {
    while (!mend_status_line(buffer)) {
      if (buffer.size() >= kStatusLineLimit) return "malformed answer: status line too long";
      std::size_t got = 0;
      ec = await(
          [&](auto handler) {
            socket.async_read_some(buffer.prepare(kReadChunk),
                                   [&got, handler](beast::error_code e, std::size_t n) mutable {
                                     got = n;
                                     handler(e);
                                   });
          },
          attempt_end);
      buffer.commit(got);
      if (ec) return failure_text(ec, Stage::exchanging);
    }
    parser.emplace();
    parser->body_limit(boost::none);  // DiscardBody keeps its own, smaller one
    ec = await([&](auto handler) { http::async_read_header(socket, buffer, *parser, handler); }, attempt_end);
    if (ec) return failure_text(ec, Stage::exchanging);
    status = parser->get().result_int();
  } while (status / 100 == 1 && status != 101);
  if (status / 100 != 2) return refused_text(parser->get());

  // The server has taken the event: how its body ends (complete, cut at the limit, a time-out)
  // changes nothing, and a retry would deliver it twice.
  if (!parser->is_done()) {
    await([&](auto handler) { http::async_read(socket, buffer, *parser, handler); }, attempt_end);
  }
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  return {};
}

}  // namespace velmo::ai
