#pragma once

// The decoder's own TEARDOWN, on a fresh connection, for a session that FFmpeg's connection can no
// longer end: an open given up or failed after SETUP was answered (FFmpeg then closes without
// one), and a TLS connection whose session a cut read ended (its TEARDOWN is refused unsent). A
// camera allows few sessions and would hold such a one until its time-out.

#include <string>
#include <string_view>

extern "C" {
#include <libavformat/avio.h>
}

#include "analysis/decoder/rtsp_answers.h"

namespace velmo::ai {

// What a Digest authorization is computed from (RFC 2617).
struct DigestInput {
  std::string username, password, realm, nonce, method, uri;
  std::string algorithm;  // "", "MD5" or "MD5-sess"
  std::string qop;        // "" or "auth"
  std::string nc, cnonce;
};

// The hex response of a Digest authorization; empty for an algorithm FFmpeg does not answer either.
std::string digest_response(const DigestInput& input);

// The TEARDOWN that FFmpeg's close would have sent, from what was said: to the control URL, with
// the session and the authorization the camera asked for (Basic as FFmpeg sent it, Digest answered
// anew for TEARDOWN with the password of `url`, the next nonce count and `cnonce`). Empty when no
// session is known.
std::string teardown_request(const RtspAnswers& said, std::string_view url, std::string_view cnonce);

// Sends `request` to the camera of `url` on a new connection, TCP for rtsp:// and TLS for rtsps://,
// each blocking step bounded by `interrupt`; false when it did not go out. Logs nothing.
bool send_teardown(std::string_view url, const std::string& request, const AVIOInterruptCB& interrupt);

}  // namespace velmo::ai
