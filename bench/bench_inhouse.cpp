// The in-house backend through the core client, against local servers, each
// figure beside its reference in the same run:
//   - one 1 GiB read stream from nginx (the in-house path-style URL) next
//     to curl's GET of the same file;
//   - one 1 GiB write stream in 8 MiB writes (default part size and part
//     tasks) to the upload server speaking the in-house multipart protocol,
//     next to `curl -T` of the same bytes;
//   - head_object calls, 64 in flight, spread over three addresses found by
//     discovery (nginx, listening on three ports, also answers as the
//     discovery agent and the naming service) next to the same calls to one
//     fixed endpoint (one of the three ports of the same nginx).
//
// Prints (stdout, `name: value unit`):
//   inhouse_read_stream_gbps, inhouse_read_stream_vs_curl (throughput, best
//     rounds), inhouse_read_stream_cpu_vs_curl (client CPU, medians),
//     inhouse_read_stream_vs_public (over the public backend's stream of the
//     same file, same rounds)
//   inhouse_write_stream_gbps, inhouse_write_stream_vs_curl,
//     inhouse_write_stream_cpu_per_gib_vs_curl, inhouse_write_stream_vs_public
//     (the public backend's stream to an upload server of its own protocol)
//   inhouse_head_per_s          over the three discovered addresses, best round
//   inhouse_head_fixed_per_s    against the one fixed endpoint, best round
//   inhouse_head_discovered_vs_fixed  the two over each other
//   inhouse_head_cpu_us, inhouse_head_fixed_cpu_us  client CPU per head (medians)
// With --heads or --writes, only those (for profiling).
// Needs /usr/sbin/nginx and /usr/bin/curl; see bench/README.md.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench_support.h"
#include "core_streams.h"
#include "platform/runtime/runtime.h"
#include "upload_server.h"
#include "yorvnativeclient_core/backend/uni_client.h"
#include "yorvnativeclient_core/client/yorv_client.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace core = yorvnativeclient_core;
using core::yorv_client::YorvClient;

constexpr std::uint64_t kReadSize = 1ull << 30;
constexpr std::uint64_t kWriteSize = 8ull << 20;
constexpr std::int64_t kWrites = static_cast<std::int64_t>((1ull << 30) / kWriteSize);
constexpr int kRounds = 3;
constexpr int kHeadRounds = 5;
constexpr int kInFlight = 64;
constexpr int kPerWorker = 400;
constexpr std::uint64_t kHeadSize = 4096;
constexpr const char* kService = "bench-heads";
// As many as the prefetching stream may keep busy, and more than one core's
// worth of heads.
constexpr int kNginxWorkers = 4;

// An in-house client; with `public_service`, a client of the public
// backend whose URLs are the endpoint and the key.
std::shared_ptr<YorvClient> build_client(const std::shared_ptr<platform::Runtime>& runtime,
                                         core::yorv_client::ServiceDomainType domain,
                                         bool public_service = false) {
  core::yorv_client::YorvClientOptions options;
  options.cloud_type = public_service ? core::uni_client::kCloudTypeYorv
                                      : core::uni_client::kCloudTypeQorvelYorv;
  options.auth_type = core::yorv_client::AuthType::AccessKey{"AKBENCHMARK", "SKBENCHMARK",
                                                              std::nullopt};
  options.service_domain_type = std::move(domain);
  options.shared_runtime = runtime;
  core::yorv_client::ConstructionSettings settings;
  settings.is_custom_domain = public_service;
  auto built = runtime->block_on(
      YorvClient::with_runtime_inner(std::move(options), runtime, std::move(settings)));
  if (!built || !*built) {
    std::fprintf(stderr, "client: %s\n",
                 built ? (*built).error().to_string().c_str() : built.error().message.c_str());
    std::exit(1);
  }
  return std::move(**built);
}

core::yorv_client::ServiceDomainType fixed(const std::string& endpoint) {
  return core::yorv_client::ServiceDomainType::Endpoint{"test-region-1", endpoint};
}

