/*
 * Keeps log output in memory so that it can be inspected. MemoryLog collects the raw lines written
 * to its sinks, while LogCapture installs a subscriber whose CaptureLayer copies each record it
 * receives. LogCapture replaces the installed subscriber for its own lifetime and then puts the
 * previous one back, so overlapping captures must end in reverse order.
 */
#include "platform/log/test_capture.h"

#include <cstdio>
#include <cstdlib>

namespace platform::log {

// Shared by the log and its sinks, so a sink can still be written to after the MemoryLog is gone.
struct MemoryLog::State {
  std::mutex mutex;
  std::vector<std::string> lines;
};

namespace {

class MemoryLogSink final : public ByteSink {
 public:
  explicit MemoryLogSink(std::shared_ptr<MemoryLog::State> state) : state_(std::move(state)) {}
  Result<void> write_all(std::string_view bytes) override {
    std::lock_guard lock(state_->mutex);
    state_->lines.emplace_back(bytes);
    return {};
  }

 private:
  std::shared_ptr<MemoryLog::State> state_;
};

}  // namespace

MemoryLog::MemoryLog() : state_(std::make_shared<State>()) {}

std::unique_ptr<ByteSink> MemoryLog::sink() const {
  return std::make_unique<MemoryLogSink>(state_);
}

std::shared_ptr<ByteSink> MemoryLog::shared_sink() const {
  return std::make_shared<MemoryLogSink>(state_);
}

std::vector<std::string> MemoryLog::lines() const {
  std::lock_guard lock(state_->mutex);
  return state_->lines;
}

void CaptureLayer::on_record(const Record& record) noexcept {
  try {
    CapturedRecord copy;
    copy.level = record.level;
    copy.target = record.target;
    copy.module_path = record.module_path;
    copy.message = record.message;
    for (const Field& field : record.fields) copy.fields.emplace_back(field.name, field.value);
    copy.file = record.file;
    copy.line = record.line;
    copy.thread_id = record.thread_id;
    // Formatted before the lock is taken, which then covers only the push_back.
    copy.formatted = format_line(record, LineFormat::plain());
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(copy));
  } catch (...) {
    // Out of memory in a test: the record is lost.
  }
}

std::vector<CapturedRecord> CaptureLayer::records() const {
  // The copy is made under the lock, so callers can walk it while other threads go on logging.
  std::lock_guard lock(mutex_);
  return records_;
}

void CaptureLayer::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

LogCapture::LogCapture(std::string_view directives) {
  auto filter = TargetFilter::parse(directives);
  if (!filter) {
    std::fprintf(stderr, "LogCapture: %s\n", filter.error().message.c_str());
    // A constructor has no result to return, and a capture with a bad filter would only mislead,
    // so the process ends here.
    std::abort();
  }
  layer_ = std::make_shared<CaptureLayer>(std::move(*filter));
  previous_ = uninstall();
  // Cannot fail: the slot was just emptied and tests install one at a time.
  (void)install(std::make_shared<Subscriber>(std::vector<std::shared_ptr<Layer>>{layer_}));
}

LogCapture::~LogCapture() {
  uninstall();
  // The subscriber stays alive (see log_dispatch.h); its copies need not.
  layer_->clear();
  // With no previous subscriber, the slot stays empty.
  if (previous_) (void)install(previous_);
}

std::vector<std::string> LogCapture::messages() const {
  std::vector<std::string> result;
  // records() returns a fresh copy that lives as long as the loop, so moving the messages out
  // leaves the layer's own records intact.
  for (auto& record : layer_->records()) result.push_back(std::move(record.message));
  return result;
}

// Searches message texts only, not fields or the formatted line; an empty `text` matches as soon
// as one record exists.
bool LogCapture::contains(std::string_view text) const {
  for (const auto& record : layer_->records()) {
    if (record.message.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace platform::log
