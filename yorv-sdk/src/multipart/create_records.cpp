/*
 * Builds the requests that start and complete a multipart upload, and decodes their answers. Each
 * trans begins with object_request and then adds headers, a query and, for a completion by part
 * list, a JSON body. Each parse saves the headers, awaits the body and leaves the rest to
 * from_parts, which joins header values with fields decoded through read_json. Completion needs
 * more care than creation: its body may hold a callback's answer, and a success status may still
 * carry an error document.
 */
#include "yorv_sdk/multipart/create_records.h"

#include <boost/json.hpp>

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>

#include "request/json_request_body.h"
#include "platform/json/reader.h"
#include "request/unicode_text.h"
#include "yorv_sdk/request/json_decode.h"
#include "yorv_sdk/body/reader.h"
#include "yorv_sdk/request/setters.h"
#include "yorv_sdk/request/value_readers.h"

// GCC 12 takes the coroutine frames of Asio's recycling allocator, once
// inlined here, for a new/delete mismatch; they are not.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace yorv_sdk {

namespace {

using platform::http::Header;

// Shared start of both requests. The bucket is trimmed while the key is kept exactly as given,
// since white space can belong to an object's name.
HttpRequest object_request(std::string_view operation, HttpMethodType method,
                           std::string_view bucket, std::string_view key) {
  HttpRequest request;
  request.operation = operation;
  request.method = method;
  request.bucket = std::string(internal::trim_unicode_white_space(bucket));
  request.key = std::string(key);
  return request;
}

// The four encryption answers that several multipart outputs carry.
struct EncryptionHeaders {
  std::string ssec_algorithm;
  std::string ssec_key_md5;
  std::string server_side_encryption;
  std::string server_side_encryption_key_id;
};

EncryptionHeaders read_encryption_headers(const std::vector<Header>& headers) {
  // The values fill the fields by position, so their order must follow the struct. All four are
  // strings, and a swapped pair would compile unnoticed.
  return EncryptionHeaders{
      internal::get_header_value(headers, "x-yorv-server-side-encryption-customer-algorithm"),
      internal::get_header_value(headers, "x-yorv-server-side-encryption-customer-key-md5"),
      internal::get_header_value(headers, "x-yorv-server-side-encryption"),
      internal::get_header_value(headers, "x-yorv-server-side-encryption-kms-key-id"),
  };
}

// A body that decodes as the service's error document and names an error
// code: what a 2xx completion answer carries when the completion failed.
std::optional<ErrorResponse> error_document(std::string_view body, bool any_object) {
  const std::string_view text = internal::trim_ascii_white_space(body);
  // A cheap test before decoding: text that does not open a JSON object cannot be an error
  // document.
  if (!text.starts_with('{')) return std::nullopt;
  auto decoded = platform::json::decode<ErrorResponse>(text);
  if (!decoded) return std::nullopt;
  // With any_object false, an object without an error code is not taken for a failure, so an
  // ordinary answer passes. With it true, decoding as an ErrorResponse is enough.
  if (!any_object && decoded->code.empty()) return std::nullopt;
  return std::move(*decoded);
}

}  // namespace

Result<HttpRequest> CreateMultipartUploadInput::trans(const ConfigHolder& config) const {
  HttpRequest request = object_request(operation(), HttpMethodType::POST, bucket, key);
  StringMap& header = request.header;
  internal::set_http_basic_header(header, config.skip_metadata_encoding, *this);
  internal::set_acl_header(header, *this);
  // The setters that can fail return their error at once, and the half-built request is dropped.
  if (auto set = internal::set_sse_header(header, *this); !set) {
    return std::unexpected(std::move(set.error()));
  }
  if (auto set = internal::set_ssec_header(header, server_side_encryption, *this); !set) {
    return std::unexpected(std::move(set.error()));
  }
  // User metadata goes into its own field of the request and not into header; the same encoding
  // switch applies to it as to the basic headers above.
  request.meta = internal::trans_meta(meta, config.skip_metadata_encoding);
  if (storage_class) internal::map_insert(header, "x-yorv-storage-class", as_text(*storage_class));
  internal::map_insert(header, "x-yorv-website-redirect-location", website_redirect_location);
  internal::map_insert(header, "x-yorv-tagging", tagging);
  if (forbid_overwrite) header["x-yorv-forbid-overwrite"] = "true";
  internal::map_insert(header, "x-yorv-if-match", if_match);
  internal::map_insert(header, "If-None-Match", if_none_match);
  // Zero is a value that gets sent; only a negative number leaves the header out.
  if (object_expires >= 0) header["x-yorv-object-expires"] = std::to_string(object_expires);
  StringMap& query = request.query.emplace();
  // The key counts by its presence, hence the empty value. It sets this POST apart from the
  // completion, whose query carries the upload id instead.
  query["uploads"] = "";
  internal::map_insert(query, "encoding-type", encoding_type);
  return request;
}

