// The codecs: hexadecimal, base64 and percent-encoding decode what they
// encode, and a strict decoder accepts only what its encoder writes (letter
// case of hexadecimal digits apart); CRC-64 combination agrees with the CRC
// of the joined bytes, however the input is cut.
#include <cctype>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/codec/crc.h"
#include "platform/codec/encoding.h"
#include "yorv_sdk/request/shared_services.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz_support::as_text(data, size);
  const std::span<const std::uint8_t> bytes(data, size);
  const std::vector<std::uint8_t> original(data, data + size);

  auto hex = platform::hex_decode(platform::hex_lower(bytes));
  FUZZ_CHECK(hex && *hex == original, "hex does not read back");
  // Arbitrary text may be refused, but what is accepted has to encode back to itself. The decoder
  // takes upper-case digits and the encoder writes lower-case ones, hence the lowering; the cast
  // keeps tolower from getting a negative char, which is undefined.
  if (auto decoded = platform::hex_decode(text)) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    FUZZ_CHECK(platform::hex_lower(*decoded) == lower, lower);
  }

  auto base64 = platform::base64_decode(platform::base64_encode(bytes));
  FUZZ_CHECK(base64 && *base64 == original, "base64 does not read back");
  // For example "QQ==" and "QR==" both carry the byte 0x41, but the encoder writes only the first,
  // so accepting the second would stop the run.
  if (auto decoded = platform::base64_decode(text)) {
    FUZZ_CHECK(platform::base64_encode(*decoded) == text, "base64 accepted a text it never writes");
  }
  for (char c : platform::base64url_nopad_encode(bytes)) {
    FUZZ_CHECK(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_',
               "base64url wrote a character outside its alphabet");
  }

  for (bool keep_slash : {false, true}) {
    auto percent = platform::percent_decode(platform::percent_encode(text, keep_slash));
    FUZZ_CHECK(percent && *percent == text, "percent-encoding does not read back");
  }
  (void)platform::percent_decode(text);
  // A '+' may appear because form encoding writes a space that way; '~', '&' and '=' must come out
  // as percent escapes.
  for (char c : platform::form_urlencode(text)) {
    FUZZ_CHECK(std::isalnum(static_cast<unsigned char>(c)) || c == '%' || c == '+' || c == '*' ||
                   c == '-' || c == '.' || c == '_',
               "form encoding wrote a character it must escape");
  }

  // The first byte chooses where the rest is cut in two.
  if (size > 0) {
    const std::string_view rest = text.substr(1);
    // The modulus is one more than the length, so either part can be empty: with 4 bytes left, a
    // first byte of 9 gives 9 % 5 = 4, and b is empty.
    const std::size_t cut = rest.empty() ? 0 : data[0] % (rest.size() + 1);
    const std::string_view a = rest.substr(0, cut);
    const std::string_view b = rest.substr(cut);
    const std::uint64_t whole = platform::crc64(0, rest);
    const std::uint64_t crc_a = platform::crc64(0, a);
    const std::uint64_t crc_b = platform::crc64(0, b);
    // Chaining continues from the CRC of a over the bytes of b. The three combinations below see
    // only the two CRCs and the length of b, and must reach the same value.
    FUZZ_CHECK(platform::crc64(crc_a, b) == whole, "chained CRC-64 differs");
    FUZZ_CHECK(platform::crc64_combine(crc_a, crc_b, b.size()) == whole, "combined CRC-64 differs");
    FUZZ_CHECK(platform::Crc64Combiner(b.size())(crc_a, crc_b) == whole,
               "fixed-length CRC-64 combination differs");
    FUZZ_CHECK(yorv_sdk::combine_crc64(crc_a, crc_b, b.size()) == whole,
               "the SDK's CRC-64 combination differs");
  }
  return 0;
}
