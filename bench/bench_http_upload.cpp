// One 1 GiB PUT over one connection by the bare platform HTTP client, next
// to `curl -T` of the same bytes to the same server in the same run. The
// server (bench/upload_server.h, a child process) reads every body to the
// end and answers 400 unless it has the object's length and CRC-64, so a
// client that sent other bytes fails the benchmark.
//
// Our body is the file mapped into memory (populated before the runs) and
// handed to the client as a stream of 1 MiB slices of that mapping, as a
// streamed write hands over its buffers; curl reads the same file from the
// page cache.
//
// Prints (stdout, `name: value unit`):
//   http_upload_gbps          our throughput, best of the runs (GB/s, 10^9 bytes)
//   curl_http_upload_gbps     curl's, best of the runs
//   http_upload_vs_curl       ours over curl's throughput
//   http_upload_cpu_vs_curl   our client CPU seconds per GiB over curl's (medians)
//   http_upload_context_switches_per_gib       of our whole process (median)
//   curl_http_upload_context_switches_per_gib  of the curl child (median)
// Needs /usr/bin/curl; see bench/README.md.
#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "platform/base/bytes.h"
#include "platform/codec/crc.h"
#include "platform/http/client.h"
#include "platform/runtime/runtime.h"
#include "upload_server.h"

// GCC 12 takes the coroutine frames of Asio's recycling allocator, once
// inlined, for a new/delete mismatch; they are not.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

constexpr std::uint64_t kSize = 1ull << 30;
constexpr std::size_t kBlock = 1 << 20;
constexpr std::size_t kSlice = 1 << 20;
constexpr int kRuns = 5;

// Writes kSize bytes to `path`: one pseudo-random block, each copy with its
// index in its first 8 bytes so that no two blocks are alike. Returns the
// CRC-64 of the whole.
std::uint64_t write_object(const std::filesystem::path& path) {
  std::vector<std::uint8_t> block(kBlock);
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  for (std::size_t i = 0; i < block.size(); i += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    std::memcpy(block.data() + i, &state, 8);
  }
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) bench::fail("could not create " + path.string());
  std::uint64_t crc = 0;
  for (std::uint64_t index = 0; index < kSize / kBlock; ++index) {
    std::memcpy(block.data(), &index, 8);
    crc = platform::crc64(crc, block);
    if (std::fwrite(block.data(), 1, block.size(), file) != block.size()) {
      bench::fail("could not write " + path.string());
    }
  }
  std::fclose(file);
  return crc;
}

// The file's bytes, mapped and faulted in now, so that no run pays for
// page faults.
platform::Bytes map_object(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) bench::fail("could not open " + path.string());
  void* pages = ::mmap(nullptr, kSize, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
  ::close(fd);
  if (pages == MAP_FAILED) bench::fail(std::string("mmap: ") + std::strerror(errno));
  std::shared_ptr<const void> owner(pages,
                                    [](const void* p) { ::munmap(const_cast<void*>(p), kSize); });
  return platform::Bytes::from_owner(owner, {static_cast<const std::uint8_t*>(pages), kSize});
}

// Hands out the object as slices of the mapping, without a copy.
class SliceSource : public platform::http::BodySource {
 public:
  explicit SliceSource(platform::Bytes whole) : whole_(std::move(whole)) {}

  asio::awaitable<platform::Result<std::optional<platform::Bytes>>> next() override {
    if (offset_ >= whole_.size()) co_return std::optional<platform::Bytes>();
    platform::Bytes piece = whole_.slice(offset_, kSlice);
    offset_ += piece.size();
    co_return std::optional<platform::Bytes>(std::move(piece));
  }

 private:
  platform::Bytes whole_;
  std::size_t offset_ = 0;
};

