// The listings' two decoders side by side: pages built at random (members in
// any order, unknown members, escapes, nulls, percent-encoded metadata and,
// on some pages, a fault) must decode on the streaming road to exactly what
// the DOM decoder gives, and the public decoder must answer like the DOM
// decoder, page or error.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "yorv_sdk/records/enumeration.h"
#include "yorv_sdk/object/list_records.h"
#include "yorv_sdk/object/versions_records.h"

namespace yorv_sdk {
namespace {

// What a member's value is made of.
enum class Gen {
  // A null in place of this text counts as a fault; for optional_text a null is an ordinary value.
  text,
  optional_text,
  integer,
  boolean,
  storage_class,
  date,
  owner,
  user_meta,
  prefix_date,
  list,
};

struct Member {
  std::string_view name;
  Gen gen;
  // Set for Gen::list members and null for the rest. value() dereferences it without a check, so a
  // new list member must name its entry's members.
  const std::vector<Member>* entry = nullptr;
};

// Members in a fixed order, which a record written as an array follows.
const std::vector<Member> kCommonPrefix = {{"Prefix", Gen::text},
                                           {"LastModified", Gen::prefix_date}};
const std::vector<Member> kListedObject = {
    {"Key", Gen::text},           {"LastModified", Gen::date},
    {"ETag", Gen::text},          {"Size", Gen::integer},
    {"Owner", Gen::owner},        {"StorageClass", Gen::storage_class},
    {"HashCrc64ecma", Gen::text}, {"UserMeta", Gen::user_meta},
    {"Type", Gen::text},          {"HashCrc32c", Gen::optional_text},
};
const std::vector<Member> kListPage = {
    {"Name", Gen::text},
    {"Prefix", Gen::text},
    {"StartAfter", Gen::text},
    {"ContinuationToken", Gen::text},
    {"MaxKeys", Gen::integer},
    {"Delimiter", Gen::text},
    {"IsTruncated", Gen::boolean},
    {"EncodingType", Gen::text},
    {"KeyCount", Gen::integer},
    {"NextContinuationToken", Gen::text},
    {"CommonPrefixes", Gen::list, &kCommonPrefix},
    {"Contents", Gen::list, &kListedObject},
};
const std::vector<Member> kVersion = {
    {"Key", Gen::text},
    {"LastModified", Gen::date},
    {"ETag", Gen::text},
    {"IsLatest", Gen::boolean},
    {"Size", Gen::integer},
    {"Owner", Gen::owner},
    {"StorageClass", Gen::storage_class},
    {"VersionId", Gen::text},
    {"HashCrc64ecma", Gen::text},
    {"UserMeta", Gen::user_meta},
    {"Type", Gen::text},
};
const std::vector<Member> kDeleteMarker = {{"Key", Gen::text},
                                           {"LastModified", Gen::date},
                                           {"IsLatest", Gen::boolean},
                                           {"Owner", Gen::owner},
                                           {"VersionId", Gen::text}};
const std::vector<Member> kVersionsPage = {
    {"Name", Gen::text},
    {"Prefix", Gen::text},
    {"KeyMarker", Gen::text},
    {"VersionIdMarker", Gen::text},
    {"MaxKeys", Gen::integer},
    {"Delimiter", Gen::text},
    {"IsTruncated", Gen::boolean},
    {"EncodingType", Gen::text},
    {"NextKeyMarker", Gen::text},
    {"NextVersionIdMarker", Gen::text},
    {"CommonPrefixes", Gen::list, &kCommonPrefix},
    {"Versions", Gen::list, &kVersion},
    {"DeleteMarkers", Gen::list, &kDeleteMarker},
};

// JSON texts of values, written as the service could send them.
const std::vector<std::string> kTexts = {
    R"("")",
    R"("a")",
    R"("photos/2024/05/01/IMG_0001.jpg")",
    R"("a key long enough to leave the small string buffer well behind it")",
    R"("quote \" backslash \\ slash \/ tab \t line \n")",
    R"("caf\u00e9 \ud83d\ude00")",
    "\"caf\xc3\xa9 \xe2\x82\xac\"",
    R"("a%2Fb+c")",
};
// Besides ordinary names the pool holds a missing prefix, a bare prefix, a byte that is not UTF-8
// once decoded (%FF) and broken escapes (%zz, %4). "dup" and "d%75p" both decode to "dup", since
// %75 is "u", so an object can name one key twice, and the decoders must agree on the outcome.
const std::vector<std::string> kMetaKeys = {
    R"("x-yorv-meta-name")",
    R"("x-yorv-meta-a%20b")",
    R"("X-Yorv-Meta-a")",
    R"("x-yorv-meta-")",
    R"("plain")",
    R"("x-yorv-meta-%FF")",
    R"("x-yorv-meta-dup")",
    R"("x-yorv-meta-d%75p")",
    R"("x-yorv-meta-caf\u00e9")",
    R"("x-yorv-meta-%zz%4")",
    R"("")",
};
// "%C3" decodes to the first byte of a two-byte UTF-8 sequence with nothing after it, while
// "%C3%BC" is a complete one. "+plus+" would show a decoder that took a plus for a space.
const std::vector<std::string> kMetaValues = {
    R"("c%2Fd")",
    R"("%FF")",
    R"("%zz%4")",
    R"("+plus+")",
    R"("")",
    R"("s%C3%BCd-cluster%2Feu-west")",
    R"("%C3")",
    R"("ingest-nightly-2024-05-01/run-7f3c2a1e/stage=feature-extraction")",
    R"("quote \" and \u00e9")",
};
// The empty string and null are in the ordinary pool, so they are not counted as faults, and a
// page that holds them must still take the streaming road.
const std::vector<std::string> kDates = {
    R"("2024-05-01T12:34:56.789Z")",
    R"("2024-05-01T10:00:00+02:00")",
    R"("1999-12-31T23:59:59Z")",
    R"("")",
    "null",
};
// The last two are the ends of the signed 64-bit range; wrong_value() has the number one past the
// upper end.
const std::vector<std::string> kIntegers = {
    "0", "-1", "1234567890123", "9223372036854775807", "-9223372036854775808",
};
// Near misses of real names: another case ("key", "size"), a trailing space, a longer name that
// starts with a real one, and the empty name. A decoder that matched loosely would take one of
// them for the real member.
const std::vector<std::string> kUnknownNames = {
    "Extra", "key", "Owner ", "OwnerID", "UserMetaX", "", "size", "Contents2",
};
// Values for members that should be skipped, so they need not fit any field: 18446744073709551615
// is the largest unsigned 64-bit number and does not fit a signed one.
const std::vector<std::string> kScalars = {
    "1.5e3",     "18446744073709551615", "-7",  "true", "false", "null",
    R"("text")", R"("caf\u00e9")",       "0.1",
};

