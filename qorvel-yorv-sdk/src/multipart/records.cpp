/*
 * Turns the multipart upload inputs into HTTP requests and the answers into typed outputs. An
 * input's trans fills in method, key, headers, query and body, and returns an error instead of a
 * request when a value can't be used; the output's parse then works on the response. The three
 * ways to upload a part share start_part and differ in where the body comes from. JSON answers
 * pass through the read_json overloads before parse checks or converts what they read.
 */
#include "qorvel_yorv_sdk/multipart/records.h"

#include <fmt/format.h>

#include "platform/json/reader.h"
#include "qorvel_yorv_sdk/body/file_reader.h"
#include "qorvel_yorv_sdk/body/reader.h"
#include "qorvel_yorv_sdk/object/write_records.h"
#include "qorvel_yorv_sdk/request/fields.h"
#include "qorvel_yorv_sdk/request/response.h"

namespace qorvel_yorv_sdk {
namespace {

using platform::json::FieldReader;
using platform::json::read_record;

// The upload id is set first, so its error wins over a bad part number. Only negative numbers are
// refused: 0 passes and goes out as partNumber=0. After a failure the query may already hold the
// upload id, so callers drop the whole request.
Result<void> set_multipart_upload_query(FieldMap& query, std::string_view upload_id,
                                        std::int64_t part_number, std::uint8_t sign_version) {
  if (auto set = set_upload_id(query, upload_id, sign_version); !set) return set;
  if (part_number < 0) return client_error("invalid part number");
  query["partNumber"] = std::to_string(part_number);
  return {};
}

}  // namespace

// Leaves the body and Content-Length to the callers, which also replace the operation name where
// theirs differs. The caller's headers come after content_md5 and so win under the same name,
// while a Content-Length set later by trans wins over one given in headers.
Result<HttpRequest> UploadPartBasicInput::start_part(std::uint8_t sign_version) const {
  HttpRequest request;
  request.operation = "UploadPart";
  request.method = HttpMethod::Put;
  request.key = key;
  if (rate_limiter) request.context().rate_limiter = rate_limiter;
  map_insert(request.header, "Content-MD5", content_md5);
  for (const auto& [name, value] : headers) request.header.insert_or_assign(name, value);
  auto set = set_multipart_upload_query(request.query.emplace(), upload_id, part_number,
                                        sign_version);
  if (!set) return std::unexpected(std::move(set.error()));
  return request;
}

// Can build only one request per stream. Though const, it takes the stream out of the object
// content points to, so a second call gets an error rather than sending an empty part. start_part
// runs first, so a bad part number leaves the stream in place for another try.
Result<HttpRequest> UploadPartInput::trans(std::uint8_t sign_version) const {
  Result<HttpRequest> request = start_part(sign_version);
  if (!request) return request;
  if (!content || !content->stream) return client_error("body already consumed");
  request->body = std::exchange(content->stream, nullptr);
  // A negative length means unknown and sets no header; 0 is a real length and is sent.
  if (content_length >= 0) request->header["Content-Length"] = std::to_string(content_length);
  return request;
}

// Headers are applied in layers: those from start_part, then Content-Length and the buffer body,
// then extra_headers. The last layer can therefore replace a value set by the earlier ones,
// Content-Length included.
Result<HttpRequest> UploadPartFromBufferInput::trans(std::uint8_t sign_version) const {
  Result<HttpRequest> request = start_part(sign_version);
  if (!request) return request;
  request->operation = "UploadPartFromBuffer";
  if (content_length >= 0) request->header["Content-Length"] = std::to_string(content_length);
  attach_buffer_body(*request, content_length, content, bytes_list);
  for (const auto& [name, value] : extra_headers) request->header.insert_or_assign(name, value);
  return request;
}

// The offset and path are checked before the file is opened, so a bad input costs no file access.
// The coroutine reads members of this object after the wait, so the input must live until it
// finishes.
asio::awaitable<Result<HttpRequest>> UploadPartFromFileInput::trans_async(
    const ConfigHolder& config, std::uint8_t sign_version) const {
  Result<HttpRequest> request = start_part(sign_version);
  if (!request) co_return request;
  request->operation = "UploadPartFromFile";
  if (offset < 0) co_return client_error("invalid offset for upload part");
  if (part_size >= 0) {
    request->header["Content-Length"] = std::to_string(part_size);
    // open_at is given a start but no end, so this flag is what ties the body to part_size. With
    // offset 100 and part_size 50, the declared length is 50 however much of the file follows.
    request->context().limit_to_content_length = true;
  }
  // Without a file the part would be sent empty.
  if (file_path.empty()) co_return client_error("empty file path");
  auto reader = co_await FileReader::open_at(file_path, offset, config.blocking_file_read);
  if (!reader) co_return std::unexpected(std::move(reader.error()));
  // Without a part size the part runs from offset to the end of the file: size 1000 and offset 300
  // give a Content-Length of 700. If the reader can't tell the file's size, no length is set here.
  if (part_size < 0 && (*reader)->file_size()) {
    const std::uint64_t size = *(*reader)->file_size();
    // Must come before the subtraction below, which is unsigned and would wrap to a huge length.
    // An offset equal to the size passes and declares 0 bytes.
    if (static_cast<std::uint64_t>(offset) > size) co_return client_error("offset exceeds file size");
    request->header["Content-Length"] = std::to_string(size - static_cast<std::uint64_t>(offset));
  }
  request->body = std::move(*reader);
  co_return request;
}

// Reads the part number back from the query of the request, where set_multipart_upload_query wrote
// it. Parts sent side by side can thus be matched to their ETags, and the pair is what
// complete_document later needs.
asio::awaitable<Result<UploadPartOutput>> UploadPartOutput::parse(HttpRequest request,
                                                                  platform::http::Response response,
                                                                  RequestInfo info, HeaderMap,
                                                                  std::uint8_t) {
  auto part_number = get_map_value_from_str(request.query, "partNumber", 1);
  if (!part_number) co_return std::unexpected(std::move(part_number.error()));
  // A part answered with a CRC-64 other than its bytes' fails as a put
  // does: the caller sends it again.
  auto crc = check_crc64(request, response, true);
  if (!crc) co_return std::unexpected(std::move(crc.error()));
  UploadPartOutput out;
  out.request_info = std::move(info);
  out.part_number = *part_number;
  out.etag = get_header_value(response, "X-Yorv-ETag");
  co_return out;
}

// Sends no body, since the bytes come from the object named in copy_source. start_offset and
// part_size go into the query as given, without a range check here.
Result<HttpRequest> UploadPartCopyInput::trans(std::uint8_t sign_version) const {
  HttpRequest request;
  request.operation = "UploadPartCopy";
  request.method = HttpMethod::Put;
  request.key = key;
  FieldMap& query = request.query.emplace();
  if (auto set = set_multipart_upload_query(query, upload_id, part_number, sign_version); !set) {
    return std::unexpected(std::move(set.error()));
  }
  query["startOffset"] = std::to_string(start_offset);
  query["partSize"] = std::to_string(part_size);
  map_insert(request.header, "x-yorv-copy-source-if-match", copy_source_if_match);
  for (const auto& [name, value] : headers) request.header.insert_or_assign(name, value);
  request.copy_source = CopySource{src_key, src_version_id};
  return request;
}

// Compares no checksum, unlike UploadPartOutput::parse, because the request carried no part bytes
// to compare with.
asio::awaitable<Result<UploadPartCopyOutput>> UploadPartCopyOutput::parse(
    HttpRequest request, platform::http::Response response, RequestInfo info, HeaderMap,
    std::uint8_t) {
  auto part_number = get_map_value_from_str(request.query, "partNumber", 1);
  if (!part_number) co_return std::unexpected(std::move(part_number.error()));
  UploadPartCopyOutput out;
  out.request_info = std::move(info);
  out.part_number = *part_number;
  out.etag = get_header_value(response, "X-Yorv-ETag");
  out.copy_source_version_id = get_header_value(response, "x-yorv-copy-source-version-id");
  co_return out;
}

// The object's type, disposition, tagging and metadata are given here, as the later part and
// complete requests have no fields for them. Entries in headers are applied last and replace a
// named field's header of the same name.
Result<HttpRequest> CreateMultipartUploadInput::trans(std::uint8_t) const {
  HttpRequest request;
  request.operation = "CreateMultipartUpload";
  request.method = HttpMethod::Post;
  request.key = key;
  if (content_length >= 0) request.header["Content-Length"] = std::to_string(content_length);
  map_insert(request.header, "Content-Type", content_type);
  map_insert(request.header, "Content-Disposition", content_disposition);
  map_insert(request.header, "X-Yorv-User-Data", user_data);
  map_insert(request.header, "x-yorv-tagging", tagging);
  if (forbid_overwrite) request.header["x-yorv-forbid-overwrite"] = "true";
  map_insert(request.header, "x-yorv-if-match", if_match);
  request.meta = trans_meta(meta);
  for (const auto& [name, value] : headers) request.header.insert_or_assign(name, value);
  // The uploads key with POST starts an upload, and the same key with GET lists them. Completing
  // is also a POST, but with an upload id in its place.
  request.query.emplace()["uploads"] = "";
  return request;
}

platform::Result<void> read_json(const boost::json::value& value, CreateMultipartUploadOutput& out) {
  return read_record(value, "struct CreateMultipartUploadOutput",
                     [&](FieldReader& f) { f.field("uploadID", out.upload_id); });
}

platform::Result<void> read_json(const boost::json::value& value,
                                 CreateMultipartUploadEnvelope& out) {
  return read_record(value, "struct CreateMultipartUploadOutputSigV1", [&](FieldReader& f) {
    f.field("success", out.success);
    // The payload is created only when the field turns up, so created_upload_id can tell a missing
    // payload from one with an empty id.
    f.field_with("payload", [&](const boost::json::value& v) {
      return read_json(v, out.payload.emplace());
    });
  });
}

// A negative success code is refused first, then a missing payload or empty id. An answer with
// success 0 and no payload therefore still ends in an error.
Result<std::string> created_upload_id(CreateMultipartUploadEnvelope envelope) {
  // Parts sent under an empty id would belong to no upload.
  if (envelope.success < 0) {
    return client_error(fmt::format("create multipart upload failed, success {}", envelope.success));
  }
  if (!envelope.payload || envelope.payload->upload_id.empty()) {
    return client_error("create multipart upload answered no upload id");
  }
  return std::move(envelope.payload->upload_id);
}

// JSON that reads well can still fail here, because the envelope carries its own success code and
// may lack an id.
asio::awaitable<Result<CreateMultipartUploadOutput>> CreateMultipartUploadOutput::parse(
    HttpRequest, platform::http::Response response, RequestInfo info, HeaderMap, std::uint8_t) {
  auto envelope = co_await parse_json<CreateMultipartUploadEnvelope>(response);
  if (!envelope) co_return std::unexpected(std::move(envelope.error()));
  auto upload_id = created_upload_id(std::move(*envelope));
  if (!upload_id) co_return std::unexpected(std::move(upload_id.error()));
  CreateMultipartUploadOutput out;
  out.upload_id = std::move(*upload_id);
  out.request_info = std::move(info);
  co_return out;
}

// Joins the parts with commas in the order given, with no sorting or merging of duplicates. Parts
// 1 with etag a, 2 without an etag and 3 with etag c give "1:a,2,3:c".
std::string complete_document(const std::vector<PartInfo>& parts) {
  std::string document;
  for (const PartInfo& part : parts) {
    // Each part writes at least its number, so the document is empty only before the first one and
    // no comma ever leads.
    if (!document.empty()) document.push_back(',');
    document.append(std::to_string(part.part_number));
    if (!part.etag.empty()) document.append(":").append(part.etag);
  }
  return document;
}

Result<HttpRequest> CompleteMultipartUploadInput::trans(std::uint8_t sign_version) const {
  HttpRequest request;
  request.operation = "CompleteMultipartUpload";
  request.method = HttpMethod::Post;
  request.key = key;
  if (parts.empty()) return client_error("empty parts for complete multipart upload");
  std::string document = complete_document(parts);
  // The size has to be read before the document is moved into the body. The header and body_length
  // must agree, so both take it from the same string.
  request.header["Content-Length"] = std::to_string(document.size());
  request.body_length = document.size();
  request.body = InternalReader::of_buffer(platform::Bytes::from_string(std::move(document)));
  map_insert(request.header, "x-yorv-if-match", if_match);
  if (forbid_overwrite) request.header["x-yorv-forbid-overwrite"] = "true";
  if (auto set = set_upload_id(request.query.emplace(), upload_id, sign_version); !set) {
    return std::unexpected(std::move(set.error()));
  }
  return request;
}

// The response is not read, so the caller gets nothing but the request info.
asio::awaitable<Result<CompleteMultipartUploadOutput>> CompleteMultipartUploadOutput::parse(
    HttpRequest, platform::http::Response, RequestInfo info, HeaderMap, std::uint8_t) {
  CompleteMultipartUploadOutput out;
  out.request_info = std::move(info);
  co_return out;
}

Result<HttpRequest> AbortMultipartUploadInput::trans(std::uint8_t sign_version) const {
  HttpRequest request;
  request.operation = "AbortMultipartUpload";
  request.method = HttpMethod::Delete;
  request.key = key;
  // A DELETE on the key without an upload id would no longer name an upload, so a failure here
  // must end the call.
  if (auto set = set_upload_id(request.query.emplace(), upload_id, sign_version); !set) {
    return std::unexpected(std::move(set.error()));
  }
  return request;
}

asio::awaitable<Result<AbortMultipartUploadOutput>> AbortMultipartUploadOutput::parse(
    HttpRequest, platform::http::Response, RequestInfo info, HeaderMap, std::uint8_t) {
  AbortMultipartUploadOutput out;
  out.request_info = std::move(info);
  co_return out;
}

// Sets no key, since the listing isn't about a single object. To go on after a truncated page,
// pass its next_key_marker and next_upload_id_marker as key_marker and upload_id_marker.
Result<HttpRequest> ListMultipartUploadsInput::trans(std::uint8_t) const {
  HttpRequest request;
  request.operation = "ListMultipartUploads";
  request.method = HttpMethod::Get;
  FieldMap& query = request.query.emplace();
  query["uploads"] = "";
  map_insert(query, "prefix", prefix);
  map_insert(query, "delimiter", delimiter);
  map_insert(query, "key-marker", key_marker);
  map_insert(query, "upload-id-marker", upload_id_marker);
  // A negative max_uploads leaves the page size to the server, while 0 is sent as it is.
  if (max_uploads >= 0) query["max-uploads"] = std::to_string(max_uploads);
  map_insert(query, "encoding-type", encoding_type);
  return request;
}

platform::Result<void> read_json(const boost::json::value& value, ListedUpload& out) {
  return read_record(value, "struct ListedUpload", [&](FieldReader& f) {
    f.field("Key", out.key);
    f.field("UploadId", out.upload_id);
    f.field("Owner", out.owner);
    f.field("StorageClass", out.storage_class);
    // Kept as text here; ListMultipartUploadsOutput::parse converts it, so a bad date fails there
    // and not in the JSON read.
    f.field("Initiated", out.initiated);
  });
}

platform::Result<void> read_json(const boost::json::value& value, ListedCommonPrefix& out) {
  return read_record(value, "struct ListedCommonPrefix",
                     [&](FieldReader& f) { f.field("Prefix", out.prefix); });
}

// This page is the top level of the answer, with no success and payload wrapper as the create
// answer has.
platform::Result<void> read_json(const boost::json::value& value, ListMultipartUploadsOutput& out) {
  return read_record(value, "struct ListMultipartUploadsOutput", [&](FieldReader& f) {
    f.field("Bucket", out.bucket);
    f.field("Prefix", out.prefix);
    f.field("KeyMarker", out.key_marker);
    f.field("UploadIdMarker", out.upload_id_marker);
    f.field("MaxUploads", out.max_uploads);
    f.field("Delimiter", out.delimiter);
    f.field("IsTruncated", out.is_truncated);
    f.field("NextKeyMarker", out.next_key_marker);
    f.field("NextUploadIdMarker", out.next_upload_id_marker);
    f.field("CommonPrefixes", out.common_prefixes);
    f.field("EncodingType", out.encoding_type);
    f.field("Upload", out.uploads);
  });
}

asio::awaitable<Result<ListMultipartUploadsOutput>> ListMultipartUploadsOutput::parse(
    HttpRequest, platform::http::Response response, RequestInfo info, HeaderMap, std::uint8_t) {
  auto out = co_await parse_json<ListMultipartUploadsOutput>(response);
  if (!out) co_return out;
  for (ListedUpload& upload : out->uploads) {
    // Taking the text also clears it, so after parse the time is found only in initiated_time. An
    // upload without the field is left alone, but one bad date fails the whole page.
    if (std::optional<std::string> text = std::exchange(upload.initiated, std::nullopt)) {
      auto parsed = parse_date_time_iso8601(*text);
      if (!parsed) co_return std::unexpected(std::move(parsed.error()));
      upload.initiated_time = *parsed;
    }
  }
  out->request_info = std::move(info);
  co_return out;
}

}  // namespace qorvel_yorv_sdk
