// Random-write streams: committing a 1 GiB object after scattered small
// writes, against uploading it whole again, and filling a part with zeros.
//
// The server is upload_server.h in a child process, serving one stored
// 1 GiB object: ranged reads give its bytes, part copies take them on the
// server without a transfer. The rewrite is the core write stream (8 MiB
// parts, the client's defaults) writing 1 GiB. The commit opens a
// random-write stream over the stored object, makes 1,000 writes of 4 KiB
// at random 4 KiB-aligned offsets (fixed seed) and flushes it: parts left
// untouched are copied on the server, touched ones are read back, filled
// and uploaded. Commits are timed for several part sizes.
//
// Prints (stdout, `name: value unit`):
//   random_write_commit_vs_rewrite             rewrite time over commit time, 128 KiB parts
//   random_write_commit_vs_rewrite_part_1mib   the same with 1 MiB parts
//   random_write_commit_vs_rewrite_part_8mib   the same with 8 MiB parts
//   random_write_zero_fill_gbps                a 256 MiB part file filled with zeros
//   random_write_zero_fill_8kib_gbps           the same in 8 KiB writes, for reference
// Best of 3 rounds each; see bench/README.md.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "platform/runtime/runtime.h"
#include "upload_server.h"
#include "yorvnativeclient_core/client/yorv_client.h"
#include "yorvnativeclient_core/random_write/random_write_stream.h"
#include "yorvnativeclient_core/testing/random_write_writer.h"
#include "yorvnativeclient_core/write/write_stream.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace core = yorvnativeclient_core;
namespace rw = yorvnativeclient_core::random_write_stream;

constexpr std::uint64_t kObjectSize = 1ull << 30;
constexpr std::uint64_t kWriteSize = 8ull << 20;
constexpr int kSmallWrites = 1000;
constexpr std::int64_t kSmallWrite = 4096;
constexpr std::int64_t kZeroPart = 256ll << 20;
constexpr int kRounds = 3;

// The folder of the part files; removed however the benchmark ends.
std::string g_temp_dir;

using bench::fail;

double rewrite_seconds(core::yorv_client::YorvClient& client) {
  std::vector<std::uint8_t> block(kWriteSize, 0x5a);
  const auto start = bench::Clock::now();
  auto stream = client.put_object("bench", "object", core::WriteParameters{}, std::nullopt);
  if (!stream) fail("open failed: " + stream.error().to_string());
  for (std::uint64_t written = 0; written < kObjectSize; written += kWriteSize) {
    if (auto done = (*stream)->write(block); !done) {
      fail("write failed: " + done.error().to_string());
    }
  }
  if (auto closed = (*stream)->close(); !closed) {
    fail("close failed: " + closed.error().to_string());
  }
  return bench::seconds_since(start);
}

std::shared_ptr<rw::RandomWriteStream> open_stream(
    const std::shared_ptr<core::yorv_client::YorvClient>& client, std::int64_t part_size,
    std::uint64_t served_crc64) {
  rw::WriteContextInputs in;
  in.client = client;
  in.bucket = "bench";
  in.key = "object";
  in.part_size = part_size;
  in.length = static_cast<std::int64_t>(kObjectSize);
  in.object_info = rw::ObjectInfo{"object", bench::upload_server_detail::ServedObject::kEtag,
                                  static_cast<std::int64_t>(kObjectSize), served_crc64};
  in.temp_file_folder = g_temp_dir + "/parts";
  auto context = rw::WriteContext::create(std::move(in));
  if (!context) fail("context: " + context.error().to_string());
  return rw::RandomWriteStream::create(*context);
}

// Seconds to commit the stored object after the scattered writes (the
// writes themselves not counted); the parts touched, through `touched`.
double commit_seconds(const std::shared_ptr<core::yorv_client::YorvClient>& client,
                      std::int64_t part_size, std::uint64_t served_crc64, std::size_t& touched) {
  auto stream = open_stream(client, part_size, served_crc64);
  std::mt19937_64 random(20240601);
  std::uniform_int_distribution<std::int64_t> slot(0, kObjectSize / kSmallWrite - 1);
  const std::string data(kSmallWrite, 'w');
  std::vector<std::int64_t> parts;
  for (int i = 0; i < kSmallWrites; ++i) {
    const std::int64_t offset = slot(random) * kSmallWrite;
    parts.push_back(offset / part_size);
    auto written = client->runtime->block_on(core::testing::write_at(stream, offset, data));
    if (!written || !*written) fail("small write failed");
  }
  std::sort(parts.begin(), parts.end());
  touched = static_cast<std::size_t>(std::unique(parts.begin(), parts.end()) - parts.begin());
  const auto start = bench::Clock::now();
  auto flushed = client->runtime->block_on(stream->do_async_flush());
  const double seconds = bench::seconds_since(start);
  if (!flushed || !*flushed) fail("commit failed");
  // Committed: the close only invalidates the stream and releases its parts.
  stream->write_context->dirty = false;
  (void)client->runtime->block_on(stream->async_close_and_invalid());
  return seconds;
}

