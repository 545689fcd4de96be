#include "platform/json/parse.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value_stack.hpp>

#include <algorithm>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "json/number.h"

namespace platform::json {
namespace {

namespace bj = boost::json;

// Builds the DOM like Boost's own parser and counts the member names it sees.
// A repeated name shrinks its object while it is built, so a DOM holding fewer
// members than names were read is proof of a duplicate somewhere.
struct DomHandler {
  static constexpr std::size_t max_object_size = bj::object::max_size();
  static constexpr std::size_t max_array_size = bj::array::max_size();
  static constexpr std::size_t max_key_size = bj::string::max_size();
  static constexpr std::size_t max_string_size = bj::string::max_size();

  bj::value_stack stack;
  std::size_t keys = 0;

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) { return true; }
  bool on_object_end(std::size_t n, bj::error_code&) {
    stack.push_object(n);
    return true;
  }
  bool on_array_begin(bj::error_code&) { return true; }
  bool on_array_end(std::size_t n, bj::error_code&) {
    stack.push_array(n);
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    stack.push_chars(s);
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    stack.push_key(s);
    ++keys;
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    stack.push_chars(s);
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    stack.push_string(s);
    return true;
  }
  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(std::int64_t i, bj::string_view, bj::error_code&) {
    stack.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code&) {
    stack.push_uint64(u);
    return true;
  }
  bool on_double(double d, bj::string_view text, bj::error_code& ec) {
    // The whole document is one buffer, so `text` is the whole number.
    const std::optional<double> value = detail::finite_double(d, std::string_view(text));
    if (!value) {
      ec = bj::error::exponent_overflow;
      return false;
    }
    stack.push_double(*value);
    return true;
  }
  bool on_bool(bool b, bj::error_code&) {
    stack.push_bool(b);
    return true;
  }
  bool on_null(bj::error_code&) {
    stack.push_null();
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

// Second pass, taken only once a duplicate is known to exist: finds the first
// repeated name in document order so that the error can name it.
struct DuplicateFinder {
  static constexpr std::size_t max_object_size = bj::object::max_size();
  static constexpr std::size_t max_array_size = bj::array::max_size();
  static constexpr std::size_t max_key_size = bj::string::max_size();
  static constexpr std::size_t max_string_size = bj::string::max_size();

  std::vector<std::unordered_set<std::string>> open_objects;
  std::string key;
  std::optional<std::string> duplicate;

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) {
    open_objects.emplace_back();
    return true;
  }
  bool on_object_end(std::size_t, bj::error_code&) {
    open_objects.pop_back();
    return true;
  }
  bool on_array_begin(bj::error_code&) { return true; }
  bool on_array_end(std::size_t, bj::error_code&) { return true; }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    key.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code& ec) {
    key.append(s.data(), s.size());
    if (!open_objects.back().insert(key).second) {
      duplicate = std::move(key);
      ec = bj::error::syntax;
      return false;
    }
    key.clear();
    return true;
  }
  bool on_string_part(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_string(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(std::int64_t, bj::string_view, bj::error_code&) { return true; }
  bool on_uint64(std::uint64_t, bj::string_view, bj::error_code&) { return true; }
  bool on_double(double, bj::string_view, bj::error_code&) { return true; }
  bool on_bool(bool, bj::error_code&) { return true; }
  bool on_null(bj::error_code&) { return true; }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

using DomParser = bj::basic_parser<DomHandler>;

// Documents larger than this are parsed with a parser of their own, so that a
// rare huge body does not leave its parse stack behind on a worker thread.
constexpr std::size_t kReusedParserLimit = std::size_t{4} << 20;
// Largest scratch arena a thread keeps between visit_strict calls.
constexpr std::size_t kScratchArenaLimit = std::size_t{4} << 20;

bj::parse_options strict_options() {
  bj::parse_options options;
  options.max_depth = kMaxDepth;
  options.allow_comments = false;
  options.allow_trailing_commas = false;
  options.allow_invalid_utf8 = false;
  return options;
}

std::unique_ptr<DomParser> make_parser() {
  return std::make_unique<DomParser>(strict_options());
}

std::string position_of(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  const std::string_view before = text.substr(0, offset);
  const std::size_t line =
      1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t line_start = before.rfind('\n');
  const std::size_t column =
      line_start == std::string_view::npos ? offset + 1 : offset - line_start;
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

std::unexpected<Error> parse_failure(std::string_view text, std::size_t offset,
                                     std::string_view what) {
  std::string message(what);
  message += " at ";
  message += position_of(text, offset);
  return make_error(Errc::parse, std::move(message));
}

std::unexpected<Error> duplicate_failure(std::string_view text) {
  bj::basic_parser<DuplicateFinder> finder(strict_options());
  bj::error_code ec;
  std::size_t offset = 0;
  try {
    offset = finder.write_some(false, text.data(), text.size(), ec);
  } catch (const std::bad_alloc&) {
    return make_error(Errc::parse, "duplicate field");
  }
  if (!finder.handler().duplicate) return make_error(Errc::parse, "duplicate field");
  return parse_failure(text, offset, "duplicate field `" + *finder.handler().duplicate + "`");
}

// Members of every object below `value`, nested ones included.
std::size_t count_members(const bj::value& value) {
  std::size_t count = 0;
  if (const bj::object* object = value.if_object()) {
    count = object->size();
    for (const auto& member : *object) {
      if (member.value().is_structured()) count += count_members(member.value());
    }
  } else if (const bj::array* array = value.if_array()) {
    for (const auto& element : *array) {
      if (element.is_structured()) count += count_members(element);
    }
  }
  return count;
}

Result<bj::value> parse_with(DomParser& parser, std::string_view text, bj::storage_ptr storage) {
  parser.reset();
  DomHandler& handler = parser.handler();
  handler.stack.reset(std::move(storage));
  handler.keys = 0;
  bj::error_code ec;
  std::size_t consumed = 0;
  try {
    consumed = parser.write_some(false, text.data(), text.size(), ec);
  } catch (const std::exception& e) {
    // Out of memory or a size limit of the DOM.
    handler.stack.reset();
    return make_error(Errc::parse, e.what());
  }
  if (ec || consumed != text.size()) {
    // Drop the partial DOM now, while the memory it lives in is still there.
    handler.stack.reset();
    return parse_failure(text, consumed, ec ? ec.message() : std::string("extra data"));
  }
  bj::value root = handler.stack.release();
  if (count_members(root) != handler.keys) return duplicate_failure(text);
  return root;
}

Result<bj::value> parse_reusing_thread_parser(std::string_view text, bj::storage_ptr storage) {
  if (text.size() > kReusedParserLimit) return parse_with(*make_parser(), text, std::move(storage));
  // Reusing the parser keeps its stacks warm: no allocation for them after
  // the first document of a thread.
  thread_local std::unique_ptr<DomParser> parser = make_parser();
  return parse_with(*parser, text, std::move(storage));
}

// First block of a document's arena: a listing page's DOM takes about 2.4
// times its text (string headers, object tables); documents of many small
// numbers take more, and the arena grows for them.
std::size_t arena_estimate(std::size_t text_size) {
  return text_size / 2 * 5 + 1024;
}

// The scratch arena of visit_strict; busy while a visitor runs, so a nested
// call on the same thread takes an arena of its own.
struct ScratchArena {
  std::unique_ptr<unsigned char[]> buffer;
  std::size_t size = 0;
  bool busy = false;
};

}  // namespace

Result<bj::value> parse_strict(std::string_view text) {
  return parse_reusing_thread_parser(
      text, bj::make_shared_resource<bj::monotonic_resource>(arena_estimate(text.size())));
}

Result<bj::value> parse_strict(std::string_view text, bj::storage_ptr storage) {
  return parse_reusing_thread_parser(text, std::move(storage));
}

namespace detail {

Result<void> visit_strict(std::string_view text, ParsedVisitor visitor, void* context) {
  thread_local ScratchArena scratch;
  const std::size_t wanted = std::min(arena_estimate(text.size()), kScratchArenaLimit);
  if (scratch.busy) {
    bj::monotonic_resource arena(arena_estimate(text.size()));
    auto root = parse_reusing_thread_parser(text, bj::storage_ptr(&arena));
    if (!root) return std::unexpected(std::move(root.error()));
    return visitor(context, *root);
  }
  if (scratch.size < wanted) {
    scratch.buffer.reset(new (std::nothrow) unsigned char[wanted]);
    scratch.size = scratch.buffer ? wanted : 0;
  }
  // Blocks beyond the scratch buffer come from the heap and go with `arena`.
  std::optional<bj::monotonic_resource> arena;
  if (scratch.size > 0) {
    arena.emplace(scratch.buffer.get(), scratch.size);
  } else {
    arena.emplace(arena_estimate(text.size()));
  }
  scratch.busy = true;
  struct Release {
    ScratchArena& scratch;
    ~Release() { scratch.busy = false; }
  } release{scratch};
  auto root = parse_reusing_thread_parser(text, bj::storage_ptr(&*arena));
  if (!root) return std::unexpected(std::move(root.error()));
  return visitor(context, *root);
}

}  // namespace detail

}  // namespace platform::json
