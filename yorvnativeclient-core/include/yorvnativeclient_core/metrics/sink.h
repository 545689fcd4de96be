#pragma once
// Where the core's metrics leave the process: a sink shared by the core
// client and every recording call, and the built-in sink that drops them.
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/runtime/async.h"

namespace yorvnativeclient_core::metrics {

// One tag of a metric. The texts are borrowed from the caller.
struct Tag {
  std::string_view key;
  std::string_view value;

  friend bool operator==(const Tag&, const Tag&) = default;
};
using Tags = std::span<const Tag>;

// A metrics sink. Shared across threads: every operation must accept
// concurrent calls. The name, the value text and the tags are borrowed and
// stay valid until the returned awaitable has completed.
class MClient {
 public:
  virtual ~MClient() = default;

  // Adds `value` to the named counter.
  virtual asio::awaitable<void> emit_counter(std::string_view name, std::uint64_t value,
                                             Tags tags) = 0;
  // Records one duration in milliseconds under the name.
  virtual asio::awaitable<void> emit_timer(std::string_view name, std::int64_t value,
                                           Tags tags) = 0;
  // Stores a gauge value under the name.
  virtual asio::awaitable<void> emit_store(std::string_view name, std::string_view value,
                                           Tags tags) = 0;

  // True for a sink that drops everything: recorders then skip building
  // tags and calling the sink at all, so metrics that nobody reads cost a
  // virtual call per request and nothing more.
  virtual bool discards() const noexcept { return false; }
};

// The sink of clients built without metrics: stateless, every emit
// completes at once and does nothing.
class MockMClient final : public MClient {
 public:
  asio::awaitable<void> emit_counter(std::string_view name, std::uint64_t value,
                                     Tags tags) override;
  asio::awaitable<void> emit_timer(std::string_view name, std::int64_t value, Tags tags) override;
  asio::awaitable<void> emit_store(std::string_view name, std::string_view value,
                                   Tags tags) override;
  bool discards() const noexcept override { return true; }
};

}  // namespace yorvnativeclient_core::metrics
