#pragma once
// Strict JSON parsing and compact writing on Boost.JSON.
//
// Boost.JSON on its own keeps the last of a member name given twice and, with
// its stream parser, stops quietly at the end of the first value. Service
// bodies are read more strictly: exactly one value, white space around it and
// nothing else, no member name twice in any object, at most kMaxDepth levels
// of nesting, valid UTF-8, no comments or trailing commas. Integers keep their
// exact value (int64, or uint64 above the int64 range); a fraction or an
// exponent makes a double, which integer fields refuse (see json_reader.h).
//
// Failures are Errc::parse with Boost's description and the line and column
// where reading stopped, or "duplicate field `NAME`" for a repeated member.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/base/error.h"

namespace platform::json {

// Deepest nesting of arrays and objects accepted: 128 levels read, 129 fail.
inline constexpr std::size_t kMaxDepth = 128;

// Parses `text` into a value that owns its memory: the DOM lives in one
// monotonic arena whose ownership every value copied from it shares, so the
// arena goes with the last of them. Keeping a small piece keeps the whole
// arena; copy what must outlive the document into plain C++ types.
Result<boost::json::value> parse_strict(std::string_view text);

// Same, allocating the DOM from `storage`.
Result<boost::json::value> parse_strict(std::string_view text, boost::json::storage_ptr storage);

namespace detail {
using ParsedVisitor = Result<void> (*)(void* context, const boost::json::value& root);
Result<void> visit_strict(std::string_view text, ParsedVisitor visitor, void* context);
}  // namespace detail

// Parses `text` into a scratch arena that the calling thread reuses, hands the
// root to `visit` (a callable (const boost::json::value&) -> Result<void>) and
// frees the DOM when it returns: nothing of the DOM may be kept. The fastest
// way to turn a body into records; a parse failure is returned without
// calling `visit`.
template <class Visitor>
Result<void> visit_strict(std::string_view text, Visitor&& visit) {
  using Stored = std::remove_reference_t<Visitor>;
  return detail::visit_strict(
      text,
      [](void* context, const boost::json::value& root) -> Result<void> {
        return (*static_cast<Stored*>(context))(root);
      },
      const_cast<void*>(static_cast<const void*>(&visit)));
}

// Compact JSON: no white space between tokens, members in insertion order,
// strings with the standard escapes (non-ASCII UTF-8 is written as is).
// Boost's own function, named here so that unqualified calls on Boost.JSON
// values resolve to one function rather than two equal ones.
using boost::json::serialize;

}  // namespace platform::json
