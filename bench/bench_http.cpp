// One 1 GiB GET streamed from a local nginx, by the platform HTTP client and
// by the curl command line tool on the same URL.
//
// Prints (stdout, `name: value unit`):
//   http_stream_gbps          our throughput, best of the runs (GB/s, 10^9 bytes)
//   curl_stream_gbps          curl's, best of the runs
//   http_stream_vs_curl       ours over curl's throughput
//   http_stream_cpu_vs_curl   our client CPU seconds per GiB over curl's (medians)
//   http_stream_peak_rss_mib  growth of our peak RSS while streaming
// Needs /usr/sbin/nginx and /usr/bin/curl; see bench/README.md.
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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/client.h"
#include "platform/runtime/runtime.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kSize = 1ull << 30;
constexpr int kRuns = 5;

struct Sample {
  double seconds = 0;
  double cpu_seconds = 0;
  long context_switches = 0;  // voluntary and involuntary
};

double cpu_of(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::uint16_t free_port() {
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

bool port_accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return ok;
}

// Starts argv[0] (absolute path) as a child that dies with us; output to
// /dev/null.
pid_t spawn(const std::vector<std::string>& argv) {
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

long rss_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return 0;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

Sample run_curl(const std::string& url) {
  auto start = Clock::now();
  pid_t pid = spawn({"/usr/bin/curl", "-s", "-f", "-o", "/dev/null", url});
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  Sample sample;
  sample.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  sample.cpu_seconds = cpu_of(usage);
  sample.context_switches = usage.ru_nvcsw + usage.ru_nivcsw;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "curl failed with status %d\n", status);
    std::exit(1);
  }
  return sample;
}

