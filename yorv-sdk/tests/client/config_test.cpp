/*
 * Drives ConfigHolder from endpoint and region texts to the hosts, endpoints and user agent built
 * out of them. check() splits and normalises an endpoint and stores scheme, domain, port and
 * region; check_control() and the host builders then read that stored state, so the tests call
 * check() first. Most tests are tables whose rows run against a new holder, with SCOPED_TRACE
 * naming the row that failed. Refusals are checked by exact message text, which makes those texts
 * part of what callers may rely on. The bucket rule for IP hosts is tested apart from the holder,
 * through a free function.
 */
#include "yorv_sdk/client/config.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/text/url.h"
#include "yorv_sdk/request/constants.h"

namespace yorv_sdk {
namespace {

// A region name that no endpoint table knows: tests may use any port.
constexpr const char* kTestRegion = "test-region-1";

// Streamed into failed assertions. The success branch matters because a result that holds no error
// has no message to read, and some callers pass one that may have succeeded.
std::string error_message(const Result<void>& result) {
  return result ? std::string("<success>") : result.error().message();
}

// A port that is the scheme's default is dropped from both port and domain, and another one is
// kept in both. So 443 vanishes under https, yet stays as "example.test:443" with port 443 under
// http.
TEST(ConfigCheckTest, AcceptedEndpointsAreSplitIntoSchemeDomainAndPort) {
  struct Case {
    std::string endpoint;
    std::string region;
    std::string scheme;
    std::string domain;
    std::optional<std::uint16_t> port;
    std::string stored_region;
  };
  const std::string north1_default(*constant::REGION_ENDPOINTS().get("north-1"));
  const std::string north1_host = north1_default.substr(std::string("https://").size());
  const std::vector<Case> cases = {
      {"  Example.TEST//  ", kTestRegion, "https://", "example.test", std::nullopt, kTestRegion},
      {"http://example.test:8080", kTestRegion, "http://", "example.test:8080", 8080, kTestRegion},
      {"https://example.test:443", kTestRegion, "https://", "example.test", std::nullopt,
       kTestRegion},
      {"http://example.test:443", kTestRegion, "http://", "example.test:443", 443, kTestRegion},
      {"http://localhost:9000", kTestRegion, "http://", "localhost:9000", 9000, kTestRegion},
      {"HTTP://10.0.0.1:80/", kTestRegion, "http://", "10.0.0.1", std::nullopt, kTestRegion},
      {"https://[::1]:8443", kTestRegion, "https://", "[::1]:8443", 8443, kTestRegion},
      // User information and path are ignored.
      {"https://user:pw@example.test/some/path?q#f", kTestRegion, "https://", "example.test",
       std::nullopt, kTestRegion},
      // The region's default endpoint, the region trimmed with its case kept.
      {"", " north-1\t", "https://", north1_host, std::nullopt, "north-1"},
      {"", "\u3000north-1\u00a0", "https://", north1_host, std::nullopt, "north-1"},
      // International host names in their ASCII form.
      {"https://B\u00DC" "cher.example:8443", kTestRegion, "https://", "xn--bcher-kva.example:8443",
       8443, kTestRegion},
      {"\u4F8B\u3048.\u30C6\u30B9\u30C8", kTestRegion, "https://", "xn--r8jz45g.xn--zckzah",
       std::nullopt, kTestRegion},
      // Lower-cased as Unicode text before parsing: a word-final capital sigma
      // becomes the final small sigma (not the plain one the host mapping
      // would give), and the Kelvin sign the letter k.
      {"https://example.\u0391\u03A3", kTestRegion, "https://", "example.xn--mxa8a",
       std::nullopt, kTestRegion},
      {"https://\u0391\u03A3.test", kTestRegion, "https://", "xn--mxa0b.test", std::nullopt,
       kTestRegion},
      {"https://\u212Aelvin.test", kTestRegion, "https://", "kelvin.test", std::nullopt,
       kTestRegion},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint + " in " + c.region);
    // A new holder per row keeps values stored by an earlier row from satisfying this one.
    ConfigHolder config;
    auto result = config.check(c.endpoint, c.region);
    // ASSERT rather than EXPECT: after a refusal the fields below would still hold their defaults,
    // and comparing them would only add noise.
    ASSERT_TRUE(result.has_value()) << error_message(result);
    EXPECT_EQ(config.scheme, c.scheme);
    EXPECT_EQ(config.domain, c.domain);
    // Compares optionals, so a port that was dropped as the default (nullopt) differs from a
    // stored number.
    EXPECT_EQ(config.port, c.port);
    EXPECT_EQ(config.region, c.stored_region);
  }
}

// A refused check() must leave the holder as it was, so that a caller can go on using the previous
// settings after a bad endpoint.
TEST(ConfigCheckTest, RefusalsCarryTheirMessagesAndChangeNothing) {
  struct Case {
    std::string endpoint;
    std::string region;
    std::string message;
  };
  // The region is trimmed before it is tested for emptiness, so three blanks count as none. In the
  // parse rows, 99999 lies above the highest port 65535, "xn--a" is not a valid encoded label, and
  // U+200D is an invisible joiner that is not allowed between these letters. The last S3 row names
  // port 443, the https default, and is refused just like the bare host.
  const std::vector<Case> cases = {
      {"example.test", "   ", "no region specified"},
      {"example.test", "", "no region specified"},
      // The lookup keeps the region's case.
      {"", "NORTH-1", "no endpoint specified"},
      {"", "north-2", "no endpoint specified"},
      {"  ", kTestRegion, "no endpoint specified"},
      {"///", kTestRegion, "invalid endpoint"},
      {"exa mple.test", kTestRegion, "parse domain error"},
      {"http://example.test:99999", kTestRegion, "parse domain error"},
      {"https://xn--a.example", kTestRegion, "parse domain error"},
      {"https://a\u200Db.example", kTestRegion, "parse domain error"},
      {"yorv-s3.north-1.yorvstorage.com", kTestRegion,
       "invalid endpoint, please use YORV endpoint rather than S3 endpoint"},
      {" HTTPS://YORV-S3.NORTH-1.YORVSTORAGE.COM/ ", kTestRegion,
       "invalid endpoint, please use YORV endpoint rather than S3 endpoint"},
      {"https://s3.yorv-east-1.yorvstorage.com:443", kTestRegion,
       "invalid endpoint, please use YORV endpoint rather than S3 endpoint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint + " in " + c.region);
    ConfigHolder config;
    // Copied before the call, so the comparison holds whatever defaults a new holder starts with.
    const ConfigHolder before = config;
    auto result = config.check(c.endpoint, c.region);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.message);
    // A refused setting is reported as a client error; no request has been made at this point.
    EXPECT_TRUE(result.error().is_client_error());
    EXPECT_EQ(config.region, before.region);
    EXPECT_EQ(config.scheme, before.scheme);
    EXPECT_EQ(config.domain, before.domain);
    EXPECT_EQ(config.port, before.port);
  }
}

// Marks the limit of the S3 refusal: 8443 is not the https default, so it stays in the domain, and
// the text "host:8443" is no longer the bare S3 host name.
TEST(ConfigCheckTest, AnS3HostWithAnotherPortIsNotRefused) {
  ConfigHolder config;
  auto result = config.check("https://yorv-s3.north-1.yorvstorage.com:8443", kTestRegion);
  ASSERT_TRUE(result.has_value()) << error_message(result);
  EXPECT_EQ(config.domain, "yorv-s3.north-1.yorvstorage.com:8443");
}

// The message is the same for different parse failures; what went wrong is found in the error's
// source, which keeps the parser's own code and text.
TEST(ConfigCheckTest, ParseFailuresCarryTheParsersErrorKind) {
  ConfigHolder config;
  // 99999 does not fit the 16 bits of a port, so the parser itself refuses the URL.
  auto parsed = config.parse_domain("http://example.test:99999");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().message(), "parse domain error");
  const GenericError* cause = parsed.error().source();
  // Must stop the test here, since the next lines read through the pointer.
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(cause->kind, GenericErrorKind::UrlParseError);
  EXPECT_EQ(cause->parser_code, static_cast<int>(platform::UrlErrc::invalid_port));
  EXPECT_FALSE(cause->text.empty());

