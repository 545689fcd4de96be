// Outside text shown in messages and debug forms: always valid UTF-8,
// whatever the bytes, and cut only between characters.
#include "platform/text/utf8.h"

#include "platform/text/unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform {
namespace {

TEST(ReadUtf8, AcceptsWellFormedSequencesOnlyAndMeasuresBrokenOnes) {
  struct Case {
    std::string text;
    std::size_t length;
    std::size_t error_length;
  };
  const std::vector<Case> cases = {
      {"a", 1, 0},
      {"\xC3\xA9", 2, 0},             // é
      {"\xE2\x82\xAC", 3, 0},         // €
      {"\xF0\x9F\x98\x80", 4, 0},     // 😀
      {"\xE2\x82", 0, 0},             // cut short at the end of the text
      {"\xE2(\xAC", 0, 1},            // a bad byte before the end wins
      {"\xF0\x9F\x98(", 0, 3},
      {"\x80", 0, 1},                 // stray continuation byte
      {"\xC0\xAF", 0, 1},             // overlong '/'
      {"\xE0\x80\xAF", 0, 1},         // overlong, three bytes
      {"\xED\xA0\x80", 0, 1},         // surrogate
      {"\xF4\x90\x80\x80", 0, 1},     // above U+10FFFF
      {"\xFF", 0, 1},
  };
  for (const Case& c : cases) {
    const Utf8Read read = read_utf8(c.text, 0);
    EXPECT_EQ(read.length, c.length) << ::testing::PrintToString(c.text);
    EXPECT_EQ(read.error_length, c.error_length) << ::testing::PrintToString(c.text);
  }
}

TEST(Excerpt, CutsBetweenCharactersAndEscapesInvalidBytes) {
  struct Case {
    std::string text;
    std::size_t max_bytes;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"short", 10, "short"},
      {"exactly10!", 10, "exactly10!"},
      {"eleven byte", 10, "eleven byt..."},
      // The fourth byte would cut "€" (3 bytes) in two: the cut moves before it.
      {"ab\xE2\x82\xAC", 4, "ab..."},
      {"ab\xE2\x82\xAC", 5, "ab\xE2\x82\xAC"},
      // Bytes that are not UTF-8 are shown, not copied; the text stays valid.
      {"a\xFF" "b", 10, "a\\xffb"},
      {"date\xE2\x82", 10, "date\\xe2\\x82"},
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 6, "\xF0\x9F\x98\x80..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    const std::string shown = excerpt(c.text, c.max_bytes);
    EXPECT_EQ(shown, c.expected);
    EXPECT_TRUE(is_valid_utf8(shown));
  }
}

TEST(DebugQuoted, EscapesControlCharactersQuotesAndInvalidBytes) {
  EXPECT_EQ(debug_quoted(""), "\"\"");
  EXPECT_EQ(debug_quoted("say \"hi\"\\"), R"("say \"hi\"\\")");
  EXPECT_EQ(debug_quoted(std::string("a\nb\rc\td\0e", 9)), R"("a\nb\rc\td\0e")");
  EXPECT_EQ(debug_quoted("\x01\x1f\x7f"), R"("\u{1}\u{1f}\u{7f}")");
  EXPECT_EQ(debug_quoted("caf\xC3\xA9 \xE2\x82\xAC"), "\"caf\xC3\xA9 \xE2\x82\xAC\"");
  // A header name from the network that ends inside a character.
  EXPECT_EQ(debug_quoted("x-name\xE2\x82"), R"("x-name\xe2\x82")");
  EXPECT_EQ(debug_quoted("\xED\xA0\x80"), R"("\xed\xa0\x80")");
}

TEST(DebugQuoted, EveryByteStringGivesValidUtf8) {
  // All two-byte strings, and every byte before and after a lead byte.
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      const std::string text{static_cast<char>(a), static_cast<char>(b)};
      ASSERT_TRUE(is_valid_utf8(debug_quoted(text))) << a << " " << b;
      ASSERT_TRUE(is_valid_utf8(excerpt(text, 1))) << a << " " << b;
    }
  }
}

TEST(Utf8Lossy, ReplacesEachBrokenSequenceOnce) {
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain \xC3\xA9", "plain \xC3\xA9"},
      {"a\xFF"
       "b",
       "a" + r + "b"},                // a stray byte
      {"a\xE2\x82z", "a" + r + "z"},  // a character broken by "z"
      {"\xF0\x9F\x98", r},            // cut at the end
      {"\xED\xA0\x80", r + r + r},    // a surrogate: no valid prefix
      {"\xC0\xAF", r + r},            // overlong
      {"", ""},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(utf8_lossy(input), expected) << debug_quoted(input);
  }
}

TEST(UnicodeText, TrimsUnicodeWhiteSpaceAndFoldsAsciiCase) {
  EXPECT_EQ(trim_unicode_white_space("\xE3\x80\x80 \tok \xC2\xA0\n"), "ok");
  EXPECT_EQ(trim_unicode_white_space(" \xFF "), "\xFF");  // an invalid byte is no space
  EXPECT_EQ(trim_ascii_white_space("\v a b \r"), "a b");
  EXPECT_EQ(ascii_lower("X-Drell-\xC3\x89"), "x-drell-\xC3\x89");
  EXPECT_TRUE(equals_ignore_ascii_case("SuCCess", "success"));
  EXPECT_FALSE(equals_ignore_ascii_case("success ", "success"));
  std::size_t pos = 0;
  EXPECT_EQ(decode_utf8("\xE2\x82\xAC!", pos), U'\u20AC');
  EXPECT_EQ(pos, 3u);
  EXPECT_EQ(decode_utf8("\xE2\x82", pos = 0), kInvalidCodePoint);
  EXPECT_EQ(pos, 1u);
}

// Lower-casing by the character tables alone: the same on a machine with no
// locale installed, multi-character and word-final forms included.
TEST(UnicodeText, LowerCasesEveryScriptWithoutALocale) {
  const struct {
    std::string_view input;
    std::string_view expected;
  } cases[] = {
      {"ABC-xyz", "abc-xyz"},
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},                // ETE with acute accents
      {"\xD0\x9C\xD0\x98\xD0\xA0", "\xD0\xBC\xD0\xB8\xD1\x80"},  // Cyrillic MIR
      {"\xE1\x8E\xA0", "\xEA\xAD\xB0"},                            // Cherokee A
      {"\xC7\x85", "\xC7\x86"},                                    // title-case DZ with caron
      {"\xC4\xB0X", "i\xCC\x87x"},                                  // dotted capital I
      // Capital sigma: final at the end of a word, medial inside one or alone.
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},
      {"\xCE\x91\xCE\xA3 \xCE\x92", "\xCE\xB1\xCF\x82 \xCE\xB2"},
      {"\xCE\x91\xCE\xA3\xCE\x92", "\xCE\xB1\xCF\x83\xCE\xB2"},
      {"\xCE\x91\xCE\xA3'\xCE\x92", "\xCE\xB1\xCF\x83'\xCE\xB2"},  // looked through
      {"\xCE\xA3", "\xCF\x83"},
      {"1\xCE\xA3", "1\xCF\x83"},
      // A NUL is a character like any other; invalid bytes stay as they are.
      {std::string_view("A\0\xC3\x89", 4), std::string_view("a\0\xC3\xA9", 4)},
      {"A\xFF\xC3\x89\xE2\x82", "a\xFF\xC3\xA9\xE2\x82"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unicode_lower(c.input), c.expected) << debug_quoted(c.input);
  }
}

}  // namespace
}  // namespace platform
