/*
 * Formats resolver answers as curl entries and tracks, per host and port, whether one must be
 * carried again; each true from must_carry() needs one settled() call, which alone marks an answer
 * held.
 */
#include "http/dns_entries.h"

namespace platform::http::detail {

std::string resolve_entry(const NameAnswer& answer) {
  std::string entry = answer.host + ':' + std::to_string(answer.port) + ':';
  bool first = true;
  for (const auto& address : answer.addresses) {
    if (!first) entry += ',';
    first = false;
    if (address.is_v6()) {
      entry += '[' + address.to_string() + ']';
    } else {
      entry += address.to_string();
    }
  }
  return entry;
}

bool DnsEntries::must_carry(const NameAnswer& answer) {
  auto it = names_.find(KeyView{answer.host, answer.port});
  if (it == names_.end()) {
    if (names_.size() >= kMaxNames) {
      // Names with carriers stay, as settled() must still find their count, so the map can outgrow
      // kMaxNames.
      std::erase_if(names_, [](const auto& entry) { return entry.second.carriers == 0; });
    }
    it = names_.emplace(Key{answer.host, answer.port}, Name{}).first;
  }
  Name& name = it->second;
  const bool same = name.addresses == answer.addresses;
  if (name.held && same) return false;
  if (!same) {
    // With A under way, carrying B sets this: neither ending marks B held, so a later request
    // carries it again.
    if (name.carriers > 0) name.mixed = true;
    name.addresses = answer.addresses;
    name.held = false;
  }
  ++name.carriers;
  return true;
}

void DnsEntries::settled(const NameAnswer& answer, bool ran) {
  auto it = names_.find(KeyView{answer.host, answer.port});
  if (it == names_.end() || it->second.carriers == 0) return;
  Name& name = it->second;
  --name.carriers;
  if (ran && !name.mixed && name.addresses == answer.addresses) name.held = true;
  // Cleared after the check above, so the last of the mixed carriers cannot set held either.
  if (name.carriers == 0) name.mixed = false;
}

}  // namespace platform::http::detail
