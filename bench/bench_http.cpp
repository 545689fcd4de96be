// One 1 GiB GET streamed from a local nginx, by the platform HTTP client and
// by the curl command line tool on the same URL: over plain HTTP on a quiet
// machine, then with a busy-looping process on every core, then over TLS
// (HTTP/1.1 and HTTP/2) with a self-signed certificate made for the run.
//
// Prints (stdout, `name: value unit`):
//   http_stream_gbps          our throughput, best of the runs (GB/s, 10^9 bytes)
//   curl_stream_gbps          curl's, best of the runs
//   http_stream_vs_curl       ours over curl's throughput
//   http_stream_cpu_vs_curl   our client CPU seconds per GiB over curl's (medians)
//   http_stream_peak_rss_mib  growth of our peak RSS while streaming
//   http_stream_context_switches_per_gib  of our whole process (median)
//   curl_stream_context_switches_per_gib  of the curl child (median)
//   http_stream_loaded_*, curl_stream_loaded_*  the same under the busy load
//     (gbps, vs_curl, cpu_vs_curl, context_switches_per_gib)
//   https_stream_*, https2_stream_*  the same over TLS, HTTP/1.1 and HTTP/2
//     and curl_https_stream_*, curl_https2_stream_* (gbps, vs_curl,
//     cpu_vs_curl, context_switches_per_gib)
// Needs /usr/sbin/nginx, /usr/bin/curl and /usr/bin/openssl; see
// bench/README.md.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "platform/http/client.h"
#include "platform/runtime/runtime.h"

namespace {

constexpr std::uint64_t kSize = 1ull << 30;
constexpr int kRuns = 5;
constexpr int kLoadedRuns = 5;
constexpr int kTlsRuns = 5;

// One GET of `url`, which must be answered in HTTP `version` (11 or 20),
// so that a figure never stands for another protocol than its name says.
bench::Sample run_ours(platform::Runtime& runtime,
                       const std::shared_ptr<platform::http::Client>& client,
                       const std::string& url, int version) {
  const bench::Usage before = bench::process_usage();
  const auto start = bench::Clock::now();
  auto received = runtime.block_on([](std::shared_ptr<platform::http::Client> c, std::string target,
                                      int expected) -> asio::awaitable<std::uint64_t> {
    auto response = co_await c->send(platform::http::Request("GET", target));
    if (!response) {
      std::fprintf(stderr, "GET: %s\n", response.error().message.c_str());
      co_return 0;
    }
    if (response->status() != 200 || response->http_version() != expected) {
      std::fprintf(stderr, "GET: status %d, HTTP version %d instead of %d\n", response->status(),
                   response->http_version(), expected);
      co_return 0;
    }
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
  }(client, url, version));
  bench::Sample sample;
  sample.seconds = bench::seconds_since(start);
  const bench::Usage after = bench::process_usage();
  sample.cpu_seconds = after.cpu_seconds - before.cpu_seconds;
  sample.context_switches = after.context_switches - before.context_switches;
  if (!received || *received != kSize) {
    bench::fail("streamed " + std::to_string(received ? *received : 0) + " bytes instead of " +
                std::to_string(kSize));
  }
  return sample;
}

struct Series {
  bench::Runs ours{kSize};
  bench::Runs curl{kSize};
};

// `runs` rounds, each one curl run followed by one of ours.
Series measure(const char* label, int runs, platform::Runtime& runtime,
               const std::shared_ptr<platform::http::Client>& client, const std::string& url,
               int version, const std::vector<std::string>& curl_options = {}) {
  Series series;
  for (int run = 0; run < runs; ++run) {
    const bench::Sample theirs = bench::run_curl(url, curl_options);
    series.curl.add(theirs);
    const bench::Sample mine = run_ours(runtime, client, url, version);
    series.ours.add(mine);
    std::fprintf(stderr,
                 "%s run %d: ours %.3f s (%.3f s CPU, %ld context switches), "
                 "curl %.3f s (%.3f s CPU, %ld context switches)\n",
                 label, run, mine.seconds, mine.cpu_seconds, mine.context_switches, theirs.seconds,
                 theirs.cpu_seconds, theirs.context_switches);
  }
  std::fprintf(stderr, "%s CPU per GiB: ours %.3f s, curl %.3f s\n", label,
               series.ours.median_cpu_per_gib(), series.curl.median_cpu_per_gib());
  return series;
}

// `ours` and `theirs` name the figures: <ours>_gbps, <theirs>_gbps,
// <ours>_vs_curl, <ours>_cpu_vs_curl and, with `switches`, both sides'
// context switches per GiB.
void print(const Series& series, const std::string& ours, const std::string& theirs,
           bool switches) {
  const double ours_gbps = series.ours.best_gbps();
  const double curl_gbps = series.curl.best_gbps();
  std::printf("%s_gbps: %.3f GB/s\n", ours.c_str(), ours_gbps);
  std::printf("%s_gbps: %.3f GB/s\n", theirs.c_str(), curl_gbps);
  std::printf("%s_vs_curl: %.3f x\n", ours.c_str(), ours_gbps / curl_gbps);
  std::printf("%s_cpu_vs_curl: %.3f x\n", ours.c_str(),
              series.ours.median_cpu_per_gib() / series.curl.median_cpu_per_gib());
  if (switches) {
    std::printf("%s_context_switches_per_gib: %.0f switches\n", ours.c_str(),
                series.ours.median_switches_per_gib());
    std::printf("%s_context_switches_per_gib: %.0f switches\n", theirs.c_str(),
                series.curl.median_switches_per_gib());
  }
}

// The TLS rounds: nginx over https with a certificate of the run, which
// our client trusts as an extra root (verification stays on) and curl
// through --cacert. Returns false when TLS could not be set up.
bool measure_tls(const std::shared_ptr<platform::Runtime>& runtime, bool http2, Series& series) {
  bench::SelfSignedCert cert;
  if (!cert.make()) return false;
  bench::Nginx nginx;
  nginx.use_tls(cert.cert_pem(), cert.key_pem(), http2);
  bench::make_sparse_file(nginx.www() / "blob", kSize);
  if (!nginx.start()) return false;
  const std::string url = nginx.url("/blob");

  platform::http::ClientOptions options;
  options.extra_root_der = cert.der();
  options.enable_http2 = http2;
  auto client = platform::http::Client::create(runtime, options);
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().message.c_str());
    return false;
  }
  const std::vector<std::string> curl_options{http2 ? "--http2" : "--http1.1", "--cacert",
                                              cert.cert_pem()};
  // Warm the page cache and the connection pool.
  bench::run_curl(url, curl_options);
  const int version = http2 ? 20 : 11;
  run_ours(*runtime, *client, url, version);
  series = measure(http2 ? "https2" : "https", kTlsRuns, *runtime, *client, url, version,
                   curl_options);
  client->reset();
  return true;
}

}  // namespace

