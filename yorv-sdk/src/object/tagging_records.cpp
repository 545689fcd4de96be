/*
 * Builds the requests for an object's tags and decodes their replies. The three operations share
 * tagging_request and differ in the method; only the put adds a body, written and checked by
 * write_put_object_tagging_body. All three replies give the version id from a header, and only the
 * get also decodes a body.
 */
#include "yorv_sdk/object/tagging_records.h"

#include <boost/json/value.hpp>

#include <string>
#include <utility>

#include "request/json_request_body.h"
#include "platform/json/reader.h"
#include "request/unicode_text.h"
#include "yorv_sdk/request/json_decode.h"
#include "yorv_sdk/request/setters.h"
#include "yorv_sdk/request/value_readers.h"

namespace yorv_sdk {

namespace bj = boost::json;
namespace json = platform::json;

namespace {

constexpr std::string_view kVersionIdHeader = "x-yorv-version-id";

// The request shared by the three operations; no headers, no body.
template <class Input>
HttpRequest tagging_request(const Input& input, HttpMethodType method) {
  // The operation's name comes from the input type, which is why this is a template. The bucket is
  // trimmed, but the key is passed on as given.
  HttpRequest request;
  request.operation = input.operation();
  request.method = method;
  request.bucket = std::string(internal::trim_unicode_white_space(input.bucket));
  request.key = input.key;
  StringMap& query = request.query.emplace();
  // The empty value is deliberate: the parameter's name alone selects the tags instead of the
  // object's content.
  query["tagging"] = "";
  internal::map_insert(query, "versionId", input.version_id);
  return request;
}

}  // namespace

Result<HttpRequest> GetObjectTaggingInput::trans(const ConfigHolder&) const {
  return tagging_request(*this, HttpMethodType::GET);
}

Result<HttpRequest> DeleteObjectTaggingInput::trans(const ConfigHolder&) const {
  return tagging_request(*this, HttpMethodType::DELETE);
}

// The body is written first, so a tag that cannot be sent fails the call before a request is
// built.
Result<HttpRequest> PutObjectTaggingInput::trans(const ConfigHolder&) const {
  Result<std::string> body = write_put_object_tagging_body(tag_set);
  if (!body) return std::unexpected(std::move(body.error()));
  HttpRequest request = tagging_request(*this, HttpMethodType::PUT);
  internal::set_json_body(request, std::move(*body));
  return request;
}

// Checks the key and value of each tag before writing anything, as write_json returns plain text
// and so cannot report a bad one. The first failure ends the call, with a tag's key checked before
// its value. An empty set passes the loop and is written too.
Result<std::string> write_put_object_tagging_body(const TagSet& tag_set) {
  for (const Tag& tag : tag_set.tags) {
    if (auto checked = internal::check_json_text(tag.key); !checked)
      return std::unexpected(std::move(checked.error()));
    if (auto checked = internal::check_json_text(tag.value); !checked)
      return std::unexpected(std::move(checked.error()));
  }
  // Wraps the set's own JSON as the one member of an object: if write_json gives X, the body is
  // {"TagSet":X}.
  std::string body = R"({"TagSet":)";
  body += write_json(tag_set);
  body += '}';
  return body;
}

// Fills only the tags; parse adds the version id and the request info, which are not read from the
// JSON.
platform::Result<void> read_json(const bj::value& value, GetObjectTaggingOutput& out) {
  return json::read_record(value, "struct GetObjectTaggingOutput",
                           [&](json::FieldReader& f) { f.field("TagSet", out.tag_set); });
}

asio::awaitable<Result<GetObjectTaggingOutput>> GetObjectTaggingOutput::parse(
    HttpRequest, platform::http::Response response, RequestInfo request_info, HeaderMap) {
  // Has to be copied out before the response is moved into parse_json on the next statement.
  std::string version_id = internal::get_header_value(response.headers(), kVersionIdHeader);
  Result<GetObjectTaggingOutput> output =
      co_await parse_json<GetObjectTaggingOutput>(std::move(response));
  // A failed decode is returned as it is; there is no output to complete then.
  if (output) {
    output->request_info = std::move(request_info);
    output->version_id = std::move(version_id);
  }
  co_return output;
}

// The braces fill the members by position, the request info first and then the version id, so the
// order must follow the struct's declaration. The body is not read.
asio::awaitable<Result<PutObjectTaggingOutput>> PutObjectTaggingOutput::parse(
    HttpRequest, platform::http::Response response, RequestInfo request_info, HeaderMap) {
  co_return PutObjectTaggingOutput{
      std::move(request_info), internal::get_header_value(response.headers(), kVersionIdHeader)};
}

// Filled by position as for the put: request info, then version id.
asio::awaitable<Result<DeleteObjectTaggingOutput>> DeleteObjectTaggingOutput::parse(
    HttpRequest, platform::http::Response response, RequestInfo request_info, HeaderMap) {
  co_return DeleteObjectTaggingOutput{
      std::move(request_info), internal::get_header_value(response.headers(), kVersionIdHeader)};
}

}  // namespace yorv_sdk
