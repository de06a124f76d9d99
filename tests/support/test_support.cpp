/*
 * Gives tests scratch folders, file reads and writes, child processes with captured output, free
 * loopback ports, memory figures and checks over captured log text. run_process and ChildProcess
 * share one path. spawn forks the program with three pipes in a process group of its own, and
 * write_stdin feeds and closes its standard input. drain then polls the two output pipes into a
 * ProcessResult until each reaches end of file, and record_status turns the wait status into an
 * exit code or a signal. free_tcp_port keeps a process-wide set of ports behind a mutex, and
 * LogCapture swaps the log sink for one that appends into shared text.
 */
#include "tests/support/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>

// The process's environment, which merged_environment copies before laying the caller's entries
// over it.
extern char** environ;

namespace velmo::ai::test {

// The name is a random number followed by the process id; create_directory returns false when the
// name already exists, so a clash only costs one of the hundred tries.
TempDir::TempDir() {
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = base / ("velmo-test-" + std::to_string(rd()) + std::to_string(::getpid()));
    std::error_code ec;
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

// The error_code overload keeps a failed removal from throwing out of the destructor.
TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

namespace {

// Later entries win: extra replaces an inherited variable of the same name, and the map keeps one
// entry per name, e.g. HOME=/a inherited with extra HOME=/b yields only HOME=/b. Inherited entries
// without '=' are dropped.
std::vector<std::string> merged_environment(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : extra) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// out_fd and err_fd come back as the read ends of the child's standard output and error, in_fd as
// the write end of its standard input. O_CLOEXEC keeps the raw pipe ends out of the program the
// child runs, while dup2 gives it copies on 0, 1 and 2. The argument and environment pointer
// arrays are built before fork, so the child need not allocate before exec.
int spawn(const std::vector<std::string>& argv, const ProcessOptions& options, int& out_fd, int& err_fd, int& in_fd) {
  int out_pipe[2], err_pipe[2], in_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC) || pipe2(in_pipe, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> env = merged_environment(options.env);
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // A process group of its own lets run_process and ChildProcess kill the child and whatever it
    // starts with one kill(-pid).
    setpgid(0, 0);
    // 126 when the working folder cannot be entered, 127 when the program cannot be run, the codes
    // shells use for these cases.
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    // execve takes argv[0] as a path; only if it returns does execvpe look the name up in PATH.
    execve(cargv[0], cargv.data(), cenv.data());
    execvpe(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
  // Without these closes the read ends would never reach end of file, since the parent would still
  // hold a writer.
  close(out_pipe[1]);
  close(err_pipe[1]);
  close(in_pipe[0]);
  out_fd = out_pipe[0];
  err_fd = err_pipe[0];
  in_fd = in_pipe[1];
  return pid;
}

void write_stdin(int in_fd, const std::string& data) {
  size_t off = 0;
  // With SIGPIPE ignored, a child that has closed its standard input makes write fail, which ends
  // the loop, instead of killing the test process.
  signal(SIGPIPE, SIG_IGN);
  while (off < data.size()) {
    ssize_t n = write(in_fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    off += static_cast<size_t>(n);
  }
  // Closing gives the child end of file on standard input, also when there was nothing to write.
  close(in_fd);
}

// Reads what is available on the two pipes, waiting at most timeout_ms; closes a pipe at EOF.
void drain(int& out_fd, int& err_fd, std::string& out, std::string& err, int timeout_ms) {
  // Only pipes still open are polled; a closed one holds -1 and is left out, so fds holds zero to
  // two entries.
  pollfd fds[2];
  int n = 0;
  if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
  if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
  if (n == 0) return;
  int r = poll(fds, static_cast<nfds_t>(n), timeout_ms);
  // On a timeout or a poll error nothing is read, and the caller simply loops again.
  if (r <= 0) return;
  for (int i = 0; i < n; ++i) {
    // POLLHUP without data still leads to a read, which returns 0 and closes that pipe.
    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    // Each call reads at most one 64 KiB chunk per ready pipe, so large output takes several
    // calls.
    char buf[65536];
    ssize_t got = read(fds[i].fd, buf, sizeof buf);
    // The fd number decides which caller variable and which string the chunk belongs to.
    int& fd = (fds[i].fd == out_fd) ? out_fd : err_fd;
    std::string& sink = (fds[i].fd == out_fd) ? out : err;
    if (got > 0) {
      sink.append(buf, static_cast<size_t>(got));
    } else if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
      // End of file, or a read error other than an interruption or a retry hint, closes the pipe
      // and sets -1, which is what the callers' loops wait for.
      close(fd);
      fd = -1;
    }
  }
}

// A status showing neither an exit nor a signal leaves the defaults, exit_code -1 and signal 0.
void record_status(int status, ProcessResult& result) {
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.exit_code = -1;
    result.signal = WTERMSIG(status);
  }
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  int out_fd, err_fd, in_fd;
  // Standard input is written in full and closed before any output is read.
  pid_t pid = spawn(argv, options, out_fd, err_fd, in_fd);
  write_stdin(in_fd, options.stdin_data);
  ProcessResult result;
  // Output is drained in 100 ms polls until both pipes reach end of file, that is until the child
  // and every process sharing its pipes have closed them.
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  while (out_fd >= 0 || err_fd >= 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      // The negative pid reaches the whole process group made in spawn; the second call reaches
      // the child itself.
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      break;
    }
    drain(out_fd, err_fd, result.out, result.err, 100);
  }
  if (out_fd >= 0) close(out_fd);
  if (err_fd >= 0) close(err_fd);
  int status = 0;
  // Blocks until the child ends; after the kill at the deadline this is prompt, since SIGKILL
  // cannot be caught.
  waitpid(pid, &status, 0);
  record_status(status, result);
  return result;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  int in_fd;
  // in_fd stays local because write_stdin closes it at once; the object then keeps only the two
  // output pipes.
  pid_ = spawn(argv, options, out_fd_, err_fd_, in_fd);
  write_stdin(in_fd, options.stdin_data);
}

ChildProcess::~ChildProcess() {
  // exited_ is set once running() has reaped the child, so only a child not yet reaped is killed
  // and waited for.
  if (!exited_ && pid_ > 0) {
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

void ChildProcess::send_signal(int sig) {
  // Unlike the destructor, this signals only the child's pid, not its group.
  if (!exited_) kill(pid_, sig);
}

void ChildProcess::pump(int timeout_ms) { drain(out_fd_, err_fd_, result_.out, result_.err, timeout_ms); }

// WNOHANG makes this a check that does not block; when it reaps the child it records the status
// once, and later calls answer from exited_.
bool ChildProcess::running() {
  if (exited_) return false;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    exited_ = true;
    record_status(status, result_);
    return false;
  }
  return true;
}

// The first loop keeps pumping while the child runs, so it cannot stall on a full pipe; the second
// reads what is left after the exit, allowing five seconds past the deadline, and still returns
// true when that grace runs out.
bool ChildProcess::wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    pump(20);
  }
  while (out_fd_ >= 0 || err_fd_ >= 0) {
    if (std::chrono::steady_clock::now() > deadline + std::chrono::seconds(5)) break;
    pump(50);
  }
  return true;
}

// pump(0) makes one poll that does not wait, so output beyond one 64 KiB chunk per pipe shows up
// over several calls.
const ProcessResult& ChildProcess::result() {
  pump(0);
  return result_;
}

std::string ChildProcess::stdout_so_far() {
  pump(0);
  return result_.out;
}

std::string ChildProcess::stderr_so_far() {
  pump(0);
  return result_.err;
}

int free_tcp_port() {
  // Below the kernel's ephemeral range (32768 and up here), so that no socket bound to port 0 or
  // connecting out (the fixtures', the services') can be handed the port between this check and
  // the bind of whoever asked; a port once handed out is never handed out again by this process.
  constexpr int kLowest = 20000;
  constexpr int kHighest = 32767;
  static std::mutex mutex;
  static std::set<int> handed_out;
  static std::mt19937 pick(std::random_device{}());
  std::lock_guard lock(mutex);
  std::uniform_int_distribution<int> ports(kLowest, kHighest);
  for (int tries = 0; tries < 1000; ++tries) {
    const int port = ports(pick);
    if (handed_out.count(port) != 0) continue;
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (!free) continue;
    handed_out.insert(port);
    return port;
  }
  throw std::runtime_error("no free port below the ephemeral range");
}

// Lines look like "VmRSS:   1234 kB"; atoll skips the blanks after the colon and stops at the
// space before the unit, giving 1234. The key must start the line, and a missing file or key gives
// -1.
long long process_memory_kb(int pid, const std::string& key) {
  std::ifstream in(pid == 0 ? std::string("/proc/self/status") : "/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::atoll(line.c_str() + key.size() + 1);
  }
  return -1;
}

// E.g. a bound of 1000 kB becomes 3000 kB in a sanitizer's build.
long long memory_growth_bound_kb(long long kb) { return kSanitized ? 3 * kb : kb; }

LogCapture::LogCapture()
    : previous_(set_log_sink([lines = lines_](std::string_view line) {
        std::lock_guard<std::mutex> lock(lines->mutex);
        lines->text += line;
      })) {}

LogCapture::~LogCapture() { set_log_sink(std::move(previous_)); }

std::string LogCapture::text() const {
  std::lock_guard<std::mutex> lock(lines_->mutex);
  return lines_->text;
}

bool all_log_lines(const std::string& text) {
  static const std::string value = R"("([^"\\\x00-\x1f\x7f]|\\[tnr"\\]|\\x[0-9a-f]{2})*")";
  // Fields after msg have names of lowercase letters and underscores; regex_match needs the whole
  // line to match, and an empty text passes since it has no lines.
  static const std::regex line("time=" + value + " level=(DEBUG|INFO|WARN|ERROR) msg=" + value + "( [a-z_]+=" + value +
                               ")*");
  std::istringstream lines(text);
  for (std::string one; std::getline(lines, one);) {
    if (!std::regex_match(one, line)) return false;
  }
  return true;
}

std::vector<long long> field_numbers(const std::string& text, const std::string& message, const std::string& key) {
  // E.g. key count matches ' count="12"' and yields 12; only the first match in a line counts, and
  // a line without one adds nothing.
  const std::regex field(" " + key + R"re(="(\d+)")re");
  std::vector<long long> out;
  std::istringstream lines(text);
  for (std::string one; std::getline(lines, one);) {
    // The message is matched with its closing quote, so a message that is a prefix of another does
    // not match the longer one.
    if (one.find(" msg=\"" + message + "\"") == std::string::npos) continue;
    if (std::smatch m; std::regex_search(one, m, field)) out.push_back(std::stoll(m[1]));
  }
  return out;
}

}  // namespace velmo::ai::test
