/*
 * Builds the request that copies data from an existing object into one part of a multipart upload,
 * and decodes its answer. trans turns the input fields into headers and a query, and stops at the
 * first setter that fails. On the way back, parse awaits the body and passes it with the headers
 * to from_parts, which also needs the original request. An answer without an ETag becomes an error
 * there, whatever its status.
 */
#include "yorv_sdk/multipart/copy_records.h"

#include <fmt/format.h>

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

// All five arguments are strings, so a swapped pair still compiles: the source bucket and key come
// before the upload id.
UploadPartCopyInput::UploadPartCopyInput(std::string bucket_name, std::string object_key,
                                         std::string source_bucket, std::string source_key,
                                         std::string id)
    : bucket(std::move(bucket_name)),
      key(std::move(object_key)),
      upload_id(std::move(id)),
      src_bucket(std::move(source_bucket)),
      src_key(std::move(source_key)) {}

Result<HttpRequest> UploadPartCopyInput::trans(const ConfigHolder&) const {
  HttpRequest request;
  request.operation = operation();
  request.method = HttpMethodType::PUT;
  // Only the bucket name is trimmed; white space in a key is kept, since it can be part of the
  // object's name.
  request.bucket = std::string(internal::trim_unicode_white_space(bucket));
  request.key = key;
  StringMap& header = request.header;

  // The text form takes precedence over the numeric bounds. Only its "bytes=" prefix is checked
  // here; the rest is sent as given.
  if (!copy_source_range.empty()) {
    if (!copy_source_range.starts_with("bytes=")) {
      return client_error("invalid copy source range format");
    }
    header["x-yorv-copy-source-range"] = copy_source_range;
  } else if (copy_source_range_start >= 0 && copy_source_range_start <= copy_source_range_end) {
    // Bounds 0 and 1023 give "bytes=0-1023". A negative start, or a start beyond the end, does not
    // reach this branch, and no range header is set.
    header["x-yorv-copy-source-range"] =
        fmt::format("bytes={}-{}", copy_source_range_start, copy_source_range_end);
  }
  // "bucket/key?versionId=..." without a leading "/".
  if (auto set = internal::set_copy_source_header(header, *this); !set) {
    return std::unexpected(std::move(set.error()));
  }
  internal::set_copy_source_if_condition_header(header, *this);
  // The part written has no server-managed encryption of its own.
  if (auto set = internal::set_ssec_header(header, {}, *this); !set) {
    return std::unexpected(std::move(set.error()));
  }
  if (auto set = internal::set_copy_source_ssec_header(header, *this); !set) {
    return std::unexpected(std::move(set.error()));
  }
  // Zero or a negative limit sends no header.
  if (traffic_limit > 0) header["x-yorv-traffic-limit"] = std::to_string(traffic_limit);
  // The query must be filled here because from_parts later takes the part number from it.
  if (auto set = internal::set_multipart_upload_query(request.query.emplace(), *this); !set) {
    return std::unexpected(std::move(set.error()));
  }
  return request;
}

Result<UploadPartCopyOutput> UploadPartCopyOutput::from_parts(
    const HttpRequest& request, const std::vector<platform::http::Header>& headers,
    std::string_view body, RequestInfo request_info) {
  UploadPartCopyOutput output;
  output.copy_source_version_id =
      internal::get_header_value(headers, "x-yorv-copy-source-version-id");
  output.ssec_algorithm =
      internal::get_header_value(headers, "x-yorv-server-side-encryption-customer-algorithm");
  output.ssec_key_md5 =
      internal::get_header_value(headers, "x-yorv-server-side-encryption-customer-key-md5");
  output.server_side_encryption =
      internal::get_header_value(headers, "x-yorv-server-side-encryption");
  output.server_side_encryption_key_id =
      internal::get_header_value(headers, "x-yorv-server-side-encryption-kms-key-id");

  Result<TempCopyResult> result = parse_json_by_buf<TempCopyResult>(body);
  if (!result) return std::unexpected(std::move(result.error()));
  // The ETag decides between success and failure. On failure the decoded result and request_info
  // are both handed over to the error, so nothing below may use them.
  if (result->etag.empty()) {
    // The copy failed although the status said it succeeded.
    return std::unexpected(
        internal::copy_answer_failure(std::move(*result), request, std::move(request_info)));
  }
  // The part number is taken from the request that was sent, not from the answer.
  Result<std::int64_t> part_number = internal::get_map_value_from_str(request.query);
  if (!part_number) return std::unexpected(std::move(part_number.error()));
  output.part_number = *part_number;
  Result<std::optional<platform::SystemTime>> last_modified =
      internal::parse_date_time_iso8601(result->last_modified);
  // A date that cannot be parsed fails the whole call, even though an ETag was received.
  if (!last_modified) return std::unexpected(std::move(last_modified.error()));
  output.last_modified = *last_modified;
  output.etag = std::move(result->etag);
  // Moved last, because the failure branch above needs it as well.
  output.request_info = std::move(request_info);
  return output;
}

asio::awaitable<Result<UploadPartCopyOutput>> UploadPartCopyOutput::parse(
    HttpRequest request, platform::http::Response response, RequestInfo request_info, HeaderMap) {
  // Copied out first, since the response is moved into read_response on the next line.
  std::vector<platform::http::Header> headers = response.headers();
  Result<platform::Bytes> body = co_await read_response(std::move(response));
  if (!body) co_return std::unexpected(std::move(body.error()));
  // The view points into body, which lives in the coroutine frame until from_parts has returned
  // its own copies.
  co_return from_parts(request, headers, body->view(), std::move(request_info));
}

}  // namespace yorv_sdk