void read_series(platform::Runtime& runtime, const std::shared_ptr<YorvClient>& client,
                 const std::shared_ptr<YorvClient>& public_client, const bench::Nginx& nginx) {
  const std::string url = nginx.url("/bench/blob");
  bench::run_curl(url);
  bench::time_read(runtime, client, "blob", kReadSize);
  bench::time_read(runtime, public_client, "blob", kReadSize);
  bench::Runs ours{kReadSize};
  bench::Runs curl{kReadSize};
  bench::Runs public_runs{kReadSize};
  for (int round = 0; round < kRounds; ++round) {
    const bench::Sample theirs = bench::run_curl(url);
    const bench::Sample mine = bench::time_read(runtime, client, "blob", kReadSize);
    const bench::Sample public_one = bench::time_read(runtime, public_client, "blob", kReadSize);
    curl.add(theirs);
    ours.add(mine);
    public_runs.add(public_one);
    std::fprintf(stderr,
                 "read round %d: stream %.3f s (%.3f s CPU), public %.3f s (%.3f s CPU), "
                 "curl %.3f s (%.3f s CPU)\n",
                 round, mine.seconds, mine.cpu_seconds, public_one.seconds,
                 public_one.cpu_seconds, theirs.seconds, theirs.cpu_seconds);
  }
  std::printf("inhouse_read_stream_gbps: %.3f GB/s\n", ours.best_gbps());
  std::printf("inhouse_read_stream_vs_curl: %.3f x\n", ours.best_gbps() / curl.best_gbps());
  std::printf("inhouse_read_stream_cpu_vs_curl: %.3f x\n",
              bench::median(ours.cpu_seconds) / bench::median(curl.cpu_seconds));
  std::printf("inhouse_read_stream_vs_public: %.3f x\n",
              ours.best_gbps() / public_runs.best_gbps());
  std::fflush(stdout);
}

// The in-house client writes to `server`, the public one to `public_server`.
void write_series(YorvClient& client, YorvClient& public_client, bench::StampedBlocks& content,
                  const std::string& file, const std::string& curl_url) {
  bench::run_curl_upload(file, curl_url);
  bench::time_write(client, content, "stream-object");
  bench::time_write(public_client, content, "stream-object");
  bench::Runs ours{content.size()};
  bench::Runs curl{content.size()};
  bench::Runs public_runs{content.size()};
  for (int round = 0; round < kRounds; ++round) {
    const bench::Sample theirs = bench::run_curl_upload(file, curl_url);
    const bench::Sample mine = bench::time_write(client, content, "stream-object");
    const bench::Sample public_one = bench::time_write(public_client, content, "stream-object");
    curl.add(theirs);
    ours.add(mine);
    public_runs.add(public_one);
    std::fprintf(stderr,
                 "write round %d: stream %.3f s (%.3f s CPU), public %.3f s (%.3f s CPU), "
                 "curl %.3f s (%.3f s CPU)\n",
                 round, mine.seconds, mine.cpu_seconds, public_one.seconds,
                 public_one.cpu_seconds, theirs.seconds, theirs.cpu_seconds);
  }
  std::printf("inhouse_write_stream_gbps: %.3f GB/s\n", ours.best_gbps());
  std::printf("inhouse_write_stream_vs_curl: %.3f x\n", ours.best_gbps() / curl.best_gbps());
  std::printf("inhouse_write_stream_cpu_per_gib_vs_curl: %.3f x\n",
              ours.median_cpu_per_gib() / curl.median_cpu_per_gib());
  std::printf("inhouse_write_stream_vs_public: %.3f x\n",
              ours.best_gbps() / public_runs.best_gbps());
  std::fflush(stdout);
}

struct HeadRound {
  double per_second = 0;  // 0 when a head failed
  double cpu_us = 0;      // process CPU per head
};

