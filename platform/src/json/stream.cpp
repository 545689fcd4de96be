#include "platform/json/stream.h"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "json/number.h"

namespace platform::json {
namespace {

namespace bj = boost::json;

// The member names of the objects open at the moment, to refuse a repeated
// one. Each open object keeps a 64-bit signature of its names (one bit per
// name, from its length and end bytes), so that a new name is compared with
// the others only when its bit is taken: a listing entry's ten or so names
// mostly pass without a comparison. Past kLinearNames members an object gets
// a hash set, so that huge objects stay linear in time.
class OpenNames {
 public:
  void reset(std::string_view text) {
    text_ = text;
    names_.clear();
    open_.clear();
    indexes_in_use_ = 0;
    copies_.clear();
  }

  void open() { open_.push_back(Open{names_.size(), kNoIndex, 0}); }

  void close() {
    const Open& object = open_.back();
    names_.resize(object.first);
    if (object.index != kNoIndex) --indexes_in_use_;
    open_.pop_back();
  }

  // False when the innermost open object already has `name`.
  bool add(std::string_view name) {
    Open& object = open_.back();
    const std::uint64_t bit = signature(name);
    const std::size_t count = names_.size() - object.first;
    if (object.index != kNoIndex || (object.signatures & bit) != 0 || count + 1 == kLinearNames) {
      return add_slowly(object, name, bit);
    }
    object.signatures |= bit;
    names_.push_back(stable(name));
    return true;
  }

 private:
  static constexpr std::size_t kLinearNames = 16;
  static constexpr std::size_t kNoIndex = std::numeric_limits<std::size_t>::max();

  struct Open {
    std::size_t first;  // the object's first name in names_
    std::size_t index;  // its hash set in indexes_, or kNoIndex
    std::uint64_t signatures;
  };

  [[gnu::noinline]] bool add_slowly(Open& object, std::string_view name, std::uint64_t bit) {
    if (object.index != kNoIndex) return indexes_[object.index].insert(stable(name)).second;
    if ((object.signatures & bit) != 0) {
      for (std::size_t i = object.first; i < names_.size(); ++i) {
        if (names_[i] == name) return false;
      }
    }
    object.signatures |= bit;
    names_.push_back(stable(name));
    if (names_.size() - object.first == kLinearNames) index(object);
    return true;
  }

  static std::uint64_t signature(std::string_view name) {
    std::uint32_t mixed = static_cast<std::uint32_t>(name.size()) << 16;
    if (!name.empty()) {
      mixed |= static_cast<std::uint32_t>(static_cast<unsigned char>(name.front())) << 8;
      mixed |= static_cast<unsigned char>(name.back());
    }
    return std::uint64_t{1} << ((mixed * 0x9E3779B1u) >> 26);
  }

  // Names that point into the document stay valid while it is read; the
  // parser's unescaped copies do not.
  std::string_view stable(std::string_view name) {
    const bool in_text =
        name.data() >= text_.data() && name.data() + name.size() <= text_.data() + text_.size();
    if (in_text) return name;
    return copies_.emplace_back(name);
  }

  // Only the innermost open object receives names, so the sets in use form
  // a stack in the order the objects opened.
  void index(Open& object) {
    if (indexes_in_use_ == indexes_.size()) indexes_.emplace_back();
    auto& set = indexes_[indexes_in_use_];
    set.clear();
    set.insert(names_.begin() + static_cast<std::ptrdiff_t>(object.first), names_.end());
    names_.resize(object.first);
    object.index = indexes_in_use_++;
  }

  std::string_view text_;
  std::vector<std::string_view> names_;
  std::vector<Open> open_;
  std::vector<std::unordered_set<std::string_view>> indexes_;
  std::size_t indexes_in_use_ = 0;
  std::deque<std::string> copies_;
};

// The basic_parser handler: checks names, joins the pieces of split texts
// and forwards what the StreamHandler has not skipped.
struct Events {
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  enum class Fault { none, duplicate, stopped };

  StreamHandler* handler = nullptr;
  OpenNames names;
  // Pieces of a name or string that the parser delivered in parts (one
  // with escapes longer than its buffer).
  std::string pieces;
  // Levels of the skipped value still open; nothing is forwarded while > 0.
  std::size_t skip_depth = 0;
  Fault fault = Fault::none;
  std::string duplicate;

  void reset(StreamHandler& to, std::string_view text) {
    handler = &to;
    names.reset(text);
    pieces.clear();
    skip_depth = 0;
    fault = Fault::none;
    duplicate.clear();
  }

