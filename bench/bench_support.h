// What the benchmarks share, so that each adds only what it measures:
// clocks and CPU, context-switch and RSS readings; best, median and rate
// helpers; loopback ports (tests/support/ports.h); child processes that die
// with the benchmark and are killed when they outlive their time limit; a
// watchdog that ends a hung benchmark; a local nginx in a temporary
// directory (started and removed by the program itself, over TLS too with a
// self-signed certificate made on the spot); a busy load on every core; and
// the curl command line tool as the reference client, for downloads and
// uploads.
//
//   bench::Watchdog watchdog(std::chrono::minutes(20));  // first in main
//   bench::Nginx nginx;                      // sparse files go in nginx.www()
//   bench::make_sparse_file(nginx.www() / "blob", size);
//   if (!nginx.start()) return 1;            // after the files are in place
//   std::string url = nginx.url("/blob");
//   bench::Sample theirs = bench::run_curl(url);
//
// Whatever way a benchmark ends (return, a failed check's bench::fail or
// std::exit, the watchdog, SIGINT/SIGTERM/SIGHUP while a Watchdog lives),
// the children it started are killed and its temporary folders removed.
//
// A benchmark prints its figures on stdout as `name: value unit` lines and
// everything else on stderr (scripts/run-bench keeps only the figures).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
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

// CPU seconds, context switches and page faults of every thread of this
// process so far.
struct Usage {
  double cpu_seconds = 0;
  long context_switches = 0;
  long page_faults = 0;
};

inline Usage process_usage() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return Usage{cpu_of(usage), context_switches_of(usage), usage.ru_minflt};
}

// Page faults of the calling thread so far.
inline long thread_page_faults() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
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
  std::vector<double> context_switches;

  void add(const Sample& sample) {
    seconds.push_back(sample.seconds);
    cpu_seconds.push_back(sample.cpu_seconds);
    rss_growth_mib.push_back(sample.rss_growth_mib);
    context_switches.push_back(static_cast<double>(sample.context_switches));
  }
  // Throughput of the fastest run, in GB/s (10^9 bytes).
  double best_gbps() const { return static_cast<double>(bytes) / 1e9 / smallest(seconds); }
  // CPU seconds per GiB moved, median of the runs.
  double median_cpu_per_gib() const {
    return median(cpu_seconds) / (static_cast<double>(bytes) / (1ull << 30));
  }
  // Context switches per GiB moved, median of the runs.
  double median_switches_per_gib() const {
    return median(context_switches) / (static_cast<double>(bytes) / (1ull << 30));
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

// --- What must go when the benchmark ends ---------------------------------

namespace detail {

// Children to kill and folders to remove on any way out: std::exit (and
// so bench::fail) runs this through atexit, the watchdog calls it itself.
struct Leftovers {
  std::mutex mutex;
  std::vector<pid_t> pids;
  std::vector<std::string> dirs;
};

inline Leftovers& leftovers();

inline void clean_leftovers() {
  Leftovers& all = leftovers();
  std::lock_guard lock(all.mutex);
  for (pid_t pid : all.pids) ::kill(pid, SIGKILL);
  for (pid_t pid : all.pids) ::waitpid(pid, nullptr, 0);
  all.pids.clear();
  for (const auto& dir : all.dirs) {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  all.dirs.clear();
}

inline Leftovers& leftovers() {
  // Never destroyed: atexit handlers may run after static destructors.
  static Leftovers* all = [] {
    auto* made = new Leftovers;
    std::atexit(clean_leftovers);
    return made;
  }();
  return *all;
}

template <class T>
void forget(std::vector<T>& list, const T& item) {
  list.erase(std::remove(list.begin(), list.end(), item), list.end());
}

// The signals a Watchdog takes over; children get them unblocked again.
inline sigset_t watched_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGUSR1);  // the watchdog's own wake-up at a normal end
  return set;
}

// In a freshly forked child of `parent` (its pid taken before the fork):
// die with the benchmark, take signals as usual. Only async-signal-safe
// calls: the parent may have threads.
inline void prepare_child(pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(1);  // the benchmark died before prctl
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace detail

inline void track_child(pid_t pid) {
  auto& all = detail::leftovers();
  std::lock_guard lock(all.mutex);
  all.pids.push_back(pid);
}

inline void forget_child(pid_t pid) {
  auto& all = detail::leftovers();
  std::lock_guard lock(all.mutex);
  detail::forget(all.pids, pid);
}

inline void track_dir(const std::string& dir) {
  auto& all = detail::leftovers();
  std::lock_guard lock(all.mutex);
  all.dirs.push_back(dir);
}

inline void forget_dir(const std::string& dir) {
  auto& all = detail::leftovers();
  std::lock_guard lock(all.mutex);
  detail::forget(all.dirs, dir);
}

// Ends the benchmark after a failed check: prints why, kills the children
// and removes the temporary folders (through atexit).
[[noreturn]] inline void fail(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::exit(1);
}

// Ends the benchmark when it runs longer than `limit` or is sent SIGINT,
// SIGTERM or SIGHUP, after killing its children and removing its folders:
// a hung client or server never leaves processes or files behind. Make it
// first in main, before any thread starts, so that every thread leaves
// those signals to it.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit) {
    detail::leftovers();  // registered before anything it must clean
    const sigset_t set = detail::watched_signals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    thread_ = std::thread([this, limit] { watch(limit); });
  }
  ~Watchdog() {
    done_.store(true);
    ::pthread_kill(thread_.native_handle(), SIGUSR1);
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  void watch(std::chrono::seconds limit) {
    const sigset_t set = detail::watched_signals();
    const auto deadline = Clock::now() + limit;
    for (;;) {
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) {
        std::fprintf(stderr, "benchmark still running after %lld s: stopped\n",
                     static_cast<long long>(limit.count()));
        break;
      }
      const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      const timespec wait{static_cast<time_t>(nanos / 1000000000), nanos % 1000000000};
      const int signal = ::sigtimedwait(&set, nullptr, &wait);
      if (done_.load()) return;
      if (signal > 0 && signal != SIGUSR1) {
        std::fprintf(stderr, "benchmark stopped by signal %d\n", signal);
        break;
      }
    }
    detail::clean_leftovers();
    std::_Exit(1);
  }

  std::atomic<bool> done_{false};
  std::thread thread_;
};

