// One 1 GiB object uploaded through the SDK client's multipart operations
// (create, 8 MiB parts from memory buffers with a few in flight, complete)
// to a local server that checksums and discards what it receives, next to
// the curl command line tool's `curl -T` of the same bytes to the same
// server in the same run: on a quiet machine, then with a busy-looping
// process on every core.
//
// Prints (stdout, `name: value unit`):
//   mpu_upload_gbps_inflightN     our throughput with N parts in flight, best round
//                                 (GB/s, 10^9 bytes), one line per N
//   mpu_upload_peak_rss_mib_inflightN  growth of our peak RSS during an upload with N
//                                 parts in flight, worst round (the part buffers included)
//   mpu_upload_parts_in_flight    the N of the best throughput; the figures below are its
//   mpu_upload_gbps               our best throughput
//   curl_upload_gbps              curl's, best round
//   mpu_upload_vs_curl            ours over curl's throughput
//   mpu_upload_peak_rss_mib       peak RSS growth with that N
//   mpu_upload_cpu_per_gib_vs_curl  client CPU per GiB with 8 parts in flight over
//                                 curl's one-connection PUT (medians)
//   mpu_upload_context_switches_per_gib, curl_upload_context_switches_per_gib
//                                 of our whole process (8 in flight) and of curl (medians)
//   mpu_upload_loaded_gbps, curl_upload_loaded_gbps, mpu_upload_loaded_vs_curl,
//   mpu_upload_loaded_cpu_per_gib_vs_curl  the same under the busy load (8 in flight)
// Needs /usr/bin/curl; see bench/README.md.
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "platform/runtime/async.h"
#include "platform/base/bytes.h"
#include "platform/codec/crc.h"
#include "platform/runtime/runtime.h"
#include "upload_server.h"
#include "yorv_sdk/client/async_runtime.h"
#include "yorv_sdk/client/client.h"
#include "yorv_sdk/multipart/ops.h"

// GCC 12 takes the coroutine frames of Asio's recycling allocator, once
// inlined, for a new/delete mismatch; they are not.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

constexpr std::uint64_t kPartSize = 8ull << 20;
constexpr std::uint64_t kObjectSize = 1ull << 30;
constexpr std::int64_t kPartCount = static_cast<std::int64_t>(kObjectSize / kPartSize);
// Parts in flight, one reused buffer each: every setting is measured.
constexpr std::array<int, 2> kPartsInFlight{4, 8};
// The setting whose CPU is set against curl's, and the only one loaded.
constexpr std::size_t kEightInFlight = 1;
static_assert(kPartsInFlight[kEightInFlight] == 8);
constexpr int kRounds = 5;
constexpr int kLoadedRounds = 5;
constexpr const char* kBucket = "bench";
constexpr const char* kKey = "mpu-object";

// The object's bytes: part N is one fixed pseudo-random block with N in its
// first 8 bytes, so every part differs and any buffer can be made into any
// part by rewriting those 8 bytes.
class ObjectContent {
 public:
  ObjectContent() : block_(kPartSize) {
    std::uint64_t state = 0x9e3779b97f4a7c15ull;
    for (std::size_t i = 0; i < block_.size(); i += 8) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      std::memcpy(block_.data() + i, &state, 8);
    }
  }

  const std::vector<std::uint8_t>& block() const { return block_; }

  static void stamp(std::uint8_t* part, std::int64_t number) { std::memcpy(part, &number, 8); }

  // Writes the whole object to `path` (for curl) and returns its CRC-64.
  std::uint64_t write_file(const std::filesystem::path& path) const {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return 0;
    std::vector<std::uint8_t> part = block_;
    std::uint64_t crc = 0;
    for (std::int64_t number = 1; number <= kPartCount; ++number) {
      stamp(part.data(), number);
      crc = platform::crc64(crc, part);
      std::fwrite(part.data(), 1, part.size(), file);
    }
    std::fclose(file);
    return crc;
  }

 private:
  std::vector<std::uint8_t> block_;
};

