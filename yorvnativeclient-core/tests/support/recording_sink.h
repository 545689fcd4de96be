#pragma once
// A metrics sink for tests: keeps every emit, in order, with its tags.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "yorvnativeclient_core/metrics/sink.h"

namespace yorvnativeclient_core::testing {

using TagList = std::vector<std::pair<std::string, std::string>>;

struct Emitted {
  std::string kind;  // "counter", "timer" or "store"
  std::string name;
  std::int64_t value = 0;
  std::string text;  // the value of a store
  TagList tags;
};

class RecordingSink final : public metrics::MClient {
 public:
  // A sink that says it discards still records what reaches it, so a test
  // can show that nothing does.
  explicit RecordingSink(bool discards = false) : discards_(discards) {}

  asio::awaitable<void> emit_counter(std::string_view name, std::uint64_t value,
                                     metrics::Tags tags) override {
    keep("counter", name, static_cast<std::int64_t>(value), "", tags);
    co_return;
  }
  asio::awaitable<void> emit_timer(std::string_view name, std::int64_t value,
                                   metrics::Tags tags) override {
    keep("timer", name, value, "", tags);
    co_return;
  }
  asio::awaitable<void> emit_store(std::string_view name, std::string_view value,
                                   metrics::Tags tags) override {
    keep("store", name, 0, value, tags);
    co_return;
  }
  bool discards() const noexcept override { return discards_; }

  std::vector<Emitted> emitted() const {
    std::lock_guard lock(mutex_);
    return emitted_;
  }
  // "kind name" of every emit, in order.
  std::vector<std::string> names() const {
    std::vector<std::string> names;
    for (const Emitted& e : emitted()) names.push_back(e.kind + " " + e.name);
    return names;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    emitted_.clear();
  }

 private:
  void keep(std::string kind, std::string_view name, std::int64_t value, std::string_view text,
            metrics::Tags tags) {
    TagList copied;
    for (const metrics::Tag& tag : tags) copied.emplace_back(tag.key, tag.value);
    std::lock_guard lock(mutex_);
    emitted_.push_back(
        {std::move(kind), std::string(name), value, std::string(text), std::move(copied)});
  }

  bool discards_;
  mutable std::mutex mutex_;
  std::vector<Emitted> emitted_;
};

}  // namespace yorvnativeclient_core::testing