// Builds pages at random. A faulty page gets faults at random places: values
// of a wrong type, a member given twice, a record written as an array,
// garbage after the page, text that is not UTF-8, nesting past the limit.
class PageBuilder {
 public:
  // A fixed seed repeats the same pages from run to run with one standard library. The
  // distributions and std::shuffle may differ between libraries, so the exact pages may too.
  explicit PageBuilder(std::uint64_t seed) : rng_(seed) {}

  // Sets the rate and clears the count before anything is built, so faults() speaks of this page
  // alone and must be read before the next call.
  std::string page(const std::vector<Member>& members, bool faulty) {
    // At a rate of 0 chance() cannot succeed, as its draws start at 0 and the comparison is
    // strict. At 0.04 each place where a fault may go gets one about once in 25 draws, so a page
    // asked to be faulty can still end up with none.
    fault_rate_ = faulty ? 0.04 : 0.0;
    faults_ = 0;
    std::string text = record(members, true);
    if (fault()) text += pick({std::string("x"), std::string(" {}"), std::string(",")});
    // White space around a page is valid JSON and is not counted as a fault. It goes on last, so
    // it also surrounds any garbage added above.
    if (chance(0.3)) text = " \n" + text + "\t\r\n";
    return text;
  }

  // Faults made in the last page.
  int faults() const { return faults_; }

 private:
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  // Gives 0 to n - 1. n must not be 0: n - 1 would wrap round to the largest size and the result
  // would index far outside the caller's list.
  std::size_t below(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }
  // The result refers into the list passed in. Callers that pass a braced list must copy the
  // string within the same expression, because the temporary vector ends with it.
  const std::string& pick(const std::vector<std::string>& values) {
    return values[below(values.size())];
  }
  // Decides and counts in one step, so a caller that gets true must really put a fault in. Places
  // that call chance() with the fault rate themselves have to raise faults_ on their own.
  bool fault() {
    if (!chance(fault_rate_)) return false;
    ++faults_;
    return true;
  }

