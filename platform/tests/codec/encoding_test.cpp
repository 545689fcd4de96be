/*
 * Checks the hex, Base64, percent and form encoders with fixed vectors, round trips and lists of
 * text that the decoders must refuse. The strict decoders return either a value, which compares
 * directly with the expected bytes, or an error whose code is Errc::parse. percent_decode_lenient
 * has no such error: it keeps whatever is not an escape as it stands. Round trips use all 256 byte
 * values or random bytes.
 */
#include "platform/codec/encoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/text/random.h"

namespace platform {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

std::string all_bytes() {
  std::string text;
  // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would not
  // end.
  for (int c = 0; c < 256; ++c) text.push_back(static_cast<char>(c));
  return text;
}

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
  const std::vector<std::uint8_t> bytes = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(hex_lower(bytes), "000fa5ff");
  EXPECT_EQ(hex_lower(std::string_view("\x01\xAB", 2)), "01ab");
  EXPECT_EQ(hex_lower(std::vector<std::uint8_t>{}), "");
  EXPECT_EQ(hex_decode("000fa5ff"), bytes);
  EXPECT_EQ(hex_decode("000FA5Ff"), bytes);
  // Empty text is valid and decodes to an empty value, not to an error.
  EXPECT_EQ(hex_decode(""), std::vector<std::uint8_t>{});
  EXPECT_EQ(hex_decode(hex_lower(all_bytes())), bytes_of(all_bytes()));
}

TEST(Hex, RefusesOddLengthsAndForeignCharacters) {
  // "0x00" and "+1" are forms that number parsers such as strtol accept, so they show that each
  // character has to be a hex digit itself.
  for (const std::string_view bad : {"0", "abc", "0g", "g0", " 00", "00 ", "0x00", "+1"}) {
    const auto decoded = hex_decode(bad);
    // The test stops here if decoding succeeded, because the next line reads an error that would
    // not be there.
    ASSERT_FALSE(decoded.has_value()) << bad;
    EXPECT_EQ(decoded.error().code, Errc::parse) << bad;
  }
}

struct Base64Case {
  std::string plain;
  std::string encoded;
};

TEST(Base64, Rfc4648Vectors) {
  const std::vector<Base64Case> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.plain), c.encoded) << c.plain;
    EXPECT_EQ(base64_decode(c.encoded), bytes_of(c.plain)) << c.encoded;
  }
  // The last two characters of the standard alphabet.
  EXPECT_EQ(base64_encode(std::string_view("\xfb\xff\xbf", 3)), "+/+/");
  // These three bytes split into the six-bit values 62, 63, 62 and 63, so the text uses only the
  // two characters in which the standard and URL alphabets differ.
  EXPECT_EQ(base64_decode("+/+/"), bytes_of("\xfb\xff\xbf"));
}

TEST(Base64, UrlAlphabetWithoutPadding) {
  const std::vector<Base64Case> cases = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"\xfb\xff\xbf", "-_-_"},
  };
  for (const auto& c : cases) EXPECT_EQ(base64url_nopad_encode(c.plain), c.encoded) << c.plain;
  // A 32-byte digest gives 43 characters.
  EXPECT_EQ(base64url_nopad_encode(std::vector<std::uint8_t>(32, 0xff)).size(), 43u);
}

TEST(Base64, RoundTripsRandomBytesOfEveryTailLength) {
  // Sizes 0 to 69 pass through each remainder modulo 3 many times, and so through no, one and two
  // padding characters.
  for (std::size_t size = 0; size < 70; ++size) {
    std::vector<std::uint8_t> bytes(size);
    random_fill(bytes);
    const std::string encoded = base64_encode(bytes);
    // Each group of three bytes, even one only begun, gives four characters: for 4 bytes (4 + 2) /
    // 3 * 4 is 8.
    EXPECT_EQ(encoded.size(), (size + 2) / 3 * 4);
    EXPECT_EQ(base64_decode(encoded), bytes) << encoded;
  }
}

TEST(Base64, DecodeRefusesMalformedText) {
  // The cases with non-zero bits keep one spelling for each value. "g" is 100000 and "h" is
  // 100001, but with "==" only the top two bits of that character are data, so a decoder that
  // ignored the rest would read both "Zg==" and "Zh==" as "f".
  const std::vector<std::string_view> bad = {
      "Zg",                          // missing padding
      "Zg=",                         // length not a multiple of 4
      "Zm9vY",                       // length not a multiple of 4
      "Z===",                        // three padding characters
      "====",                        // padding only
      "=Zg=",                        // padding in front
      "Zg=A",                        // data after padding
      "Zm9v=Zg=",                    // padding inside the text
      "Zm 9",                        // white space
      "Zm9v\n\n\n\n",                // line breaks
      "-_-_",                        // URL alphabet
      "Zh==",                        // non-zero bits in the padding positions
      "Zm9=",                        // the same with one padding character
      std::string_view("Zm\0v", 4),  // a NUL byte
      "Zm\x80v",                     // a byte outside ASCII
  };
  for (const auto text : bad) {
    const auto decoded = base64_decode(text);
    ASSERT_FALSE(decoded.has_value()) << text;
    EXPECT_EQ(decoded.error().code, Errc::parse) << text;
  }
}

