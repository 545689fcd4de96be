/*
 * Builds the POST request that deletes a list of objects and decodes the JSON answer.
 * DeleteMultiObjectsInput::trans refuses an empty list, lets write_delete_multi_objects_body
 * produce the JSON text, and adds the options as query entries. On the way back, parse decodes the
 * body through the read_json overloads, and the request info is added last.
 */
#include "yorv_sdk/object/delete_multi_records.h"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <utility>

#include "request/json_request_body.h"
#include "platform/json/reader.h"
#include "request/unicode_text.h"
#include "yorv_sdk/request/json_decode.h"

namespace yorv_sdk {

namespace bj = boost::json;
namespace json = platform::json;

namespace {

// A JSON string with the standard escapes; the text must be UTF-8.
void append_json_string(std::string& out, std::string_view text) {
  out += bj::serialize(bj::string_view(text.data(), text.size()));
}

}  // namespace

// Writes the objects in input order. Key "a" with version "1" and key "b" without a version, quiet
// off, give {"Objects":[{"Key":"a","VersionId":"1"},{"Key":"b"}],"Quiet":false}.
Result<std::string> write_delete_multi_objects_body(const DeleteMultiObjectsInput& input) {
  std::string body = R"({"Objects":[)";
  bool first = true;
  for (const ObjectTobeDeleted& object : input.objects) {
    // Checked before writing, because append_json_string relies on valid UTF-8. One bad key or
    // version fails the whole batch, and the partly written body is discarded.
    if (auto checked = internal::check_json_text(object.key); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    if (auto checked = internal::check_json_text(object.version_id); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    // The comma goes before an object, not after it, so the last one leaves no trailing comma,
    // which JSON forbids.
    if (!first) body += ',';
    first = false;
    body += R"({"Key":)";
    append_json_string(body, object.key);
    // An empty version is left out of the object, not sent as an empty string.
    if (!object.version_id.empty()) {
      body += R"(,"VersionId":)";
      append_json_string(body, object.version_id);
    }
    body += '}';
  }
  body += input.quiet ? R"(],"Quiet":true})" : R"(],"Quiet":false})";
  return body;
}

Result<HttpRequest> DeleteMultiObjectsInput::trans(const ConfigHolder&) const {
  if (objects.empty()) return client_error("empty objects for delete");
  Result<std::string> body = write_delete_multi_objects_body(*this);
  if (!body) return std::unexpected(std::move(body.error()));
  HttpRequest request;
  request.operation = operation();
  request.method = HttpMethodType::POST;
  request.bucket = std::string(internal::trim_unicode_white_space(bucket));
  internal::set_json_body(request, std::move(*body));
  StringMap& query = request.query.emplace();
  if (recursive) query["recursive"] = "true";
  if (skip_trash) query["skipTrash"] = "true";
  // This entry has no value; its presence marks the POST as a delete.
  query["delete"] = "";
  return request;
}

platform::Result<void> read_json(const bj::value& value, Deleted& out) {
  return json::read_record(value, "struct Deleted", [&](json::FieldReader& f) {
    f.field("Key", out.key);
    f.field("VersionId", out.version_id);
    f.field("DeleteMarker", out.delete_marker);
    f.field("DeleteMarkerVersionId", out.delete_marker_version_id);
  });
}

platform::Result<void> read_json(const bj::value& value, DeleteError& out) {
  return json::read_record(value, "struct DeleteError", [&](json::FieldReader& f) {
    f.field("Key", out.key);
    f.field("VersionId", out.version_id);
    f.field("Code", out.code);
    f.field("Message", out.message);
  });
}

platform::Result<void> read_json(const bj::value& value, DeleteMultiObjectsOutput& out) {
  return json::read_record(value, "struct DeleteMultiObjectsOutput", [&](json::FieldReader& f) {
    f.field("Deleted", out.deleted);
    f.field("Error", out.error);
  });
}

asio::awaitable<Result<DeleteMultiObjectsOutput>> DeleteMultiObjectsOutput::parse(
    HttpRequest, platform::http::Response response, RequestInfo request_info, HeaderMap) {
  Result<DeleteMultiObjectsOutput> output =
      co_await parse_json<DeleteMultiObjectsOutput>(std::move(response));
  // The decoder does not fill in the request info, so it is added afterwards. On an error there is
  // no output record to write to, hence the test.
  if (output) output->request_info = std::move(request_info);
  co_return output;
}

}  // namespace yorv_sdk
