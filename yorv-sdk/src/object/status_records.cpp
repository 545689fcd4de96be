/*
 * Builds the requests that look up an object's status and change its metadata, and decodes the
 * replies. Both requests start from new_request and then add the query that selects the operation.
 * A status reply passes from parse to parse_body, which has read_json fill the fields and then
 * converts the date; the reply to a metadata change yields nothing but its request info.
 */
#include "yorv_sdk/object/status_records.h"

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

namespace {

// Only the bucket is trimmed. White space can be part of an object's key, so " a" stays " a",
// while a bucket given as " b " becomes "b".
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

Result<HttpRequest> GetFileStatusInput::trans(const ConfigHolder&) const {
  HttpRequest request = new_request(operation(), HttpMethodType::GET, bucket, key);
  // The query is optional and starts out unset, so emplace has to create it before a parameter can
  // go in. The operation is selected by the name "stat" alone; its value is empty.
  request.query.emplace().insert_or_assign("stat", "");
  return request;
}

// Leaves the date as text in last_modified_text and does not touch last_modified; the conversion
// is up to parse_body.
platform::Result<void> read_json(const boost::json::value& value, GetFileStatusOutput& out) {
  return platform::json::read_record(value, "struct GetFileStatusOutput",
                                     [&](platform::json::FieldReader& f) {
                                       f.field("Key", out.key);
                                       f.field("Size", out.size);
                                       f.field("LastModified", out.last_modified_text);
                                       f.field("CRC32", out.crc32);
                                       f.field("CRC64", out.crc64);
                                       f.field("ETag", out.etag);
                                       f.field("Type", out.object_type);
                                     });
}

// Only fetching the body needs to wait; the decoding is left to parse_body, which works on bytes
// alone and needs no response.
asio::awaitable<Result<GetFileStatusOutput>> GetFileStatusOutput::parse(
    HttpRequest, platform::http::Response response, RequestInfo request_info, HeaderMap) {
  Result<platform::Bytes> body = co_await read_response(std::move(response));
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return parse_body(*body, std::move(request_info));
}

Result<GetFileStatusOutput> GetFileStatusOutput::parse_body(const platform::Bytes& body,
                                                            RequestInfo request_info) {
  Result<GetFileStatusOutput> output = parse_json_by_buf<GetFileStatusOutput>(body);
  if (!output) return output;
  // The exchange moves the text out and clears it, so the finished output carries the date in
  // last_modified only. Without a date in the reply the conversion is skipped and last_modified
  // keeps its default; a date that does not parse fails the whole call.
  if (std::optional<std::string> text = std::exchange(output->last_modified_text, std::nullopt)) {
    Result<std::optional<platform::SystemTime>> last_modified =
        internal::parse_date_time_iso8601(*text);
    if (!last_modified) return std::unexpected(std::move(last_modified.error()));
    output->last_modified = *last_modified;
  }
  // Set last, because the decoded output replaces the whole record and the JSON holds no request
  // info.
  output->request_info = std::move(request_info);
  return output;
}

// The new metadata travels in the headers and in request.meta, both under the same
// skip_metadata_encoding setting, so no body is set.
Result<HttpRequest> SetObjectMetaInput::trans(const ConfigHolder& config) const {
  HttpRequest request = new_request(operation(), HttpMethodType::POST, bucket, key);
  StringMap& header = request.header;
  internal::set_http_basic_header(header, config.skip_metadata_encoding, *this);
  request.meta = internal::trans_meta(meta, config.skip_metadata_encoding);
  // Left out when unset, so that no directive is chosen on the caller's behalf.
  if (metadata_directive) {
    internal::map_insert(header, "x-yorv-metadata-directive", as_text(*metadata_directive));
  }
  StringMap& query = request.query.emplace();
  query.insert_or_assign("metadata", "");
  internal::map_insert(query, "versionId", version_id);
  return request;
}

// Neither the headers nor the body of the response are looked at: there is nothing in the output
// to fill from them.
asio::awaitable<Result<SetObjectMetaOutput>> SetObjectMetaOutput::parse(HttpRequest,
                                                                        platform::http::Response,
                                                                        RequestInfo request_info,
                                                                        HeaderMap) {
  co_return SetObjectMetaOutput{std::move(request_info)};
}

// Reads one name and value pair: {"Key": "a", "Value": "b"} gives key "a" and value "b".
platform::Result<void> read_json(const boost::json::value& value, MetaItem& out) {
  return platform::json::read_record(value, "struct MetaItem", [&](platform::json::FieldReader& f) {
    f.field("Key", out.key);
    f.field("Value", out.value);
  });
}

}  // namespace yorv_sdk
