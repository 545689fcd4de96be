/*
 * Replaces each non-overlapping match from left to right without searching the inserted text
 * again; an empty search string leaves the text unchanged.
 */
#include "platform/text/replace.h"

namespace platform {

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t done = 0;
  if (!from.empty()) {
    for (std::size_t at = text.find(from); at != text.npos; at = text.find(from, done)) {
      out.append(text.substr(done, at - done)).append(to);
      done = at + from.size();
    }
  }
  out.append(text.substr(done));
  return out;
}

}  // namespace platform