// --- Ports and child processes --------------------------------------------

// A free loopback port for a child server; exits the benchmark when none
// can be had.
inline std::uint16_t free_port() {
  auto port = yorv_test::free_port();
  if (!port) fail("no free port: " + port.error());
  return *port;
}

using yorv_test::port_accepts;

// Forks a child that runs `serve` (which never returns) and dies with the
// benchmark; the parent tracks it. Gives the child's pid, or -1 when fork
// failed. Call it before the benchmark starts threads.
template <class Serve>
pid_t fork_child(Serve&& serve) {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    detail::prepare_child(parent);
    serve();
    ::_exit(0);
  }
  if (pid > 0) track_child(pid);
  return pid;
}

// Starts argv[0] (absolute path) as a child that dies with us and is killed
// when the benchmark ends; its output goes to /dev/null. Exits the
// benchmark when the child cannot be made.
//
// vfork, not fork: a fork would mark every page of ours copy-on-write, and
// the benchmark would then charge the page faults of its next writes (a
// write stream's buffers, say) to the client it measures. The child only
// makes system calls before exec.
inline pid_t spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::vfork();
  if (pid < 0) fail(std::string("vfork: ") + std::strerror(errno));
  if (pid == 0) {
    detail::prepare_child(parent);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  track_child(pid);
  return pid;
}

inline constexpr std::chrono::seconds kChildLimit{300};

