#pragma once
// Strict JSON reading without a DOM: the values of a document are handed to
// a handler in reading order, as they are parsed.
//
// For bodies read often and large (listing pages), building the tree of
// parse_strict and then walking it costs more than the records it fills.
// stream_strict applies the same rules as parse_strict (json.h): exactly one
// value with white space around it, no member name twice in any object
// (skipped values included), at most kMaxDepth levels, valid UTF-8, no
// comments or trailing commas. A handler that wants one member out of a
// large object says "skip" and its values are checked but not delivered.
//
//   class Counter final : public json::StreamHandler {
//     Nest begin_object() override { return Nest::enter; }
//     bool key(std::string_view name) override { counting_ = name == "Size"; return true; }
//     bool integer(std::int64_t n) override { if (counting_) total += n; return true; }
//     ...
//   };
//   Counter counter;
//   Result<void> read = json::stream_strict(body, counter);
//
// Failures are Errc::parse with the texts of parse_strict ("duplicate field
// `NAME`", Boost's description, "extra data", with the line and column), or
// Errc::cancelled "stopped by the handler at line L, column C" when a handler
// call asked to stop; the handler keeps its own reason. Unlike parse_strict,
// which reports a repeated name only once the whole text has parsed, the
// first fault in reading order is the one reported.
#include <cstdint>
#include <string_view>

#include "platform/base/error.h"
#include "platform/json/parse.h"

namespace platform::json {

// Receives the values of one document. Texts (names and strings) arrive
// whole and unescaped, as views valid only during the call. Each call
// returns whether to go on (false, or Nest::stop, ends reading).
class StreamHandler {
 public:
  // What to do with an object or array that begins: read its content,
  // check it without delivering anything up to and including its end, or
  // stop.
  enum class Nest : unsigned char { enter, skip, stop };

  virtual ~StreamHandler() = default;

  virtual Nest begin_object() = 0;
  // The name of the member whose value comes next.
  virtual bool key(std::string_view name) = 0;
  virtual bool end_object() = 0;
  virtual Nest begin_array() = 0;
  virtual bool end_array() = 0;

  virtual bool string(std::string_view text) = 0;
  // An integer without fraction or exponent, within the int64 range.
  virtual bool integer(std::int64_t value) = 0;
  // An integer above the int64 range, within the uint64 range.
  virtual bool unsigned_integer(std::uint64_t value) = 0;
  // A number with a fraction or an exponent, or past the uint64 range,
  // rounded correctly.
  virtual bool number(double value) = 0;
  virtual bool boolean(bool value) = 0;
  virtual bool null() = 0;
};

// Reads `text` into `handler` by the rules above. Reentrant: a handler may
// read another document from inside a call.
Result<void> stream_strict(std::string_view text, StreamHandler& handler);

}  // namespace platform::json