// A part buffer of our own mapping, so that its pages count in our RSS
// while it lives and leave it when it goes, whatever the allocator keeps.
class PartBuffer {
 public:
  explicit PartBuffer(const ObjectContent& content) {
    void* pages =
        ::mmap(nullptr, kPartSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) bench::fail(std::string("mmap: ") + std::strerror(errno));
    std::memcpy(pages, content.block().data(), kPartSize);
    storage_ = std::shared_ptr<std::uint8_t>(static_cast<std::uint8_t*>(pages),
                                             [](std::uint8_t* p) { ::munmap(p, kPartSize); });
  }

  // True while a request (or the transfer behind it, which may be torn
  // down a little after its answer arrived) still holds the buffer.
  bool in_use() const { return storage_.use_count() != 1; }

  // The buffer made into part `number`, shared with the request without a
  // copy. Only when it is not in use.
  platform::Bytes make_part(std::int64_t number) {
    ObjectContent::stamp(storage_.get(), number);
    return platform::Bytes::from_owner(storage_, {storage_.get(), kPartSize});
  }

 private:
  std::shared_ptr<std::uint8_t> storage_;
};

// Parts whose buffer had to wait for the transport to let go of it, and
// how long they waited in all.
std::atomic<std::uint64_t> g_buffer_waits{0};
std::atomic<std::uint64_t> g_buffer_wait_us{0};

// One worker: takes the next part number until none is left and uploads
// it from its own buffer. Returns an error text, empty on success.
asio::awaitable<std::string> send_parts(const yorv_sdk::YorvClientImpl& client,
                                        const std::string& upload_id, PartBuffer& buffer,
                                        std::atomic<std::int64_t>& next_part,
                                        std::vector<yorv_sdk::UploadedPart>& uploaded) {
  for (;;) {
    const std::int64_t number = next_part.fetch_add(1);
    if (number > kPartCount) co_return std::string();
    if (buffer.in_use()) {
      const auto wait_start = bench::Clock::now();
      g_buffer_waits.fetch_add(1);
      for (int wait = 0; buffer.in_use(); ++wait) {
        if (wait == 10000) co_return std::string("part buffer still held after its upload");
        co_await platform::sleep(std::chrono::microseconds(20));
      }
      g_buffer_wait_us.fetch_add(static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(bench::Clock::now() - wait_start)
              .count()));
    }
    yorv_sdk::UploadPartFromBufferInput input(kBucket, kKey, upload_id);
    input.part_number = number;
    std::vector<platform::Bytes> body{buffer.make_part(number)};
    input.set_content_with_bytes_list(std::move(body));
    auto output = co_await yorv_sdk::upload_part_from_buffer(client, input);
    if (!output) co_return "part " + std::to_string(number) + ": " + output.error().to_string();
    uploaded[static_cast<std::size_t>(number - 1)] = yorv_sdk::UploadedPart(number, output->etag);
  }
}

struct UploadOutcome {
  std::string error;
  std::uint64_t crc64 = 0;  // the server's CRC-64 of the completed object
};

