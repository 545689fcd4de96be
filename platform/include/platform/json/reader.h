#pragma once
// Reading C++ records out of a parsed JSON document.
//
// read_json(value, out) reads one JSON value into `out` by the rules records
// need, never converting between JSON types:
//   std::string         a JSON string only; null is an error
//   integral types      a JSON integer within the target's range; a fraction,
//                       an exponent form (1e3, 1.0) or a value out of range
//                       is an error
//   bool                true or false only
//   double              any JSON number
//   std::optional<T>    null gives none, anything else is read as T
//   std::vector<T>      an array, each element read as T
//   std::map / std::unordered_map<std::string, V>
//                       an object, each member's value read as V
// A record type takes part by declaring
//   Result<void> read_json(const boost::json::value&, Record&);
// in its own namespace (found by argument-dependent lookup), written with
// read_record:
//
//   Result<void> read_json(const boost::json::value& v, ListedEntry& out) {
//     return json::read_record(v, "struct ListedEntry", [&](json::FieldReader& f) {
//       f.field("Key", out.key);              // std::string
//       f.field("Size", out.size);            // std::int64_t
//       f.field("Class", out.storage_class);  // std::optional<Enum>, null = none
//       f.field_with("Tags", [&](const boost::json::value& v) { ... });
//     });
//   }
//
// Members are matched by exact name; unknown ones are skipped, absent ones
// leave their field as it was. Every message starts with the path of the
// failing value, as in ".Contents[3].Size: invalid type: floating-point
// number `1.5`, expected a signed 64-bit integer". Messages of custom readers
// must not start with '.' or '[' (that is how a path is told from a
// description).
//
// Dispatch walks each object's members once and offers each to the field
// list, rather than looking every field up: on a 1000-entry listing page that
// reads faster, and unknown members cost one pass over the names.
#include <boost/json/value.hpp>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/json/parse.h"

namespace platform::json {

namespace detail {
std::unexpected<Error> invalid_type(const boost::json::value& found, std::string_view expected);
std::unexpected<Error> out_of_range(const boost::json::value& found, std::string_view expected);
// Puts `.name` or `[index]` in front of the error's path.
Error at_member(Error error, std::string_view name);
Error at_index(Error error, std::size_t index);

template <class T>
constexpr std::string_view integer_expectation() noexcept {
  constexpr bool is_signed = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1:
      return is_signed ? "a signed 8-bit integer" : "an unsigned 8-bit integer";
    case 2:
      return is_signed ? "a signed 16-bit integer" : "an unsigned 16-bit integer";
    case 4:
      return is_signed ? "a signed 32-bit integer" : "an unsigned 32-bit integer";
    default:
      return is_signed ? "a signed 64-bit integer" : "an unsigned 64-bit integer";
  }
}
}  // namespace detail

// Short description of a value's type (and of its value for scalars), for messages.
std::string describe(const boost::json::value& value);

Result<void> read_json(const boost::json::value& value, std::string& out);
Result<void> read_json(const boost::json::value& value, bool& out);
Result<void> read_json(const boost::json::value& value, double& out);
template <std::integral T>
requires(!std::same_as<T, bool>) Result<void> read_json(const boost::json::value& value, T& out);
template <class T>
Result<void> read_json(const boost::json::value& value, std::optional<T>& out);
template <class T, class Allocator>
Result<void> read_json(const boost::json::value& value, std::vector<T, Allocator>& out);
template <class V, class Compare, class Allocator>
Result<void> read_json(const boost::json::value& value,
                       std::map<std::string, V, Compare, Allocator>& out);
template <class V, class Hash, class Equal, class Allocator>
Result<void> read_json(const boost::json::value& value,
                       std::unordered_map<std::string, V, Hash, Equal, Allocator>& out);

// Calls `each(element)` (returning Result<void>) for every element of an
// array, in order; anything but an array is an error.
template <class Each>
Result<void> for_each_element(const boost::json::value& value, Each&& each);

class FieldReader;

// Reads a record from an object: `fields(reader)` runs once per member and
// the field call whose name matches reads it. Any other value, an array
// included, is an error naming `expected`: an array read by position would
// give meaning to bodies that have none. Stops at the first failure.
template <class Fields>
Result<void> read_record(const boost::json::value& value, std::string_view expected,
                         Fields&& fields);

// The field calls of read_record. Each call checks whether the member now
// being read is its field and, if so, reads it; once a field has matched,
// the remaining calls for that member return at once. A failure is kept and
// ends the record after the member.
class FieldReader {
 public:
  // Reads member `name` into `out` by read_json's rules.
  template <class T>
  [[gnu::always_inline]] void field(std::string_view name, T& out) {
    if (claim(name)) read_claimed(name, out);
  }

  // Hands member `name`, whatever its type (null included), to `read`, a
  // callable (const boost::json::value&) -> Result<void>.
  template <class Read>
  [[gnu::always_inline]] void field_with(std::string_view name, Read&& read) {
    if (claim(name)) read_claimed_with(name, read);
  }

