#pragma once
// Absolute URLs parsed and serialized by the rules of the WHATWG URL Standard.
//
// The parser takes no base URL, so every input must carry a scheme. Any
// syntactically valid scheme is accepted (callers check for the ones they
// serve); "http", "https", "ws", "wss", "ftp" and "file" get the standard's
// special treatment (backslash as "/", default ports, domain hosts).
//
// Differences from the standard, all refusals or documented simplifications:
// - Domains that are not ASCII after percent-decoding, or that hold an
//   "xn--" label, are converted to ASCII by libidn2: UTS #46 mapping as the
//   standard asks, then the IDNA2008 label rules, which refuse a few names
//   the standard accepts (symbols such as U+2603; in such a domain, labels
//   that start or end with "-" or hold "--" in third and fourth place).
//   Other ASCII domains are lower-cased only.
// - Input is treated as bytes: bytes that are not valid UTF-8 are
//   percent-encoded as they are instead of being replaced by U+FFFD.
//
// Every failure is Errc::parse whose message is the text of a UrlErrc, and
// whose native_code is that UrlErrc.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"

namespace platform {

enum class UrlErrc {
  relative_url_without_base = 1,
  empty_host,
  invalid_port,
  invalid_ipv4,
  invalid_ipv6,
  invalid_host_character,
  invalid_domain,  // a domain that cannot be converted to ASCII
};

// "invalid port number", "empty host", "relative URL without a base", ...
const char* url_errc_message(UrlErrc code) noexcept;

enum class HostKind {
  none,    // no host at all ("mailto:a@b")
  empty,   // an empty host ("file:///tmp")
  domain,  // a lower-cased ASCII domain (international ones in "xn--" form)
  ipv4,    // serialized dotted-decimal
  ipv6,    // serialized compressed, with brackets
  opaque,  // the host of a non-special URL, percent-encoded as written
};

class Url {
 public:
  using QueryPairs = std::vector<std::pair<std::string, std::string>>;

  static Result<Url> parse(std::string_view input);

  // Lower-case scheme, without ":".
  const std::string& scheme() const noexcept { return scheme_; }
  // Percent-encoded with the userinfo set; empty when absent.
  const std::string& username() const noexcept { return username_; }
  const std::string& password() const noexcept { return password_; }
  // Serialized host: IPv6 in brackets; empty for kinds none and empty.
  const std::string& host() const noexcept { return host_; }
  HostKind host_kind() const noexcept { return host_kind_; }
  // Empty when absent or equal to the scheme's default port.
  std::optional<std::uint16_t> port() const noexcept { return port_; }
  // The port to connect to: the explicit one, else the scheme's default;
  // empty when the scheme has no default and none was given.
  std::optional<std::uint16_t> port_or_default() const noexcept;
  // The host, then ":" and the port when the URL names a non-default one.
  std::string host_with_port() const;
  // Serialized path: "/a/b" for hierarchical URLs, the text itself for URLs
  // with an opaque path ("mailto:x" -> "x").
  const std::string& path() const noexcept { return path_; }
  bool has_opaque_path() const noexcept { return opaque_path_; }
  // Percent-encoded, without "?" / "#"; absent differs from empty.
  std::optional<std::string_view> query() const noexcept;
  std::optional<std::string_view> fragment() const noexcept;
  // "scheme://host[:port]" for http, https, ws, wss and ftp; "null" otherwise.
  std::string origin() const;
  // The whole URL as the standard serializes it.
  const std::string& href() const noexcept { return href_; }
  const std::string& to_string() const noexcept { return href_; }

  // Appends the pairs to the query in application/x-www-form-urlencoded form,
  // after what is there (joined by "&"). A URL without a query gets one, even
  // when pairs is empty.
  void append_query_pairs(const QueryPairs& pairs);

  friend bool operator==(const Url& a, const Url& b) noexcept { return a.href_ == b.href_; }

 private:
  friend class UrlParser;
  void rebuild_href();

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::string host_;
  HostKind host_kind_ = HostKind::none;
  std::optional<std::uint16_t> port_;
  std::string path_;
  bool opaque_path_ = false;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  std::string href_;
};

// The application/x-www-form-urlencoded serializer: "name=value" pairs joined
// by "&"; space becomes "+", ASCII alphanumerics and "*-._" stay, every other
// byte becomes %XX (upper-case hex).
std::string form_urlencoded_serialize(const Url::QueryPairs& pairs);

}  // namespace platform
