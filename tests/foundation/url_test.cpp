#include "foundation/url.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <utility>

#include "foundation/errors.h"

namespace velmo::ai {
namespace {

std::string refusal(std::string_view url, UrlUse use) {
  try {
    check_request_url(url, use, "x.url");
    return "";
  } catch (const InvalidInput& e) {
    return e.what();
  }
}

TEST(Url, RequestUrlsAreRefusedForTheFirstFaultInOrder) {
  struct Case {
    const char* url;
    UrlUse use;
    const char* refusal;  // "" where it passes
  };
  const Case cases[] = {
      {"rtsps://u:p@cam:322/a?b=c", UrlUse::stream, ""},
      {"RTSP://cam/a b", UrlUse::stream, "x.url must use RTSP"},  // the scheme before the bytes
      {"rtsp:/cam", UrlUse::stream, "x.url must use RTSP"},
      {"rtsps://", UrlUse::stream, "x.url must include a host"},
      {"rtsp:///a b", UrlUse::stream, "x.url must include a host"},  // the host before the bytes
      {"rtsp:// cam", UrlUse::stream, "x.url must not contain spaces or control characters"},
      {"rtsp://cam/\x7f", UrlUse::stream, "x.url must not contain spaces or control characters"},
      {"http://u:p@hub:8080/x", UrlUse::callback, ""},  // credentials are the sink's to refuse
      {"https://hub", UrlUse::callback, "phase one x.url must use HTTP"},
      {"HTTP://hub", UrlUse::callback, "phase one x.url must use HTTP"},
      {"http://", UrlUse::callback, "x.url must include a host"},
      {"http://hub/\r\nX: 1", UrlUse::callback, "x.url must not contain spaces or control characters"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.url, c.use), c.refusal) << c.url;
}

TEST(Url, HttpTargetsNameTheServerAndThePathAsSent) {
  struct Case {
    const char* url;
    HttpTarget target;
  };
  const Case cases[] = {
      {"http://127.0.0.1", {"http://127.0.0.1", "/d", "127.0.0.1", "80", "127.0.0.1"}},
      {"http://hub/", {"http://hub", "/", "hub", "80", "hub"}},
      {"HTTP://[::1]:08080/a?b#c", {"HTTP://[::1]:08080", "/a?b", "::1", "08080", "[::1]:08080"}},
      {"http://hub:9?t=1#f", {"http://hub:9", "/d?t=1", "hub", "9", "hub:9"}},  // a bare query
      {"http://hub#f/x", {"http://hub", "/d", "hub", "80", "hub"}},              // a fragment is never sent
  };
  for (const Case& c : cases) {
    const HttpTarget t = parse_http_url(c.url, "/d", "x.url");
    EXPECT_EQ(std::make_tuple(t.base, t.path, t.host, t.port, t.host_header),
              std::make_tuple(c.target.base, c.target.path, c.target.host, c.target.port, c.target.host_header))
        << c.url;
  }
}

TEST(Url, UrlPasswordsAreMaskedAndTheRestKept) {
  const std::pair<const char*, const char*> cases[] = {
      {"rtsp://admin:secret@cam:554/live?x=1", "rtsp://admin:***@cam:554/live?x=1"},
      {"rtsps://admin:se:cr@et@10.0.0.2/1", "rtsps://admin:***@10.0.0.2/1"},  // user information ends at the last @
      {"rtsp://:secret@cam", "rtsp://:***@cam"},
      {"rtsp://admin@cam/1", "rtsp://admin@cam/1"},          // no password
      {"rtsp://cam:554/a:b@c", "rtsp://cam:554/a:b@c"},      // an @ in the path is no user information
      {"admin:secret@cam", "admin:secret@cam"},              // not a URL
  };
  for (const auto& [url, served] : cases) EXPECT_EQ(mask_url_password(url), served) << url;
}

TEST(Url, LogLinesLoseEveryUserInformationAndAuthorizationValues) {
  const std::pair<const char*, const char*> cases[] = {
      {"\t AUTHORIZATION: Basic YWRtaW46cHc=", "\t Authorization: ***"},
      {"Opening 'rtsp://admin:pw@cam:554/live' for reading", "Opening 'rtsp://***@cam:554/live' for reading"},
      {"rtsp://a@b:c@cam, http://v:q@hub?x=1", "rtsp://***@cam, http://***@hub?x=1"},  // every URL, the last @
      {"<rtsp://u:p@cam> \"http://w@hub\"", "<rtsp://***@cam> \"http://***@hub\""},
      {"rtsp://cam/a@b rtsp://cam @x", "rtsp://cam/a@b rtsp://cam @x"},  // an @ past the authority
      {"X-Authorization: token", "X-Authorization: token"},
  };
  for (const auto& [line, logged] : cases) EXPECT_EQ(without_credentials(line), logged) << line;
}

}  // namespace
}  // namespace velmo::ai
