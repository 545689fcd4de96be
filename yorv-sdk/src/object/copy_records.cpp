/*
 * Builds the requests for copying, renaming and deleting an object and turns the responses into
 * output records. The trans methods fill headers and query from the input, and copy and rename
 * return an error instead of a request when a setter or check refuses. On the way back, copy reads
 * the JSON body, since a success status may still carry a failure there, while delete reads
 * headers and rename keeps just the request info. The request handed to parse serves copy's
 * failure report.
 */
#include "yorv_sdk/object/copy_records.h"

#include <utility>

#include "request/copy_failure.h"
#include "request/unicode_text.h"
#include "yorv_sdk/request/json_decode.h"
#include "yorv_sdk/request/setters.h"
#include "yorv_sdk/request/value_readers.h"

// GCC 12 takes the coroutine frames of Asio's recycling allocator, once
// inlined here, for a new/delete mismatch; they are not.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace yorv_sdk {

namespace {

// Trims white space around the bucket name but copies the key unchanged, because spaces at either
// end of a key are part of the object's name.
HttpRequest new_request(std::string_view operation, HttpMethodType method, std::string_view bucket,
                        const std::string& key) {
  HttpRequest request;
  request.operation = operation;
  request.method = method;
  request.bucket = std::string(internal::trim_unicode_white_space(bucket));
  request.key = key;
  return request;
}

}  // namespace

// There is no default case, so a compiler can warn when a new enumerator lacks its text. A value
// outside the enumerators falls through to the empty text at the end.
std::string_view as_text(MetadataDirectiveType value) noexcept {
  switch (value) {
    case MetadataDirectiveType::Copy:
      return "COPY";
    case MetadataDirectiveType::Replace:
      return "REPLACE";
    case MetadataDirectiveType::ReplaceNew:
      return "REPLACE_NEW";
  }
  return "";
}

std::string_view as_text(TaggingDirectiveType value) noexcept {
  switch (value) {
    case TaggingDirectiveType::Copy:
      return "COPY";
    case TaggingDirectiveType::Replace:
      return "REPLACE";
  }
  return "";
}

// Runs the setters over one header map. Four of them can fail, and the first error ends the call,
// so the caller gets either a complete request or an error, not a half-filled request.
Result<HttpRequest> CopyObjectInput::trans(const ConfigHolder& config) const {
  HttpRequest request = new_request(operation(), HttpMethodType::PUT, bucket, key);
  StringMap& header = request.header;
  if (auto set = internal::set_copy_source_header(header, *this); !set) {
    return std::unexpected(std::move(set.error()));
  }
  internal::set_copy_source_if_condition_header(header, *this);
  internal::set_http_basic_header(header, config.skip_metadata_encoding, *this);
  if (auto set = internal::set_sse_header(header, *this); !set) {
    return std::unexpected(std::move(set.error()));
  }
  if (auto set = internal::set_ssec_header(header, server_side_encryption, *this); !set) {
    return std::unexpected(std::move(set.error()));
  }
  if (auto set = internal::set_copy_source_ssec_header(header, *this); !set) {
    return std::unexpected(std::move(set.error()));
  }
  internal::set_acl_header(header, *this);
  // Metadata travels in request.meta, apart from the header map, under the same encoding switch
  // that set_http_basic_header gets.
  request.meta = internal::trans_meta(meta, config.skip_metadata_encoding);
  internal::set_misc_header(header, *this);
  if (metadata_directive) {
    internal::map_insert(header, "x-yorv-metadata-directive", as_text(*metadata_directive));
  }
  if (forbid_overwrite) header.insert_or_assign("x-yorv-forbid-overwrite", "true");
  // A limit of zero or less counts as unset and sends no header.
  if (traffic_limit > 0) {
    header.insert_or_assign("x-yorv-traffic-limit", std::to_string(traffic_limit));
  }
  internal::map_insert(header, "x-yorv-if-match", if_match);
  internal::map_insert(header, "If-None-Match", if_none_match);
  // A directive alone would tell the service to replace the tags by none.
  if (!tagging.empty()) {
    if (tagging_directive) {
      internal::map_insert(header, "x-yorv-tagging-directive", as_text(*tagging_directive));
    }
    internal::map_insert(header, "x-yorv-tagging", tagging);
  }
  // Zero is a value to send here, unlike the traffic limit above: 0 gives the header text "0", and
  // a negative number leaves the header out.
  if (object_expires >= 0) {
    header.insert_or_assign("x-yorv-object-expires", std::to_string(object_expires));
  }
  return request;
}