  // A mailto URL is well formed but has no host part. The parser therefore succeeds, the refusal
  // comes after it, and there is no source to report.
  auto no_host = config.parse_domain("mailto:someone@example.test");
  ASSERT_FALSE(no_host.has_value());
  EXPECT_EQ(no_host.error().message(), "no host error");
  EXPECT_EQ(no_host.error().source(), nullptr);
}

// parse_domain() returns its parts instead of storing them, and its scheme name lacks the "://"
// that check() puts into config.scheme.
TEST(ConfigCheckTest, ParseDomainKeepsHostPortAndSchemeName) {
  struct Case {
    std::string url;
    std::string domain;
    std::string scheme_name;
    std::optional<std::uint16_t> port;
  };
  // The domain is rebuilt from the parsed host, not cut out of the text: "[0:0::1]:9" becomes
  // "[::1]:9", with the address in its shortest form and the port kept because 9 is not the https
  // default.
  const std::vector<Case> cases = {
      {"https://Example.Test:443/x", "example.test", "https", std::nullopt},
      {"http://example.test:8080", "example.test:8080", "http", 8080},
      {"http://127.0.0.1", "127.0.0.1", "http", std::nullopt},
      {"https://[0:0::1]:9", "[::1]:9", "https", 9},
  };
  // One holder serves the whole table, so a row's outcome must not depend on the calls before it.
  ConfigHolder config;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto parsed = config.parse_domain(c.url);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->domain, c.domain);
    EXPECT_EQ(parsed->scheme_name, c.scheme_name);
    EXPECT_EQ(parsed->port, c.port);
  }
}

