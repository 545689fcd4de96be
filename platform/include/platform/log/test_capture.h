#pragma once
// Capturing log records in memory, for tests of any library.
//
//   platform::log::LogCapture capture("common=debug");
//   ... code under test ...
//   EXPECT_TRUE(capture.contains("[store] retrying"));
//
// MemoryLog stands in for a log file where a test needs the written lines.
//
// A LogCapture replaces the installed subscriber for its lifetime and puts
// the previous one back when destroyed. Tests that use it must not run
// concurrently with other tests that install subscribers (GoogleTest runs
// the tests of one binary one after another).
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/log/dispatch.h"
#include "platform/log/filter.h"
#include "platform/log/format.h"
#include "platform/log/layer.h"
#include "platform/log/sink.h"

namespace platform::log {

struct CapturedRecord {
  Level level = Level::info;
  std::string target;
  std::string module_path;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string file;
  std::uint32_t line = 0;
  std::uint64_t thread_id = 0;
  // The record as LineFormat::plain() writes it, newline included.
  std::string formatted;
};

// Keeps every byte write of the sinks it hands out, in order, for tests of
// layers, writers and set-ups that take a ByteSink. Thread-safe; the lines
// stay readable after the sinks are gone.
class MemoryLog {
 public:
  MemoryLog();
  // A sink writing into this log; may be called several times.
  std::unique_ptr<ByteSink> sink() const;
  // A shared, thread-safe sink for layers.
  std::shared_ptr<ByteSink> shared_sink() const;
  std::vector<std::string> lines() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A layer that keeps a copy of every record its filter accepts.
class CaptureLayer final : public Layer {
 public:
  explicit CaptureLayer(TargetFilter filter) : filter_(std::move(filter)) {}

  bool enabled(Level level, std::string_view target) const noexcept override {
    return filter_.enabled(level, target);
  }
  Level max_level() const noexcept override { return filter_.max_level(); }
  void on_record(const Record& record) noexcept override;

  std::vector<CapturedRecord> records() const;
  void clear();

 private:
  TargetFilter filter_;
  mutable std::mutex mutex_;
  std::vector<CapturedRecord> records_;
};

class LogCapture {
 public:
  // Captures what `directives` lets through (TargetFilter syntax); an
  // invalid text aborts the test program, as a test bug should.
  explicit LogCapture(std::string_view directives = "trace");
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedRecord> records() const { return layer_->records(); }
  // Messages only, in emission order.
  std::vector<std::string> messages() const;
  // True when some record's message contains `text`.
  bool contains(std::string_view text) const;
  void clear() { layer_->clear(); }

 private:
  std::shared_ptr<CaptureLayer> layer_;
  std::shared_ptr<Subscriber> previous_;
};

}  // namespace platform::log