// kInFlight workers of kPerWorker heads each.
HeadRound head_round(platform::Runtime& runtime, const std::shared_ptr<YorvClient>& client) {
  const double cpu_before = bench::process_cpu_seconds();
  const auto start = bench::Clock::now();
  auto all_ok = runtime.block_on(
      [](platform::Runtime& rt, std::shared_ptr<YorvClient> target) -> asio::awaitable<bool> {
        std::vector<platform::JoinHandle<bool>> workers;
        for (int i = 0; i < kInFlight; ++i) {
          workers.push_back(rt.spawn([](std::shared_ptr<YorvClient> c) -> asio::awaitable<bool> {
            for (int n = 0; n < kPerWorker; ++n) {
              auto head = co_await c->async_head_object("bench", "object", std::nullopt,
                                                        std::nullopt);
              if (!head) {
                std::fprintf(stderr, "head: %s\n", head.error().to_string().c_str());
                co_return false;
              }
              if (head->first.size != static_cast<std::int64_t>(kHeadSize)) co_return false;
            }
            co_return true;
          }(target)));
        }
        bool ok = true;
        for (auto& worker : workers) {
          auto joined = co_await worker.join();
          ok = ok && joined && *joined;
        }
        co_return ok;
      }(runtime, client));
  const double seconds = bench::seconds_since(start);
  const double cpu = bench::process_cpu_seconds() - cpu_before;
  if (!all_ok || !*all_ok) return {};
  return {kInFlight * kPerWorker / seconds, cpu / (kInFlight * kPerWorker) * 1e6};
}

void head_series(platform::Runtime& runtime, const std::shared_ptr<YorvClient>& discovered,
                 const std::shared_ptr<YorvClient>& one) {
  // Discovery, naming and the connections first.
  if (head_round(runtime, discovered).per_second == 0 || head_round(runtime, one).per_second == 0) {
    std::exit(1);
  }
  std::vector<double> spread, single, spread_cpu, single_cpu;
  for (int round = 0; round < kHeadRounds; ++round) {
    const HeadRound fixed_round = head_round(runtime, one);
    const HeadRound discovered_round = head_round(runtime, discovered);
    std::fprintf(stderr, "head round %d: discovered %.0f/s (%.1f us CPU each), fixed %.0f/s (%.1f us)\n",
                 round, discovered_round.per_second, discovered_round.cpu_us,
                 fixed_round.per_second, fixed_round.cpu_us);
    if (fixed_round.per_second == 0 || discovered_round.per_second == 0) std::exit(1);
    single.push_back(fixed_round.per_second);
    spread.push_back(discovered_round.per_second);
    single_cpu.push_back(fixed_round.cpu_us);
    spread_cpu.push_back(discovered_round.cpu_us);
  }
  std::printf("inhouse_head_per_s: %.0f req/s\n", bench::largest(spread));
  std::printf("inhouse_head_fixed_per_s: %.0f req/s\n", bench::largest(single));
  std::printf("inhouse_head_discovered_vs_fixed: %.3f x\n",
              bench::largest(spread) / bench::largest(single));
  std::printf("inhouse_head_cpu_us: %.1f us\n", bench::median(spread_cpu));
  std::printf("inhouse_head_fixed_cpu_us: %.1f us\n", bench::median(single_cpu));
  std::fflush(stdout);
}