// Seconds to fill a new 256 MiB part file with zeros: as the fill does, or
// in 8 KiB writes.
double zero_fill_seconds(const std::shared_ptr<core::yorv_client::YorvClient>& client,
                         bool in_small_writes) {
  rw::WriteContextInputs in;
  in.client = client;
  in.bucket = "bench";
  in.key = "zeros";
  in.part_size = kZeroPart;  // above the pool's buffer size: a part file
  in.temp_file_folder = g_temp_dir + "/zeros";
  auto context = rw::WriteContext::create(std::move(in));
  if (!context) fail("context: " + context.error().to_string());
  auto part = std::make_shared<rw::PartWriteStream>(*context, 1);
  const rw::PartData& data = part->status->data();
  auto fill = [&]() -> asio::awaitable<bool> {
    if (!in_small_writes) {
      auto filled = co_await data.prepare_for_flush(*context, std::nullopt, 0, 1, kZeroPart);
      co_return filled.has_value();
    }
    auto made = co_await rw::PartData::make_inner_data(*context, 0, 1);
    if (!made) co_return false;
    static const std::uint8_t zeros[8192] = {};
    for (std::int64_t at = 0; at < kZeroPart; at += sizeof(zeros)) {
      auto written = co_await made->write(zeros, at, sizeof(zeros), *context);
      if (!written) co_return false;
    }
    co_await rw::PartData::release_inner_data(std::move(*made), *context);
    co_return true;
  };
  const auto start = bench::Clock::now();
  auto filled = client->runtime->block_on(fill());
  const double seconds = bench::seconds_since(start);
  if (!filled || !*filled) fail("zero fill failed");
  client->runtime->block_on(data.recycle(*context));
  return seconds;
}

}  // namespace

int main() {
  bench::Watchdog watchdog(std::chrono::minutes(20));
  bench::TempDir temp_dir("bench-random-write");
  if (temp_dir.path().empty()) fail("no temporary folder");
  g_temp_dir = temp_dir.path();

  // Forked before any runtime thread starts.
  bench::UploadServer server({kObjectSize, 0});
  server.serve_object(kObjectSize);
  if (!server.start()) fail("upload server did not start");
  const std::uint64_t served_crc64 =
      bench::upload_server_detail::ServedObject(kObjectSize).crc64();

  core::yorv_client::YorvClientOptions options;
  options.auth_type =
      core::yorv_client::AuthType::AccessKey{"AKBENCHMARK", "SKBENCHMARK", std::nullopt};
  options.service_domain_type =
      core::yorv_client::ServiceDomainType::Endpoint{"test-region-1", server.endpoint()};
  auto runtime = platform::Runtime::create({});
  if (!runtime) return 1;
  options.shared_runtime = *runtime;
  core::yorv_client::ConstructionSettings settings;
  settings.is_custom_domain = true;  // the URL is endpoint + "/" + key
  auto built = (*runtime)->block_on(
      core::yorv_client::YorvClient::with_runtime_inner(options, *runtime, settings));
  if (!built || !*built) fail("client construction failed");
  auto client = std::move(**built);

  std::fprintf(stderr, "load average before: %s\n", bench::load_average().c_str());
  (void)rewrite_seconds(*client);  // warms the pool and the connections
  double rewrite = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    rewrite = std::min(rewrite, rewrite_seconds(*client));
  }
  std::fprintf(stderr, "rewrite of 1 GiB: %.3f s\n", rewrite);

  struct Size {
    std::int64_t part_size;
    const char* suffix;
  };
  for (const Size size : {Size{128 << 10, ""}, Size{1 << 20, "_part_1mib"},
                          Size{8 << 20, "_part_8mib"}}) {
    double commit = 1e9;
    std::size_t touched = 0;
    for (int round = 0; round < kRounds; ++round) {
      commit = std::min(commit, commit_seconds(client, size.part_size, served_crc64, touched));
    }
    const std::int64_t parts = static_cast<std::int64_t>(kObjectSize) / size.part_size;
    // Touched parts are read back and uploaded; the others are copied on
    // the server, one request each.
    const double moved_mib =
        2.0 * static_cast<double>(touched) * static_cast<double>(size.part_size) / (1 << 20);
    std::fprintf(stderr,
                 "part size %lld KiB: %zu of %lld parts written, commit %.3f s, about %.0f MiB "
                 "moved and %lld part copies\n",
                 static_cast<long long>(size.part_size >> 10), touched,
                 static_cast<long long>(parts), commit, moved_mib,
                 static_cast<long long>(parts) - static_cast<long long>(touched));
    std::printf("random_write_commit_vs_rewrite%s: %.3f x\n", size.suffix, rewrite / commit);
    std::fflush(stdout);
  }

  for (const bool small : {false, true}) {
    double best = 1e9;
    for (int round = 0; round < kRounds; ++round) {
      best = std::min(best, zero_fill_seconds(client, small));
    }
    std::printf("random_write_zero_fill%s_gbps: %.3f GB/s\n", small ? "_8kib" : "",
                static_cast<double>(kZeroPart) / 1e9 / best);
    std::fflush(stdout);
  }
  std::fprintf(stderr, "load average after: %s\n", bench::load_average().c_str());
  (void)client->close(false);
  server.stop();
  return 0;
}
