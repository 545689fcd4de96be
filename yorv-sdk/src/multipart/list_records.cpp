/*
 * Builds the requests that list or abort multipart uploads, and turns their responses into
 * outputs. A listing response passes through three stages: parse reads the body, from_body decodes
 * the JSON with the read_json functions, and a last pass converts the date text of each upload. An
 * abort has no such stages, since its output holds nothing but the request info. Any failure along
 * the way comes back as an error in place of the output.
 */
#include "yorv_sdk/multipart/list_records.h"

#include <boost/json.hpp>

#include <utility>

#include "platform/json/reader.h"
#include "request/unicode_text.h"
#include "yorv_sdk/request/json_decode.h"
#include "yorv_sdk/request/setters.h"
#include "yorv_sdk/request/value_readers.h"

// GCC 12 takes the coroutine frames of Asio's recycling allocator, once
// inlined here, for a new/delete mismatch; they are not.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace yorv_sdk {

// The bucket name is trimmed of surrounding white space, while the prefix, delimiter and markers
// are passed on as given.
Result<HttpRequest> ListMultipartUploadsInput::trans(const ConfigHolder&) const {
  HttpRequest request;
  request.operation = operation();
  request.method = HttpMethodType::GET;
  request.bucket = std::string(internal::trim_unicode_white_space(bucket));
  StringMap& query = request.query.emplace();
  query["uploads"] = "";
  internal::map_insert(query, "prefix", prefix);
  internal::map_insert(query, "delimiter", delimiter);
  internal::map_insert(query, "encoding-type", encoding_type);
  internal::map_insert(query, "key-marker", key_marker);
  internal::map_insert(query, "upload-id-marker", upload_id_marker);
  // A negative count means unset and leaves the choice to the server. Zero is a real value here
  // and is sent as "0".
  if (max_uploads >= 0) query["max-uploads"] = std::to_string(max_uploads);
  return request;
}

platform::Result<void> read_json(const boost::json::value& value, ListedUpload& out) {
  return platform::json::read_record(value, "struct ListedUpload",
                                     [&](platform::json::FieldReader& f) {
                                       f.field("Key", out.key);
                                       f.field("UploadId", out.upload_id);
                                       f.field("Owner", out.owner);
                                       f.field("StorageClass", out.storage_class);
                                       // The date is kept as text at this stage. from_body parses
                                       // it into initiated once the whole record has been decoded.
                                       f.field("Initiated", out.initiated_text);
                                     });
}

platform::Result<void> read_json(const boost::json::value& value, ListMultipartUploadsOutput& out) {
  return platform::json::read_record(value, "struct ListMultipartUploadsOutput",
                                     [&](platform::json::FieldReader& f) {
                                       f.field("Bucket", out.bucket);
                                       f.field("Prefix", out.prefix);
                                       f.field("KeyMarker", out.key_marker);
                                       f.field("UploadIdMarker", out.upload_id_marker);
                                       f.field("MaxUploads", out.max_uploads);
                                       f.field("Delimiter", out.delimiter);
                                       f.field("IsTruncated", out.is_truncated);
                                       f.field("EncodingType", out.encoding_type);
                                       f.field("NextKeyMarker", out.next_key_marker);
                                       f.field("NextUploadIdMarker", out.next_upload_id_marker);
                                       f.field("CommonPrefixes", out.common_prefixes);
                                       f.field("Uploads", out.uploads);
                                     });
}

// One date that cannot be parsed fails the whole listing: the caller gets the error and none of
// the uploads.
Result<ListMultipartUploadsOutput> ListMultipartUploadsOutput::from_body(std::string_view body,
                                                                         RequestInfo request_info) {
  Result<ListMultipartUploadsOutput> output = parse_json_by_buf<ListMultipartUploadsOutput>(body);
  if (!output) return output;
  for (ListedUpload& upload : output->uploads) {
    // An upload without a date is no error; its initiated field keeps the value it had after
    // decoding.
    if (!upload.initiated_text) continue;
    const std::string text = std::move(*upload.initiated_text);
    // Moving the string out leaves the optional engaged with a moved-from string, so it has to be
    // reset for the field to read as absent.
    upload.initiated_text.reset();
    Result<std::optional<platform::SystemTime>> initiated = internal::parse_date_time_iso8601(text);
    if (!initiated) return std::unexpected(std::move(initiated.error()));
    upload.initiated = *initiated;
  }
  output->request_info = std::move(request_info);
  return output;
}

asio::awaitable<Result<ListMultipartUploadsOutput>> ListMultipartUploadsOutput::parse(
    HttpRequest, platform::http::Response response, RequestInfo request_info, HeaderMap) {
  // The body stays in this coroutine's frame while from_body works on a view of it. from_body runs
  // without suspending and returns before the frame is destroyed.
  Result<platform::Bytes> body = co_await read_response(std::move(response));
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return from_body(body->view(), std::move(request_info));
}

Result<HttpRequest> AbortMultipartUploadInput::trans(const ConfigHolder&) const {
  HttpRequest request;
  request.operation = operation();
  request.method = HttpMethodType::DELETE;
  request.bucket = std::string(internal::trim_unicode_white_space(bucket));
  request.key = key;
  // The query map must exist before the upload id can be put in it. An id that is refused ends the
  // translation, and the half-built request is dropped.
  if (auto set = internal::set_upload_id(request.query.emplace(), upload_id); !set) {
    return std::unexpected(std::move(set.error()));
  }
  return request;
}

// Neither the response body nor its headers are looked at, so this step cannot turn a response
// into an error.
asio::awaitable<Result<AbortMultipartUploadOutput>> AbortMultipartUploadOutput::parse(
    HttpRequest, platform::http::Response, RequestInfo request_info, HeaderMap) {
  co_return AbortMultipartUploadOutput{std::move(request_info)};
}

}  // namespace yorv_sdk