// nginx's answers as the discovery agent (every name: the three ports) and
// as the naming service (the bucket's service: kService).
std::string discovery_directives(const std::vector<std::uint16_t>& ports) {
  std::string endpoints;
  for (std::uint16_t port : ports) {
    if (!endpoints.empty()) endpoints += ",";
    endpoints += "{\"Host\":\"127.0.0.1\",\"Port\":" + std::to_string(port) +
                 ",\"Tags\":{\"weight\":\"100\"}}";
  }
  std::string directives;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    directives += "listen 127.0.0.1:" + std::to_string(ports[i]) + ";\n";
  }
  directives += "location = /v1/lookup/name { default_type application/json; "
                "add_header X-Consul-Result-Hash bench; return 200 '[" + endpoints + "]'; }\n";
  directives += std::string("location = /vexo/GetQUIBInfo { default_type application/json; "
                            "return 200 '{\"quib_info\":{\"quib\":[{\"quib\":\"") +
                kService +
                "\",\"weight\":100,\"idc\":\"\",\"cluster\":\"\"}],\"endpoint_weight\":100,"
                "\"update_time\":1}}'; }\n";
  return directives;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view only = argc > 1 ? argv[1] : "";
  const bool heads_only = only == "--heads";
  const bool writes_only = only == "--writes";
  bench::Watchdog watchdog(std::chrono::minutes(30));
  if (!bench::have_nginx_and_curl()) {
    std::fprintf(stderr, "bench_inhouse needs /usr/sbin/nginx and /usr/bin/curl\n");
    return 1;
  }
  bench::TempDir temp("bench-inhouse");
  if (temp.path().empty()) return 1;
  const std::filesystem::path file = std::filesystem::path(temp.path()) / "object";
  bench::StampedBlocks content(kWriteSize, kWrites);
  const std::uint64_t object_crc64 = heads_only ? 0 : content.write_file(file);

  // Forked before any runtime thread starts.
  bench::UploadServer upload({content.size(), object_crc64, true}, bench::Dialect::Inhouse);
  bench::UploadServer public_upload({content.size(), object_crc64, true});
  if (!upload.start() || !public_upload.start()) {
    std::fprintf(stderr, "upload server did not start\n");
    return 1;
  }

  // nginx listens on three more ports, chosen here so that its answers as
  // the agent can name them; the agent is the first of them.
  const std::vector<std::uint16_t> ports = {bench::free_port(), bench::free_port(),
                                            bench::free_port()};
  bench::Nginx nginx("add_header x-yorv-hash-crc64ecma " +
                     std::to_string(bench::zeros_crc64(kReadSize)) + ";\n" +
                     discovery_directives(ports),
                     kNginxWorkers);
  std::filesystem::create_directories(nginx.www() / "bench");
  bench::make_sparse_file(nginx.www() / "bench" / "blob", kReadSize);
  bench::make_sparse_file(nginx.www() / "blob", kReadSize);  // the public client's URL
  bench::make_sparse_file(nginx.www() / "bench" / "object", kHeadSize);
  if (!nginx.start()) return 1;
  const std::string first_port = "http://127.0.0.1:" + std::to_string(ports[0]);
  ::setenv("CONSUL_HTTP_HOST", "127.0.0.1", 1);
  ::setenv("CONSUL_HTTP_PORT", std::to_string(ports[0]).c_str(), 1);
  ::unsetenv("TEST_YORVAPI_ADDR");

  auto runtime = platform::Runtime::create({});
  if (!runtime) return 1;
  std::fprintf(stderr, "load average at start: %s\n", bench::load_average().c_str());

  if (!heads_only) {
    if (!writes_only) {
      auto reader = build_client(*runtime, fixed(nginx.endpoint()));
      auto public_reader = build_client(*runtime, fixed(nginx.endpoint()), true);
      read_series(**runtime, reader, public_reader, nginx);
      reader->close(false);
      public_reader->close(false);
    }
    auto writer = build_client(*runtime, fixed(upload.endpoint()));
    auto public_writer = build_client(*runtime, fixed(public_upload.endpoint()), true);
    write_series(*writer, *public_writer, content, file.string(), upload.url("/curl-object"));
    writer->close(false);
    public_writer->close(false);
    if (writes_only) return 0;
  }
  upload.stop();
  public_upload.stop();

  auto discovered = build_client(
      *runtime, core::yorv_client::ServiceDomainType::Quib{"configured", std::nullopt, std::nullopt,
                                                           std::nullopt, std::nullopt, true});
  auto one = build_client(*runtime, fixed(first_port));
  head_series(**runtime, discovered, one);
  discovered->close(false);
  one->close(false);
  nginx.stop();
  return 0;
}
