#include "platform/text/ids.h"

#include <array>
#include <chrono>
#include <cstdint>

#include "platform/text/random.h"

namespace platform {
namespace {

using UuidBytes = std::array<std::uint8_t, 16>;

void set_version_and_variant(UuidBytes& bytes, std::uint8_t version) {
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | (version << 4));
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // variant 10xx
}

std::string format(const UuidBytes& bytes) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string text(36, '-');
  std::size_t pos = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++pos;  // keep the hyphen
    text[pos++] = kHex[bytes[i] >> 4];
    text[pos++] = kHex[bytes[i] & 0xF];
  }
  return text;
}

void store_be(std::uint8_t* out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(value);
    value >>= 8;
  }
}

// The counter fills the 12 bits of rand_a and the top 30 bits of rand_b.
// Each new millisecond reseeds it with its top bit clear, which leaves at
// least 2^41 increments before it overflows into the next millisecond.
constexpr int kCounterBits = 42;
constexpr std::uint64_t kCounterMax = (std::uint64_t{1} << kCounterBits) - 1;
constexpr std::uint64_t kMaxTimestamp = (std::uint64_t{1} << 48) - 1;

struct V7State {
  std::uint64_t last_ms = 0;
  std::uint64_t counter = 0;
};

thread_local V7State v7_state;

std::uint64_t unix_millis() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

}  // namespace

std::string uuid_v4() {
  UuidBytes bytes;
  random_fill(bytes);
  set_version_and_variant(bytes, 4);
  return format(bytes);
}

std::string uuid_v7() {
  V7State& state = v7_state;
  const std::uint64_t now = unix_millis() & kMaxTimestamp;
  if (now > state.last_ms) {
    state.last_ms = now;
    state.counter = random_u64() & (kCounterMax >> 1);
  } else if (state.counter < kCounterMax) {
    // Same millisecond, or the clock stepped back: stay on the last timestamp.
    ++state.counter;
  } else {
    // Counter exhausted: borrow the next millisecond rather than repeat or go back.
    state.last_ms = (state.last_ms + 1) & kMaxTimestamp;
    state.counter = random_u64() & (kCounterMax >> 1);
  }

  UuidBytes bytes;
  store_be(bytes.data(), state.last_ms, 6);
  const std::uint64_t rand_a = state.counter >> 30;              // 12 bits
  const std::uint64_t counter_low = state.counter & 0x3FFFFFFF;  // 30 bits
  // 62 bits of rand_b: the counter's low 30 bits, then 32 random bits.
  const std::uint64_t rand_b = counter_low << 32 | (random_u64() & 0xFFFFFFFF);
  store_be(bytes.data() + 6, rand_a, 2);
  store_be(bytes.data() + 8, rand_b, 8);
  set_version_and_variant(bytes, 7);
  return format(bytes);
}

}  // namespace platform
