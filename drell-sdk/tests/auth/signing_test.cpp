// The signature of static keys. Expected values were computed by the
// emulator's own signer (tests/emulator/drell_auth.py), an implementation
// of the scheme independent of this one.
#include "drell_sdk/auth/signing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace drell_sdk::auth {
namespace {

// The tests below use this text as a ready value, so a changed kUnsignedPayload shows in the first
// test alone.
const std::string kPayloadHash = "438d4109ef0d676b8c2c7ed13cdfcb418e494d53b843d4634ce3b1085f07bb96";

TEST(Signing, PayloadHashIsThatOfUnsignedPayload) {
  EXPECT_EQ(sha256_hex_str(kUnsignedPayload), kPayloadHash);
}

TEST(Signing, WorkedExample) {
  const std::vector<HeaderEntry> headers = {{"host", "192.0.2.10"}, {"x-date", "20240102T030405Z"}};
  // The query is out of order and has a plus sign on purpose: the canonical form sorts limit
  // before prefix and writes the space as %20.
  const std::string url = "http://192.0.2.10/v1/instances/i1/spaces/s1/files?prefix=a+b&limit=10";
  const SigningContext context = build_canonical_request(
      "GET", url, "/v1/instances/i1/spaces/s1/files", "20240102T030405Z", headers, kPayloadHash);
  EXPECT_EQ(context.canonical_request,
            "GET\n/v1/instances/i1/spaces/s1/files\nlimit=10&prefix=a%20b\nhost:192.0.2.10\n"
            "x-date:20240102T030405Z\n\nhost;x-date\n" +
                kPayloadHash);
  EXPECT_EQ(context.date, "20240102");
  // The third line is the scope: day, region, service and a fixed ending. The last line holds a
  // digest of 64 hex digits in place of the canonical request.
  EXPECT_EQ(build_string_to_sign(context.x_date, context.date, "north-1", kService,
                                 context.canonical_request),
            "HMAC-SHA256\n20240102T030405Z\n20240102/north-1/yorv/request\n"
            "a00b3790f15863b416e3cf94de8f1d5605bac9e60abe28b88bb6dc9c15e151a5");
  // The same inputs in a single call. The checks above pin the texts in between, so a failure here
  // alone points to the signature or the header's layout.
  EXPECT_EQ(sign_request("GET", url, "/v1/instances/i1/spaces/s1/files", "20240102T030405Z",
                         headers, kPayloadHash, "AKEXAMPLE", "SKEXAMPLE", "north-1", kService),
            "HMAC-SHA256 Credential=AKEXAMPLE/20240102/north-1/yorv/request, "
            "SignedHeaders=host;x-date, "
            "Signature=9fc6ff41e334c5c3df9f906eb8d614e638d39aabbe3e45c53f288c6d21cecbcb");
}

TEST(Signing, SelectsFoldsAndSortsHeadersAndQueryPairs) {
  // Unsigned headers change nothing; values are folded; a name given twice
  // is signed twice, its values sorted; the host comes from the URL with its
  // port; the path is the one sent, already encoded.
  const std::vector<HeaderEntry> headers = {{"Content-Type", "application/json"},
                                            {"content-length", "5"},
                                            {"X-Drell-Meta-A", "  a   b "},
                                            {"x-drell-meta-k", "2"},
                                            {"x-drell-meta-k", "1"},
                                            {"x-security-token", ""},
                                            {"x-date", "20240102T030405Z"},
                                            {"user-agent", "any"}};
  // Each pair tests one rule: the empty pair in "&&" is dropped, "flag" gains an equals sign,
  // "c=x=y" splits at its first one, the broken escape "%zz" is kept as text and so becomes
  // "%25zz", and "%7E" ends as a bare tilde.
  const std::string url =
      "https://h.example:8443/v1/instances/i%231/spaces/s1/files/a%20b/%C3%BC:meta"
      "?a=1&&b=&flag&c=x=y&d=%zz&e=%7E";
  // It must come out unchanged: encoding it again would turn "%23" into "%2523".
  const std::string path = "/v1/instances/i%231/spaces/s1/files/a%20b/%C3%BC:meta";
  const SigningContext context =
      build_canonical_request("PUT", url, path, "20240102T030405Z", headers, kPayloadHash);
  // Host is listed though the headers lack it; content-type, content-length and user-agent are
  // given but not listed.
  EXPECT_EQ(context.signed_headers,
            "host;x-date;x-drell-meta-a;x-drell-meta-k;x-drell-meta-k;x-security-token");
  // The empty token still gets a line of its own, and the two values of x-drell-meta-k come out as
  // 1 before 2.
  EXPECT_EQ(context.canonical_request,
            "PUT\n" + path +
                "\na=1&b=&c=x%3Dy&d=%25zz&e=~&flag=\nhost:h.example:8443\n"
                "x-date:20240102T030405Z\nx-drell-meta-a:a b\nx-drell-meta-k:1\nx-drell-meta-k:2\n"
                "x-security-token:\n\n" +
                context.signed_headers + "\n" + kPayloadHash);
  EXPECT_EQ(sign_request("PUT", url, path, "20240102T030405Z", headers, kPayloadHash, "AKEXAMPLE",
                         "SKEXAMPLE", "north-1", kService),
            "HMAC-SHA256 Credential=AKEXAMPLE/20240102/north-1/yorv/request, SignedHeaders=" +
                context.signed_headers +
                ", Signature=6e207771b15a7edc1cb8f57d8dc5e7e0c93bacff26f63c386f0376f24a5804ca");
  // An empty path is signed as "/".
  EXPECT_TRUE(build_canonical_request("GET", "http://h", "", "20240102T030405Z", {}, "x")
                  .canonical_request.starts_with("GET\n/\n\nhost:h\n"));
}

TEST(Signing, EncodingAndDecodingOfCanonicalTexts) {
  struct Case {
    std::string text;
    bool encode_slash;
    std::string expected;
  };
  // Encoding works byte by byte, so the two bytes of one letter give "%C3%BC". A slash survives
  // only where encode_slash is false.
  for (const Case& c : std::vector<Case>{{"/a b/\xC3\xBC", false, "/a%20b/%C3%BC"},
                                         {"a/b", true, "a%2Fb"},
                                         {"AZaz09-_.~", true, "AZaz09-_.~"},
                                         {"+%#?", false, "%2B%25%23%3F"}}) {
    EXPECT_EQ(uri_encode(c.text, c.encode_slash), c.expected) << c.text;
  }
  EXPECT_EQ(url_decode("a+b%20c"), "a b c");
  // Broken escapes stay as they are: "zz" is not hex, and "%4" lacks its second digit.
  EXPECT_EQ(url_decode("%zz%4"), "%zz%4");
  EXPECT_EQ(url_decode("%7e%7E"), "~~");
  // A lone byte FF is not valid UTF-8 and comes back as U+FFFD, three bytes long.
  EXPECT_EQ(url_decode("%FF"), "\xEF\xBF\xBD");
  // 1704153600 is midnight UTC of 2 January 2024; the remaining 11045 seconds are 3 h, 4 min and 5
  // s.
  EXPECT_EQ(format_x_date(platform::SystemTime(std::chrono::seconds(1704164645))),
            "20240102T030405Z");
}

}  // namespace
}  // namespace drell_sdk::auth
