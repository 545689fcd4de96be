// The core streams driven from C++ the way the Python benchmarks drive the
// Python ones, so that a Python figure can be set against the core's on the
// same server in the same run. The client is built as the Python
// constructor builds it (region and endpoint, virtual-host addressing,
// default options but the CRC-64 setting given).
//
//   core_probe read ENDPOINT BUCKET KEY SIZE ROUNDS CRC
//       reads the object from start to end with the Python read's defaults
//       (1179648 bytes, read_once), ROUNDS times, and prints the last
//       round as a JSON object: bytes read ("amount"), "seconds", the
//       process's CPU seconds ("cpu") and page faults ("faults"), and the
//       reading thread's page faults ("reader_faults")
//   core_probe write ENDPOINT BUCKET KEY BLOCK_FILE WRITES ROUNDS CRC
//       writes WRITES copies of the block in BLOCK_FILE, each stamped with
//       its number (1, 2, ...) in its first 8 bytes, through one write
//       stream and closes it; prints `core_write_gbps: V GB/s`
//   core_probe small ENDPOINT BUCKET PREFIX COUNT THREADS WHO
//       reads COUNT objects PREFIX00000, PREFIX00001, ... whole, from
//       THREADS threads of its own (as Python threads call), and prints a
//       JSON object as `read` does ("amount" is the bytes read). WHO is
//       "core" (get_object without etag and size, blocking reads until the
//       end, close) or "bare" (the platform HTTP client's GET of the same
//       URL, path-style, one blocking wait per object): the per-object cost
//       of the bare client. "bare-name" sends the bare client's GETs to the
//       virtual-host name, "bare-head" sends HEADs there instead and
//       "bare-range" GETs with "Range: bytes=0-65535": requests whose answer
//       the request itself bounds. Its object also holds the process's
//       context switches ("switches").
//   core_probe put ENDPOINT BUCKET PREFIX COUNT THREADS [bare]
//       writes COUNT objects of 64 KiB PREFIX00000, ... with blocking
//       `put_object_from_buffer` calls (CRC-64 on) from THREADS threads of
//       its own, as `put_object_directly` from Python threads does, and
//       prints a JSON object as `small` does ("amount" is the bytes
//       written). With "bare", the platform HTTP client's PUT of the same
//       bytes to the same virtual-host URL instead (unsigned, no CRC-64, one
//       blocking wait per object): what the layers above it add
//
// Writes: the best of ROUNDS timed rounds after one warm-up. CRC is 1 or 0.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_support.h"
#include "platform/http/client.h"
#include "yorvnativeclient_core/client/yorv_client.h"
#include "yorvnativeclient_core/read/read_stream.h"
#include "yorvnativeclient_core/write/write_stream.h"

