// The stored object of upload_server.h: the same bytes under every key
// (byte i is i % 251), read by ranged GETs and copied into parts on the
// server.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/codec/crc.h"

namespace bench::upload_server_detail {

// The object served to reads and part copies: byte i is i % 251.
class ServedObject {
 public:
  static constexpr std::uint64_t kPeriod = 251;
  static constexpr const char* kEtag = "\"served-object\"";

  explicit ServedObject(std::uint64_t size = 0) : size_(size), pattern_(kChunk + kPeriod) {
    for (std::size_t i = 0; i < pattern_.size(); ++i) {
      pattern_[i] = static_cast<char>(i % kPeriod);
    }
    crc64_ = range_crc64(0, size);
  }

  std::uint64_t size() const noexcept { return size_; }
  std::uint64_t crc64() const noexcept { return crc64_; }

  // Calls `piece` with consecutive views of bytes [first, end).
  template <class F>
  void for_each_piece(std::uint64_t first, std::uint64_t end, F piece) const {
    for (std::uint64_t at = first; at < end;) {
      const std::uint64_t count = std::min<std::uint64_t>(kChunk, end - at);
      piece(std::string_view(pattern_.data() + at % kPeriod, static_cast<std::size_t>(count)));
      at += count;
    }
  }
  std::uint64_t range_crc64(std::uint64_t first, std::uint64_t end) const {
    std::uint64_t crc = 0;
    for_each_piece(first, end, [&](std::string_view data) { crc = platform::crc64(crc, data); });
    return crc;
  }

 private:
  static constexpr std::uint64_t kChunk = 1 << 20;
  std::uint64_t size_;
  std::uint64_t crc64_ = 0;
  std::vector<char> pattern_;
};

// "bytes=FIRST-LAST" as [first, end); nullopt when malformed or outside
// the object.
inline std::optional<std::pair<std::uint64_t, std::uint64_t>> byte_range(const std::string& text,
                                                                         std::uint64_t size) {
  unsigned long long first = 0;
  unsigned long long last = 0;
  if (std::sscanf(text.c_str(), "bytes=%llu-%llu", &first, &last) != 2) return std::nullopt;
  if (first > last || first >= size) return std::nullopt;
  return std::pair<std::uint64_t, std::uint64_t>(first, std::min<std::uint64_t>(last + 1, size));
}

}  // namespace bench::upload_server_detail
