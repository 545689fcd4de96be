#pragma once
// One output of the logging facility: which records it wants, and what it
// does with them. The usual layer is a FormattingLayer: a filter, a line
// layout and a thread-safe byte sink (a log file behind its non-blocking
// writer).
#include <memory>
#include <string_view>

#include "platform/log/filter.h"
#include "platform/log/format.h"
#include "platform/log/record.h"
#include "platform/log/sink.h"

namespace platform::log {

class Layer {
 public:
  virtual ~Layer() = default;
  virtual bool enabled(Level level, std::string_view target) const noexcept = 0;
  // The most verbose level enabled() can accept for any target.
  virtual Level max_level() const noexcept = 0;
  // Called from the emitting thread, concurrently from several threads,
  // only for records enabled() accepted. Must not throw.
  virtual void on_record(const Record& record) noexcept = 0;
};

class FormattingLayer final : public Layer {
 public:
  // `sink` is called from every emitting thread: give a thread-safe one.
  FormattingLayer(TargetFilter filter, LineFormat format, std::shared_ptr<ByteSink> sink);

  bool enabled(Level level, std::string_view target) const noexcept override {
    return filter_.enabled(level, target);
  }
  Level max_level() const noexcept override { return filter_.max_level(); }
  void on_record(const Record& record) noexcept override;

  const TargetFilter& filter() const noexcept { return filter_; }
  const LineFormat& format() const noexcept { return format_; }

 private:
  TargetFilter filter_;
  LineFormat format_;
  std::shared_ptr<ByteSink> sink_;
};

}  // namespace platform::log
