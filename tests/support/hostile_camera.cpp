/*
 * Starts the misbehaving RTSP camera script as a child process on a loopback port, builds plain
 * and rtsps URLs for it, and counts the requests it saw by reading the log the script writes into
 * this object's temporary directory. The constructor must succeed before url() or requests() mean
 * anything, and requests() rereads the whole log on each call.
 */
#include "tests/support/hostile_camera.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "tests/support/rtsp_server.h"

namespace velmo::ai::test {

HostileCamera::HostileCamera(Options options) {
  std::string failure;
  // A port picked here may be taken by a parallel test before the camera binds it: pick again.
  for (int attempt = 0; attempt < 5 && !process_; ++attempt) {
    port_ = free_tcp_port();
    process_ =
        start_until_ready({"/usr/bin/python3", std::string(VELMO_TEST_FIXTURES) + "/hostile_camera.py", "--port",
                           std::to_string(port_), "--fps", std::to_string(options.fps), "--gop",
                           std::to_string(options.gop), "--flood-after", std::to_string(options.flood_after_s),
                           "--request-log", (dir_ / "requests.log").string(), "--tls", options.plain ? "off" : "on"},
                          std::chrono::seconds(10), failure);
  }
  // failure holds only the last attempt's reason; after five failed starts the object is never
  // built.
  if (!process_) throw std::runtime_error("hostile camera did not start: " + failure);
}

std::string HostileCamera::url(const std::string& path) const {
  return "rtsp://127.0.0.1:" + std::to_string(port_) + path;
}

std::string HostileCamera::tls_url(const std::string& path) const {
  return "rtsps://127.0.0.1:" + std::to_string(port_) + path;
}

std::size_t HostileCamera::requests(const std::string& method, const std::string& path,
                                    const std::string& session) const {
  std::ifstream in(dir_ / "requests.log");
  std::size_t count = 0;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string when, seen_method, seen_path, seen_session;
    // A line with fewer fields leaves the later strings empty, so a request sent without a Session
    // has an empty seen_session.
    fields >> when >> seen_method >> seen_path >> seen_session;
    // rfind(path, 0) == 0 is a prefix test, so "/relay" also counts "/relay/track1"; an empty
    // session matches every line.
    if (seen_method == method && seen_path.rfind(path, 0) == 0 && (session.empty() || seen_session == session)) ++count;
  }
  return count;
}

}  // namespace velmo::ai::test
