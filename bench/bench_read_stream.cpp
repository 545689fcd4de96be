// Read streams of the core client against a local nginx, beside curl and the
// bare platform HTTP client in the same run, and through the in-memory
// backend (the engine alone). Every figure is taken twice: on the machine as
// it is, and with one busy-looping process per core started by the program
// ("_loaded").
//
// Prints (stdout, `name: value unit`):
//   read_stream_gbps          one stream, default part size and prefetch, 1 MiB reads
//   read_stream_vs_curl       its throughput over curl's one GET of the same object
//   read_stream_cpu_vs_curl   its client CPU per GiB over curl's (medians)
//   read_stream_peak_rss_mib  growth of the peak RSS while one stream reads
//   read_aggregate_gbps       8 streams at once on 8 objects
//   read_aggregate_vs_curl    over 8 curl processes at once on the same objects
//   read_core_gbps            one stream over the in-memory backend
//   small_read_per_s          16 KiB reads at random offsets, 64 in flight,
//                             one stream each (size and etag given)
//   small_get_raw_per_s       the same ranges by the bare HTTP client
//   small_read_vs_raw         the first over the second
// Needs /usr/sbin/nginx and /usr/bin/curl; see bench/README.md.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core_streams.h"
#include "platform/codec/crc.h"
#include "platform/http/client.h"
#include "platform/runtime/runtime.h"
#include "yorvnativeclient_core/client/yorv_client.h"
#include "yorvnativeclient_core/read/read_stream.h"
#include "yorvnativeclient_core/testing/memory_uni_client.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using yorvnativeclient_core::read_stream::ReadStream;
using yorvnativeclient_core::yorv_client::YorvClient;

// The size of "blob" and of the "agg0" to "agg7" objects that main creates. The byte-total check,
// the throughput figures and the range of random offsets all derive from it, so the files and this
// constant must agree.
constexpr std::uint64_t kSize = 1ull << 30;
constexpr int kStreams = 8;
constexpr int kRounds = 3;
constexpr int kSmallInFlight = 64;
// With 64 tasks, one timed call of per_second covers 64 * 150 = 9,600 reads, and it accepts no
// other total.
constexpr int kSmallPerTask = 150;
constexpr std::int64_t kSmallRead = 16384;

using bench::read_whole;
using bench::time_read;

// Reads the kStreams objects at once, one spawned task per object, and returns the bytes read by
// them together. The tasks write into buffers owned by this coroutine's frame, so it must join
// them before it returns.
asio::awaitable<std::uint64_t> many_streams(std::shared_ptr<YorvClient> client,
                                            std::shared_ptr<platform::Runtime> runtime) {
  // One buffer per stream, so concurrent reads don't share memory. The outer vector is sized once
  // and never grows, which keeps the &sinks[i] pointers held by the tasks valid.
  std::vector<std::vector<std::uint8_t>> sinks(kStreams,
                                               std::vector<std::uint8_t>(bench::kStreamReadLength));
  std::vector<platform::JoinHandle<std::uint64_t>> handles;
  for (int i = 0; i < kStreams; ++i) {
    handles.push_back(runtime->spawn(read_whole(client, "agg" + std::to_string(i), &sinks[i])));
  }
  std::uint64_t total = 0;
  for (auto& handle : handles) {
    auto read = co_await handle.join();
    // A task that failed to join adds 0, so the failure shows up as a short total, which the
    // caller rejects.
    total += read ? *read : 0;
  }
  co_return total;
}

// Throughput of one concurrent pass, in decimal gigabytes: 8 GiB is 8.59 GB, so a pass of 2 s
// gives about 4.29 GB/s. The clock also covers allocating the buffers and spawning the tasks. A
// short total ends the program, since a rate over missing bytes would mean nothing.
double aggregate_gbps(const std::shared_ptr<platform::Runtime>& runtime,
                      const std::shared_ptr<YorvClient>& client) {
  const auto start = bench::Clock::now();
  auto total = runtime->block_on(many_streams(client, runtime));
  const double seconds = std::chrono::duration<double>(bench::Clock::now() - start).count();
  if (!total || *total != kSize * kStreams) {
    std::fprintf(stderr, "aggregate read %llu bytes\n",
                 static_cast<unsigned long long>(total ? *total : 0));
    std::exit(1);
  }
  return static_cast<double>(*total) / 1e9 / seconds;
}

