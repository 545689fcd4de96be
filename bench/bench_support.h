// What the loopback benchmarks share: a local nginx in a temporary
// directory (started and removed by the program itself), child processes
// that die with the benchmark, CPU and RSS readings, and the curl command
// line tool as the reference client.
//
//   bench::Nginx nginx;                      // sparse files go in nginx.www()
//   if (!nginx.start()) return 1;            // after the files are in place
//   std::string url = nginx.url("/blob");
//   bench::Sample theirs = bench::run_curl(url);
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

struct Sample {
  double seconds = 0;
  double cpu_seconds = 0;
};

inline double cpu_of(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of every thread of this process so far.
inline double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return cpu_of(usage);
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

inline std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

inline bool port_accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return ok;
}

// Starts argv[0] (absolute path) as a child that dies with us; its output
// goes to /dev/null.
inline pid_t spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

inline long rss_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return 0;
}

inline bool have_nginx_and_curl() {
  return ::access("/usr/sbin/nginx", X_OK) == 0 && ::access("/usr/bin/curl", X_OK) == 0;
}

// One curl download of `url` to /dev/null; exits the benchmark when curl
// fails.
inline Sample run_curl(const std::string& url) {
  auto start = Clock::now();
  pid_t pid = spawn({"/usr/bin/curl", "-s", "-f", "-o", "/dev/null", url});
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  Sample sample;
  sample.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  sample.cpu_seconds = cpu_of(usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "curl failed with status %d\n", status);
    std::exit(1);
  }
  return sample;
}

// A sparse file of `size` bytes: nginx sends zero pages from the page
// cache, so the server side costs little.
inline void make_sparse_file(const std::filesystem::path& path, std::uint64_t size) {
  std::ofstream(path).close();
  std::filesystem::resize_file(path, size);
}

// nginx as our own single process on a free 127.0.0.1 port, serving
// www() with sendfile; `server_directives` go into its server block (such
// as "add_header x-name value;").
class Nginx {
 public:
  explicit Nginx(std::string server_directives = {})
      : server_directives_(std::move(server_directives)) {
    dir_ = (std::filesystem::temp_directory_path() / "bench-nginx-XXXXXX").string();
    if (::mkdtemp(dir_.data()) == nullptr) {
      dir_.clear();
      return;
    }
    std::filesystem::create_directories(www());
  }
  ~Nginx() { stop(); }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  std::filesystem::path www() const { return std::filesystem::path(dir_) / "www"; }
  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  bool start() {
    if (dir_.empty()) return false;
    port_ = free_port();
    std::ostringstream conf;
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
         << "error_log " << dir_ << "/error.log;\npid " << dir_ << "/nginx.pid;\n"
         << "events { worker_connections 1024; }\n"
         << "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n"
         << "  keepalive_requests 1000000;\n"
         << "  client_body_temp_path " << dir_ << "/body;\n  proxy_temp_path " << dir_
         << "/proxy;\n"
         << "  fastcgi_temp_path " << dir_ << "/fcgi;\n  uwsgi_temp_path " << dir_ << "/uwsgi;\n"
         << "  scgi_temp_path " << dir_ << "/scgi;\n"
         << "  server {\n    listen 127.0.0.1:" << port_ << ";\n    root " << www().string()
         << ";\n    " << server_directives_ << "\n  }\n}\n";
    std::ofstream(dir_ + "/nginx.conf") << conf.str();
    pid_ = spawn({"/usr/sbin/nginx", "-c", dir_ + "/nginx.conf", "-p", dir_ + "/", "-e",
                  dir_ + "/error.log"});
    for (int i = 0; i < 500 && !port_accepts(port_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!port_accepts(port_)) {
      std::fprintf(stderr, "nginx did not start (see %s/error.log)\n", dir_.c_str());
      return false;
    }
    return true;
  }

  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (!dir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
      dir_.clear();
    }
  }

 private:
  std::string server_directives_;
  std::string dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace bench