  bool stop(bj::error_code& ec) {
    fault = Fault::stopped;
    ec = bj::error::syntax;
    return false;
  }
  bool go_on(bool more, bj::error_code& ec) { return more || stop(ec); }
  bool nest(StreamHandler::Nest nest, bj::error_code& ec) {
    if (nest == StreamHandler::Nest::enter) return true;
    if (nest == StreamHandler::Nest::skip) {
      skip_depth = 1;
      return true;
    }
    return stop(ec);
  }
  // The whole text of a name or string whose last piece is `last`.
  std::string_view whole(bj::string_view last) {
    if (pieces.empty()) return std::string_view(last.data(), last.size());
    pieces.append(last.data(), last.size());
    return pieces;
  }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code& ec) {
    names.open();
    if (skip_depth > 0) {
      ++skip_depth;
      return true;
    }
    return nest(handler->begin_object(), ec);
  }
  bool on_object_end(std::size_t, bj::error_code& ec) {
    names.close();
    if (skip_depth > 0) {
      --skip_depth;
      return true;
    }
    return go_on(handler->end_object(), ec);
  }
  bool on_array_begin(bj::error_code& ec) {
    if (skip_depth > 0) {
      ++skip_depth;
      return true;
    }
    return nest(handler->begin_array(), ec);
  }
  bool on_array_end(std::size_t, bj::error_code& ec) {
    if (skip_depth > 0) {
      --skip_depth;
      return true;
    }
    return go_on(handler->end_array(), ec);
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    pieces.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code& ec) {
    const std::string_view name = whole(s);
    if (!names.add(name)) {
      fault = Fault::duplicate;
      duplicate.assign(name);
      ec = bj::error::syntax;
      return false;
    }
    const bool more = skip_depth > 0 || handler->key(name);
    pieces.clear();
    return go_on(more, ec);
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    if (skip_depth == 0) pieces.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code& ec) {
    if (skip_depth > 0) return true;
    const bool more = handler->string(whole(s));
    pieces.clear();
    return go_on(more, ec);
  }
  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(std::int64_t i, bj::string_view, bj::error_code& ec) {
    return skip_depth > 0 || go_on(handler->integer(i), ec);
  }
  bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code& ec) {
    return skip_depth > 0 || go_on(handler->unsigned_integer(u), ec);
  }
  bool on_double(double d, bj::string_view text, bj::error_code& ec) {
    // The document is one buffer, so `text` is the whole number. Skipped
    // values are held to the same rule, as the tree parser holds them.
    const std::optional<double> value = detail::finite_double(d, std::string_view(text));
    if (!value) {
      ec = bj::error::exponent_overflow;
      return false;
    }
    return skip_depth > 0 || go_on(handler->number(*value), ec);
  }
  bool on_bool(bool b, bj::error_code& ec) {
    return skip_depth > 0 || go_on(handler->boolean(b), ec);
  }
  bool on_null(bj::error_code& ec) { return skip_depth > 0 || go_on(handler->null(), ec); }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

using Parser = bj::basic_parser<Events>;

// Documents larger than this are read with a parser of their own, so that a
// rare huge body does not leave its name tables behind on a worker thread.
constexpr std::size_t kReusedParserLimit = std::size_t{4} << 20;

std::unique_ptr<Parser> make_parser() {
  bj::parse_options options;
  options.max_depth = kMaxDepth;
  options.allow_comments = false;
  options.allow_trailing_commas = false;
  options.allow_invalid_utf8 = false;
  return std::make_unique<Parser>(options);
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

Result<void> read_with(Parser& parser, std::string_view text, StreamHandler& handler) {
  parser.reset();
  Events& events = parser.handler();
  events.reset(handler, text);
  bj::error_code ec;
  std::size_t consumed = 0;
  try {
    consumed = parser.write_some(false, text.data(), text.size(), ec);
  } catch (const std::exception& e) {
    return make_error(Errc::parse, e.what());
  }
  if (!ec && consumed == text.size()) return {};
  std::string message;
  Errc code = Errc::parse;
  switch (events.fault) {
    case Events::Fault::duplicate:
      message = "duplicate field `" + events.duplicate + "`";
      break;
    case Events::Fault::stopped:
      code = Errc::cancelled;
      message = "stopped by the handler";
      break;
    case Events::Fault::none:
      message = ec ? ec.message() : std::string("extra data");
      break;
  }
  message += " at ";
  message += position_of(text, consumed);
  return make_error(code, std::move(message));
}

// The parser a thread reuses, and whether a read on this thread has it now.
struct ThreadParser {
  std::unique_ptr<Parser> parser;
  bool busy = false;
};

}  // namespace

Result<void> stream_strict(std::string_view text, StreamHandler& handler) {
  thread_local ThreadParser reused;
  if (reused.busy || text.size() > kReusedParserLimit) {
    return read_with(*make_parser(), text, handler);
  }
  if (!reused.parser) reused.parser = make_parser();
  reused.busy = true;
  struct Release {
    ThreadParser& reused;
    ~Release() { reused.busy = false; }
  } release{reused};
  return read_with(*reused.parser, text, handler);
}

}  // namespace platform::json
