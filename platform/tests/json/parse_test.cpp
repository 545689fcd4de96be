/*
 * Tests strict JSON parsing, the reading of records from parsed values, and serializing. Most
 * checks are tables of named cases run in a loop, with SCOPED_TRACE putting the case's name into a
 * failure. Parsing is tested first, both as parse_strict, which returns a value, and as
 * visit_strict, which lends the root to a callback. The record tests go through decode, which
 * reaches the read_json overloads defined here for Owner, Tier and Sample. The last part writes
 * values and parses the text again to show that nothing is lost.
 */
#include "platform/json/parse.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/json/reader.h"
#include "support/json_test_support.h"

namespace platform::json {
namespace {

namespace bj = boost::json;

using json_testing::nested_arrays;
using json_testing::nested_objects;

// ---------------------------------------------------------------------------
// parse_strict

struct Accepted {
  const char* name;
  std::string text;
  std::string compact;  // serialize() of the parsed value
};

TEST(JsonParseStrict, AcceptsOneValueWithWhiteSpaceAround) {
  const Accepted cases[] = {
      {"object", R"({"a":1,"b":"x"})", R"({"a":1,"b":"x"})"},
      {"white space around and between", " \t\r\n{ \"a\" :\n[ 1 , 2 ] }\n", R"({"a":[1,2]})"},
      {"bare scalar", "  \"text\"  ", R"("text")"},
      {"null", "null", "null"},
      {"same name in different objects", R"({"a":{"a":1},"b":[{"a":1},{"a":2}],"c":{"b":{"a":3}}})",
       R"({"a":{"a":1},"b":[{"a":1},{"a":2}],"c":{"b":{"a":3}}})"},
      {"names differing only in case", R"({"Key":1,"key":2,"KEY":3})",
       R"({"Key":1,"key":2,"KEY":3})"},
      {"escaped name that differs", R"({"a\u0062":1,"ab2":2})", R"({"ab":1,"ab2":2})"},
      {"empty containers", R"({"a":{},"b":[],"c":[{}]})", R"({"a":{},"b":[],"c":[{}]})"},
      {"arrays at the deepest level", nested_arrays(kMaxDepth), nested_arrays(kMaxDepth)},
      {"objects at the deepest level", nested_objects(kMaxDepth), nested_objects(kMaxDepth)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_strict(c.text);
    // The streamed part runs only when the assertion fails, so error() is not called on a result
    // that holds a value.
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    EXPECT_EQ(serialize(*parsed), c.compact);
  }
}

TEST(JsonParseStrict, KeepsIntegersExact) {
  auto parsed = parse_strict(R"([9223372036854775807,9223372036854775808,18446744073709551615,)"
                             R"(-9223372036854775808,-1,0,1.0,1e3,18446744073709551616])");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  const bj::array& a = parsed->as_array();
  ASSERT_EQ(a.size(), 9u);
  ASSERT_TRUE(a[0].is_int64());
  EXPECT_EQ(a[0].get_int64(), std::numeric_limits<std::int64_t>::max());
  // One above the int64 maximum: the kind changes to uint64, and the digits stay exact.
  ASSERT_TRUE(a[1].is_uint64());
  EXPECT_EQ(a[1].get_uint64(), 9223372036854775808ull);
  ASSERT_TRUE(a[2].is_uint64());
  EXPECT_EQ(a[2].get_uint64(), std::numeric_limits<std::uint64_t>::max());
  ASSERT_TRUE(a[3].is_int64());
  EXPECT_EQ(a[3].get_int64(), std::numeric_limits<std::int64_t>::min());
  ASSERT_TRUE(a[4].is_int64());
  EXPECT_EQ(a[4].get_int64(), -1);
  // A fraction, an exponent or a value past uint64 makes a double.
  EXPECT_TRUE(a[6].is_double());
  EXPECT_TRUE(a[7].is_double());
  EXPECT_TRUE(a[8].is_double());
}

// `message_part` only has to occur somewhere in the message, so a row can leave out the position
// or name it.
struct Refused {
  const char* name;
  std::string text;
  std::string message_part;
};

TEST(JsonParseStrict, RefusesRepeatedNamesTrailingDataAndLaxSyntax) {
  const Refused cases[] = {
      {"repeated name at the top", R"({"a":1,"a":2})", "duplicate field `a`"},
      {"repeated name, same value", R"({"k":"v","k":"v"})", "duplicate field `k`"},
      {"repeated name with object values", R"({"o":{},"o":{}})", "duplicate field `o`"},
      {"repeated name in an object in an array", R"([{"k":1},{"k":1,"j":0,"k":2}])",
       "duplicate field `k`"},
      {"repeated name in a nested object", R"({"x":{"y":{"z":null,"z":null}}})",
       "duplicate field `z`"},
      {"repeated name deep in an ignored member", R"({"keep":1,"skip":[[{"d":1,"d":2}]]})",
       "duplicate field `d`"},
      {"repeated name spelled with an escape", R"({"a":1,"\u0061":2})", "duplicate field `a`"},
      {"garbage after the value", R"({"a":1}x)", "extra data"},
      {"second value", R"({"a":1} {})", "extra data"},
      {"two scalars", "1 2", "extra data"},
      {"form feed after the value", "{}\f", "extra data"},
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
      {"NaN", "[NaN]", "syntax error"},
      {"Infinity", "[Infinity]", "syntax error"},
      // Beyond a double's range: read as infinite, it would be written back
      // as Infinity, which the line above refuses.
      {"number above the largest double", "[1.8e308]", "exponent overflow at line 1, column 9"},
      {"negative number above the range", R"({"a":-1e999})", "exponent overflow"},
      {"huge number in an ignored member", R"({"keep":1,"skip":[1e400]})", "exponent overflow"},
      {"invalid UTF-8 in a string", "[\"\xff\"]", "syntax error"},
      {"raw control character in a string", "[\"a\x01\"]", "syntax error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_strict(c.text);
    // Printed only when the text was wrongly accepted, which is when there is a value to print.
    ASSERT_FALSE(parsed.has_value()) << serialize(*parsed);
    EXPECT_EQ(parsed.error().code, Errc::parse);
    EXPECT_NE(parsed.error().message.find(c.message_part), std::string::npos)
        << parsed.error().message;
  }
}

TEST(JsonParseStrict, ErrorsTellLineAndColumn) {
  // Lines and columns count from 1: after two spaces the x is in column 3, and the question mark
  // is the fifth character of its line.
  const Refused cases[] = {
      {"repeated name on line 3", "{\n  \"a\": 1,\n  \"a\": 2\n}", "line 3, column"},
      {"garbage on line 2", "{\"a\": 1}\n  x", "extra data at line 2, column 3"},
      {"bad token on line 1", "[1, ?]", "syntax error at line 1, column 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_strict(c.text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_NE(parsed.error().message.find(c.message_part), std::string::npos)
        << parsed.error().message;
  }
}

TEST(JsonParseStrict, ValuesOutliveLaterParsesAndFailures) {
  auto first = parse_strict(R"({"name":"a long string that does not fit inline","n":[1,2,3]})");
  ASSERT_TRUE(first.has_value());
  // A piece copied out keeps the document's memory alive on its own.
  bj::value piece = first->as_object().at("name");
  // Drops the first document while `piece`, taken from it, is still held.
  first = parse_strict(R"({"other":"document"})");
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(parse_strict(R"({"x":1,"x":2})").has_value());
  // Breaks off inside an array. Whatever the parser held at that point must not leak into the next
  // parse.
  EXPECT_FALSE(parse_strict(R"({"x":[1,2,)").has_value());
  auto again = parse_strict(R"({"x":[1,2]})");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(serialize(*again), R"({"x":[1,2]})");
  // Parsed before the two failures and the later success, and must be unchanged by them.
  EXPECT_EQ(serialize(*first), R"({"other":"document"})");
  EXPECT_EQ(piece.as_string(), "a long string that does not fit inline");
}

TEST(JsonParseStrict, LargeDocumentsGetTheSameChecks) {
  // Large enough to take a parser of its own rather than the thread's.
  std::string text = "[";
  while (text.size() < (std::size_t{5} << 20)) text += R"({"k":"0123456789abcdef","n":12345},)";
  // Closes the array without a trailing comma, which would be refused. The loop adds 35 bytes a
  // round after the opening bracket and stops after 149797 elements, so this one makes 149798.
  text += R"({"k":1}])";
  auto parsed = parse_strict(text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  EXPECT_EQ(parsed->as_array().back().as_object().at("k").as_int64(), 1);

  std::size_t elements = 0;
  auto visited = visit_strict(text, [&](const bj::value& root) -> Result<void> {
    // Only the count is kept, because the root is lent to the callback and belongs to the visit.
    elements = root.as_array().size();
    return {};
  });
  ASSERT_TRUE(visited.has_value()) << visited.error().message;
  EXPECT_EQ(elements, parsed->as_array().size());

  // The text ends in }] and the insertion point is just before the brace, so the last object
  // becomes {"k":1,"k":2}. The repeated name is thus at the very end of the large text.
  text.insert(text.size() - 2, R"(,"k":2)");
  auto refused = parse_strict(text);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message.find("duplicate field `k`"), std::string::npos);
}

TEST(JsonVisitStrict, HandsTheRootOverAndNestsSafely) {
  std::string seen;
  auto outer = visit_strict(R"({"inner":"[\"x\",\"y\"]"})", [&](const bj::value& root) {
    const bj::string& inner_text = root.as_object().at("inner").as_string();
    // A second document while the first one's scratch memory is in use.
    auto inner = visit_strict(inner_text, [&](const bj::value& inner_root) -> Result<void> {
      // The inner callback writes first and the outer one appends, so the final text shows the
      // order of the calls.
      seen = serialize(inner_root);
      return {};
    });
    EXPECT_TRUE(inner.has_value());
    // Serialized after the inner visit has ended, which shows that the outer root survived it.
    seen += serialize(root);
    // The inner result becomes the outer callback's result, so an inner failure would also fail
    // the outer visit.
    return inner;
  });
  ASSERT_TRUE(outer.has_value()) << outer.error().message;
  EXPECT_EQ(seen, R"(["x","y"]{"inner":"[\"x\",\"y\"]"})");

  bool called = false;
  auto refused = visit_strict(R"({"a":1,"a":1})", [&](const bj::value&) -> Result<void> {
    called = true;
    return {};
  });
  EXPECT_FALSE(refused.has_value());
  // The repeated name is found before the callback runs, so a visitor does not act on a document
  // that is then refused.
  EXPECT_FALSE(called);

  auto visitor_failure = visit_strict("[]", [](const bj::value&) -> Result<void> {
    return make_error(Errc::invalid_argument, "rejected by the visitor");
  });
  ASSERT_FALSE(visitor_failure.has_value());
  // The callback's own error comes back as it is, with no position or path added.
  EXPECT_EQ(visitor_failure.error(), (Error{Errc::invalid_argument, "rejected by the visitor"}));
}

// ---------------------------------------------------------------------------
// Reading records

struct Owner {
  std::string id;
  std::string name;
  friend bool operator==(const Owner&, const Owner&) = default;
};

// The text given to read_record is what messages show after "expected", as in "expected struct
// Owner".
Result<void> read_json(const bj::value& value, Owner& out) {
  return read_record(value, "struct Owner", [&](FieldReader& f) {
    f.field("ID", out.id);
    f.field("DisplayName", out.name);
  });
}

enum class Tier { hot, cold };

Result<void> read_json(const bj::value& value, Tier& out) {
  // if_string() gives null for any other kind of value, so the pointer is tested before each
  // comparison.
  const bj::string* s = value.if_string();
  if (s != nullptr && *s == "hot") {
    out = Tier::hot;
  } else if (s != nullptr && *s == "cold") {
    out = Tier::cold;
  } else {
    // Only the bare reason: the reader puts the path in front, which makes ".Tier: unknown tier
    // string `warm`". `out` is left as it was.
    return make_error(Errc::parse, "unknown tier " + describe(value));
  }
  return {};
}

// Several defaults, such as "unset", -7, 7 and 0.5, are not zero or empty. A reader that cleared
// absent fields would therefore fail the empty object case.
struct Sample {
  std::string name = "unset";
  std::int64_t size = -7;
  std::uint64_t count = 7;
  std::int32_t small = 3;
  bool flag = false;
  double ratio = 0.5;
  std::optional<std::string> label;
  std::optional<std::int64_t> limit;
  std::optional<Tier> tier;
  std::vector<std::string> tags;
  std::map<std::string, std::string> meta;
  std::unordered_map<std::string, std::int64_t> counters;
  Owner owner;
  std::vector<Owner> owners;
  std::string custom;
  friend bool operator==(const Sample&, const Sample&) = default;
};

// Ties each JSON name to a member of the matching type. The order of these calls does not decide
// which failure is reported; the order in the document does.
Result<void> read_json(const bj::value& value, Sample& out) {
  return read_record(value, "struct Sample", [&](FieldReader& f) {
    f.field("Name", out.name);
    f.field("Size", out.size);
    f.field("Count", out.count);
    f.field("Small", out.small);
    f.field("Flag", out.flag);
    f.field("Ratio", out.ratio);
    f.field("Label", out.label);
    f.field("Limit", out.limit);
    f.field("Tier", out.tier);
    f.field("Tags", out.tags);
    f.field("Meta", out.meta);
    f.field("Counters", out.counters);
    f.field("Owner", out.owner);
    f.field("Owners", out.owners);
    // The callback gets the raw value whatever its kind, null included, where a plain string field
    // refuses null.
    f.field_with("Custom", [&](const bj::value& v) -> Result<void> {
      out.custom = v.is_null() ? "was null" : serialize(v);
      return {};
    });
  });
}

struct Read {
  const char* name;
  std::string text;
  Sample expected;
};

// Starts from the defaults, so a row states only what changes and the comparison also checks that
// the other fields kept theirs.
Sample with(auto change) {
  Sample s;
  change(s);
  return s;
}

TEST(JsonReader, ReadsEachFieldTypeAndLeavesAbsentOnesAlone) {
  // Null for an optional gives the same Sample as leaving the member out. The last row shows that
  // names must match exactly: another case or a trailing space makes an unknown member, which is
  // skipped.
  const Read cases[] = {
      {"empty object", "{}", Sample{}},
      {"string", R"({"Name":"n"})", with([](Sample& s) { s.name = "n"; })},
      {"negative int64", R"({"Size":-5})", with([](Sample& s) { s.size = -5; })},
      {"largest int64", R"({"Size":9223372036854775807})",
       with([](Sample& s) { s.size = std::numeric_limits<std::int64_t>::max(); })},
      {"smallest int64", R"({"Size":-9223372036854775808})",
       with([](Sample& s) { s.size = std::numeric_limits<std::int64_t>::min(); })},
      {"largest uint64", R"({"Count":18446744073709551615})",
       with([](Sample& s) { s.count = std::numeric_limits<std::uint64_t>::max(); })},
      {"int32 bounds", R"({"Small":-2147483648})",
       with([](Sample& s) { s.small = std::numeric_limits<std::int32_t>::min(); })},
      {"boolean", R"({"Flag":true})", with([](Sample& s) { s.flag = true; })},
      {"double from an integer", R"({"Ratio":2})", with([](Sample& s) { s.ratio = 2; })},
      {"double from an exponent", R"({"Ratio":1e3})", with([](Sample& s) { s.ratio = 1000; })},
      {"optional present", R"({"Label":"l","Limit":0,"Tier":"cold"})", with([](Sample& s) {
         s.label = "l";
         // Zero is a value, so the optional must be set and differ from the null case.
         s.limit = 0;
         s.tier = Tier::cold;
       })},
      {"optional null", R"({"Label":null,"Limit":null,"Tier":null})", Sample{}},
      {"list", R"({"Tags":["a","b"]})", with([](Sample& s) {
         s.tags = {"a", "b"};
       })},
      {"maps", R"({"Meta":{"k":"v","":"e"},"Counters":{"x":-1}})", with([](Sample& s) {
         // An empty name is an ordinary key in a map.
         s.meta = {{"k", "v"}, {"", "e"}};
         s.counters = {{"x", -1}};
       })},
      {"nested records", R"({"Owner":{"ID":"i"},"Owners":[{"DisplayName":"d"},{}]})",
       with([](Sample& s) {
         s.owner.id = "i";
         // The empty object still adds an element, whose two strings stay empty.
         s.owners = {Owner{"", "d"}, Owner{}};
       })},
      {"custom reader gets null", R"({"Custom":null})",
       with([](Sample& s) { s.custom = "was null"; })},
      {"custom reader gets anything", R"({"Custom":[1,{"a":true}]})",
       with([](Sample& s) { s.custom = R"([1,{"a":true}])"; })},
      {"unknown members of any type are skipped",
       R"({"Unknown":{"deep":[1,{"x":null}]},"Other":[],"Name":"n","Last":null})",
       with([](Sample& s) { s.name = "n"; })},
      {"names match case-sensitively", R"({"name":"x","SIZE":1,"Owner ":{}})", Sample{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = decode<Sample>(c.text);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    // The whole record is compared, so a value stored in the wrong member fails as well.
    EXPECT_TRUE(*read == c.expected);
  }
}

// `message` is the full text, path included, and is compared for equality, unlike the part in
// Refused.
struct Failing {
  const char* name;
  std::string text;
  std::string message;
};

// In the last row Flag stands before Name in the text while read_json lists Name first, and the
// failure of Flag is the one reported.
TEST(JsonReader, RefusesWrongTypesWithThePathOfTheValue) {
  // An integer outside the target's range is an "invalid value", such as 2147483648 for int32. A
  // double is an "invalid type" even when whole: 1.0 is refused and shown as `1`, and
  // 18446744073709551616 is past uint64 and so was already parsed as a double. A path is built
  // from member names and zero-based indexes, as in .Owners[1].DisplayName; a failure at the root
  // has none.
  const Failing cases[] = {
      {"null for a string", R"({"Name":null})", ".Name: invalid type: null, expected a string"},
      {"number for a string", R"({"Name":5})",
       ".Name: invalid type: integer `5`, expected a string"},
      {"fraction for an integer", R"({"Size":1.5})",
       ".Size: invalid type: floating-point number `1.5`, expected a signed 64-bit integer"},
      {"1.0 for an integer", R"({"Size":1.0})",
       ".Size: invalid type: floating-point number `1`, expected a signed 64-bit integer"},
      {"exponent for an integer", R"({"Size":1e3})",
       ".Size: invalid type: floating-point number `1000`, expected a signed 64-bit integer"},
      {"above int64", R"({"Size":9223372036854775808})",
       ".Size: invalid value: integer `9223372036854775808`, expected a signed 64-bit integer"},
      {"string for an integer", R"({"Size":"5"})",
       ".Size: invalid type: string `5`, expected a signed 64-bit integer"},
      {"null for an integer", R"({"Size":null})",
       ".Size: invalid type: null, expected a signed 64-bit integer"},
      {"negative for uint64", R"({"Count":-1})",
       ".Count: invalid value: integer `-1`, expected an unsigned 64-bit integer"},
      {"above uint64", R"({"Count":18446744073709551616})",
       ".Count: invalid type: floating-point number `18446744073709551616`, expected an "
       "unsigned 64-bit integer"},
      {"above int32", R"({"Small":2147483648})",
       ".Small: invalid value: integer `2147483648`, expected a signed 32-bit integer"},
      {"number for a boolean", R"({"Flag":1})",
       ".Flag: invalid type: integer `1`, expected a boolean"},
      {"string for a boolean", R"({"Flag":"true"})",
       ".Flag: invalid type: string `true`, expected a boolean"},
      {"null for a boolean", R"({"Flag":null})", ".Flag: invalid type: null, expected a boolean"},
      {"string for a double", R"({"Ratio":"1"})",
       ".Ratio: invalid type: string `1`, expected a number"},
      {"wrong type for an optional", R"({"Label":false})",
       ".Label: invalid type: boolean `false`, expected a string"},
      {"custom reader failure", R"({"Tier":"warm"})", ".Tier: unknown tier string `warm`"},
      {"null for a list", R"({"Tags":null})", ".Tags: invalid type: null, expected an array"},
      {"object for a list", R"({"Tags":{}})", ".Tags: invalid type: object, expected an array"},
      {"bad list element", R"({"Tags":["a",1]})",
       ".Tags[1]: invalid type: integer `1`, expected a string"},
      {"array for a map", R"({"Meta":[]})", ".Meta: invalid type: array, expected an object"},
      {"bad map value", R"({"Meta":{"k":"v","j":2}})",
       ".Meta.j: invalid type: integer `2`, expected a string"},
      {"null for a record", R"({"Owner":null})",
       ".Owner: invalid type: null, expected struct Owner"},
      {"deep path", R"({"Owners":[{},{"ID":"a","DisplayName":[]}]})",
       ".Owners[1].DisplayName: invalid type: array, expected a string"},
      {"wrong root", R"("text")", "invalid type: string `text`, expected struct Sample"},
      // An array is not read by position in place of a record.
      {"array for the root record", R"(["n",1,2,3])", "invalid type: array, expected struct Sample"},
      {"empty array for a record", "[]", "invalid type: array, expected struct Sample"},
      {"array for a nested record", R"({"Owner":["i","d"]})",
       ".Owner: invalid type: array, expected struct Owner"},
      {"first failure in document order wins", R"({"Flag":0,"Name":null})",
       ".Flag: invalid type: integer `0`, expected a boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = decode<Sample>(c.text);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().code, Errc::parse);
    EXPECT_EQ(read.error().message, c.message);
  }
}

TEST(JsonReader, DecodesContainersAtTheRoot) {
  auto numbers = decode<std::vector<std::int64_t>>("[1,-2,3]");
  ASSERT_TRUE(numbers.has_value()) << numbers.error().message;
  EXPECT_EQ(*numbers, (std::vector<std::int64_t>{1, -2, 3}));

  auto labels = decode<std::map<std::string, std::optional<std::string>>>(R"({"a":"x","b":null})");
  ASSERT_TRUE(labels.has_value()) << labels.error().message;
  // A null keeps its key and stores an empty optional; the entry is not dropped.
  EXPECT_EQ(*labels, (std::map<std::string, std::optional<std::string>>{{"a", "x"}, {"b", {}}}));

  auto bad = decode<std::vector<std::vector<bool>>>("[[true],[false,0]]");
  ASSERT_FALSE(bad.has_value());
  // With no member name the path begins with an index: the second list, then its second element.
  EXPECT_EQ(bad.error().message, "[1][1]: invalid type: integer `0`, expected a boolean");
}

TEST(JsonReader, DecodeRefusesWhatParseStrictRefuses) {
  // A repeated name, text after the value and a cut-off document; each must come out of decode as
  // a parse error.
  for (const char* text : {R"({"Name":"a","Name":"b"})", R"({"Name":"a"} x)", R"({"Name":)"}) {
    SCOPED_TRACE(text);
    auto read = decode<Sample>(text);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().code, Errc::parse);
  }
}

TEST(JsonReader, LongStringsAreCutInMessages) {
  const std::string long_text(500, 'x');
  auto read = decode<Sample>(R"({"Size":")" + long_text + "\"}");
  ASSERT_FALSE(read.has_value());
  // The 500 characters must not all reach the message.
  EXPECT_LT(read.error().message.size(), 200u);
  // The first 64 bytes are kept, followed by three dots and the closing quote.
  EXPECT_NE(read.error().message.find(std::string(64, 'x') + "...`"), std::string::npos);

  // The cut falls before a character that would not fit whole: the message
  // stays UTF-8.
  const std::string euros = std::string(62, 'x') + "\xE2\x82\xAC\xE2\x82\xAC";
  // The text is 62 bytes and two characters of 3 bytes each, 68 in all. Only 2 bytes remain below
  // the limit of 64, so the first of them is left out whole and the cut falls at 62.
  auto cut = decode<Sample>(R"({"Size":")" + euros + "\"}");
  ASSERT_FALSE(cut.has_value());
  EXPECT_NE(cut.error().message.find("string `" + std::string(62, 'x') + "...`"),
            std::string::npos)
      << cut.error().message;
}

// ---------------------------------------------------------------------------
// Writing

TEST(JsonSerialize, WritesCompactlyInInsertionOrder) {
  // PartNumber goes in before ETag, and Parts before Empty, so output sorted by name would not
  // match.
  bj::object part;
  part["PartNumber"] = 1;
  part["ETag"] = "\"abc\"";
  bj::object body;
  body["Parts"] = bj::array{part, bj::object{{"PartNumber", 2}, {"ETag", "e2"}}};
  body["Empty"] = bj::object{};
  EXPECT_EQ(serialize(body),
            R"({"Parts":[{"PartNumber":1,"ETag":"\"abc\""},{"PartNumber":2,"ETag":"e2"}],)"
            R"("Empty":{}})");
  EXPECT_EQ(serialize(bj::array{}), "[]");
}

