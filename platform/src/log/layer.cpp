#include "platform/log/layer.h"

#include <string>

namespace platform::log {
namespace {

// A rare huge line should not pin its buffer for the thread's lifetime.
constexpr std::size_t kKeepBytes = 64 * 1024;

// Per-thread line buffer: formatting allocates only when a line is the
// longest this thread has written so far. A sink that logs re-enters the
// layer while the outer line is still in use, so nested calls get their own.
class LineBuffer {
 public:
  LineBuffer() : outermost_(!in_use_), line_(outermost_ ? reused_ : nested_) {
    in_use_ = true;
    line_.clear();
  }
  ~LineBuffer() {
    if (!outermost_) return;
    in_use_ = false;
    if (reused_.capacity() > kKeepBytes) std::string().swap(reused_);
  }
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;
  std::string& line() { return line_; }

 private:
  static thread_local std::string reused_;
  static thread_local bool in_use_;
  bool outermost_;
  std::string nested_;
  std::string& line_;
};

thread_local std::string LineBuffer::reused_;
thread_local bool LineBuffer::in_use_ = false;

}  // namespace

FormattingLayer::FormattingLayer(TargetFilter filter, LineFormat format,
                                 std::shared_ptr<ByteSink> sink)
    : filter_(std::move(filter)), format_(format), sink_(std::move(sink)) {}

void FormattingLayer::on_record(const Record& record) noexcept {
  if (!sink_) return;
  try {
    LineBuffer buffer;
    append_line(buffer.line(), record, format_);
    // A failed write loses this line only; the caller is never told.
    (void)sink_->write_all(buffer.line());
  } catch (...) {
    // Out of memory while formatting: the record is lost.
  }
}

}  // namespace platform::log
