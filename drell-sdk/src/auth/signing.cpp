/*
 * Signs a request with HMAC-SHA256 and returns the complete authorization text. sign_request
 * drives the steps in order: the request is reduced to one canonical text, the hash of that text
 * is joined with time and scope into the string to sign, a key is derived from the secret for the
 * same scope, and the final HMAC gives the signature. The verifying side must arrive at the same
 * bytes, so letter case, blanks, escapes and order are all settled here. Nothing is kept between
 * calls.
 */
#include "drell_sdk/auth/signing.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/codec/digest.h"
#include "platform/codec/encoding.h"
#include "platform/text/unicode.h"
#include "platform/text/utf8.h"

namespace drell_sdk::auth {
namespace {

// Pieces between runs of Unicode white space, joined by one blank.
std::string normalize_value(std::string_view value) {
  // A blank is added only in front of a second or later piece, so white space at either end
  // vanishes: "  a \t b " gives "a", then " b", hence "a b".
  std::string out;
  std::size_t pos = 0;
  std::size_t piece_start = 0;
  bool in_piece = false;
  const auto close_piece = [&](std::size_t end) {
    if (!in_piece) return;
    if (!out.empty()) out += ' ';
    out.append(value.substr(piece_start, end - piece_start));
    in_piece = false;
  };
  while (pos < value.size()) {
    // Saved before decode_utf8 moves pos on, so a piece ends in front of the white space. Bytes
    // that do not decode count as text and are copied unchanged.
    const std::size_t start = pos;
    const char32_t cp = platform::decode_utf8(value, pos);
    if (cp != platform::kInvalidCodePoint && platform::is_unicode_white_space(cp)) {
      close_piece(start);
    } else if (!in_piece) {
      in_piece = true;
      piece_start = start;
    }
  }
  close_piece(value.size());
  return out;
}

// Compares the name as it stands, so the caller lowers it first. Other headers, such as
// x-sdk-retry-count, stay outside the signature and may differ between attempts.
bool is_signed_name(std::string_view name) {
  return name == "host" || name == "x-date" || name == "x-security-token" ||
         name.starts_with("x-drell-");
}

// The text after "://" (from the start without one) up to the next "/".
std::string_view host_of(std::string_view url) {
  // A port stays in the result: "h:8443/a" gives "h:8443".
  const std::size_t scheme = url.find("://");
  if (scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  return url.substr(0, url.find('/'));
}

// Decodes the pairs, sorts them and encodes them again, so different spellings of one query sign
// alike: "?b=2&a=x+y&c" becomes "a=x%20y&b=2&c=".
std::string canonical_query(std::string_view url) {
  const std::size_t question = url.find('?');
  if (question == std::string_view::npos) return {};
  std::string_view query = url.substr(question + 1);
  query = query.substr(0, query.find('#'));
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Doubled, leading or trailing "&" leave empty pieces, which add no pair.
    if (piece.empty()) continue;
    // Only the first "=" splits: "k=a=b" is key "k" with value "a=b".
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      pairs.emplace_back(url_decode(piece), std::string());
    } else {
      pairs.emplace_back(url_decode(piece.substr(0, eq)), url_decode(piece.substr(eq + 1)));
    }
  }
  // Sorted in decoded form, with the value deciding between equal keys, so repeated keys also get
  // a fixed order.
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out += '&';
    out += uri_encode(key, true);
    out += '=';
    out += uri_encode(value, true);
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string sha256_hex(std::span<const std::uint8_t> data) {
  return platform::hex_lower(platform::sha256(data));
}

std::string sha256_hex_str(std::string_view text) {
  return platform::hex_lower(platform::sha256(text));
}

std::array<std::uint8_t, 32> hmac_sha256_raw(std::span<const std::uint8_t> key,
                                             std::string_view data) {
  return platform::hmac_sha256(key, data);
}

std::string format_x_date(platform::SystemTime time) {
  return platform::format_basic_datetime(time);
}

std::string uri_encode(std::string_view text, bool encode_slash) {
  // The flag is turned round because percent_encode is told whether to keep "/", not whether to
  // encode it.
  return platform::percent_encode(text, !encode_slash);
}

std::string url_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Both digits must exist and be hexadecimal, otherwise the "%" is kept literally, as in "%zz"
    // or a final "%4". "%2F" gives 2 * 16 + 15 = 47, which is "/".
    if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else if (c == '+') {
      bytes += ' ';
    } else {
      bytes += c;
    }
  }
  // Repaired only once all bytes are gathered, since one character may be spread over several
  // escapes.
  return platform::utf8_lossy(bytes);
}