// Ports are compared after defaults are dropped, so two endpoints without a stored port match. The
// schemes and hosts may differ.
TEST(ConfigCheckTest, ControlEndpointMustNameTheSamePort) {
  struct Case {
    std::string region;
    std::string endpoint;
    std::string control_endpoint;
    std::string message;  // empty: accepted
  };
  const std::string mismatch = "mismatched port between control endpoint and endpoint";
  // An empty control endpoint selects the region's default. For north-1 that default has no port:
  // an endpoint on 8080 mismatches, while https with 443 has its port dropped and is accepted. The
  // comparison works in both directions, since a port on either side alone is a mismatch too.
  const std::vector<Case> cases = {
      // The region's default control endpoint names no port.
      {"north-1", "", "", ""},
      {"north-1", "http://example.test:8080", "", mismatch},
      {"north-1", "https://example.test:443", "", ""},
      // A region without a control endpoint has nothing to compare.
      {kTestRegion, "http://localhost:8080", "", ""},
      {kTestRegion, "http://localhost:8080", " HTTP://Control.Test:8080/ ", ""},
      {kTestRegion, "http://localhost:8080", "http://control.test:8081", mismatch},
      {kTestRegion, "http://localhost:8080", "http://control.test", mismatch},
      {kTestRegion, "http://localhost", "http://control.test:8080", mismatch},
      {kTestRegion, "http://localhost", "///", "invalid endpoint"},
      {kTestRegion, "http://localhost", "http://a b", "parse domain error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.region + " " + c.endpoint + " / " + c.control_endpoint);
    ConfigHolder config;
    // Has to come first: check_control() takes the region and the port to compare with from what
    // check() stored.
    ASSERT_TRUE(config.check(c.endpoint, c.region).has_value());
    const ConfigHolder before = config;
    auto result = config.check_control(c.control_endpoint);
    // Success is turned into an empty text, so accepted and refused rows share this one
    // comparison.
    EXPECT_EQ(result ? std::string() : result.error().message(), c.message);
    // The control endpoint is only compared. Neither success nor refusal may replace the data
    // endpoint's domain or port.
    EXPECT_EQ(config.domain, before.domain);
    EXPECT_EQ(config.port, before.port);
  }
}

TEST(ConfigCheckTest, ControlCheckWithoutRegionFails) {
  ConfigHolder config;
  // Cleared explicitly, so that the test does not depend on the region a new holder starts with.
  // Even a well-formed control endpoint is refused without a region.
  config.region.clear();
  auto result = config.check_control("https://control.test");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "no region specified");
}

