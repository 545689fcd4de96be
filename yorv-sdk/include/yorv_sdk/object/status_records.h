#pragma once
// Records of an object's file-system style status (GET "?stat", answered as
// a JSON object) and of the replacement of an object's content headers and
// user metadata (POST "?metadata"), and the user-metadata pair of listing
// entries.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "platform/runtime/async.h"
#include "platform/base/bytes.h"
#include "platform/base/error.h"
#include "platform/http/response.h"
#include "platform/text/time.h"
#include "yorv_sdk/client/config.h"
#include "yorv_sdk/request/error.h"
#include "yorv_sdk/request/generic_input.h"
#include "yorv_sdk/request/http_request.h"
#include "yorv_sdk/request/input.h"
#include "yorv_sdk/object/copy_records.h"

namespace yorv_sdk {

struct GetFileStatusInput final : ObjectInputRecord<GetFileStatusInput> {
  GenericInput generic_input;
  std::string bucket;
  std::string key;

  GetFileStatusInput() = default;
  GetFileStatusInput(std::string bucket_name, std::string object_key)
      : bucket(std::move(bucket_name)), key(std::move(object_key)) {}

  std::string_view operation() const override { return "GetFileStatus"; }
  // GET with the query "stat" alone; never fails.
  Result<HttpRequest> trans(const ConfigHolder& config) const override;
};

struct GetFileStatusOutput {
  RequestInfo request_info;
  std::string key;        // "Key"
  std::int64_t size = 0;  // "Size"
  // "LastModified" as the service wrote it; the parser converts it into
  // last_modified and leaves this empty.
  std::optional<std::string> last_modified_text;
  std::string crc32;        // "CRC32", passed on unconverted
  std::string crc64;        // "CRC64", passed on unconverted
  std::string etag;         // "ETag"
  std::string object_type;  // "Type"
  std::optional<platform::SystemTime> last_modified;

  // Reads the whole body, then parse_body.
  static asio::awaitable<Result<GetFileStatusOutput>> parse(HttpRequest request,
                                                            platform::http::Response response,
                                                            RequestInfo request_info,
                                                            HeaderMap meta);
  // The JSON status over a body already read: "parse json error" for a body
  // of another shape, "parse date time error with input {}" for a
  // "LastModified" that is neither empty nor RFC 3339.
  static Result<GetFileStatusOutput> parse_body(const platform::Bytes& body,
                                                RequestInfo request_info);
};

platform::Result<void> read_json(const boost::json::value& value, GetFileStatusOutput& out);

struct SetObjectMetaInput final : ObjectInputRecord<SetObjectMetaInput> {
  GenericInput generic_input;
  std::string bucket;
  std::string key;
  std::string version_id;  // query "versionId"
  std::string cache_control;
  std::string content_disposition;
  std::string content_encoding;
  std::string content_language;
  std::string content_type;
  StringMap meta;
  std::optional<platform::SystemTime> expires;
  std::optional<MetadataDirectiveType> metadata_directive;

  SetObjectMetaInput() = default;
  SetObjectMetaInput(std::string bucket_name, std::string object_key)
      : bucket(std::move(bucket_name)), key(std::move(object_key)) {}

  std::string_view operation() const override { return "SetObjectMeta"; }
  // POST with the query "metadata"; no "Content-Length" of its own. Never
  // fails.
  Result<HttpRequest> trans(const ConfigHolder& config) const override;
};

struct SetObjectMetaOutput {
  RequestInfo request_info;

  // The body is not read.
  static asio::awaitable<Result<SetObjectMetaOutput>> parse(HttpRequest request,
                                                            platform::http::Response response,
                                                            RequestInfo request_info,
                                                            HeaderMap meta);
};

// One user-metadata pair of a listing entry; absent members read as empty.
struct MetaItem {
  std::string key;    // "Key"
  std::string value;  // "Value"

  friend bool operator==(const MetaItem&, const MetaItem&) = default;
};

platform::Result<void> read_json(const boost::json::value& value, MetaItem& out);

}  // namespace yorv_sdk
