/*
 * Checks stream_strict, which reads JSON text and calls a handler for each event, against
 * parse_strict, which builds a tree. Rebuilder turns the events back into a tree and a log, so
 * accepted texts can be compared by their result and refused ones by their error message. Its skip
 * and stop_at settings drive the tests of the handler's answers: enter, skip or stop. NestedReader
 * starts a second read from inside a running one, and the last test also feeds a document of more
 * than 5 MiB.
 */
#include "platform/json/stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "platform/json/parse.h"
#include "support/json_test_support.h"

namespace platform::json {
namespace {

namespace bj = boost::json;

using Nest = StreamHandler::Nest;

// Rebuilds the document from its events (so that it can be compared with
// parse_strict's tree) and logs them. Values of members named in `skip` are
// skipped; the call numbered `stop_at` (from 0) asks to stop.
class Rebuilder final : public StreamHandler {
 public:
  std::set<std::string> skip;
  // The default of -1 never matches an event number, so the read runs to its end.
  int stop_at = -1;

  // Holds the finished tree after a complete read. A stopped or refused read leaves here whatever
  // had been placed until then.
  bj::value root;
  std::vector<std::string> log;

  // Logs the event before looking at skip, so a skipped container still leaves its opening bracket
  // in the log. It then gets no end event, which is why nothing is pushed on open_ for it.
  Nest begin_object() override {
    if (!next("{")) return Nest::stop;
    if (skipping()) return Nest::skip;
    open_.push_back(place(bj::object()));
    return Nest::enter;
  }
  // The name has to be kept before the value arrives, because place() and skipping() both look at
  // key_ to learn which member the next value belongs to.
  bool key(std::string_view name) override {
    key_ = name;
    return next("key " + key_);
  }
  bool end_object() override {
    open_.pop_back();
    return next("}");
  }
  Nest begin_array() override {
    if (!next("[")) return Nest::stop;
    if (skipping()) return Nest::skip;
    open_.push_back(place(bj::array()));
    return Nest::enter;
  }
  bool end_array() override {
    open_.pop_back();
    return next("]");
  }
  // Like the other scalar events, this stores the value first and then asks next() whether to go
  // on, so the value on which the handler stops is already in the tree. Scalars don't consult
  // skip; only the two begin events do.
  bool string(std::string_view text) override {
    place(bj::string(text));
    return next("string " + std::string(text));
  }
  bool integer(std::int64_t value) override {
    place(value);
    return next("integer " + std::to_string(value));
  }
  // Kept apart from integer() so that the value enters the tree as an unsigned number, as for
  // 18446744073709551615, which std::int64_t can't hold.
  bool unsigned_integer(std::uint64_t value) override {
    place(value);
    return next("unsigned " + std::to_string(value));
  }
  bool number(double value) override {
    place(value);
    return next("number");
  }
  bool boolean(bool value) override {
    place(value);
    return next(value ? "true" : "false");
  }
  bool null() override {
    place(nullptr);
    return next("null");
  }

 private:
  // Logs the event and returns false when its number equals stop_at. The number is the log's size
  // less one: with stop_at = 2, the third event is logged and then refused.
  bool next(std::string event) {
    log.push_back(std::move(event));
    return static_cast<int>(log.size()) - 1 != stop_at;
  }
  // The innermost open container must be an object, because inside an array key_ still holds the
  // name of an earlier member and says nothing about the elements.
  bool skipping() const { return !open_.empty() && open_.back()->is_object() && skip.count(key_); }
  // Stores a value where the document has it: as the root if nothing is open, at the end of an
  // open array, or under key_ in an open object. Returns the stored value's address, which the
  // begin events push so that later values land inside it.
  bj::value* place(bj::value value) {
    if (open_.empty()) {
      root = std::move(value);
      return &root;
    }
    bj::value& parent = *open_.back();
    if (parent.is_array()) return &parent.as_array().emplace_back(std::move(value));
    return &(parent.as_object()[key_] = std::move(value));
  }

