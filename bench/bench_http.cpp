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
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "platform/http/client.h"
#include "platform/runtime/runtime.h"

namespace {

constexpr std::uint64_t kSize = 1ull << 30;
constexpr int kRuns = 5;

bench::Sample run_ours(platform::Runtime& runtime,
                       const std::shared_ptr<platform::http::Client>& client,
                       const std::string& url) {
  const bench::Usage before = bench::process_usage();
  const auto start = bench::Clock::now();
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
  bench::Sample sample;
  sample.seconds = bench::seconds_since(start);
  const bench::Usage after = bench::process_usage();
  sample.cpu_seconds = after.cpu_seconds - before.cpu_seconds;
  sample.context_switches = after.context_switches - before.context_switches;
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
  run_ours(**runtime, *client, url);

  bench::Runs ours{kSize}, curl{kSize};
  for (int run = 0; run < kRuns; ++run) {
    const bench::Sample theirs = bench::run_curl(url);
    curl.add(theirs);
    const bench::Sample mine = run_ours(**runtime, *client, url);
    ours.add(mine);
    std::fprintf(stderr,
                 "run %d: ours %.3f s (%.3f s CPU, %ld context switches), "
                 "curl %.3f s (%.3f s CPU, %ld context switches)\n",
                 run, mine.seconds, mine.cpu_seconds, mine.context_switches, theirs.seconds,
                 theirs.cpu_seconds, theirs.context_switches);
  }
  const long peak_growth_kib = bench::rss_kib("VmHWM:") - rss_before;
  auto buffers = (*client)->receive_buffer_stats();
  std::fprintf(stderr, "receive buffers: %llu allocated, %llu reused, %zu idle (limit %zu)\n",
               static_cast<unsigned long long>(buffers.allocated),
               static_cast<unsigned long long>(buffers.reused), buffers.idle, buffers.idle_limit);
  client->reset();
  nginx.stop();

  const double ours_gbps = ours.best_gbps();
  const double curl_gbps = curl.best_gbps();
  const double ours_cpu_per_gib = ours.median_cpu_per_gib();
  const double curl_cpu_per_gib = curl.median_cpu_per_gib();
  std::fprintf(stderr, "CPU per GiB: ours %.3f s, curl %.3f s\n", ours_cpu_per_gib,
               curl_cpu_per_gib);
  std::printf("http_stream_gbps: %.3f GB/s\n", ours_gbps);
  std::printf("curl_stream_gbps: %.3f GB/s\n", curl_gbps);
  std::printf("http_stream_vs_curl: %.3f x\n", ours_gbps / curl_gbps);
  std::printf("http_stream_cpu_vs_curl: %.3f x\n", ours_cpu_per_gib / curl_cpu_per_gib);
  std::printf("http_stream_peak_rss_mib: %.1f MiB\n", static_cast<double>(peak_growth_kib) / 1024);
  return 0;
}