asio::awaitable<UploadOutcome> multipart_upload(platform::Runtime& runtime,
                                                const yorv_sdk::YorvClientImpl& client,
                                                std::vector<PartBuffer>& buffers) {
  UploadOutcome outcome;
  yorv_sdk::CreateMultipartUploadInput create(kBucket, kKey);
  auto created = co_await yorv_sdk::create_multipart_upload(client, create);
  if (!created) {
    outcome.error = "create: " + created.error().to_string();
    co_return outcome;
  }
  std::atomic<std::int64_t> next_part{1};
  std::vector<yorv_sdk::UploadedPart> uploaded(kPartCount);
  std::vector<platform::JoinHandle<std::string>> workers;
  for (PartBuffer& buffer : buffers) {
    workers.push_back(
        runtime.spawn(send_parts(client, created->upload_id, buffer, next_part, uploaded)));
  }
  for (auto& worker : workers) {
    auto failure = co_await worker.join();
    if (!failure) {
      outcome.error = failure.error().message;
    } else if (!failure->empty()) {
      outcome.error = std::move(*failure);
    }
  }
  if (!outcome.error.empty()) {
    yorv_sdk::AbortMultipartUploadInput abort_input(kBucket, kKey, created->upload_id);
    co_await yorv_sdk::abort_multipart_upload(client, abort_input);
    co_return outcome;
  }
  yorv_sdk::CompleteMultipartUploadInput complete(kBucket, kKey, created->upload_id);
  complete.parts = std::move(uploaded);
  auto completed = co_await yorv_sdk::complete_multipart_upload(client, complete);
  if (!completed) {
    outcome.error = "complete: " + completed.error().to_string();
    co_return outcome;
  }
  outcome.crc64 = completed->hash_crc64ecma;
  co_return outcome;
}

struct UploadSample {
  double seconds = 0;
  double cpu_seconds = 0;
  double rss_growth_mib = 0;
  long context_switches = 0;
  double server_cpu_seconds = 0;
  double server_busiest_share = 0;  // of a connection thread while it received a body
};

// Starts the server-side readings of one run.
double begin_server_reading(bench::UploadServer& server) {
  server.reset_busiest_body_share();
  return server.cpu_seconds();
}

void end_server_reading(const bench::UploadServer& server, double cpu_before,
                        UploadSample& sample) {
  sample.server_cpu_seconds = server.cpu_seconds() - cpu_before;
  sample.server_busiest_share = server.busiest_body_share();
}

UploadSample run_sdk(platform::Runtime& runtime, const yorv_sdk::YorvClientImpl& client,
                     const ObjectContent& content, int parts_in_flight, std::uint64_t object_crc64,
                     bench::UploadServer& server) {
  bench::reset_peak_rss();
  const long rss_before = bench::rss_kib("VmRSS:");
  std::vector<PartBuffer> buffers;
  for (int i = 0; i < parts_in_flight; ++i) buffers.emplace_back(content);
  const double server_cpu_before = begin_server_reading(server);
  const bench::Usage before = bench::process_usage();
  const auto start = bench::Clock::now();
  auto outcome = runtime.block_on(multipart_upload(runtime, client, buffers));
  UploadSample sample;
  sample.seconds = bench::seconds_since(start);
  const bench::Usage after = bench::process_usage();
  sample.cpu_seconds = after.cpu_seconds - before.cpu_seconds;
  sample.context_switches = after.context_switches - before.context_switches;
  sample.rss_growth_mib = static_cast<double>(bench::rss_kib("VmHWM:") - rss_before) / 1024.0;
  end_server_reading(server, server_cpu_before, sample);
  if (!outcome || !outcome->error.empty()) {
    bench::fail("multipart upload failed: " +
                (outcome ? outcome->error : outcome.error().message));
  }
  if (outcome->crc64 != object_crc64) {
    bench::fail("completed object has CRC-64 " + std::to_string(outcome->crc64) +
                " instead of " + std::to_string(object_crc64));
  }
  return sample;
}

// `curl -T FILE URL`: a PUT of the file; the server refuses other bytes.
UploadSample run_curl(const std::string& file, const std::string& url,
                      bench::UploadServer& server) {
  const double server_cpu_before = begin_server_reading(server);
  const bench::Sample curl = bench::run_curl_upload(file, url);
  UploadSample sample;
  sample.seconds = curl.seconds;
  sample.cpu_seconds = curl.cpu_seconds;
  sample.context_switches = curl.context_switches;
  end_server_reading(server, server_cpu_before, sample);
  return sample;
}