 private:
  template <class Fields>
  friend Result<void> read_record(const boost::json::value&, std::string_view, Fields&&);

  void start_member(std::string_view key, const boost::json::value& value) noexcept {
    key_ = key;
    value_ = &value;
    matched_ = false;
  }
  // The name test runs for every field of every member: kept inline, while
  // the reading itself stays out of line so that the field list stays small.
  [[gnu::always_inline]] bool claim(std::string_view name) noexcept {
    if (matched_ || name != key_) return false;
    matched_ = true;
    return true;
  }
  template <class T>
  [[gnu::noinline]] void read_claimed(std::string_view name, T& out) {
    if (auto result = read_json(*value_, out); !result) fail(name, std::move(result.error()));
  }
  template <class Read>
  [[gnu::noinline]] void read_claimed_with(std::string_view name, Read& read) {
    if (auto result = read(*value_); !result) fail(name, std::move(result.error()));
  }
  void fail(std::string_view name, Error error) {
    failed_ = true;
    error_ = detail::at_member(std::move(error), name);
  }

  std::string_view key_;
  const boost::json::value* value_ = nullptr;
  bool matched_ = false;
  bool failed_ = false;
  Error error_;
};

// Parses `text` strictly and reads the whole document as a T.
template <class T>
Result<T> decode(std::string_view text);

// ---------------------------------------------------------------------------

template <std::integral T>
requires(!std::same_as<T, bool>) Result<void> read_json(const boost::json::value& value, T& out) {
  constexpr std::string_view expected = detail::integer_expectation<T>();
  if (const std::int64_t* i = value.if_int64()) {
    if (!std::in_range<T>(*i)) return detail::out_of_range(value, expected);
    out = static_cast<T>(*i);
    return {};
  }
  if (const std::uint64_t* u = value.if_uint64()) {
    if (!std::in_range<T>(*u)) return detail::out_of_range(value, expected);
    out = static_cast<T>(*u);
    return {};
  }
  return detail::invalid_type(value, expected);
}

template <class T>
Result<void> read_json(const boost::json::value& value, std::optional<T>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  return read_json(value, out.emplace());
}

template <class Each>
Result<void> for_each_element(const boost::json::value& value, Each&& each) {
  const boost::json::array* array = value.if_array();
  if (array == nullptr) return detail::invalid_type(value, "an array");
  const std::size_t size = array->size();
  for (std::size_t i = 0; i < size; ++i) {
    if (auto result = each((*array)[i]); !result) {
      return std::unexpected(detail::at_index(std::move(result.error()), i));
    }
  }
  return {};
}

template <class T, class Allocator>
Result<void> read_json(const boost::json::value& value, std::vector<T, Allocator>& out) {
  out.clear();
  if (const boost::json::array* array = value.if_array()) out.reserve(array->size());
  return for_each_element(value, [&out](const boost::json::value& element) -> Result<void> {
    if constexpr (std::is_same_v<T, bool>) {
      // std::vector<bool> hands out proxies, not bool&.
      bool flag = false;
      if (auto result = read_json(element, flag); !result) return result;
      out.push_back(flag);
      return {};
    } else {
      return read_json(element, out.emplace_back());
    }
  });
}

namespace detail {
template <class Map>
Result<void> read_string_map(const boost::json::value& value, Map& out) {
  const boost::json::object* object = value.if_object();
  if (object == nullptr) return invalid_type(value, "an object");
  out.clear();
  for (const auto& member : *object) {
    const std::string_view key = member.key();
    typename Map::mapped_type mapped{};
    if (auto result = read_json(member.value(), mapped); !result) {
      return std::unexpected(at_member(std::move(result.error()), key));
    }
    out.insert_or_assign(std::string(key), std::move(mapped));
  }
  return {};
}
}  // namespace detail

template <class V, class Compare, class Allocator>
Result<void> read_json(const boost::json::value& value,
                       std::map<std::string, V, Compare, Allocator>& out) {
  return detail::read_string_map(value, out);
}

template <class V, class Hash, class Equal, class Allocator>
Result<void> read_json(const boost::json::value& value,
                       std::unordered_map<std::string, V, Hash, Equal, Allocator>& out) {
  return detail::read_string_map(value, out);
}

template <class Fields>
Result<void> read_record(const boost::json::value& value, std::string_view expected,
                         Fields&& fields) {
  FieldReader reader;
  if (const boost::json::object* object = value.if_object()) {
    for (const auto& member : *object) {
      reader.start_member(member.key(), member.value());
      fields(reader);
      if (reader.failed_) return std::unexpected(std::move(reader.error_));
    }
    return {};
  }
  return detail::invalid_type(value, expected);
}

template <class T>
Result<T> decode(std::string_view text) {
  Result<T> out{std::in_place};
  auto read = visit_strict(text, [&out](const boost::json::value& root) -> Result<void> {
    return read_json(root, *out);
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

}  // namespace platform::json
