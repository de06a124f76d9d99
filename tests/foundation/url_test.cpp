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
      {"http://hub:8080/x?a=b", UrlUse::callback, ""},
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
      {"http://hub#f/x", {"http://hub", "/d", "hub", "80", "hub"}},             // a fragment is never sent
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
      {"rtsp://admin@cam/1", "rtsp://admin@cam/1"},  // no password
      {"rtsp://cam:554/a:b@c", "rtsp://cam:***@c"},  // reads as a password with a raw "/"
      {"admin:secret@cam", "admin:secret@cam"},      // not a URL
  };
  for (const auto& [url, served] : cases) EXPECT_EQ(mask_url_secrets(url), served) << url;

  // The password itself, as FFmpeg authenticates with it.
  const std::pair<const char*, const char*> passwords[] = {
      {"rtsp://admin:se%3Acr%2Bet+x@cam/1", "se:cr+et+x"},
      {"rtsps://admin:se:cr@et@10.0.0.2/1", "se:cr@et"},
      {"rtsp://admin@cam/1", ""},
      {"rtsp://cam/a:b@c", ""},  // an "@" past the authority
      {"admin:secret@cam", ""},
  };
  for (const auto& [url, password] : passwords) EXPECT_EQ(url_password(url), password) << url;
}

TEST(Url, LogLinesLoseEveryUserInformationAndAuthorizationValues) {
  const std::pair<const char*, const char*> cases[] = {
      {"\t AUTHORIZATION: Basic YWRtaW46cHc=", "\t Authorization: ***"},
      {"Opening 'rtsp://admin:pw@cam:554/live' for reading", "Opening 'rtsp://***@cam:554/live' for reading"},
      {"rtsp://a@b:c@cam, http://v:q@hub?x=1", "rtsp://***@cam, http://***@hub?x=1"},  // every URL, the last @
      {"<rtsp://u:p@cam> \"http://w@hub\"", "<rtsp://***@cam> \"http://***@hub\""},
      {"rtsp://cam/a@b rtsp://cam @x", "rtsp://***@b rtsp://cam @x"},  // the URL ends at the blank
      {"X-Authorization: token", "X-Authorization: token"},
      // A quote or an angle bracket in a password (a camera's redirect) does not end its URL.
      {"line='Location: rtsp://admin:pa\"S3<CR@cam/1'", "line='Location: rtsp://***@cam/1'"},
      {"Redirecting to 'rtsp://u:it's@cam/2?sid=9'.", "Redirecting to 'rtsp://***@cam/2?sid=***'."},
  };
  for (const auto& [line, logged] : cases) EXPECT_EQ(without_credentials(line), logged) << line;
}

