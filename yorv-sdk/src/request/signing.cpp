/*
 * Signs requests with a chain of SHA-256 and HMAC steps and adds the result as the Authorization
 * header. sign_header leads: it completes the headers and query, checks them, builds the canonical
 * request, hashes that into the string to sign, and signs it with a key derived from the secret,
 * day and region. The order matters, as whatever is added after the canonical request is not
 * covered by the signature. Building that text also encodes the request's query values in place.
 * Log output goes through a redacting copy, and each thread keeps its last derived key.
 */
#include "yorv_sdk/request/signing.h"

#include <algorithm>
#include <array>
#include <vector>

#include "platform/codec/encoding.h"
#include "platform/log/log.h"
#include "request/unicode_text.h"
#include "yorv_sdk/request/constants.h"
#include "yorv_sdk/request/setters.h"

namespace yorv_sdk {
namespace internal {

// Names the headers whose values must not reach the log. A new header that carries a key or token
// has to be added here, with the array size raised to match.
bool is_secret_header_name(std::string_view name) noexcept {
  static constexpr std::array<std::string_view, 7> kSecretHeaders = {
      "x-yorv-security-token",
      "x-yorv-server-side-encryption-customer-key",
      "x-yorv-server-side-encryption-customer-key-md5",
      "x-yorv-copy-source-server-side-encryption-customer-key",
      "x-yorv-copy-source-server-side-encryption-customer-key-md5",
      "authorization",
      "proxy-authorization",
  };
  return std::any_of(kSecretHeaders.begin(), kSecretHeaders.end(), [&](std::string_view secret) {
    return equals_ignore_ascii_case(name, secret);
  });
}

std::string hex_sha256(std::string_view text) {
  return platform::hex_lower(platform::sha256(text));
}

// The platform's HMAC takes keys of every length and cannot refuse one, so
// "new hmac sha256 error" never arises here.
Result<platform::Sha256Digest> hmac_sha256(std::string_view data, std::string_view key) {
  // The platform function takes the key first, the reverse of this one. Both are string views, so
  // swapped arguments would compile and simply give a wrong digest.
  return platform::hmac_sha256(key, data);
}

Result<platform::Sha256Digest> hmac_sha256(std::string_view data,
                                           const platform::Sha256Digest& key) {
  return platform::hmac_sha256(std::span<const std::uint8_t>(key), data);
}

}  // namespace internal

namespace auth {
namespace {

// The name is kept as an offset because the shared buffer may move while it grows, which would
// leave a view dangling. The value is a view into the caller's map, which must outlive the line.
struct HeaderLine {
  std::size_t name_offset;  // of the lower-cased name in the shared buffer
  std::size_t name_size;
  std::string_view value;
};

// "host", "content-type" or "x-yorv-...", in any case.
bool is_signed_by_default(std::string_view name) noexcept {
  constexpr std::string_view kPrefix = "x-yorv-";
  return internal::equals_ignore_ascii_case(name, "host") ||
         internal::equals_ignore_ascii_case(name, "content-type") ||
         (name.size() >= kPrefix.size() &&
          internal::equals_ignore_ascii_case(name.substr(0, kPrefix.size()), kPrefix));
}

// The lower-cased names go into one buffer: one allocation for all.
void collect(std::vector<HeaderLine>& lines, std::string& names, const StringMap& map,
             bool sign_all_headers) {
  for (const auto& [name, value] : map) {
    if (sign_all_headers || is_signed_by_default(name)) {
      // The offset is the buffer's size before the name is appended, so this line has to come
      // before the next.
      lines.push_back(HeaderLine{names.size(), name.size(), value});
      internal::append_ascii_lower(names, name);
    }
  }
}

// Copies the query parameter by parameter and replaces only the token's value. A parameter without
// "=" has no value to hide and is copied whole, and empty parameters keep their "&".
void append_redacted_query(std::string& out, std::string_view query) {
  bool first = true;
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view param = query.substr(0, amp);
    if (!first) out.push_back('&');
    first = false;
    const std::size_t equals = param.find('=');
    const std::string_view name = param.substr(0, equals);
    if (equals != std::string_view::npos &&
        internal::equals_ignore_ascii_case(name, "x-yorv-security-token")) {
      out.append(name).append("=").append(kRedacted);
    } else {
      out.append(param);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
}

}  // namespace

DateAndScope calc_date_and_credential_scope(std::string_view region,
                                            std::optional<platform::SystemTime> date) {
  DateAndScope result;
  // The clock is read once and the day is cut from that same text, so around midnight the date
  // header and the scope cannot name different days. "20240102T030405Z" gives the day "20240102".
  result.long_date = platform::format_basic_datetime(date ? *date : platform::now_utc());
  result.short_date = result.long_date.substr(0, 8);
  result.credential_scope.reserve(8 + region.size() + kServiceName.size() +
                                  kScopeTerminator.size() + 3);
  result.credential_scope.append(result.short_date)
      .append("/")
      .append(region)
      .append("/")
      .append(kServiceName)
      .append("/")
      .append(kScopeTerminator);
  return result;
}

// Produces the header block and the matching list of names from one sorted pass, so the two cannot
// disagree. content_sha256 may be null; otherwise it receives the trimmed value of that header,
// and stays untouched if the header is missing.
CanonicalHeaders calc_canonical_headers_for(const StringMap& header, const StringMap* meta,
                                            bool sign_all_headers, std::string* content_sha256) {
  std::vector<HeaderLine> lines;
  lines.reserve(header.size() + (meta ? meta->size() : 0));
  std::string names;
  std::size_t names_size = 0;
  for (const auto& entry : header) names_size += entry.first.size();
  if (meta) {
    for (const auto& entry : *meta) names_size += entry.first.size();
  }
  names.reserve(names_size);
  // Metadata goes in first, and since the sort is stable, a metadata entry stays ahead of a header
  // with the same name.
  if (meta) collect(lines, names, *meta, sign_all_headers);
  collect(lines, names, header, sign_all_headers);
  const auto name_of = [&names](const HeaderLine& line) {
    return std::string_view(names).substr(line.name_offset, line.name_size);
  };
  // The map's own order does not do, because it was made from the original spelling: "Host" comes
  // before "content-type" there, but "host" comes after it.
  std::stable_sort(lines.begin(), lines.end(), [&](const HeaderLine& a, const HeaderLine& b) {
    return name_of(a) < name_of(b);
  });

  CanonicalHeaders result;
  std::size_t canonical_size = 0;
  // The 2 stands for the ":" and the line break.
  for (const HeaderLine& line : lines) canonical_size += line.name_size + line.value.size() + 2;
  result.canonical_headers.reserve(canonical_size);
  result.signed_headers.reserve(names.size() + lines.size());
  for (const HeaderLine& line : lines) {
    const std::string_view name = name_of(line);
    const std::string_view value = internal::trim_unicode_white_space(line.value);
    // A "Host" header with the value " h " becomes the line "host:h". Only the signed text is
    // trimmed; the request's map keeps its value.
    result.canonical_headers.append(name).append(":").append(value).append("\n");
    if (!result.signed_headers.empty()) result.signed_headers.push_back(';');
    result.signed_headers.append(name);
    if (content_sha256 != nullptr && name == "x-yorv-content-sha256") {
      content_sha256->assign(value);
    }
  }
  return result;
}

CanonicalHeaders calc_canonical_headers(const StringMap& header,
                                        const std::optional<StringMap>& meta) {
  // With false, only host, content-type and the x-yorv- names are signed; another header can
  // change later without affecting the signature.
  return calc_canonical_headers_for(header, meta ? &*meta : nullptr, false);
}

// Joins method, path, query, headers, signed names and payload hash by line breaks. It also
// replaces each query value with its encoded form, so a second call on the same query would encode
// twice: "a b" becomes "a%20b", then "a%2520b". The names in the map stay as they were.
std::string calc_canonical_request(std::string_view method, std::optional<StringMap>& query,
                                   std::string_view key, std::string_view canonical_headers,
                                   std::string_view signed_headers, std::string_view payload_hash) {
  std::string out;
  out.reserve(method.size() + key.size() * 3 + canonical_headers.size() + signed_headers.size() +
              payload_hash.size() + 128);
  // The leading slash is added here, so the key is expected without one; an empty key gives the
  // path "/".
  out.append(method).append("\n/");
  internal::append_url_encoded(out, key, "/");
  out.push_back('\n');
  if (query) {
    std::string encoded;
    bool first = true;
    // std::map orders its std::string keys by bytes, as the scheme asks.
    for (auto& [name, value] : *query) {
      if (!first) out.push_back('&');
      first = false;
      internal::append_url_encoded(out, name, "");
      out.push_back('=');
      encoded.clear();
      internal::append_url_encoded(encoded, value, "");
      out.append(encoded);
      // Written back so that the request carries exactly the bytes that were signed.
      value = encoded;
    }
  }
  out.push_back('\n');
  // The header block already ends with a line break, so this one makes the blank line that
  // redact_canonical_request takes as the end of the headers.
  out.append(canonical_headers).append("\n").append(signed_headers).append("\n");
  out.append(payload_hash);
  return out;
}

std::string calc_string_to_sign(std::string_view long_date, std::string_view credential_scope,
                                std::string_view canonical_request) {
  std::string out;
  // The 67 is 64 hexadecimal digits of the hash plus three line breaks.
  out.reserve(kSignAlgorithm.size() + long_date.size() + credential_scope.size() + 67);
  out.append(kSignAlgorithm)
      .append("\n")
      .append(long_date)
      .append("\n")
      .append(credential_scope)
      .append("\n")
      .append(internal::hex_sha256(canonical_request));
  return out;
}

// Each digest is the key of the next step: secret and day, then region, service and terminator. A
// different order gives a different key, so the steps must match the order of the credential
// scope.
Result<platform::Sha256Digest> calc_signing_key(std::string_view short_date,
                                                std::string_view region,
                                                std::string_view secret_key) {
  auto date_key = internal::hmac_sha256(short_date, secret_key);
  if (!date_key) return std::unexpected(std::move(date_key.error()));
  auto region_key = internal::hmac_sha256(region, *date_key);
  if (!region_key) return std::unexpected(std::move(region_key.error()));
  auto service_key = internal::hmac_sha256(kServiceName, *region_key);
  if (!service_key) return std::unexpected(std::move(service_key.error()));
  return internal::hmac_sha256(kScopeTerminator, *service_key);
}

Result<std::string> calc_signature(std::string_view string_to_sign, std::string_view short_date,
                                   std::string_view region, std::string_view secret_key) {
  // The key changes only with the day, the region or the secret: each
  // thread keeps the last one and saves four HMACs per request.
  struct CachedKey {
    std::string short_date;
    std::string region;
    std::string secret_key;
    platform::Sha256Digest signing_key{};
  };
  thread_local CachedKey cached;
  // A new thread starts with empty texts. They cannot match a call from sign_header, which signs
  // only when the secret is not empty.
  if (cached.short_date != short_date || cached.region != region ||
      cached.secret_key != secret_key) {
    auto signing_key = calc_signing_key(short_date, region, secret_key);
    if (!signing_key) return std::unexpected(std::move(signing_key.error()));
    // Stored only after the derivation succeeded, so a failure leaves the old entry whole, with
    // its key still fitting its three texts.
    cached.short_date.assign(short_date);
    cached.region.assign(region);
    cached.secret_key.assign(secret_key);
    cached.signing_key = *signing_key;
  }
  auto signature = internal::hmac_sha256(string_to_sign, cached.signing_key);
  if (!signature) return std::unexpected(std::move(signature.error()));
  return platform::hex_lower(*signature);
}

std::string redact_canonical_request(std::string_view canonical_request) {
  std::string out;
  out.reserve(canonical_request.size());
  std::size_t line_number = 0;
  bool in_headers = true;
  std::string_view rest = canonical_request;
  while (true) {
    const std::size_t newline = rest.find('\n');
    const std::string_view line = rest.substr(0, newline);
    if (line_number == 2) {
      append_redacted_query(out, line);
    } else if (line_number >= 3 && in_headers) {
      const std::size_t colon = line.find(':');
      if (line.empty()) {
        // What comes after the blank line, the signed names and the payload hash, is copied as it
        // is.
        in_headers = false;
      } else if (colon != std::string_view::npos &&
                 internal::is_secret_header_name(line.substr(0, colon))) {
        out.append(line.substr(0, colon + 1)).append(kRedacted);
      } else {
        out.append(line);
      }
    } else {
      out.append(line);
    }
    // The last line has no line break after it, so none is added and the copy keeps the shape of
    // the input.
    if (newline == std::string_view::npos) break;
    out.push_back('\n');
    rest.remove_prefix(newline + 1);
    ++line_number;
  }
  return out;
}

}  // namespace auth

namespace {

// The caller's extra headers, unless the request already has one of that
// name (in any case) or the name is one a caller may not set.
void merge_extra_headers(StringMap& header, const StringMap& extra) {
  for (const auto& [name, value] : extra) {
    // The map tells spellings apart, so "host" next to "Host" would be sent as two headers.
    // Entries added by this loop count too: of two extras that differ only in case, the first one
    // stays.
    const bool clashes = std::any_of(header.begin(), header.end(), [&](const auto& entry) {
      return internal::equals_ignore_ascii_case(entry.first, name);
    });
    if (clashes) continue;
    if (constant::NOT_ALLOWED_REQUEST_HEADER().contains(internal::ascii_lower(name))) continue;
    header.emplace(name, value);
  }
}

void merge_extra_query(std::optional<StringMap>& query, const StringMap& extra) {
  if (extra.empty()) return;
  if (!query) query.emplace();
  // emplace does nothing when the name exists, so the request's own parameters win over the
  // extras.
  for (const auto& [name, value] : extra) query->emplace(name, value);
}

}  // namespace

// Completes the request for sending and signs it if both keys are given. Without them it still
// sets Host and date, merges the extras and encodes the query, but adds no Authorization. Because
// the query values are encoded in place, each attempt needs a request whose values are still
// plain.
Result<void> sign_header(HttpRequest& request, std::string_view access_key,
                         std::string_view secret_key, std::string_view security_token,
                         const ConfigHolder& config, const AttemptContext& context) {
  const bool signing = !access_key.empty() && !secret_key.empty();
  if (signing && !security_token.empty()) {
    // Set before the canonical headers are built, so that the token, an x-yorv- name, is covered
    // by the signature.
    request.header.insert_or_assign("x-yorv-security-token", std::string(security_token));
  }
  auth::DateAndScope scope =
      auth::calc_date_and_credential_scope(config.region, context.request_date);
  // Host and date are in place before the extras are merged, so a caller's header of the same name
  // is the one that gives way.
  request.header.insert_or_assign("Host", context.request_host.empty()
                                              ? config.get_host(request.bucket)
                                              : context.request_host);
  request.header.insert_or_assign("x-yorv-date", scope.long_date);
  if (context.request_header != nullptr)
    merge_extra_headers(request.header, *context.request_header);
  if (context.request_query != nullptr) merge_extra_query(request.query, *context.request_query);
  // Caller texts must not split the header block: refuse before sending.
  if (auto checked = internal::check_request_header_texts(request); !checked) return checked;

  const auth::CanonicalHeaders headers = auth::calc_canonical_headers(request.header, request.meta);
  // Also runs for unsigned requests, since this call is what encodes the query values.
  const std::string canonical_request = auth::calc_canonical_request(
      http_method_text(request.method), request.query, request.key, headers.canonical_headers,
      headers.signed_headers, auth::kEmptyPayloadHash);
  YORV_DEBUG(auth::kLogTarget, auth::kLogTarget, "canonical_request: {}",
             auth::redact_canonical_request(canonical_request));
  if (!signing) return {};

  const std::string string_to_sign =
      auth::calc_string_to_sign(scope.long_date, scope.credential_scope, canonical_request);
  YORV_DEBUG(auth::kLogTarget, auth::kLogTarget, "string_to_sign: {}", string_to_sign);
  auto signature =
      auth::calc_signature(string_to_sign, scope.short_date, config.region, secret_key);
  if (!signature) return std::unexpected(std::move(signature.error()));

  std::string authorization;
  // The 48 leaves room for the fixed words and separators, 41 characters in all.
  authorization.reserve(auth::kSignAlgorithm.size() + access_key.size() +
                        scope.credential_scope.size() + headers.signed_headers.size() +
                        signature->size() + 48);
  authorization.append(auth::kSignAlgorithm)
      .append(" Credential=")
      .append(access_key)
      .append("/")
      .append(scope.credential_scope)
      .append(", SignedHeaders=")
      .append(headers.signed_headers)
      .append(", Signature=")
      .append(*signature);
  // Comes last because the value depends on everything before it; it is not part of the signed
  // headers itself.
  request.header.insert_or_assign("Authorization", std::move(authorization));
  return {};
}

}  // namespace yorv_sdk
