/*
 * Turns bucket operations into HTTP requests and their responses back into typed outputs. Each
 * input's trans starts from the same small request helper and adds its own options as headers. On
 * the way back, the head, create and delete outputs need only the response headers or the request
 * info, while the bucket listing reads the whole body and decodes it as JSON. The request info is
 * moved into the output in each case. A head result can further be turned into the bucket type
 * output, which adds an expiry time.
 */
#include "yorv_sdk/bucket/records.h"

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

// Sets what the four trans methods share. The bucket name is trimmed of Unicode white space here,
// so " photos " is sent as "photos" and callers need not trim it themselves. An empty name gives a
// request without a bucket, which the listing relies on.
HttpRequest bucket_request(std::string_view operation, HttpMethodType method,
                           std::string_view bucket) {
  HttpRequest request;
  request.operation = operation;
  request.method = method;
  request.bucket = std::string(internal::trim_unicode_white_space(bucket));
  return request;
}

}  // namespace

Result<HttpRequest> HeadBucketInput::trans(const ConfigHolder&) const {
  return bucket_request(operation(), HttpMethodType::HEAD, bucket);
}

Result<HttpRequest> DeleteBucketInput::trans(const ConfigHolder&) const {
  return bucket_request(operation(), HttpMethodType::DELETE, bucket);
}

// Listing covers the account's buckets and not a single one, so asking this input for its bucket
// is an error rather than an empty name.
Result<std::string_view> ListBucketsInput::bucket() const {
  return client_error("unsupported");
}

// Passes an empty bucket name, so that the request addresses the service's own host. The project
// name and bucket type travel as headers.
Result<HttpRequest> ListBucketsInput::trans(const ConfigHolder&) const {
  HttpRequest request = bucket_request(operation(), HttpMethodType::GET, {});
  internal::map_insert(request.header, "x-yorv-project-name", project_name);
  // The type is optional: when unset, no header is added and the request says nothing about it.
  if (bucket_type)
    internal::map_insert(request.header, "x-yorv-bucket-type", as_text(*bucket_type));
  return request;
}

// Sends all the settings of the new bucket as headers; no body is set here. The optional enum
// settings are written only when present, so an unset one leaves the choice to the server.
Result<HttpRequest> CreateBucketInput::trans(const ConfigHolder&) const {
  HttpRequest request = bucket_request(operation(), HttpMethodType::PUT, bucket);
  // Takes the whole input, since the access control settings are read from its own fields.
  internal::set_acl_header(request.header, *this);
  if (storage_class) {
    internal::map_insert(request.header, "x-yorv-storage-class", as_text(*storage_class));
  }
  if (az_redundancy) {
    internal::map_insert(request.header, "x-yorv-az-redundancy", as_text(*az_redundancy));
  }
  internal::map_insert(request.header, "x-yorv-project-name", project_name);
  internal::map_insert(request.header, "x-yorv-tagging", tagging);
  if (bucket_type)
    internal::map_insert(request.header, "x-yorv-bucket-type", as_text(*bucket_type));
  return request;
}

// Builds the output from headers alone and does not suspend, so it works on any header list and
// not just on a live response. The enum fields go from header text through their own conversion
// functions, while region and project name are kept as text.
HeadBucketOutput HeadBucketOutput::from_headers(const std::vector<platform::http::Header>& headers,
                                                RequestInfo request_info) {
  HeadBucketOutput output;
  output.request_info = std::move(request_info);
  output.region = internal::get_header_value(headers, "x-yorv-bucket-region");
  output.storage_class =
      storage_class_from(internal::get_header_value_str(headers, "x-yorv-storage-class"));
  output.az_redundancy =
      az_redundancy_from(internal::get_header_value_str(headers, "x-yorv-az-redundancy"));
  output.project_name = internal::get_header_value(headers, "x-yorv-project-name");
  output.bucket_type =
      bucket_type_from(internal::get_header_value_str(headers, "x-yorv-bucket-type"));
  return output;
}

