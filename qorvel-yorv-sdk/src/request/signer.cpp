/*
 * Signs requests with an HMAC-SHA256 over a canonical text and puts the result in a request
 * header. sign_header builds that text from the method, the resource, chosen headers and the
 * query, while sign_copy covers the method and the copy source; both go through v1_string_to_sign,
 * v1_signature and header_value. The signed headers and the query must be final before sign_header
 * runs, since a later change no longer matches the signature. An unsigned Signer leaves requests
 * untouched.
 */
#include "qorvel_yorv_sdk/request/signer.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "platform/codec/digest.h"
#include "platform/codec/encoding.h"

namespace qorvel_yorv_sdk {
namespace {

constexpr std::array<std::string_view, 6> kUnsignedQueryKeys = {
    "timeout", "yorv-algorithm", "yorv-expiration", "yorv-signature", "yorv-signname",
    "yorv-credential"};
// Entries must be lower case, as header names are lower-cased before the comparison.
constexpr std::array<std::string_view, 3> kSignedHeaderNames = {"range", "x-yorv-copy-source",
                                                                 "x-yorv-copy-destination"};
constexpr std::int64_t kExpiresInSeconds = 3600;
constexpr std::size_t kSignatureLength = 30;

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '.' || c == '_' || c == '~';
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::int64_t expiration_of(platform::SystemTime now) {
  // Fractions of a second are floored away: a time 1000.9 s after the epoch gives 1000 + 3600 =
  // 4600.
  return std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count() +
         kExpiresInSeconds;
}

std::string resource_of(const HttpRequest& request) {
  if (request.key.empty()) return fmt::format("/{}", request.bucket);
  return fmt::format("/{}/{}", request.bucket, request.key);
}

}  // namespace

std::string url_encode_with_safe(std::string_view text, std::string_view safe) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Works on bytes; the unsigned cast keeps c >> 4 within 0 to 15 for bytes of 0x80 and above. A
    // space becomes %20.
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c) || safe.find(ch) != std::string_view::npos) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// Encodes the key twice: first alone with '/' kept, then within the whole path with '/' encoded
// too. Bucket "bkt" and key "a b" give /bkt/a%20b and then %2Fbkt%2Fa%2520b. A version id is added
// between the passes, so its '?' and '=' are encoded as well.
std::string copy_source_text(std::string_view bucket, std::string_view key,
                             const std::optional<std::string>& version_id) {
  std::string source = fmt::format("/{}/{}", bucket, url_encode_with_safe(key, "/"));
  if (version_id && !version_id->empty()) source.append("?versionId=").append(*version_id);
  return url_encode_with_safe(source, "");
}

// Field order and line breaks are part of what is signed. GET, "/b/k", query b=2 and a=1, header
// range with bytes=0-9, empty extra and expiration 100 give
// "GET\n/b/k\na=1&b=2\nrange:bytes=0-9\n\n100". An empty query adds no line, but an empty extra
// still adds its line break. The query is taken by value because it is sorted here; headers stay
// in the order given.
std::string v1_string_to_sign(std::string_view method, std::string_view resource,
                              std::string_view extra, const std::vector<MetaItem>& headers,
                              std::vector<MetaItem> query, std::int64_t expiration) {
  std::string text;
  text.append(method).push_back('\n');
  text.append(resource).push_back('\n');
  if (!query.empty()) {
    std::stable_sort(query.begin(), query.end(),
                     [](const MetaItem& a, const MetaItem& b) { return a.key < b.key; });
    for (std::size_t i = 0; i < query.size(); ++i) {
      if (i > 0) text.push_back('&');
      text.append(query[i].key).append("=").append(query[i].value);
    }
    text.push_back('\n');
  }
  for (const MetaItem& header : headers) {
    text.append(lower(header.key)).append(":").append(header.value).push_back('\n');
  }
  text.append(extra).push_back('\n');
  text.append(std::to_string(expiration));
  return text;
}

std::string v1_signature(std::string_view secret_key, std::string_view string_to_sign) {
  const platform::Sha256Digest digest = platform::hmac_sha256(secret_key, string_to_sign);
  std::string encoded = platform::base64url_nopad_encode(digest);
  // The 32-byte digest encodes to 43 characters, of which the first 30 are kept.
  encoded.resize(kSignatureLength);
  return encoded;
}

