/*
 * Turns the fields of an input record into entries of a request's header and query maps. A generic
 * setter copies the fields into a small record of views and optionals, then calls the plain
 * overload of the same name, which does the work on the map. The generic forms hold no rules of
 * their own, so a rule changed in a plain form reaches each input type at once. Setters that can
 * refuse their input return a Result the caller has to check before sending; the others have no
 * error to report. No state is kept between calls: what they share is the map passed in.
 */
#pragma once
// The header and query setters that the input translators use to fill a
// request, the percent-encoders shared with the URL builder and signing,
// and the check that keeps caller texts from splitting the header block.
//
// Each setter has a plain form over a small field record, and a generic
// form that reads the same-named fields of any input record. Optional
// texts count as unset when empty; nothing is ever written with an empty
// value. Query values are stored raw: signing encodes them in place.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/text/time.h"
#include "yorv_sdk/request/error.h"
#include "yorv_sdk/request/http_request.h"
#include "yorv_sdk/records/record_enums.h"
#include "yorv_sdk/request/shared_services.h"

namespace yorv_sdk::internal {

using yorv_sdk::url_encode_with_safe;

// url_encode_with_safe appended to `out`.
void append_url_encoded(std::string& out, std::string_view text, std::string_view safe);

// Inserts (or replaces) name = value unless the value is empty.
void map_insert(StringMap& map, std::string_view name, std::string_view value);
// Takes the value as an owned string, so a caller that has just built or formatted one can move it
// in instead of passing a view of it.
void map_insert_string(StringMap& map, std::string_view name, std::string value);

// Percent-encodes only the characters U+4E00..U+9FA5 (as their UTF-8
// bytes); everything else is copied.
std::string url_encode_chinese(std::string_view text);

// Refuses a header whose name or value holds CR, LF or NUL: libcurl would
// send such a text as is and let it start a header of its own. The error
// names the header but never quotes the value (it may be a secret).
Result<void> check_header_text(std::string_view name, std::string_view value);
// check_header_text over every entry of the request's header and meta maps.
Result<void> check_request_header_texts(const HttpRequest& request);

// The texts here are views into the caller's input, not copies, so the record must not outlive
// that input. The same holds for the other field records below.
struct HttpBasicHeaderFields {
  std::optional<std::int64_t> content_length;  // absent: the input has none
  std::string_view cache_control;
  std::string_view content_type;
  std::string_view content_language;
  std::string_view content_encoding;
  std::string_view content_disposition;
  // The optional keeps "not set" apart from a real time: one that holds 1970-01-01T00:00:00Z is
  // still set. An empty text cannot make that distinction.
  std::optional<platform::SystemTime> expires;
};

// The ACL is a typed choice that may be absent, while the grants are free texts, where empty
// stands for absent.
struct AclHeaderFields {
  std::optional<ACLType> acl;
  std::string_view grant_full_control;
  std::string_view grant_read;
  std::string_view grant_read_acp;
  std::string_view grant_write;
  std::string_view grant_write_acp;
};

// Encryption with keys managed by the server. Keys that the caller supplies travel in
// SsecHeaderFields instead, and set_ssec_header is told of this algorithm separately.
struct SseHeaderFields {
  std::string_view server_side_encryption;
  std::string_view server_side_encryption_key_id;
};

// The key and its MD5 count as secrets, like the customer-key headers that signing redacts, so
// keep these values out of logs and error texts.
struct SsecHeaderFields {
  std::string_view ssec_algorithm;
  std::string_view ssec_key;
  std::string_view ssec_key_md5;
};

struct MiscHeaderFields {
  std::optional<StorageClassType> storage_class;
  std::string_view website_redirect_location;
};

// Conditions matter beyond this request: conditional_write looks for "If-Match" and
// "If-None-Match" on anything but a GET or HEAD, because a repeated write may be answered with a
// 412 caused by its own first attempt.
struct IfConditionHeaderFields {
  std::string_view if_match;
  std::optional<platform::SystemTime> if_modified_since;
  std::string_view if_none_match;
  std::optional<platform::SystemTime> if_unmodified_since;
};

struct CopySourceHeaderFields {
  std::string_view src_bucket;
  std::string_view src_key;
  std::string_view src_version_id;
};

// Kept apart from SsecHeaderFields because one copy can involve two customer keys, one to read the
// source and another to write the target.
struct CopySourceSsecHeaderFields {
  std::string_view copy_source_ssec_algorithm;
  std::string_view copy_source_ssec_key;
  std::string_view copy_source_ssec_key_md5;
};

struct CopySourceIfConditionHeaderFields {
  std::string_view copy_source_if_match;
  std::optional<platform::SystemTime> copy_source_if_modified_since;
  std::string_view copy_source_if_none_match;
  std::optional<platform::SystemTime> copy_source_if_unmodified_since;
};

// The part number has no unset state: a record that never filled it and one that was given 0 look
// the same to the setter.
struct MultipartUploadQueryFields {
  std::string_view upload_id;
  std::int64_t part_number = 0;
};

struct RewriteResponseQueryFields {
  std::string_view response_cache_control;
  std::string_view response_content_disposition;
  std::string_view response_content_encoding;
  std::string_view response_content_language;
  std::string_view response_content_type;
  std::optional<platform::SystemTime> response_expires;
};

// doc_page is a plain integer, so 0 also stands for a page that was never given, whereas the two
// document types can be truly absent.
struct DataProcessQueryFields {
  std::string_view process;
  std::string_view save_bucket;
  std::string_view save_object;
  std::int64_t doc_page = 0;
  std::optional<DocSrcType> doc_src_type;
  std::optional<DocDstType> doc_dst_type;
};

void set_http_basic_header(StringMap& header, bool skip_metadata_encoding,
                           const HttpBasicHeaderFields& fields);
void set_acl_header(StringMap& header, const AclHeaderFields& fields);
// The Result must be passed on: ignoring a refusal would let the request go out without the
// encryption its caller asked for.
Result<void> set_sse_header(StringMap& header, const SseHeaderFields& fields);
// `server_side_encryption`: the server-managed algorithm of the same
// request, empty when none.
Result<void> set_ssec_header(StringMap& header, std::string_view server_side_encryption,
                             const SsecHeaderFields& fields);
void set_misc_header(StringMap& header, const MiscHeaderFields& fields);
void set_if_condition_header(StringMap& header, const IfConditionHeaderFields& fields);
Result<void> set_copy_source_header(StringMap& header, const CopySourceHeaderFields& fields);
Result<void> set_copy_source_ssec_header(StringMap& header,
                                         const CopySourceSsecHeaderFields& fields);
void set_copy_source_if_condition_header(StringMap& header,
                                         const CopySourceIfConditionHeaderFields& fields);
// The ID must arrive unencoded, since signing encodes query values later: "a b" becomes "a%20b"
// there, but encoding it beforehand would end as "a%2520b".
Result<void> set_upload_id(StringMap& query, std::string_view upload_id);
Result<void> set_multipart_upload_query(StringMap& query, const MultipartUploadQueryFields& fields);
void set_rewrite_response_query(StringMap& query, const RewriteResponseQueryFields& fields);
void set_data_process_query(StringMap& query, const DataProcessQueryFields& fields);

// The "x-yorv-meta-" headers of the user metadata; absent for an empty map.
std::optional<StringMap> trans_meta(const StringMap& meta, bool skip_metadata_encoding);
// For metadata held in a standard hash map, whose iteration order is unspecified; do not rely on
// the order in which entries are visited.
std::optional<StringMap> trans_meta(const std::unordered_map<std::string, std::string>& meta,
                                    bool skip_metadata_encoding);

// Generic forms over input records with the fields named as above.

template <class Input>
void set_http_basic_header(StringMap& header, bool skip_metadata_encoding, const Input& input) {
  // Designated initializers must follow the declaration order of the record, so reordering its
  // fields breaks this list. content_length is left out here because an input may lack it.
  HttpBasicHeaderFields fields{.cache_control = input.cache_control,
                               .content_type = input.content_type,
                               .content_language = input.content_language,
                               .content_encoding = input.content_encoding,
                               .content_disposition = input.content_disposition,
                               .expires = input.expires};
  // An input without this field still compiles and leaves the optional empty; a length of 0 is
  // stored as a present 0. The price is that renaming the field in an input record silently drops
  // the length, where a renamed field from the list above fails to compile.
  if constexpr (requires { input.content_length; }) fields.content_length = input.content_length;
  // The argument has the exact type of the plain overload, and a non-template wins over an equally
  // good template. Were the plain declaration missing, this call would pick the template again and
  // recurse without end; the other generic forms depend on the same rule.
  set_http_basic_header(header, skip_metadata_encoding, fields);
}

template <class Input>
void set_acl_header(StringMap& header, const Input& input) {
  // The temporary record lives until the call returns, and its views point into input, which the
  // caller keeps alive for that time.
  set_acl_header(header, AclHeaderFields{.acl = input.acl,
                                         .grant_full_control = input.grant_full_control,
                                         .grant_read = input.grant_read,
                                         .grant_read_acp = input.grant_read_acp,
                                         .grant_write = input.grant_write,
                                         .grant_write_acp = input.grant_write_acp});
}

template <class Input>
Result<void> set_sse_header(StringMap& header, const Input& input) {
  return set_sse_header(
      header,
      SseHeaderFields{.server_side_encryption = input.server_side_encryption,
                      .server_side_encryption_key_id = input.server_side_encryption_key_id});
}

// The server-managed algorithm is an argument rather than a field read from input, so a record
// without such a field can use this form too, by passing an empty text.
template <class Input>
Result<void> set_ssec_header(StringMap& header, std::string_view server_side_encryption,
                             const Input& input) {
  return set_ssec_header(header, server_side_encryption,
                         SsecHeaderFields{.ssec_algorithm = input.ssec_algorithm,
                                          .ssec_key = input.ssec_key,
                                          .ssec_key_md5 = input.ssec_key_md5});
}

template <class Input>
void set_misc_header(StringMap& header, const Input& input) {
  set_misc_header(header,
                  MiscHeaderFields{.storage_class = input.storage_class,
                                   .website_redirect_location = input.website_redirect_location});
}

template <class Input>
void set_if_condition_header(StringMap& header, const Input& input) {
  set_if_condition_header(
      header, IfConditionHeaderFields{.if_match = input.if_match,
                                      .if_modified_since = input.if_modified_since,
                                      .if_none_match = input.if_none_match,
                                      .if_unmodified_since = input.if_unmodified_since});
}

template <class Input>
Result<void> set_copy_source_header(StringMap& header, const Input& input) {
  return set_copy_source_header(header,
                                CopySourceHeaderFields{.src_bucket = input.src_bucket,
                                                       .src_key = input.src_key,
                                                       .src_version_id = input.src_version_id});
}

template <class Input>
Result<void> set_copy_source_ssec_header(StringMap& header, const Input& input) {
  return set_copy_source_ssec_header(
      header,
      CopySourceSsecHeaderFields{.copy_source_ssec_algorithm = input.copy_source_ssec_algorithm,
                                 .copy_source_ssec_key = input.copy_source_ssec_key,
                                 .copy_source_ssec_key_md5 = input.copy_source_ssec_key_md5});
}

template <class Input>
void set_copy_source_if_condition_header(StringMap& header, const Input& input) {
  set_copy_source_if_condition_header(
      header, CopySourceIfConditionHeaderFields{
                  .copy_source_if_match = input.copy_source_if_match,
                  .copy_source_if_modified_since = input.copy_source_if_modified_since,
                  .copy_source_if_none_match = input.copy_source_if_none_match,
                  .copy_source_if_unmodified_since = input.copy_source_if_unmodified_since});
}

template <class Input>
Result<void> set_multipart_upload_query(StringMap& query, const Input& input) {
  // Brace initialization refuses narrowing: a 32-bit signed part number widens to 64 bits, while
  // an unsigned 64-bit one does not compile. Keep the braces, as they stop a large value from
  // turning negative unnoticed.
  return set_multipart_upload_query(
      query,
      MultipartUploadQueryFields{.upload_id = input.upload_id, .part_number = input.part_number});
}

template <class Input>
void set_rewrite_response_query(StringMap& query, const Input& input) {
  set_rewrite_response_query(
      query,
      RewriteResponseQueryFields{.response_cache_control = input.response_cache_control,
                                 .response_content_disposition = input.response_content_disposition,
                                 .response_content_encoding = input.response_content_encoding,
                                 .response_content_language = input.response_content_language,
                                 .response_content_type = input.response_content_type,
                                 .response_expires = input.response_expires});
}

// The input must have each of the six fields, even if its operation leaves some unset; unlike
// content_length above, none is optional at compile time.
template <class Input>
void set_data_process_query(StringMap& query, const Input& input) {
  set_data_process_query(query, DataProcessQueryFields{.process = input.process,
                                                       .save_bucket = input.save_bucket,
                                                       .save_object = input.save_object,
                                                       .doc_page = input.doc_page,
                                                       .doc_src_type = input.doc_src_type,
                                                       .doc_dst_type = input.doc_dst_type});
}

}  // namespace yorv_sdk::internal
