// Listing 1,000,000 objects through the core list stream: the background
// lister asks for pages of 1000 from the bench's own list server (pages cut
// from memory, so the client is the bottleneck), decodes them, and moves
// them through the bounded page channel to a consumer that takes every
// page with the blocking next, as the Python listing does. The client is a
// core client built as construction builds it, over the public backend
// (signing, the attempt loop, the streaming page decoder, request metrics
// into a sink that discards them).
//
//   list_stream_objects_per_s               objects handed to the consumer
//                                           per second, best round
//   list_stream_cpu_ms_per_1000_objects     client CPU (every thread of this
//                                           process) per 1000 objects,
//                                           median of the rounds
//
// stderr has each round's time, the client's and the server's CPU.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_support.h"
#include "core_client.h"
#include "list_server.h"
#include "yorvnativeclient_core/client/yorv_client.h"
#include "yorvnativeclient_core/listing/list_stream.h"

namespace {

using namespace yorvnativeclient_core;

constexpr std::int64_t kObjects = 1000000;
constexpr int kRounds = 5;

struct Round {
  double seconds = 0;
  double cpu_seconds = 0;
};

// Lists the whole listing once; exits on a wrong page.
Round list_once(yorv_client::YorvClient& client) {
  const auto start = bench::Clock::now();
  const double cpu_start = bench::process_cpu_seconds();
  auto stream =
      client.list_objects("bench", "", 1000, "", false, "", "", list_stream::ListOptions{});
  std::int64_t seen = 0;
  for (;;) {
    auto page = stream->next();
    if (!page) {
      std::fprintf(stderr, "listing failed: %s\n", page.error().to_string().c_str());
      std::exit(1);
    }
    if (!*page) break;
    const auto& objects = (*page)->objects;
    if (objects.empty() || objects.front().key != bench::ListServer::key_of(seen)) {
      std::fprintf(stderr, "unexpected page at object %lld\n", static_cast<long long>(seen));
      std::exit(1);
    }
    seen += static_cast<std::int64_t>(objects.size());
  }
  Round round;
  round.seconds = bench::seconds_since(start);
  round.cpu_seconds = bench::process_cpu_seconds() - cpu_start;
  if (seen != kObjects) {
    std::fprintf(stderr, "listed %lld objects, expected %lld\n", static_cast<long long>(seen),
                 static_cast<long long>(kObjects));
    std::exit(1);
  }
  return round;
}

}  // namespace

int main() {
  bench::ListServer server(kObjects);
  if (!server.start()) {
    std::fprintf(stderr, "cannot start the list server\n");
    return 1;
  }
  auto runtime = platform::Runtime::create(platform::RuntimeOptions{0, 0, "bench-list"});
  if (!runtime) return 1;
  auto client = bench::core_client(server.endpoint(), *runtime);
  if (!client) return 1;

  list_once(*client);  // warm-up: connections, allocator
  std::vector<double> rates;
  std::vector<double> cpu_per_thousand;
  for (int round = 0; round < kRounds; ++round) {
    const double server_cpu = server.cpu_seconds();
    const Round measured = list_once(*client);
    rates.push_back(static_cast<double>(kObjects) / measured.seconds);
    cpu_per_thousand.push_back(measured.cpu_seconds * 1000.0 /
                               (static_cast<double>(kObjects) / 1000.0));
    std::fprintf(stderr, "round %d: %.3f s, client CPU %.3f s, server CPU %.3f s\n", round + 1,
                 measured.seconds, measured.cpu_seconds, server.cpu_seconds() - server_cpu);
  }
  client->close(false);
  std::printf("list_stream_objects_per_s: %.0f objects/s\n",
              *std::max_element(rates.begin(), rates.end()));
  std::printf("list_stream_cpu_ms_per_1000_objects: %.3f ms\n",
              bench::median(cpu_per_thousand));
  return 0;
}
