#pragma once
// Deleting many keys of one bucket with one request: the input, written as
// a JSON document with its Content-MD5, and the answer listing the entries
// deleted and those that failed. A failed entry is data of a successful
// answer, not an error.
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "platform/runtime/async.h"
#include "platform/base/error.h"
#include "platform/http/response.h"
#include "yorv_sdk/request/error.h"
#include "yorv_sdk/request/generic_input.h"
#include "yorv_sdk/request/http_request.h"
#include "yorv_sdk/request/input.h"

namespace yorv_sdk {

struct ObjectTobeDeleted {
  std::string key;         // "Key", always written
  std::string version_id;  // "VersionId", written only when not empty

  friend bool operator==(const ObjectTobeDeleted&, const ObjectTobeDeleted&) = default;
};

struct DeleteMultiObjectsInput final : BucketInputRecord<DeleteMultiObjectsInput> {
  GenericInput generic_input;
  std::string bucket;                      // sent trimmed of white space
  std::vector<ObjectTobeDeleted> objects;  // "Objects", in this order
  bool quiet = false;                      // "Quiet"
  bool recursive = false;                  // query "recursive" = "true"
  bool skip_trash = false;                 // query "skipTrash" = "true"

  std::string_view operation() const override { return "DeleteMultiObjects"; }
  // POST on the bucket with "delete" (empty value), the body
  // {"Objects":[{"Key":..,"VersionId":..},..],"Quiet":false} (compact),
  // its Content-MD5 and Content-Length. Fails with "empty objects for
  // delete" when there is nothing to delete, and with "trans json error"
  // (cause JsonError) when a text is not UTF-8 and so cannot be written.
  Result<HttpRequest> trans(const ConfigHolder& config) const override;
};

struct Deleted {
  std::string key;                       // "Key"
  std::string version_id;                // "VersionId"
  bool delete_marker = false;            // "DeleteMarker"
  std::string delete_marker_version_id;  // "DeleteMarkerVersionId"

  friend bool operator==(const Deleted&, const Deleted&) = default;
};

struct DeleteError {
  std::string key;         // "Key"
  std::string version_id;  // "VersionId"
  std::string code;        // "Code"
  std::string message;     // "Message"

  friend bool operator==(const DeleteError&, const DeleteError&) = default;
};

struct DeleteMultiObjectsOutput {
  RequestInfo request_info;
  std::vector<Deleted> deleted;    // "Deleted"
  std::vector<DeleteError> error;  // "Error"

  // Reads the whole body and decodes it; "parse json error" (cause
  // JsonError) when it is not such an answer.
  static asio::awaitable<Result<DeleteMultiObjectsOutput>> parse(HttpRequest request,
                                                                 platform::http::Response response,
                                                                 RequestInfo request_info,
                                                                 HeaderMap meta);

  friend bool operator==(const DeleteMultiObjectsOutput&,
                         const DeleteMultiObjectsOutput&) = default;
};

// The request body, compact; "trans json error" when a text is not UTF-8.
Result<std::string> write_delete_multi_objects_body(const DeleteMultiObjectsInput& input);

platform::Result<void> read_json(const boost::json::value& value, Deleted& out);
platform::Result<void> read_json(const boost::json::value& value, DeleteError& out);
platform::Result<void> read_json(const boost::json::value& value, DeleteMultiObjectsOutput& out);

}  // namespace yorv_sdk
