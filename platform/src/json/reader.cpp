/*
 * Turns parsed Boost.JSON values into C++ strings, booleans and doubles, and words the error when
 * a value has the wrong kind. The read_json overloads check the kind first and write their output
 * only on success, so a failed read leaves the caller's variable as it was. Error text grows from
 * the inside out: the failing read says what was found and expected, then at_index and at_member
 * put one path segment in front for each enclosing level, so they must be applied innermost first.
 */
#include "platform/json/reader.h"

#include <charconv>
#include <string>
#include <utility>

#include "platform/text/utf8.h"

namespace platform::json {
namespace {

namespace bj = boost::json;

// Quoted strings in messages are cut here: enough to recognise the value
// without copying a whole body into an error.
constexpr std::size_t kQuotedStringLimit = 64;

bool starts_with_path(const std::string& message) {
  return !message.empty() && (message.front() == '.' || message.front() == '[');
}

// Puts ": " only between the path and the text. "invalid type: null, expected a string" becomes
// ".name: invalid type: ..." after at_member with "name", and "[2].name: invalid type: ..." after
// at_index with 2.
Error prefixed(Error error, std::string segment) {
  if (!starts_with_path(error.message)) segment += ": ";
  error.message.insert(0, segment);
  return error;
}

std::string number_text(double d) {
  // The shortest form of a double takes at most 24 characters, so 32 are enough. std::to_chars
  // adds no terminator, which is why the string is built from the range.
  char buffer[32];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d);
  return ec == std::errc() ? std::string(buffer, end) : std::string("?");
}

}  // namespace

std::string describe(const bj::value& value) {
  switch (value.kind()) {
    case bj::kind::null:
      return "null";
    case bj::kind::bool_:
      return value.get_bool() ? "boolean `true`" : "boolean `false`";
    case bj::kind::int64:
      return "integer `" + std::to_string(value.get_int64()) + "`";
    case bj::kind::uint64:
      return "integer `" + std::to_string(value.get_uint64()) + "`";
    case bj::kind::double_:
      return "floating-point number `" + number_text(value.get_double()) + "`";
    case bj::kind::string: {
      const bj::string& s = value.get_string();
      std::string text = "string `";
      append_excerpt(text, std::string_view(s.data(), s.size()), kQuotedStringLimit);
      text += '`';
      return text;
    }
    case bj::kind::array:
      return "array";
    case bj::kind::object:
      return "object";
  }
  return "value";
}

namespace detail {

std::unexpected<Error> invalid_type(const bj::value& found, std::string_view expected) {
  std::string message = "invalid type: " + describe(found) + ", expected ";
  message += expected;
  return make_error(Errc::parse, std::move(message));
}

std::unexpected<Error> out_of_range(const bj::value& found, std::string_view expected) {
  std::string message = "invalid value: " + describe(found) + ", expected ";
  message += expected;
  return make_error(Errc::parse, std::move(message));
}

Error at_member(Error error, std::string_view name) {
  std::string segment = ".";
  segment += name;
  return prefixed(std::move(error), std::move(segment));
}

Error at_index(Error error, std::size_t index) {
  return prefixed(std::move(error), "[" + std::to_string(index) + "]");
}

}  // namespace detail

Result<void> read_json(const bj::value& value, std::string& out) {
  const bj::string* s = value.if_string();
  if (s == nullptr) return detail::invalid_type(value, "a string");
  // Copied by length, so a zero byte inside the string is kept.
  out.assign(s->data(), s->size());
  return {};
}

Result<void> read_json(const bj::value& value, bool& out) {
  const bool* b = value.if_bool();
  if (b == nullptr) return detail::invalid_type(value, "a boolean");
  out = *b;
  return {};
}

Result<void> read_json(const bj::value& value, double& out) {
  // A number written without a fraction usually arrives as an integer kind, so all three kinds
  // count as numbers. Integers beyond 2^53 may be rounded: 9007199254740993 becomes
  // 9007199254740992.
  switch (value.kind()) {
    case bj::kind::double_:
      out = value.get_double();
      return {};
    case bj::kind::int64:
      out = static_cast<double>(value.get_int64());
      return {};
    case bj::kind::uint64:
      out = static_cast<double>(value.get_uint64());
      return {};
    default:
      return detail::invalid_type(value, "a number");
  }
}

}  // namespace platform::json
