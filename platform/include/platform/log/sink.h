#pragma once
// Where formatted log lines go.
//
// A ByteSink takes one whole formatted record per write_all call and is NOT
// required to be thread-safe: the non-blocking writer calls it from its one
// thread, in order. Layers call their sink from every emitting thread, so a
// layer is given a thread-safe sink: a NonBlockingWriter (log_non_blocking.h)
// or a LockedSink around a plain one.
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/base/error.h"

namespace platform::log {

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes every byte of one record, or fails with nothing promised about
  // how much was written.
  virtual Result<void> write_all(std::string_view bytes) = 0;
};

// Serialises calls into a sink that is not thread-safe.
class LockedSink final : public ByteSink {
 public:
  explicit LockedSink(std::unique_ptr<ByteSink> inner) : inner_(std::move(inner)) {}
  Result<void> write_all(std::string_view bytes) override;

 private:
  std::mutex mutex_;
  std::unique_ptr<ByteSink> inner_;
};

// Writes to a file descriptor it does not own (e.g. 2 for stderr), retrying
// interrupted and partial writes. Lines of concurrent callers may
// interleave: share it through a LockedSink or a NonBlockingWriter.
class FdSink final : public ByteSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  Result<void> write_all(std::string_view bytes) override;

 private:
  int fd_;
};

}  // namespace platform::log
