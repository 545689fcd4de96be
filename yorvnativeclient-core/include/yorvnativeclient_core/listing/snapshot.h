#pragma once
// A value that writers replace whole and readers load without a lock; a
// reader sees the old or the new value, never a mixture.
#include <atomic>
#include <memory>
#include <utility>

namespace yorvnativeclient_core::list_stream {

template <class T>
class Snapshot {
 public:
  explicit Snapshot(T value) : value_(std::make_shared<const T>(std::move(value))) {}
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  std::shared_ptr<const T> load() const { return value_.load(); }
  void store(T value) { value_.store(std::make_shared<const T>(std::move(value))); }

 private:
  std::atomic<std::shared_ptr<const T>> value_;
};

}  // namespace yorvnativeclient_core::list_stream
