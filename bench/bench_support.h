// What the benchmarks share, so that each adds only what it measures:
// clocks and CPU, context-switch and RSS readings; best, median and rate
// helpers; loopback ports (tests/support/ports.h); child processes that die
// with the benchmark; a local nginx in a temporary directory (started and
// removed by the program itself); and the curl command line tool as the
// reference client, for downloads and uploads.
//
//   bench::Nginx nginx;                      // sparse files go in nginx.www()
//   bench::make_sparse_file(nginx.www() / "blob", size);
//   if (!nginx.start()) return 1;            // after the files are in place
//   std::string url = nginx.url("/blob");
//   bench::Sample theirs = bench::run_curl(url);
//
// A benchmark prints its figures on stdout as `name: value unit` lines and
// everything else on stderr (scripts/run-bench keeps only the figures).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "ports.h"

namespace bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// --- CPU, context switches and memory -------------------------------------

inline double cpu_of(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

inline long context_switches_of(const rusage& usage) {
  return usage.ru_nvcsw + usage.ru_nivcsw;  // voluntary and involuntary
}

// CPU seconds and context switches of every thread of this process so far.
struct Usage {
  double cpu_seconds = 0;
  long context_switches = 0;
};

inline Usage process_usage() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return Usage{cpu_of(usage), context_switches_of(usage)};
}

inline double process_cpu_seconds() { return process_usage().cpu_seconds; }

// CPU time of the calling thread: steadier than wall time on a shared
// machine.
inline double thread_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// A field of /proc/self/status in KiB, such as "VmRSS:" or "VmHWM:".
inline long rss_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return 0;
}

// Resets the peak RSS (VmHWM) to the current RSS (Linux 4.0 and later), so
// that the next reading of "VmHWM:" is the peak since now.
inline void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// --- Figures from repeated runs -------------------------------------------

// One timed run of a client: wall and CPU seconds, context switches and,
// where the benchmark reads it, the growth of its peak RSS.
struct Sample {
  double seconds = 0;
  double cpu_seconds = 0;
  long context_switches = 0;
  double rss_growth_mib = 0;
};

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

inline double smallest(const std::vector<double>& values) {
  return *std::min_element(values.begin(), values.end());
}

inline double largest(const std::vector<double>& values) {
  return *std::max_element(values.begin(), values.end());
}

// The runs of one client moving the same `bytes` each time.
struct Runs {
  std::uint64_t bytes = 0;
  std::vector<double> seconds;
  std::vector<double> cpu_seconds;
  std::vector<double> rss_growth_mib;

  void add(const Sample& sample) {
    seconds.push_back(sample.seconds);
    cpu_seconds.push_back(sample.cpu_seconds);
    rss_growth_mib.push_back(sample.rss_growth_mib);
  }
  // Throughput of the fastest run, in GB/s (10^9 bytes).
  double best_gbps() const { return static_cast<double>(bytes) / 1e9 / smallest(seconds); }
  // CPU seconds per GiB moved, median of the runs.
  double median_cpu_per_gib() const {
    return median(cpu_seconds) / (static_cast<double>(bytes) / (1ull << 30));
  }
  // The largest growth of the peak RSS in a run.
  double worst_rss_mib() const { return largest(rss_growth_mib); }
};

// Calls `once` until it has taken `cpu_seconds` of this thread's CPU time;
// returns the calls per CPU second.
template <class F>
double calls_per_cpu_second(double cpu_seconds, F& once) {
  const double start = thread_cpu_seconds();
  std::size_t calls = 0;
  double elapsed = 0;
  do {
    once();
    ++calls;
    elapsed = thread_cpu_seconds() - start;
  } while (elapsed < cpu_seconds);
  return static_cast<double>(calls) / elapsed;
}

// --- Ports and child processes --------------------------------------------

// A free loopback port for a child server; exits the benchmark when none
// can be had.
inline std::uint16_t free_port() {
  auto port = yorv_test::free_port();
  if (!port) {
    std::fprintf(stderr, "no free port: %s\n", port.error().c_str());
    std::exit(1);
  }
  return *port;
}

using yorv_test::port_accepts;

// Starts argv[0] (absolute path) as a child that dies with us; its output
// goes to /dev/null. Exits the benchmark when fork fails.
inline pid_t spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("fork");
    std::exit(1);
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// Runs argv to its end and measures it (its CPU as the kernel counted it
// for the child); exits the benchmark when it fails.
inline Sample run_child(const std::vector<std::string>& argv) {
  const auto start = Clock::now();
  const pid_t pid = spawn(argv);
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  Sample sample;
  sample.seconds = seconds_since(start);
  sample.cpu_seconds = cpu_of(usage);
  sample.context_switches = context_switches_of(usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed with status %d\n", argv[0].c_str(), status);
    std::exit(1);
  }
  return sample;
}