// Covers just the fields found in the body; from_parts fills in the encryption values and
// request_info afterwards.
platform::Result<void> read_json(const boost::json::value& value,
                                 CreateMultipartUploadOutput& out) {
  return platform::json::read_record(value, "struct CreateMultipartUploadOutput",
                                     [&](platform::json::FieldReader& f) {
                                       f.field("Bucket", out.bucket);
                                       f.field("Key", out.key);
                                       f.field("UploadId", out.upload_id);
                                       f.field("EncodingType", out.encoding_type);
                                     });
}

Result<CreateMultipartUploadOutput> CreateMultipartUploadOutput::from_parts(
    const std::vector<Header>& headers, std::string_view body, RequestInfo request_info) {
  // The body is decoded first because decoding creates the output object; the header values are
  // then added to it. A body that does not decode returns its error with no header read.
  Result<CreateMultipartUploadOutput> output = parse_json_by_buf<CreateMultipartUploadOutput>(body);
  if (!output) return output;
  EncryptionHeaders encryption = read_encryption_headers(headers);
  output->request_info = std::move(request_info);
  output->ssec_algorithm = std::move(encryption.ssec_algorithm);
  output->ssec_key_md5 = std::move(encryption.ssec_key_md5);
  output->server_side_encryption = std::move(encryption.server_side_encryption);
  output->server_side_encryption_key_id = std::move(encryption.server_side_encryption_key_id);
  return output;
}

asio::awaitable<Result<CreateMultipartUploadOutput>> CreateMultipartUploadOutput::parse(
    HttpRequest, platform::http::Response response, RequestInfo request_info, HeaderMap) {
  // Saved before the response is moved into read_response.
  std::vector<Header> headers = response.headers();
  Result<platform::Bytes> body = co_await read_response(std::move(response));
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return from_parts(headers, body->view(), std::move(request_info));
}

// Reads size and modification time too, although write_complete_parts_json sends back only the
// number and the ETag.
platform::Result<void> read_json(const boost::json::value& value, UploadedPart& out) {
  return platform::json::read_record(value, "struct UploadedPart",
                                     [&](platform::json::FieldReader& f) {
                                       f.field("PartNumber", out.part_number);
                                       f.field("ETag", out.etag);
                                       f.field("Size", out.size);
                                       f.field("LastModified", out.last_modified);
                                     });
}

std::string write_complete_parts_json(const std::vector<UploadedPart>& parts) {
  // Sorting references leaves the caller's vector in its own order and avoids copying the parts.
  // They are valid only as long as parts is, which is enough within this function.
  std::vector<std::reference_wrapper<const UploadedPart>> ordered(parts.begin(), parts.end());
  // Orders by part number, so parts given as 3, 1, 2 are written as 1, 2, 3. The stable sort keeps
  // entries with the same number in the order given; duplicates are not removed.
  std::stable_sort(
      ordered.begin(), ordered.end(),
      [](const UploadedPart& a, const UploadedPart& b) { return a.part_number < b.part_number; });
  boost::json::array list;
  list.reserve(ordered.size());
  for (const UploadedPart& part : ordered) {
    boost::json::object entry;
    entry.reserve(2);
    entry["PartNumber"] = part.part_number;
    entry["ETag"] = part.etag;
    list.emplace_back(std::move(entry));
  }
  boost::json::object root;
  // The result has the form {"Parts":[{"PartNumber":1,"ETag":"..."}]}. An empty vector would give
  // an empty list, which trans refuses before it gets here.
  root["Parts"] = std::move(list);
  return boost::json::serialize(root);
}

Result<HttpRequest> CompleteMultipartUploadInput::trans(const ConfigHolder&) const {
  HttpRequest request = object_request(operation(), HttpMethodType::POST, bucket, key);
  StringMap& header = request.header;
  // In this mode the request has no body, and entries in parts are ignored.
  if (complete_all) {
    header["x-yorv-complete-all"] = "yes";
  } else {
    if (parts.empty()) return client_error("empty parts for complete multipart upload");
    for (const UploadedPart& part : parts) {
      // Each ETag is checked before the JSON is built, so text that fails the check ends the call
      // with an error instead of reaching the body.
      if (auto text = internal::check_json_text(part.etag); !text) {
        return std::unexpected(std::move(text.error()));
      }
    }
    SizedReader body =
        build_buffer_reader(platform::Bytes::from_string(write_complete_parts_json(parts)));
    // The length is that of the serialized JSON, so the body must not be changed after this point.
    header["Content-Length"] = std::to_string(body.size);
    request.body = std::move(body.reader);
  }
  internal::map_insert(header, "x-yorv-callback", callback);
  internal::map_insert(header, "x-yorv-callback-var", callback_var);
  internal::map_insert(header, "x-yorv-if-match", if_match);
  internal::map_insert(header, "If-None-Match", if_none_match);
  if (forbid_overwrite) header["x-yorv-forbid-overwrite"] = "true";
  // Adds the id that ties the completion to its upload; an error from it discards the request,
  // body included.
  if (auto set = internal::set_upload_id(request.query.emplace(), upload_id); !set) {
    return std::unexpected(std::move(set.error()));
  }
  return request;
}