// Waits for a child for at most `limit`, then kills it; false when it had
// to be killed. `usage` gets what the kernel counted for it.
inline bool wait_child(pid_t pid, std::chrono::seconds limit, int& status, rusage& usage) {
  bool in_time = true;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  const auto deadline = Clock::now() + limit;
  if (pidfd >= 0) {
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd ready{pidfd, POLLIN, 0};
      const int polled = left > 0 ? ::poll(&ready, 1, static_cast<int>(left)) : 0;
      if (polled < 0 && errno == EINTR) continue;
      in_time = polled > 0;
      break;
    }
    ::close(pidfd);
  } else {  // no pidfd: look now and then
    while (::wait4(pid, &status, WNOHANG, &usage) == 0) {
      if (Clock::now() >= deadline) {
        in_time = false;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (in_time) {
      forget_child(pid);
      return true;
    }
  }
  if (!in_time) ::kill(pid, SIGKILL);
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  forget_child(pid);
  return in_time;
}

// Runs argv to its end and measures it (its CPU as the kernel counted it
// for the child); ends the benchmark when it fails or outlives `limit`.
inline Sample run_child(const std::vector<std::string>& argv,
                        std::chrono::seconds limit = kChildLimit) {
  const auto start = Clock::now();
  const pid_t pid = spawn(argv);
  int status = 0;
  rusage usage{};
  const bool in_time = wait_child(pid, limit, status, usage);
  Sample sample;
  sample.seconds = seconds_since(start);
  sample.cpu_seconds = cpu_of(usage);
  sample.context_switches = context_switches_of(usage);
  if (!in_time) fail(argv[0] + " still running after " + std::to_string(limit.count()) + " s");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fail(argv[0] + " failed with status " + std::to_string(status));
  }
  return sample;
}

// --- The curl command line tool as the reference client -------------------

inline constexpr const char* kCurl = "/usr/bin/curl";
inline constexpr const char* kNginx = "/usr/sbin/nginx";
inline constexpr const char* kOpenssl = "/usr/bin/openssl";

inline bool have_curl() { return ::access(kCurl, X_OK) == 0; }
inline bool have_nginx() { return ::access(kNginx, X_OK) == 0; }
inline bool have_nginx_and_curl() { return have_nginx() && have_curl(); }
inline bool have_openssl() { return ::access(kOpenssl, X_OK) == 0; }

