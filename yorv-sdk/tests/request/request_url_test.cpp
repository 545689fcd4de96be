/*
 * Checks how get_request_url joins scheme, domain, bucket, key and query into one string, and
 * which text http_method_text gives for a method. Two small builders supply the configuration and
 * the request, and a table compares whole URLs. A separate test covers a query of several
 * parameters without fixing their order. No client or network is involved, so a failure points at
 * the string building itself.
 */
#include "yorv_sdk/request/request_url.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

namespace yorv_sdk {
namespace {

ConfigHolder config_for(std::string scheme, std::string domain, bool custom_domain = false) {
  ConfigHolder config;
  config.scheme = std::move(scheme);
  config.domain = std::move(domain);
  config.is_custom_domain = custom_domain;
  return config;
}

// A query left out is nullopt, which is not the same value as an empty map; the table below has
// rows for both, and neither may yield a question mark.
HttpRequest request_for(std::string bucket, std::string key,
                        std::optional<StringMap> query = std::nullopt) {
  HttpRequest request;
  request.operation = "GetObject";
  request.bucket = std::move(bucket);
  request.key = std::move(key);
  request.query = std::move(query);
  return request;
}

TEST(GetRequestUrlTest, Forms) {
  const ConfigHolder plain = config_for("https://", "yorv-north-1.yorvstorage.com");
  const ConfigHolder with_port = config_for("http://", "localhost:8080");
  const ConfigHolder custom = config_for("https://", "cdn.example.com", true);
  struct Case {
    std::string_view name;
    // A reference, so the configurations above must outlive the table.
    const ConfigHolder& config;
    HttpRequest request;
    std::string expected;
  };
  // Keys and query names arrive raw and are encoded, while query values arrive encoded: "a#b&c=d"
  // becomes "a%23b%26c%3Dd", but the value "a%20b" must not turn into "a%2520b". The row with two
  // parameters compares the whole string and so also fixes their order.
  const Case cases[] = {
      {"bucket becomes the first label; key encoded keeping slashes", plain,
       request_for("b", "a b/c.txt"), "https://b.yorv-north-1.yorvstorage.com/a%20b/c.txt"},
      {"reserved characters and tilde", with_port, request_for("b", "dir/x+y~z"),
       "http://b.localhost:8080/dir/x%2By~z"},
      {"non-ASCII key byte by byte", with_port, request_for("b", "\xe4\xb8\xad"),
       "http://b.localhost:8080/%E4%B8%AD"},
      {"bucket request ends in the query, no slash", plain,
       request_for("b", "", StringMap{{"list-type", "2"}}),
       "https://b.yorv-north-1.yorvstorage.com?list-type=2"},
      {"service request", plain, request_for("", ""), "https://yorv-north-1.yorvstorage.com"},
      {"empty query map adds no question mark", with_port, request_for("b", "k", StringMap{}),
       "http://b.localhost:8080/k"},
      {"custom domain carries no bucket label", custom, request_for("My_Bucket", "k"),
       "https://cdn.example.com/k"},
      {"query values already encoded by signing stay as they are", with_port,
       request_for("b", "k", StringMap{{"versionId", "a%20b"}}),
       "http://b.localhost:8080/k?versionId=a%20b"},
      {"query names are encoded, so delimiters in them cut nothing short", with_port,
       request_for("b", "k", StringMap{{"a#b&c=d", "1"}, {"versionId", "v"}}),
       "http://b.localhost:8080/k?a%23b%26c%3Dd=1&versionId=v"},
      {"key keeps dot segments", with_port, request_for("b", "a/../b"),
       "http://b.localhost:8080/a/../b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(get_request_url(c.request, c.config), c.expected);
  }
}

TEST(GetRequestUrlTest, EveryParameterAppearsOnceJoinedByAmpersands) {
  const ConfigHolder config = config_for("http://", "localhost:9000");
  HttpRequest request =
      request_for("b", "", StringMap{{"uploads", ""}, {"prefix", "p%2F"}, {"max-keys", "5"}});
  const std::string url = get_request_url(request, config);
  const std::string base = "http://b.localhost:9000?";
  // Stops the test when the URL is shorter than the prefix, where the substr below would throw.
  ASSERT_EQ(url.substr(0, base.size()), base);
  std::string query = url.substr(base.size());
  // Each pair is searched for by itself, so any order passes. A parameter with an empty value
  // still gets its equals sign, as in "uploads=".
  for (std::string_view pair : {"uploads=", "prefix=p%2F", "max-keys=5"}) {
    EXPECT_NE(query.find(pair), std::string::npos) << query;
  }
  // Three parameters need two separators; a leading, trailing or doubled ampersand would raise the
  // count.
  EXPECT_EQ(std::count(query.begin(), query.end(), '&'), 2);
}

// EXPECT_STREQ compares the characters; EXPECT_EQ on two C strings would compare their addresses.
TEST(HttpMethodTextTest, WireNames) {
  EXPECT_STREQ(http_method_text(HttpMethodType::GET), "GET");
  EXPECT_STREQ(http_method_text(HttpMethodType::PUT), "PUT");
  EXPECT_STREQ(http_method_text(HttpMethodType::POST), "POST");
  EXPECT_STREQ(http_method_text(HttpMethodType::DELETE), "DELETE");
  EXPECT_STREQ(http_method_text(HttpMethodType::HEAD), "HEAD");
}

}  // namespace
}  // namespace yorv_sdk
