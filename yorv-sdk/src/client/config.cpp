/*
 * Checks the configured region and endpoints, and builds hosts, URLs and the user agent from them.
 * An endpoint is trimmed, lower-cased, given a scheme if it lacks one and parsed into scheme,
 * domain and port. check stores those parts; check_control only compares against them, so it must
 * come second. The host and endpoint functions then join the stored parts with a bucket and key,
 * unless the caller passes others.
 */
#include "yorv_sdk/client/config.h"

#include <fmt/format.h>

#include <utility>

#include "platform/text/url.h"
#include "request/unicode_text.h"
#include "yorv_sdk/request/constants.h"
#include "yorv_sdk/request/shared_services.h"

namespace yorv_sdk {

namespace {

// Both constants include the separator, so a stored scheme can be put straight in front of a
// domain.
constexpr std::string_view kHttp = "http://";
constexpr std::string_view kHttps = "https://";

constexpr std::string_view os_name() noexcept {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "macos";
#elif defined(_WIN32)
  return "windows";
#else
  return "unknown";
#endif
}

constexpr std::string_view arch_name() noexcept {
#if defined(__x86_64__) || defined(_M_X64)
  return "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "aarch64";
#else
  return "unknown";
#endif
}

std::string_view trim_trailing_slashes(std::string_view text) noexcept {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// Keeps the three user agent places filled when some are unset. The view may point into the
// argument, which must outlive it.
std::string_view or_undefined(const std::string& part) noexcept {
  return part.empty() ? std::string_view("undefined") : std::string_view(part);
}

}  // namespace

// Nothing is stored until every check has passed, so a failure leaves the configuration as it was.
// The region is trimmed but keeps its case, while the endpoint is lower-cased.
Result<void> ConfigHolder::check(std::string endpoint, std::string region_text) {
  const std::string trimmed_region(internal::trim_unicode_white_space(region_text));
  if (trimmed_region.empty()) return client_error("no region specified");

  // Full Unicode lower-casing: a host's capitals outside ASCII (a word-final
  // capital sigma, say) name the host that their lower case names.
  std::string endpoint_text =
      internal::unicode_lower(internal::trim_unicode_white_space(endpoint));
  // Without an endpoint the region must be a known one; an explicit endpoint works with any region
  // that is not empty.
  if (endpoint_text.empty()) {
    auto default_endpoint = constant::REGION_ENDPOINTS().get(trimmed_region);
    if (!default_endpoint || default_endpoint->empty()) {
      return client_error("no endpoint specified");
    }
    endpoint_text = std::string(*default_endpoint);
  }

  auto split = split_endpoint(endpoint_text);
  if (!split) return std::unexpected(std::move(split.error()));
  // Compared after parsing, so neither a scheme, a trailing slash nor capitals in the input can
  // hide a match.
  if (constant::YORV_S3_ENDPOINTS().contains(split->domain)) {
    return client_error("invalid endpoint, please use YORV endpoint rather than S3 endpoint");
  }

  region = trimmed_region;
  scheme = std::move(split->scheme);
  domain = std::move(split->domain);
  port = split->port;
  domain_is_ip_address = split->host_is_ip_address;
  return {};
}

// Stores nothing: the control endpoint is only tested for being well formed and for using the same
// port as the main endpoint. It reads region and port, so check has to have succeeded before.
Result<void> ConfigHolder::check_control(std::string control_endpoint) const {
  if (region.empty()) return client_error("no region specified");

  std::string endpoint_text =
      internal::unicode_lower(internal::trim_unicode_white_space(control_endpoint));
  if (endpoint_text.empty()) {
    auto default_endpoint = constant::REGION_CONTROL_ENDPOINTS().get(region);
    // A region without a control endpoint has nothing to compare with.
    if (!default_endpoint || default_endpoint->empty()) return {};
    endpoint_text = std::string(*default_endpoint);
  }

  auto split = split_endpoint(endpoint_text);
  if (!split) return std::unexpected(std::move(split.error()));
  // The ports are compared as parsed from each endpoint, so 8080 on one side and 9090 on the other
  // is refused here rather than at the first request.
  if (split->port != port) {
    return client_error("mismatched port between control endpoint and endpoint");
  }
  return {};
}

Result<SplitEndpoint> ConfigHolder::split_endpoint(std::string_view endpoint) const {
  const std::string_view text = internal::trim_unicode_white_space(trim_trailing_slashes(endpoint));
  if (text.empty()) return client_error("invalid endpoint");

  SplitEndpoint split;
  std::string to_parse;
  if (text.starts_with(kHttp)) {
    split.scheme = kHttp;
    to_parse = text;
  } else if (text.starts_with(kHttps)) {
    split.scheme = kHttps;
    to_parse = text;
  } else {
    // The parser needs an absolute URL, so the default scheme goes into the text to parse as well
    // as into the result.
    split.scheme = kHttps;
    to_parse = std::string(kHttps).append(text);
  }

  auto parsed = parse_domain(to_parse);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  split.domain = std::move(parsed->domain);
  split.port = parsed->port;
  split.host_is_ip_address = parsed->host_is_ip_address;
  return split;
}

// The domain keeps its port, so that "host:8080" can be used directly in URLs, and the port is
// also returned by itself. Whether the host is an IP address is noted because a bucket cannot be
// put in front of one.
Result<ParsedDomain> ConfigHolder::parse_domain(std::string_view url) const {
  auto parsed = platform::Url::parse(url);
  if (!parsed) {
    const platform::Error& error = parsed.error();
    return client_error("parse domain error",
                        GenericError::url_parse(error.message, error.native_code));
  }
  if (parsed->host().empty()) return client_error("no host error");
  const platform::HostKind kind = parsed->host_kind();
  return ParsedDomain{parsed->host_with_port(), parsed->scheme(), parsed->port(),
                      kind == platform::HostKind::ipv4 || kind == platform::HostKind::ipv6};
}

// Without custom parts this gives only product, version and platform. With product "shop" and the
// pair a=1, the text after the platform is " -- shop/undefined/undefined(a/1)".
void ConfigHolder::gen_user_agent() {
  const bool has_pairs = user_agent_pairs && !user_agent_pairs->empty();
  if (user_agent_product.empty() && user_agent_client.empty() && user_agent_version.empty() &&
      !has_pairs) {
    user_agent =
        fmt::format("{}/{} ({}/{})", kUserAgentProduct, kUserAgentVersion, os_name(), arch_name());
    return;
  }
  user_agent = fmt::format("{}/{} ({}/{}) -- {}/{}/{}", kUserAgentProduct, kUserAgentVersion,
                           os_name(), arch_name(), or_undefined(user_agent_product),
                           or_undefined(user_agent_client), or_undefined(user_agent_version));
  if (user_agent_pairs) {
    // std::map keeps the keys in ascending byte order.
    user_agent += '(';
    bool first = true;
    // Pairs are separated by semicolons with none at the end, as in "(a/1;b/2)".
    for (const auto& [key, value] : *user_agent_pairs) {
      if (!first) user_agent += ';';
      first = false;
      user_agent.append(key).append("/").append(value);
    }
    user_agent += ')';
  }
}

std::string ConfigHolder::get_host(std::string_view bucket) const {
  return get_host_with_domain(bucket, {}, is_custom_domain);
}

// An empty domain_text means the configured domain. Bucket "photos" and domain "host" give
// "photos.host"; a custom domain already stands for its bucket, so it is returned unchanged, as it
// is for an empty bucket.
std::string ConfigHolder::get_host_with_domain(std::string_view bucket,
                                               std::string_view domain_text,
                                               bool custom_domain) const {
  if (domain_text.empty()) domain_text = domain;
  if (bucket.empty() || custom_domain) return std::string(domain_text);
  std::string host;
  host.reserve(bucket.size() + 1 + domain_text.size());
  host.append(bucket).append(".").append(domain_text);
  return host;
}

std::string ConfigHolder::get_endpoint(std::string_view bucket, std::string_view key) const {
  return get_endpoint_with_domain(bucket, key, {}, {}, true, is_custom_domain);
}

std::string ConfigHolder::get_endpoint_with_domain(std::string_view bucket, std::string_view key,
                                                   std::string_view scheme_text,
                                                   std::string_view domain_text, bool with_key,
                                                   bool custom_domain) const {
  if (scheme_text.empty()) scheme_text = scheme;
  if (domain_text.empty()) domain_text = domain;
  std::string endpoint(scheme_text);
  if (!bucket.empty() && !custom_domain) endpoint.append(bucket).append(".");
  endpoint.append(domain_text);
  // The slash is passed as a safe character so that the key's folders stay visible as path
  // segments; other characters are left to the encoder.
  if (!key.empty() && with_key) endpoint.append("/").append(url_encode_with_safe(key, "/"));
  return endpoint;
}

// Fails only when a bucket really would have to be put before an IP address. Requests without a
// bucket, custom domains and named hosts pass.
Result<void> check_bucket_in_host(std::string_view bucket, std::string_view domain,
                                  bool domain_is_ip_address, bool is_custom_domain) {
  if (bucket.empty() || is_custom_domain || !domain_is_ip_address) return {};
  return client_error(fmt::format(
      "invalid endpoint for bucket requests: the host of {} is an IP address, and the bucket "
      "cannot be put in front of it",
      domain));
}

}  // namespace yorv_sdk