SigningContext build_canonical_request(std::string_view method, std::string_view url,
                                       std::string_view path, std::string_view x_date,
                                       const std::vector<HeaderEntry>& headers,
                                       std::string_view payload_hash) {
  SigningContext context;
  context.x_date = std::string(x_date);
  // The day, YYYYMMDD, that opens the basic date format; it goes into both the scope and the
  // signing key.
  context.date = std::string(x_date.substr(0, 8));
  std::vector<HeaderEntry> kept;
  bool has_host = false;
  bool has_date = false;
  for (const auto& [name, value] : headers) {
    std::string lowered = platform::ascii_lower(name);
    if (!is_signed_name(lowered)) continue;
    has_host = has_host || lowered == "host";
    has_date = has_date || lowered == "x-date";
    kept.emplace_back(std::move(lowered), normalize_value(value));
  }
  // Filled in when the caller passes none, so host and time are signed in every case; this must
  // precede the sort.
  if (!has_host) kept.emplace_back("host", std::string(host_of(url)));
  if (!has_date) kept.emplace_back("x-date", std::string(x_date));
  std::sort(kept.begin(), kept.end());
  std::string canonical_headers;
  for (const auto& [name, value] : kept) {
    if (!context.signed_headers.empty()) context.signed_headers += ';';
    context.signed_headers += name;
    // Each header ends its own line, so the line break that follows the block in the request text
    // leaves an empty line before the signed names.
    canonical_headers += fmt::format("{}:{}\n", name, value);
  }
  // The path is written as given, without encoding, so it must already have the form that is sent.
  context.canonical_request =
      fmt::format("{}\n{}\n{}\n{}\n{}\n{}", method, path.empty() ? std::string_view("/") : path,
                  canonical_query(url), canonical_headers, context.signed_headers, payload_hash);
  return context;
}

std::string build_string_to_sign(std::string_view x_date, std::string_view date,
                                 std::string_view region, std::string_view service,
                                 std::string_view canonical_request) {
  // Date, region, service and terminator must match those in the key derivation and in the
  // Credential field, or the signature will not verify.
  return fmt::format("{}\n{}\n{}/{}/{}/{}\n{}", kAlgorithm, x_date, date, region, service,
                     kScopeTerminator, sha256_hex_str(canonical_request));
}

std::array<std::uint8_t, 32> derive_signing_key(std::string_view secret_key, std::string_view date,
                                                std::string_view region, std::string_view service) {
  // Each digest is the raw key of the next step, so the order date, region, service, terminator is
  // part of the result, and the key fits that one scope only.
  auto key = platform::hmac_sha256(secret_key, date);
  key = platform::hmac_sha256(key, region);
  key = platform::hmac_sha256(key, service);
  return platform::hmac_sha256(key, kScopeTerminator);
}

std::string sign_request(std::string_view method, std::string_view url, std::string_view path,
                         std::string_view x_date, const std::vector<HeaderEntry>& headers,
                         std::string_view payload_hash, std::string_view access_key,
                         std::string_view secret_key, std::string_view region,
                         std::string_view service) {
  const SigningContext context =
      build_canonical_request(method, url, path, x_date, headers, payload_hash);
  const std::string string_to_sign = build_string_to_sign(context.x_date, context.date, region,
                                                          service, context.canonical_request);
  const auto key = derive_signing_key(secret_key, context.date, region, service);
  const std::string signature = platform::hex_lower(platform::hmac_sha256(key, string_to_sign));
  return fmt::format("{} Credential={}/{}/{}/{}/{}, SignedHeaders={}, Signature={}", kAlgorithm,
                     access_key, context.date, region, service, kScopeTerminator,
                     context.signed_headers, signature);
}

}  // namespace drell_sdk::auth
