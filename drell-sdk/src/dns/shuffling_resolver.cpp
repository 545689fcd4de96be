/*
 * Resolves host names through the system resolver and returns the addresses in a random order, so
 * repeated lookups of one host can start with different addresses. A lookup runs from resolve to
 * shuffle_seed, which hashes the host, the addresses, a process-wide counter and the clock, and
 * then to shuffle_addresses, which permutes each address family within its own slots. A failed
 * lookup is returned as it came.
 */
#include "drell_sdk/dns/shuffling_resolver.h"

#include <atomic>
#include <cstring>
#include <utility>

#include "platform/text/random.h"
#include "platform/text/time.h"

namespace drell_sdk::dns {
namespace {

std::atomic<std::uint64_t> g_shuffle_counter{0};

std::uint64_t mix(std::uint64_t z) noexcept {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// A hash keyed with two random keys of the process.
class KeyedHash {
 public:
  KeyedHash() {
    static const std::uint64_t keys[2] = {platform::random_u64(), platform::random_u64()};
    state_ = keys[0];
    key_ = keys[1];
  }
  void add(std::uint64_t word) noexcept { state_ = mix(state_ ^ mix(word ^ key_)); }
  void add(std::string_view text) noexcept {
    // The length goes in first because the last word is padded with zero bytes: "a" and "a"
    // followed by a zero byte load the same word and differ by length alone, 1 against 2.
    add(text.size());
    for (std::size_t i = 0; i < text.size(); i += 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, text.data() + i, std::min<std::size_t>(8, text.size() - i));
      add(word);
    }
  }
  std::uint64_t value() const noexcept { return mix(state_ ^ key_); }

 private:
  std::uint64_t state_;
  std::uint64_t key_;
};

class SplitMix64 {
 public:
  explicit SplitMix64(std::uint64_t seed) : state_(seed) {}
  std::uint64_t draw(std::uint64_t bound) noexcept {
    state_ += 0x9E3779B97F4A7C15ull;
    return mix(state_) % bound;
  }

 private:
  std::uint64_t state_;
};

void shuffle(std::vector<asio::ip::address>& list, SplitMix64& random) {
  // Each slot from the last down to index 1 swaps with a slot at or below it. Three entries draw
  // below 3, then below 2; a list of zero or one entry draws nothing.
  for (std::size_t i = list.size(); i-- > 1;) {
    std::swap(list[i], list[random.draw(i + 1)]);
  }
}

}  // namespace

std::uint64_t shuffle_seed(const std::string& host,
                           const std::vector<asio::ip::address>& addresses) {
  KeyedHash hash;
  hash.add(host);
  hash.add(addresses.size());
  for (const asio::ip::address& address : addresses) {
    if (address.is_v4()) {
      hash.add(4);
      hash.add(address.to_v4().to_uint());
    } else {
      const auto v6 = address.to_v6();
      hash.add(6);
      const auto bytes = v6.to_bytes();
      hash.add(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      hash.add(v6.scope_id());
    }
  }
  // Lookups with the same host, answer and clock reading still differ by this count. Relaxed order
  // is enough, as no other data is published through the counter.
  hash.add(g_shuffle_counter.fetch_add(1, std::memory_order_relaxed));
  hash.add(static_cast<std::uint64_t>(platform::unix_nanos()));
  return hash.value();
}

void shuffle_addresses(std::vector<asio::ip::address>& addresses, std::uint64_t seed) {
  if (addresses.size() < 2) return;
  std::vector<asio::ip::address> v4;
  std::vector<asio::ip::address> v6;
  for (const asio::ip::address& address : addresses) (address.is_v4() ? v4 : v6).push_back(address);
  SplitMix64 random(seed);
  shuffle(v4, random);
  shuffle(v6, random);
  std::size_t next_v4 = 0;
  std::size_t next_v6 = 0;
  // The old address in a slot tells its family before it is overwritten, so the family pattern
  // stays: [4a, 6a, 4b] may become [4b, 6a, 4a], never [6a, 4a, 4b].
  for (asio::ip::address& address : addresses) {
    address = address.is_v4() ? v4[next_v4++] : v6[next_v6++];
  }
}

asio::awaitable<platform::Result<std::vector<asio::ip::address>>> ShufflingDnsResolver::resolve(
    std::string host) {
  // Never destroyed: runtime threads may resolve while the process exits.
  static const auto* system =
      new std::shared_ptr<platform::http::Resolver>(platform::http::system_resolver());
  auto addresses = co_await (*system)->resolve(host);
  if (!addresses) co_return addresses;
  shuffle_addresses(*addresses, shuffle_seed(host, *addresses));
  co_return addresses;
}

}  // namespace drell_sdk::dns