  // Writes members as a JSON object or, as a fault, as an array. With is_page true the array form
  // is ruled out: the page itself uses that, and so does the owner, whose array form value()
  // makes.
  std::string record(const std::vector<Member>& members, bool is_page) {
    if (!is_page && chance(fault_rate_)) {
      // An array of the first few members in order, as if read by position.
      ++faults_;
      std::string text = "[";
      // The count goes from 0 to all the members, so the array may be empty, partial or complete.
      const std::size_t count = below(members.size() + 1);
      for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) text += ',';
        text += value(members[i]);
      }
      return text + "]";
    }
    std::vector<std::string> parts;
    std::set<std::string> names;
    for (const Member& member : members) {
      // About 15 in 100 members are left out. That is no fault: a page with absent members must
      // still decode on the streaming road.
      if (!chance(0.85)) continue;
      names.emplace(member.name);
      parts.push_back(quoted(member.name) + ":" + value(member));
    }
    add_unknown_members(parts, names);
    // The empty check has to come first. fault() would otherwise count a fault that has nothing to
    // repeat, and below(0) has no valid result.
    if (!parts.empty() && fault()) {
      // A member again, with a value of its own.
      parts.push_back(parts[below(parts.size())]);
    }
    // Shuffling comes after everything is added, so known, unknown and repeated members mix freely
    // and no decoder can lean on the order.
    std::shuffle(parts.begin(), parts.end(), rng_);
    return "{" + join(parts) + "}";
  }

  // Adds up to two members with names outside the tables. names holds what the record already has.
  void add_unknown_members(std::vector<std::string>& parts, std::set<std::string>& names) {
    const std::size_t count = below(3);
    for (std::size_t i = 0; i < count; ++i) {
      const std::string& name = pick(kUnknownNames);
      // A name drawn twice would make a repeated member that faults_ knows nothing of, and a page
      // held to be clean would not be. The draw is dropped instead, so fewer members than count
      // may come out.
      if (!names.insert(name).second) continue;
      parts.push_back(quoted(name) + ":" + unknown_value(2));
    }
  }

  // Arrays count depth down and reach a scalar at 0. Objects go through add_unknown_members(),
  // which starts again at 2, so along that way it is the even chance of a scalar at each step that
  // ends the recursion.
  std::string unknown_value(int depth) {
    if (fault_rate_ > 0 && chance(fault_rate_ / 4)) {
      ++faults_;
      // The 130 brackets on each side balance, so the text is well-formed JSON; it counts as a
      // fault for its depth alone.
      return std::string(130, '[') + std::string(130, ']');
    }
    if (depth == 0 || chance(0.5)) return pick(kScalars);
    if (chance(0.5)) {
      std::vector<std::string> elements(below(3));
      for (auto& element : elements) element = unknown_value(depth - 1);
      return "[" + join(elements) + "]";
    }
    std::vector<std::string> parts;
    std::set<std::string> names;
    add_unknown_members(parts, names);
    return "{" + join(parts) + "}";
  }

  // Writes a value that suits the member's kind or, as a fault, one from wrong_value(). Lists and
  // owners come back to record(), so faults can turn up at each level of the page.
  std::string value(const Member& member) {
    if (fault()) return wrong_value(member.gen);
    switch (member.gen) {
      case Gen::text:
        return pick(kTexts);
      case Gen::optional_text:
        return chance(0.3) ? "null" : pick(kTexts);
      case Gen::integer:
        return pick(kIntegers);
      case Gen::boolean:
        return chance(0.5) ? "true" : "false";
      case Gen::storage_class:
        if (chance(0.2)) return "null";
        // Draws the enumerators numbered 0 to 6 and lets as_text() spell them, so the names cannot
        // drift from the library's. A class numbered higher is not drawn until the bound grows.
        return quoted(as_text(static_cast<StorageClassType>(below(7))));
      case Gen::date:
      case Gen::prefix_date:
        return pick(kDates);
      case Gen::owner: {
        // The owner's array form is made here because record() is then called with is_page true.
        // Otherwise the same fault could be drawn in two places.
        if (chance(fault_rate_)) {
          ++faults_;
          return "[" + pick(kTexts) + "]";
        }
        static const std::vector<Member> kOwner = {{"ID", Gen::text}};
        return record(kOwner, true);
      }
      case Gen::user_meta:
        return chance(0.2) ? "null" : user_meta();
      case Gen::list: {
        std::vector<std::string> entries(below(6));
        // Up to five entries, each with is_page false, so an entry may come out as an array read
        // by position.
        for (auto& entry : entries) entry = record(*member.entry, false);
        return "[" + join(entries) + "]";
      }
    }
    return "null";
  }

  std::string user_meta() {
    std::vector<std::string> items(below(5));
    for (auto& item : items) {
      if (chance(fault_rate_)) {
        ++faults_;
        item = "[" + pick(kMetaKeys) + "," + pick(kMetaValues) + "]";
        continue;
      }
      std::vector<std::string> parts;
      std::set<std::string> names;
      // Some of kScalars are strings, so a fault counted here can leave a page that still decodes.
      // A count of zero proves a page clean, but a higher one does not prove it broken.
      if (chance(0.9)) parts.push_back(R"("Key":)" + (fault() ? pick(kScalars) : pick(kMetaKeys)));
      if (chance(0.9)) {
        parts.push_back(R"("Value":)" + (fault() ? pick(kScalars) : pick(kMetaValues)));
      }
      // Takes the name back out of the written member: in "Key":... the second quote is at index
      // 4, so substr(1, 3) gives Key. Unknown members then cannot repeat it.
      for (const auto& part : parts) names.insert(part.substr(1, part.find('"', 1) - 1));
      add_unknown_members(parts, names);
      std::shuffle(parts.begin(), parts.end(), rng_);
      item = "{" + join(parts) + "}";
    }
    return "[" + join(items) + "]";
  }

  // Picks a value that does not suit the kind. No test assumes that each one is refused:
  // compare_roads() takes the DOM decoder's verdict as the rule, whatever it is.
  std::string wrong_value(Gen gen) {
    switch (gen) {
      case Gen::text:
      case Gen::optional_text:
        return pick(
            {std::string("12"), std::string("null"), std::string("\"\xff\""), std::string("[]")});
      case Gen::integer:
        // Numbers that are not written as integers, a number in quotes, and 9223372036854775808,
        // one more than a signed 64-bit integer holds.
        return pick({std::string("1.5"), std::string("1e3"), std::string(R"("12")"),
                     std::string("9223372036854775808"), std::string("null")});
      case Gen::boolean:
        return pick({std::string(R"("true")"), std::string("1"), std::string("null")});
      case Gen::storage_class:
        return pick({std::string(R"("FROZEN")"), std::string(R"("standard")"), std::string("3")});
      case Gen::date:
      case Gen::prefix_date:
        return pick({std::string(R"("yesterday")"), std::string(R"("2024-13-01T00:00:00Z")"),
                     std::string("5")});
      case Gen::owner:
        return pick({std::string("null"), std::string(R"("x")"), std::string(R"({"ID":7})")});
      case Gen::user_meta:
        return pick(
            {std::string(R"("x")"), std::string("{}"), std::string("[null]"), std::string("[7]")});
      case Gen::list:
        return pick({std::string("null"), std::string("{}"), std::string(R"(["x"])"),
                     std::string("[null]")});
    }
    // Not JSON at all, so a kind without a case above would spoil its page and not go unnoticed.
    return "?";
  }

  // Adds quotes but escapes nothing, so names in the tables must not hold a quote, a backslash or
  // a control character.
  static std::string quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }
  // Commas depend on the text so far being non-empty, so a part must not be empty. The parts built
  // here are whole members or values and hold at least one character.
  static std::string join(const std::vector<std::string>& parts) {
    std::string text;
    for (const auto& part : parts) {
      if (!text.empty()) text += ',';
      text += part;
    }
    return text;
  }

  // The state runs on from page to page: one more draw anywhere in the builder changes every page
  // after it, and with them the counts the tests check.
  std::mt19937_64 rng_;
  double fault_rate_ = 0;
  int faults_ = 0;
};