// The slash stands in front of a blank, so it is not the last character when trailing slashes are
// stripped. The domain must come out without it all the same.
TEST(ConfigCheckTest, SplitEndpointStripsSlashesBeforeTrimming) {
  ConfigHolder config;
  auto split = config.split_endpoint("https://a.test/ ");
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(split->domain, "a.test");
}

// The part after " -- " appears once a product, client, version or non-empty pair map is set;
// parts left empty are then written as "undefined".
TEST(UserAgentTest, ShortAndLongForms) {
  // The version and platform are written out literally, so this line has to change along with
  // either of them.
  const std::string prefix = std::string(kUserAgentProduct) + "/2.0.0 (linux/x86_64)";
  struct Case {
    std::string name;
    std::string product, client, version;
    // Optional because an absent map and an empty one differ once a part is set: the empty map
    // still prints "()", the absent one prints nothing.
    std::optional<std::map<std::string, std::string>> pairs;
    std::string expected;
  };
  // Pairs are written as key/value joined by ";", in the map's byte order. That puts "B" (0x42)
  // before "a" (0x61) and gives "(B/0;a/1;b/2)".
  const std::vector<Case> cases = {
      {"nothing set", "", "", "", std::nullopt, prefix},
      {"empty pair map counts as nothing", "", "", "", std::map<std::string, std::string>{},
       prefix},
      {"version only", "", "", "3.1", std::nullopt, prefix + " -- undefined/undefined/3.1"},
      {"all parts and one pair", "yorv", "nativeclient", "1.0.0",
       std::map<std::string, std::string>{{"acme", "2.0"}},
       prefix + " -- yorv/nativeclient/1.0.0(acme/2.0)"},
      {"pair without parts", "", "", "", std::map<std::string, std::string>{{"k", "v"}},
       prefix + " -- undefined/undefined/undefined(k/v)"},
      {"part with an empty present map", "p", "", "", std::map<std::string, std::string>{},
       prefix + " -- p/undefined/undefined()"},
      {"pairs sorted by key bytes", "p", "c", "v",
       std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}, {"B", "0"}},
       prefix + " -- p/c/v(B/0;a/1;b/2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigHolder config;
    config.user_agent_product = c.product;
    config.user_agent_client = c.client;
    config.user_agent_version = c.version;
    config.user_agent_pairs = c.pairs;
    // user_agent is not derived from the other fields until this call, so it has to follow the
    // assignments.
    config.gen_user_agent();
    EXPECT_EQ(config.user_agent, c.expected);
  }
}

TEST(HostAndEndpointTest, HostsAndEndpointsFromBucketKeyAndDomain) {
  ConfigHolder config;
  // Fills the scheme and domain that the builders below fall back to when they are given empty
  // ones.
  ASSERT_TRUE(config.check("https://example.test", kTestRegion).has_value());

  EXPECT_EQ(config.get_host("b1"), "b1.example.test");
  // Without a bucket there must be no leading dot either.
  EXPECT_EQ(config.get_host(""), "example.test");
  EXPECT_EQ(config.get_host_with_domain("b1", "other.test:81", false), "b1.other.test:81");
  // Two rules at once: the empty domain falls back to the configured one, and the custom-domain
  // flag leaves the bucket out.
  EXPECT_EQ(config.get_host_with_domain("b1", "", true), "example.test");

  struct Case {
    std::string bucket, key, scheme, domain;
    bool with_key;
    bool custom_domain;
    std::string expected;
  };
  // Keys are percent-encoded byte by byte with "/" kept as the separator: "a b/c" becomes
  // "a%20b/c", and the three UTF-8 bytes e4 b8 ad become "%E4%B8%AD". Encoding "?" and "#" keeps
  // them from starting a query or fragment. An empty key adds no slash.
  const std::vector<Case> cases = {
      {"b1", "a b/c", "", "", true, false, "https://b1.example.test/a%20b/c"},
      {"b1", "", "", "", true, false, "https://b1.example.test"},
      {"", "k", "", "", true, false, "https://example.test/k"},
      {"b1", "k", "", "", false, false, "https://b1.example.test"},
      {"b1", "k", "", "", true, true, "https://example.test/k"},
      {"b1", "x/y?z#", "http://", "alt.test:8080", true, false,
       "http://b1.alt.test:8080/x/y%3Fz%23"},
      {"b1", "\xe4\xb8\xad", "", "", true, false, "https://b1.example.test/%E4%B8%AD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(config.get_endpoint_with_domain(c.bucket, c.key, c.scheme, c.domain, c.with_key,
                                              c.custom_domain),
              c.expected);
  }
  EXPECT_EQ(config.get_endpoint("b1", "a b/c"), "https://b1.example.test/a%20b/c");

  // The short forms read this field, while the forms with a domain take the flag as an argument.
  config.is_custom_domain = true;
  EXPECT_EQ(config.get_host("b1"), "example.test");
  EXPECT_EQ(config.get_endpoint("b1", "k"), "https://example.test/k");
}

