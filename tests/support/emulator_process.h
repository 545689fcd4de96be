// Runs the storage-service emulator (tests/emulator, Python) as a child
// process for the lifetime of one object, for C++ tests that need a real
// HTTP peer.
//
//   yorv_test::EmulatorProcess emulator({"--seed-object", "bkt/data.bin=1MiB"});
//   ASSERT_TRUE(emulator.ok()) << emulator.error();
//   // Client endpoint: emulator.endpoint() ("http://localhost:PORT"); the bucket
//   // "bkt" is served at emulator.bucket_endpoint("bkt"). libcurl resolves
//   // "*.localhost" to the loopback address by itself.
//   emulator.inject(R"({"method": "GET", "status": 503, "retry_after": 1})");
//   ... run the client ...
//   std::string log = emulator.requests_json();  // {"requests": [...]}
//
// Options (after `--port 0`): --bucket NAME and --seed-object BUCKET/KEY=SIZE
// create content at start; seeded content is byte i == i % 251. Signatures are
// checked for the one credential set of --ak/--sk (and --token); --no-auth
// serves every request unchecked, --region fixes the region signatures name.
//
// The admin API (tests/emulator/admin.py): POST/GET/DELETE /_emulator/faults,
// GET/DELETE /_emulator/requests, POST /_emulator/reset, GET/PUT
// /_emulator/auth (the signing settings), GET/PUT /_emulator/limits (the
// single-copy size limit), PUT /_emulator/buckets/BUCKET (the
// CreateBucket headers set its attributes; "x-emulator-versioning: true" makes
// it keep every version of its keys), PUT/GET/DELETE
// /_emulator/objects/BUCKET/KEY (a PUT keeps the headers a PutObject keeps:
// Content-Type, x-yorv-meta-*, ...), POST /_emulator/generate/BUCKET (many
// generated objects at once: {"prefix", "count", ...}). Fault members
// (tests/emulator/faults.py) match a request (method, bucket, key,
// key_prefix, path, query, query_values such as {"partNumber": "3"},
// operation, after_auth: only requests whose signature was accepted) and
// say what goes
// wrong: status (with code, message, ec, retry_after, headers), head_delay,
// body_cut_after, body_chunk_delay, body_corrupt_at, drop_headers,
// set_headers, embedded_error (a 2xx status answered with an error body),
// drop_answer (carried out, then the connection closed without an answer),
// key_errors (keys a DeleteMultiObjects refuses one by one), counted by skip
// and times. admin() sends such a request with a minimal
// blocking HTTP/1.1 exchange, so tests need no HTTP client of their own to
// steer the emulator; the overload with headers sends headers of the test's
// choosing (versioning, user metadata).
//
// The child gets a pipe as stdin and stops when it closes, so it cannot
// outlive a crashed test. The repository root and interpreter come from the
// YORV_SOURCE_DIR and YORV_PYTHON compile definitions.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace yorv_test {

using AdminHeaders = std::vector<std::pair<std::string, std::string>>;

struct AdminResponse {
  int status = 0;  // 0 when the exchange itself failed
  std::string body;
};

class EmulatorProcess {
 public:
  // `extra_args` are appended to `python3 -m tests.emulator --port 0`.
  explicit EmulatorProcess(std::vector<std::string> extra_args = {}) { start(extra_args); }

  ~EmulatorProcess() { stop(); }

  EmulatorProcess(const EmulatorProcess&) = delete;
  EmulatorProcess& operator=(const EmulatorProcess&) = delete;

  bool ok() const { return port_ != 0; }
  const std::string& error() const { return error_; }
  std::uint16_t port() const { return port_; }

  std::string endpoint() const { return "http://localhost:" + std::to_string(port_); }
  std::string bucket_host(std::string_view bucket) const {
    return std::string(bucket) + ".localhost:" + std::to_string(port_);
  }
  std::string bucket_endpoint(std::string_view bucket) const {
    return "http://" + bucket_host(bucket);
  }

  // One admin request: `path` is relative to /_emulator/ (such as "faults").
  AdminResponse admin(std::string_view method, std::string_view path, std::string_view body = {},
                      std::string_view content_type = "application/json") const {
    return admin(method, path, AdminHeaders{{"Content-Type", std::string(content_type)}}, body);
  }

  // The same with exactly these headers (no content type unless given).
  AdminResponse admin(std::string_view method, std::string_view path, const AdminHeaders& headers,
                      std::string_view body = {}) const {
    std::string request;
    request.append(method).append(" /_emulator/").append(path).append(" HTTP/1.1\r\n");
    request.append("Host: localhost:").append(std::to_string(port_)).append("\r\n");
    for (const auto& [name, value] : headers) {
      request.append(name).append(": ").append(value).append("\r\n");
    }
    request.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    request.append("Connection: close\r\n\r\n").append(body);
    return exchange(request);
  }

  bool inject(std::string_view fault_json) const {
    return succeeded(admin("POST", "faults", fault_json));
  }
  bool clear_faults() const { return succeeded(admin("DELETE", "faults")); }
  bool reset() const { return succeeded(admin("POST", "reset")); }
  std::string requests_json() const { return admin("GET", "requests").body; }

