#pragma once
// The SDK's log naming: the target of its request log records, and the
// filters that the process's log set-ups build for a log name and level.
#include <atomic>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/log/filter.h"
#include "yorv_sdk/request/shared_services.h"

namespace yorv_sdk::common {

// A text that can be set once and never changes afterwards. Reading after
// the set takes no lock. The value is never freed: log calls made while the
// process exits may still read it.
class OnceText {
 public:
  constexpr OnceText() = default;
  OnceText(const OnceText&) = delete;
  OnceText& operator=(const OnceText&) = delete;

  // False (and no change) when a value is already set.
  bool set(std::string value);
  // The value, when set.
  const std::string* get() const noexcept { return value_.load(std::memory_order_acquire); }

 private:
  std::mutex set_mutex_;
  std::atomic<const std::string*> value_{nullptr};
};

// The name under which the SDK writes its request log records; unset at
// start, set by the first log set-up that names the common log.
extern OnceText COMMON_LOG_TARGET;

// COMMON_LOG_TARGET when set, else "common".
using yorv_sdk::get_common_log_target;

// The filter of the directive "<target>=<level>": records of that target
// (and of targets below it) at that level or a more severe one, nothing
// else. Error text: "invalid tracing log directive: <target>=<level>".
std::expected<platform::log::TargetFilter, std::string> build_target_filter(std::string_view target,
                                                                            std::string_view level);

// "target=level" (split at the first "=", both sides trimmed and
// non-empty), or a bare level for the target "common"; nothing for any
// other text.
std::optional<std::pair<std::string, std::string>> parse_single_log_directive(
    std::string_view text);

}  // namespace yorv_sdk::common
