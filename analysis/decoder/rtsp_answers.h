#pragma once

// What was said on a camera's RTSP connection. When no usable answer comes (a camera that never
// answers, one that closes at once, a web server on the port, a description that stops halfway)
// FFmpeg's open fails with "invalid data" whatever happened and says nothing at its usual log
// levels; it only traces each byte its RTSP answer reader reads, with the read's result, and
// each request it sends. Those, fed in here, tell the cases apart and
// give what a TEARDOWN of the camera's session needs. Pure; one object serves one connection, on
// one thread.

#include <cstdint>
#include <string>
#include <string_view>

namespace velmo::ai {

enum class AnswerFault {
  unknown,              // nothing was traced, or nothing tells
  tls_handshake,        // rtsps: the TLS layer failed before any request went out
  silent,               // a read waited out the socket time-out before any byte of an answer
  closed,               // the camera closed (or reset) the connection
  interrupted,          // a read was cut short by the deadline or a stop
  not_rtsp,             // a first line that is neither an RTSP status line nor an RTSP request
  cr_only,              // the answer's lines end in CR without LF, so none ever ends
  request_only,         // the camera sent a request of its own where its answer should be, then nothing
  partial,              // an answer stopped partway and nothing more came
  description_empty,    // DESCRIBE answered 200 with no body
  description_huge,     // DESCRIBE answered 200 with a body larger than FFmpeg may allocate
  description_stalled,  // DESCRIBE answered 200, and its body stopped coming
  description_cut,      // DESCRIBE answered 200, and the connection closed before its body had come
  status,               // the last answer's status was neither 200 nor an error FFmpeg names itself
};

// What the open's failure is judged against.
struct FaultContext {
  std::int64_t now_ms = 0;              // when the open failed (monotonic, as the reads' times)
  std::int64_t socket_timeout_ms = 0;   // a read that waited this long found nothing
  std::int64_t largest_body_bytes = 0;  // a body FFmpeg may allocate
  bool deadline_passed = false;         // the attempt's deadline cut the last call short
};

class RtspAnswers {
 public:
  // One read of the answer reader at now_ms (monotonic): `result` 1 with the byte read, else the
  // read's error code.
  void read(int result, unsigned char byte, std::int64_t now_ms);
  // A request as FFmpeg sent it: request line and headers, CRLF each.
  void sent(std::string_view request);
  // FFmpeg's TLS layer complained.
  void tls_complained() { tls_complained_ = true; }

  // Why the open failed. A description's body, read untraced, stalled when the socket time-out
  // passed since the last byte traced, or the deadline cut the wait short; otherwise the close cut it.
  AnswerFault fault(const FaultContext& context) const;
  // The last answer's status line ("RTSP/1.0 200 OK"); empty when none came.
  const std::string& status_line() const { return status_; }
  // The method of the last request that went out; empty before any.
  const std::string& last_method() const { return last_method_; }

  // What a TEARDOWN needs: the session the camera gave (empty while none), the URL FFmpeg's own
  // TEARDOWN would name (PLAY's, else the description's base, else DESCRIBE's), and the
  // Authorization header FFmpeg sent last (empty when none).
  const std::string& session() const { return session_; }
  std::string control_url() const;
  const std::string& authorization() const { return authorization_; }

 private:
  void line_ended();

  bool traced_ = false;
  int failed_ = 0;           // the error of the last read, 0 when it gave a byte
  bool at_status_ = true;    // the next line is the first of a message
  bool in_request_ = false;  // the message being read is a request of the camera's own
  bool last_was_request_ = false;
  bool not_rtsp_ = false;
  bool pending_cr_ = false;  // the last byte was a CR
  bool cr_in_line_ = false;  // a CR inside the line being read: the line ends in CR only
  // What failed reads left, until a whole answer comes.
  bool cr_only_ = false;
  bool stopped_partway_ = false;
  bool request_only_ = false;
  bool tls_complained_ = false;
  std::int64_t last_byte_ms_ = 0;
  std::string line_;  // the line being read: its first bytes, and its last in `tail_`
  std::string tail_;
  std::string status_;
  long long content_length_ = -1;  // of the message being read, or of the last answer
  std::string last_method_;
  std::string session_;
  std::string describe_url_;
  std::string play_url_;
  std::string content_base_;
  std::string authorization_;
};

}  // namespace velmo::ai
