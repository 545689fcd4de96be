/*
 * Keeps a log target name that can be set once, and turns log directive text into checked filters.
 * parse_single_log_directive splits text into a target and a level, build_target_filter joins such
 * a pair and has it parsed, and get_common_log_target falls back to "common" until a name is set.
 */
#include "yorv_sdk/client/log_names.h"

#include "request/unicode_text.h"

namespace yorv_sdk {
namespace common {

// Constant-initialised, so it is usable from any static initialiser.
constinit OnceText COMMON_LOG_TARGET;

bool OnceText::set(std::string value) {
  std::lock_guard lock(set_mutex_);
  // The mutex orders the writers, so a relaxed load is enough here. The release store below makes
  // the finished string visible to an acquire load of the pointer.
  if (value_.load(std::memory_order_relaxed) != nullptr) return false;
  value_.store(new std::string(std::move(value)), std::memory_order_release);
  return true;
}

std::expected<platform::log::TargetFilter, std::string> build_target_filter(
    std::string_view target, std::string_view level) {
  std::string directive;
  directive.reserve(target.size() + 1 + level.size());
  directive.append(target).append("=").append(level);
  auto filter = platform::log::TargetFilter::parse(directive);
  // Exactly one named target and no default: a "," inside the target or
  // level would otherwise smuggle in further entries.
  if (!filter || filter->default_level() || filter->entry_count() != 1) {
    return std::unexpected("invalid tracing log directive: " + directive);
  }
  return std::move(*filter);
}

std::optional<std::pair<std::string, std::string>> parse_single_log_directive(
    std::string_view text) {
  // Splits at the first "=": " app = info " gives ("app", "info"), "debug" gives ("common",
  // "debug"), and "=info" gives nothing.
  const std::size_t equals = text.find('=');
  if (equals == std::string_view::npos) {
    const std::string_view level = internal::trim_unicode_white_space(text);
    if (level.empty()) return std::nullopt;
    return std::pair<std::string, std::string>("common", std::string(level));
  }
  const std::string_view target = internal::trim_unicode_white_space(text.substr(0, equals));
  const std::string_view level = internal::trim_unicode_white_space(text.substr(equals + 1));
  if (target.empty() || level.empty()) return std::nullopt;
  return std::pair<std::string, std::string>(std::string(target), std::string(level));
}

}  // namespace common

const std::string& get_common_log_target() {
  // Left on the heap for good, so the returned reference stays valid during static destruction.
  static const std::string& kDefault = *new std::string("common");
  const std::string* value = common::COMMON_LOG_TARGET.get();
  return value != nullptr ? *value : kDefault;
}

}  // namespace yorv_sdk
