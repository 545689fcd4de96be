// Timed runs of the core client's read and write streams, shared by the
// benchmarks that time them on either backend (bucket "bench").
//
//   bench::Sample read = bench::time_read(runtime, client, "blob", size);
//   bench::StampedBlocks content(8 << 20, 128);
//   std::uint64_t crc = content.write_file(path);  // the same bytes for curl
//   bench::Sample written = bench::time_write(*client, content, "stream-object");
//
// Both end the benchmark (exit 1) when a stream fails or reads short.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "bench_support.h"
#include "platform/codec/crc.h"
#include "platform/runtime/runtime.h"
#include "yorvnativeclient_core/client/yorv_client.h"
#include "yorvnativeclient_core/read/read_stream.h"
#include "yorvnativeclient_core/write/write_stream.h"

namespace bench {

// An object of `count` writes of one pseudo-random block, each write with
// its number (from 1) in its first 8 bytes, so that every write differs.
class StampedBlocks {
 public:
  StampedBlocks(std::size_t block_size, std::int64_t count) : block_(block_size), count_(count) {
    std::uint64_t state = 0x9e3779b97f4a7c15ull;
    for (std::size_t i = 0; i + 8 <= block_.size(); i += 8) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      std::memcpy(block_.data() + i, &state, 8);
    }
  }
  std::vector<std::uint8_t>& block() { return block_; }
  std::int64_t count() const { return count_; }
  std::uint64_t size() const { return block_.size() * static_cast<std::uint64_t>(count_); }
  void stamp(std::int64_t number) { std::memcpy(block_.data(), &number, 8); }
  // The whole object into `path`; its CRC-64, 0 when the file could not be made.
  std::uint64_t write_file(const std::filesystem::path& path) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return 0;
    std::uint64_t crc = 0;
    for (std::int64_t number = 1; number <= count_; ++number) {
      stamp(number);
      crc = platform::crc64(crc, block_);
      std::fwrite(block_.data(), 1, block_.size(), file);
    }
    std::fclose(file);
    return crc;
  }

 private:
  std::vector<std::uint8_t> block_;
  std::int64_t count_;
};

// The CRC-64 of `size` zero bytes (what a sparse file holds).
inline std::uint64_t zeros_crc64(std::uint64_t size) {
  std::vector<std::uint8_t> zeros(1 << 20, 0);
  std::uint64_t crc = 0;
  for (std::uint64_t done = 0; done < size; done += zeros.size()) {
    crc = platform::crc64(crc, std::span<const std::uint8_t>(zeros).first(
                                   static_cast<std::size_t>(std::min<std::uint64_t>(zeros.size(), size - done))));
  }
  return crc;
}

inline constexpr std::int64_t kStreamReadLength = 1 << 20;

// Reads a whole stream in reads of `read_length`, each copied once into
// `sink` (as the Python layer fills its bytes object); the bytes read, or
// 0 on an error.
inline asio::awaitable<std::uint64_t> read_whole(
    std::shared_ptr<yorvnativeclient_core::yorv_client::YorvClient> client, std::string key,
    std::vector<std::uint8_t>* sink, std::int64_t read_length = kStreamReadLength) {
  std::shared_ptr<yorvnativeclient_core::read_stream::ReadStream> stream =
      co_await client->async_get_object("bench", key, std::nullopt, std::nullopt, std::nullopt,
                                        false, false, false, std::nullopt, std::nullopt,
                                        std::nullopt);
  std::uint64_t offset = 0;
  for (;;) {
    auto piece =
        co_await stream->async_read_chunks(static_cast<std::int64_t>(offset), read_length, false);
    if (!piece) {
      std::fprintf(stderr, "read %s: %s\n", key.c_str(), piece.error().to_string().c_str());
      co_return 0;
    }
    if (!*piece) break;
    offset += (*piece)->copy_to(*sink);
  }
  co_await stream->async_close();
  co_return offset;
}

// One whole stream of `size` bytes, timed (wall and process CPU).
inline Sample time_read(platform::Runtime& runtime,
                        const std::shared_ptr<yorvnativeclient_core::yorv_client::YorvClient>& client,
                        const std::string& key, std::uint64_t size) {
  std::vector<std::uint8_t> sink(kStreamReadLength);
  const double cpu = process_cpu_seconds();
  const auto start = Clock::now();
  auto read = runtime.block_on(read_whole(client, key, &sink));
  Sample sample{seconds_since(start), process_cpu_seconds() - cpu};
  if (!read || *read != size) {
    std::fprintf(stderr, "stream %s read %llu of %llu bytes\n", key.c_str(),
                 static_cast<unsigned long long>(read ? *read : 0),
                 static_cast<unsigned long long>(size));
    std::exit(1);
  }
  return sample;
}

// The blocks through one write stream, closed (the close compares the
// parts' combined CRC-64 with the service's), timed with the growth of the
// peak RSS.
inline Sample time_write(yorvnativeclient_core::yorv_client::YorvClient& client,
                         StampedBlocks& content, const std::string& key) {
  reset_peak_rss();
  const long rss_before = rss_kib("VmRSS:");
  const double cpu_before = process_cpu_seconds();
  const auto start = Clock::now();
  auto stream = client.put_object("bench", key, yorvnativeclient_core::WriteParameters{},
                                  std::nullopt);
  if (!stream) {
    std::fprintf(stderr, "open failed: %s\n", stream.error().to_string().c_str());
    std::exit(1);
  }
  for (std::int64_t number = 1; number <= content.count(); ++number) {
    content.stamp(number);
    auto written = (*stream)->write(content.block());
    if (!written) {
      std::fprintf(stderr, "write failed: %s\n", written.error().to_string().c_str());
      std::exit(1);
    }
  }
  auto closed = (*stream)->close();
  Sample sample;
  sample.seconds = seconds_since(start);
  sample.cpu_seconds = process_cpu_seconds() - cpu_before;
  sample.rss_growth_mib = static_cast<double>(rss_kib("VmHWM:") - rss_before) / 1024.0;
  if (!closed) {
    std::fprintf(stderr, "close failed: %s\n", closed.error().to_string().c_str());
    std::exit(1);
  }
  return sample;
}

}  // namespace bench