struct Tally {
  int decoded = 0;          // pages the DOM decoder returns
  int refused = 0;          // pages it refuses
  int left_to_the_dom = 0;  // pages it returns that the streaming road leaves to it
};

// Runs one page through the streaming, DOM and public decoders, with the DOM decoder's answer as
// the reference. It returns void because the ASSERT macros need that, and they leave just this
// function, so callers check HasFatalFailure() themselves.
template <class Page, class Stream, class Dom, class Public>
void compare_roads(const std::string& text, bool clean, Stream stream, Dom dom, Public decode,
                   Tally& tally) {
  // Puts the page's text into each failure message, which is enough to repeat the case without the
  // builder.
  SCOPED_TRACE(text);
  const std::optional<Page> streamed = stream(text);
  const Result<Page> reference = dom(text);
  const Result<Page> decoded = decode(text);
  if (reference) {
    ++tally.decoded;
    // Not a failure in itself, since the public decoder can still answer through the DOM. It is
    // counted, and the tests want the count to be 0 at the end.
    if (!streamed) ++tally.left_to_the_dom;
  } else {
    ++tally.refused;
  }
  // A page the streaming road returns must be one the DOM decoder returns too; accepting a damaged
  // page is as wrong as decoding it differently.
  if (streamed) {
    ASSERT_TRUE(reference.has_value()) << reference.error().to_string();
    EXPECT_EQ(*streamed, *reference);
  }
  // Checked before the values are touched, because the branches below read the page or the error
  // of both results.
  ASSERT_EQ(decoded.has_value(), reference.has_value());
  if (decoded) {
    EXPECT_EQ(*decoded, *reference);
  } else {
    EXPECT_EQ(decoded.error(), reference.error());
  }
  // A page without faults never needs the DOM.
  if (clean) {
    EXPECT_TRUE(streamed.has_value());
  }
}

