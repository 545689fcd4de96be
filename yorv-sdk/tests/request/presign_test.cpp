// Pre-signed URLs: what goes into the URL and the returned headers, the
// unsigned form, bucket and endpoint handling, and that the signature in
// the URL is the one a verifier recomputes from the URL's own parameters.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

#include "client/test_support.h"
#include "platform/codec/encoding.h"
#include "support/records_test_support.h"
#include "yorv_sdk/client/client.h"
#include "yorv_sdk/request/presign.h"
#include "yorv_sdk/request/signing.h"

namespace yorv_sdk {
namespace {

using records_testing::test_config;

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Values stay percent-encoded so that tests can compare the exact text in the URL, such as
// "tok%201"; code that needs the plain value decodes it.
struct ParsedUrl {
  std::string address;                       // before "?"
  std::map<std::string, std::string> query;  // raw (still encoded) values
  bool has_query = false;
};

ParsedUrl parse_url(const std::string& url) {
  ParsedUrl parsed;
  const std::size_t mark = url.find('?');
  // Without a "?", mark is npos and substr returns the whole URL, so the address is already right
  // when the function returns early.
  parsed.address = url.substr(0, mark);
  if (mark == std::string::npos) return parsed;
  parsed.has_query = true;
  std::string_view rest = std::string_view(url).substr(mark + 1);
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view param = rest.substr(0, amp);
    const std::size_t equals = param.find('=');
    auto name = platform::percent_decode(param.substr(0, equals));
    EXPECT_TRUE(name.has_value());
    // The map keeps one value per name and would hide a parameter sent twice, so a repeat is
    // reported before it is stored.
    EXPECT_FALSE(parsed.query.contains(*name)) << "repeated parameter " << *name;
    parsed.query[*name] = std::string(param.substr(equals + 1));
    // The last parameter has no "&" after it. Going on would be an endless loop: npos + 1 wraps to
    // 0, and rest would never get shorter.
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return parsed;
}

Result<PreSignedURLOutput> presign(const PreSignedURLInput& input, std::string_view token = "",
                                   const ConfigHolder& config = test_config()) {
  // The secret here must stay the one verifier_signature uses, or the recomputed signatures stop
  // matching.
  return auth::pre_signed_url(config, "AKTEST", "SKsecret", token, input);
}

// Recomputes the signature as a verifier holding the secret would: from the
// URL's decoded parameters (less the signature) and the returned headers.
std::string verifier_signature(const PreSignedURLInput& input, const PreSignedURLOutput& output,
                               const std::string& region = "north-1") {
  const ParsedUrl url = parse_url(output.signed_url);
  std::optional<StringMap> query = StringMap{};
  for (const auto& [name, value] : url.query) {
    // A signature cannot cover itself, so it is left out. The other values are decoded because
    // signing started from plain text; "u%201" has to go in as "u 1" again.
    if (name != "X-Yorv-Signature") (*query)[name] = *platform::percent_decode(value);
  }
  std::string content_hash;
  // The hash comes back through the pointer and stays empty when the headers carry none, which
  // selects UNSIGNED-PAYLOAD further down.
  const auth::CanonicalHeaders headers = auth::calc_canonical_headers_for(
      output.signed_header, nullptr, input.sign_all_headers, &content_hash);
  // Checked separately because a different header list would also change the signature, and that
  // mismatch alone would not tell why.
  EXPECT_EQ(headers.signed_headers, (*query)["X-Yorv-SignedHeaders"]);
  // The time is read from the URL, not from the clock, so a second passing between signing and
  // checking does no harm. The first 8 of its 16 characters are the day.
  const std::string long_date = (*query)["X-Yorv-Date"];
  const std::string short_date = long_date.substr(0, 8);
  const std::string canonical = auth::calc_canonical_request(
      http_method_text(input.method), query, input.key, headers.canonical_headers,
      headers.signed_headers, content_hash.empty() ? "UNSIGNED-PAYLOAD" : content_hash);
  // Day, region, service and the closing word form the same scope that follows the access key in
  // X-Yorv-Credential. A wrong region changes both this text and the signing key.
  const std::string string_to_sign =
      auth::calc_string_to_sign(long_date, short_date + "/" + region + "/yorv/request", canonical);
  return *auth::calc_signature(string_to_sign, short_date, region, "SKsecret");
}

TEST(PreSignedUrl, CarriesEverySigningParameterAndAVerifiableSignature) {
  PreSignedURLInput input;
  input.method = HttpMethodType::PUT;
  input.bucket = "bkt";
  input.key = "dir/a b.txt";
  input.expires = 600;
  // Accept is there to show the default choice of headers: it is handed back to the caller but
  // does not enter the signed list.
  input.header = {{"Content-Type", "text/plain"}, {"Accept", "*/*"}};
  input.query = {{"uploadId", "u 1"}, {"x-yorv-date", "mine"}};
  auto output = presign(input, "tok 1");
  ASSERT_TRUE(output.has_value()) << output.error().message();

  const ParsedUrl url = parse_url(output->signed_url);
  // The slash in the key stays a path separator, while the blank becomes %20.
  EXPECT_EQ(url.address, "https://bkt.yorv-north-1.example.com/dir/a%20b.txt");
  EXPECT_EQ(url.query.at("X-Yorv-Algorithm"), "YORV4-HMAC-SHA256");
  EXPECT_THAT(url.query.at("X-Yorv-Credential"), StartsWith("AKTEST%2F"));
  EXPECT_THAT(url.query.at("X-Yorv-Credential"), HasSubstr("%2Fnorth-1%2Fyorv%2Frequest"));
  // The value depends on the clock, so the length alone is checked: eight digits, "T", six digits
  // and "Z" make 16.
  EXPECT_EQ(url.query.at("X-Yorv-Date").size(), 16u);
  EXPECT_EQ(url.query.at("X-Yorv-Expires"), "600");
  // %3B is the encoded ";" between the names, which are in lower case and sorted.
  EXPECT_EQ(url.query.at("X-Yorv-SignedHeaders"), "content-type%3Bhost");
  EXPECT_EQ(url.query.at("X-Yorv-Security-Token"), "tok%201");
  EXPECT_EQ(url.query.at("uploadId"), "u%201");
  // A lower-case name is another parameter: it stays beside the date.
  EXPECT_EQ(url.query.at("x-yorv-date"), "mine");
  // HMAC-SHA256 yields 32 bytes, written as 64 hex digits.
  EXPECT_EQ(url.query.at("X-Yorv-Signature").size(), 64u);
  EXPECT_EQ(url.query.at("X-Yorv-Signature"), verifier_signature(input, *output));

  // The returned names keep the caller's spelling, and Host is added although the input did not
  // set it. Whoever uses the URL has to send the signed headers with these same values, or the
  // signature will not match.
  EXPECT_EQ(output->signed_header, (StringMap{{"Accept", "*/*"},
                                              {"Content-Type", "text/plain"},
                                              {"Host", "bkt.yorv-north-1.example.com"}}));
}

TEST(PreSignedUrl, Expiry) {
  // Zero and negative values fall back on 3600. 1 and the largest 64-bit value come through
  // unchanged, so there is neither a cap nor an overflow on the way to text.
  const std::pair<std::int64_t, std::string> cases[] = {
      {0, "3600"}, {-7, "3600"}, {1, "1"}, {INT64_MAX, "9223372036854775807"}};
  for (const auto& [expires, text] : cases) {
    PreSignedURLInput input;
    input.bucket = "bkt";
    input.key = "k";
    input.expires = expires;
    auto output = presign(input);
    ASSERT_TRUE(output.has_value());
    EXPECT_EQ(parse_url(output->signed_url).query.at("X-Yorv-Expires"), text) << expires;
  }
}

TEST(PreSignedUrl, WithoutCredentialsItIsThePlainAddress) {
  PreSignedURLInput input;
  input.bucket = "bkt";
  input.key = "a b";
  input.header = {{"Accept", "*/*"}};
  input.query = {{"p", "1"}};
  input.sign_all_headers = true;
  // One empty half of the key pair is enough to turn signing off. Header, query, token and
  // sign_all_headers are set above to show that the result ignores them: no "?" and no returned
  // headers.
  for (auto [access_key, secret_key] : {std::pair{"", "sk"}, std::pair{"ak", ""}}) {
    auto output = auth::pre_signed_url(test_config(), access_key, secret_key, "tok", input);
    ASSERT_TRUE(output.has_value());
    EXPECT_EQ(output->signed_url, "https://bkt.yorv-north-1.example.com/a%20b");
    EXPECT_TRUE(output->signed_header.empty());
  }
}

TEST(PreSignedUrl, BucketAndDomain) {
  struct Case {
    const char* what;
    std::string bucket;
    // nullopt leaves the decision to the configuration. A set value wins, even false over a
    // configured true.
    std::optional<bool> input_custom;
    bool config_custom;
    std::string alternative_endpoint;
    std::string address;
    std::string host;
  };
  // With a custom domain the bucket is not part of the address, which is why "Not_A_Bucket" passes
  // there. An alternative endpoint replaces scheme, host and port and loses its trailing slash,
  // and an international host name is turned into its lower-case "xn--" form.
  const Case cases[] = {
      {"spaces trimmed", "  bkt\t", std::nullopt, false, "",
       "https://bkt.yorv-north-1.example.com/k", "bkt.yorv-north-1.example.com"},
      {"custom domain from input accepts any name", "Not_A_Bucket", true, false, "",
       "https://yorv-north-1.example.com/k", "yorv-north-1.example.com"},
      {"custom domain from configuration", "Not_A_Bucket", std::nullopt, true, "",
       "https://yorv-north-1.example.com/k", "yorv-north-1.example.com"},
      {"input overrides configuration", "bkt", false, true, "",
       "https://bkt.yorv-north-1.example.com/k", "bkt.yorv-north-1.example.com"},
      {"alternative endpoint", "bkt", std::nullopt, false, "http://other.example.org:8080/",
       "http://bkt.other.example.org:8080/k", "bkt.other.example.org:8080"},
      {"international alternative endpoint", "bkt", std::nullopt, false,
       "https://B\u00DC" "cher.example", "https://bkt.xn--bcher-kva.example/k",
       "bkt.xn--bcher-kva.example"},
  };
  for (const Case& c : cases) {
    ConfigHolder config = test_config();
    config.is_custom_domain = c.config_custom;
    PreSignedURLInput input;
    input.bucket = c.bucket;
    input.key = "k";
    input.is_custom_domain = c.input_custom;
    input.alternative_endpoint = c.alternative_endpoint;
    auto output = presign(input, "", config);
    ASSERT_TRUE(output.has_value()) << c.what << ": " << output.error().message();
    EXPECT_EQ(parse_url(output->signed_url).address, c.address) << c.what;
    // Host has to match the address including a port such as 8080, since it is one of the signed
    // headers.
    EXPECT_EQ(output->signed_header.at("Host"), c.host) << c.what;
  }
}

TEST(PreSignedUrl, RefusedBucketOrEndpoint) {
  PreSignedURLInput input;
  // The key is left empty throughout this test. Pre-signing accepts that, unlike
  // check_bucket_and_key, so the errors seen here are about the bucket or the endpoint.
  input.bucket = "-bkt";
  EXPECT_EQ(presign(input).error().message(),
            "invalid bucket name, the bucket name can be neither starting with '-' nor ending "
            "with '-'");
  // Blanks are trimmed first, so this name has length 0 and fails on length rather than on its
  // characters.
  input.bucket = "  ";
  EXPECT_EQ(presign(input).error().message(), "invalid bucket name, the length must be [3, 63]");
  input.bucket = "bkt";
  // Nothing is left as a host once the blanks and the slash are taken away.
  input.alternative_endpoint = "  /";
  EXPECT_EQ(presign(input).error().message(), "invalid endpoint");
}

TEST(PreSignedUrl, ABucketIsNotPutInFrontOfAnIpAddress) {
  ConfigHolder ip_config = test_config();
  // Filling the configuration through check makes the IP address arrive as it would from a user's
  // endpoint, with the port kept for the domain text expected below.
  ASSERT_TRUE(ip_config.check("http://10.0.0.1:9000", "north-1").has_value());
  struct Case {
    const char* what;
    // A temporary bound here lives as long as the array, because the array is an aggregate
    // initialised with braces. The same list in a std::vector would leave the reference dangling.
    const ConfigHolder& config;
    std::optional<bool> input_custom;
    std::string alternative_endpoint;
    std::string refused_domain;  // empty: signed, with the address below
    std::string address;
  };
  // "bkt.10.0.0.1" would not be a usable host, so the first two rows are refused, the bracketed
  // IPv6 form included. The custom domain row is signed because no bucket is put in front, and the
  // last one because the alternative host name replaces the configured IP address.
  const Case cases[] = {
      {"configured endpoint", ip_config, std::nullopt, "", "10.0.0.1:9000", ""},
      {"alternative endpoint", test_config(), std::nullopt, "https://[::1]:8443", "[::1]:8443",
       ""},
      {"custom domain", ip_config, true, "", "", "http://10.0.0.1:9000/k"},
      {"alternative endpoint with a host name", ip_config, std::nullopt,
       "http://store.example.org:9000", "", "http://bkt.store.example.org:9000/k"},
  };
  for (const Case& c : cases) {
    PreSignedURLInput input;
    input.bucket = "bkt";
    input.key = "k";
    input.is_custom_domain = c.input_custom;
    input.alternative_endpoint = c.alternative_endpoint;
    auto output = presign(input, "", c.config);
    if (c.refused_domain.empty()) {
      ASSERT_TRUE(output.has_value()) << c.what << ": " << output.error().message();
      EXPECT_EQ(parse_url(output->signed_url).address, c.address) << c.what;
      continue;
    }
    ASSERT_FALSE(output.has_value()) << c.what << ": " << output->signed_url;
    EXPECT_EQ(output.error().message(),
              "invalid endpoint for bucket requests: the host of " + c.refused_domain +
                  " is an IP address, and the bucket cannot be put in front of it")
        << c.what;
  }
}

TEST(PreSignedUrl, SignedHeadersAndPayloadHash) {
  struct Case {
    StringMap header;
    bool sign_all;
    std::string signed_headers;
  };
  // By default host and the x-yorv- headers are signed, and Accept joins them when sign_all is
  // set. A Host from the caller is replaced by the real one. An empty content hash is still signed
  // as a header, but the payload part then falls back on UNSIGNED-PAYLOAD.
  const Case cases[] = {
      {{{"Accept", "x"}}, false, "host"},
      {{{"Accept", "x"}}, true, "accept%3Bhost"},
      {{{"Host", "ignored.example"}, {"x-yorv-acl", "private"}}, false, "host%3Bx-yorv-acl"},
      {{{"x-yorv-content-sha256", "abc"}}, false, "host%3Bx-yorv-content-sha256"},
      {{{"x-yorv-content-sha256", ""}}, false, "host%3Bx-yorv-content-sha256"},
  };
  for (const Case& c : cases) {
    PreSignedURLInput input;
    input.bucket = "bkt";
    input.key = "k";
    input.header = c.header;
    input.sign_all_headers = c.sign_all;
    auto output = presign(input);
    ASSERT_TRUE(output.has_value());
    const ParsedUrl url = parse_url(output->signed_url);
    EXPECT_EQ(url.query.at("X-Yorv-SignedHeaders"), c.signed_headers);
    EXPECT_EQ(url.query.at("X-Yorv-Signature"), verifier_signature(input, *output));
    EXPECT_EQ(output->signed_header.at("Host"), "bkt.yorv-north-1.example.com");
  }

  // The content hash takes the place of UNSIGNED-PAYLOAD: the same input
  // with another hash signs differently.
  PreSignedURLInput a;
  a.bucket = "bkt";
  a.header = {{"x-yorv-content-sha256", "abc"}};
  PreSignedURLInput b = a;
  b.header = {{"x-yorv-content-sha256", "abd"}};
  const auto url_a = parse_url(presign(a)->signed_url);
  const auto url_b = parse_url(presign(b)->signed_url);
  // Each call reads the clock, and a different date alone changes the signature. The comparison
  // says something about the hash only when both dates are equal.
  if (url_a.query.at("X-Yorv-Date") == url_b.query.at("X-Yorv-Date")) {
    EXPECT_NE(url_a.query.at("X-Yorv-Signature"), url_b.query.at("X-Yorv-Signature"));
  }
}

TEST(PreSignedUrl, ReservedNamesAreReplacedAndEmptyTokenLeftOut) {
  PreSignedURLInput input;
  input.bucket = "bkt";
  // These names match the reserved ones exactly, so the signer's own values must win. parse_url
  // would also report the parameter if both copies were sent.
  input.query = {{"X-Yorv-Date", "19990101T000000Z"}, {"X-Yorv-Expires", "5"}};
  input.expires = 9;
  auto output = presign(input);
  ASSERT_TRUE(output.has_value());
  const ParsedUrl url = parse_url(output->signed_url);
  EXPECT_NE(url.query.at("X-Yorv-Date"), "19990101T000000Z");
  EXPECT_EQ(url.query.at("X-Yorv-Expires"), "9");
  EXPECT_FALSE(url.query.contains("X-Yorv-Security-Token"));
  // Searching the raw text also finds a token parameter written under another prefix, which the
  // lookup by name would miss.
  EXPECT_THAT(output->signed_url, Not(HasSubstr("Security-Token")));
}

TEST(PreSignedUrl, EmptyKeyGivesNoPath) {
  PreSignedURLInput input;
  input.bucket = "bkt";
  input.method = HttpMethodType::HEAD;
  auto output = presign(input);
  ASSERT_TRUE(output.has_value());
  // With an empty key there is no slash between host and "?". The verifier is given the same empty
  // key, and the signatures must still agree.
  EXPECT_THAT(output->signed_url, StartsWith("https://bkt.yorv-north-1.example.com?X-Yorv-"));
  EXPECT_EQ(parse_url(output->signed_url).query.at("X-Yorv-Signature"),
            verifier_signature(input, *output));
}

// A provider whose every answer is a failure.
class FailingProvider : public CredentialsProvider {
 public:
  // Fails without waiting for anything, and ignores its argument, so the outcome does not depend
  // on the time passed in.
  asio::awaitable<platform::Result<CommonCredentials>> credentials(std::int64_t) override {
    co_return platform::make_error(platform::Errc::unavailable, "no credentials today");
  }
};

// Builds a client on a runtime of its own and shuts it down on that runtime after each test.
// Members are destroyed in reverse order, so client_, declared last, goes before the runtime_ it
// was built on.
class ClientPreSignedUrlTest : public ::testing::Test {
 protected:
  void SetUp() override { runtime_ = testing::make_test_runtime(); }
  void TearDown() override {
    // client_ is null when build() was not called or failed, and then there is nothing to shut
    // down.
    if (client_) (void)runtime_->block_on(client_->shutdown());
  }

