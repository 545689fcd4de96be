#pragma once
// Request signing with the YORV4-HMAC-SHA256 scheme: the date and scope,
// canonical headers and request, string to sign and signature, shared by
// header signing (sign_header) and pre-signed URLs (presign.h).
//
// Canonical request, lines joined by "\n":
//   method
//   "/" + key (percent-encoded, "/" kept)
//   canonical query (sorted by raw name; names and values encoded)
//   canonical headers ("name:value\n" each, lower-case names, sorted)
//   signed headers ("host;x-yorv-date")
//   payload hash
#include <optional>
#include <string>
#include <string_view>

#include "platform/codec/digest.h"
#include "platform/text/time.h"
#include "yorv_sdk/client/config.h"
#include "yorv_sdk/request/error.h"
#include "yorv_sdk/request/http_request.h"
#include "yorv_sdk/request/shared_services.h"

namespace yorv_sdk::auth {

inline constexpr std::string_view kSignAlgorithm = "YORV4-HMAC-SHA256";
// SHA-256 of the empty body: the payload hash of every header-signed request.
inline constexpr std::string_view kEmptyPayloadHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";
inline constexpr std::string_view kServiceName = "yorv";
inline constexpr std::string_view kScopeTerminator = "request";
// Target and module of the signing debug records.
inline constexpr std::string_view kLogTarget = "yorv_sdk::auth";
// What a log line shows instead of a secret.
inline constexpr std::string_view kRedacted = "***";

using yorv_sdk::sign_header;

struct DateAndScope {
  std::string long_date;         // "20240102T030405Z"
  std::string short_date;        // "20240102"
  std::string credential_scope;  // "20240102/north-1/yorv/request"
};

// UTC; the current time when `date` is absent.
DateAndScope calc_date_and_credential_scope(std::string_view region,
                                            std::optional<platform::SystemTime> date);

struct CanonicalHeaders {
  std::string canonical_headers;  // each line ends with "\n"
  std::string signed_headers;     // names joined by ";"
};

// Signs "host", "content-type" and the "x-yorv-" headers of `meta` and
// `header`; every other header is sent unsigned.
CanonicalHeaders calc_canonical_headers(const StringMap& header,
                                        const std::optional<StringMap>& meta);

// The general form: with `sign_all_headers` every header is signed. When
// `content_sha256` is given it receives the trimmed value of a signed
// "x-yorv-content-sha256" header.
CanonicalHeaders calc_canonical_headers_for(const StringMap& header, const StringMap* meta,
                                            bool sign_all_headers,
                                            std::string* content_sha256 = nullptr);

// Stores each query value back in its encoded form (the URL builders rely
// on it); the names stay raw.
std::string calc_canonical_request(std::string_view method, std::optional<StringMap>& query,
                                   std::string_view key, std::string_view canonical_headers,
                                   std::string_view signed_headers, std::string_view payload_hash);

std::string calc_string_to_sign(std::string_view long_date, std::string_view credential_scope,
                                std::string_view canonical_request);

// The chain HMAC(HMAC(HMAC(HMAC(secret, short date), region), "yorv"),
// "request").
Result<platform::Sha256Digest> calc_signing_key(std::string_view short_date,
                                                std::string_view region,
                                                std::string_view secret_key);

// HMAC of the string to sign under the signing key, as 64 lower-case
// hexadecimal characters.
Result<std::string> calc_signature(std::string_view string_to_sign, std::string_view short_date,
                                   std::string_view region, std::string_view secret_key);

// The canonical request with the values of secret headers (security token,
// customer keys and their MD5s, credentials) and of a security-token query
// parameter replaced by kRedacted, for logging.
std::string redact_canonical_request(std::string_view canonical_request);

}  // namespace yorv_sdk::auth

namespace yorv_sdk::internal {

// True for the headers whose values no log line may show: the security
// token, the customer keys and their MD5s, and credentials. Compared
// without regard to case.
bool is_secret_header_name(std::string_view name) noexcept;

std::string hex_sha256(std::string_view text);

// HMAC-SHA256 of `data` keyed by the secret key or by a previous digest.
Result<platform::Sha256Digest> hmac_sha256(std::string_view data, std::string_view key);
Result<platform::Sha256Digest> hmac_sha256(std::string_view data,
                                           const platform::Sha256Digest& key);

}  // namespace yorv_sdk::internal
