#pragma once
// Target filters built from directive texts.
//
// Syntax: entries separated by commas, each either `target=level` or a bare
// `level` that sets the default for targets no entry names. Blanks around
// entries, targets and levels are ignored; empty entries (",,", a trailing
// comma) are skipped. Levels are those of parse_level. When two entries name
// the same target, or there are two bare levels, the later one wins. Without
// a bare level, records of targets that no entry names do not pass.
//
// A bare word is always read as a level, never as a target: "commn" is an
// error, not a filter that lets everything of target "commn" through.
//
// Matching: a record's target T matches the entry for target D when T equals
// D or T starts with D followed by "::" (so "yorv_sdk" covers
// "yorv_sdk::auth"). A plain text prefix does NOT match: "common" does not
// cover "common_audit". Log names are chosen freely by the user (a common
// log "app" and an audit log "app_audit" must not catch each other's
// records), so only the module separator counts as a boundary. When several
// entries match, the longest target wins.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/log/level.h"

namespace platform::log {

class TargetFilter {
 public:
  // A filter that passes nothing.
  TargetFilter() = default;

  // Parses a directive text. Errors are Errc::parse with a message naming
  // the offending entry, e.g. `invalid log directive "sdk=loud": unknown
  // level "loud"`.
  static Result<TargetFilter> parse(std::string_view directives);

  // The filter of one `target=level` entry with no default; Errc::parse when
  // the target is empty or holds a character a directive cannot carry.
  static Result<TargetFilter> for_target(std::string_view target, Level level);

  // A filter with only a default level (every target).
  static TargetFilter all(Level level);

  bool enabled(Level level, std::string_view target) const noexcept {
    return passes(level, level_for(target));
  }

  // The level in force for a target: that of the longest matching entry,
  // else the default, else off.
  Level level_for(std::string_view target) const noexcept;

  // The most verbose level this filter can let through for any target.
  Level max_level() const noexcept;

  std::optional<Level> default_level() const noexcept { return default_; }
  std::size_t entry_count() const noexcept { return entries_.size(); }

 private:
  struct Entry {
    std::string target;
    Level level;
  };
  void set_entry(std::string target, Level level);

  // Longest target first, so the first match is the most specific one.
  std::vector<Entry> entries_;
  std::optional<Level> default_;
};

}  // namespace platform::log