// --- The curl command line tool as the reference client -------------------

inline constexpr const char* kCurl = "/usr/bin/curl";
inline constexpr const char* kNginx = "/usr/sbin/nginx";

inline bool have_curl() { return ::access(kCurl, X_OK) == 0; }
inline bool have_nginx() { return ::access(kNginx, X_OK) == 0; }
inline bool have_nginx_and_curl() { return have_nginx() && have_curl(); }

// One curl download of `url` to /dev/null.
inline Sample run_curl(const std::string& url) {
  return run_child({kCurl, "-s", "-f", "-o", "/dev/null", url});
}

// `curl -T FILE URL`: one PUT of the file's bytes.
inline Sample run_curl_upload(const std::string& file, const std::string& url) {
  return run_child({kCurl, "-s", "-f", "-T", file, "-o", "/dev/null", url});
}

// --- Files and a local nginx ----------------------------------------------

// A directory of its own under the system's temporary folder, removed with
// what it holds; empty path() when it could not be made.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = std::move(pattern);
  }
  ~TempDir() { remove(); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  void remove() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    path_.clear();
  }

 private:
  std::string path_;
};

// A sparse file of `size` bytes: nginx sends zero pages from the page
// cache, so the server side costs little.
inline void make_sparse_file(const std::filesystem::path& path, std::uint64_t size) {
  std::ofstream(path).close();
  std::filesystem::resize_file(path, size);
}

// nginx as our own process on a free 127.0.0.1 port, serving www() with
// sendfile; `server_directives` go into its server block (such as
// "add_header x-name value;"). With `workers` above 1, a master and that
// many workers sharing the port.
class Nginx {
 public:
  explicit Nginx(std::string server_directives = {}, int workers = 1)
      : server_directives_(std::move(server_directives)), workers_(workers), dir_("bench-nginx") {
    if (!dir_.path().empty()) std::filesystem::create_directories(www());
  }
  ~Nginx() { stop(); }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  std::filesystem::path www() const { return std::filesystem::path(dir_.path()) / "www"; }
  std::uint16_t port() const { return port_; }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& path) const { return endpoint() + path; }

  bool start() {
    const std::string& dir = dir_.path();
    if (dir.empty()) return false;
    port_ = free_port();
    std::ostringstream conf;
    // Workers of a master run as its user, not as nobody: the files are ours.
    if (workers_ > 1 && ::geteuid() == 0) conf << "user root;\n";
    conf << "daemon off;\nmaster_process " << (workers_ > 1 ? "on" : "off")
         << ";\nworker_processes " << workers_ << ";\n"
         << "error_log " << dir << "/error.log;\npid " << dir << "/nginx.pid;\n"
         << "events { worker_connections 1024; }\n"
         << "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n"
         << "  keepalive_requests 1000000;\n"
         << "  client_body_temp_path " << dir << "/body;\n  proxy_temp_path " << dir
         << "/proxy;\n"
         << "  fastcgi_temp_path " << dir << "/fcgi;\n  uwsgi_temp_path " << dir << "/uwsgi;\n"
         << "  scgi_temp_path " << dir << "/scgi;\n"
         << "  server {\n    listen 127.0.0.1:" << port_ << (workers_ > 1 ? " reuseport" : "")
         << ";\n    root " << www().string()
         << ";\n    " << server_directives_ << "\n  }\n}\n";
    std::ofstream(dir + "/nginx.conf") << conf.str();
    pid_ = spawn({kNginx, "-c", dir + "/nginx.conf", "-p", dir + "/", "-e", dir + "/error.log"});
    for (int i = 0; i < 500 && !port_accepts(port_); ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {  // it could not start
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pid_ < 0 || !port_accepts(port_)) {
      std::ifstream log(dir + "/error.log");
      std::fprintf(stderr, "nginx did not start:\n%s\n",
                   std::string(std::istreambuf_iterator<char>(log), {}).c_str());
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
    dir_.remove();
  }

 private:
  std::string server_directives_;
  int workers_;
  TempDir dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// The loaded mode of a benchmark: one busy-looping process per core, started
// and stopped by the benchmark itself (and ending with it if it dies).
class BusyLoad {
 public:
  BusyLoad() = default;
  ~BusyLoad() { stop(); }
  BusyLoad(const BusyLoad&) = delete;
  BusyLoad& operator=(const BusyLoad&) = delete;

  void start(unsigned processes = std::thread::hardware_concurrency()) {
    for (unsigned i = 0; i < processes; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        volatile std::uint64_t spin = 0;
        for (;;) spin = spin + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  void stop() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
    pids_.clear();
  }

 private:
  std::vector<pid_t> pids_;
};

}  // namespace bench
