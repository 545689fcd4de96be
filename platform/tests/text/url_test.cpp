#include "platform/text/url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform {
namespace {

Url parsed(std::string_view text) {
  auto url = Url::parse(text);
  EXPECT_TRUE(url.has_value()) << text << ": " << (url ? "" : url.error().message);
  return url ? *url : Url{};
}

TEST(UrlParse, SerializesAsTheStandardDoes) {
  struct Case {
    const char* input;
    const char* href;
  };
  const std::vector<Case> cases = {
      // Case folding and the empty path of special schemes.
      {"http://example.com", "http://example.com/"},
      {"HTTP://EXAMPLE.COM/Path/To", "http://example.com/Path/To"},
      {"hTTps://Example.Test:8443", "https://example.test:8443/"},
      {"http://ex%41mple.com/", "http://example.com/"},
      // Ports: default ones elided, leading zeros dropped, empty ignored.
      {"http://example.com:80/", "http://example.com/"},
      {"https://example.com:443/", "https://example.com/"},
      {"http://example.com:443/", "http://example.com:443/"},
      {"https://example.com:80/", "https://example.com:80/"},
      {"http://example.com:0080/", "http://example.com/"},
      {"http://example.com:00008080/", "http://example.com:8080/"},
      {"http://example.com:/", "http://example.com/"},
      {"http://example.com:0/", "http://example.com:0/"},
      {"http://example.com:65535", "http://example.com:65535/"},
      {"ws://example.com:80/", "ws://example.com/"},
      {"wss://example.com:443/", "wss://example.com/"},
      {"ftp://example.com:21/", "ftp://example.com/"},
      {"foo://example.com:80/", "foo://example.com:80/"},
      // IPv4 in all the forms the standard reads.
      {"http://127.0.0.1/", "http://127.0.0.1/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://0X7F.0.0.1/", "http://127.0.0.1/"},
      {"http://0177.0.0.1/", "http://127.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://127.1/", "http://127.0.0.1/"},
      {"http://192.168.257/", "http://192.168.1.1/"},
      {"http://1.2.3.4./", "http://1.2.3.4/"},
      {"http://0x/", "http://0.0.0.0/"},
      {"http://0xffffffff/", "http://255.255.255.255/"},
      {"http://4294967295/", "http://255.255.255.255/"},
      {"http://1.2.3.com/", "http://1.2.3.com/"},
      {"http://1.0x/", "http://1.0.0.0/"},
      // IPv6: lower-case hex, first longest zero run compressed.
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
      {"http://[::]/", "http://[::]/"},
      {"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
      {"http://[2001:db8:0:0:0:1:0:0]/", "http://[2001:db8::1:0:0]/"},
      {"http://[1:0:2:3:4:5:6:7]/", "http://[1:0:2:3:4:5:6:7]/"},
      {"http://[1:0::]/", "http://[1::]/"},
      {"http://[0001:0002::0003]:8080/", "http://[1:2::3]:8080/"},
      {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
      {"http://[::127.0.0.1]/", "http://[::7f00:1]/"},
      {"http://[1:2:3:4:5:6:7:8]/", "http://[1:2:3:4:5:6:7:8]/"},
      // User information: encoded with the userinfo set, last "@" wins.
      {"http://user:pass@host/", "http://user:pass@host/"},
      {"http://user:pa ss@host/", "http://user:pa%20ss@host/"},
      {"http://us@er:p@ss@host/", "http://us%40er:p%40ss@host/"},
      {"http://user:p:w@host/", "http://user:p%3Aw@host/"},
      {"http://:pass@host/", "http://:pass@host/"},
      {"http://user:@host/", "http://user@host/"},
      {"http://@host/", "http://host/"},
      {"http://ü;=[]|@host/", "http://%C3%BC%3B%3D%5B%5D%7C@host/"},
      // Dot segments, in plain and percent-encoded forms.
      {"http://a/b/./c/../d", "http://a/b/d"},
      {"http://a/b/%2e%2E/c", "http://a/c"},
      {"http://a/b/.%2e/c", "http://a/c"},
      {"http://a/b/%2E./c", "http://a/c"},
      {"http://a/b/..", "http://a/"},
      {"http://a/b/.", "http://a/b/"},
      {"http://a/b/%2e", "http://a/b/"},
      {"http://a/../../x", "http://a/x"},
      {"http://a/b/...", "http://a/b/..."},
      {"http://a/b/../?q", "http://a/?q"},
      // Path, query and fragment percent-encode sets.
      {"http://a/b c/\xC3\xA9", "http://a/b%20c/%C3%A9"},
      {"http://a/a^b{c}`d|e", "http://a/a%5Eb%7Bc%7D%60d|e"},
      {"http://a/%zz/%41", "http://a/%zz/%41"},
      {"http://a/p?q=1 2'\"<>`", "http://a/p?q=1%202%27%22%3C%3E`"},
      {"foo://a/p?q=1 2'", "foo://a/p?q=1%202'"},
      {"http://a/p#f g\"<>`#?", "http://a/p#f%20g%22%3C%3E%60#?"},
      {"http://a/p?#", "http://a/p?#"},
      {"http://a?x", "http://a/?x"},
      {"http://a#x", "http://a/#x"},
      // Input clean-up and backslashes.
      {"  http://example.com/ \t\n", "http://example.com/"},
      {"\x01http://example.com/\x1f", "http://example.com/"},
      {"ht\ntp://exa\tmple.co\rm/a\nb", "http://example.com/ab"},
      {"http:\\\\example.com\\a\\b", "http://example.com/a/b"},
      {"http:example.com/x", "http://example.com/x"},
      {"http:///example.com/", "http://example.com/"},
      {"https:/\\/\\example.com", "https://example.com/"},
      {"foo://a/b\\c", "foo://a/b\\c"},
      // A host and port without a scheme read as a scheme and opaque path.
      {"example.com:8080", "example.com:8080"},
      // Other schemes are parsed syntactically.
      {"mailto:User@Example.com", "mailto:User@Example.com"},
      {"foo://Host.Example/x", "foo://Host.Example/x"},
      {"foo://", "foo://"},
      {"foo:/a/../b", "foo:/b"},
      {"web+demo:/.//not-a-host/", "web+demo:/.//not-a-host/"},
      {"file:///C:/x/../y", "file:///C:/y"},
      {"file://localhost/etc/hosts", "file:///etc/hosts"},
      {"file://Server/share", "file://server/share"},
      {"file:/x", "file:///x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const Url url = parsed(c.input);
    EXPECT_EQ(url.href(), c.href);
    EXPECT_EQ(url.to_string(), c.href);
    // A serialized URL reads back unchanged.
    EXPECT_EQ(parsed(url.href()).href(), c.href);
  }
}

// International domain names become ASCII as the standard's "domain to
// ASCII" makes them, before the usual host checks.
TEST(UrlParse, ConvertsInternationalDomainsToAscii) {
  struct Case {
    const char* input;
    const char* href;
    HostKind kind = HostKind::domain;
  };
  const std::vector<Case> cases = {
      {"http://b\u00FC" "cher.example/", "http://xn--bcher-kva.example/"},
      {"http://B\u00DC" "CHER.Example/", "http://xn--bcher-kva.example/"},
      {"http://b%C3%BCcher.example/", "http://xn--bcher-kva.example/"},
      {"https://\u4F8B\u3048.\u30C6\u30B9\u30C8:8443/p",
       "https://xn--r8jz45g.xn--zckzah:8443/p"},
      // Full-width letters and the ideographic full stop map to ASCII.
      {"http://\uFF25\uFF38\uFF21\uFF2D\uFF30\uFF2C\uFF25.com/", "http://example.com/"},
      {"http://a\u3002" "b/", "http://a.b/"},
      // Non-transitional: "ß" stays a letter of its own.
      {"http://fa\u00DF.de/", "http://xn--fa-hia.de/"},
      // A valid "xn--" label is checked and kept, in lower case.
      {"http://XN--BCHER-KVA.example/", "http://xn--bcher-kva.example/"},
      {"http://my_host.b\u00FC" "cher.de/", "http://my_host.xn--bcher-kva.de/"},
      // Full-width digits make an IPv4 address.
      {"http://\uFF11\uFF12\uFF17.\uFF10.\uFF10.\uFF11/", "http://127.0.0.1/", HostKind::ipv4},
      // ASCII domains keep the standard's leniency.
      {"http://ab--c.example/", "http://ab--c.example/"},
      {"http://-a-.example/", "http://-a-.example/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Url url = parsed(c.input);
    EXPECT_EQ(url.href(), c.href);
    EXPECT_EQ(url.host_kind(), c.kind);
  }
}

TEST(UrlParse, ExposesEachComponent) {
  struct Case {
    const char* input;
    const char* scheme;
    const char* username;
    const char* password;
    const char* host;
    HostKind kind;
    std::optional<std::uint16_t> port;
    std::optional<std::uint16_t> port_or_default;
    const char* path;
    std::optional<std::string_view> query;
    std::optional<std::string_view> fragment;
    const char* origin;
    const char* host_with_port;
  };
  const std::vector<Case> cases = {
      {"https://u:p@Example.TEST:8443/a/b?x=1#top", "https", "u", "p", "example.test",
       HostKind::domain, 8443, 8443, "/a/b", "x=1", "top", "https://example.test:8443",
       "example.test:8443"},
      {"https://example.test:443", "https", "", "", "example.test", HostKind::domain,
       std::nullopt, 443, "/", std::nullopt, std::nullopt, "https://example.test",
       "example.test"},
      {"http://example.test:443?", "http", "", "", "example.test", HostKind::domain, 443, 443, "/",
       "", std::nullopt, "http://example.test:443", "example.test:443"},
      {"http://0x7f.1:8080/#", "http", "", "", "127.0.0.1", HostKind::ipv4, 8080, 8080, "/",
       std::nullopt, "", "http://127.0.0.1:8080", "127.0.0.1:8080"},
      {"http://[::1]/", "http", "", "", "[::1]", HostKind::ipv6, std::nullopt, 80, "/",
       std::nullopt, std::nullopt, "http://[::1]", "[::1]"},
      {"foo://Opaque%41/p", "foo", "", "", "Opaque%41", HostKind::opaque, std::nullopt,
       std::nullopt, "/p", std::nullopt, std::nullopt, "null", "Opaque%41"},
      {"foo:///p", "foo", "", "", "", HostKind::empty, std::nullopt, std::nullopt, "/p",
       std::nullopt, std::nullopt, "null", ""},
      {"mailto:a@b?subject=x", "mailto", "", "", "", HostKind::none, std::nullopt, std::nullopt,
       "a@b", "subject=x", std::nullopt, "null", ""},
      {"file:///tmp/x", "file", "", "", "", HostKind::empty, std::nullopt, std::nullopt, "/tmp/x",
       std::nullopt, std::nullopt, "null", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const Url url = parsed(c.input);
    EXPECT_EQ(url.scheme(), c.scheme);
    EXPECT_EQ(url.username(), c.username);
    EXPECT_EQ(url.password(), c.password);
    EXPECT_EQ(url.host(), c.host);
    EXPECT_EQ(url.host_kind(), c.kind);
    EXPECT_EQ(url.port(), c.port);
    EXPECT_EQ(url.port_or_default(), c.port_or_default);
    EXPECT_EQ(url.path(), c.path);
    EXPECT_EQ(url.query(), c.query);
    EXPECT_EQ(url.fragment(), c.fragment);
    EXPECT_EQ(url.origin(), c.origin);
    EXPECT_EQ(url.host_with_port(), c.host_with_port);
  }
  EXPECT_TRUE(parsed("mailto:x").has_opaque_path());
  EXPECT_FALSE(parsed("foo:/x").has_opaque_path());
}

TEST(UrlParse, RefusesInvalidInputWithItsKind) {
  const std::vector<std::pair<const char*, UrlErrc>> cases = {
      {"", UrlErrc::relative_url_without_base},
      {"   ", UrlErrc::relative_url_without_base},
      {"example.com", UrlErrc::relative_url_without_base},
      {"/path", UrlErrc::relative_url_without_base},
      {"//example.com/", UrlErrc::relative_url_without_base},
      {"1http://example.com/", UrlErrc::relative_url_without_base},
      {"ht tp://example.com/", UrlErrc::relative_url_without_base},
      {"http://", UrlErrc::empty_host},
      {"http:///", UrlErrc::empty_host},
      {"http://?x", UrlErrc::empty_host},
      {"http://user@/", UrlErrc::empty_host},
      {"http://user:pass@", UrlErrc::empty_host},
      {"http://:80/", UrlErrc::empty_host},
      {"file://user@/", UrlErrc::invalid_host_character},
      {"http://example.com:65536/", UrlErrc::invalid_port},
      {"http://example.com:99999999999999999999/", UrlErrc::invalid_port},
      {"http://example.com:8a/", UrlErrc::invalid_port},
      {"http://example.com:-1/", UrlErrc::invalid_port},
      {"http://example.com:+80/", UrlErrc::invalid_port},
      {"http://example.com: 80/", UrlErrc::invalid_port},
      {"http://[::1]:x/", UrlErrc::invalid_port},
      {"http://1.2.3.256/", UrlErrc::invalid_ipv4},
      {"http://256.1.1.1/", UrlErrc::invalid_ipv4},
      {"http://1.2.3.4.5/", UrlErrc::invalid_ipv4},
      {"http://4294967296/", UrlErrc::invalid_ipv4},
      {"http://0x100000000/", UrlErrc::invalid_ipv4},
      {"http://1.2.65536/", UrlErrc::invalid_ipv4},
      {"http://1..2/", UrlErrc::invalid_ipv4},
      {"http://09/", UrlErrc::invalid_ipv4},
      {"http://0xg.1/", UrlErrc::invalid_ipv4},
      {"http://example.1/", UrlErrc::invalid_ipv4},
      {"http://[1:2::3::4]/", UrlErrc::invalid_ipv6},
      {"http://[1:2:3:4:5:6:7:8:9]/", UrlErrc::invalid_ipv6},
      {"http://[1:2:3:4:5:6:7]/", UrlErrc::invalid_ipv6},
      {"http://[::1/", UrlErrc::invalid_ipv6},
      {"http://[g::1]/", UrlErrc::invalid_ipv6},
      {"http://[12345::1]/", UrlErrc::invalid_ipv6},
      {"http://[:1]/", UrlErrc::invalid_ipv6},
      {"http://[1:]/", UrlErrc::invalid_ipv6},
      {"http://[::1.2.3]/", UrlErrc::invalid_ipv6},
      {"http://[::1.2.3.4.5]/", UrlErrc::invalid_ipv6},
      {"http://[::01.2.3.4]/", UrlErrc::invalid_ipv6},
      {"http://[::256.2.3.4]/", UrlErrc::invalid_ipv6},
      {"http://[1:2:3:4:5:6:7:1.2.3.4]/", UrlErrc::invalid_ipv6},
      {"http://[]/", UrlErrc::invalid_ipv6},
      {"http://exa mple.com/", UrlErrc::invalid_host_character},
      {"http://exa<mple.com/", UrlErrc::invalid_host_character},
      {"http://ex|ample.com/", UrlErrc::invalid_host_character},
      {"http://ex^ample.com/", UrlErrc::invalid_host_character},
      {"http://ex%20ample.com/", UrlErrc::invalid_host_character},
      {"http://ex%2fample.com/", UrlErrc::invalid_host_character},
      {"http://a%25b/", UrlErrc::invalid_host_character},
      {"http://a%zzb/", UrlErrc::invalid_host_character},
      {"http://ex\x7f" "ample.com/", UrlErrc::invalid_host_character},
      {"http://ex\x01" "ample.com/", UrlErrc::invalid_host_character},
      {"http://[::1]x/", UrlErrc::invalid_ipv6},
      {"foo://ex ample/", UrlErrc::invalid_host_character},
      {"foo://ex<ample/", UrlErrc::invalid_host_character},
      // Domains that cannot become ASCII: the standard refuses them too.
      {"http://%FF/", UrlErrc::invalid_domain},
      {"http://xn--a.com/", UrlErrc::invalid_domain},
      {"http://xn--/", UrlErrc::invalid_domain},
      {"http://a\u200Db.com/", UrlErrc::invalid_domain},
      // Mapped to ASCII, the result holds a forbidden character.
      {"http://ex\uFF05" "41mple.com/", UrlErrc::invalid_host_character},
      {"http://a\u3000" "b.com/", UrlErrc::invalid_host_character},
      {"http://b\u00FC" "cher%00.example/", UrlErrc::invalid_host_character},
  };
  for (const auto& [input, code] : cases) {
    SCOPED_TRACE(input);
    auto url = Url::parse(input);
    ASSERT_FALSE(url.has_value()) << "gave " << url->href();
    EXPECT_EQ(url.error().code, Errc::parse);
    EXPECT_EQ(url.error().native_code, static_cast<int>(code)) << url.error().message;
    EXPECT_EQ(url.error().message, url_errc_message(code));
  }
}

TEST(UrlParse, ErrorMessagesAreLowerCaseTexts) {
  const std::vector<std::pair<UrlErrc, const char*>> cases = {
      {UrlErrc::relative_url_without_base, "relative URL without a base"},
      {UrlErrc::empty_host, "empty host"},
      {UrlErrc::invalid_port, "invalid port number"},
      {UrlErrc::invalid_ipv4, "invalid IPv4 address"},
      {UrlErrc::invalid_ipv6, "invalid IPv6 address"},
      {UrlErrc::invalid_host_character, "invalid host character"},
      {UrlErrc::invalid_domain, "invalid international domain name"},
  };
  for (const auto& [code, text] : cases) EXPECT_STREQ(url_errc_message(code), text);
}

TEST(UrlQuery, AppendsFormEncodedPairsAfterTheExistingQuery) {
  struct Case {
    const char* input;
    Url::QueryPairs pairs;
    const char* href;
  };
  const std::vector<Case> cases = {
      {"https://h/p", {{"a b", "c&d=e"}}, "https://h/p?a+b=c%26d%3De"},
      {"https://h/p?x=1", {{"k", "v"}, {"k2", "\xC3\xA9"}}, "https://h/p?x=1&k=v&k2=%C3%A9"},
      {"https://h/p", {}, "https://h/p?"},
      {"https://h/p?", {{"a", "~*'"}}, "https://h/p?a=%7E*%27"},
      {"https://h/p#frag", {{"a", "1"}}, "https://h/p?a=1#frag"},
      {"https://h/p", {{"", ""}, {"e", ""}}, "https://h/p?=&e="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Url url = parsed(c.input);
    url.append_query_pairs(c.pairs);
    EXPECT_EQ(url.href(), c.href);
    EXPECT_EQ(parsed(url.href()).href(), c.href);
  }
}

TEST(UrlQuery, FormSerializerKeepsOnlyTheSafeBytes) {
  const std::vector<std::pair<Url::QueryPairs, const char*>> cases = {
      {{}, ""},
      {{{"a", ""}}, "a="},
      {{{"a", "1"}, {"b", "2"}, {"a", "3"}}, "a=1&b=2&a=3"},
      {{{"*-._", "AZaz09"}}, "*-._=AZaz09"},
      {{{"x y", "a+b"}}, "x+y=a%2Bb"},
      {{{"~!'()", "/?#[]@"}}, "%7E%21%27%28%29=%2F%3F%23%5B%5D%40"},
      {{{"\x01\x7f", "\xE4\xB8\xAD"}}, "%01%7F=%E4%B8%AD"},
  };
  for (const auto& [pairs, expected] : cases) {
    EXPECT_EQ(form_urlencoded_serialize(pairs), expected);
  }
}

TEST(UrlCompare, EqualWhenTheSerializationsAre) {
  EXPECT_EQ(parsed("HTTP://Example.com:80"), parsed("http://example.com/"));
  EXPECT_FALSE(parsed("http://example.com/a") == parsed("http://example.com/b"));
}

}  // namespace
}  // namespace platform
