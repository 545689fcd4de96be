// One 1 GiB object read through the SDK client's get_object (signed
// request, response check, the body stream with its length and CRC-64
// checks) from a local nginx, next to the curl command line tool on the
// same URL in the same run: on a quiet machine, then with a busy-looping
// process on every core.
//
// Prints (stdout, `name: value unit`):
//   sdk_get_stream_gbps     our throughput, best of the rounds (GB/s, 10^9 bytes)
//   sdk_get_curl_gbps       curl's, best of the rounds
//   sdk_get_stream_vs_curl  ours over curl's throughput
//   sdk_get_cpu_vs_curl     our client CPU seconds per GiB over curl's (medians)
//   sdk_get_cpu_vs_raw_http our CPU per GiB over the bare platform HTTP client's
//                           on the same URL (medians): what the SDK layer adds
//   sdk_get_context_switches_per_gib  of our whole process (median)
//   sdk_get_loaded_stream_gbps, sdk_get_loaded_curl_gbps,
//   sdk_get_loaded_stream_vs_curl, sdk_get_loaded_cpu_vs_curl
//                           the same under the busy load
// Needs /usr/sbin/nginx and /usr/bin/curl; see bench/README.md.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "platform/codec/crc.h"
#include "platform/http/client.h"
#include "platform/runtime/runtime.h"
#include "yorv_sdk/client/async_runtime.h"
#include "yorv_sdk/client/client.h"
#include "yorv_sdk/object/get_ops.h"

// GCC 12 takes the coroutine frames of Asio's recycling allocator, once
// inlined, for a new/delete mismatch; they are not.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

constexpr std::uint64_t kSize = 1ull << 30;
constexpr int kRounds = 5;
constexpr int kLoadedRounds = 5;

// CRC-64 of kSize zero bytes (the sparse file nginx serves).
std::uint64_t zeros_crc64() {
  std::vector<std::uint8_t> zeros(1 << 20, 0);
  std::uint64_t crc = 0;
  for (std::uint64_t done = 0; done < kSize; done += zeros.size())
    crc = platform::crc64(crc, zeros);
  return crc;
}

bench::Sample run_sdk(platform::Runtime& runtime, const yorv_sdk::YorvClientImpl& client) {
  const bench::Usage before = bench::process_usage();
  const auto start = bench::Clock::now();
  auto received =
      runtime.block_on([](const yorv_sdk::YorvClientImpl& sdk) -> asio::awaitable<std::uint64_t> {
        yorv_sdk::GetObjectInput input("bench", "blob");
        auto output = co_await yorv_sdk::get_object(sdk, input);
        if (!output) {
          std::fprintf(stderr, "get_object: %s\n", output.error().to_string().c_str());
          co_return 0;
        }
        std::uint64_t total = 0;
        for (;;) {
          auto chunk = co_await output->next();
          if (!chunk) {
            std::fprintf(stderr, "body: %s\n", chunk.error().message.c_str());
            co_return 0;
          }
          if (!*chunk) break;
          total += (*chunk)->size();
        }
        co_return total;
      }(client));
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

// The same GET by the bare platform HTTP client, unsigned and unchecked.
bench::Sample run_raw(platform::Runtime& runtime,
                      const std::shared_ptr<platform::http::Client>& client,
                      const std::string& url) {
  const double cpu_before = bench::process_cpu_seconds();
  const auto start = bench::Clock::now();
  auto received = runtime.block_on([](std::shared_ptr<platform::http::Client> http,
                                      std::string target) -> asio::awaitable<std::uint64_t> {
    auto response = co_await http->send(platform::http::Request("GET", target));
    if (!response || response->status() != 200) co_return 0;
    std::uint64_t total = 0;
    for (;;) {
      auto chunk = co_await response->body().next();
      if (!chunk || !*chunk) break;
      total += (*chunk)->size();
    }
    co_return total;
  }(client, url));
  bench::Sample sample;
  sample.seconds = bench::seconds_since(start);
  sample.cpu_seconds = bench::process_cpu_seconds() - cpu_before;
  if (!received || *received != kSize) {
    bench::fail("raw GET streamed " + std::to_string(received ? *received : 0) + " bytes");
  }
  return sample;
}

}  // namespace

