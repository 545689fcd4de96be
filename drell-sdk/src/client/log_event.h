#pragma once
// Structured log events of the SDK: a fixed message and named fields, the
// fields built only when the event would be written.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/log/dispatch.h"
#include "platform/log/level.h"

namespace drell_sdk::detail {

inline constexpr std::string_view kClientTarget = "drell_sdk::client";
inline constexpr std::string_view kCredentialTarget = "drell_sdk::credential";

using EventFields = std::vector<std::pair<std::string_view, std::string>>;

// `build` gives the fields, in order; it runs only when a layer takes the
// event.
template <class Build>
void log_event(platform::log::Level level, std::string_view target, std::string_view message,
               Build&& build) {
  if (!platform::log::enabled(level, target)) return;
  const EventFields values = build();
  std::vector<platform::log::Field> fields;
  fields.reserve(values.size());
  for (const auto& [name, value] : values) fields.push_back({name, value});
  platform::log::emit_message(level, target, target, message, fields);
}

}  // namespace drell_sdk::detail