// The curl side of the aggregate comparison. The processes are started before the first wait, so
// their transfers overlap, and their startup time is part of the measurement.
double curl_aggregate_gbps(const bench::Nginx& nginx) {
  const auto start = bench::Clock::now();
  std::vector<pid_t> pids;
  for (int i = 0; i < kStreams; ++i) {
    pids.push_back(bench::spawn({"/usr/bin/curl", "-s", "-f", "-o", "/dev/null",
                                 nginx.url("/agg" + std::to_string(i))}));
  }
  // Waiting in start order doesn't distort the time: the clock stops once the slowest process has
  // exited, whichever that is. With -f, curl exits non-zero on an HTTP error status, so an error
  // page can't pass for a transfer.
  for (pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::exit(1);
  }
  const double seconds = std::chrono::duration<double>(bench::Clock::now() - start).count();
  return static_cast<double>(kSize) * kStreams / 1e9 / seconds;
}

// 16 KiB at random offsets, each read on a stream of its own opened with
// the object's etag and size, ranges of the read's own size.
asio::awaitable<int> small_reads(std::shared_ptr<YorvClient> client, std::string etag,
                                 std::uint32_t seed) {
  std::mt19937_64 random(seed);
  int done = 0;
  for (int i = 0; i < kSmallPerTask; ++i) {
    // Picks one of 1 GiB / 16 KiB = 65,536 aligned slots; a draw of 65,541 gives slot 5, offset
    // 81,920. The last slot starts 16 KiB before the end, so a full read always fits inside the
    // object.
    const std::int64_t offset =
        static_cast<std::int64_t>(random() % (kSize / kSmallRead)) * kSmallRead;
    std::shared_ptr<ReadStream> stream = co_await client->async_get_object(
        "bench", "blob", etag, static_cast<std::int64_t>(kSize), std::nullopt, false, true, false,
        kSmallRead, std::nullopt, std::nullopt);
    auto piece = co_await stream->async_read(offset, kSmallRead, false);
    // The first failed, empty or short read ends this task with the count so far. per_second then
    // finds fewer than 9,600 reads and exits instead of printing a rate.
    if (!piece || !*piece || (*piece)->size() != kSmallRead) {
      std::fprintf(stderr, "small read: %s\n",
                   piece ? "short" : piece.error().to_string().c_str());
      co_return done;
    }
    ++done;
  }
  co_return done;
}

// The bare-client counterpart of small_reads. The generator, seed and slot arithmetic are the
// same, so for equal seeds both request the same offsets in the same order.
asio::awaitable<int> small_gets(std::shared_ptr<platform::http::Client> http, std::string url,
                                std::uint32_t seed) {
  std::mt19937_64 random(seed);
  int done = 0;
  for (int i = 0; i < kSmallPerTask; ++i) {
    const std::uint64_t offset = random() % (kSize / kSmallRead) * kSmallRead;
    // An HTTP byte range includes its last byte, hence the -1 below: offset 81,920 asks for
    // "bytes=81920-98303", exactly 16,384 bytes.
    platform::http::Request request("GET", url);
    (void)request.add_header("Range", "bytes=" + std::to_string(offset) + "-" +
                                          std::to_string(offset + kSmallRead - 1));
    auto response = co_await http->send(std::move(request));
    // Only 206 counts: a plain 200 would mean the range was ignored and the whole 1 GiB object was
    // on its way.
    if (!response || response->status() != 206) co_return done;
    auto body = co_await response->read_all(1 << 20);
    if (!body || body->size() != kSmallRead) co_return done;
    ++done;
  }
  co_return done;
}

// Runs kSmallInFlight tasks at once and returns their reads per second. `task` maps a task index
// to a coroutine that returns its count of finished reads; the callers here use the index as the
// random seed. The callers' lambdas capture by reference, which holds because block_on returns
// only after the joins.
template <class Task>
double per_second(const std::shared_ptr<platform::Runtime>& runtime, Task task) {
  const auto start = bench::Clock::now();
  // The inner coroutine captures nothing and takes its state as parameters, which are kept in the
  // coroutine frame. Captures would live in the temporary lambda object instead.
  auto total = runtime->block_on([](std::shared_ptr<platform::Runtime> rt,
                                    Task make) -> asio::awaitable<int> {
    std::vector<platform::JoinHandle<int>> handles;
    for (int i = 0; i < kSmallInFlight; ++i) handles.push_back(rt->spawn(make(i)));
    int sum = 0;
    for (auto& handle : handles) {
      auto done = co_await handle.join();
      sum += done ? *done : 0;
    }
    co_return sum;
  }(runtime, task));
  // The time runs until the last task is joined, so a slow task lowers the figure; 9,600 reads in
  // 0.5 s give 19,200 per second.
  const double seconds = std::chrono::duration<double>(bench::Clock::now() - start).count();
  if (!total || *total != kSmallInFlight * kSmallPerTask) {
    std::fprintf(stderr, "small reads: %d done\n", total ? *total : 0);
    std::exit(1);
  }
  return *total / seconds;
}