// `rss` is our peak RSS growth, left out for curl's runs.
void report_round(const std::string& who, const UploadSample& sample, bool rss) {
  const std::string rss_text =
      rss ? "  RSS +" + std::to_string(static_cast<int>(sample.rss_growth_mib)) + " MiB" : "";
  std::fprintf(stderr,
               "  %-7s %.3f s  %.2f GB/s  client CPU %.3f s%s  server CPU %.3f s "
               "(a thread at most %.0f%% busy on a body)\n",
               who.c_str(), sample.seconds, static_cast<double>(kObjectSize) / 1e9 / sample.seconds,
               sample.cpu_seconds, rss_text.c_str(), sample.server_cpu_seconds,
               100.0 * sample.server_busiest_share);
}

struct Series {
  std::vector<UploadSample> samples;

  double best_gbps() const {
    double best = 0;
    for (const auto& s : samples)
      best = std::max(best, static_cast<double>(kObjectSize) / 1e9 / s.seconds);
    return best;
  }
  double worst_rss_mib() const {
    double worst = 0;
    for (const auto& s : samples) worst = std::max(worst, s.rss_growth_mib);
    return worst;
  }
  double median_cpu_per_gib() const {
    std::vector<double> cpu;
    for (const auto& s : samples) cpu.push_back(s.cpu_seconds);
    return bench::median(cpu) / (static_cast<double>(kObjectSize) / (1ull << 30));
  }
  double median_switches_per_gib() const {
    std::vector<double> switches;
    for (const auto& s : samples) switches.push_back(static_cast<double>(s.context_switches));
    return bench::median(switches) / (static_cast<double>(kObjectSize) / (1ull << 30));
  }
  double most_busy_server_thread() const {
    double most = 0;
    for (const auto& s : samples) most = std::max(most, s.server_busiest_share);
    return most;
  }
};

}  // namespace

