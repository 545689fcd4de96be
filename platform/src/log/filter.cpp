/*
 * Decides which log level applies to each target, from a comma-separated list of bare levels and
 * target=level pairs. parse stores a bare level as the default and hands the pairs to set_entry,
 * which keeps the entries ordered from longest target to shortest. level_for relies on that order:
 * the first match it meets is the most specific one.
 */
#include "platform/log/filter.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace platform::log {
namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// Empty when the target is usable, else why not.
std::string target_problem(std::string_view target) {
  // parse has already cut its text at ',' and '=', so those two can turn up only through
  // for_target.
  if (target.empty()) return "empty target";
  for (char c : target) {
    if (is_blank(c)) return "blank inside target";
    if (c == '=' || c == ',' || c == '[' || c == ']' || c == '{' || c == '}' || c == '"') {
      return fmt::format("character '{}' in target", c);
    }
  }
  return {};
}

std::unexpected<Error> directive_error(std::string_view entry, std::string_view why) {
  return make_error(Errc::parse,
                    "invalid log directive \"" + std::string(entry) + "\": " + std::string(why));
}

// `target` is `directive` itself or lies below it at a "::" boundary.
bool target_matches(std::string_view target, std::string_view directive) noexcept {
  // The directive "net" matches "net" and "net::http" but not "network". The size test below keeps
  // both index reads inside the target.
  if (target.size() == directive.size()) return target == directive;
  return target.size() > directive.size() + 1 && target.starts_with(directive) &&
         target[directive.size()] == ':' && target[directive.size() + 1] == ':';
}

}  // namespace

Result<TargetFilter> TargetFilter::parse(std::string_view directives) {
  TargetFilter filter;
  std::size_t pos = 0;
  // The "<=" allows one more round at the very end, where substr still works and gives an empty
  // entry. Empty text or a trailing comma is therefore accepted, and pos then becomes size + 1 and
  // ends the loop.
  while (pos <= directives.size()) {
    std::size_t comma = directives.find(',', pos);
    if (comma == std::string_view::npos) comma = directives.size();
    const std::string_view entry = trim(directives.substr(pos, comma - pos));
    pos = comma + 1;
    if (entry.empty()) continue;

    const std::size_t equals = entry.find('=');
    if (equals == std::string_view::npos) {
      auto level = parse_level(entry);
      if (!level) return directive_error(entry, level.error().message);
      // A later bare level replaces an earlier one, just as set_entry does for a repeated target.
      filter.default_ = *level;
      continue;
    }
    const std::string_view target = trim(entry.substr(0, equals));
    if (std::string problem = target_problem(target); !problem.empty()) {
      return directive_error(entry, problem);
    }
    auto level = parse_level(entry.substr(equals + 1));
    if (!level) return directive_error(entry, level.error().message);
    filter.set_entry(std::string(target), *level);
  }
  return filter;
}

Result<TargetFilter> TargetFilter::for_target(std::string_view target, Level level) {
  if (std::string problem = target_problem(target); !problem.empty()) {
    return make_error(Errc::parse,
                      "invalid log target \"" + std::string(target) + "\": " + problem);
  }
  TargetFilter filter;
  filter.set_entry(std::string(target), level);
  return filter;
}

TargetFilter TargetFilter::all(Level level) {
  TargetFilter filter;
  filter.default_ = level;
  return filter;
}

void TargetFilter::set_entry(std::string target, Level level) {
  auto same = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& entry) { return entry.target == target; });
  if (same != entries_.end()) {
    same->level = level;
    return;
  }
  // Two different targets of equal length never both match one record
  // target, so their relative order does not matter.
  auto position = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& entry) {
    // Goes before the first shorter entry: between targets of length 9 and 3, a new one of length
    // 5 lands in the middle. Inserting anywhere else could let a general entry hide a specific one
    // in level_for.
    return entry.target.size() < target.size();
  });
  entries_.insert(position, Entry{std::move(target), level});
}

Level TargetFilter::level_for(std::string_view target) const noexcept {
  for (const Entry& entry : entries_) {
    // A match wins over the default even when it is less verbose: with a default of debug and
    // "net" at error, "net::http" gets error.
    if (target_matches(target, entry.target)) return entry.level;
  }
  return default_.value_or(Level::off);
}

Level TargetFilter::max_level() const noexcept {
  // An upper bound over the default and the entries, so no target can get a more verbose level
  // than this.
  Level most = default_.value_or(Level::off);
  for (const Entry& entry : entries_) most = more_verbose(most, entry.level);
  return most;
}

}  // namespace platform::log
