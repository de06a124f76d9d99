#include "analysis/decoder/rtsp_teardown.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "foundation/text.h"
#include "foundation/url.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/version.h>
#include <libavutil/avstring.h>
#include <libavutil/md5.h>
}

namespace velmo::ai {
namespace {

// send_teardown uses these when the URL names no port, and av_url_split then leaves the port at
// -1.
constexpr int kRtspPort = 554;
constexpr int kRtspsPort = 322;

std::string md5_hex(const std::string& text) {
  std::uint8_t digest[16];
  av_md5_sum(digest, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  return bytes_to_hex(digest);
}

// The name="value" and name=value pairs of an authorization header after its scheme.
std::map<std::string, std::string> auth_params(std::string_view text) {
  // Each name keeps the last value given for it.
  std::map<std::string, std::string> params;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && (text[at] == ' ' || text[at] == ',')) ++at;
    const std::size_t equals = text.find('=', at);
    // Trailing text that has no '=' is ignored.
    if (equals == std::string_view::npos) break;
    const std::string name(text.substr(at, equals - at));
    std::size_t end = equals + 1;
    std::string value;
    // A quoted value runs to the next quote, so commas inside it stay, as in realm="x, y". With no
    // closing quote, npos makes substr take the rest of the text.
    if (end < text.size() && text[end] == '"') {
      const std::size_t close = text.find('"', end + 1);
      value = std::string(text.substr(end + 1, close == std::string_view::npos ? close : close - end - 1));
      end = close == std::string_view::npos ? text.size() : close + 1;
    } else {
      const std::size_t comma = text.find(',', end);
      value = std::string(text.substr(end, comma == std::string_view::npos ? comma : comma - end));
      // An unquoted value ends before the comma, which the next pass skips.
      end = comma == std::string_view::npos ? text.size() : comma;
    }
    params[name] = value;
    at = end;
  }
  return params;
}

// FFmpeg's Digest header for TEARDOWN of `uri`, from the one it sent last.
std::string digest_header(std::string_view sent, std::string_view url, std::string_view uri, std::string_view cnonce) {
  // Skips the scheme word, which is always "Digest " here.
  std::map<std::string, std::string> p = auth_params(sent.substr(sent.find(' ') + 1));
  char nc[16];
  // The previous count, read as hex, plus one: "00000001" becomes "00000002". With no nc,
  // strtoul("") is 0, so the count is "00000001".
  std::snprintf(nc, sizeof nc, "%08lx", std::strtoul(p["nc"].c_str(), nullptr, 16) + 1);
  // Names the header lacked are read as empty strings. The method is TEARDOWN, and the URI is the
  // control URL the request line uses.
  const DigestInput input{p["username"],    url_password(url), p["realm"], p["nonce"], "TEARDOWN",
                          std::string(uri), p["algorithm"],    p["qop"],   nc,         std::string(cnonce)};
  const std::string response = digest_response(input);
  // An unsupported algorithm gives no Authorization line, and the request goes without one.
  if (response.empty()) return {};
  std::string header = "Authorization: Digest username=\"" + input.username + "\", realm=\"" + input.realm +
                       "\", nonce=\"" + input.nonce + "\", uri=\"" + input.uri + "\", response=\"" + response + "\"";
  if (!input.algorithm.empty()) header += ", algorithm=\"" + input.algorithm + "\"";
  if (!p["opaque"].empty()) header += ", opaque=\"" + p["opaque"] + "\"";
  // nc stays unquoted, as the Digest scheme writes it.
  if (!input.qop.empty()) header += ", qop=\"" + input.qop + "\", cnonce=\"" + input.cnonce + "\", nc=" + nc;
  return header + "\r\n";
}

}  // namespace

std::string digest_response(const DigestInput& in) {
  std::string a1 = md5_hex(in.username + ":" + in.realm + ":" + in.password);
  // MD5-sess hashes A1 again with the nonce and the cnonce.
  if (in.algorithm == "MD5-sess") {
    a1 = md5_hex(a1 + ":" + in.nonce + ":" + in.cnonce);
  } else if (!in.algorithm.empty() && in.algorithm != "MD5") {
    return {};
  }
  const std::string a2 = md5_hex(in.method + ":" + in.uri);
  // With no qop, the response hashes only A1, the nonce and A2.
  if (in.qop.empty()) return md5_hex(a1 + ":" + in.nonce + ":" + a2);
  return md5_hex(a1 + ":" + in.nonce + ":" + in.nc + ":" + in.cnonce + ":" + in.qop + ":" + a2);
}

std::string teardown_request(const RtspAnswers& said, std::string_view url, std::string_view cnonce) {
  const std::string control = said.control_url();
  // Without a session or a control URL there is nothing to end, so the result is empty.
  if (said.session().empty() || control.empty()) return {};
  // CSeq is 1 because this is the first request on the connection that send_teardown opens.
  std::string request = "TEARDOWN " + control +
                        " RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: " LIBAVFORMAT_IDENT "\r\nSession: " + said.session() +
                        "\r\n";
  const std::string& sent = said.authorization();
  // Basic credentials do not depend on the method or URI, so the sent header is reused unchanged.
  if (sent.starts_with("Basic ")) request += "Authorization: " + sent + "\r\n";
  // A Digest response hashes the method and the URI, so the one sent for an earlier request cannot
  // be reused.
  if (sent.starts_with("Digest ")) request += digest_header(sent, url, control, cnonce);
  // The blank line ends the headers.
  return request + "\r\n";
}

bool send_teardown(std::string_view url, const std::string& request, const AVIOInterruptCB& interrupt) {
  char scheme[16] = {};
  char host[256] = {};
  int port = -1;
  const std::string text(url);
  av_url_split(scheme, sizeof scheme, nullptr, 0, host, sizeof host, &port, nullptr, 0, text.c_str());
  const bool tls = std::string_view(scheme) == "rtsps";
  if (port < 0) port = tls ? kRtspsPort : kRtspPort;
  // An IPv6 literal is put in brackets so that the port can follow it: "::1" becomes "[::1]:554".
  const std::string name =
      std::string_view(host).find(':') != std::string_view::npos ? "[" + std::string(host) + "]" : std::string(host);
  const std::string target = std::string(tls ? "tls://" : "tcp://") + name + ":" + std::to_string(port);
  AVIOContext* io = nullptr;
  // The interrupt callback bounds the connect and the later blocking I/O.
  if (avio_open2(&io, target.c_str(), AVIO_FLAG_READ_WRITE, &interrupt, nullptr) < 0) return false;
  avio_write(io, reinterpret_cast<const unsigned char*>(request.data()), static_cast<int>(request.size()));
  avio_flush(io);
  // avio_write returns nothing, so a failed write or flush shows only in io->error.
  const bool written = io->error == 0;
  avio_closep(&io);
  return written;
}

}  // namespace velmo::ai
