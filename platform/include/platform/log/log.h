#pragma once
// Logging calls for the rest of the system.
//
//   YORV_LOG(level, target, module, "fetched {} bytes in {} ms", n, ms);
//   YORV_WARN(get_common_log(), "yorvnativeclient_core::store", "[store] {}", err);
//
// The format string is checked at compile time (fmt). When the level is
// above the global maximum, the macro costs one relaxed atomic load and
// evaluates nothing else: not the target, module, format arguments, nor any
// formatting. Only when a layer accepts (level, target) are the remaining
// arguments evaluated and the message formatted (into a stack buffer for
// messages up to 500 bytes). The target may be a temporary std::string.
#include <fmt/format.h>

#include <cstdint>
#include <iterator>
#include <string_view>
#include <utility>

#include "platform/log/dispatch.h"
#include "platform/log/level.h"
#include "platform/log/record.h"

namespace platform::log::detail {

template <class... Args>
void format_and_emit(Level level, std::string_view target, std::string_view module_path,
                     const char* file, std::uint32_t line, fmt::format_string<Args...> format,
                     Args&&... args) noexcept {
  try {
    fmt::memory_buffer message;
    fmt::format_to(std::back_inserter(message), format, std::forward<Args>(args)...);
    emit_message(level, target, module_path, std::string_view(message.data(), message.size()), {},
                 file, line);
  } catch (...) {
    // A throwing formatter (or allocation failure) loses this record only.
  }
}

}  // namespace platform::log::detail

#define YORV_LOG(level, target, module, ...)                                                  \
  do {                                                                                        \
    const ::platform::log::Level yorv_log_level_ = (level);                                   \
    if (::platform::log::level_enabled(yorv_log_level_)) {                                    \
      auto&& yorv_log_target_ = (target);                                                     \
      if (::platform::log::detail::subscriber_enabled(yorv_log_level_, yorv_log_target_))     \
        ::platform::log::detail::format_and_emit(yorv_log_level_, yorv_log_target_, (module), \
                                                 __FILE__, __LINE__, __VA_ARGS__);            \
    }                                                                                         \
  } while (false)

#define YORV_ERROR(target, module, ...) \
  YORV_LOG(::platform::log::Level::error, target, module, __VA_ARGS__)
#define YORV_WARN(target, module, ...) \
  YORV_LOG(::platform::log::Level::warn, target, module, __VA_ARGS__)
#define YORV_INFO(target, module, ...) \
  YORV_LOG(::platform::log::Level::info, target, module, __VA_ARGS__)
#define YORV_DEBUG(target, module, ...) \
  YORV_LOG(::platform::log::Level::debug, target, module, __VA_ARGS__)
#define YORV_TRACE(target, module, ...) \
  YORV_LOG(::platform::log::Level::trace, target, module, __VA_ARGS__)