// Shared by the percent and form tests; the form test sets keep_slash to false and does not read
// it.
struct EncodeCase {
  std::string input;
  bool keep_slash;
  std::string expected;
};

TEST(PercentEncode, KeepsUnreservedAndOptionallySlash) {
  // Escapes are made byte by byte with upper-case digits, so one three-byte character becomes
  // three escapes. The case that starts with a NUL gives its length, since the string would
  // otherwise end there.
  const std::vector<EncodeCase> cases = {
      {"", false, ""},
      {"a/b~c d", true, "a/b~c%20d"},
      {"a/b~c d", false, "a%2Fb~c%20d"},
      {"\t\n", false, "%09%0A"},
      {"\xe4\xb8\xad .txt", false, "%E4%B8%AD%20.txt"},
      {"ABCXYZabcxyz0189-._~", false, "ABCXYZabcxyz0189-._~"},
      {"+*!'()=&?#%", true, "%2B%2A%21%27%28%29%3D%26%3F%23%25"},
      {std::string("\0\x7f\xff", 3), false, "%00%7F%FF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_encode(c.input, c.keep_slash), c.expected) << c.input;
  }
}

TEST(PercentDecode, InvertsTheEncoderAndAcceptsEitherCase) {
  const std::string every_byte = all_bytes();
  EXPECT_EQ(percent_decode(percent_encode(every_byte)), every_byte);
  EXPECT_EQ(percent_decode(percent_encode(every_byte, true)), every_byte);
  EXPECT_EQ(percent_decode("%e4%B8%aD"), "\xe4\xb8\xad");
  // "+" is a plus here, not a space: that is form decoding.
  EXPECT_EQ(percent_decode("a+b%2B"), "a+b+");
  // Decoding is a single pass: "%25" becomes "%", and the "25" behind it is plain text that must
  // not be joined to it again.
  EXPECT_EQ(percent_decode("%2525"), "%25");
}

TEST(PercentDecode, RefusesIncompleteEscapes) {
  // In "%%41" the first percent sign is followed by "%4", which is not two hex digits, so the
  // valid escape after it does not rescue the text.
  for (const std::string_view bad : {"%", "%4", "abc%2", "%G0", "%0G", "%%41", "a% b"}) {
    const auto decoded = percent_decode(bad);
    ASSERT_FALSE(decoded.has_value()) << bad;
    EXPECT_EQ(decoded.error().code, Errc::parse) << bad;
  }
}

TEST(PercentDecodeLenient, DecodesEscapesAndKeepsWhatIsNotOne) {
  const std::string every_byte = all_bytes();
  EXPECT_EQ(percent_decode_lenient(percent_encode(every_byte)), every_byte);
  // "%%41" gives "%A" here: the first percent sign is kept, reading goes on at the very next
  // character, and "%41" is then decoded as usual.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"%e4%B8%aD", "\xe4\xb8\xad"}, {"a+b%2B", "a+b+"}, {"%2525", "%25"},
      {"%", "%"},   {"%4", "%4"},   {"abc%2", "abc%2"}, {"%G0", "%G0"},
      {"%0G", "%0G"}, {"%%41", "%A"}, {"a% b", "a% b"}, {"100%", "100%"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(percent_decode_lenient(input), expected) << input;
}

TEST(FormUrlencode, FollowsTheWhatwgByteSerializer) {
  // The form rules part from percent_encode in three places seen here: a space becomes "+", "*" is
  // kept, and "~" is escaped. A literal "+" has to be escaped, or it would read back as a space.
  const std::vector<EncodeCase> cases = {
      {"", false, ""},
      {"a b", false, "a+b"},
      {"*-._", false, "*-._"},
      {"~", false, "%7E"},
      {"a/b?c=d&e+f", false, "a%2Fb%3Fc%3Dd%26e%2Bf"},
      {"\xe4\xb8\xad", false, "%E4%B8%AD"},
      {"Az09", false, "Az09"},
  };
  for (const auto& c : cases) EXPECT_EQ(form_urlencode(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace platform
