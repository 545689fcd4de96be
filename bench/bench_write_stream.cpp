// One 1 GiB object written through one core write stream in 8 MiB writes
// (default part size and part-task limit, no buffer quota: what the Python
// client gets) to a local server that reads every byte and checks the
// CRC-64s, next to `curl -T` of the same bytes over one connection, in the
// same run. Then the same again while other processes keep every core busy.
//
// Prints (stdout, `name: value unit`), each also with a `_loaded` twin:
//   write_stream_gbps                 our throughput, best round (GB/s, 10^9 bytes)
//   curl_upload_gbps                  curl's, best round
//   write_stream_vs_curl              ours over curl's throughput
//   write_stream_cpu_per_gib_vs_curl  client CPU seconds per GiB, medians, ours over curl's
//   write_stream_peak_rss_mib         growth of our peak RSS during a stream, worst round
//   write_stream_rss_bound_mib        what the pipeline may hold at most (parts queued,
//                                     staged, in flight and being filled)
// Needs /usr/bin/curl; see bench/README.md.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "core_streams.h"
#include "platform/codec/crc.h"
#include "platform/runtime/runtime.h"
#include "upload_server.h"
#include "yorvnativeclient_core/client/yorv_client.h"
#include "yorvnativeclient_core/disk/store.h"
#include "yorvnativeclient_core/write/write_stream.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace core = yorvnativeclient_core;

constexpr std::uint64_t kWriteSize = 8ull << 20;
constexpr std::uint64_t kObjectSize = 1ull << 30;
constexpr std::int64_t kWrites = static_cast<std::int64_t>(kObjectSize / kWriteSize);
constexpr int kRounds = 5;

// Processes that keep every core busy until they are stopped.
std::vector<pid_t> start_load() {
  std::vector<pid_t> pids;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < cores; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      volatile std::uint64_t spin = 0;
      for (;;) spin = spin + 1;
    }
    pids.push_back(pid);
  }
  return pids;
}

void stop_load(const std::vector<pid_t>& pids) {
  for (pid_t pid : pids) ::kill(pid, SIGKILL);
  for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
}

void run_series(const char* suffix, core::yorv_client::YorvClient& client, bench::StampedBlocks& content,
                const std::string& file, const std::string& curl_url) {
  bench::Runs ours{kObjectSize};
  bench::Runs curl{kObjectSize};
  for (int round = 0; round < kRounds; ++round) {
    const bench::Sample theirs = bench::run_curl_upload(file, curl_url);
    const bench::Sample mine = bench::time_write(client, content, "stream-object");
    curl.add(theirs);
    ours.add(mine);
    std::fprintf(stderr,
                 "round %d%s: stream %.3f s %.2f GB/s CPU %.3f s RSS +%.0f MiB | curl %.3f s "
                 "%.2f GB/s CPU %.3f s\n",
                 round, suffix, mine.seconds, static_cast<double>(kObjectSize) / 1e9 / mine.seconds,
                 mine.cpu_seconds, mine.rss_growth_mib, theirs.seconds,
                 static_cast<double>(kObjectSize) / 1e9 / theirs.seconds, theirs.cpu_seconds);
  }
  std::printf("write_stream_gbps%s: %.3f GB/s\n", suffix, ours.best_gbps());
  std::printf("curl_upload_gbps%s: %.3f GB/s\n", suffix, curl.best_gbps());
  std::printf("write_stream_vs_curl%s: %.3f x\n", suffix, ours.best_gbps() / curl.best_gbps());
  std::printf("write_stream_cpu_per_gib_vs_curl%s: %.3f x\n", suffix,
              ours.median_cpu_per_gib() / curl.median_cpu_per_gib());
  std::printf("write_stream_peak_rss_mib%s: %.1f MiB\n", suffix, ours.worst_rss_mib());
  std::fflush(stdout);
}

std::string g_temp_dir;
void remove_temp_dir() {
  std::error_code ignored;
  std::filesystem::remove_all(g_temp_dir, ignored);
}

}  // namespace

int main(int argc, char** argv) {
  if (!bench::have_curl()) {
    std::fprintf(stderr, "bench_write_stream needs /usr/bin/curl\n");
    return 1;
  }
  const bool quiet_only = argc > 1 && std::string(argv[1]) == "--quiet-only";
  g_temp_dir = (std::filesystem::temp_directory_path() / "bench-write-XXXXXX").string();
  if (::mkdtemp(g_temp_dir.data()) == nullptr) return 1;
  std::atexit(remove_temp_dir);
  const std::filesystem::path file = std::filesystem::path(g_temp_dir) / "object";
  bench::StampedBlocks content(kWriteSize, kWrites);
  const std::uint64_t object_crc64 = content.write_file(file);

  // Forked before any runtime thread starts.
  bench::UploadServer server({kObjectSize, object_crc64});
  if (!server.start()) {
    std::fprintf(stderr, "upload server did not start\n");
    return 1;
  }
  const std::string curl_url = server.url("/curl-object");

  core::yorv_client::YorvClientOptions options;
  options.auth_type = core::yorv_client::AuthType::AccessKey{"AKBENCHMARK", "SKBENCHMARK", std::nullopt};
  options.service_domain_type =
      core::yorv_client::ServiceDomainType::Endpoint{"test-region-1", server.endpoint()};
  auto runtime = platform::Runtime::create({});
  if (!runtime) return 1;
  options.shared_runtime = *runtime;
  core::yorv_client::ConstructionSettings settings;
  // The URL is endpoint + "/" + key; the server checks no signature.
  settings.is_custom_domain = true;
  auto built = (*runtime)->block_on(
      core::yorv_client::YorvClient::with_runtime_inner(options, *runtime, settings));
  if (!built || !*built) {
    std::fprintf(stderr, "client construction failed\n");
    return 1;
  }
  auto client = std::move(**built);

  // Warm the page cache, the pool and the connections.
  bench::run_curl_upload(file.string(), curl_url);
  bench::time_write(*client, content, "stream-object");

  const double part_mib = static_cast<double>(client->write_part_size) / (1 << 20);
  const double bound = part_mib *
                       (2.0 * static_cast<double>(core::store::Store::memory_capacity(client->write_part_size)) +
                        static_cast<double>(client->max_upload_part_tasks) + 1.0);
  run_series("", *client, content, file.string(), curl_url);
  if (!quiet_only) {
    auto load = start_load();
    run_series("_loaded", *client, content, file.string(), curl_url);
    stop_load(load);
  }
  std::printf("write_stream_rss_bound_mib: %.1f MiB\n", bound);
  client->close(false);
  server.stop();
  return 0;
}