  bool put_object(std::string_view bucket, std::string_view key, std::string_view data) const {
    return succeeded(admin("PUT", object_path(bucket, key), data, "application/octet-stream"));
  }
  std::optional<std::string> get_object(std::string_view bucket, std::string_view key) const {
    AdminResponse answer = admin("GET", object_path(bucket, key));
    if (answer.status != 200) return std::nullopt;
    return std::move(answer.body);
  }

 private:
  static constexpr auto kStartTimeout = std::chrono::seconds(30);
  static constexpr auto kStopTimeout = std::chrono::seconds(5);

  void start(const std::vector<std::string>& extra_args) {
    const std::string root = YORV_SOURCE_DIR;
    std::string python = YORV_PYTHON;
    if (python.empty()) python = "python3";

    std::vector<std::string> args = {python,   "-m", "tests.emulator",
                                     "--port", "0",  "--exit-on-stdin-eof"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::vector<std::string> env = child_environment(root);

    int stdin_pipe[2];
    int stdout_pipe[2];
    if (pipe2(stdin_pipe, O_CLOEXEC) != 0) return fail("pipe");
    if (pipe2(stdout_pipe, O_CLOEXEC) != 0) {
      close(stdin_pipe[0]);
      close(stdin_pipe[1]);
      return fail("pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the child's copies only.
    posix_spawn_file_actions_adddup2(&actions, stdin_pipe[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, stdout_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_addchdir_np(&actions, root.c_str());
    std::vector<char*> argv = pointers(args);
    std::vector<char*> envp = pointers(env);
    int spawned = posix_spawnp(&pid_, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(stdin_pipe[0]);
    close(stdout_pipe[1]);
    stdin_fd_ = stdin_pipe[1];
    stdout_fd_ = stdout_pipe[0];
    if (spawned != 0) {
      pid_ = -1;
      errno = spawned;
      return fail("posix_spawn " + args[0]);
    }
    read_port();
  }

  void read_port() {
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    std::string line;
    while (line.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        error_ = "emulator did not report its port in time";
        return;
      }
      pollfd entry{stdout_fd_, POLLIN, 0};
      int ready = poll(&entry, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) continue;
      char buffer[256];
      ssize_t got = read(stdout_fd_, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        error_ = "emulator exited before reporting its port (see its stderr)";
        return;
      }
      line.append(buffer, static_cast<std::size_t>(got));
    }
    unsigned port = 0;
    if (std::sscanf(line.c_str(), "PORT %u", &port) != 1 || port == 0 || port > 65535) {
      error_ = "unexpected first line from emulator: " + line.substr(0, line.find('\n'));
      return;
    }
    port_ = static_cast<std::uint16_t>(port);
  }

  void stop() {
    if (stdin_fd_ >= 0) close(stdin_fd_);  // the emulator stops on end of input
    stdin_fd_ = -1;
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
      int status = 0;
      pid_t done = 0;
      while ((done = waitpid(pid_, &status, WNOHANG)) == 0 &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (done == 0) {
        kill(pid_, SIGKILL);
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
      }
      pid_ = -1;
    }
    if (stdout_fd_ >= 0) close(stdout_fd_);
    stdout_fd_ = -1;
  }

  void fail(const std::string& what) { error_ = what + ": " + std::strerror(errno); }

  static std::vector<std::string> child_environment(const std::string& root) {
    std::vector<std::string> env;
    std::string python_path = "PYTHONPATH=" + root;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string_view item(*entry);
      if (item.starts_with("PYTHONPATH=")) {
        if (item.size() > 11) python_path.append(":").append(item.substr(11));
      } else if (!item.starts_with("PYTHONDONTWRITEBYTECODE=")) {
        env.emplace_back(item);
      }
    }
    env.push_back(python_path);
    env.emplace_back("PYTHONDONTWRITEBYTECODE=1");
    return env;
  }

  static std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (std::string& text : strings) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
  }

  static bool succeeded(const AdminResponse& answer) {
    return answer.status >= 200 && answer.status < 300;
  }

  static std::string object_path(std::string_view bucket, std::string_view key) {
    return "objects/" + percent_encode(bucket, false) + "/" + percent_encode(key, true);
  }

  static std::string percent_encode(std::string_view text, bool keep_slash) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
      bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                   c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/');
      if (plain) {
        out.push_back(static_cast<char>(c));
      } else {
        out.push_back('%');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
      }
    }
    return out;
  }

  // Sends a whole request and reads the answer up to the server's close.
  AdminResponse exchange(const std::string& request) const {
    AdminResponse answer;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return answer;
    timeval timeout{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string raw;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        send_all(fd, request)) {
      char buffer[64 * 1024];
      for (;;) {
        ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        raw.append(buffer, static_cast<std::size_t>(got));
      }
    }
    close(fd);
    const std::size_t head_end = raw.find("\r\n\r\n");
    int status = 0;
    if (head_end != std::string::npos && std::sscanf(raw.c_str(), "HTTP/1.%*d %d", &status) == 1) {
      answer.status = status;
      answer.body = raw.substr(head_end + 4);
    }
    return answer;
  }

  static bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t sent = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::uint16_t port_ = 0;
  std::string error_;
};

}  // namespace yorv_test