// One curl download of `url` to /dev/null; `options` go before the URL
// (such as "--http2" or "--cacert", file).
inline Sample run_curl(const std::string& url, const std::vector<std::string>& options = {}) {
  std::vector<std::string> argv{kCurl, "-s", "-f", "-o", "/dev/null"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(url);
  return run_child(argv);
}

// `curl -T FILE URL`: one PUT of the file's bytes.
inline Sample run_curl_upload(const std::string& file, const std::string& url) {
  return run_child({kCurl, "-s", "-f", "-T", file, "-o", "/dev/null", url});
}

// --- Files and a local nginx ----------------------------------------------

// A directory of its own under the system's temporary folder, removed with
// what it holds (also when the benchmark ends early); empty path() when it
// could not be made.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) != nullptr) {
      path_ = std::move(pattern);
      track_dir(path_);
    }
  }
  ~TempDir() { remove(); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  void remove() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    forget_dir(path_);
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

// A self-signed certificate for 127.0.0.1 (EC P-256, one day), made with
// the openssl command line tool in a temporary folder of its own: the PEM
// files for nginx and curl, the DER bytes for our client's trusted roots.
class SelfSignedCert {
 public:
  SelfSignedCert() : dir_("bench-cert") {}

  // False (with the reason on stderr) when it could not be made.
  bool make() {
    if (dir_.path().empty() || !have_openssl()) {
      std::fprintf(stderr, "no folder or no %s for the certificate\n", kOpenssl);
      return false;
    }
    run_child({kOpenssl, "req", "-x509", "-newkey", "ec", "-pkeyopt",
               "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
               "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key_pem(), "-out", cert_pem()},
              std::chrono::seconds(60));
    const std::string der_path = dir_.path() + "/cert.der";
    run_child({kOpenssl, "x509", "-in", cert_pem(), "-outform", "DER", "-out", der_path},
              std::chrono::seconds(60));
    std::ifstream der(der_path, std::ios::binary);
    der_.assign(std::istreambuf_iterator<char>(der), {});
    return !der_.empty();
  }

  std::string cert_pem() const { return dir_.path() + "/cert.pem"; }
  std::string key_pem() const { return dir_.path() + "/key.pem"; }
  const std::vector<std::uint8_t>& der() const { return der_; }

 private:
  TempDir dir_;
  std::vector<std::uint8_t> der_;
};

// nginx as our own process on a free 127.0.0.1 port, serving www() with
// sendfile; `server_directives` go into its server block (such as
// "add_header x-name value;"). With `workers` above 1, a master and that
// many workers sharing the port. use_tls() before start() serves https.
class Nginx {
 public:
  explicit Nginx(std::string server_directives = {}, int workers = 1)
      : server_directives_(std::move(server_directives)), workers_(workers), dir_("bench-nginx") {
    if (!dir_.path().empty()) std::filesystem::create_directories(www());
  }
  ~Nginx() { stop(); }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  // Serves https with this certificate and key (PEM files), offering
  // HTTP/2 by ALPN when `http2`.
  void use_tls(const std::string& cert_pem, const std::string& key_pem, bool http2) {
    tls_ = true;
    http2_ = http2;
    cert_pem_ = cert_pem;
    key_pem_ = key_pem;
  }

  std::filesystem::path www() const { return std::filesystem::path(dir_.path()) / "www"; }
  std::uint16_t port() const { return port_; }
  std::string endpoint() const {
    return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
  }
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
         // No TCP_CORK around responses: with it, about one response in 150 on a
         // kept-alive connection waited 40 ms for the client's delayed ack.
         << "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush off;\n"
         << "  keepalive_requests 1000000;\n"
         << "  client_body_temp_path " << dir << "/body;\n  proxy_temp_path " << dir
         << "/proxy;\n"
         << "  fastcgi_temp_path " << dir << "/fcgi;\n  uwsgi_temp_path " << dir << "/uwsgi;\n"
         << "  scgi_temp_path " << dir << "/scgi;\n"
         << "  server {\n    listen 127.0.0.1:" << port_ << (workers_ > 1 ? " reuseport" : "")
         << (tls_ ? " ssl" : "") << (http2_ ? " http2" : "") << ";\n";
    if (tls_) {
      conf << "    ssl_certificate " << cert_pem_ << ";\n    ssl_certificate_key " << key_pem_
           << ";\n";
    }
    conf << "    root " << www().string() << ";\n    " << server_directives_ << "\n  }\n}\n";
    std::ofstream(dir + "/nginx.conf") << conf.str();
    pid_ = spawn({kNginx, "-c", dir + "/nginx.conf", "-p", dir + "/", "-e", dir + "/error.log"});
    for (int i = 0; i < 500 && !port_accepts(port_); ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {  // it could not start
        forget_child(pid_);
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
      int status = 0;
      rusage usage{};
      if (!wait_child(pid_, std::chrono::seconds(10), status, usage)) {
        std::fprintf(stderr, "nginx did not stop on SIGTERM: killed\n");
      }
      pid_ = -1;
    }
    dir_.remove();
  }

 private:
  std::string server_directives_;
  int workers_;
  TempDir dir_;
  bool tls_ = false;
  bool http2_ = false;
  std::string cert_pem_;
  std::string key_pem_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// The loaded mode of a benchmark: one busy-looping process per core (at
// the benchmark's own nice level, which they inherit), started and stopped
// by the benchmark itself, and killed with it if it ends early.
class BusyLoad {
 public:
  BusyLoad() = default;
  ~BusyLoad() { stop(); }
  BusyLoad(const BusyLoad&) = delete;
  BusyLoad& operator=(const BusyLoad&) = delete;

  void start(unsigned processes = std::thread::hardware_concurrency()) {
    const pid_t parent = ::getpid();
    for (unsigned i = 0; i < processes; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        detail::prepare_child(parent);
        volatile std::uint64_t spin = 0;
        for (;;) spin = spin + 1;
      }
      if (pid < 0) {
        stop();
        fail(std::string("fork: ") + std::strerror(errno));
      }
      track_child(pid);
      pids_.push_back(pid);
    }
  }
  void stop() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) {
      ::waitpid(pid, nullptr, 0);
      forget_child(pid);
    }
    pids_.clear();
  }
  std::size_t processes() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

// The 1- 5- and 15-minute load averages, for the figures' record.
inline std::string load_average() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace bench