TEST(HostAndEndpointTest, CheckKnowsWhetherTheEndpointsHostIsAnIpAddress) {
  struct Case {
    std::string endpoint;
    std::string domain;
    bool ip_address;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:9000", "127.0.0.1:9000", true},
      {"http://10.0.0.1:80/", "10.0.0.1", true},
      {"http://[::1]:9000", "[::1]:9000", true},
      {"https://[::ffff:127.0.0.1]", "[::ffff:7f00:1]", true},
      // Other IPv4 spellings are addresses as well, whatever they look like.
      {"http://0x7f.1:9000", "127.0.0.1:9000", true},
      {"http://2130706433", "127.0.0.1", true},
      {"http://127.0.0.1.:9000", "127.0.0.1:9000", true},
      {"localhost:9000", "localhost:9000", false},
      {"http://localhost.:9000", "localhost.:9000", false},
      {"http://1.2.3.4.example", "1.2.3.4.example", false},
      {"http://127-0-0-1.example:9000", "127-0-0-1.example:9000", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    ConfigHolder config;
    auto result = config.check(c.endpoint, kTestRegion);
    ASSERT_TRUE(result.has_value()) << error_message(result);
    EXPECT_EQ(config.domain, c.domain);
    EXPECT_EQ(config.domain_is_ip_address, c.ip_address);
    // split_endpoint() must report the same answer that check() stored.
    auto split = config.split_endpoint(c.endpoint);
    ASSERT_TRUE(split.has_value());
    EXPECT_EQ(split->host_is_ip_address, c.ip_address);
  }
  // A later check with a host name clears what an earlier one set.
  ConfigHolder config;
  ASSERT_TRUE(config.check("http://127.0.0.1:9000", kTestRegion).has_value());
  ASSERT_TRUE(config.check("http://localhost:9000", kTestRegion).has_value());
  EXPECT_FALSE(config.domain_is_ip_address);
}

// A host name like "bkt.127.0.0.1" would not lead to the address, so such a request is refused
// with a message naming the cause.
TEST(HostAndEndpointTest, ABucketIsNeverPutInFrontOfAnIpAddress) {
  struct Case {
    std::string bucket;
    std::string domain;
    bool ip_address;
    bool custom_domain;
    bool refused;
  };
  // The function goes by the flag it is handed, next to a domain that may include a port. A
  // refusal takes a bucket, an address and no custom domain together.
  const std::vector<Case> cases = {
      {"bkt", "127.0.0.1:9000", true, false, true},
      {"bkt", "[::1]", true, false, true},
      // Nothing goes in front: no bucket, or the domain is the bucket's own.
      {"", "127.0.0.1:9000", true, false, false},
      {"bkt", "127.0.0.1:9000", true, true, false},
      {"bkt", "example.test:9000", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bucket + " at " + c.domain);
    auto checked = check_bucket_in_host(c.bucket, c.domain, c.ip_address, c.custom_domain);
    if (!c.refused) {
      EXPECT_TRUE(checked.has_value()) << error_message(checked);
      // An accepted row has no error for the checks below to read.
      continue;
    }
    ASSERT_FALSE(checked.has_value());
    // The domain is quoted as configured, port included, so the user can recognise the setting to
    // change.
    EXPECT_EQ(checked.error().message(),
              "invalid endpoint for bucket requests: the host of " + c.domain +
                  " is an IP address, and the bucket cannot be put in front of it");
    EXPECT_EQ(checked.error().source(), nullptr);
    EXPECT_EQ(checked.error().request_url(), "");
  }
}

}  // namespace
}  // namespace yorv_sdk
