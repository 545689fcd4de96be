#pragma once
// Records of the three writes that move no data through the client: a
// server-side copy into another key (PUT with "x-yorv-copy-source"), a
// rename inside a bucket (PUT "?rename&name="), and the delete of an object
// or of one of its versions.
//
// A copy can be answered below 300 and still have failed: its JSON body then
// holds an error instead of an entity tag, and the parser makes that a
// server error carrying the (success) status of the answer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime/async.h"
#include "platform/base/bytes.h"
#include "platform/base/error.h"
#include "platform/http/header.h"
#include "platform/http/response.h"
#include "platform/text/time.h"
#include "yorv_sdk/records/common_records.h"
#include "yorv_sdk/client/config.h"
#include "yorv_sdk/records/enumeration.h"
#include "yorv_sdk/request/error.h"
#include "yorv_sdk/request/generic_input.h"
#include "yorv_sdk/request/http_request.h"
#include "yorv_sdk/request/input.h"

namespace yorv_sdk {

// Whether the new object takes the source's metadata ("COPY") or the
// request's ("REPLACE", "REPLACE_NEW").
enum class MetadataDirectiveType { Copy, Replace, ReplaceNew };
// Whether the new object takes the source's tags or the request's.
enum class TaggingDirectiveType { Copy, Replace };

std::string_view as_text(MetadataDirectiveType value) noexcept;
std::string_view as_text(TaggingDirectiveType value) noexcept;

// A copy of src_bucket/src_key (one version of it when src_version_id is
// set) into bucket/key. Empty texts, an unset expiry and a traffic limit of
// 0 send nothing.
struct CopyObjectInput final : ObjectInputRecord<CopyObjectInput> {
  GenericInput generic_input;
  std::string bucket;  // the target
  std::string key;
  std::string src_bucket;  // sent trimmed of white space
  std::string src_key;     // sent percent-encoded, "/" kept
  std::string src_version_id;
  std::string cache_control;
  std::string content_disposition;
  std::string content_encoding;
  std::string content_language;
  std::string content_type;
  std::optional<platform::SystemTime> expires;
  std::string copy_source_if_match;
  std::string copy_source_if_none_match;
  std::optional<platform::SystemTime> copy_source_if_modified_since;
  std::optional<platform::SystemTime> copy_source_if_unmodified_since;
  std::string copy_source_ssec_algorithm;
  std::string copy_source_ssec_key;
  std::string copy_source_ssec_key_md5;
  std::string ssec_algorithm;
  std::string ssec_key;
  std::string ssec_key_md5;
  std::string server_side_encryption;
  std::string server_side_encryption_key_id;
  std::optional<ACLType> acl;
  std::string grant_full_control;
  std::string grant_read;
  std::string grant_read_acp;
  std::string grant_write;
  std::string grant_write_acp;
  std::optional<StorageClassType> storage_class;
  std::string website_redirect_location;
  StringMap meta;
  std::optional<MetadataDirectiveType> metadata_directive;
  bool forbid_overwrite = false;
  std::int64_t traffic_limit = 0;
  std::string if_match;       // "x-yorv-if-match", on the existing target
  std::string if_none_match;  // "If-None-Match", on the existing target
  std::string tagging;        // "x-yorv-tagging", passed through
  // Sent only together with a non-empty `tagging`.
  std::optional<TaggingDirectiveType> tagging_directive;
  std::int64_t object_expires = -1;

  CopyObjectInput() = default;
  CopyObjectInput(std::string bucket_name, std::string object_key, std::string source_bucket,
                  std::string source_key)
      : bucket(std::move(bucket_name)),
        key(std::move(object_key)),
        src_bucket(std::move(source_bucket)),
        src_key(std::move(source_key)) {}

  std::string_view operation() const override { return "CopyObject"; }
  // PUT on the target. The source is checked here, not by the operation's
  // name check: "invalid source object name", then "invalid source bucket
  // name"; then the encryption texts of the new object and of the source.
  Result<HttpRequest> trans(const ConfigHolder& config) const override;
};

struct DeleteObjectInput final : ObjectInputRecord<DeleteObjectInput> {
  GenericInput generic_input;
  std::string bucket;
  std::string key;
  std::string version_id;  // query "versionId"
  std::string if_match;    // "x-yorv-if-match"
  bool recursive = false;  // a folder with everything below it
  bool skip_trash = false;

  DeleteObjectInput() = default;
  DeleteObjectInput(std::string bucket_name, std::string object_key)
      : bucket(std::move(bucket_name)), key(std::move(object_key)) {}

  std::string_view operation() const override { return "DeleteObject"; }
  Result<HttpRequest> trans(const ConfigHolder& config) const override;
};

struct RenameObjectInput final : ObjectInputRecord<RenameObjectInput> {
  GenericInput generic_input;
  std::string bucket;
  std::string key;
  std::string new_key;  // query "name", as it is
  std::string notification_custom_parameters;
  bool recursive_mkdir = false;  // create the new key's missing parent folders
  bool forbid_overwrite = false;

  RenameObjectInput() = default;
  RenameObjectInput(std::string bucket_name, std::string object_key, std::string target_key)
      : bucket(std::move(bucket_name)),
        key(std::move(object_key)),
        new_key(std::move(target_key)) {}

  std::string_view operation() const override { return "RenameObject"; }
  // "empty new key" when new_key is empty.
  Result<HttpRequest> trans(const ConfigHolder& config) const override;
};

struct CopyObjectOutput {
  RequestInfo request_info;
  std::string etag;
  std::optional<platform::SystemTime> last_modified;
  std::string copy_source_version_id;  // "x-yorv-copy-source-version-id"
  std::string version_id;              // "x-yorv-version-id" of the new object
  std::string ssec_algorithm;
  std::string ssec_key_md5;
  std::string server_side_encryption;
  std::string server_side_encryption_key_id;

  // Reads the whole body (the answer's size limit applies), then parse_body.
  static asio::awaitable<Result<CopyObjectOutput>> parse(HttpRequest request,
                                                         platform::http::Response response,
                                                         RequestInfo request_info, HeaderMap meta);
  // The parse over a body already read: "parse json error" for a body that
  // is no copy result; a body without "ETag" is the server error it
  // describes, with the answer's status, request id and headers (one that
  // describes none names the request's call and object); otherwise the
  // output, its "LastModified" read as RFC 3339.
  static Result<CopyObjectOutput> parse_body(const HttpRequest& request,
                                             const std::vector<platform::http::Header>& headers,
                                             const platform::Bytes& body, RequestInfo request_info);
};

struct DeleteObjectOutput {
  RequestInfo request_info;
  std::string version_id;      // "x-yorv-version-id"
  bool delete_marker = false;  // "x-yorv-delete-marker" is exactly "true"

  static asio::awaitable<Result<DeleteObjectOutput>> parse(HttpRequest request,
                                                           platform::http::Response response,
                                                           RequestInfo request_info,
                                                           HeaderMap meta);
};

struct RenameObjectOutput {
  RequestInfo request_info;

  static asio::awaitable<Result<RenameObjectOutput>> parse(HttpRequest request,
                                                           platform::http::Response response,
                                                           RequestInfo request_info,
                                                           HeaderMap meta);
};

}  // namespace yorv_sdk