namespace {

namespace core = yorvnativeclient_core;
using Clock = std::chrono::steady_clock;

std::shared_ptr<core::yorv_client::YorvClient> build(const std::string& endpoint, bool crc) {
  core::yorv_client::YorvClientOptions options;
  options.auth_type = core::yorv_client::AuthType::AccessKey{"ak", "sk", std::nullopt};
  options.service_domain_type =
      core::yorv_client::ServiceDomainType::Endpoint{"bench-region", endpoint};
  options.enable_crc = crc;
  auto client = core::yorv_client::YorvClient::with_cloud_type(std::move(options));
  if (!client) {
    std::fprintf(stderr, "client: %s\n", client.error().to_string().c_str());
    std::exit(1);
  }
  return *client;
}

// Opens `key` and reads it whole with the default read length; its size.
std::int64_t read_whole(core::yorv_client::YorvClient& client, const std::string& bucket,
                        const std::string& key) {
  auto stream = client.get_object(bucket, key, std::nullopt, std::nullopt, std::nullopt, false,
                                  false, false, std::nullopt, std::nullopt);
  std::int64_t offset = 0;
  for (;;) {
    auto chunk = stream->read(offset, 1179648, true);
    if (!chunk) {
      std::fprintf(stderr, "read: %s\n", chunk.error().to_string().c_str());
      std::exit(1);
    }
    if (!*chunk) break;
    offset += static_cast<std::int64_t>((*chunk)->size());
  }
  stream->close();
  return offset;
}

double read_once(core::yorv_client::YorvClient& client, const std::string& bucket,
                 const std::string& key, std::int64_t size) {
  const auto started = Clock::now();
  const std::int64_t offset = read_whole(client, bucket, key);
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  if (offset != size) {
    std::fprintf(stderr, "read %lld bytes, expected %lld\n", static_cast<long long>(offset),
                 static_cast<long long>(size));
    std::exit(1);
  }
  return seconds;
}

double write_once(core::yorv_client::YorvClient& client, const std::string& bucket,
                  const std::string& key, std::vector<std::uint8_t>& block,
                  std::int64_t writes) {
  const auto started = Clock::now();
  auto stream = client.put_object(bucket, key, core::WriteParameters{}, std::nullopt);
  if (!stream) {
    std::fprintf(stderr, "open: %s\n", stream.error().to_string().c_str());
    std::exit(1);
  }
  for (std::int64_t number = 1; number <= writes; ++number) {
    std::memcpy(block.data(), &number, 8);
    auto written = (*stream)->write(std::span<const std::uint8_t>(block));
    if (!written) {
      std::fprintf(stderr, "write: %s\n", written.error().to_string().c_str());
      std::exit(1);
    }
  }
  auto closed = (*stream)->close();
  if (!closed) {
    std::fprintf(stderr, "close: %s\n", closed.error().to_string().c_str());
    std::exit(1);
  }
  return std::chrono::duration<double>(Clock::now() - started).count();
}

// Reads objects `first`, `first + step`, ... below `count` whole; their
// bytes.
std::int64_t read_small(core::yorv_client::YorvClient& client, const std::string& bucket,
                        const std::string& prefix, int first, int step, int count) {
  std::int64_t total = 0;
  for (int index = first; index < count; index += step) {
    total += read_whole(client, bucket, fmt::format("{}{:05d}", prefix, index));
  }
  return total;
}

std::int64_t get_small(platform::Runtime& runtime, const std::shared_ptr<platform::http::Client>& http,
                       const std::string& base, int first, int step, int count,
                       std::string_view how) {
  std::int64_t total = 0;
  for (int index = first; index < count; index += step) {
    platform::http::Request request(how == "head" ? "HEAD" : "GET",
                                    fmt::format("{}{:05d}", base, index));
    if (how == "range") request.headers.push_back({"Range", "bytes=0-65535"});
    auto size = runtime.block_on([](std::shared_ptr<platform::http::Client> client,
                                    platform::http::Request request)
                                     -> asio::awaitable<std::int64_t> {
      auto response = co_await client->send(std::move(request));
      if (!response || (response->status() != 200 && response->status() != 206)) co_return -1;
      auto body = co_await response->read_all(1 << 20);
      co_return body ? static_cast<std::int64_t>(body->size()) : -1;
    }(http, std::move(request)));
    if (!size || *size < 0) {
      std::fprintf(stderr, "bare get of object %d failed\n", index);
      std::exit(1);
    }
    total += *size;
  }
  return total;
}

// Puts objects `first`, `first + step`, ... below `count`, each the same
// 64 KiB; their bytes.
std::int64_t put_small(core::yorv_client::YorvClient& client, const std::string& bucket,
                       const std::string& prefix, int first, int step, int count,
                       const platform::Bytes& data) {
  std::int64_t total = 0;
  for (int index = first; index < count; index += step) {
    core::yorv_client::ChunkSequence content{data};
    auto put = client.put_object_from_buffer(bucket, fmt::format("{}{:05d}", prefix, index),
                                             std::move(content),
                                             static_cast<std::int64_t>(data.size()),
                                             core::WriteParameters{}, std::nullopt);
    if (!put) {
      std::fprintf(stderr, "put of object %d: %s\n", index, put.error().to_string().c_str());
      std::exit(1);
    }
    total += static_cast<std::int64_t>(data.size());
  }
  return total;
}

std::int64_t put_bare(platform::Runtime& runtime, const std::shared_ptr<platform::http::Client>& http,
                      const std::string& base, int first, int step, int count,
                      const platform::Bytes& data) {
  std::int64_t total = 0;
  for (int index = first; index < count; index += step) {
    platform::http::Request request("PUT", fmt::format("{}{:05d}", base, index));
    request.body = platform::http::Body::bytes(data);
    auto status = runtime.block_on([](std::shared_ptr<platform::http::Client> client,
                                      platform::http::Request request)
                                       -> asio::awaitable<int> {
      auto response = co_await client->send(std::move(request));
      co_return response ? response->status() : -1;
    }(http, std::move(request)));
    if (!status || *status != 200) {
      std::fprintf(stderr, "bare put of object %d failed\n", index);
      std::exit(1);
    }
    total += static_cast<std::int64_t>(data.size());
  }
  return total;
}

// Runs `work(thread)` on THREADS threads of its own (as Python threads
// call) and prints the JSON object of `small`: the bytes the threads
// return, the wall and CPU time, page faults and context switches.
template <class Work>
void run_threads_and_report(int threads, const Work& work) {
  std::vector<std::int64_t> totals(static_cast<std::size_t>(threads));
  const bench::Usage before = bench::process_usage();
  const auto started = Clock::now();
  std::vector<std::thread> workers;
  for (int thread = 0; thread < threads; ++thread) {
    workers.emplace_back(
        [&, thread] { totals[static_cast<std::size_t>(thread)] = work(thread); });
  }
  for (auto& worker : workers) worker.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const bench::Usage after = bench::process_usage();
  std::int64_t amount = 0;
  for (std::int64_t total : totals) amount += total;
  std::printf(
      "{\"amount\": %lld, \"seconds\": %.6f, \"cpu\": %.6f, \"faults\": %ld, "
      "\"reader_faults\": 0, \"switches\": %ld}\n",
      static_cast<long long>(amount), seconds, after.cpu_seconds - before.cpu_seconds,
      after.page_faults - before.page_faults, after.context_switches - before.context_switches);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "read" && argc == 8) {
    const std::int64_t size = std::strtoll(argv[5], nullptr, 10);
    const int rounds = std::max(1, std::atoi(argv[6]));
    auto client = build(argv[2], std::atoi(argv[7]) != 0);
    double seconds = 0;
    bench::Usage before;
    bench::Usage after;
    long reader_faults = 0;
    for (int round = 0; round < rounds; ++round) {
      before = bench::process_usage();
      const long reader_before = bench::thread_page_faults();
      seconds = read_once(*client, argv[3], argv[4], size);
      after = bench::process_usage();
      reader_faults = bench::thread_page_faults() - reader_before;
    }
    client->close(false);
    std::printf(
        "{\"amount\": %lld, \"seconds\": %.6f, \"cpu\": %.6f, \"faults\": %ld, "
        "\"reader_faults\": %ld}\n",
        static_cast<long long>(size), seconds, after.cpu_seconds - before.cpu_seconds,
        after.page_faults - before.page_faults, reader_faults);
    return 0;
  }
  if (mode == "write" && argc == 9) {
    std::ifstream file(argv[5], std::ios::binary);
    std::vector<std::uint8_t> block((std::istreambuf_iterator<char>(file)),
                                    std::istreambuf_iterator<char>());
    if (block.size() < 8) {
      std::fprintf(stderr, "no block in %s\n", argv[5]);
      return 1;
    }
    const std::int64_t writes = std::strtoll(argv[6], nullptr, 10);
    const int rounds = std::atoi(argv[7]);
    auto client = build(argv[2], std::atoi(argv[8]) != 0);
    const double total = static_cast<double>(block.size()) * static_cast<double>(writes);
    double best = 0;
    for (int round = 0; round <= rounds; ++round) {
      const double seconds = write_once(*client, argv[3], argv[4], block, writes);
      if (round > 0) best = std::max(best, total / seconds / 1e9);
    }
    client->close(false);
    std::printf("core_write_gbps: %.3f GB/s\n", best);
    return 0;
  }
  if (mode == "put" && (argc == 7 || argc == 8)) {
    const bool bare = argc == 8 && std::string_view(argv[7]) == "bare";
    const std::string bucket = argv[3];
    const std::string prefix = argv[4];
    const int count = std::atoi(argv[5]);
    const int threads = std::max(1, std::atoi(argv[6]));
    std::vector<std::uint8_t> block(64 << 10);
    for (std::size_t at = 0; at < block.size(); ++at) block[at] = static_cast<std::uint8_t>(at * 131);
    const platform::Bytes data = platform::Bytes::from_vector(std::move(block));
    const std::string endpoint = argv[2];
    auto client = build(endpoint, true);
    std::shared_ptr<platform::http::Client> http;
    if (bare) {
      auto made = platform::http::Client::create(client->runtime, {});
      if (!made) return 1;
      http = *made;
    }
    const std::string base = "http://" + bucket + ".localhost" +
                             endpoint.substr(endpoint.rfind(':')) + "/" + prefix;
    run_threads_and_report(threads, [&](int thread) {
      return bare ? put_bare(*client->runtime, http, base, thread, threads, count, data)
                  : put_small(*client, bucket, prefix, thread, threads, count, data);
    });
    http.reset();
    client->close(false);
    return 0;
  }
  if (mode == "small" && argc == 8) {
    const std::string endpoint = argv[2];
    const std::string bucket = argv[3];
    const std::string prefix = argv[4];
    const int count = std::atoi(argv[5]);
    const int threads = std::max(1, std::atoi(argv[6]));
    const bool bare = std::string_view(argv[7]).starts_with("bare");
    const std::string_view who = argv[7];
    const bool by_name = who != "bare";
    const std::string_view how = who == "bare-head"    ? "head"
                                 : who == "bare-range" ? "range"
                                                       : "get";
    auto client = build(endpoint, false);
    std::shared_ptr<platform::http::Client> http;
    if (bare) {
      auto made = platform::http::Client::create(client->runtime, {});
      if (!made) return 1;
      http = *made;
    }
    // "http://localhost:PORT" to "http://127.0.0.1:PORT/BUCKET/PREFIX".
    const std::string base =
        by_name ? "http://" + bucket + ".localhost" + endpoint.substr(endpoint.rfind(':')) + "/" + prefix
                : "http://127.0.0.1" + endpoint.substr(endpoint.rfind(':')) + "/" + bucket + "/" + prefix;
    run_threads_and_report(threads, [&](int thread) {
      return bare ? get_small(*client->runtime, http, base, thread, threads, count, how)
                  : read_small(*client, bucket, prefix, thread, threads, count);
    });
    http.reset();
    client->close(false);
    return 0;
  }
  std::fprintf(stderr,
               "usage: %s read ENDPOINT BUCKET KEY SIZE ROUNDS CRC\n"
               "       %s small ENDPOINT BUCKET PREFIX COUNT THREADS "
               "core|bare|bare-name|bare-head|bare-range\n"
               "       %s write ENDPOINT BUCKET KEY BLOCK_FILE WRITES ROUNDS CRC\n"
               "       %s put ENDPOINT BUCKET PREFIX COUNT THREADS [bare]\n",
               argv[0], argv[0], argv[0], argv[0]);
  return 2;
}