  // The path of open containers, outermost first. The pointers stay valid because a parent gets no
  // new element while one of its children is open, so its storage doesn't move under them.
  std::vector<bj::value*> open_;
  // The name delivered last. It is not restored when a nested object ends, which does no harm
  // because another key event comes before the parent's next member.
  std::string key_;
};

using json_testing::nested_arrays;
using json_testing::nested_objects;

// An object with `count` members named n0, n1, ... and values 0, 1, ...
std::string wide_object(std::size_t count, std::string_view extra = "") {
  // Each member is written with a comma after it, so extra can follow directly. For example, a
  // count of 2 gives {"n0":0,"n1":1}, and with extra "x":2 the text ends in "n1":1,"x":2}.
  std::string text = "{";
  for (std::size_t i = 0; i < count; ++i) {
    text += "\"n" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  }
  text += extra;
  // Without extra the last comma is left over and must go. A count of 0 leaves just the opening
  // brace, which this check doesn't touch.
  if (text.back() == ',') text.pop_back();
  return text + "}";
}

TEST(JsonStreamStrict, DeliversTheDocumentThatParseStrictBuilds) {
  // Longer than the parser's buffer, so that it arrives in pieces.
  std::string escaped_long;
  // The doubled backslashes put JSON escapes into the text, not the characters themselves. Each
  // round adds 9 bytes of text that decode to 4 bytes of UTF-8, so the text has 27000 bytes and
  // the string 12000.
  for (int i = 0; i < 3000; ++i) escaped_long += "a\\n\\u00e9";
  struct Case {
    const char* name;
    std::string text;
  };
  // The two long names differ only in a final x, so they pass only if the whole name is compared,
  // not just its first piece. Among the integers, 9223372036854775808 is one more than
  // std::int64_t holds, and 18446744073709551616 in the next case is one more than std::uint64_t
  // holds.
  const Case cases[] = {
      {"object", R"({"a":1,"b":"x","c":[true,false,null],"d":{}})"},
      {"white space around and between", " \t\r\n{ \"a\" :\n[ 1 , 2 ] }\n"},
      {"bare scalars", "  \"text\"  "},
      {"null alone", "null"},
      {"same name in different objects",
       R"({"a":{"a":1},"b":[{"a":1},{"a":2}],"c":{"b":{"a":3}}})"},
      {"names differing only in case", R"({"Key":1,"key":2,"KEY":3})"},
      {"escapes in names and strings", R"({"a\"b":"c\\d\u00e9\ud83d\ude00","\u0041":"\t"})"},
      {"long escaped string", "[\"" + escaped_long + "\"]"},
      {"long escaped name", "{\"" + escaped_long + "\":1,\"" + escaped_long + "x\":2}"},
      {"integers at the edges",
       "[9223372036854775807,9223372036854775808,18446744073709551615,"
       "-9223372036854775808,0,-0]"},
      {"numbers with fraction or exponent", "[1.0,1e3,0.1,2.5e-308,18446744073709551616]"},
      {"arrays at the deepest level", nested_arrays(kMaxDepth)},
      {"objects at the deepest level", nested_objects(kMaxDepth)},
      {"many members", wide_object(300)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // parse_strict goes first to show that the case is valid at all; its tree is then the expected
    // result.
    auto parsed = parse_strict(c.text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    Rebuilder rebuilder;
    auto read = stream_strict(c.text, rebuilder);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(serialize(rebuilder.root), serialize(*parsed));
  }
}

TEST(JsonStreamStrict, RefusesWhatParseStrictRefusesWithTheSameText) {
  struct Case {
    const char* name;
    std::string text;
    const char* message_part;
  };
  // In the wide cases the position of the repeat matters. wide_object(15) holds n0 to n14, so the
  // added n3 is the sixteenth member; wide_object(40) repeats n17, the eighteenth name, at the
  // very end. The NUL case passes its length of 3 explicitly, since the string would otherwise end
  // before the NUL.
  const Case cases[] = {
      {"repeated name at the top", R"({"a":1,"a":2})", "duplicate field `a`"},
      {"repeated name with object values", R"({"o":{},"o":{}})", "duplicate field `o`"},
      {"repeated name in an object in an array", R"([{"k":1},{"k":1,"j":0,"k":2}])",
       "duplicate field `k`"},
      {"repeated name in a nested object", R"({"x":{"y":{"z":null,"z":null}}})",
       "duplicate field `z`"},
      {"repeated name spelled with an escape", R"({"a":1,"\u0061":2})", "duplicate field `a`"},
      {"repeated name after the sixteenth", wide_object(40, R"("n17":0)"), "duplicate field `n17`"},
      {"repeated name at the sixteenth", wide_object(15, R"("n3":0)"), "duplicate field `n3`"},
      {"repeated escaped name in a wide object", wide_object(20, R"("\u0078":1,"x":2)"),
       "duplicate field `x`"},
      {"garbage after the value", R"({"a":1}x)", "extra data"},
      {"second value", R"({"a":1} {})", "extra data"},
      {"two scalars", "1 2", "extra data"},
      {"NUL after the value", std::string("{}\0", 3), "extra data"},
      {"empty text", "", "incomplete"},
      {"white space only", " \n\t", "incomplete"},
      {"truncated", R"({"a":[1,2)", "incomplete"},
      {"arrays one level too deep", nested_arrays(kMaxDepth + 1), "too deep"},
      {"objects one level too deep", nested_objects(kMaxDepth + 1), "too deep"},
      {"comment", R"({"a":1 /* c */})", "syntax error"},
      {"trailing comma", "[1,2,]", "syntax error"},
      {"single quotes", "{'a':1}", "syntax error"},
      {"leading zero", "[01]", "syntax error"},
      {"invalid UTF-8 in a string", "[\"\xff\"]", "syntax error"},
      {"raw control character in a string", "[\"a\x01\"]", "syntax error"},
      {"number above the largest double", "[1.8e308]", "exponent overflow"},
      {"negative number above the range", R"({"a":-1e999})", "exponent overflow"},
      {"error on line 3", "{\n  \"a\": 1,\n  \"a\": 2\n}", "at line 3, column"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_strict(c.text);
    ASSERT_FALSE(parsed.has_value());
    Rebuilder rebuilder;
    auto read = stream_strict(c.text, rebuilder);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().code, Errc::parse);
    // Whole messages are compared, so the line and column given in them have to agree as well.
    EXPECT_EQ(read.error().message, parsed.error().message);
    // Guards against both readers refusing the text for the same unintended reason.
    EXPECT_NE(read.error().message.find(c.message_part), std::string::npos) << read.error().message;
  }
}

TEST(JsonStreamStrict, AcceptsManyNamesThatLookAlike) {
  // Same length and end bytes: the names share their signature bit and are
  // told apart by comparison, below and above the switch to a hash set.
  for (std::size_t count : {5, 15, 16, 17, 200}) {
    SCOPED_TRACE(count);
    std::string text = "{";
    for (std::size_t i = 0; i < count; ++i) {
      // The three digits keep the names equally long for indexes up to 999; the largest here is
      // 199, which gives a199b.
      char name[32];
      std::snprintf(name, sizeof name, "a%03zub", i);
      text += std::string(i == 0 ? "" : ",") + "\"" + name + "\":" + std::to_string(i);
    }
    text += "}";
    Rebuilder rebuilder;
    auto read = stream_strict(text, rebuilder);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    // An object keeps one value per name, so a size equal to count shows that no two names were
    // taken for the same one.
    EXPECT_EQ(rebuilder.root.as_object().size(), count);

    // The same name again, last.
    text.insert(text.size() - 1, ",\"a000b\":0");
    // The rebuilder can be used again because the complete read before closed every container,
    // which leaves open_ empty; the new root replaces the old one.
    auto refused = stream_strict(text, rebuilder);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().message.find("duplicate field `a000b`"), std::string::npos);
  }
}

TEST(JsonStreamStrict, SkippedValuesAreCheckedButNotDelivered) {
  Rebuilder rebuilder;
  rebuilder.skip = {"skip"};
  auto read = stream_strict(
      R"({"keep":1,"skip":{"a":[1,{"b":2}],"c":"x"},"after":[2],"skip2":{"skip":[3]}})", rebuilder);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  // The skipped object contributes its opening brace and nothing more: the next event is the key
  // after it. The name skip2 is not in the set, so its object is entered, and the array under the
  // inner skip is passed over.
  const std::vector<std::string> expected = {
      "{", "key keep",  "integer 1", "key skip", "{", "key after", "[", "integer 2",
      "]", "key skip2", "{",         "key skip", "[", "}",         "}"};
  EXPECT_EQ(rebuilder.log, expected);
  // A skipped member leaves no trace in the tree, not even its name, because names are written
  // only when place() stores a value. That is why skip2 ends up as an empty object.
  EXPECT_EQ(serialize(rebuilder.root), R"({"keep":1,"after":[2],"skip2":{}})");

  struct Case {
    const char* name;
    std::string text;
    const char* message_part;
  };
  // Each text would be accepted if skipping meant not looking. In the depth case the array alone
  // is within the limit, and the object around it adds the one level too many. The byte C3 begins
  // a two-byte UTF-8 sequence that the closing quote cuts short.
  const Case refused[] = {
      {"repeated name deep in a skipped value", R"({"keep":1,"skip":[[{"d":1,"d":2}]]})",
       "duplicate field `d`"},
      {"repeated name in a wide skipped object",
       R"({"skip":)" + wide_object(30, R"("n29":1)") + "}", "duplicate field `n29`"},
      {"skipped value too deep", R"({"skip":)" + nested_arrays(kMaxDepth) + "}", "too deep"},
      {"skipped value with invalid UTF-8", "{\"skip\":[\"\xc3\"]}", "syntax error"},
      {"skipped number above the range", R"({"skip":[1e400]})", "exponent overflow"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    Rebuilder skipper;
    skipper.skip = {"skip"};
    auto result = stream_strict(c.text, skipper);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, Errc::parse);
    EXPECT_NE(result.error().message.find(c.message_part), std::string::npos)
        << result.error().message;
  }
}

TEST(JsonStreamStrict, StopsWhereTheHandlerAsks) {
  // Gives ten events, numbered 0 to 9. Number 9 is the final brace, so a stop there still has to
  // count as cancelled although the whole text has been read.
  const std::string text = R"({"a":[1,"two",null],"b":true})";
  // Events: { key [ 1 two null ] key true }
  for (int stop_at = 0; stop_at < 10; ++stop_at) {
    SCOPED_TRACE(stop_at);
    Rebuilder rebuilder;
    rebuilder.stop_at = stop_at;
    auto read = stream_strict(text, rebuilder);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().code, Errc::cancelled);
    EXPECT_NE(read.error().message.find("stopped by the handler at line 1, column"),
              std::string::npos)
        << read.error().message;
    // No event may follow the one that was refused, so the log ends with number stop_at.
    EXPECT_EQ(rebuilder.log.size(), static_cast<std::size_t>(stop_at) + 1);
  }
  // A stop on a value that is never reached changes nothing.
  Rebuilder rebuilder;
  rebuilder.stop_at = 10;
  EXPECT_TRUE(stream_strict(text, rebuilder).has_value());
}

// Reads a second document from inside the first one's string event.
class NestedReader final : public StreamHandler {
 public:
  // Strings met by this reader, or, after a nested read, those of the inner document, which
  // replace what was gathered before.
  std::vector<std::string> inner_strings;
  Result<void> inner_result;