Result<HttpRequest> DeleteObjectInput::trans(const ConfigHolder&) const {
  HttpRequest request = new_request(operation(), HttpMethodType::DELETE, bucket, key);
  internal::map_insert(request.header, "x-yorv-if-match", if_match);
  // The query map exists from here on even if it stays empty. An option that is false adds no
  // entry, rather than an entry of "false".
  StringMap& query = request.query.emplace();
  internal::map_insert(query, "versionId", version_id);
  if (recursive) query.insert_or_assign("recursive", "true");
  if (skip_trash) query.insert_or_assign("skipTrash", "true");
  return request;
}

Result<HttpRequest> RenameObjectInput::trans(const ConfigHolder&) const {
  // Refused before a request is built, since the rename query below has to carry the new name.
  if (new_key.empty()) return client_error("empty new key");
  HttpRequest request = new_request(operation(), HttpMethodType::PUT, bucket, key);
  if (recursive_mkdir) request.header.insert_or_assign("x-yorv-recursive-mkdir", "true");
  if (forbid_overwrite) request.header.insert_or_assign("x-yorv-forbid-overwrite", "true");
  internal::map_insert(request.header, "x-yorv-notification-custom-parameters",
                       notification_custom_parameters);
  StringMap& query = request.query.emplace();
  // The rename entry has no value and marks the operation, while the target goes in name. With
  // new_key "b/c" the map holds rename="" and name="b/c".
  query.insert_or_assign("rename", "");
  query.insert_or_assign("name", new_key);
  return request;
}

asio::awaitable<Result<CopyObjectOutput>> CopyObjectOutput::parse(HttpRequest request,
                                                                  platform::http::Response response,
                                                                  RequestInfo request_info,
                                                                  HeaderMap) {
  // The headers must be copied first: read_response takes over the response, and parse_body still
  // needs them after the wait.
  std::vector<platform::http::Header> headers = response.headers();
  Result<platform::Bytes> body = co_await read_response(std::move(response));
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return parse_body(request, headers, *body, std::move(request_info));
}

// Needs the complete body, because the ETag inside the JSON decides between success and failure. A
// body that cannot be decoded is an error too. The headers supply the version and encryption
// fields once the body has passed.
Result<CopyObjectOutput> CopyObjectOutput::parse_body(
    const HttpRequest& request, const std::vector<platform::http::Header>& headers,
    const platform::Bytes& body, RequestInfo request_info) {
  Result<TempCopyResult> result = parse_json_by_buf<TempCopyResult>(body);
  if (!result) return std::unexpected(std::move(result.error()));
  if (result->etag.empty()) {
    // Accepted with a success status, yet the body reports a failure.
    return std::unexpected(
        internal::copy_answer_failure(std::move(*result), request, std::move(request_info)));
  }
  // A date that cannot be parsed fails the whole call, even though the body has already shown an
  // ETag for the finished copy.
  Result<std::optional<platform::SystemTime>> last_modified =
      internal::parse_date_time_iso8601(result->last_modified);
  if (!last_modified) return std::unexpected(std::move(last_modified.error()));
  CopyObjectOutput output;
  output.request_info = std::move(request_info);
  output.etag = std::move(result->etag);
  output.last_modified = *last_modified;
  output.copy_source_version_id =
      internal::get_header_value(headers, "x-yorv-copy-source-version-id");
  output.version_id = internal::get_header_value(headers, "x-yorv-version-id");
  output.ssec_algorithm =
      internal::get_header_value(headers, "x-yorv-server-side-encryption-customer-algorithm");
  output.ssec_key_md5 =
      internal::get_header_value(headers, "x-yorv-server-side-encryption-customer-key-md5");
  output.server_side_encryption =
      internal::get_header_value(headers, "x-yorv-server-side-encryption");
  output.server_side_encryption_key_id =
      internal::get_header_value(headers, "x-yorv-server-side-encryption-kms-key-id");
  return output;
}

// Takes the version and the marker from the headers and leaves the body unread.
asio::awaitable<Result<DeleteObjectOutput>> DeleteObjectOutput::parse(
    HttpRequest, platform::http::Response response, RequestInfo request_info, HeaderMap) {
  DeleteObjectOutput output;
  output.version_id = internal::get_header_value(response.headers(), "x-yorv-version-id");
  // The comparison is exact, so a text such as "True" or "1" leaves the flag false.
  output.delete_marker =
      internal::get_header_value_str(response.headers(), "x-yorv-delete-marker") == "true";
  output.request_info = std::move(request_info);
  co_return output;
}

// The response is dropped unread, and the output is filled from the request info alone.
asio::awaitable<Result<RenameObjectOutput>> RenameObjectOutput::parse(HttpRequest,
                                                                      platform::http::Response,
                                                                      RequestInfo request_info,
                                                                      HeaderMap) {
  co_return RenameObjectOutput{std::move(request_info)};
}

}  // namespace yorv_sdk