// Measures the read path with no server or socket involved: the client is assembled by hand around
// an in-memory backend holding one 256 MiB object. The result is the fastest of kRounds passes
// after an untimed one.
double core_gbps(const std::shared_ptr<platform::Runtime>& runtime) {
  using yorvnativeclient_core::testing::MemoryUniClient;
  constexpr std::uint64_t kCoreSize = 256ull << 20;
  auto memory = std::make_shared<MemoryUniClient>(512 * 1024);
  std::vector<std::uint8_t> data(kCoreSize);
  // Fills the object with the low byte of i * 7, a pattern that repeats every 256 bytes: 0, 7, 14,
  // and at i = 37 the product 259 wraps to 3.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  memory->put("bench", "mem", platform::Bytes::from_vector(std::move(data)));
  auto client = std::make_shared<YorvClient>(yorvnativeclient_core::common::BufferPool(
      4096, 4096, yorvnativeclient_core::QuotaLimiter::create(0)));
  // This client doesn't come from with_runtime_inner, so its backend, runtime, metrics and
  // prefetch context are set here, before the first read uses them.
  client->uni_client = memory;
  client->runtime = runtime;
  client->metrics_client = std::make_shared<yorvnativeclient_core::metrics::MockMClient>();
  client->shared_prefetch_context =
      yorvnativeclient_core::yorv_client::SharedPrefetchContext::create(32);
  time_read(*runtime, client, "mem", kCoreSize);  // warm
  double best = 0;
  for (int round = 0; round < kRounds; ++round) {
    bench::Sample sample = time_read(*runtime, client, "mem", kCoreSize);
    best = std::max(best, static_cast<double>(kCoreSize) / 1e9 / sample.seconds);
  }
  return best;
}

