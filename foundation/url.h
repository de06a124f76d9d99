#pragma once

#include <string>
#include <string_view>

namespace velmo::ai {

// HTTP/1.1 as Beast numbers versions (major * 10 + minor): what the sink posts with and what the
// server answers a request it cannot read with.
inline constexpr unsigned kHttp11 = 11;

// Every URL the service takes in or shows: the stream and callback URLs of a task request, the
// callback URL the event sink posts to, and URLs in what the service serves or logs, whose
// credentials must not leak. Byte-wise throughout. Checks throw InvalidInput, and each message
// starts with the caller's `label` ("task.stream_url", "event callback URL").
//
// Where the parts of a URL end, as FFmpeg and HTTP clients split them: the scheme at the first
// "://"; the authority at the first "/", "?" or "#" after it; its user information at its last "@".

// A blank, a control byte or DEL: none may stand in a URL, which goes verbatim into RTSP and HTTP
// request lines, where such a byte would split a line or write one of its own.
bool has_blank_or_control(std::string_view text);

// What a URL of a task request is for.
enum class UrlUse {
  stream,    // a camera: RTSP or RTSPS
  callback,  // where events are posted: plain HTTP
};

// A URL of a task request; stored unchanged when it passes. Refusals, the first that applies:
// 1. stream: not beginning with "rtsp://" or "rtsps://" (in lower case): label + " must use RTSP";
//    callback: not beginning with "http://" (in lower case; https is refused too):
//    "phase one " + label + " must use HTTP".
// 2. nothing after "://", or "/" right after it: label + " must include a host".
// 3. a blank or control byte anywhere: label + " must not contain spaces or control characters".
// 4. stream: an authority that is not [user[:password]@]host[:port] with a port of 1..65535 (what a
//    raw "/", "?" or "#" in a password gives): label + " has an invalid host or port; percent-encode
//    ..."; an empty host: label + " must include a host"; an "@" after the authority (a password
//    with a raw "/" before it): label + " has an @ after its host; ..."; user information over 127
//    bytes as written: label + " user name and password together must be at most 127 bytes ...".
//    callback: an "@" anywhere: label + " must not contain a user name or password ..."; then
//    parse_http_url's refusals, as the event sink makes them.
// No message quotes the URL, so none shows a password.
void check_request_url(std::string_view url, UrlUse use, const std::string& label);

// Where HTTP requests for one URL go.
struct HttpTarget {
  std::string base;         // scheme and authority as written: names the server in log lines
  std::string path;         // path and query; `default_path` before a bare query or none; never a fragment
  std::string host;         // without the brackets of an IPv6 literal
  std::string port;         // decimal digits as written, "80" when the URL gives none
  std::string host_header;  // the authority as written, for the Host field
};

// Splits a plain-HTTP URL (the scheme in any case). Refusals, the first that applies:
// 1. no "://": label + " has no scheme".
// 2. a blank or control byte anywhere: label + " must not contain spaces or control characters".
// 3. a scheme other than http: label + " must use HTTP" (an https URL must not go out in clear
//    text to a server that expects TLS).
// 4. user information (it would travel in clear text and show wherever the server is named), an
//    empty host, a "[" without its "]", anything but hex digits, ":" and "." between the brackets,
//    a bracket in a name, or a port that is not 1..65535 in at most five digits (an empty one
//    included): label + " has an invalid host or port".
HttpTarget parse_http_url(std::string_view url, std::string_view default_path, const std::string& label);

// The URL as it may be served: the password of its user information becomes "***" and the user
// name is kept ("rtsp://admin:***@cam/1"), and so does the value of every name=value pair after
// the "://" whose name, percent-decoded and in any case, contains password, passwd, pwd, pass,
// token, key, secret, auth, signature, jwt, session, credential or access_code, or has pw or sid as
// a word of its own, between non-alphanumeric bytes ("?user=admin&api_key=***&user_pw=***"). A
// pair starts after "/", "?", "&", ";" or "#", and its value runs to the next "&" or ";". The user
// information runs to the last "@" of the text, so a password with a raw "/", "?" or "#" is masked
// too. A text without "://" comes back unchanged.
std::string mask_url_secrets(std::string_view url);

// The password of a camera's URL as FFmpeg authenticates with it: the user information (the
// authority up to its last "@") percent-decoded (%XX only, "+" kept), after its first ":"; empty
// when there is none.
std::string url_password(std::string_view url);

// A log line with its credentials removed, for text that is not ours (FFmpeg's messages): the
// user information of every URL in it becomes "***" ("rtsp://***@cam/1"), its secret pairs are
// masked as by mask_url_secrets, and a line that is an Authorization header (any case, after
// leading blanks) keeps only its name ("Authorization: ***"). In a line a URL's user information
// runs to the last "@" before a blank, and the URL ends at the first blank, quote or angle bracket
// after it.
std::string without_credentials(const std::string& line);

}  // namespace velmo::ai
