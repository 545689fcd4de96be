#pragma once
// The V1 request signature: the secret key itself keys one HMAC-SHA256
// over a short newline-separated text (method, resource, the signed query,
// the signed headers, an empty line and the expiration); the digest in
// URL-safe base64, cut to 30 characters, goes into "X-Yorv-Signature".
// A server-side copy carries a second signature of the copy source in
// "X-Yorv-Copy-Signature".
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/time.h"
#include "qorvel_yorv_sdk/client/config.h"
#include "qorvel_yorv_sdk/client/credentials.h"
#include "qorvel_yorv_sdk/request/error.h"
#include "qorvel_yorv_sdk/request/http_request.h"

namespace qorvel_yorv_sdk {

struct MetaItem {
  std::string key;
  std::string value;

  friend bool operator==(const MetaItem&, const MetaItem&) = default;
};

// Each byte kept when it is an RFC 3986 unreserved character or in `safe`,
// else "%XX" (upper-case hex); multi-byte characters byte by byte.
std::string url_encode_with_safe(std::string_view text, std::string_view safe);

// The "x-yorv-copy-source" value: "/{bucket}/{key}" with the key encoded
// ("/" kept), "?versionId={v}" when a version is given, all encoded once
// more with nothing kept.
std::string copy_source_text(std::string_view bucket, std::string_view key,
                             const std::optional<std::string>& version_id);

// The text the signature covers; signed query sorted by key, signed headers
// in the order given.
std::string v1_string_to_sign(std::string_view method, std::string_view resource,
                              std::string_view extra, const std::vector<MetaItem>& headers,
                              std::vector<MetaItem> query, std::int64_t expiration);
// The 30 characters of the signature of `string_to_sign`.
std::string v1_signature(std::string_view secret_key, std::string_view string_to_sign);

// The query entries that are signed: all but "timeout" and the five
// "yorv-..." presign keys.
std::vector<MetaItem> signed_query(const std::optional<FieldMap>& query);
// "range", "x-yorv-copy-source" and "x-yorv-copy-destination", names in
// lower case, sorted by name.
std::vector<MetaItem> signed_headers(const FieldMap& header);

class Signer {
 public:
  // The V1 form for credentials with keys (also with empty ones), the
  // unsigned form for anonymous ones.
  static std::shared_ptr<const Signer> create(const Credentials& credentials);

  bool is_unsigned() const noexcept { return unsigned_; }
  // 0 for the V1 form, 3 for the unsigned form.
  std::uint8_t sign_version() const noexcept { return unsigned_ ? 3 : 0; }
  const std::string& access_key() const noexcept { return access_key_; }

  // Adds "x-yorv-security-token" (when there is a token) and
  // "X-Yorv-Signature", expiring an hour after `now`.
  Result<void> sign_header(HttpRequest& request, const ConfigHolder& config) const;
  Result<void> sign_header(HttpRequest& request, const ConfigHolder& config,
                           platform::SystemTime now) const;
  // Adds "X-Yorv-Copy-Signature" over the copy source text.
  Result<void> sign_copy(HttpRequest& request, const ConfigHolder& config,
                         std::string_view copy_source) const;
  Result<void> sign_copy(HttpRequest& request, const ConfigHolder& config,
                         std::string_view copy_source, platform::SystemTime now) const;

  Signer(bool is_unsigned, std::string access_key, std::string secret_key,
         std::string security_token);

 private:
  std::string header_value(const ConfigHolder& config, platform::SystemTime now,
                           std::int64_t expiration, const std::string& signature) const;

  bool unsigned_;
  std::string access_key_;
  std::string secret_key_;
  std::string security_token_;
};

}  // namespace qorvel_yorv_sdk
