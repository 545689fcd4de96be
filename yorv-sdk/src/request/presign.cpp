/*
 * Produces URLs that carry their own signature in the query, so they can be used without the
 * secret key. The client-level call loads credentials, takes the current configuration and hands
 * both to the signing function. That function checks the names, builds the address, collects the
 * headers and query parameters, signs them, and finally writes the query onto the address. The
 * order is strict: a parameter covered by the signature must be in the query before the canonical
 * request is computed, and the signature goes in last.
 */
#include "yorv_sdk/request/presign.h"

#include <array>
#include <charconv>

#include "request/unicode_text.h"
#include "yorv_sdk/request/cancelled.h"
#include "yorv_sdk/request/signing.h"
#include "yorv_sdk/client/client.h"
#include "yorv_sdk/request/name_check.h"
#include "yorv_sdk/request/setters.h"

namespace yorv_sdk {
namespace auth {
namespace {

constexpr std::int64_t kDefaultExpires = 3600;

// The longest 64-bit value, -9223372036854775808, has 20 characters, so 24 are enough and the
// conversion's error code needs no check.
std::string decimal(std::int64_t value) {
  std::array<char, 24> digits;
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  return std::string(digits.data(), end);
}

}  // namespace

Result<PreSignedURLOutput> pre_signed_url(const ConfigHolder& config, std::string_view access_key,
                                          std::string_view secret_key,
                                          std::string_view security_token,
                                          const PreSignedURLInput& input) {
  const std::string bucket(internal::trim_unicode_white_space(input.bucket));
  // The input's setting wins over the configuration. With a custom domain the bucket name check is
  // skipped.
  const bool is_custom_domain = input.is_custom_domain.value_or(config.is_custom_domain);
  if (!is_custom_domain) {
    if (auto checked = check_bucket(bucket); !checked) return std::unexpected(checked.error());
  }
  // Both stay empty unless an alternative endpoint is given; an empty domain stands for the
  // configured one. The IP address flag must change together with the domain, since the host check
  // below uses them as a pair.
  std::string scheme;
  std::string domain;
  bool domain_is_ip_address = config.domain_is_ip_address;
  if (!input.alternative_endpoint.empty()) {
    auto split = config.split_endpoint(input.alternative_endpoint);
    if (!split) return std::unexpected(std::move(split.error()));
    scheme = std::move(split->scheme);
    domain = std::move(split->domain);
    domain_is_ip_address = split->host_is_ip_address;
  }
  if (auto addressable =
          check_bucket_in_host(bucket, domain.empty() ? std::string_view(config.domain) : domain,
                               domain_is_ip_address, is_custom_domain);
      !addressable) {
    return std::unexpected(std::move(addressable.error()));
  }
  std::string address =
      config.get_endpoint_with_domain(bucket, input.key, scheme, domain, true, is_custom_domain);
  // If either key is missing, the result is the plain address with no signature and no signed
  // headers, not an error.
  if (access_key.empty() || secret_key.empty()) {
    return PreSignedURLOutput{.signed_url = std::move(address), .signed_header = {}};
  }

  const DateAndScope scope = calc_date_and_credential_scope(config.region, std::nullopt);
  StringMap header = input.header;
  // Set before the canonical headers are computed, so that they see the host the URL is built for.
  // An entry already stored under "Host" is replaced.
  header.insert_or_assign("Host", config.get_host_with_domain(bucket, domain, is_custom_domain));
  std::string content_sha256;
  const CanonicalHeaders headers =
      calc_canonical_headers_for(header, nullptr, input.sign_all_headers, &content_sha256);

  // A copy, because signing adds parameters and encodes values, while the caller's input is const.
  std::optional<StringMap> query(input.query);
  std::string credential;
  credential.append(access_key).append("/").append(scope.credential_scope);
  query->insert_or_assign("X-Yorv-Algorithm", std::string(kSignAlgorithm));
  query->insert_or_assign("X-Yorv-Credential", std::move(credential));
  query->insert_or_assign("X-Yorv-Date", scope.long_date);
  // Values below 1 become the default: 0 or -5 gives 3600, while 60 stays 60. No upper bound is
  // applied here.
  query->insert_or_assign("X-Yorv-Expires",
                          decimal(input.expires < 1 ? kDefaultExpires : input.expires));
  query->insert_or_assign("X-Yorv-SignedHeaders", headers.signed_headers);
  // Added before the canonical request so that the signature covers the token.
  if (!security_token.empty()) {
    query->insert_or_assign("X-Yorv-Security-Token", std::string(security_token));
  }

  // content_sha256 is an output of the header step above; if it is still empty, the unsigned
  // payload marker is signed instead.
  const std::string_view payload_hash =
      content_sha256.empty() ? kUnsignedPayload : std::string_view(content_sha256);
  const std::string canonical_request =
      calc_canonical_request(http_method_text(input.method), query, input.key,
                             headers.canonical_headers, headers.signed_headers, payload_hash);
  const std::string string_to_sign =
      calc_string_to_sign(scope.long_date, scope.credential_scope, canonical_request);
  auto signature = calc_signature(string_to_sign, scope.short_date, config.region, secret_key);
  if (!signature) return std::unexpected(std::move(signature.error()));
  // The signature cannot cover itself, so it joins the query only after the string to sign has
  // been computed.
  query->insert_or_assign("X-Yorv-Signature", std::move(*signature));

  // The values are stored encoded by the canonical request; the signature
  // is hexadecimal. Only the names are encoded here.
  std::string url = std::move(address);
  // The first parameter follows '?' and the later ones '&'. The query cannot be empty here, since
  // the signing parameters were just added.
  char separator = '?';
  for (const auto& [name, value] : *query) {
    url.push_back(separator);
    separator = '&';
    internal::append_url_encoded(url, name, "");
    url.push_back('=');
    url.append(value);
  }
  return PreSignedURLOutput{.signed_url = std::move(url), .signed_header = std::move(header)};
}

}  // namespace auth

namespace {

// The input is taken by value so that it lives in the coroutine frame across the wait for
// credentials. The client is only referenced and must outlive the operation.
asio::awaitable<Result<PreSignedURLOutput>> sign_with_credentials(const YorvClientImpl& client,
                                                                  PreSignedURLInput input) {
  Result<CommonCredentials> credentials = co_await client.load_credentials();
  if (!credentials) co_return std::unexpected(std::move(credentials.error()));
  // Holding the shared pointer keeps this configuration alive until signing is done.
  const std::shared_ptr<const ConfigHolder> config = client.config();
  co_return auth::pre_signed_url(*config, credentials->access_key(), credentials->secret_key(),
                                 credentials->security_token(), input);
}

}  // namespace

// Not a coroutine itself: it returns the wrapped operation, through which a cancellation reaches
// the caller as an error result.
asio::awaitable<Result<PreSignedURLOutput>> pre_signed_url(const YorvClientImpl& client,
                                                           PreSignedURLInput input) {
  // The credentials may wait for their lock.
  return cancellation_as_error(sign_with_credentials(client, std::move(input)));
}

}  // namespace yorv_sdk