// What the parser refuses and what is shown of the same text, served or logged: a refusal never
// quotes the URL, and no byte of a secret ("S3CR" in each) is shown, even of a URL that is refused.
TEST(Url, SecretsAreRefusedWhereTheyCannotWorkAndNeverShown) {
  const std::string encode = "; percent-encode / ? # in a user name or password (%2F %3F %23)";
  const std::string bad_authority = "x.url has an invalid host or port" + encode;
  const std::string at_after_host = "x.url has an @ after its host" + encode + ", and an @ elsewhere as %40";
  const std::string too_long =
      "x.url user name and password together must be at most 127 bytes as written (percent-encoding included)";
  const std::string user_info_127 = "admin:S3CR" + std::string(117, 'x');
  struct Case {
    std::string url;
    UrlUse use;
    std::string refusal;  // "" where it passes
    std::string served;
    std::string logged;
  };
  const Case cases[] = {
      // A raw "/", "?" or "#" ends the authority where FFmpeg ends it.
      {"rtsp://admin:Ab/S3CR@cam/live", UrlUse::stream, bad_authority, "rtsp://admin:***@cam/live",
       "rtsp://***@cam/live"},
      {"rtsp://admin:Ab?S3CR@cam:554", UrlUse::stream, bad_authority, "rtsp://admin:***@cam:554", "rtsp://***@cam:554"},
      {"rtsp://admin:Ab#S3CR@cam", UrlUse::stream, bad_authority, "rtsp://admin:***@cam", "rtsp://***@cam"},
      {"rtsp://admin:1234/S3CR@cam/1", UrlUse::stream, at_after_host, "rtsp://admin:***@cam/1", "rtsp://***@cam/1"},
      {"rtsp://admin:12#S3CR@cam", UrlUse::stream, at_after_host, "rtsp://admin:***@cam", "rtsp://***@cam"},
      {"rtsp://cam/live?password=S3CR@x", UrlUse::stream, at_after_host, "rtsp://cam/live?password=***", "rtsp://***"},
      {"rtsp://admin:p@S3CR@cam/1", UrlUse::stream, "", "rtsp://admin:***@cam/1", "rtsp://***@cam/1"},  // the last @
      // FFmpeg keeps 127 bytes of user information.
      {"rtsp://" + user_info_127 + "@cam/1", UrlUse::stream, "", "rtsp://admin:***@cam/1", "rtsp://***@cam/1"},
      {"rtsp://" + user_info_127 + "x@cam/1", UrlUse::stream, too_long, "rtsp://admin:***@cam/1", "rtsp://***@cam/1"},
      {"rtsp://admin:S3CR" + std::string(140, '%') + "@cam", UrlUse::stream, too_long, "rtsp://admin:***@cam",
       "rtsp://***@cam"},
      // Host and port.
      {"rtsps://[fe80::1%25eth0]:322/a", UrlUse::stream, "", "rtsps://[fe80::1%25eth0]:322/a",
       "rtsps://[fe80::1%25eth0]:322/a"},
      {"rtsp://cam:0/a", UrlUse::stream, bad_authority, "rtsp://cam:0/a", "rtsp://cam:0/a"},
      {"rtsp://cam:/a", UrlUse::stream, bad_authority, "rtsp://cam:/a", "rtsp://cam:/a"},
      {"rtsp://u:S3CR@:554/a", UrlUse::stream, "x.url must include a host", "rtsp://u:***@:554/a", "rtsp://***@:554/a"},
      // Secrets in the query, and in a path that cameras read as one.
      {"rtsp://cam/live?user=admin&password=S3CR&token=S3CR", UrlUse::stream, "",
       "rtsp://cam/live?user=admin&password=***&token=***", "rtsp://cam/live?user=admin&password=***&token=***"},
      {"rtsp://cam:554/user=admin&PassWord=S3CR&channel=1&stream=0.sdp", UrlUse::stream, "",
       "rtsp://cam:554/user=admin&PassWord=***&channel=1&stream=0.sdp",
       "rtsp://cam:554/user=admin&PassWord=***&channel=1&stream=0.sdp"},
      {"rtsp://u:S3CR@cam/a?API_KEY=S3CR;accessToken=S3/CR&pa%73s=S3CR&pwd=&profile=key", UrlUse::stream, "",
       "rtsp://u:***@cam/a?API_KEY=***;accessToken=***&pa%73s=***&pwd=***&profile=key",
       "rtsp://***@cam/a?API_KEY=***;accessToken=***&pa%73s=***&pwd=***&profile=key"},
      {"rtsp://cam/a?next=/b?auth=S3CR#sig&signature=S3CR", UrlUse::stream, "",
       "rtsp://cam/a?next=/b?auth=***&signature=***", "rtsp://cam/a?next=/b?auth=***&signature=***"},
      // pw and sid only as words of their own.
      {"rtsp://cam/a?pw=S3CR&JWT=S3CR&x-Sid=S3CR&session_id=S3CR&Credentials=S3CR&access_code=S3CR&side=1&upward=1",
       UrlUse::stream, "",
       "rtsp://cam/a?pw=***&JWT=***&x-Sid=***&session_id=***&Credentials=***&access_code=***&side=1&upward=1",
       "rtsp://cam/a?pw=***&JWT=***&x-Sid=***&session_id=***&Credentials=***&access_code=***&side=1&upward=1"},
      // A callback URL is refused where the event sink would refuse it.
      {"http://hub/events?Secret=S3CR#f", UrlUse::callback, "", "http://hub/events?Secret=***",
       "http://hub/events?Secret=***"},
      {"http://nvr:S3CR@hub/events", UrlUse::callback,
       "x.url must not contain a user name or password (write an @ in the path or query as %40)",
       "http://nvr:***@hub/events", "http://***@hub/events"},
      {"http://hub/e?to=ops@nvr", UrlUse::callback,
       "x.url must not contain a user name or password (write an @ in the path or query as %40)",
       "http://hub/e?to=ops@nvr", "http://***@nvr"},
  };
  for (const Case& c : cases) {
    const std::string refused = refusal(c.url, c.use);
    EXPECT_EQ(refused, c.refusal) << c.url;
    EXPECT_EQ(mask_url_secrets(c.url), c.served) << c.url;
    EXPECT_EQ(without_credentials(c.url), c.logged) << c.url;
    for (const std::string& shown : {refused, c.served, c.logged}) {
      EXPECT_EQ(shown.find("S3"), std::string::npos) << c.url;
    }
  }
}

}  // namespace
}  // namespace velmo::ai