Sample run_ours(platform::Runtime& runtime, const std::shared_ptr<platform::http::Client>& client,
                const std::string& url) {
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  auto start = Clock::now();
  auto received = runtime.block_on([](std::shared_ptr<platform::http::Client> c,
                                      std::string target) -> asio::awaitable<std::uint64_t> {
    auto response = co_await c->send(platform::http::Request("GET", target));
    if (!response || response->status() != 200) co_return 0;
    std::uint64_t total = 0;
    std::uint64_t chunks_seen = 0;
    for (;;) {
      auto chunk = co_await response->body().next();
      if (!chunk || !*chunk) break;
      total += (*chunk)->size();
      ++chunks_seen;
    }
    auto stats = response->body().stats();
    std::fprintf(stderr, "chunks %llu, pauses %llu, max queued %zu\n",
                 static_cast<unsigned long long>(chunks_seen),
                 static_cast<unsigned long long>(stats.receive_pauses), stats.max_queued_bytes);
    co_return total;
  }(client, url));
  Sample sample;
  sample.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  sample.cpu_seconds = cpu_of(after) - cpu_of(before);
  sample.context_switches =
      (after.ru_nvcsw + after.ru_nivcsw) - (before.ru_nvcsw + before.ru_nivcsw);
  if (!received || *received != kSize) {
    std::fprintf(stderr, "streamed %llu bytes instead of %llu\n",
                 static_cast<unsigned long long>(received ? *received : 0),
                 static_cast<unsigned long long>(kSize));
    std::exit(1);
  }
  return sample;
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  if (::access("/usr/sbin/nginx", X_OK) != 0 || ::access("/usr/bin/curl", X_OK) != 0) {
    std::fprintf(stderr, "bench_http needs /usr/sbin/nginx and /usr/bin/curl\n");
    return 1;
  }
  std::string dir = (fs::temp_directory_path() / "bench-http-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return 1;
  fs::create_directories(dir + "/www");
  {
    // Sparse: nginx sends zero pages from the page cache.
    std::ofstream(dir + "/www/blob").close();
    fs::resize_file(dir + "/www/blob", kSize);
  }
  std::uint16_t port = free_port();
  std::ostringstream conf;
  conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
       << "error_log " << dir << "/error.log;\npid " << dir << "/nginx.pid;\n"
       << "events { worker_connections 64; }\n"
       << "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n"
       << "  client_body_temp_path " << dir << "/body;\n  proxy_temp_path " << dir << "/proxy;\n"
       << "  fastcgi_temp_path " << dir << "/fcgi;\n  uwsgi_temp_path " << dir << "/uwsgi;\n"
       << "  scgi_temp_path " << dir << "/scgi;\n"
       << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << dir << "/www;\n  }\n}\n";
  std::ofstream(dir + "/nginx.conf") << conf.str();
  pid_t nginx = spawn(
      {"/usr/sbin/nginx", "-c", dir + "/nginx.conf", "-p", dir + "/", "-e", dir + "/error.log"});
  for (int i = 0; i < 500 && !port_accepts(port); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto stop = [&] {
    ::kill(nginx, SIGTERM);
    ::waitpid(nginx, nullptr, 0);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  };
  if (!port_accepts(port)) {
    std::fprintf(stderr, "nginx did not start\n");
    stop();
    return 1;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/blob";

  auto runtime = platform::Runtime::create({});
  if (!runtime) {
    stop();
    return 1;
  }
  auto client = platform::http::Client::create(*runtime, {});
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().message.c_str());
    stop();
    return 1;
  }

  // Warm the page cache and the connection pools.
  run_curl(url);
  long rss_before = rss_kib("VmRSS:");
  {
    // Resets VmHWM to the current RSS (Linux 4.0 and later).
    std::ofstream("/proc/self/clear_refs") << "5";
  }
  run_ours(**runtime, *client, url);

  std::vector<double> ours_seconds, ours_cpu, curl_seconds, curl_cpu;
  for (int run = 0; run < kRuns; ++run) {
    Sample theirs = run_curl(url);
    curl_seconds.push_back(theirs.seconds);
    curl_cpu.push_back(theirs.cpu_seconds);
    Sample mine = run_ours(**runtime, *client, url);
    ours_seconds.push_back(mine.seconds);
    ours_cpu.push_back(mine.cpu_seconds);
    std::fprintf(stderr,
                 "run %d: ours %.3f s (%.3f s CPU, %ld context switches), "
                 "curl %.3f s (%.3f s CPU, %ld context switches)\n",
                 run, mine.seconds, mine.cpu_seconds, mine.context_switches, theirs.seconds,
                 theirs.cpu_seconds, theirs.context_switches);
  }
  long peak_growth_kib = rss_kib("VmHWM:") - rss_before;
  auto buffers = (*client)->receive_buffer_stats();
  std::fprintf(stderr, "receive buffers: %llu allocated, %llu reused, %zu idle (limit %zu)\n",
               static_cast<unsigned long long>(buffers.allocated),
               static_cast<unsigned long long>(buffers.reused), buffers.idle, buffers.idle_limit);
  client->reset();
  stop();

  double gib = static_cast<double>(kSize) / (1ull << 30);
  double ours_gbps = static_cast<double>(kSize) / 1e9 /
                     *std::min_element(ours_seconds.begin(), ours_seconds.end());
  double curl_gbps = static_cast<double>(kSize) / 1e9 /
                     *std::min_element(curl_seconds.begin(), curl_seconds.end());
  double ours_cpu_per_gib = median(ours_cpu) / gib;
  double curl_cpu_per_gib = median(curl_cpu) / gib;
  std::fprintf(stderr, "CPU per GiB: ours %.3f s, curl %.3f s\n", ours_cpu_per_gib,
               curl_cpu_per_gib);
  std::printf("http_stream_gbps: %.3f GB/s\n", ours_gbps);
  std::printf("curl_stream_gbps: %.3f GB/s\n", curl_gbps);
  std::printf("http_stream_vs_curl: %.3f x\n", ours_gbps / curl_gbps);
  std::printf("http_stream_cpu_vs_curl: %.3f x\n", ours_cpu_per_gib / curl_cpu_per_gib);
  std::printf("http_stream_peak_rss_mib: %.1f MiB\n", static_cast<double>(peak_growth_kib) / 1024);
  return 0;
}
