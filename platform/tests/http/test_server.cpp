/*
 * Starts helper servers as child processes for the HTTP tests and supplies the temporary
 * directories, certificates and byte patterns used with them. Both server starters build a command
 * line and hand it to ChildServer::start, which forks, execs and returns only once a port is
 * known, or null on failure. A server that picks its own port reports it on stdout; one given a
 * port is probed until it accepts connections. The returned object owns the process, so destroying
 * it stops the server, and a TempDir that a server uses must outlive it.
 */
#include "http/test_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "ports.h"

namespace platform::http::testing {

namespace {

// Reads "port N" from `fd` within the deadline; 0 when it does not come.
std::uint16_t read_port(int fd, std::chrono::steady_clock::time_point deadline) {
  // Text accumulates across reads because a pipe may split the line: "port 81" followed by "23\n"
  // yields 8123 only after the newline has arrived.
  std::string text;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd entry{fd, POLLIN, 0};
    // Waiting in slices of 100 ms lets the loop recheck the deadline while the child stays silent.
    if (::poll(&entry, 1, 100) <= 0) continue;
    char buffer[256];
    ssize_t count = ::read(fd, buffer, sizeof(buffer));
    // End of file means the child closed its stdout, usually by exiting, so waiting longer is
    // pointless.
    if (count <= 0) return 0;
    text.append(buffer, static_cast<std::size_t>(count));
    std::size_t at = text.find("port ");
    std::size_t end = at == std::string::npos ? at : text.find('\n', at);
    if (end != std::string::npos) return static_cast<std::uint16_t>(std::stoi(text.substr(at + 5)));
  }
  return 0;
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "yorv-http-XXXXXX").string();
  // mkdtemp rewrites the X's in place. path_ is set only on success, so an empty path_ tells the
  // destructor there is nothing to remove.
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::unique_ptr<ChildServer> ChildServer::start(const std::vector<std::string>& argv,
                                                const std::string& scheme, std::uint16_t port) {
  int to_child[2];
  int from_child[2];
  // Close-on-exec keeps these pipe ends out of other programs the tests launch; a stray copy of
  // the write end would hold off end of file on the child's stdin. The dup2 copies in the child do
  // not inherit the flag.
  if (::pipe2(to_child, O_CLOEXEC) != 0) return nullptr;
  if (::pipe2(from_child, O_CLOEXEC) != 0) return nullptr;
  // Built before the fork because allocating memory in the child is not async-signal-safe. The
  // pointers borrow from argv, which outlives the exec.
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls until exec. The child dies with us.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come; a changed parent
    // pid reveals that case.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(to_child[0], STDIN_FILENO);
    ::dup2(from_child[1], STDOUT_FILENO);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  // From here the object owns the pid and the stdin pipe, so each early return below cleans up
  // through its destructor. After a failed fork pid_ is -1 and only the pipe is closed.
  std::unique_ptr<ChildServer> server(new ChildServer());
  server->pid_ = pid;
  server->stdin_fd_ = to_child[1];
  server->scheme_ = scheme;
  if (pid < 0) {
    ::close(from_child[0]);
    return nullptr;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  if (port == 0) {
    server->port_ = read_port(from_child[0], deadline);
  } else {
    // A child that exits (say, because another process took the port
    // first) ends the wait at once.
    bool exited = false;
    while (std::chrono::steady_clock::now() < deadline && !yorv_test::port_accepts(port)) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        exited = true;
        // waitpid has already reaped the child, and its pid may be reused; -1 stops the destructor
        // from signalling or waiting for it.
        server->pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // An accepting port does not count once the child has exited, since another process must be
    // the one answering.
    if (!exited && yorv_test::port_accepts(port)) server->port_ = port;
  }
  ::close(from_child[0]);
  if (server->port_ == 0) return nullptr;
  return server;
}

// Closes the child's stdin, then asks it to terminate and reaps it. The wait has no time limit, so
// a server run this way has to exit on SIGTERM.
ChildServer::~ChildServer() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string ChildServer::url(const std::string& path, const std::string& host) const {
  return scheme_ + "://" + host + ":" + std::to_string(port_) + path;
}

// Passes no port, so start() reads it from the script's output; -u makes Python write that line
// unbuffered. A "--cert" argument switches the URLs to https.
std::unique_ptr<ChildServer> start_test_server(const std::vector<std::string>& args) {
  std::vector<std::string> argv{
      YORV_PYTHON, "-u", std::string(YORV_SOURCE_DIR) + "/platform/tests/http/test_server.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  bool tls = std::find(args.begin(), args.end(), "--cert") != args.end();
  return ChildServer::start(argv, tls ? "https" : "http");
}

// Returns null when nginx is not installed at the fixed path, no port is free, or the server does
// not come up. Staying in the foreground as one process keeps the forked pid the one that serves,
// which the destructor relies on.
std::unique_ptr<ChildServer> start_nginx_tls(const TempDir& dir, const std::string& cert,
                                             const std::string& key) {
  const std::string nginx = "/usr/sbin/nginx";
  if (::access(nginx.c_str(), X_OK) != 0) return nullptr;
  auto free = yorv_test::free_port();
  if (!free) return nullptr;
  const std::uint16_t port = *free;
  // nginx does not create these directories itself, and the error log is opened at startup, so
  // they must exist first.
  std::filesystem::create_directories(dir.file("www"));
  std::filesystem::create_directories(dir.file("logs"));
  std::ostringstream conf;
  // One process, no privilege switch: it runs as whoever runs the tests.
  conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
       << "error_log " << dir.file("logs/error.log") << ";\n"
       << "pid " << dir.file("nginx.pid") << ";\n"
       << "events { worker_connections 64; }\n"
       << "http {\n  access_log off;\n"
       << "  client_body_temp_path " << dir.file("body") << ";\n"
       << "  proxy_temp_path " << dir.file("proxy") << ";\n"
       << "  fastcgi_temp_path " << dir.file("fastcgi") << ";\n"
       << "  uwsgi_temp_path " << dir.file("uwsgi") << ";\n"
       << "  scgi_temp_path " << dir.file("scgi") << ";\n"
       << "  server {\n    listen 127.0.0.1:" << port << " ssl http2;\n"
       << "    ssl_certificate " << cert << ";\n    ssl_certificate_key " << key << ";\n"
       << "    root " << dir.file("www") << ";\n    client_max_body_size 0;\n"
       << "    location /up/ { dav_methods PUT; create_full_put_path on; }\n  }\n}\n";
  write_file(dir.file("nginx.conf"), conf.str());
  // -e names the error log on the command line too, so messages from before the configuration is
  // read also land in the directory.
  return ChildServer::start({nginx, "-c", dir.file("nginx.conf"), "-p", dir.path() + "/", "-e",
                             dir.file("logs/error.log")},
                            "https", port);
}

// Returns the position in the whole body, not the index in data: with offset 1000 and a wrong byte
// at index 3 the result is 1003. Matching or empty data gives -1, which lets callers check a body
// chunk by chunk.
std::int64_t pattern_mismatch(std::span<const std::uint8_t> data, std::uint64_t offset) {
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i] != pattern_byte(offset + i)) return static_cast<std::int64_t>(offset + i);
  }
  return -1;
}

