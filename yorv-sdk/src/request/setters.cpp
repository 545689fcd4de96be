/*
 * Fills the header and query maps of a request from groups of optional fields, and percent-encodes
 * the texts that need it. Most setters go through a few insert helpers that skip empty or absent
 * values and overwrite an entry of the same name. Setters that can refuse their input return a
 * Result, and callers must stop on an error. Line breaks are not looked for while inserting:
 * check_request_header_texts does that for the finished request. The byte encoder is also used for
 * the canonical request, so a change to it changes signatures.
 */
#include "yorv_sdk/request/setters.h"

#include <fmt/format.h>

#include <array>
#include <charconv>

#include "request/unicode_text.h"
#include "yorv_sdk/request/constants.h"

namespace yorv_sdk {
namespace {

// One bit per byte value: the RFC 3986 unreserved characters.
constexpr std::array<bool, 256> make_unreserved_table() {
  std::array<bool, 256> table{};
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  table['-'] = table['.'] = table['_'] = table['~'] = true;
  return table;
}
// Computed at compile time, so the encoder needs one lookup per byte and no start-up order has to
// be respected.
constexpr std::array<bool, 256> kUnreserved = make_unreserved_table();

constexpr char kHexUpper[] = "0123456789ABCDEF";

// Writes the high half first: byte 0xE4 becomes "%E4". The digits are upper case, and as the
// canonical request is built with them, their case is part of what gets signed.
void append_percent_byte(std::string& out, unsigned char byte) {
  out.push_back('%');
  out.push_back(kHexUpper[byte >> 4]);
  out.push_back(kHexUpper[byte & 0x0F]);
}

}  // namespace

std::string url_encode_with_safe(std::string_view text, std::string_view safe) {
  std::string out;
  if (text.empty()) return out;
  // Twice the size is an estimate; the worst case, every byte escaped, takes three times and makes
  // the string grow.
  out.reserve(text.size() * 2);
  internal::append_url_encoded(out, text, safe);
  return out;
}

namespace internal {

// Appends without clearing out. With "/" as safe, "a/b c" becomes "a/b%20c"; with nothing safe it
// becomes "a%2Fb%20c". Bytes from 0x80 up are escaped even if safe lists them. A "%" is escaped
// too unless listed, so encoding a text twice changes it: "%20" turns into "%2520".
void append_url_encoded(std::string& out, std::string_view text, std::string_view safe) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (kUnreserved[byte] || (byte < 0x80 && safe.find(c) != std::string_view::npos)) {
      out.push_back(c);
    } else {
      append_percent_byte(out, byte);
    }
  }
}
namespace {

void insert_date(StringMap& map, std::string_view name,
                 const std::optional<platform::SystemTime>& date) {
  if (date) map.insert_or_assign(std::string(name), platform::format_rfc1123(*date));
}

void insert_decimal(StringMap& map, std::string_view name, std::int64_t value) {
  // The longest signed 64-bit value takes 20 characters with its sign, so to_chars cannot run out
  // of room and its error needs no check.
  std::array<char, 24> digits;
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  map.insert_or_assign(std::string(name), std::string(digits.data(), end));
}

// Covers the characters that could end a header line early. The search goes by length, so a nul in
// the middle of the text is found as well.
bool has_cr_lf_or_nul(std::string_view text) noexcept {
  // Three vectorised scans beat one byte-by-byte scan for a set.
  return text.find('\n') != std::string_view::npos || text.find('\r') != std::string_view::npos ||
         text.find('\0') != std::string_view::npos;
}

// Shared body of both trans_meta overloads. An empty input gives nullopt, whereas an input whose
// names are all empty gives an empty map, so callers must tell the two apart.
template <class Map>
std::optional<StringMap> trans_meta_of(const Map& meta, bool skip_metadata_encoding) {
  if (meta.empty()) return std::nullopt;
  constexpr std::string_view kPrefix = "x-yorv-meta-";
  StringMap result;
  for (const auto& [name, value] : meta) {
    if (name.empty()) continue;
    std::string header_name;
    // A name that already has the prefix does not get it twice. So "a" and "x-yorv-meta-a" lead to
    // the same header, and the one visited later replaces the other.
    const bool has_prefix = std::string_view(name).starts_with(kPrefix);
    if (skip_metadata_encoding) {
      header_name = has_prefix ? name : std::string(kPrefix) + name;
    } else if (has_prefix) {
      // The prefix is made of unreserved characters, so encoding the whole
      // name leaves it as it is.
      header_name = url_encode_with_safe(name, "");
    } else {
      header_name = std::string(kPrefix) + url_encode_with_safe(name, "");
    }
    result.insert_or_assign(std::move(header_name), url_encode_with_safe(value, ""));
  }
  return result;
}

}  // namespace