TEST(ListingStreamDecoding, ObjectPagesDecodeAsTheDomDecoderDecodesThem) {
  PageBuilder builder(20240501);
  Tally tally;
  for (int i = 0; i < 3000; ++i) {
    // Even rounds, 1500 of the 3000, are built without faults and must decode. A decoded count
    // above 1500 thus also needs pages from the faulty half that decode.
    const bool faulty = i % 2 == 1;
    const std::string text = builder.page(kListPage, faulty);
    // Taken from the count and not from the flag, so a page that was to be faulty but got no fault
    // is held to the stricter rule as well.
    const bool clean = builder.faults() == 0;
    compare_roads<ListObjectsType2Output>(text, clean, internal::stream_list_objects_type2,
                                          internal::decode_list_objects_type2_dom,
                                          decode_list_objects_type2, tally);
    if (HasFatalFailure()) return;
  }
  // The builder reaches both outcomes, and the streaming road decodes every
  // page that decodes: only faulty pages fall back to the DOM decoder, for
  // its error text.
  EXPECT_GT(tally.decoded, 1500);
  EXPECT_GT(tally.refused, 300);
  EXPECT_EQ(tally.left_to_the_dom, 0);
}

TEST(ListingStreamDecoding, VersionPagesDecodeAsTheDomDecoderDecodesThem) {
  // Another seed and another page shape: versions and delete markers are separate lists with
  // different members, and both must match the DOM decoder entry by entry.
  PageBuilder builder(19991231);
  Tally tally;
  for (int i = 0; i < 3000; ++i) {
    const bool faulty = i % 2 == 1;
    const std::string text = builder.page(kVersionsPage, faulty);
    const bool clean = builder.faults() == 0;
    compare_roads<ListObjectVersionsOutput>(text, clean, internal::stream_list_object_versions,
                                            internal::decode_list_object_versions_dom,
                                            decode_list_object_versions, tally);
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(tally.decoded, 1500);
  EXPECT_GT(tally.refused, 300);
  EXPECT_EQ(tally.left_to_the_dom, 0);
}

TEST(ListingStreamDecoding, FullPagesTakeTheStreamingRoad) {
  // A thousand entries with metadata, as a listing with "fetch-meta" sends.
  std::string text = R"({"Name":"b","KeyCount":1000,"IsTruncated":true,"Contents":[)";
  for (int i = 0; i < 1000; ++i) {
    if (i > 0) text += ',';
    // The key, the size and the "n" metadata all depend on i, so entries that were swapped,
    // dropped or mixed up would not compare equal.
    text += R"({"Key":"datasets/part-)" + std::to_string(i) +
            R"(.parquet","LastModified":"2024-05-01T12:34:56.789Z","ETag":"\"9e107d9d\"",)"
            R"("Size":)" +
            std::to_string(1000 + i) +
            R"(,"StorageClass":"STANDARD","Owner":{"ID":"2100012345"},)"
            R"("HashCrc64ecma":"9876543210123456789","Type":"Normal","HashCrc32c":null,)"
            R"("UserMeta":[{"Key":"x-yorv-meta-source","Value":"s%C3%BCd%2Feu"},)"
            R"({"Key":"x-yorv-meta-n","Value":")" +
            std::to_string(i) + R"("}]})";
  }
  text += "]}";
  // Calls the streaming decoder directly, where no fallback can hide a page it gives up on.
  const auto streamed = internal::stream_list_objects_type2(text);
  ASSERT_TRUE(streamed.has_value());
  const auto reference = internal::decode_list_objects_type2_dom(text);
  ASSERT_TRUE(reference.has_value()) << reference.error().to_string();
  EXPECT_EQ(*streamed, *reference);
  ASSERT_EQ(streamed->contents.size(), 1000u);
  // Metadata loses its prefix and is percent-decoded: s%C3%BCd%2Feu becomes the bytes of "s", 0xC3
  // 0xBC, "d/eu". The literal is split before the "d" because \xbcd would be read as one hex
  // escape.
  EXPECT_EQ(streamed->contents[999].meta, (HeaderMap{{"source",
                                                      "s\xc3\xbc"
                                                      "d/eu"},
                                                     {"n", "999"}}));
}

}  // namespace
}  // namespace yorv_sdk