// A HEAD response carries no body, so there is nothing to await and the headers decide the whole
// result. The response is held by value, which keeps its headers alive during the call.
asio::awaitable<Result<HeadBucketOutput>> HeadBucketOutput::parse(HttpRequest,
                                                                  platform::http::Response response,
                                                                  RequestInfo request_info,
                                                                  HeaderMap) {
  co_return from_headers(response.headers(), std::move(request_info));
}

// The only thing taken from the response is where the new bucket can be found.
asio::awaitable<Result<CreateBucketOutput>> CreateBucketOutput::parse(
    HttpRequest, platform::http::Response response, RequestInfo request_info, HeaderMap) {
  CreateBucketOutput output;
  output.request_info = std::move(request_info);
  output.location = internal::get_header_value(response.headers(), "Location");
  co_return output;
}

// Nothing in the response is looked at: the output consists of the request info.
asio::awaitable<Result<DeleteBucketOutput>> DeleteBucketOutput::parse(HttpRequest,
                                                                      platform::http::Response,
                                                                      RequestInfo request_info,
                                                                      HeaderMap) {
  co_return DeleteBucketOutput{std::move(request_info)};
}

// Reads one entry of the listing. The key strings are the names used in the server's JSON and must
// match it, whatever the fields are called here.
platform::Result<void> read_json(const boost::json::value& value, ListedBucket& out) {
  return platform::json::read_record(value, "struct ListedBucket",
                                     [&](platform::json::FieldReader& f) {
                                       f.field("CreationDate", out.creation_date);
                                       f.field("Name", out.name);
                                       f.field("Location", out.location);
                                       f.field("ExtranetEndpoint", out.extranet_endpoint);
                                       f.field("IntranetEndpoint", out.intranet_endpoint);
                                       f.field("ProjectName", out.project_name);
                                       f.field("BucketType", out.bucket_type);
                                     });
}

// The request info is absent from the JSON, so it is not read here; from_body fills it in
// afterwards.
platform::Result<void> read_json(const boost::json::value& value, ListBucketsOutput& out) {
  return platform::json::read_record(value, "struct ListBucketsOutput",
                                     [&](platform::json::FieldReader& f) {
                                       f.field("Buckets", out.buckets);
                                       f.field("Owner", out.owner);
                                     });
}

// Decodes a body that is already complete in memory. It is apart from parse so that decoding needs
// neither a response nor a coroutine.
Result<ListBucketsOutput> ListBucketsOutput::from_body(std::string_view body,
                                                       RequestInfo request_info) {
  Result<ListBucketsOutput> output = parse_json_by_buf<ListBucketsOutput>(body);
  // The output exists only when decoding succeeded; on failure the error goes back as it is and
  // the request info is dropped.
  if (output) output->request_info = std::move(request_info);
  return output;
}

asio::awaitable<Result<ListBucketsOutput>> ListBucketsOutput::parse(
    HttpRequest, platform::http::Response response, RequestInfo request_info, HeaderMap) {
  Result<platform::Bytes> body = co_await read_response(std::move(response));
  // A body that could not be read ends here with its own error, so a broken transfer is not
  // reported as bad JSON.
  if (!body) co_return std::unexpected(std::move(body.error()));
  // The view points into body, which lives until this coroutine ends and so outlasts the decoding.
  co_return from_body(body->view(), std::move(request_info));
}

// Takes the head result by value so that its strings and request info can be moved out; the enum
// fields are simply copied. The expiry is the caller's choice, as nothing in the head result
// supplies one.
GetBucketTypeOutput GetBucketTypeOutput::from_head(HeadBucketOutput head,
                                                   platform::SystemTime expire_at) {
  GetBucketTypeOutput output;
  output.request_info = std::move(head.request_info);
  output.region = std::move(head.region);
  output.project_name = std::move(head.project_name);
  output.expire_at = expire_at;
  output.az_redundancy = head.az_redundancy;
  output.bucket_type = head.bucket_type;
  output.storage_class = head.storage_class;
  return output;
}

}  // namespace yorv_sdk