int main() {
  bench::Watchdog watchdog(std::chrono::minutes(30));
  if (!bench::have_nginx_and_curl()) {
    std::fprintf(stderr, "bench_http needs /usr/sbin/nginx and /usr/bin/curl\n");
    return 1;
  }
  bench::Nginx nginx;
  bench::make_sparse_file(nginx.www() / "blob", kSize);
  if (!nginx.start()) return 1;
  const std::string url = nginx.url("/blob");

  auto runtime = platform::Runtime::create({});
  if (!runtime) return 1;
  auto client = platform::http::Client::create(*runtime, {});
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().message.c_str());
    return 1;
  }

  // Warm the page cache and the connection pools.
  bench::run_curl(url);
  const long rss_before = bench::rss_kib("VmRSS:");
  bench::reset_peak_rss();
  run_ours(**runtime, *client, url, 11);

  std::fprintf(stderr, "quiet, load average %s\n", bench::load_average().c_str());
  const Series quiet = measure("quiet", kRuns, **runtime, *client, url, 11);
  const long peak_growth_kib = bench::rss_kib("VmHWM:") - rss_before;

  Series loaded;
  {
    bench::BusyLoad load;
    load.start();
    std::fprintf(stderr, "loaded: %zu busy processes\n", load.processes());
    loaded = measure("loaded", kLoadedRuns, **runtime, *client, url, 11);
  }
  auto buffers = (*client)->receive_buffer_stats();
  std::fprintf(stderr, "receive buffers: %llu allocated, %llu reused, %zu idle (limit %zu)\n",
               static_cast<unsigned long long>(buffers.allocated),
               static_cast<unsigned long long>(buffers.reused), buffers.idle, buffers.idle_limit);
  client->reset();
  nginx.stop();

  print(quiet, "http_stream", "curl_stream", true);
  std::printf("http_stream_peak_rss_mib: %.1f MiB\n", static_cast<double>(peak_growth_kib) / 1024);
  print(loaded, "http_stream_loaded", "curl_stream_loaded", true);

  Series https, https2;
  if (!measure_tls(*runtime, false, https) || !measure_tls(*runtime, true, https2)) {
    std::fprintf(stderr, "the TLS rounds could not run\n");
    return 1;
  }
  print(https, "https_stream", "curl_https_stream", true);
  print(https2, "https2_stream", "curl_https2_stream", true);
  return 0;
}