int main() {
  bench::Watchdog watchdog(std::chrono::minutes(30));
  if (!bench::have_curl()) {
    std::fprintf(stderr, "bench_mpu_upload needs /usr/bin/curl\n");
    return 1;
  }
  // The 1 GiB file for curl.
  bench::TempDir dir("bench-mpu");
  if (dir.path().empty()) return 1;
  const std::filesystem::path file = std::filesystem::path(dir.path()) / "object";

  const ObjectContent content;
  const std::uint64_t object_crc64 = content.write_file(file);
  if (std::filesystem::file_size(file) != kObjectSize) {
    std::fprintf(stderr, "could not write %s\n", file.c_str());
    return 1;
  }

  // Forked before the runtime starts any thread.
  bench::ExpectedBody whole{kObjectSize, object_crc64};
  bench::UploadServer server(whole);
  if (!server.start()) {
    std::fprintf(stderr, "upload server did not start\n");
    return 1;
  }
  const std::string curl_url = server.url("/curl-object");

  auto runtime = platform::Runtime::create({});
  if (!runtime) return 1;
  yorv_sdk::YorvClientBuilder builder;
  // The server checks no signature.
  builder.ak("AKBENCHMARK")
      .sk("SKBENCHMARK")
      .region("test-region-1")
      .endpoint(server.endpoint())
      .runtime(std::make_shared<yorv_sdk::PlatformAsyncRuntime>(*runtime));
  // The URL is endpoint + "/" + key, as for a bucket under its own domain.
  builder.config().is_custom_domain = true;
  builder.config().dns_cache_async_refresh = false;
  auto client = std::move(builder).build();
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().to_string().c_str());
    return 1;
  }

  // Warm the page cache and the connection pools.
  run_curl(file.string(), curl_url, server);
  for (int in_flight : kPartsInFlight) {
    run_sdk(**runtime, **client, content, in_flight, object_crc64, server);
  }

  std::fprintf(stderr, "quiet, load average %s\n", bench::load_average().c_str());
  Series curl;
  std::array<Series, kPartsInFlight.size()> ours;
  for (int round = 0; round < kRounds; ++round) {
    std::fprintf(stderr, "round %d:\n", round);
    curl.samples.push_back(run_curl(file.string(), curl_url, server));
    report_round("curl", curl.samples.back(), false);
    for (std::size_t i = 0; i < kPartsInFlight.size(); ++i) {
      ours[i].samples.push_back(
          run_sdk(**runtime, **client, content, kPartsInFlight[i], object_crc64, server));
      report_round("sdk x" + std::to_string(kPartsInFlight[i]), ours[i].samples.back(), true);
    }
  }
  Series loaded_curl, loaded_ours;
  {
    bench::BusyLoad load;
    load.start();
    std::fprintf(stderr, "loaded: %zu busy processes\n", load.processes());
    for (int round = 0; round < kLoadedRounds; ++round) {
      std::fprintf(stderr, "loaded round %d:\n", round);
      loaded_curl.samples.push_back(run_curl(file.string(), curl_url, server));
      report_round("curl", loaded_curl.samples.back(), false);
      loaded_ours.samples.push_back(run_sdk(**runtime, **client, content,
                                            kPartsInFlight[kEightInFlight], object_crc64, server));
      report_round("sdk x8", loaded_ours.samples.back(), true);
    }
  }
  client->reset();
  const double server_cpu = server.stop();
  std::fprintf(stderr,
               "server CPU over the whole benchmark: %.2f s; parts whose buffer was still "
               "held after the previous part's answer: %llu (%.1f ms of waiting in all)\n",
               server_cpu, static_cast<unsigned long long>(g_buffer_waits.load()),
               static_cast<double>(g_buffer_wait_us.load()) / 1000.0);

  std::size_t best = 0;
  for (std::size_t i = 0; i < kPartsInFlight.size(); ++i) {
    std::fprintf(stderr,
                 "%d in flight: client CPU per GiB %.3f s (curl %.3f s), busiest server "
                 "thread at most %.0f%% (curl's run: %.0f%%)\n",
                 kPartsInFlight[i], ours[i].median_cpu_per_gib(), curl.median_cpu_per_gib(),
                 100.0 * ours[i].most_busy_server_thread(), 100.0 * curl.most_busy_server_thread());
    std::printf("mpu_upload_gbps_inflight%d: %.3f GB/s\n", kPartsInFlight[i], ours[i].best_gbps());
    std::printf("mpu_upload_peak_rss_mib_inflight%d: %.1f MiB\n", kPartsInFlight[i],
                ours[i].worst_rss_mib());
    if (ours[i].best_gbps() > ours[best].best_gbps()) best = i;
  }
  std::printf("mpu_upload_parts_in_flight: %d parts\n", kPartsInFlight[best]);
  std::printf("mpu_upload_gbps: %.3f GB/s\n", ours[best].best_gbps());
  std::printf("curl_upload_gbps: %.3f GB/s\n", curl.best_gbps());
  std::printf("mpu_upload_vs_curl: %.3f x\n", ours[best].best_gbps() / curl.best_gbps());
  std::printf("mpu_upload_peak_rss_mib: %.1f MiB\n", ours[best].worst_rss_mib());
  const Series& eight = ours[kEightInFlight];
  std::printf("mpu_upload_cpu_per_gib_vs_curl: %.3f x\n",
              eight.median_cpu_per_gib() / curl.median_cpu_per_gib());
  std::printf("mpu_upload_context_switches_per_gib: %.0f switches\n",
              eight.median_switches_per_gib());
  std::printf("curl_upload_context_switches_per_gib: %.0f switches\n",
              curl.median_switches_per_gib());
  std::printf("mpu_upload_loaded_gbps: %.3f GB/s\n", loaded_ours.best_gbps());
  std::printf("curl_upload_loaded_gbps: %.3f GB/s\n", loaded_curl.best_gbps());
  std::printf("mpu_upload_loaded_vs_curl: %.3f x\n",
              loaded_ours.best_gbps() / loaded_curl.best_gbps());
  std::printf("mpu_upload_loaded_cpu_per_gib_vs_curl: %.3f x\n",
              loaded_ours.median_cpu_per_gib() / loaded_curl.median_cpu_per_gib());
  return 0;
}
