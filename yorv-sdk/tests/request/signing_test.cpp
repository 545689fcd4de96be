// Request signing: the date and scope, canonical headers and request, the
// signing key chain, sign_header's merging of caller extras, the refusal of
// header texts that would split the header block, and the redaction of
// secrets in the debug records. Expected signatures were computed apart
// from this code, with a general-purpose HMAC-SHA256.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/codec/encoding.h"
#include "platform/log/test_capture.h"
#include "platform/text/time.h"
#include "support/records_test_support.h"
#include "yorv_sdk/request/setters.h"
#include "yorv_sdk/request/signing.h"

namespace yorv_sdk {
namespace {

using records_testing::test_config;
using records_testing::utc;

using ::testing::HasSubstr;
using ::testing::Not;

// Checks request signing from its single steps up to sign_header as a whole. The early tests pass
// fixed dates, keys and header maps to the auth functions and compare exact text, so a failure
// there points to the step that broke. The later tests fill an HttpRequest, take a context with a
// set date from dated_context, let sign_header change the request in place, and read back its
// headers and query. Since the query is encoded in place too, a request has to be built anew for
// each independent signing. Two tests also capture debug records, and the capture must exist
// before the call it watches.
constexpr std::string_view kEmptySha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The typical upload of the known vector below.
HttpRequest typical_put() {
  HttpRequest request;
  request.operation = "UploadPart";
  request.method = HttpMethodType::PUT;
  request.bucket = "bkt";
  request.key = "dir/a b.txt";
  request.header = {{"Content-Type", "text/plain"}, {"Content-Length", "5"}};
  request.meta = StringMap{{"x-yorv-meta-author", "alice"}};
  request.query = StringMap{{"uploadId", "u 1"}, {"partNumber", "2"}};
  return request;
}

// The set date makes signatures repeatable; with the current time the fixed expected values could
// not match. Tests that add extras store pointers to their maps in the context, so those maps must
// outlive the sign_header call.
AttemptContext dated_context() {
  AttemptContext context;
  context.request_date = utc(2024, 1, 2, 3, 4, 5);
  return context;
}

TEST(SigningVectors, EmptyPayloadHashIsSha256OfNothing) {
  EXPECT_EQ(auth::kEmptyPayloadHash, kEmptySha256);
  // The constant is compared with the literal above and the hash function with the same literal,
  // so the two cannot drift apart unnoticed. The second input, abc, shows that the function really
  // depends on its data.
  EXPECT_EQ(internal::hex_sha256(""), kEmptySha256);
  EXPECT_EQ(internal::hex_sha256("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(SigningVectors, DateAndCredentialScope) {
  const auth::DateAndScope scope =
      auth::calc_date_and_credential_scope("north-1", utc(2024, 1, 2, 3, 4, 5));
  EXPECT_EQ(scope.long_date, "20240102T030405Z");
  EXPECT_EQ(scope.short_date, "20240102");
  EXPECT_EQ(scope.credential_scope, "20240102/north-1/yorv/request");

  // An empty region leaves an empty part; without a date the current one.
  EXPECT_EQ(auth::calc_date_and_credential_scope("", utc(2024, 1, 2, 3, 4, 5)).credential_scope,
            "20240102//yorv/request");
  // The basic form has a fixed width: 8 digits of date, the letter T, 6 digits of time and the
  // letter Z make 16 characters. The exact time can't be known here, so the length stands in for
  // it.
  const auth::DateAndScope now = auth::calc_date_and_credential_scope("r", std::nullopt);
  EXPECT_EQ(now.long_date.size(), 16u);
  EXPECT_EQ(now.short_date, platform::format_basic_date(platform::now_utc()));
}

TEST(SigningVectors, SigningKeyChainAndSignature) {
  // date key = HMAC(secret, short date), then region, "yorv", "request";
  // the signature is HMAC(signing key, string to sign) in lower-case hex.
  auto signing_key = auth::calc_signing_key("20240102", "north-1", "SKsecret");
  // The key comes back in a result that may hold an error, so this check has to stop the test
  // before the next line dereferences it.
  ASSERT_TRUE(signing_key.has_value());
  EXPECT_EQ(platform::hex_lower(*signing_key),
            "b17928e25eaa4da901b08c78ebe748e636a620997e00d55735e4ad74e56432b1");
  const std::string expected = "b7350a6435d875d0d6b93e09dcd55cf1046a224a1b638db7f1a3b4bc2b75897c";
  EXPECT_EQ(auth::calc_signature("hello", "20240102", "north-1", "SKsecret"), expected);

  // Every link of the chain counts, and a key kept from an earlier call
  // never signs for other inputs: each call changes one input only.
  const auto sign = [](const char* date, const char* region, const char* secret) {
    return *auth::calc_signature("hello", date, region, secret);
  };
  EXPECT_NE(sign("20240102", "east-1", "SKsecret"), expected);
  // The unchanged inputs are signed again after each change of date, region or secret. If the key
  // made for east-1 were kept and reused by mistake, this line would give another signature than
  // the expected one.
  EXPECT_EQ(sign("20240102", "north-1", "SKsecret"), expected);
  EXPECT_NE(sign("20240103", "north-1", "SKsecret"), expected);
  EXPECT_EQ(sign("20240102", "north-1", "SKsecret"), expected);
  // The secret differs in the case of its last letter alone, so a key lookup that ignored case
  // would be caught here.
  EXPECT_NE(sign("20240102", "north-1", "SKsecreT"), expected);
  EXPECT_EQ(sign("20240102", "north-1", "SKsecret"), expected);
  // This time the key inputs stay the same and the signed text changes, which shows that the last
  // HMAC covers the text and not just the key.
  EXPECT_NE(auth::calc_signature("hellp", "20240102", "north-1", "SKsecret"), expected);
}

TEST(SigningVectors, StringToSign) {
  // The last line of the string to sign is the hash of the canonical request, not its text. For an
  // empty canonical request that is the SHA-256 of nothing.
  EXPECT_EQ(auth::calc_string_to_sign("20240102T030405Z", "20240102/north-1/yorv/request", ""),
            "YORV4-HMAC-SHA256\n20240102T030405Z\n20240102/north-1/yorv/request\n" +
                std::string(kEmptySha256));
}

TEST(CanonicalRequest, QueryIsSortedEncodedAndStoredBack) {
  // The query is a named variable because the call writes the encoded values back into it.
  std::optional<StringMap> query = StringMap{{"b", ""}, {"a", "x y"}};
  const std::string canonical =
      auth::calc_canonical_request("GET", query, "", "host:h\n", "host", kEmptySha256);
  // An empty key gives the path line /, and a parameter without a value still gets its equals
  // sign, as in b=. The header text host:h already ends in a line feed, and the one that joins the
  // parts adds the blank line before the signed names.
  EXPECT_EQ(canonical, "GET\n/\na=x%20y&b=\nhost:h\n\nhost\n" + std::string(kEmptySha256));
  // The stored value must be the encoded one, so that the URL carries the same text that was
  // signed. Encoding it again later would turn x%20y into x%2520y.
  EXPECT_EQ((*query)["a"], "x%20y");
  EXPECT_EQ((*query)["b"], "");
}

TEST(CanonicalRequest, PathAndQueryLines) {
  struct Case {
    std::string key;
    std::optional<StringMap> query;
    std::string path_line;
    std::string query_line;
  };
  // A slash is treated by its place: in a key it separates path parts and stays, in a query value
  // it becomes %2F. In the mixed-case row B (0x42) sorts before b (0x62), so B=~ precedes
  // b%20c=1%2F2.
  const Case cases[] = {
      {"a b/c.txt", std::nullopt, "/a%20b/c.txt", ""},
      {"", StringMap{}, "/", ""},
      {"dir/", std::nullopt, "/dir/", ""},
      // Names are encoded too; the map's byte order puts upper case first.
      {"k", StringMap{{"b c", "1/2"}, {"B", "~"}}, "/k", "B=~&b%20c=1%2F2"},
      {"\xE4\xB8\xAD", StringMap{{"v", "\t"}}, "/%E4%B8%AD", "v=%09"},
  };
  // Each case is copied on purpose: the call changes the query it is given, and the table is
  // const.
  for (Case c : cases) {
    const std::string canonical = auth::calc_canonical_request("HEAD", c.query, c.key, "", "", "p");
    // With no headers and no signed names, two empty parts lie between the query and the payload
    // hash. Their separators leave three line feeds in a row before p.
    EXPECT_EQ(canonical, "HEAD\n" + c.path_line + "\n" + c.query_line + "\n\n\np") << c.key;
  }
}

// Without the sign-all switch, the signed headers are Host, Content-Type, those whose name starts
// with x-yorv-, and the metadata. The name x-yorvish lacks the last hyphen of that prefix, so it
// stays out like Range or Content-MD5.
TEST(CanonicalHeaders, WhichHeadersAreSignedAndHow) {
  struct Case {
    const char* name;
    StringMap header;
    std::optional<StringMap> meta;
    std::string canonical;
    std::string signed_headers;
  };
  // Each signed header gives one line, lower-case name, colon, trimmed value, line feed, and the
  // same names joined by semicolons form the second result. Both must list the same headers in the
  // same order. In the Unicode row the ideographic space in front and the no-break space at the
  // end go, while the two spaces between a and b stay.
  const Case cases[] = {
      {"host and date only",
       {{"Host", "b.d"}, {"x-yorv-date", "20240102T030405Z"}, {"Content-Length", "3"}},
       std::nullopt,
       "host:b.d\nx-yorv-date:20240102T030405Z\n",
       "host;x-yorv-date"},
      {"content type trimmed, names lower-cased",
       {{"Content-Type", "  text/plain\t"}, {"Host", "h"}, {"X-Yorv-Acl", "private"}},
       std::nullopt,
       "content-type:text/plain\nhost:h\nx-yorv-acl:private\n",
       "content-type;host;x-yorv-acl"},
      {"never signed",
       {{"Host", "h"},
        {"Range", "bytes=0-1"},
        {"If-Match", "e"},
        {"Content-MD5", "m"},
        {"Cache-Control", "c"},
        {"x-yorvish", "1"}},
       std::nullopt,
       "host:h\n",
       "host"},
      {"metadata always signed, sorted with the rest",
       {{"Host", "h"}, {"x-yorv-date", "d"}},
       StringMap{{"x-yorv-meta-zeta", "z"}, {"x-yorv-meta-Alpha", "a"}},
       "host:h\nx-yorv-date:d\nx-yorv-meta-alpha:a\nx-yorv-meta-zeta:z\n",
       "host;x-yorv-date;x-yorv-meta-alpha;x-yorv-meta-zeta"},
      {"unicode white space trimmed, inner kept",
       {{"Host", "h"}, {"x-yorv-a", "\xE3\x80\x80 a  b\xC2\xA0"}},
       std::nullopt,
       "host:h\nx-yorv-a:a  b\n",
       "host;x-yorv-a"},
      {"nothing signed", {{"Accept", "*/*"}}, std::nullopt, "", ""},
  };
  for (const Case& c : cases) {
    const auth::CanonicalHeaders headers = auth::calc_canonical_headers(c.header, c.meta);
    EXPECT_EQ(headers.canonical_headers, c.canonical) << c.name;
    EXPECT_EQ(headers.signed_headers, c.signed_headers) << c.name;
  }
}

TEST(CanonicalHeaders, SignAllHeadersAndContentHash) {
  const StringMap header = {{"Host", "h"}, {"Accept", "x"}, {"x-yorv-content-sha256", " abc "}};
  std::string content_hash;
  // The third argument asks for all headers, which brings in accept. The last one is an output: it
  // receives the trimmed value of x-yorv-content-sha256, so " abc " arrives as abc. A null pointer
  // stands for no metadata.
  const auth::CanonicalHeaders all =
      auth::calc_canonical_headers_for(header, nullptr, true, &content_hash);
  EXPECT_EQ(all.signed_headers, "accept;host;x-yorv-content-sha256");
  EXPECT_EQ(content_hash, "abc");

  // Clearing the string first proves that the second call fills it by itself, whether or not all
  // headers are signed.
  content_hash.clear();
  const auth::CanonicalHeaders some =
      auth::calc_canonical_headers_for(header, nullptr, false, &content_hash);
  EXPECT_EQ(some.signed_headers, "host;x-yorv-content-sha256");
  EXPECT_EQ(content_hash, "abc");
}

TEST(SignHeader, KnownVectorOfATypicalUpload) {
  HttpRequest request = typical_put();
  const AttemptContext context = dated_context();
  ASSERT_TRUE(sign_header(request, "AKTEST", "SKsecret", "tok123", test_config(), context));

  // The bucket becomes the first label of the host name. Host has to be set before the canonical
  // headers are built, because it is among the signed names below.
  EXPECT_EQ(request.header["Host"], "bkt.yorv-north-1.example.com");
  EXPECT_EQ(request.header["x-yorv-date"], "20240102T030405Z");
  EXPECT_EQ(request.header["x-yorv-security-token"], "tok123");
  // This pins the whole header, including its separators. The signed names include x-yorv-date and
  // the token, which sign_header adds itself, and the metadata, but not content-length. A change
  // to the key, query, date or any signed header alters the signature.
  EXPECT_EQ(request.header["Authorization"],
            "YORV4-HMAC-SHA256 Credential=AKTEST/20240102/north-1/yorv/request, "
            "SignedHeaders=content-type;host;x-yorv-date;x-yorv-meta-author;x-yorv-security-token, "
            "Signature=b8fca850ac5dacd9502f4e5925f788fb2199722fbecf8d1d96cb16bcdad419cd");
  // The query now holds encoded values, ready for the URL.
  EXPECT_EQ((*request.query)["uploadId"], "u%201");
  EXPECT_EQ((*request.query)["partNumber"], "2");
}

TEST(SignHeader, FixedDateSignsAlikeOnEveryAttempt) {
  const AttemptContext context = dated_context();
  HttpRequest first = typical_put();
  HttpRequest second = typical_put();
  ASSERT_TRUE(sign_header(first, "ak", "sk", "", test_config(), context));
  ASSERT_TRUE(sign_header(second, "ak", "sk", "", test_config(), context));
  // Two equal requests are used, not one signed twice, since the first call has already encoded
  // the query of its request.
  EXPECT_EQ(first.header["Authorization"], second.header["Authorization"]);

  // Signing one request twice encodes its query twice: never reuse one.
  ASSERT_TRUE(sign_header(first, "ak", "sk", "", test_config(), context));
  // The first call turned "u 1" into u%201. The second treats that as raw text and encodes its
  // percent sign as %25, which gives u%25201.
  EXPECT_EQ((*first.query)["uploadId"], "u%25201");
}

TEST(SignHeader, WithoutEitherKeyTheRequestGoesUnsignedButComplete) {
  StringMap extra_header = {{"x-yorv-extra", "1"}};
  StringMap extra_query = {{"q", "a b"}};
  for (auto [access_key, secret_key] : {std::pair{"", "sk"}, std::pair{"ak", ""}}) {
    // The request is rebuilt for each key pair, or the second round would start from an encoded
    // query and find u%25201.
    HttpRequest request = typical_put();
    AttemptContext context = dated_context();
    context.request_header = &extra_header;
    context.request_query = &extra_query;
    platform::log::LogCapture capture("yorv_sdk::auth=debug");
    ASSERT_TRUE(sign_header(request, access_key, secret_key, "tok", test_config(), context));
    EXPECT_FALSE(request.header.contains("Authorization"));
    // The token is left out as well when the request goes unsigned, although the caller passed
    // one.
    EXPECT_FALSE(request.header.contains("x-yorv-security-token"));
    EXPECT_EQ(request.header["Host"], "bkt.yorv-north-1.example.com");
    EXPECT_EQ(request.header["x-yorv-date"], "20240102T030405Z");
    EXPECT_EQ(request.header["x-yorv-extra"], "1");
    EXPECT_EQ((*request.query)["q"], "a%20b");
    EXPECT_EQ((*request.query)["uploadId"], "u%201");
    // The canonical request is still built without keys, and building it is what encodes the
    // query. Skipping that step for unsigned requests would leave raw spaces in the query. The
    // work ends before the string to sign, as the missing second record shows.
    EXPECT_TRUE(capture.contains("canonical_request: PUT\n/dir/a%20b.txt\n"));
    EXPECT_FALSE(capture.contains("string_to_sign:"));
  }
}

TEST(SignHeader, EmptyTokenIsNeitherSentNorSigned) {
  HttpRequest request;
  request.bucket = "b";
  ASSERT_TRUE(sign_header(request, "ak", "sk", "", test_config(), dated_context()));
  EXPECT_FALSE(request.header.contains("x-yorv-security-token"));
  // The comma after x-yorv-date is part of the check: it marks the end of the name list, so no
  // token name can follow.
  EXPECT_THAT(request.header["Authorization"], HasSubstr("SignedHeaders=host;x-yorv-date,"));
}

TEST(SignHeader, HostComesFromTheCallerOrTheConfiguration) {
  struct Case {
    std::string request_host;
    std::string bucket;
    bool custom_domain;
    std::string expected;
  };
  // The rows show the order of choice. A host from the context wins as it stands; otherwise the
  // configured host is used, with the bucket in front unless the bucket is empty or a custom
  // domain is set.
  const Case cases[] = {
      {"", "b1", false, "b1.yorv-north-1.example.com"},
      {"", "", false, "yorv-north-1.example.com"},
      {"", "b1", true, "yorv-north-1.example.com"},
      {"mine.example.org", "b1", false, "mine.example.org"},
  };
  for (const Case& c : cases) {
    // The configuration is a fresh copy per case, so the custom domain flag of one row does not
    // carry over to the next.
    ConfigHolder config = test_config();
    config.is_custom_domain = c.custom_domain;
    HttpRequest request;
    request.bucket = c.bucket;
    // A Host already in the request is overwritten in all rows, even when the new value comes from
    // the configuration.
    request.header["Host"] = "replaced";
    AttemptContext context = dated_context();
    context.request_host = c.request_host;
    ASSERT_TRUE(sign_header(request, "ak", "sk", "", config, context));
    EXPECT_EQ(request.header["Host"], c.expected);
  }
}

TEST(SignHeader, CallerExtrasNeverOverrideOrSmuggle) {
  HttpRequest request;
  request.bucket = "b";
  request.header = {{"Content-Type", "image/png"}};
  request.query = StringMap{{"uploadId", "mine"}};
  // The names vary in case because extras must be matched without regard to it. A case-sensitive
  // check would let content-type or X-Yorv-Date in beside the request's own entries, and two
  // differing values of one header would go out.
  const StringMap extra_header = {{"Range", "bytes=0-1"},        {"range", "bytes=2-3"},
                                  {"CONTENT-TYPE", "text/html"}, {"content-type", "a/b"},
                                  {"Transfer-Encoding", "x"},    {"Authorization", "forged"},
                                  {"x-yorv-meta-new", "kept"},   {"X-Yorv-Date", "forged"}};
  const StringMap extra_query = {{"uploadId", "theirs"}, {"Range", "r"}};
  AttemptContext context = dated_context();
  context.request_header = &extra_header;
  context.request_query = &extra_query;
  ASSERT_TRUE(sign_header(request, "ak", "sk", "", test_config(), context));

  // The whole map is compared, so an extra that slipped through under any spelling fails the test.
  // The Authorization value is taken from the result, as it is not known beforehand; the next
  // check covers its content.
  EXPECT_EQ(request.header, (StringMap{{"Authorization", request.header["Authorization"]},
                                       {"Content-Type", "image/png"},
                                       {"Host", "b.yorv-north-1.example.com"},
                                       {"x-yorv-date", "20240102T030405Z"},
                                       {"x-yorv-meta-new", "kept"}}));
  EXPECT_THAT(request.header["Authorization"], Not(HasSubstr("forged")));
  // Query names are never refused; existing ones keep their value.
  EXPECT_EQ(request.query, (StringMap{{"Range", "r"}, {"uploadId", "mine"}}));
}

TEST(SignHeader, RefusesHeaderTextsThatWouldSplitTheHeaderBlock) {
  struct Case {
    const char* what;
    StringMap extra_header;
    std::optional<StringMap> meta;
    std::string request_host;
    std::string token;
    std::string message;
  };
  // The rows reach the check through each source of header text: extras, metadata, the caller's
  // host and the token. A bad value is reported with its header name, a bad name without it, so
  // the message itself never carries the line break. The nul row gives its length, 3, because a
  // string built from the plain literal would end at the nul.
  const Case cases[] = {
      {"carriage return in an extra value",
       {{"x-yorv-a", "v\r"}},
       {},
       "",
       "",
       "invalid header value of x-yorv-a, it contains cr, lf or nul"},
      {"line feed injecting a header",
       {{"x-yorv-a", "v\r\nEvil: 1"}},
       {},
       "",
       "",
       "invalid header value of x-yorv-a, it contains cr, lf or nul"},
      {"nul in an extra value",
       {{"x-yorv-a", std::string("v\0w", 3)}},
       {},
       "",
       "",
       "invalid header value of x-yorv-a, it contains cr, lf or nul"},
      {"line feed in an extra name",
       {{"x-yorv-a\nb", "v"}},
       {},
       "",
       "",
       "invalid header name, it contains cr, lf or nul"},
      {"raw metadata name",
       {},
       StringMap{{"x-yorv-meta-a\r\nb", "v"}},
       "",
       "",
       "invalid header name, it contains cr, lf or nul"},
      {"caller's host",
       {},
       {},
       "h\r\nEvil: 1",
       "",
       "invalid header value of Host, it contains cr, lf or nul"},
      {"security token",
       {},
       {},
       "",
       "t\n",
       "invalid header value of x-yorv-security-token, it contains cr, lf or nul"},
  };
  for (const Case& c : cases) {
    HttpRequest request;
    request.bucket = "b";
    request.meta = c.meta;
    AttemptContext context = dated_context();
    context.request_header = &c.extra_header;
    context.request_host = c.request_host;
    auto signed_request = sign_header(request, "ak", "sk", c.token, test_config(), context);
    // The test has to stop here if signing succeeded, since the lines below read the error.
    ASSERT_FALSE(signed_request.has_value()) << c.what;
    EXPECT_TRUE(signed_request.error().is_client_error()) << c.what;
    EXPECT_EQ(signed_request.error().message(), c.message) << c.what;
    // A refused request must not carry a signature, or it could still look ready to send.
    EXPECT_FALSE(request.header.contains("Authorization")) << c.what;
  }
  // A tab is an ordinary value character.
  EXPECT_TRUE(internal::check_header_text("x-yorv-a", "a\tb"));
}

TEST(SignHeader, DebugRecordsNeverShowSecrets) {
  HttpRequest request = typical_put();
  // Customer keys, their digests and the keys for a copy source are as secret as the token, and
  // all three start with x-yorv-, so they are signed and would appear in the canonical request.
  request.header["x-yorv-server-side-encryption-customer-key"] = "c2EagyO6ZUrhjF==";
  request.header["x-yorv-server-side-encryption-customer-key-md5"] = "bWT3EA9oKKowiM==";
  request.header["x-yorv-copy-source-server-side-encryption-customer-key"] = "c3JjLWtleQ==";
  // The same secret name can come as a query parameter, here in mixed case, so redaction has to
  // cover the query line and ignore case.
  const StringMap extra_query = {{"X-Yorv-Security-Token", "querytoken"}};
  AttemptContext context = dated_context();
  context.request_query = &extra_query;
  platform::log::LogCapture capture("yorv_sdk::auth=debug");
  ASSERT_TRUE(sign_header(request, "AKTEST", "SKsecret", "tok-secret-123", test_config(), context));

  const auto records = capture.records();
  // One signing writes two records in a fixed order, the canonical request and then the string to
  // sign. The count is asserted first because the lines below index both.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].target, "yorv_sdk::auth");
  EXPECT_THAT(records[0].message, HasSubstr("canonical_request: PUT\n"));
  EXPECT_THAT(records[1].message, HasSubstr("string_to_sign: YORV4-HMAC-SHA256\n"));
  for (const auto& record : records) {
    for (const char* secret : {"tok-secret-123", "c2EagyO6ZUrhjF==", "bWT3EA9oKKowiM==",
                               "c3JjLWtleQ==", "querytoken", "SKsecret"}) {
      EXPECT_THAT(record.message, Not(HasSubstr(secret)));
    }
  }
  // The line feeds on both sides tie the match to a full line: the name stays, and the stars
  // replace the entire value.
  EXPECT_THAT(records[0].message, HasSubstr("\nx-yorv-security-token:***\n"));
  EXPECT_THAT(records[0].message,
              HasSubstr("\nx-yorv-server-side-encryption-customer-key-md5:***\n"));
  EXPECT_THAT(records[0].message, HasSubstr("X-Yorv-Security-Token=***"));
  // What is not secret stays readable.
  EXPECT_THAT(records[0].message, HasSubstr("\nx-yorv-meta-author:alice\n"));
  // The header itself still carries the real token.
  EXPECT_EQ(request.header["x-yorv-security-token"], "tok-secret-123");
}

TEST(Redaction, OnlySecretLinesAndParametersChange) {
  // The secret names appear in three places: as a query parameter, as header lines and in the list
  // of signed names. The first two carry values and are masked; the list holds names alone and
  // must come through unchanged, as must a=1 and the host line.
  const std::string canonical =
      "GET\n/k\na=1&x-yorv-security-token=t\nauthorization:a\nhost:h\nx-yorv-security-token:t\n"
      "\nauthorization;host;x-yorv-security-token\nUNSIGNED-PAYLOAD";
  EXPECT_EQ(auth::redact_canonical_request(canonical),
            "GET\n/k\na=1&x-yorv-security-token=***\nauthorization:***\nhost:h\n"
            "x-yorv-security-token:***\n\nauthorization;host;x-yorv-security-token\n"
            "UNSIGNED-PAYLOAD");
  EXPECT_TRUE(internal::is_secret_header_name("Proxy-Authorization"));
  // This name is the beginning of the customer key header names, so a match on that shared prefix
  // would wrongly hide a harmless setting.
  EXPECT_FALSE(internal::is_secret_header_name("x-yorv-server-side-encryption"));
}

}  // namespace
}  // namespace yorv_sdk