TEST(JsonSerialize, EscapesAndRoundTrips) {
  const struct {
    const char* name;
    bj::value value;
    std::string text;
  } cases[] = {
      {"quote, backslash and slash", bj::value("a\"b\\c/d"), R"("a\"b\\c/d")"},
      {"control characters", bj::value(std::string("\n\t\x01\x1f", 4)), R"("\n\t\u0001\u001f")"},
      {"non-ASCII stays UTF-8", bj::value("z\xc3\xbc\xe2\x82\xac"), "\"z\xc3\xbc\xe2\x82\xac\""},
      {"integer extremes",
       bj::value(bj::array{std::numeric_limits<std::int64_t>::min(),
                           std::numeric_limits<std::uint64_t>::max()}),
       "[-9223372036854775808,18446744073709551615]"},
      {"literals", bj::value(bj::array{true, false, nullptr}), "[true,false,null]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = serialize(c.value);
    EXPECT_EQ(text, c.text);
    auto back = parse_strict(text);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    // Parsing must undo the escaping exactly, so the value is compared as well as the text.
    EXPECT_EQ(*back, c.value);
  }
  // Doubles are read correctly rounded and keep their value through a round trip.
  auto doubles = parse_strict("[0.1,-2.5e-300,1e308,2.2250738585072014e-308,0.30000000000000004]");
  ASSERT_TRUE(doubles.has_value());
  // The same literals, rounded by the compiler, serve as the reference. 2.2250738585072014e-308 is
  // the smallest normal double.
  const bj::array expected{0.1, -2.5e-300, 1e308, 2.2250738585072014e-308, 0.30000000000000004};
  EXPECT_EQ(doubles->as_array(), expected);
  // The writer must give enough digits: 0.30000000000000004 shortened to 0.3 would be read back as
  // a different double.
  auto again = parse_strict(serialize(*doubles));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *doubles);
  // Numbers below a double's range read as zero or the nearest subnormal.
  auto tiny = parse_strict("[1e-400,-4.9e-324]");
  ASSERT_TRUE(tiny.has_value()) << tiny.error().message;
  // Unlike a number that is too large, one that is too small is accepted: 1e-400 becomes 0, and
  // -4.9e-324 keeps its sign as the subnormal nearest to zero.
  EXPECT_EQ(tiny->as_array(), (bj::array{0.0, -4.9e-324}));
}

}  // namespace
}  // namespace platform::json