std::vector<MetaItem> signed_query(const std::optional<FieldMap>& query) {
  std::vector<MetaItem> items;
  if (!query) return items;
  for (const auto& [key, value] : *query) {
    if (std::ranges::find(kUnsignedQueryKeys, key) == kUnsignedQueryKeys.end()) {
      items.push_back({key, value});
    }
  }
  return items;
}

std::vector<MetaItem> signed_headers(const FieldMap& header) {
  std::vector<MetaItem> items;
  for (const auto& [name, value] : header) {
    std::string lowered = lower(name);
    if (std::ranges::find(kSignedHeaderNames, lowered) != kSignedHeaderNames.end()) {
      items.push_back({std::move(lowered), value});
    }
  }
  // Sorted here because v1_string_to_sign does not sort headers, and the order in which the map is
  // walked must not affect the signature.
  std::stable_sort(items.begin(), items.end(),
                   [](const MetaItem& a, const MetaItem& b) { return a.key < b.key; });
  return items;
}

Signer::Signer(bool is_unsigned, std::string access_key, std::string secret_key,
               std::string security_token)
    : unsigned_(is_unsigned),
      access_key_(std::move(access_key)),
      secret_key_(std::move(secret_key)),
      security_token_(std::move(security_token)) {}

std::shared_ptr<const Signer> Signer::create(const Credentials& credentials) {
  switch (credentials.kind) {
    case Credentials::Kind::Anonymous:
      return std::make_shared<const Signer>(true, "", "", "");
    case Credentials::Kind::SecurityToken:
      return std::make_shared<const Signer>(false, credentials.first, credentials.second,
                                            credentials.security_token);
    case Credentials::Kind::BucketKey:
    case Credentials::Kind::AccessKey:
      break;
  }
  return std::make_shared<const Signer>(false, credentials.first, credentials.second, "");
}

std::string Signer::header_value(const ConfigHolder& config, platform::SystemTime now,
                                 std::int64_t expiration, const std::string& signature) const {
  // Without an access key there is no credentials part, so neither date nor region appears.
  if (access_key_.empty()) {
    return fmt::format("YORV-HMAC-SHA256 expiration={},signame=,signature={}", expiration,
                       signature);
  }
  return fmt::format(
      "YORV-HMAC-SHA256 expiration={},signame=,signature={},credentials={}/{}/{}/yorv/sig_request",
      expiration, signature, access_key_, platform::format_basic_date(now), config.region);
}

Result<void> Signer::sign_header(HttpRequest& request, const ConfigHolder& config) const {
  return sign_header(request, config, platform::now_utc());
}

// The same now feeds the expiration and the credentials date, so the two agree, and a fixed now
// gives a repeatable result.
Result<void> Signer::sign_header(HttpRequest& request, const ConfigHolder& config,
                                 platform::SystemTime now) const {
  if (unsigned_) return {};
  // The token header is not among kSignedHeaderNames, so it travels with the request without
  // changing the signature.
  if (!security_token_.empty()) request.header["x-yorv-security-token"] = security_token_;
  const std::int64_t expiration = expiration_of(now);
  const std::string signature = v1_signature(
      secret_key_,
      v1_string_to_sign(method_name(request.method), resource_of(request), "",
                        signed_headers(request.header), signed_query(request.query), expiration));
  request.header["X-Yorv-Signature"] = header_value(config, now, expiration, signature);
  return {};
}

Result<void> Signer::sign_copy(HttpRequest& request, const ConfigHolder& config,
                               std::string_view copy_source) const {
  return sign_copy(request, config, copy_source, platform::now_utc());
}

// copy_source takes the place of the resource, so the signature covers the source rather than the
// request's own bucket and key. The result has its own header and can stand beside that of
// sign_header.
Result<void> Signer::sign_copy(HttpRequest& request, const ConfigHolder& config,
                               std::string_view copy_source, platform::SystemTime now) const {
  if (unsigned_) return {};
  const std::int64_t expiration = expiration_of(now);
  const std::string signature =
      v1_signature(secret_key_, v1_string_to_sign(method_name(request.method), copy_source, "", {},
                                                  {}, expiration));
  request.header["X-Yorv-Copy-Signature"] = header_value(config, now, expiration, signature);
  return {};
}

}  // namespace qorvel_yorv_sdk