std::vector<std::uint8_t> pattern_bytes(std::uint64_t offset, std::size_t size) {
  std::vector<std::uint8_t> data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = pattern_byte(offset + i);
  return data;
}

bool run_command(const std::string& command) {
  return std::system(command.c_str()) == 0;
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

// Replaces existing contents. The stream is flushed and closed on return, so a process started
// next sees the whole file.
void write_file(const std::string& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary);
  out << contents;
}

// Creates a self-signed certificate and its key, then a DER copy. The fields are filled only after
// both openssl steps succeed, so a failure returns them unset.
TestCertificate make_certificate(const TempDir& dir, const std::string& name,
                                 const std::string& common_name) {
  TestCertificate made;
  std::string cert = dir.file(name + ".crt");
  std::string key = dir.file(name + ".key");
  std::string der = dir.file(name + ".der");
  std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
      " -keyout " +
      key + " -out " + cert + " -subj /CN=" + common_name +
      " -addext subjectAltName=DNS:localhost,DNS:bucket.localhost,IP:127.0.0.1"
      " >/dev/null 2>&1 && openssl x509 -in " +
      cert + " -outform DER -out " + der;
  if (!run_command(command)) return made;
  made.cert_pem_path = cert;
  made.key_pem_path = key;
  std::string der_bytes = read_file(der);
  made.cert_der.assign(der_bytes.begin(), der_bytes.end());
  // One PEM text holding the certificate first and then its private key.
  made.cert_and_key_pem = read_file(cert) + read_file(key);
  return made;
}

}  // namespace platform::http::testing
