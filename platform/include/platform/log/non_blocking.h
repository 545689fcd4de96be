#pragma once
// A sink that queues lines for a background thread of its own.
//
// The emitting thread copies its line into a bounded queue and returns; one
// writer thread per sink hands the lines to the wrapped ByteSink, once per
// line and in queue order (so one producer's lines keep their order). The
// wrapped sink's errors are counted and dropped: the line is lost and
// logging goes on.
//
// Why not spdlog's async logger: its 1.10 queue can only block or overwrite
// the oldest entry, while file logs must drop the NEWEST line when full and
// never block the caller; and it takes one lock per message on both ends,
// which collapses under contention. Here the writer swaps out the whole
// pending batch under one short lock and writes it unlocked, and the
// producers append into one reusable byte buffer, so a queued line costs a
// memcpy and no allocation.
//
// Lifetime: the WriterGuard owns the thread and the wrapped sink. Destroying
// the guard (or flush_and_stop) writes every line queued so far, stops the
// thread and destroys the wrapped sink; lines offered afterwards are dropped.
// The NonBlockingWriter handle may outlive its guard (layers keep it).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/log/sink.h"

namespace platform::log {

enum class FullQueuePolicy {
  // Lose the new line; the caller never waits (what log files use).
  drop_new,
  // Wait until the writer makes room. Never waits on the writer's own
  // thread (a sink that logs would otherwise wait on itself): there it drops.
  block,
};

struct NonBlockingOptions {
  // Lines held at most; at least 1.
  std::size_t capacity = 128000;
  FullQueuePolicy policy = FullQueuePolicy::drop_new;
  // Writer thread name as shown by the OS (cut to 15 characters).
  std::string thread_name = "log-writer";
};

struct NonBlockingStats {
  std::uint64_t accepted = 0;  // lines queued
  std::uint64_t written = 0;   // lines the wrapped sink accepted
  std::uint64_t failed = 0;    // lines the wrapped sink refused
  std::uint64_t dropped = 0;   // lines lost to a full queue or a stopped writer
};

class NonBlockingWriter final : public ByteSink {
 public:
  struct State;
  explicit NonBlockingWriter(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // Queues a copy of the line. Errc::unavailable when the line was dropped.
  // Thread-safe.
  Result<void> write_all(std::string_view bytes) override;

  NonBlockingStats stats() const;

 private:
  std::shared_ptr<State> state_;
};

class WriterGuard {
 public:
  WriterGuard() = default;
  explicit WriterGuard(std::shared_ptr<NonBlockingWriter::State> state)
      : state_(std::move(state)) {}
  WriterGuard(WriterGuard&&) noexcept = default;
  WriterGuard& operator=(WriterGuard&& other) noexcept;
  WriterGuard(const WriterGuard&) = delete;
  WriterGuard& operator=(const WriterGuard&) = delete;
  ~WriterGuard();

  // Returns once every line queued before the call has been handed to the
  // wrapped sink (or the writer stopped). From the writer's own thread (a
  // sink) it returns at once.
  void flush();

  // Drains the queue, stops the writer thread and destroys the wrapped sink.
  // Idempotent.
  void flush_and_stop();

  bool active() const noexcept { return state_ != nullptr; }

 private:
  std::shared_ptr<NonBlockingWriter::State> state_;
};

struct NonBlocking {
  std::shared_ptr<NonBlockingWriter> writer;
  WriterGuard guard;
};

// Starts the writer thread for `sink`. Errc::invalid_argument for a null
// sink or zero capacity; Errc::unavailable when no thread can be started.
Result<NonBlocking> make_non_blocking(std::unique_ptr<ByteSink> sink,
                                      NonBlockingOptions options = {});

}  // namespace platform::log