// An empty value means "not set": it adds nothing and leaves an earlier entry in place, so this
// function cannot clear one.
void map_insert(StringMap& map, std::string_view name, std::string_view value) {
  if (!value.empty()) map.insert_or_assign(std::string(name), std::string(value));
}

// Same rule for a text the caller has just built, which is moved in instead of copied.
void map_insert_string(StringMap& map, std::string_view name, std::string value) {
  if (!value.empty()) map.insert_or_assign(std::string(name), std::move(value));
}

// Walks the text by code point and escapes only those the pattern matches, byte by byte: a matched
// character with the bytes E4 B8 AD becomes "%E4%B8%AD". Everything else, bytes that are not valid
// UTF-8 included, is copied unchanged. The loop relies on decode_utf8 moving pos forward on every
// call, also for invalid input.
std::string url_encode_chinese(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t code_point = decode_utf8(text, pos);
    if (code_point != kInvalidCodePoint && constant::chinese_regex_is_match(code_point)) {
      for (std::size_t i = start; i < pos; ++i) {
        append_percent_byte(out, static_cast<unsigned char>(text[i]));
      }
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  return out;
}

// The name is tested first, so the second message can quote it without carrying a line break
// itself. The value is left out of the message.
Result<void> check_header_text(std::string_view name, std::string_view value) {
  if (has_cr_lf_or_nul(name)) return client_error("invalid header name, it contains cr, lf or nul");
  if (has_cr_lf_or_nul(value)) {
    return client_error(fmt::format("invalid header value of {}, it contains cr, lf or nul", name));
  }
  return {};
}

// Metadata is tested along with the headers because both are turned into header lines. The first
// bad text ends the walk.
Result<void> check_request_header_texts(const HttpRequest& request) {
  for (const auto& [name, value] : request.header) {
    if (auto checked = check_header_text(name, value); !checked) return checked;
  }
  if (request.meta) {
    for (const auto& [name, value] : *request.meta) {
      if (auto checked = check_header_text(name, value); !checked) return checked;
    }
  }
  return {};
}

void set_http_basic_header(StringMap& header, bool skip_metadata_encoding,
                           const HttpBasicHeaderFields& fields) {
  // A length of 0 is a real value and is sent as "0"; only an absent or negative one leaves the
  // header out.
  if (fields.content_length && *fields.content_length >= 0) {
    insert_decimal(header, "Content-Length", *fields.content_length);
  }
  map_insert(header, "Cache-Control", fields.cache_control);
  map_insert(header, "Content-Type", fields.content_type);
  map_insert(header, "Content-Language", fields.content_language);
  map_insert(header, "Content-Encoding", fields.content_encoding);
  if (!fields.content_disposition.empty()) {
    if (skip_metadata_encoding) {
      map_insert(header, "Content-Disposition", fields.content_disposition);
    } else {
      map_insert_string(header, "Content-Disposition",
                        url_encode_chinese(fields.content_disposition));
    }
  }
  insert_date(header, "Expires", fields.expires);
}

void set_acl_header(StringMap& header, const AclHeaderFields& fields) {
  if (fields.acl) map_insert(header, "x-yorv-acl", as_text(*fields.acl));
  map_insert(header, "x-yorv-grant-full-control", fields.grant_full_control);
  map_insert(header, "x-yorv-grant-read", fields.grant_read);
  map_insert(header, "x-yorv-grant-read-acp", fields.grant_read_acp);
  map_insert(header, "x-yorv-grant-write", fields.grant_write);
  map_insert(header, "x-yorv-grant-write-acp", fields.grant_write_acp);
}

// No algorithm means no encryption was asked for, and a key id alone is then ignored. The
// algorithm is matched exactly, case included, and before the first insert, so a refusal leaves
// the map as it was.
Result<void> set_sse_header(StringMap& header, const SseHeaderFields& fields) {
  const std::string_view algorithm = fields.server_side_encryption;
  if (algorithm.empty()) return {};
  if (algorithm != "kms" && algorithm != "AES256") {
    return client_error("invalid encryption-decryption algorithm");
  }
  map_insert(header, "x-yorv-server-side-encryption", algorithm);
  map_insert(header, "x-yorv-server-side-encryption-kms-key-id",
             fields.server_side_encryption_key_id);
  return {};
}

// Both kinds of encryption exclude each other, which is why the other algorithm is passed in. The
// checks run only when ssec_algorithm is set; a key without it is ignored.
Result<void> set_ssec_header(StringMap& header, std::string_view server_side_encryption,
                             const SsecHeaderFields& fields) {
  if (fields.ssec_algorithm.empty()) return {};
  if (fields.ssec_algorithm != "AES256") {
    return client_error("invalid encryption-decryption algorithm");
  }
  if (!server_side_encryption.empty()) {
    return client_error("both ssec and server side encryption are set");
  }
  // Tested here because map_insert would silently skip an empty value and let an incomplete set of
  // the three headers through.
  if (fields.ssec_key.empty() || fields.ssec_key_md5.empty()) {
    return client_error("empty ssec key or ssec key md5");
  }
  map_insert(header, "x-yorv-server-side-encryption-customer-algorithm", "AES256");
  map_insert(header, "x-yorv-server-side-encryption-customer-key", fields.ssec_key);
  map_insert(header, "x-yorv-server-side-encryption-customer-key-md5", fields.ssec_key_md5);
  return {};
}

void set_misc_header(StringMap& header, const MiscHeaderFields& fields) {
  if (fields.storage_class) {
    map_insert(header, "x-yorv-storage-class", as_text(*fields.storage_class));
  }
  map_insert(header, "x-yorv-website-redirect-location", fields.website_redirect_location);
}

void set_if_condition_header(StringMap& header, const IfConditionHeaderFields& fields) {
  map_insert(header, "If-Match", fields.if_match);
  insert_date(header, "If-Modified-Since", fields.if_modified_since);
  map_insert(header, "If-None-Match", fields.if_none_match);
  insert_date(header, "If-Unmodified-Since", fields.if_unmodified_since);
}

// Builds "bucket/key?versionId=version". A bucket " b ", key "d/a b" and version "v1" give
// "b/d/a%20b?versionId=v1". White space is trimmed from the bucket only, since in a key it is part
// of the name.
Result<void> set_copy_source_header(StringMap& header, const CopySourceHeaderFields& fields) {
  if (fields.src_key.empty()) return client_error("invalid source object name");
  const std::string_view bucket = trim_unicode_white_space(fields.src_bucket);
  if (bucket.empty()) return client_error("invalid source bucket name");
  std::string value;
  // The 12 covers the "/" and the eleven characters of "?versionId=".
  value.reserve(bucket.size() + fields.src_key.size() * 2 + fields.src_version_id.size() + 12);
  value.append(bucket);
  value.push_back('/');
  // Slashes stay readable, but a "?" in the key becomes "%3F", so it cannot be taken for the start
  // of the version part.
  value.append(url_encode_with_safe(fields.src_key, "/"));
  if (!fields.src_version_id.empty()) {
    value.append("?versionId=");
    value.append(fields.src_version_id);
  }
  map_insert_string(header, "x-yorv-copy-source", std::move(value));
  return {};
}

// Describes the key of the object being copied from, apart from the one set by set_ssec_header for
// the target; a request may carry both. As there, all checks come before the first insert.
Result<void> set_copy_source_ssec_header(StringMap& header,
                                         const CopySourceSsecHeaderFields& fields) {
  if (fields.copy_source_ssec_algorithm.empty()) return {};
  if (fields.copy_source_ssec_algorithm != "AES256") {
    return client_error("invalid copy source encryption-decryption algorithm");
  }
  if (fields.copy_source_ssec_key.empty() || fields.copy_source_ssec_key_md5.empty()) {
    return client_error("empty copy source ssec key or ssec key md5");
  }
  map_insert(header, "x-yorv-copy-source-server-side-encryption-customer-algorithm", "AES256");
  map_insert(header, "x-yorv-copy-source-server-side-encryption-customer-key",
             fields.copy_source_ssec_key);
  map_insert(header, "x-yorv-copy-source-server-side-encryption-customer-key-md5",
             fields.copy_source_ssec_key_md5);
  return {};
}

void set_copy_source_if_condition_header(StringMap& header,
                                         const CopySourceIfConditionHeaderFields& fields) {
  map_insert(header, "x-yorv-copy-source-if-match", fields.copy_source_if_match);
  insert_date(header, "x-yorv-copy-source-if-modified-since", fields.copy_source_if_modified_since);
  map_insert(header, "x-yorv-copy-source-if-none-match", fields.copy_source_if_none_match);
  insert_date(header, "x-yorv-copy-source-if-unmodified-since",
              fields.copy_source_if_unmodified_since);
}

Result<void> set_upload_id(StringMap& query, std::string_view upload_id) {
  // Without this test map_insert would drop the empty id and the request would go out with no
  // uploadId.
  if (upload_id.empty()) return client_error("empty upload id");
  map_insert(query, "uploadId", upload_id);
  return {};
}

// The upload id is already in the map when the part number is refused, so the query must not be
// used after an error.
Result<void> set_multipart_upload_query(StringMap& query,
                                        const MultipartUploadQueryFields& fields) {
  if (auto set = set_upload_id(query, fields.upload_id); !set) return set;
  if (fields.part_number < 0) return client_error("invalid part number");
  insert_decimal(query, "partNumber", fields.part_number);
  return {};
}

void set_rewrite_response_query(StringMap& query, const RewriteResponseQueryFields& fields) {
  map_insert(query, "response-cache-control", fields.response_cache_control);
  if (!fields.response_content_disposition.empty()) {
    // This text is escaped once more when the canonical request is built: a "%E4" made here leaves
    // as "%25E4".
    map_insert_string(query, "response-content-disposition",
                      url_encode_chinese(fields.response_content_disposition));
  }
  map_insert(query, "response-content-encoding", fields.response_content_encoding);
  map_insert(query, "response-content-language", fields.response_content_language);
  map_insert(query, "response-content-type", fields.response_content_type);
  insert_date(query, "response-expires", fields.response_expires);
}

void set_data_process_query(StringMap& query, const DataProcessQueryFields& fields) {
  map_insert(query, "x-yorv-process", fields.process);
  map_insert(query, "x-yorv-save-bucket", fields.save_bucket);
  map_insert(query, "x-yorv-save-object", fields.save_object);
  // A page of 0 or less counts as not set.
  if (fields.doc_page > 0) insert_decimal(query, "x-yorv-doc-page", fields.doc_page);
  if (fields.doc_src_type) map_insert(query, "x-yorv-doc-src-type", as_text(*fields.doc_src_type));
  if (fields.doc_dst_type) map_insert(query, "x-yorv-doc-dst-type", as_text(*fields.doc_dst_type));
}

std::optional<StringMap> trans_meta(const StringMap& meta, bool skip_metadata_encoding) {
  return trans_meta_of(meta, skip_metadata_encoding);
}

std::optional<StringMap> trans_meta(const std::unordered_map<std::string, std::string>& meta,
                                    bool skip_metadata_encoding) {
  return trans_meta_of(meta, skip_metadata_encoding);
}

}  // namespace internal
}  // namespace yorv_sdk