  Nest begin_object() override { return Nest::enter; }
  bool key(std::string_view) override { return true; }
  bool end_object() override { return true; }
  Nest begin_array() override { return Nest::enter; }
  bool end_array() override { return true; }
  // A string that begins with a bracket is read as a document of its own while the outer read is
  // still in progress. The result is kept for the test, and true is returned even if the inner
  // read failed, so the outer read always goes on.
  bool string(std::string_view text) override {
    if (text.starts_with("[")) {
      NestedReader inner;
      inner_result = stream_strict(text, inner);
      inner_strings = inner.inner_strings;
    } else {
      inner_strings.emplace_back(text);
    }
    return true;
  }
  bool integer(std::int64_t) override { return true; }
  bool unsigned_integer(std::uint64_t) override { return true; }
  bool number(double) override { return true; }
  bool boolean(bool) override { return true; }
  bool null() override { return true; }
};

TEST(JsonStreamStrict, NestsAndReadsLargeDocuments) {
  NestedReader reader;
  // The value of inner decodes to the array ["x","y"]. The members after it make the outer read
  // continue once the nested one is done, with the name k used in two different objects.
  auto read = stream_strict(R"({"inner":"[\"x\",\"y\"]","k":{"k":1}})", reader);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  ASSERT_TRUE(reader.inner_result.has_value()) << reader.inner_result.error().message;
  EXPECT_EQ(reader.inner_strings, (std::vector<std::string>{"x", "y"}));

  // Large enough to take a parser of its own rather than the thread's.
  std::string text = "[";
  while (text.size() < (std::size_t{5} << 20)) text += R"({"k":"0123456789abcdef","n":12345},)";
  // The loop leaves a comma at the end, so a last element without one closes the array. Its k is a
  // number, unlike the others, which lets the test recognise it.
  text += R"({"k":1}])";
  Rebuilder rebuilder;
  ASSERT_TRUE(stream_strict(text, rebuilder).has_value());
  EXPECT_EQ(rebuilder.root.as_array().back().as_object().at("k").as_int64(), 1);
  // Two characters from the end is the brace of the last element, so that object becomes
  // {"k":1,"k":2}. The repeat is found only after the rest of the large text has been read.
  text.insert(text.size() - 2, R"(,"k":2)");
  auto refused = stream_strict(text, rebuilder);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message.find("duplicate field `k`"), std::string::npos);
}

}  // namespace
}  // namespace platform::json