  void build(std::shared_ptr<CredentialsProvider> provider) {
    YorvClientBuilder builder;
    // Pre-signing only computes a URL, so no server has to listen on this port.
    builder.region("test-region").endpoint("http://localhost:9");
    builder.runtime(std::make_shared<PlatformAsyncRuntime>(runtime_));
    builder.ak("AKTEST").sk("SKsecret").security_token("tok");
    builder.config().dns_cache_time = 0;
    // The static keys are already set at this point, and the provider has to take precedence over
    // them; otherwise the failing one would go unnoticed and the URL would be signed.
    if (provider) builder.credentials_provider(std::move(provider));
    auto built = std::move(builder).build();
    ASSERT_TRUE(built.has_value()) << built.error().message();
    client_ = std::move(*built);
  }

  std::shared_ptr<platform::Runtime> runtime_;
  std::shared_ptr<YorvClientImpl> client_;
};

TEST_F(ClientPreSignedUrlTest, SignsWithTheClientsCredentialsAndConfiguration) {
  build(nullptr);
  PreSignedURLInput input;
  input.bucket = "bkt";
  input.key = "k";
  auto output = runtime_->block_on(pre_signed_url(*client_, input));
  // Two results are nested: the outer one says whether block_on ran the coroutine to its end, the
  // inner one is the answer of pre_signed_url.
  ASSERT_TRUE(output.has_value());
  ASSERT_TRUE(output->has_value()) << (*output).error().message();
  const PreSignedURLOutput& signed_url = **output;
  const ParsedUrl url = parse_url(signed_url.signed_url);
  EXPECT_EQ(url.address, "http://bkt.localhost:9/k");
  EXPECT_EQ(url.query.at("X-Yorv-Security-Token"), "tok");
  EXPECT_THAT(url.query.at("X-Yorv-Credential"), HasSubstr("%2Ftest-region%2F"));
  // The region is passed on because the helper assumes north-1, while this client signs for
  // test-region.
  EXPECT_EQ(url.query.at("X-Yorv-Signature"), verifier_signature(input, signed_url, "test-region"));
}

TEST_F(ClientPreSignedUrlTest, CredentialsErrorIsReturnedUnchanged) {
  build(std::make_shared<FailingProvider>());
  PreSignedURLInput input;
  input.bucket = "bkt";
  auto output = runtime_->block_on(pre_signed_url(*client_, input));
  ASSERT_TRUE(output.has_value());
  ASSERT_FALSE(output->has_value());
  const YorvError& error = (*output).error();
  // The provider's own text is not merged into the message. It stays in the source, where callers
  // can read it.
  EXPECT_EQ(error.message(), "load credentials error");
  ASSERT_NE(error.source(), nullptr);
  EXPECT_EQ(error.source()->text, "no credentials today");
}

}  // namespace
}  // namespace yorv_sdk
