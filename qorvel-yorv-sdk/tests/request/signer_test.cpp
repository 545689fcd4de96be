/*
 * Checks request signing from its parts up to the finished headers. signed_headers and
 * signed_query pick and order what counts, v1_string_to_sign joins that with method, path and
 * expiration, and v1_signature reduces the text to 30 characters. Signer runs the same steps on a
 * request and writes the result with the credential scope into a header. Time is passed in as
 * kNow, so the expected strings stay constant, and signatures from the lower tests reappear in the
 * header tests.
 */
#include "qorvel_yorv_sdk/request/signer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace qorvel_yorv_sdk {
namespace {

// 2023-11-14T22:13:20Z: the expiration is an hour later.
const platform::SystemTime kNow{std::chrono::seconds(1700000000)};

// Mixes signed and unsigned fields on purpose: versionId and Range enter the signature, timeout
// and Content-Type do not.
HttpRequest get_request() {
  HttpRequest request;
  request.method = HttpMethod::Get;
  request.bucket = "bkt";
  request.key = "a/b.txt";
  request.query = FieldMap{{"versionId", "abc"}, {"timeout", "5"}};
  request.header = {{"Range", "bytes=0-9"}, {"Content-Type", "text/plain"}};
  return request;
}

TEST(SignerTest, StringToSignHasOneLinePerPart) {
  HttpRequest request = get_request();
  // The blank line before the expiration belongs to the format and stays even when the query and
  // header lines drop out. The last number is kNow plus 3600.
  EXPECT_EQ(v1_string_to_sign("GET", "/bkt/a/b.txt", "", signed_headers(request.header),
                              signed_query(request.query), 1700003600),
            "GET\n/bkt/a/b.txt\nversionId=abc\nrange:bytes=0-9\n\n1700003600");
  // Without signed query or header the two lines are absent, not empty.
  EXPECT_EQ(v1_string_to_sign("PUT", "/bkt", "", {}, {}, 1700003600), "PUT\n/bkt\n\n1700003600");
}

TEST(SignerTest, SignedQueryAndHeaderSelection) {
  const FieldMap header = {{"RANGE", "bytes=1-2"},
                           {"Content-MD5", "x"},
                           {"x-yorv-copy-source", "%2Fb%2Fk"},
                           {"X-Yorv-Copy-Destination", "d"},
                           {"x-yorv-security-token", "t"}};
  // Selected names come out in lower case and sorted, with values unchanged. Content-MD5 and the
  // security token are left out.
  const std::vector<MetaItem> expected_headers = {
      {"range", "bytes=1-2"}, {"x-yorv-copy-destination", "d"}, {"x-yorv-copy-source", "%2Fb%2Fk"}};
  EXPECT_EQ(signed_headers(header), expected_headers);
  // Keys compare by bytes: "Z" before "a"; "Timeout" is signed, "timeout"
  // and the presign keys are not; an empty value keeps its "=".
  const std::optional<FieldMap> query = FieldMap{{"b", "2"},     {"a", "1"},       {"Z", ""},
                                                 {"Timeout", "9"}, {"timeout", "9"}, {"yorv-signature", "s"}};
  EXPECT_EQ(v1_string_to_sign("GET", "/b", "", {}, signed_query(query), 7),
            "GET\n/b\nTimeout=9&Z=&a=1&b=2\n\n7");
}

TEST(SignerTest, SignatureIsThirtyUrlSafeCharacters) {
  // Vectors from an independent HMAC-SHA256 and URL-safe base64.
  EXPECT_EQ(v1_signature("SK", "GET\n/bkt/a/b.txt\nversionId=abc\nrange:bytes=0-9\n\n1700003600"),
            "9AuZVcMZ8ecNaIh3R-4YMUHKzipLP-");
  EXPECT_EQ(v1_signature("secret", "PUT\n/bkt\n\n1700003600"), "j9GVm9P8XyTb_FeVJa29E3bTb1LYyn");
  // An empty secret still gives a signature. A 32-byte digest takes 43 base64 characters without
  // padding, so 30 is less than the full encoding.
  EXPECT_EQ(v1_signature("", "x").size(), 30u);
}

TEST(SignerTest, HeaderValueWithAndWithoutCredentials) {
  ConfigHolder config;
  config.region = "north-1";
  HttpRequest request = get_request();
  ASSERT_TRUE(Signer::create(Credentials::access_key("AK", "SK"))->sign_header(request, config, kNow));
  // The scope takes its day from the signing time in UTC, here 20231114, and its region from the
  // config.
  EXPECT_EQ(request.header["X-Yorv-Signature"],
            "YORV-HMAC-SHA256 expiration=1700003600,signame=,signature=9AuZVcMZ8ecNaIh3R-4YMUHKzipLP-,"
            "credentials=AK/20231114/north-1/yorv/sig_request");
  EXPECT_FALSE(request.header.contains("x-yorv-security-token"));

  // Addressed by service name: an empty region, two slashes in a row.
  ConfigHolder discovered;
  HttpRequest bucket_level;
  bucket_level.method = HttpMethod::Put;
  bucket_level.bucket = "bkt";
  ASSERT_TRUE(Signer::create(Credentials::access_key("AK", "secret"))->sign_header(bucket_level, discovered, kNow));
  EXPECT_EQ(bucket_level.header["X-Yorv-Signature"],
            "YORV-HMAC-SHA256 expiration=1700003600,signame=,signature=j9GVm9P8XyTb_FeVJa29E3bTb1LYyn,"
            "credentials=AK/20231114//yorv/sig_request");

  HttpRequest no_access_key = get_request();
  ASSERT_TRUE(Signer::create(Credentials::access_key("", "SK"))->sign_header(no_access_key, config, kNow));
  // Without an access key the credentials part is gone, together with its comma. The signature
  // equals the first one, so neither the access key nor the scope is part of the signed text.
  EXPECT_EQ(no_access_key.header["X-Yorv-Signature"],
            "YORV-HMAC-SHA256 expiration=1700003600,signame=,signature=9AuZVcMZ8ecNaIh3R-4YMUHKzipLP-");
}

TEST(SignerTest, TokenIsSentAndNeverSigned) {
  ConfigHolder config;
  HttpRequest with_token = get_request();
  HttpRequest without = get_request();
  ASSERT_TRUE(Signer::create(Credentials::with_token("AK", "SK", "TOKEN"))->sign_header(with_token, config, kNow));
  // An empty token counts as none, so no token header is sent.
  ASSERT_TRUE(Signer::create(Credentials::with_token("AK", "SK", ""))->sign_header(without, config, kNow));
  EXPECT_EQ(with_token.header["x-yorv-security-token"], "TOKEN");
  EXPECT_FALSE(without.header.contains("x-yorv-security-token"));
  EXPECT_EQ(with_token.header["X-Yorv-Signature"], without.header["X-Yorv-Signature"]);
}

TEST(SignerTest, CredentialKindsAndSignVersion) {
  const auto anonymous = Signer::create(Credentials::anonymous());
  EXPECT_TRUE(anonymous->is_unsigned());
  EXPECT_EQ(anonymous->sign_version(), 3);
  HttpRequest request = get_request();
  ConfigHolder config;
  // Anonymous signing must succeed while adding no header, so callers need no special case for it.
  ASSERT_TRUE(anonymous->sign_header(request, config, kNow));
  ASSERT_TRUE(anonymous->sign_copy(request, config, "x", kNow));
  EXPECT_FALSE(request.header.contains("X-Yorv-Signature"));
  EXPECT_FALSE(request.header.contains("X-Yorv-Copy-Signature"));

  // A bucket-key client signs with the bucket as access key and its access
  // key as secret.
  const auto bucket_key = Signer::create(Credentials::bucket_key("bkt", "AK"));
  EXPECT_EQ(bucket_key->sign_version(), 0);
  EXPECT_EQ(bucket_key->access_key(), "bkt");
}

TEST(SignerTest, CopySourceIsEncodedTwiceAndSignedOverFourLines) {
  // The path is encoded first, with slashes kept, and then the whole text again: the space becomes
  // %20 and then %2520, while the slashes become %2F only in the second pass.
  EXPECT_EQ(copy_source_text("bkt", "a b/c", std::nullopt), "%2Fbkt%2Fa%2520b%2Fc");
  EXPECT_EQ(copy_source_text("bkt", "a b/c", std::string("7")), "%2Fbkt%2Fa%2520b%2Fc%3FversionId%3D7");
  // An empty version id is treated like an absent one, so no versionId is appended.
  EXPECT_EQ(copy_source_text("bkt", "k", std::string()), "%2Fbkt%2Fk");
  HttpRequest request;
  request.method = HttpMethod::Put;
  ConfigHolder config;
  // sign_copy takes the source in the encoded form returned above. It writes to a header of its
  // own, so the signature of the request itself is not overwritten.
  ASSERT_TRUE(Signer::create(Credentials::access_key("AK", "SK"))
                  ->sign_copy(request, config, "%2Fbkt%2Fa%2520b%2Fc", kNow));
  EXPECT_EQ(request.header["X-Yorv-Copy-Signature"],
            "YORV-HMAC-SHA256 expiration=1700003600,signame=,signature=m2hHcQxnfbbPMGRWiI3Jeuu4jzA2vg,"
            "credentials=AK/20231114//yorv/sig_request");
}

TEST(SignerTest, PercentEncoding) {
  struct Case {
    std::string_view text, safe, expected;
  };
  // Input must be raw text: an escape already present is encoded again, %41 becoming %2541. Work
  // goes byte by byte, so a two-byte character gives two escapes, and dot segments are not
  // resolved.
  for (const Case& c : {Case{"a b/c~", "/", "a%20b/c~"}, Case{"a b/c~", "", "a%20b%2Fc~"},
                        Case{"\n", "", "%0A"}, Case{"\xC3\xA9", "", "%C3%A9"}, Case{"", "", ""},
                        Case{"../x?y#z%41", "/", "../x%3Fy%23z%2541"}}) {
    EXPECT_EQ(url_encode_with_safe(c.text, c.safe), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace qorvel_yorv_sdk
