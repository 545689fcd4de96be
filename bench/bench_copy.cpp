// Server-side copies through the core client, against the bench's copy
// server (copy_server.h), which does the copy work in memory: a part copy
// copies its range of the source and takes its CRC-64; single copies and
// batch deletes keep nothing. The client is a core client built as
// construction builds it, over the public backend, with the Python
// defaults: part size 8 MiB, 3 part copies per job and a client-wide
// budget of 32.
//
//   copy_object_gbps              one 1 GiB object copied through the
//                                 multipart road (128 ranged part copies,
//                                 then the completion and the CRC-64
//                                 check): bytes copied per second, median
//   copy_folder_objects_per_s     a flat folder of 10,000 small objects
//                                 copied (one listing, one copy request
//                                 per object): objects per second, median
//   delete_folder_objects_per_s   the same folder deleted recursively (one
//                                 listing, batch deletes of 100 keys):
//                                 objects per second, median
//
// stderr has each round's time, the client's and the server's CPU, and the
// most requests of each kind the server saw in flight at once.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core_client.h"
#include "copy_server.h"
#include "yorvnativeclient_core/client/yorv_client.h"
#include "yorvnativeclient_core/copy/rename_handler.h"

namespace {

using namespace yorvnativeclient_core;
using bench::copy_server_detail::Kind;

constexpr std::uint64_t kSource = 1ull << 30;
constexpr std::int64_t kFolder = 10000;
constexpr int kRounds = 5;

struct Round {
  double seconds = 0;
  double cpu_seconds = 0;
};

template <class Operation>
Round timed(Operation operation) {
  const auto start = bench::Clock::now();
  const double cpu_start = bench::process_cpu_seconds();
  operation();
  return Round{bench::seconds_since(start), bench::process_cpu_seconds() - cpu_start};
}

void check(const yorv_sdk::Result<void>& outcome, const char* what) {
  if (outcome) return;
  std::fprintf(stderr, "%s failed: %s\n", what, outcome.error().to_string().c_str());
  std::exit(1);
}

// Runs `operation` kRounds times after one warm-up; prints each round and
// returns the median rate of `units` per second.
template <class Operation>
double measure(const char* name, double units, bench::CopyServer& server, Kind kind,
               Operation operation) {
  timed(operation);
  server.reset_in_flight();
  std::vector<double> rates;
  for (int round = 0; round < kRounds; ++round) {
    const double server_cpu = server.cpu_seconds();
    const Round measured = timed(operation);
    rates.push_back(units / measured.seconds);
    std::fprintf(stderr, "%s round %d: %.3f s, client CPU %.3f s, server CPU %.3f s\n", name,
                 round + 1, measured.seconds, measured.cpu_seconds,
                 server.cpu_seconds() - server_cpu);
  }
  std::fprintf(stderr, "%s: at most %d requests in flight\n", name, server.most_in_flight(kind));
  return bench::median(rates);
}

}  // namespace

int main() {
  bench::Watchdog watchdog(std::chrono::minutes(20));
  bench::CopyServer server(kSource, kFolder);
  if (!server.start()) {
    std::fprintf(stderr, "cannot start the copy server\n");
    return 1;
  }
  auto runtime = platform::Runtime::create(platform::RuntimeOptions{0, 0, "bench-copy"});
  if (!runtime) return 1;
  auto client = bench::core_client(server.endpoint(), *runtime);
  if (!client) return 1;

  int copies = 0;
  const double object_rate = measure("copy_object", static_cast<double>(kSource), server,
                                     bench::copy_server_detail::kPartCopy, [&] {
    auto copied = client->run_blocking([](std::shared_ptr<yorv_client::YorvClient> client,
                                          std::string key, std::uint64_t crc64)
                                           -> asio::awaitable<yorv_sdk::Result<void>> {
      auto job = co_await client->async_copy_object(
          "bench", std::move(key), "bench", "big", "", static_cast<std::int64_t>(kSource), crc64,
          false, false, std::nullopt, std::nullopt);
      if (!job) co_return std::unexpected(std::move(job.error()));
      auto outcome = co_await (*job)->get_result();
      if (!outcome) co_return std::unexpected(std::move(outcome.error()));
      co_return yorv_sdk::Result<void>();
    }(client, "copy-" + std::to_string(++copies), server.source_crc64()));
    check(copied, "the object copy");
  });
  const double folder_rate = measure("copy_folder", kFolder, server,
                                     bench::copy_server_detail::kCopy, [&] {
    check(client->run_blocking(client->do_async_copy_folder(
              "bench", "dst-" + std::to_string(++copies), "bench", "src", std::nullopt,
              std::nullopt, std::nullopt, false, false, std::nullopt)),
          "the folder copy");
  });
  const double delete_rate = measure("delete_folder", kFolder, server,
                                     bench::copy_server_detail::kBatchDelete, [&] {
    check(client->delete_folder("bench", "src", true), "the folder delete");
  });
  client->close(false);
  std::printf("copy_object_gbps: %.2f GB/s\n", object_rate / 1e9);
  std::printf("copy_folder_objects_per_s: %.0f objects/s\n", folder_rate);
  std::printf("delete_folder_objects_per_s: %.0f objects/s\n", delete_rate);
  return 0;
}