platform::Result<void> read_json(const boost::json::value& value,
                                 CompleteMultipartUploadOutput& out) {
  return platform::json::read_record(value, "struct CompleteMultipartUploadOutput",
                                     [&](platform::json::FieldReader& f) {
                                       f.field("Bucket", out.bucket);
                                       f.field("Key", out.key);
                                       f.field("ETag", out.etag);
                                       f.field("Location", out.location);
                                       f.field("CompletedParts", out.completed_parts);
                                     });
}

Result<CompleteMultipartUploadOutput> CompleteMultipartUploadOutput::from_parts(
    const HttpRequest& request, const std::vector<Header>& headers, std::string_view body,
    RequestInfo request_info) {
  CompleteMultipartUploadOutput output;
  output.version_id = internal::get_header_value(headers, "x-yorv-version-id");
  // Checked here as well as in parse, so a direct call to from_parts also refuses a malformed
  // checksum.
  Result<std::uint64_t> crc64 =
      internal::get_header_value_from_str<std::uint64_t>(headers, "x-yorv-hash-crc64ecma", 0);
  if (!crc64) return std::unexpected(std::move(crc64.error()));
  output.hash_crc64ecma = *crc64;
  output.server_side_encryption =
      internal::get_header_value(headers, "x-yorv-server-side-encryption");
  output.server_side_encryption_key_id =
      internal::get_header_value(headers, "x-yorv-server-side-encryption-kms-key-id");

  // The request decides how the body is read: if it asked for a callback, the body is the
  // callback's answer and not the usual JSON document.
  const bool with_callback =
      !internal::get_map_value_str(request.header, "x-yorv-callback").empty();
  if (with_callback) {
    // At 203 the upload is complete but the callback failed; any JSON
    // object there is the callback's error report.
    if (request_info.status_code == 203) {
      // A body that is no such object falls through and is returned as callback_result, even at
      // 203.
      if (auto document = error_document(body, true)) {
        return std::unexpected(
            YorvError::server_error_from_response(std::move(*document), std::move(request_info)));
      }
    }
    Result<std::string> text = parse_response_string_by_buf(platform::Bytes::copy_from(body));
    if (!text) return std::unexpected(std::move(text.error()));
    output.callback_result = std::move(*text);
    // With a callback there is no document to take these from, so bucket and key come from the
    // request, ETag and location from the response headers. completed_parts is not filled in on
    // this path.
    output.bucket = request.bucket;
    output.key = request.key;
    output.etag = internal::get_header_value(headers, "ETag");
    output.location = internal::get_header_value(headers, "Location");
  } else {
    Result<CompleteMultipartUploadOutput> document =
        parse_json_by_buf<CompleteMultipartUploadOutput>(body);
    if (!document) return std::unexpected(std::move(document.error()));
    // A success status whose body reports an error instead of the object
    // did not complete the upload.
    if (document->etag.empty()) {
      // An empty ETag alone is not treated as a failure; the body must also name an error code.
      // For "{}" no error is found, and the output is returned with an empty ETag.
      if (auto error = error_document(body, false)) {
        return std::unexpected(
            YorvError::server_error_from_response(std::move(*error), std::move(request_info)));
      }
    }
    output.bucket = std::move(document->bucket);
    output.key = std::move(document->key);
    output.etag = std::move(document->etag);
    output.location = std::move(document->location);
    output.completed_parts = std::move(document->completed_parts);
  }
  // Comes last because the error branches above move request_info into the error they return.
  output.request_info = std::move(request_info);
  return output;
}

asio::awaitable<Result<CompleteMultipartUploadOutput>> CompleteMultipartUploadOutput::parse(
    HttpRequest request, platform::http::Response response, RequestInfo request_info, HeaderMap) {
  // Needed twice, for the early checksum test and for from_parts, and the response itself is moved
  // away in between.
  std::vector<Header> headers = response.headers();
  // A malformed CRC-64 header ends the parse before the body is read.
  if (auto crc64 =
          internal::get_header_value_from_str<std::uint64_t>(headers, "x-yorv-hash-crc64ecma", 0);
      !crc64) {
    co_return std::unexpected(std::move(crc64.error()));
  }
  Result<platform::Bytes> body = co_await read_response(std::move(response));
  if (!body) co_return std::unexpected(std::move(body.error()));
  // body stays in the coroutine frame during this call, so the view remains valid while from_parts
  // copies what it needs.
  co_return from_parts(request, headers, body->view(), std::move(request_info));
}

}  // namespace yorv_sdk
