/*
 * Builds the put and append requests from a stream, from buffers or from a file, and checks what
 * the service answers. start_put and start_append fill in the shared headers and query; the attach
 * functions then add the body and, if the caller gave no length, a Content-Length. Sending leaves
 * the computed CRC-64 in the request context, where the parse functions compare it with the value
 * the service reports. The steps depend on that order, because a measured length must replace an
 * earlier header.
 */
#include "qorvel_yorv_sdk/object/write_records.h"

#include <fmt/format.h>

#include "qorvel_yorv_sdk/body/file_reader.h"
#include "qorvel_yorv_sdk/request/fields.h"

namespace qorvel_yorv_sdk {
namespace {

void set_length(HttpRequest& request, std::int64_t length) {
  request.header["Content-Length"] = std::to_string(length);
}

// Opens the file body; the file's size is the length unless one was given.
asio::awaitable<Result<void>> attach_file_body(HttpRequest& request, const std::string& path,
                                               std::int64_t content_length, bool blocking_mode) {
  if (path.empty()) co_return client_error("empty file path");
  auto reader = co_await FileReader::open(path, blocking_mode);
  if (!reader) co_return std::unexpected(std::move(reader.error()));
  // Runs after the extra headers are in, so with a negative content_length the file's size
  // replaces a Content-Length given there. A reader that knows no length sets no header.
  if (content_length < 0 && (*reader)->length()) {
    set_length(request, static_cast<std::int64_t>(*(*reader)->length()));
  }
  // Holds the reader's full length even when less is to be sent. For a 10-byte file with
  // content_length 4, the header says 4 and this says 10; sending goes by the header. It must be
  // read before the reader is moved away.
  request.body_length = (*reader)->length();
  request.body = std::move(*reader);
  co_return Result<void>();
}

}  // namespace

// A list of buffers takes precedence over a single one. With neither, the request gets no body and
// no measured length, and a positive length declared for it makes do_request_by_client fail with
// "premature end".
void attach_buffer_body(HttpRequest& request, std::int64_t content_length,
                        const std::optional<platform::Bytes>& content,
                        const std::optional<std::vector<platform::Bytes>>& bytes_list) {
  std::shared_ptr<InternalReader> reader;
  if (bytes_list) {
    reader = InternalReader::of_bytes_list(*bytes_list);
  } else if (content) {
    reader = InternalReader::of_buffer(*content);
  } else {
    return;
  }
  // Relies on an in-memory reader knowing its length. Three buffers of 5 bytes with no length
  // given are sent as Content-Length 15.
  if (content_length < 0) set_length(request, static_cast<std::int64_t>(*reader->length()));
  request.body_length = reader->length();
  request.body = std::move(reader);
}

// Fills in what the three kinds of put share, leaving the body to the caller. It cannot fail, so
// it returns a plain request.
HttpRequest PutObjectBasicInput::start_put(std::string_view operation) const {
  HttpRequest request;
  request.operation = std::string(operation);
  request.method = HttpMethod::Put;
  request.key = key;
  if (rate_limiter) request.context().rate_limiter = rate_limiter;
  // Left out when negative: the buffer and file forms then measure their body, while the stream
  // form sets no length of its own.
  if (content_length >= 0) set_length(request, content_length);
  map_insert(request.header, "Content-Type", content_type);
  map_insert(request.header, "Content-Disposition", content_disposition);
  map_insert(request.header, "X-Yorv-User-Data", user_data);
  map_insert(request.header, "x-yorv-tagging", tagging);
  map_insert(request.header, "Content-MD5", content_md5);
  map_insert(request.header, "x-yorv-if-match", if_match);
  if (forbid_overwrite) request.header["x-yorv-forbid-overwrite"] = "true";
  request.meta = trans_meta(meta);
  // Last, so an extra header replaces a typed one under the same key, Content-Length and the
  // overwrite flag included.
  for (const auto& [name, value] : extra_header) request.header.insert_or_assign(name, value);
  return request;
}

Result<HttpRequest> PutObjectInput::trans(std::uint8_t) const {
  HttpRequest request = start_put("PutObject");
  if (!content || !content->stream) {
    // Sent already: a second request would store an empty object.
    return client_error("body already consumed");
  }
  // The method is const, yet it empties the stream that content points to. The null left behind is
  // what the check above finds on a second translation.
  request.body = std::exchange(content->stream, nullptr);
  return request;
}

Result<HttpRequest> PutObjectFromBufferInput::trans(std::uint8_t) const {
  HttpRequest request = start_put("PutObjectFromBuffer");
  attach_buffer_body(request, content_length, content, bytes_list);
  return request;
}

// The request lives in this coroutine's frame while attach_file_body fills it by reference, so
// that call must be awaited before the request is returned.
asio::awaitable<Result<HttpRequest>> PutObjectFromFileInput::trans_async(const ConfigHolder& config,
                                                                         std::uint8_t) const {
  HttpRequest request = start_put("PutObjectFromFile");
  Result<void> attached =
      co_await attach_file_body(request, file_path, content_length, config.blocking_file_read);
  if (!attached) co_return std::unexpected(std::move(attached.error()));
  co_return request;
}

Result<HttpRequest> AppendObjectBasicInput::start_append(std::string_view operation) const {
  // Offset 0 is valid and stands for an append with nothing before it.
  if (offset < 0) return client_error("invalid offset for append object");
  HttpRequest request;
  request.operation = std::string(operation);
  request.method = HttpMethod::Post;
  request.key = key;
  if (rate_limiter) request.context().rate_limiter = rate_limiter;
  // Zero counts as no known checksum. The context then stays without a starting value, and
  // AppendObjectOutput::parse compares checksums only at offset 0.
  if (pre_hash_crc64ecma != 0) request.context().init_crc64 = pre_hash_crc64ecma;
  // Extra headers go in before the typed length here, so a non-negative content_length replaces
  // theirs, the reverse of start_put.
  for (const auto& [name, value] : extra_header) request.header.insert_or_assign(name, value);
  map_insert(request.header, "Content-Type", content_type);
  map_insert(request.header, "x-yorv-if-match", if_match);
  if (content_length >= 0) set_length(request, content_length);
  FieldMap& query = request.query.emplace();
  query["append"] = "";
  // Must stay plain decimal: AppendObjectOutput::parse compares this text with "0" to recognise a
  // first append.
  query["offset"] = std::to_string(offset);
  return request;
}

Result<HttpRequest> AppendObjectFromBufferInput::trans(std::uint8_t) const {
  Result<HttpRequest> request = start_append("AppendObjectFromBuffer");
  if (!request) return request;
  attach_buffer_body(*request, content_length, content, bytes_list);
  return request;
}

asio::awaitable<Result<HttpRequest>> AppendObjectFromFileInput::trans_async(
    const ConfigHolder& config, std::uint8_t) const {
  Result<HttpRequest> request = start_append("AppendObjectFromFile");
  if (!request) co_return request;
  Result<void> attached =
      co_await attach_file_body(*request, file_path, content_length, config.blocking_file_read);
  if (!attached) co_return std::unexpected(std::move(attached.error()));
  co_return request;
}

// Returns the service's checksum whether or not it is compared. Comparison also needs a computed
// value in the request context, which is there only when an upload was sent with CRC enabled.
Result<std::uint64_t> check_crc64(const HttpRequest& request,
                                  const platform::http::Response& response, bool compare) {
  auto service = get_header_u64(response, "x-yorv-hash-crc64ecma", 0);
  if (!service) return service;
  if (compare && request.request_context && request.request_context->crc64 &&
      *request.request_context->crc64 != *service) {
    return client_error(
        fmt::format("expect crc64 {}, actual crc64 {}", *service, *request.request_context->crc64));
  }
  return service;
}

asio::awaitable<Result<PutObjectOutput>> PutObjectOutput::parse(HttpRequest request,
                                                                platform::http::Response response,
                                                                RequestInfo info, HeaderMap,
                                                                std::uint8_t) {
  // A put sends the whole object, so its checksum is compared in every case. A mismatch makes the
  // call fail although the service had already answered with success.
  auto crc = check_crc64(request, response, true);
  if (!crc) co_return std::unexpected(std::move(crc.error()));
  PutObjectOutput out;
  out.request_info = std::move(info);
  out.etag = get_header_value(response, "ETag");
  out.version_id = get_header_value(response, "x-yorv-version-id");
  out.hash_crc64ecma = *crc;
  co_return out;
}

asio::awaitable<Result<AppendObjectOutput>> AppendObjectOutput::parse(
    HttpRequest request, platform::http::Response response, RequestInfo info, HeaderMap,
    std::uint8_t) {
  // Without the CRC-64 of what came before, the computed value covers the
  // appended bytes only and cannot be held against the whole object's.
  const bool prior_known =
      (request.request_context && request.request_context->init_crc64) ||
      (request.query && request.query->contains("offset") && request.query->at("offset") == "0");
  // At offset 0 the values are compared. At offset 100 they are compared only if a prior checksum
  // was given, since that value seeds the computation.
  auto crc = check_crc64(request, response, prior_known);
  if (!crc) co_return std::unexpected(std::move(crc.error()));
  auto next_offset = get_header_i64(response, "x-yorv-next-append-offset", 0);
  if (!next_offset) co_return std::unexpected(std::move(next_offset.error()));
  AppendObjectOutput out;
  out.request_info = std::move(info);
  // This offset and the checksum below are what a following append can pass as its offset and
  // pre_hash_crc64ecma.
  out.next_append_offset = *next_offset;
  out.hash_crc64ecma = *crc;
  co_return out;
}

}  // namespace qorvel_yorv_sdk
