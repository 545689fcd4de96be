#pragma once
// The version listing: the input with its translation into a GET on the
// bucket with "versions", the page with its stored versions, delete
// markers and common prefixes, and the decoding of the JSON answer by the
// rules of the object listing (object_list_records.h): strict JSON, and
// the entries' last-modified texts and user metadata converted while they
// are read.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/async.h"
#include "platform/http/response.h"
#include "platform/text/time.h"
#include "yorv_sdk/records/common_records.h"
#include "yorv_sdk/records/enumeration.h"
#include "yorv_sdk/request/error.h"
#include "yorv_sdk/request/generic_input.h"
#include "yorv_sdk/request/http_request.h"
#include "yorv_sdk/request/input.h"

namespace yorv_sdk {

struct ListObjectVersionsInput final : BucketInputRecord<ListObjectVersionsInput> {
  GenericInput generic_input;
  std::string bucket;  // sent trimmed of white space
  // Sent only when not empty, unchanged (the URL builder encodes them).
  std::string prefix;             // "prefix"
  std::string delimiter;          // "delimiter"
  std::string key_marker;         // "key-marker"
  std::string version_id_marker;  // "version-id-marker"
  std::string encoding_type;      // "encoding-type", passed through
  std::int64_t max_keys = -1;     // "max-keys", only when 0 or more
  bool fetch_meta = false;        // "fetch-meta" = "true"

  std::string_view operation() const override { return "ListObjectVersions"; }
  // GET on the bucket with "versions" (empty value) and the parameters
  // above; never fails.
  Result<HttpRequest> trans(const ConfigHolder& config) const override;
};

struct ListedObjectVersion {
  std::string key;                                    // "Key", as sent
  std::string etag;                                   // "ETag"
  bool is_latest = false;                             // "IsLatest"
  std::int64_t size = 0;                              // "Size"
  Owner owner;                                        // "Owner"
  std::optional<StorageClassType> storage_class;      // "StorageClass"
  std::string version_id;                             // "VersionId"
  std::string hash_crc64ecma_text;                    // "HashCrc64ecma", decimal
  std::string object_type;                            // "Type"
  HeaderMap meta;                                     // from "UserMeta", decoded
  std::optional<platform::SystemTime> last_modified;  // from "LastModified"

  // hash_crc64ecma_text as a number; 0 when empty, malformed or too large.
  std::uint64_t hash_crc64ecma() const noexcept;

  friend bool operator==(const ListedObjectVersion&, const ListedObjectVersion&) = default;
};

// A delete marker has no data: members such as "Size" or "ETag" are skipped.
struct ListedDeleteMarker {
  std::string key;                                    // "Key"
  bool is_latest = false;                             // "IsLatest"
  Owner owner;                                        // "Owner"
  std::string version_id;                             // "VersionId"
  std::optional<platform::SystemTime> last_modified;  // from "LastModified"

  friend bool operator==(const ListedDeleteMarker&, const ListedDeleteMarker&) = default;
};

struct ListObjectVersionsOutput {
  RequestInfo request_info;
  std::string name;                                 // "Name"
  std::string prefix;                               // "Prefix"
  std::string key_marker;                           // "KeyMarker"
  std::string version_id_marker;                    // "VersionIdMarker"
  std::int64_t max_keys = 0;                        // "MaxKeys"
  std::string delimiter;                            // "Delimiter"
  bool is_truncated = false;                        // "IsTruncated"
  std::string encoding_type;                        // "EncodingType"
  std::string next_key_marker;                      // "NextKeyMarker"
  std::string next_version_id_marker;               // "NextVersionIdMarker"
  std::vector<ListedCommonPrefix> common_prefixes;  // "CommonPrefixes"
  std::vector<ListedObjectVersion> versions;        // "Versions"
  std::vector<ListedDeleteMarker> delete_markers;   // "DeleteMarkers"

  // Reads the whole body and decodes it (decode_list_object_versions).
  static asio::awaitable<Result<ListObjectVersionsOutput>> parse(HttpRequest request,
                                                                 platform::http::Response response,
                                                                 RequestInfo request_info,
                                                                 HeaderMap meta);

  friend bool operator==(const ListObjectVersionsOutput&,
                         const ListObjectVersionsOutput&) = default;
};

// A page from its JSON body, without request information. Fails with "parse
// json error" (cause JsonError) when the body is not such a page, and with
// "parse date time error with input {}" for the first last-modified text
// that is no RFC 3339 date-time: of the versions, then of the delete
// markers, then of the common prefixes.
Result<ListObjectVersionsOutput> decode_list_object_versions(std::string_view body);

namespace internal {

// decode_list_object_versions reads a page straight from the text and
// turns to the DOM decoder only when that fails, to report the fault. The
// two roads, apart for tests that compare them: the first gives nothing for
// a page it does not read, the second is the complete decoder.
std::optional<ListObjectVersionsOutput> stream_list_object_versions(std::string_view body);
Result<ListObjectVersionsOutput> decode_list_object_versions_dom(std::string_view body);

}  // namespace internal

}  // namespace yorv_sdk
