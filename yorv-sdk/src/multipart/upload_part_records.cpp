/*
 * Builds the requests that upload one part, from a stream or from a list of buffers, and checks
 * the response. Both kinds of input start from trans_basic and then add their length and body.
 * They differ on repetition: a stream can be taken once from its mutex-guarded holder, while
 * buffers stay in the input for later attempts. The response check also needs the request, which
 * holds the part number in its query and any computed checksum in its context.
 */
#include "yorv_sdk/multipart/upload_part_records.h"

#include <fmt/format.h>

#include <utility>

#include "body/transfer_context.h"
#include "request/unicode_text.h"
#include "yorv_sdk/request/setters.h"
#include "yorv_sdk/request/value_readers.h"

// GCC 12 takes the coroutine frames of Asio's recycling allocator, once
// inlined here, for a new/delete mismatch; they are not.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace yorv_sdk {

// Holds what the part inputs have in common and leaves the body to the caller. It can fail on the
// encryption headers or on the upload query, and in both cases no content has been touched yet.
Result<HttpRequest> UploadPartBasicInput::trans_basic(std::string_view operation) const {
  HttpRequest request;
  request.operation = operation;
  request.method = HttpMethodType::PUT;
  request.bucket = std::string(internal::trim_unicode_white_space(bucket));
  request.key = key;
  request.request_context = internal::transfer_context(*this);
  internal::map_insert(request.header, "Content-MD5", content_md5);
  // A part has no server-managed encryption of its own.
  if (auto set = internal::set_ssec_header(request.header, {}, *this); !set) {
    return std::unexpected(std::move(set.error()));
  }
  // Zero and negative limits both mean no limit, and the header is left out.
  if (traffic_limit > 0) request.header["x-yorv-traffic-limit"] = std::to_string(traffic_limit);
  // The query filled here is read again after the response, when from_head recovers the part
  // number from it.
  if (auto set = internal::set_multipart_upload_query(request.query.emplace(), *this); !set) {
    return std::unexpected(std::move(set.error()));
  }
  return request;
}

// The exchange under the lock hands the stream to one caller at most. If two threads call this
// together, one gets the stream and the other gets null.
ChunkSource UploadPartContent::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(stream_, nullptr);
}

// The answer can be out of date once the lock is released. Code that wants the stream should call
// take and test its result.
bool UploadPartContent::has_stream() const {
  std::lock_guard lock(mutex_);
  return stream_ != nullptr;
}

UploadPartInput UploadPartInput::new_with_part_number(std::string bucket, std::string key,
                                                      std::string upload_id,
                                                      std::int64_t part_number) {
  UploadPartInput input;
  input.bucket = std::move(bucket);
  input.key = std::move(key);
  input.upload_id = std::move(upload_id);
  input.part_number = part_number;
  return input;
}

// Installs a new holder instead of refilling the old one, so whoever still shares the earlier
// holder keeps its stream.
void UploadPartInput::set_content(ChunkSource stream) {
  content = std::make_shared<UploadPartContent>(std::move(stream));
}

// Although const, this empties the shared holder. A second translation of the same input finds no
// stream and leaves the body unset, unless set_content was called in between.
Result<HttpRequest> UploadPartInput::trans(const ConfigHolder&) const {
  Result<HttpRequest> request = trans_basic(operation());
  // A refused translation leaves the stream where it was.
  if (!request) return request;
  if (ChunkSource stream = content->take()) {
    // The cast to unsigned is reached only for lengths of zero or more. A length of 0 gives a
    // sized reader and a "0" header; -1 gives a reader without a size and no header from here.
    request->body = content_length >= 0
                        ? std::make_shared<InternalReader>(
                              std::move(stream), static_cast<std::uint64_t>(content_length))
                        : std::make_shared<InternalReader>(std::move(stream));
  }
  if (content_length >= 0) request->header["Content-Length"] = std::to_string(content_length);
  return request;
}

UploadPartFromBufferInput::UploadPartFromBufferInput(std::string bucket_name,
                                                     std::string object_key, std::string id) {
  bucket = std::move(bucket_name);
  key = std::move(object_key);
  upload_id = std::move(id);
}

// Replaces any list set before; it does not add to it.
void UploadPartFromBufferInput::set_content_with_bytes_list(std::vector<platform::Bytes> buffers) {
  content.emplace(std::move(buffers));
}

Result<HttpRequest> UploadPartFromBufferInput::trans(const ConfigHolder&) const {
  Result<HttpRequest> request = trans_basic(operation());
  if (!request) return request;
  if (content_length >= 0) request->header["Content-Length"] = std::to_string(content_length);
  if (content) {
    // A copy of the list: the buffers are shared, never copied, and the
    // input keeps them for the next attempt.
    SizedReader body = build_multi_buffer_reader(*content);
    // A length given by the caller takes precedence. With content_length at -1 and a reader that
    // reports 8 bytes, the header becomes "8".
    if (content_length < 0) request->header["Content-Length"] = std::to_string(body.size);
    request->body = std::move(body.reader);
  }
  if (content_crc64) {
    // The basic translation may have produced no context, so one is created before the checksum is
    // stored in it.
    if (!request->request_context) request->request_context.emplace();
    request->request_context->body_crc64 = content_crc64;
  }
  return request;
}

// Works from the headers alone. The checksum comes first, then the part number and the etag, and
// the first check to fail decides the error.
Result<UploadPartOutput> UploadPartOutput::from_head(
    const HttpRequest& request, const std::vector<platform::http::Header>& headers,
    RequestInfo request_info) {
  UploadPartOutput output;
  Result<std::uint64_t> crc64 =
      internal::get_header_value_from_str<std::uint64_t>(headers, "x-yorv-hash-crc64ecma", 0);
  if (!crc64) return std::unexpected(std::move(crc64.error()));
  output.hash_crc64ecma = *crc64;
  // The comparison needs a checksum computed on this side; without one the server's value is taken
  // over as it is. A server value of 7 against a computed 9 gives "expect crc64 7, actual crc64
  // 9".
  if (request.request_context && request.request_context->computed_crc64 &&
      *request.request_context->computed_crc64 != output.hash_crc64ecma) {
    return client_error(fmt::format("expect crc64 {}, actual crc64 {}", output.hash_crc64ecma,
                                    *request.request_context->computed_crc64));
  }
  // The part number is taken from the request's own query, not from the response.
  Result<std::int64_t> part_number = internal::get_map_value_from_str(request.query);
  if (!part_number) return std::unexpected(std::move(part_number.error()));
  output.part_number = *part_number;
  output.etag = internal::get_header_value(headers, "ETag");
  // The part may be stored, but without its etag it cannot be completed.
  if (output.etag.empty()) return client_error("no etag in upload part response");
  output.ssec_algorithm =
      internal::get_header_value(headers, "x-yorv-server-side-encryption-customer-algorithm");
  output.ssec_key_md5 =
      internal::get_header_value(headers, "x-yorv-server-side-encryption-customer-key-md5");
  output.server_side_encryption =
      internal::get_header_value(headers, "x-yorv-server-side-encryption");
  output.server_side_encryption_key_id =
      internal::get_header_value(headers, "x-yorv-server-side-encryption-kms-key-id");
  output.request_info = std::move(request_info);
  return output;
}

asio::awaitable<Result<UploadPartOutput>> UploadPartOutput::parse(HttpRequest request,
                                                                  platform::http::Response response,
                                                                  RequestInfo request_info,
                                                                  HeaderMap) {
  co_return from_head(request, response.headers(), std::move(request_info));
}

}  // namespace yorv_sdk
