/*
 * Builds the HTTP requests that copy an object, delete it, read its file status and change its
 * metadata, and turns the answers into output records. Each trans fills a new HttpRequest without
 * signing or sending it and leaves the bucket unset; translate_and_send fills that in afterwards.
 * Each parse takes over the RequestInfo it is handed, then reads response headers or, for the file
 * status, a JSON body. Failures travel as the error side of Result, so a caller sees either a
 * complete record or an error.
 */
#include "qorvel_yorv_sdk/object/meta_records.h"

#include "platform/json/reader.h"
#include "qorvel_yorv_sdk/request/fields.h"
#include "qorvel_yorv_sdk/request/response.h"

namespace qorvel_yorv_sdk {

Result<HttpRequest> CopyObjectInput::trans(std::uint8_t) const {
  HttpRequest request;
  request.operation = "CopyObject";
  request.method = HttpMethod::Post;
  request.key = key;
  // Extra headers go in first here, so the "true" written for forbid_overwrite below replaces an
  // extra entry under the same key.
  for (const auto& [name, value] : extra_header) request.header.insert_or_assign(name, value);
  map_insert(request.header, "Content-Type", content_type);
  map_insert(request.header, "Content-Disposition", content_disposition);
  if (forbid_overwrite) request.header["x-yorv-forbid-overwrite"] = "true";
  map_insert(request.header, "x-yorv-if-match", if_match);
  map_insert(request.header, "x-yorv-copy-source-if-match", copy_source_if_match);
  map_insert(request.header, "x-yorv-metadata-directive", metadata_directive);
  request.meta = trans_meta(meta);
  map_insert(request.header, "x-yorv-tagging", tagging);
  // The source stays a key and a version until sending. do_request_by_client then joins them with
  // the request's own bucket, so source and destination share one bucket.
  request.copy_source = CopySource{src_key, src_version_id};
  request.query.emplace()["copyobject"] = "";
  return request;
}

asio::awaitable<Result<CopyObjectOutput>> CopyObjectOutput::parse(HttpRequest,
                                                                  platform::http::Response response,
                                                                  RequestInfo info, HeaderMap,
                                                                  std::uint8_t) {
  CopyObjectOutput out;
  out.request_info = std::move(info);
  out.version_id = get_header_value(response, "x-yorv-version-id");
  co_return out;
}

Result<HttpRequest> DeleteObjectInput::trans(std::uint8_t) const {
  HttpRequest request;
  request.operation = "DeleteObject";
  request.method = HttpMethod::Delete;
  request.key = key;
  map_insert(request.header, "x-yorv-if-match", if_match);
  // Added last, so a caller's extra header replaces an if-match value set above under the same
  // key.
  for (const auto& [name, value] : extra_header) request.header.insert_or_assign(name, value);
  // The query map comes into being only when a version is named; otherwise request.query stays
  // disengaged.
  if (!version_id.empty()) request.query.emplace()["versionId"] = version_id;
  return request;
}

asio::awaitable<Result<DeleteObjectOutput>> DeleteObjectOutput::parse(
    HttpRequest, platform::http::Response response, RequestInfo info, HeaderMap, std::uint8_t) {
  DeleteObjectOutput out;
  out.request_info = std::move(info);
  out.version_id = get_header_value(response, "x-yorv-version-id");
  // The comparison is exact: any other text, such as "True", leaves the marker false.
  out.delete_marker = get_header_value(response, "x-yorv-delete-marker") == "true";
  co_return out;
}

Result<HttpRequest> GetFileStatusInput::trans(std::uint8_t) const {
  HttpRequest request;
  request.operation = "GetFileStatus";
  request.method = HttpMethod::Get;
  request.key = key;
  request.query.emplace()["stat"] = "";
  return request;
}

// LastModified is read as plain text into last_modified_text, because turning it into a time can
// fail; GetFileStatusOutput::parse does that step.
platform::Result<void> read_json(const boost::json::value& value, GetFileStatusOutput& out) {
  return platform::json::read_record(value, "struct GetFileStatusOutput",
                                     [&](platform::json::FieldReader& f) {
                                       f.field("Key", out.key);
                                       f.field("Size", out.size);
                                       f.field("LastModified", out.last_modified_text);
                                       f.field("CRC32", out.crc32);
                                       f.field("CRC64", out.crc64);
                                       f.field("ETag", out.etag);
                                       f.field("Type", out.type);
                                     });
}

asio::awaitable<Result<GetFileStatusOutput>> GetFileStatusOutput::parse(
    HttpRequest, platform::http::Response response, RequestInfo info, HeaderMap, std::uint8_t) {
  Result<GetFileStatusOutput> out = co_await parse_json<GetFileStatusOutput>(response);
  if (!out) co_return out;
  // Taking the text out leaves nullopt behind, so the returned record carries the time in
  // last_modified alone. A missing date is accepted, while one that cannot be parsed fails the
  // whole call.
  if (std::optional<std::string> text = std::exchange(out->last_modified_text, std::nullopt)) {
    auto parsed = parse_date_time_iso8601(*text);
    if (!parsed) co_return std::unexpected(std::move(parsed.error()));
    out->last_modified = *parsed;
  }
  // Set after the body is read, because parse_json produces the whole record and this field does
  // not come from the JSON.
  out->request_info = std::move(info);
  co_return out;
}

Result<HttpRequest> SetObjectMetaInput::trans(std::uint8_t) const {
  HttpRequest request;
  request.operation = "SetObjectMeta";
  request.method = HttpMethod::Post;
  request.key = key;
  // A negative length means none was given; 0 is a real value and is sent as "0".
  if (content_length >= 0) request.header["Content-Length"] = std::to_string(content_length);
  map_insert(request.header, "Cache-Control", cache_control);
  map_insert(request.header, "Content-Type", content_type);
  map_insert(request.header, "Content-Language", content_language);
  map_insert(request.header, "Content-Encoding", content_encoding);
  if (!content_disposition.empty()) {
    request.header["Content-Disposition"] = url_encode_chinese(content_disposition);
  }
  if (expires) request.header["Expires"] = platform::format_rfc1123(*expires);
  // Coming after the typed headers, an extra header can replace any of them, a computed
  // Content-Length or Expires included.
  for (const auto& [name, value] : extra_header) request.header.insert_or_assign(name, value);
  // Metadata is kept apart from the headers until sending, where it is written after them and so
  // wins over a header of the same name.
  request.meta = trans_meta(meta);
  // emplace starts a new map and would discard earlier parameters, so it runs once and later
  // entries go through the reference.
  FieldMap& query = request.query.emplace();
  query["metadata"] = "";
  map_insert(query, "versionId", version_id);
  return request;
}

// The response itself is not looked at; a success carries nothing but the request info.
asio::awaitable<Result<SetObjectMetaOutput>> SetObjectMetaOutput::parse(
    HttpRequest, platform::http::Response, RequestInfo info, HeaderMap, std::uint8_t) {
  SetObjectMetaOutput out;
  out.request_info = std::move(info);
  co_return out;
}

}  // namespace qorvel_yorv_sdk