bench::Sample run_ours(platform::Runtime& runtime,
                       const std::shared_ptr<platform::http::Client>& client,
                       const std::string& url, const platform::Bytes& object) {
  const bench::Usage before = bench::process_usage();
  const auto start = bench::Clock::now();
  auto status = runtime.block_on([](std::shared_ptr<platform::http::Client> http,
                                    std::string target,
                                    platform::Bytes whole) -> asio::awaitable<int> {
    platform::http::Request request("PUT", target);
    request.body =
        platform::http::Body::stream(std::make_shared<SliceSource>(std::move(whole)), kSize);
    auto response = co_await http->send(std::move(request));
    if (!response) {
      std::fprintf(stderr, "PUT: %s\n", response.error().message.c_str());
      co_return 0;
    }
    for (;;) {  // the answer's body, to free the connection for the next run
      auto chunk = co_await response->body().next();
      if (!chunk || !*chunk) break;
    }
    co_return response->status();
  }(client, url, object));
  bench::Sample sample;
  sample.seconds = bench::seconds_since(start);
  const bench::Usage after = bench::process_usage();
  sample.cpu_seconds = after.cpu_seconds - before.cpu_seconds;
  sample.context_switches = after.context_switches - before.context_switches;
  if (!status || *status != 200) {
    bench::fail("PUT answered " + std::to_string(status ? *status : 0) + " instead of 200");
  }
  return sample;
}

}  // namespace

int main() {
  bench::Watchdog watchdog(std::chrono::minutes(20));
  if (!bench::have_curl()) {
    std::fprintf(stderr, "bench_http_upload needs /usr/bin/curl\n");
    return 1;
  }
  bench::TempDir dir("bench-put");
  if (dir.path().empty()) return 1;
  const std::filesystem::path file = std::filesystem::path(dir.path()) / "object";
  const std::uint64_t crc64 = write_object(file);

  // Forked before the runtime starts any thread.
  bench::UploadServer server(bench::ExpectedBody{kSize, crc64});
  if (!server.start()) {
    std::fprintf(stderr, "upload server did not start\n");
    return 1;
  }
  const std::string url = server.url("/put-object");

  auto runtime = platform::Runtime::create({});
  if (!runtime) return 1;
  auto client = platform::http::Client::create(*runtime, {});
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().message.c_str());
    return 1;
  }
  const platform::Bytes object = map_object(file);

  // Warm the page cache and the connection pool.
  bench::run_curl_upload(file.string(), url);
  run_ours(**runtime, *client, url, object);

  std::fprintf(stderr, "load average %s\n", bench::load_average().c_str());
  bench::Runs ours{kSize}, curl{kSize};
  for (int run = 0; run < kRuns; ++run) {
    const bench::Sample theirs = bench::run_curl_upload(file.string(), url);
    curl.add(theirs);
    const bench::Sample mine = run_ours(**runtime, *client, url, object);
    ours.add(mine);
    std::fprintf(stderr,
                 "run %d: ours %.3f s (%.3f s CPU, %ld context switches), "
                 "curl %.3f s (%.3f s CPU, %ld context switches)\n",
                 run, mine.seconds, mine.cpu_seconds, mine.context_switches, theirs.seconds,
                 theirs.cpu_seconds, theirs.context_switches);
  }
  client->reset();
  const double server_cpu = server.stop();
  std::fprintf(stderr, "CPU per GiB: ours %.3f s, curl %.3f s; server CPU in all %.2f s\n",
               ours.median_cpu_per_gib(), curl.median_cpu_per_gib(), server_cpu);

  std::printf("http_upload_gbps: %.3f GB/s\n", ours.best_gbps());
  std::printf("curl_http_upload_gbps: %.3f GB/s\n", curl.best_gbps());
  std::printf("http_upload_vs_curl: %.3f x\n", ours.best_gbps() / curl.best_gbps());
  std::printf("http_upload_cpu_vs_curl: %.3f x\n",
              ours.median_cpu_per_gib() / curl.median_cpu_per_gib());
  std::printf("http_upload_context_switches_per_gib: %.0f switches\n",
              ours.median_switches_per_gib());
  std::printf("curl_http_upload_context_switches_per_gib: %.0f switches\n",
              curl.median_switches_per_gib());
  return 0;
}
