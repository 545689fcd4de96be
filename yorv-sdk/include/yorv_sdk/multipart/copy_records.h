#pragma once
// Records of a part copy: one part of an open multipart upload filled by
// the service from a byte range of an existing object (PUT with
// "x-yorv-copy-source" and no body). A 2xx answer whose JSON body holds no
// ETag reports an error instead, and the parser makes it a server error
// carrying that 2xx status.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/async.h"
#include "platform/http/header.h"
#include "platform/http/response.h"
#include "platform/text/time.h"
#include "yorv_sdk/records/common_records.h"
#include "yorv_sdk/request/error.h"
#include "yorv_sdk/request/generic_input.h"
#include "yorv_sdk/request/http_request.h"
#include "yorv_sdk/request/input.h"

namespace yorv_sdk {

struct UploadPartCopyInput final : ObjectInputRecord<UploadPartCopyInput> {
  GenericInput generic_input;
  std::string bucket;  // the target
  std::string key;
  std::string upload_id;
  std::int64_t part_number = 1;
  std::string src_bucket;  // sent trimmed of white space
  std::string src_key;     // sent percent-encoded, "/" kept
  std::string src_version_id;
  // "bytes=..." sent unchanged; when empty, start and end give
  // "bytes={start}-{end}" if 0 <= start <= end; otherwise the whole source.
  std::string copy_source_range;
  std::int64_t copy_source_range_start = -1;
  std::int64_t copy_source_range_end = -1;
  std::string copy_source_if_match;
  std::string copy_source_if_none_match;
  std::optional<platform::SystemTime> copy_source_if_modified_since;
  std::optional<platform::SystemTime> copy_source_if_unmodified_since;
  std::string ssec_algorithm;  // customer key of the part written
  std::string ssec_key;
  std::string ssec_key_md5;
  std::string copy_source_ssec_algorithm;  // customer key of the source
  std::string copy_source_ssec_key;
  std::string copy_source_ssec_key_md5;
  std::int64_t traffic_limit = 0;

  UploadPartCopyInput() = default;
  UploadPartCopyInput(std::string bucket_name, std::string object_key, std::string source_bucket,
                      std::string source_key, std::string id);

  std::string_view operation() const override { return "UploadPartCopy"; }
  Result<HttpRequest> trans(const ConfigHolder& config) const override;
};

struct UploadPartCopyOutput {
  RequestInfo request_info;
  std::int64_t part_number = 1;                       // as the request sent it
  std::string etag;                                   // "ETag" of the body
  std::optional<platform::SystemTime> last_modified;  // "LastModified" of the body
  std::string copy_source_version_id;
  std::string ssec_algorithm;
  std::string ssec_key_md5;
  std::string server_side_encryption;
  std::string server_side_encryption_key_id;

  // The parse without the body read.
  static Result<UploadPartCopyOutput> from_parts(const HttpRequest& request,
                                                 const std::vector<platform::http::Header>& headers,
                                                 std::string_view body, RequestInfo request_info);
  static asio::awaitable<Result<UploadPartCopyOutput>> parse(HttpRequest request,
                                                             platform::http::Response response,
                                                             RequestInfo request_info,
                                                             HeaderMap meta);
};

}  // namespace yorv_sdk