// Takes the full set of figures once and prints them with `suffix` added to the names. Within a
// round the two sides run one after the other, so a drift in machine load tends to touch both.
// `etag` must be that of "blob", which the small reads open.
void run(const char* suffix, const std::shared_ptr<platform::Runtime>& runtime,
         const std::shared_ptr<YorvClient>& client, const bench::Nginx& nginx,
         const std::string& etag) {
  const std::string url = nginx.url("/blob");
  // One untimed transfer by each side, results dropped, so the first timed round doesn't carry the
  // cost of a cold start.
  bench::run_curl(url);
  time_read(*runtime, client, "blob", kSize);
  std::vector<double> ours_seconds, ours_cpu, curl_seconds, curl_cpu;
  double peak_rss_mib = 0;
  for (int round = 0; round < kRounds; ++round) {
    bench::Sample theirs = bench::run_curl(url);
    curl_seconds.push_back(theirs.seconds);
    curl_cpu.push_back(theirs.cpu_seconds);
    // The kernel's peak mark has to be reset before the timed read, or the peak of an earlier pass
    // would be counted. Growth is the new peak less the resident size just before the read:
    // 102,400 KiB rising to 143,360 KiB is 40 MiB. The largest growth of the rounds is kept,
    // whereas the speeds keep the best.
    bench::reset_peak_rss();
    const long rss_before = bench::rss_kib("VmRSS:");
    bench::Sample mine = time_read(*runtime, client, "blob", kSize);
    peak_rss_mib = std::max(peak_rss_mib, (bench::rss_kib("VmHWM:") - rss_before) / 1024.0);
    ours_seconds.push_back(mine.seconds);
    ours_cpu.push_back(mine.cpu_seconds);
    std::fprintf(stderr, "%s round %d: stream %.3f s (%.3f s CPU), curl %.3f s (%.3f s CPU)\n",
                 suffix, round, mine.seconds, mine.cpu_seconds, theirs.seconds,
                 theirs.cpu_seconds);
  }
  // Speeds come from the fastest round: 1 GiB is 1.074 GB, so 0.5 s gives about 2.147 GB/s.
  const double ours_gbps =
      kSize / 1e9 / *std::min_element(ours_seconds.begin(), ours_seconds.end());
  const double curl_gbps =
      kSize / 1e9 / *std::min_element(curl_seconds.begin(), curl_seconds.end());
  std::printf("read_stream_gbps%s: %.3f GB/s\n", suffix, ours_gbps);
  std::printf("read_stream_vs_curl%s: %.3f x\n", suffix, ours_gbps / curl_gbps);
  // Both sides move the same 1 GiB, so the ratio of CPU seconds is also the ratio per GiB. Here a
  // value below 1 favours the client, while in the throughput ratios a value above 1 does.
  std::printf("read_stream_cpu_vs_curl%s: %.3f x\n", suffix,
              bench::median(ours_cpu) / bench::median(curl_cpu));
  std::printf("read_stream_peak_rss_mib%s: %.1f MiB\n", suffix, peak_rss_mib);
  // Stdout is fully buffered when it goes to a pipe or file; the flush brings these figures out
  // before the next long section starts.
  std::fflush(stdout);

  double ours_agg = 0, curl_agg = 0;
  for (int round = 0; round < kRounds; ++round) {
    const double theirs = curl_aggregate_gbps(nginx);
    const double mine = aggregate_gbps(runtime, client);
    std::fprintf(stderr, "%s aggregate round %d: %.2f GB/s, curl %.2f GB/s\n", suffix, round,
                 mine, theirs);
    // The two maxima are kept separately, so the printed ratio may compare different rounds.
    ours_agg = std::max(ours_agg, mine);
    curl_agg = std::max(curl_agg, theirs);
  }
  std::printf("read_aggregate_gbps%s: %.3f GB/s\n", suffix, ours_agg);
  std::printf("read_aggregate_vs_curl%s: %.3f x\n", suffix, ours_agg / curl_agg);
  std::printf("read_core_gbps%s: %.3f GB/s\n", suffix, core_gbps(runtime));
  std::fflush(stdout);

  auto raw = platform::http::Client::create(runtime, {});
  if (!raw) std::exit(1);
  double ours_small = 0, raw_small = 0;
  for (int round = 0; round < kRounds; ++round) {
    // The task index is the seed on both sides, so the two calls fetch identical sets of ranges.
    const double theirs = per_second(runtime, [&](int i) { return small_gets(*raw, url, i); });
    const double mine = per_second(runtime, [&](int i) { return small_reads(client, etag, i); });
    std::fprintf(stderr, "%s small round %d: %.0f/s, raw %.0f/s\n", suffix, round, mine, theirs);
    ours_small = std::max(ours_small, mine);
    raw_small = std::max(raw_small, theirs);
  }
  raw->reset();
  std::printf("small_read_per_s%s: %.0f /s\n", suffix, ours_small);
  std::printf("small_get_raw_per_s%s: %.0f /s\n", suffix, raw_small);
  std::printf("small_read_vs_raw%s: %.3f x\n", suffix, ours_small / raw_small);
  std::fflush(stdout);
}

}  // namespace

