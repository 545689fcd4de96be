// HEAD requests per second through the SDK client's head_object (input
// check, translation, signing, the attempt loop, header parsing into the
// output record) next to the same HEADs sent by the bare platform HTTP
// client, 64 in flight on each side, against one local nginx in the same
// run. Then the client CPU of one small request: HEADs sent one after
// another from one task on one kept-alive connection, by the bare client
// and by the SDK, against curl fetching the same URLs in one invocation
// (`curl -I 'URL?n=[1-10000]'`).
//
// Prints (stdout, `name: value unit`):
//   sdk_head_per_s         head_object calls per second, best round
//   raw_http_head_per_s    bare HTTP HEADs per second, best round
//   sdk_head_vs_raw_http   ours over the bare client's rate
//   sdk_head_cpu_vs_raw_http  client CPU per request, ours over the bare
//                          client's (medians): nginx (one worker) may bound
//                          both rates, the CPU shows what the SDK adds
//   http_request_cpu_us    bare client CPU per HEAD, one after another (median, us)
//   curl_request_cpu_us    curl's CPU per HEAD of its URL glob (median, its start included)
//   http_request_cpu_vs_curl  the two over each other
//   http_request_context_switches, curl_request_context_switches  per request (medians)
//   sdk_head_cpu_us        SDK head_object CPU per call, one after another (signing
//                          included; median, us)
//   sdk_head_cpu_vs_curl   that over curl's
// Needs /usr/sbin/nginx; see bench/README.md.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "platform/http/client.h"
#include "platform/runtime/runtime.h"
#include "yorv_sdk/client/async_runtime.h"
#include "yorv_sdk/client/client.h"
#include "yorv_sdk/object/get_ops.h"

// GCC 12 takes the coroutine frames of Asio's recycling allocator, once
// inlined, for a new/delete mismatch; they are not.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

constexpr int kInFlight = 64;
constexpr int kPerWorker = 400;
constexpr int kRounds = 5;
constexpr int kSequential = 10000;
constexpr int kSequentialRounds = 3;

using Worker = std::function<asio::awaitable<bool>()>;
// Makes the n-th of a series of requests.
using Numbered = std::function<asio::awaitable<bool>(int)>;

struct Round {
  double per_second = 0;       // 0 when a request failed
  double cpu_per_request = 0;  // seconds of this process
};

// Runs kInFlight workers, each making kPerWorker requests one after the
// other.
Round run_round(platform::Runtime& runtime, const Worker& one_request) {
  const double cpu_before = bench::process_cpu_seconds();
  const auto start = bench::Clock::now();
  auto all_ok =
      runtime.block_on([](platform::Runtime& rt, const Worker& request) -> asio::awaitable<bool> {
        std::vector<platform::JoinHandle<bool>> workers;
        for (int i = 0; i < kInFlight; ++i) {
          workers.push_back(rt.spawn([](const Worker& make) -> asio::awaitable<bool> {
            for (int n = 0; n < kPerWorker; ++n) {
              if (!co_await make()) co_return false;
            }
            co_return true;
          }(request)));
        }
        bool ok = true;
        for (auto& worker : workers) {
          auto joined = co_await worker.join();
          ok = ok && joined && *joined;
        }
        co_return ok;
      }(runtime, one_request));
  const double seconds = bench::seconds_since(start);
  const double cpu = bench::process_cpu_seconds() - cpu_before;
  if (!all_ok || !*all_ok) return Round{};
  return Round{kInFlight * kPerWorker / seconds, cpu / (kInFlight * kPerWorker)};
}

// What one request cost on average.
struct PerRequest {
  double cpu_seconds = 0;  // 0 when a request failed
  double context_switches = 0;
};

// The cost to this process of each of kSequential requests made one after
// another from one task.
PerRequest sequential_cost(platform::Runtime& runtime, const Numbered& one_request) {
  const bench::Usage before = bench::process_usage();
  auto all_ok =
      runtime.block_on([](const Numbered& request) -> asio::awaitable<bool> {
        for (int n = 1; n <= kSequential; ++n) {
          if (!co_await request(n)) co_return false;
        }
        co_return true;
      }(one_request));
  const bench::Usage after = bench::process_usage();
  if (!all_ok || !*all_ok) return PerRequest{};
  return PerRequest{(after.cpu_seconds - before.cpu_seconds) / kSequential,
                    static_cast<double>(after.context_switches - before.context_switches) /
                        kSequential};
}

// curl's cost per request for the same number of HEADs of `url`?n=1...
PerRequest curl_cost(const std::string& url) {
  const std::string glob = url + "?n=[1-" + std::to_string(kSequential) + "]";
  const bench::Sample sample = bench::run_child({bench::kCurl, "-s", "-f", "-I", glob});
  return PerRequest{sample.cpu_seconds / kSequential,
                    static_cast<double>(sample.context_switches) / kSequential};
}

}  // namespace