int main() {
  bench::Watchdog watchdog(std::chrono::minutes(30));
  if (!bench::have_nginx_and_curl()) {
    std::fprintf(stderr, "bench_sdk_get needs /usr/sbin/nginx and /usr/bin/curl\n");
    return 1;
  }
  // The answer names the object's CRC-64, so the client checks the whole
  // body as it would against the service.
  const std::uint64_t crc64 = zeros_crc64();
  bench::Nginx nginx("add_header x-yorv-hash-crc64ecma " + std::to_string(crc64) + ";");
  bench::make_sparse_file(nginx.www() / "blob", kSize);
  if (!nginx.start()) return 1;
  const std::string url = nginx.url("/blob");

  auto runtime = platform::Runtime::create({});
  if (!runtime) return 1;
  yorv_sdk::YorvClientBuilder builder;
  // nginx checks no signature: the signed GET is served as any other.
  builder.ak("AKBENCHMARK")
      .sk("SKBENCHMARK")
      .region("test-region-1")
      .endpoint(nginx.endpoint())
      .runtime(std::make_shared<yorv_sdk::PlatformAsyncRuntime>(*runtime));
  // The URL is endpoint + "/" + key, as for a bucket under its own domain.
  builder.config().is_custom_domain = true;
  builder.config().dns_cache_async_refresh = false;
  auto client = std::move(builder).build();
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().to_string().c_str());
    return 1;
  }

  auto raw = platform::http::Client::create(*runtime, {});
  if (!raw) return 1;

  // Warm the page cache and the connection pools.
  bench::run_curl(url);
  run_sdk(**runtime, **client);
  run_raw(**runtime, *raw, url);

  std::fprintf(stderr, "quiet, load average %s\n", bench::load_average().c_str());
  bench::Runs ours{kSize}, curl{kSize}, bare_http{kSize};
  for (int round = 0; round < kRounds; ++round) {
    const bench::Sample theirs = bench::run_curl(url);
    curl.add(theirs);
    const bench::Sample mine = run_sdk(**runtime, **client);
    ours.add(mine);
    const bench::Sample bare = run_raw(**runtime, *raw, url);
    bare_http.add(bare);
    std::fprintf(stderr,
                 "round %d: sdk %.3f s (%.3f s CPU), curl %.3f s (%.3f s CPU), "
                 "raw http %.3f s (%.3f s CPU)\n",
                 round, mine.seconds, mine.cpu_seconds, theirs.seconds, theirs.cpu_seconds,
                 bare.seconds, bare.cpu_seconds);
  }
  // Under load: the same rounds, our SDK and curl only.
  bench::Runs loaded_ours{kSize}, loaded_curl{kSize};
  {
    bench::BusyLoad load;
    load.start();
    std::fprintf(stderr, "loaded: %zu busy processes\n", load.processes());
    for (int round = 0; round < kLoadedRounds; ++round) {
      const bench::Sample theirs = bench::run_curl(url);
      loaded_curl.add(theirs);
      const bench::Sample mine = run_sdk(**runtime, **client);
      loaded_ours.add(mine);
      std::fprintf(stderr, "loaded round %d: sdk %.3f s (%.3f s CPU), curl %.3f s (%.3f s CPU)\n",
                   round, mine.seconds, mine.cpu_seconds, theirs.seconds, theirs.cpu_seconds);
    }
  }
  raw->reset();
  client->reset();
  nginx.stop();

  const double ours_gbps = ours.best_gbps();
  const double curl_gbps = curl.best_gbps();
  const double ours_cpu_per_gib = ours.median_cpu_per_gib();
  const double curl_cpu_per_gib = curl.median_cpu_per_gib();
  std::fprintf(stderr, "CPU per GiB: sdk %.3f s, curl %.3f s\n", ours_cpu_per_gib,
               curl_cpu_per_gib);
  std::printf("sdk_get_stream_gbps: %.3f GB/s\n", ours_gbps);
  std::printf("sdk_get_curl_gbps: %.3f GB/s\n", curl_gbps);
  std::printf("sdk_get_stream_vs_curl: %.3f x\n", ours_gbps / curl_gbps);
  std::printf("sdk_get_cpu_vs_curl: %.3f x\n", ours_cpu_per_gib / curl_cpu_per_gib);
  std::printf("sdk_get_cpu_vs_raw_http: %.3f x\n",
              ours_cpu_per_gib / bare_http.median_cpu_per_gib());
  std::printf("sdk_get_context_switches_per_gib: %.0f switches\n", ours.median_switches_per_gib());
  const double loaded_gbps = loaded_ours.best_gbps();
  const double loaded_curl_gbps = loaded_curl.best_gbps();
  std::printf("sdk_get_loaded_stream_gbps: %.3f GB/s\n", loaded_gbps);
  std::printf("sdk_get_loaded_curl_gbps: %.3f GB/s\n", loaded_curl_gbps);
  std::printf("sdk_get_loaded_stream_vs_curl: %.3f x\n", loaded_gbps / loaded_curl_gbps);
  std::printf("sdk_get_loaded_cpu_vs_curl: %.3f x\n",
              loaded_ours.median_cpu_per_gib() / loaded_curl.median_cpu_per_gib());
  return 0;
}