// Without an argument the whole set is measured twice, idle and loaded. A first argument of
// --core, --stream or --small runs just that profiling loop; other values fall through to the full
// run. --core is handled before the nginx check because it needs no server.
int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--core") {
    // The engine alone, for profiling.
    auto runtime = platform::Runtime::create({});
    if (!runtime) return 1;
    std::printf("read_core_gbps: %.3f GB/s\n", core_gbps(*runtime));
    return 0;
  }
  if (!bench::have_nginx_and_curl()) {
    std::fprintf(stderr, "bench_read_stream needs /usr/sbin/nginx and /usr/bin/curl\n");
    return 1;
  }
  const unsigned cores = std::thread::hardware_concurrency();
  // A fixed response header carries the CRC-64 of 1 GiB of zeros. One value fits the nine files
  // because they are sparse, read back as zeros and have the same size; changing the content or
  // size of one would make the header wrong for it.
  bench::Nginx nginx("add_header x-yorv-hash-crc64ecma " +
                         std::to_string(bench::zeros_crc64(kSize)) +
                         ";",
                     kStreams);
  bench::make_sparse_file(nginx.www() / "blob", kSize);
  for (int i = 0; i < kStreams; ++i) {
    bench::make_sparse_file(nginx.www() / ("agg" + std::to_string(i)), kSize);
  }
  if (!nginx.start()) return 1;

  auto runtime = platform::Runtime::create({});
  if (!runtime) return 1;
  yorvnativeclient_core::yorv_client::YorvClientOptions options;
  options.auth_type = yorvnativeclient_core::yorv_client::AuthType::AccessKey{
      "AKBENCHMARK", "SKBENCHMARK", std::nullopt};
  options.service_domain_type = yorvnativeclient_core::yorv_client::ServiceDomainType::Endpoint{
      "test-region-1", nginx.endpoint()};
  options.shared_runtime = *runtime;
  yorvnativeclient_core::yorv_client::ConstructionSettings settings;
  // Keeps the bucket out of the request path, so the key "blob" reaches the file at the top of the
  // www folder, the same URL curl fetches.
  settings.is_custom_domain = true;
  auto client = (*runtime)->block_on(
      YorvClient::with_runtime_inner(std::move(options), *runtime, std::move(settings)));
  // Two results are nested: the outer one tells whether block_on ran the coroutine, the inner one
  // whether the client was built. They carry different error types, hence the two ways of getting
  // the message.
  if (!client || !*client) {
    std::fprintf(stderr, "client: %s\n",
                 client ? (*client).error().to_string().c_str() : client.error().message.c_str());
    return 1;
  }
  std::shared_ptr<YorvClient> core = std::move(**client);
  // One lookup supplies the etag for the small reads, and it shows that client and server can talk
  // before anything is timed.
  auto head = core->head_object("bench", "blob", std::nullopt);
  if (!head) {
    std::fprintf(stderr, "head: %s\n", head.error().to_string().c_str());
    return 1;
  }
  const std::string etag = head->first.etag;

  if (argc > 1 && std::string_view(argv[1]) == "--stream") {
    // One stream after another, for profiling.
    for (int pass = 0; pass < 4; ++pass) {
      bench::Sample sample = time_read(**runtime, core, "blob", kSize);
      std::printf("stream pass: %.3f GB/s, %.3f s CPU\n", kSize / 1e9 / sample.seconds,
                  sample.cpu_seconds);
    }
    core->close(false);
    return 0;
  }
  if (argc > 1 && std::string_view(argv[1]) == "--small") {
    // Ours and the bare client in turn, with the process CPU of each read.
    auto raw = platform::http::Client::create(*runtime, {});
    if (!raw) return 1;
    const std::string url = nginx.url("/blob");
    // A double, so the per-read divisions below keep their fractions: 0.48 s of CPU over 9,600
    // reads is 50 us each.
    constexpr double kReads = kSmallInFlight * kSmallPerTask;
    for (int pass = 0; pass < 3; ++pass) {
      bench::Usage before = bench::process_usage();
      const double mine =
          per_second(*runtime, [&](int i) { return small_reads(core, etag, i); });
      bench::Usage after = bench::process_usage();
      const double mine_cpu = (after.cpu_seconds - before.cpu_seconds) / kReads * 1e6;
      const double mine_switches =
          static_cast<double>(after.context_switches - before.context_switches) / kReads;
      // The end sample of our reads serves as the start sample of the bare client's, as nothing is
      // measured in between.
      before = after;
      const double theirs = per_second(*runtime, [&](int i) { return small_gets(*raw, url, i); });
      after = bench::process_usage();
      const double their_cpu = (after.cpu_seconds - before.cpu_seconds) / kReads * 1e6;
      const double their_switches =
          static_cast<double>(after.context_switches - before.context_switches) / kReads;
      std::printf(
          "small reads: %.0f /s, %.1f us CPU and %.2f switches each; "
          "bare client %.0f /s, %.1f us CPU and %.2f switches each\n",
          mine, mine_cpu, mine_switches, theirs, their_cpu, their_switches);
    }
    raw->reset();
    core->close(false);
    return 0;
  }
  // The idle run has to finish before the busy processes start. Both runs use the same client,
  // server and objects, so the load is what differs between their figures.
  run("", *runtime, core, nginx, etag);
  bench::BusyLoad load;
  load.start(cores);
  run("_loaded", *runtime, core, nginx, etag);
  load.stop();
  core->close(false);
  nginx.stop();
  return 0;
}
