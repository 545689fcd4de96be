// The strict JSON parser: what it accepts, the streaming reader accepts with
// the same values in the same order (and what it refuses, the streaming
// reader refuses); every number it reads is finite, as JSON has no other;
// and what the writer makes of a document reads back as the same document.
#include <boost/json.hpp>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/json/parse.h"
#include "platform/json/stream.h"

namespace {

namespace bj = boost::json;

// A document as the sequence of events a reader meets, one text each.
using Events = std::vector<std::string>;

// Seventeen significant digits tell any two different finite doubles apart, so equal texts mean
// equal values. The "d" keeps 1.0 ("d1") distinct from the integer 1 ("i1").
std::string number_event(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "d%.17g", value);
  return text;
}

// Visits the tree depth first, in document order, and must write exactly the texts Recorder
// writes. The prefixes keep kinds apart: a string holding "{" becomes "s{", not an opening brace,
// and a key "a" is "ka" where a string is "sa".
void walk(const bj::value& value, Events& out) {
  switch (value.kind()) {
    case bj::kind::object:
      out.emplace_back("{");
      for (const auto& member : value.get_object()) {
        out.emplace_back("k" + std::string(member.key()));
        walk(member.value(), out);
      }
      out.emplace_back("}");
      break;
    case bj::kind::array:
      out.emplace_back("[");
      for (const auto& element : value.get_array()) walk(element, out);
      out.emplace_back("]");
      break;
    case bj::kind::string:
      out.emplace_back("s" + std::string(value.get_string()));
      break;
    // Signed and unsigned integers have different prefixes, so both readers must also agree on the
    // integer kind, not just on the value.
    case bj::kind::int64:
      out.emplace_back("i" + std::to_string(value.get_int64()));
      break;
    case bj::kind::uint64:
      out.emplace_back("u" + std::to_string(value.get_uint64()));
      break;
    case bj::kind::double_:
      FUZZ_CHECK(std::isfinite(value.get_double()), "a number read as infinite or NaN");
      out.push_back(number_event(value.get_double()));
      break;
    case bj::kind::bool_:
      out.emplace_back(value.get_bool() ? "true" : "false");
      break;
    case bj::kind::null:
      out.emplace_back("null");
      break;
  }
}

// Writes down each callback as the text walk gives for the same value; a change to one of them
// needs the same change in the other. No callback returns false or declines a container, so a
// refusal comes from the reader's own checks.
class Recorder final : public platform::json::StreamHandler {
 public:
  // Holds a partial list when the text is refused midway, so it is compared only after both
  // readers accept.
  Events events;

  Nest begin_object() override {
    events.emplace_back("{");
    return Nest::enter;
  }
  bool key(std::string_view name) override {
    events.emplace_back("k" + std::string(name));
    return true;
  }
  bool end_object() override {
    events.emplace_back("}");
    return true;
  }
  Nest begin_array() override {
    events.emplace_back("[");
    return Nest::enter;
  }
  bool end_array() override {
    events.emplace_back("]");
    return true;
  }
  bool string(std::string_view text) override {
    events.emplace_back("s" + std::string(text));
    return true;
  }
  bool integer(std::int64_t value) override {
    events.emplace_back("i" + std::to_string(value));
    return true;
  }
  bool unsigned_integer(std::uint64_t value) override {
    events.emplace_back("u" + std::to_string(value));
    return true;
  }
  bool number(double value) override {
    events.push_back(number_event(value));
    return true;
  }
  bool boolean(bool value) override {
    events.emplace_back(value ? "true" : "false");
    return true;
  }
  bool null() override {
    events.emplace_back("null");
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz_support::as_text(data, size);
  auto parsed = platform::json::parse_strict(text);
  Recorder streamed;
  auto stream_read = platform::json::stream_strict(text, streamed);
  // FUZZ_CHECK evaluates its message only when the condition fails. Exactly one side then holds an
  // error, and the conditional picks that one.
  FUZZ_CHECK(parsed.has_value() == stream_read.has_value(),
             parsed ? stream_read.error().message : parsed.error().message);
  if (!parsed) {
    FUZZ_CHECK(fuzz_support::is_utf8(parsed.error().message), parsed.error().message);
    return 0;
  }
  Events walked;
  walk(*parsed, walked);
  FUZZ_CHECK(walked == streamed.events, "the streaming reader saw another document");

  const std::string written = platform::json::serialize(*parsed);
  auto reread = platform::json::parse_strict(written);
  FUZZ_CHECK(reread.has_value(), written);
  // Comparing values also covers number kinds: Boost.JSON does not count the double 1.0 equal to
  // the integer 1, so the writer must keep a double recognisable as one.
  FUZZ_CHECK(*reread == *parsed, written);
  return 0;
}