int main() {
  bench::Watchdog watchdog(std::chrono::minutes(20));
  if (!bench::have_nginx_and_curl()) {
    std::fprintf(stderr, "bench_sdk_head needs /usr/sbin/nginx and /usr/bin/curl\n");
    return 1;
  }
  bench::Nginx nginx("add_header x-yorv-hash-crc64ecma 0;");
  bench::make_sparse_file(nginx.www() / "object", 4096);
  if (!nginx.start()) return 1;
  const std::string url = nginx.url("/object");

  auto runtime = platform::Runtime::create({});
  if (!runtime) return 1;
  yorv_sdk::YorvClientBuilder builder;
  // nginx checks no signature: the signed HEAD is served as any other.
  builder.ak("AKBENCHMARK")
      .sk("SKBENCHMARK")
      .region("test-region-1")
      .endpoint(nginx.endpoint())
      .runtime(std::make_shared<yorv_sdk::PlatformAsyncRuntime>(*runtime));
  builder.config().is_custom_domain = true;
  builder.config().dns_cache_async_refresh = false;
  auto sdk = std::move(builder).build();
  if (!sdk) {
    std::fprintf(stderr, "%s\n", sdk.error().to_string().c_str());
    return 1;
  }
  // The bare client keeps as many idle connections as the SDK's does.
  platform::http::ClientOptions options;
  options.pool_max_idle_per_host = 1024;
  auto raw = platform::http::Client::create(*runtime, options);
  if (!raw) return 1;

  const yorv_sdk::HeadObjectInput input("bench", "object");
  Worker sdk_head = [&]() -> asio::awaitable<bool> {
    auto output = co_await yorv_sdk::head_object(**sdk, input);
    if (!output) {
      std::fprintf(stderr, "head_object: %s\n", output.error().to_string().c_str());
      co_return false;
    }
    co_return output->content_length == 4096;
  };
  Worker raw_head = [&]() -> asio::awaitable<bool> {
    auto response = co_await (*raw)->send(platform::http::Request("HEAD", url));
    if (!response) {
      std::fprintf(stderr, "HEAD: %s\n", response.error().message.c_str());
      co_return false;
    }
    co_return response->status() == 200 && response->content_length() == 4096u;
  };

  // Open the connections of both clients first.
  run_round(**runtime, raw_head);
  run_round(**runtime, sdk_head);
  std::vector<double> sdk_rates, raw_rates, sdk_cpu, raw_cpu;
  for (int round = 0; round < kRounds; ++round) {
    const Round bare = run_round(**runtime, raw_head);
    const Round ours = run_round(**runtime, sdk_head);
    std::fprintf(stderr, "round %d: sdk %.0f/s (%.1f us CPU each), raw %.0f/s (%.1f us CPU each)\n",
                 round, ours.per_second, ours.cpu_per_request * 1e6, bare.per_second,
                 bare.cpu_per_request * 1e6);
    if (ours.per_second == 0 || bare.per_second == 0) return 1;
    sdk_rates.push_back(ours.per_second);
    raw_rates.push_back(bare.per_second);
    sdk_cpu.push_back(ours.cpu_per_request);
    raw_cpu.push_back(bare.cpu_per_request);
  }

  // One request after another, on one connection each.
  platform::http::ClientOptions one_connection;
  one_connection.max_multi_handles = 1;
  auto single = platform::http::Client::create(*runtime, one_connection);
  if (!single) return 1;
  Numbered bare_numbered = [&](int n) -> asio::awaitable<bool> {
    platform::http::Request request("HEAD", url + "?n=" + std::to_string(n));
    auto response = co_await (*single)->send(std::move(request));
    co_return response && response->status() == 200;
  };
  Numbered sdk_numbered = [&](int) -> asio::awaitable<bool> {
    auto output = co_await yorv_sdk::head_object(**sdk, input);
    co_return output && output->content_length == 4096;
  };
  curl_cost(url);  // warm-up
  std::vector<double> seq_bare, seq_sdk, seq_curl, switches_bare, switches_curl;
  for (int round = 0; round < kSequentialRounds; ++round) {
    const PerRequest theirs = curl_cost(url);
    const PerRequest bare = sequential_cost(**runtime, bare_numbered);
    const PerRequest ours = sequential_cost(**runtime, sdk_numbered);
    std::fprintf(stderr,
                 "one after another, round %d: bare %.1f us (%.1f context switches), "
                 "sdk %.1f us (%.1f), curl %.1f us (%.2f)\n",
                 round, bare.cpu_seconds * 1e6, bare.context_switches, ours.cpu_seconds * 1e6,
                 ours.context_switches, theirs.cpu_seconds * 1e6, theirs.context_switches);
    if (bare.cpu_seconds == 0 || ours.cpu_seconds == 0) return 1;
    seq_curl.push_back(theirs.cpu_seconds);
    seq_bare.push_back(bare.cpu_seconds);
    seq_sdk.push_back(ours.cpu_seconds);
    switches_bare.push_back(bare.context_switches);
    switches_curl.push_back(theirs.context_switches);
  }
  single->reset();
  raw->reset();
  sdk->reset();
  nginx.stop();

  const double sdk_best = bench::largest(sdk_rates);
  const double raw_best = bench::largest(raw_rates);
  std::printf("sdk_head_per_s: %.0f req/s\n", sdk_best);
  std::printf("raw_http_head_per_s: %.0f req/s\n", raw_best);
  std::printf("sdk_head_vs_raw_http: %.3f x\n", sdk_best / raw_best);
  std::printf("sdk_head_cpu_vs_raw_http: %.3f x\n",
              bench::median(sdk_cpu) / bench::median(raw_cpu));
  const double bare_us = bench::median(seq_bare) * 1e6;
  const double sdk_us = bench::median(seq_sdk) * 1e6;
  const double curl_us = bench::median(seq_curl) * 1e6;
  std::printf("http_request_cpu_us: %.1f us\n", bare_us);
  std::printf("curl_request_cpu_us: %.1f us\n", curl_us);
  std::printf("http_request_cpu_vs_curl: %.3f x\n", bare_us / curl_us);
  std::printf("http_request_context_switches: %.2f switches\n", bench::median(switches_bare));
  std::printf("curl_request_context_switches: %.2f switches\n", bench::median(switches_curl));
  std::printf("sdk_head_cpu_us: %.1f us\n", sdk_us);
  std::printf("sdk_head_cpu_vs_curl: %.3f x\n", sdk_us / curl_us);
  return 0;
}
