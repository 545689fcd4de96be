#pragma once
// The records that cross the storage-client interface: objects, buckets,
// listing pages and the response information every operation returns.
//
// Every backend fills these same records; a field a backend cannot fill keeps
// the default given here, and readers take that default as "not given".
// Records are plain values: they own their texts, lists and maps, and a copy
// is a deep copy that keeps the order of every list.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/text/time.h"
#include "yorv_sdk/records/enumeration.h"
#include "yorvnativeclient_core/common/meta_parameters.h"

namespace yorvnativeclient_core {

using StringMap = std::unordered_map<std::string, std::string>;
// A UTC time; absent when the source gave none.
using OptionalTime = std::optional<platform::SystemTime>;

// The metadata of one object, from a head request, a listing or make().
struct YorvObject {
  std::string bucket;
  std::string key;
  std::int64_t size = -1;  // -1 when the answer carried no length
  std::string etag;
  std::uint64_t crc64 = 0;  // 0 when the source gave none
  OptionalTime last_modified;
  std::string object_type;
  std::optional<yorv_sdk::StorageClassType> storage_class;
  std::string website_redirect_location;
  // A head fills what its answer carries, a listing only the user metadata.
  MetaParameters meta_parameters;

  // Leaves the redirect location and the metadata empty.
  static YorvObject make(std::string bucket, std::string key, std::int64_t size, std::string etag,
                         std::uint64_t crc64, OptionalTime last_modified, std::string object_type,
                         std::optional<yorv_sdk::StorageClassType> storage_class);

  friend bool operator==(const YorvObject&, const YorvObject&) = default;
};

// One object version of a version listing.
struct YorvVersion {
  std::string bucket;
  std::string key;
  std::string version_id;
  std::string etag;
  std::string object_type;
  MetaParameters meta_parameters;  // only the user metadata is filled
  std::int64_t size = -1;
  std::uint64_t crc64 = 0;  // 0 when the entry carries no valid CRC-64 text
  OptionalTime last_modified;
  std::optional<yorv_sdk::StorageClassType> storage_class;
  bool is_latest = false;

  friend bool operator==(const YorvVersion&, const YorvVersion&) = default;
};

// One delete marker of a version listing.
struct YorvDeleteMarker {
  std::string bucket;
  std::string key;
  std::string version_id;
  OptionalTime last_modified;
  bool is_latest = false;

  friend bool operator==(const YorvDeleteMarker&, const YorvDeleteMarker&) = default;
};

// One common prefix of a listing; only hierarchical buckets report a time.
struct YorvCommonPrefix {
  std::string prefix;
  OptionalTime last_modified;

  friend bool operator==(const YorvCommonPrefix&, const YorvCommonPrefix&) = default;
};

// One page of an object listing, entries in the service's order.
struct ObjectList {
  std::vector<YorvObject> objects;
  std::vector<YorvCommonPrefix> common_prefixes;
  std::string next_continuation_token;  // empty on the last page
  bool is_truncated = false;

  friend bool operator==(const ObjectList&, const ObjectList&) = default;
};

// One page of a version listing. Both markers are empty on the last page.
struct VersionList {
  std::vector<YorvVersion> versions;
  std::vector<YorvDeleteMarker> delete_markers;
  std::vector<YorvCommonPrefix> common_prefixes;
  std::string next_key_marker;
  std::string next_version_id_marker;
  bool is_truncated = false;

  friend bool operator==(const VersionList&, const VersionList&) = default;
};

// One unfinished multipart upload of a listing.
struct YorvMultipartUpload {
  std::string key;
  std::string upload_id;

  friend bool operator==(const YorvMultipartUpload&, const YorvMultipartUpload&) = default;
};

struct MultipartUploadList {
  std::vector<YorvMultipartUpload> uploads;
  std::string next_key_marker;
  std::string next_upload_id_marker;
  bool is_truncated = false;

  friend bool operator==(const MultipartUploadList&, const MultipartUploadList&) = default;
};

// One bucket, from a head or a listing of buckets.
struct YorvBucket {
  std::string name;
  std::string creation_date;  // as the listing returned it; empty from a head
  std::string az_redundancy;  // "single-az" / "multi-az"; empty from a listing
  std::string bucket_type;    // "hns" hierarchical, "fns" flat
  std::string project_name;

  friend bool operator==(const YorvBucket&, const YorvBucket&) = default;
};

// The result of a lookup of one path.
struct YorvInode {
  std::string bucket;
  std::string key;
  std::int64_t size = -1;
  std::string etag;
  std::uint64_t crc64 = 0;
  bool is_file = false;  // a file, not a folder
  OptionalTime last_modified;

  friend bool operator==(const YorvInode&, const YorvInode&) = default;
};

// The answer of a file-status request. The checksums stay as the service
// wrote them; readers parse them when they need numbers.
struct FileStatus {
  std::string key;
  std::string crc32;
  std::string crc64;
  std::string etag;
  std::string object_type;
  std::int64_t size = -1;
  OptionalTime last_modified;

  friend bool operator==(const FileStatus&, const FileStatus&) = default;
};

// One space of the Drell service's namespace listing.
struct NamespaceInfo {
  std::string instance_id;
  std::string space_id;
  std::string name;
  StringMap meta;
  std::string owner_type;
  std::string owner_id;

  friend bool operator==(const NamespaceInfo&, const NamespaceInfo&) = default;
};

// One page of the Drell service's namespace listing.
struct NamespaceList {
  std::vector<NamespaceInfo> namespaces;
  std::string next_marker;
  bool is_truncated = false;

  friend bool operator==(const NamespaceList&, const NamespaceList&) = default;
};

// Quota and use of one Drell space, as texts the way the service sent them.
struct BucketQuota {
  // (quota, storage size quota), present when the space has a quota.
  std::optional<std::pair<std::string, std::string>> quota;
  std::optional<std::string> storage_size_used;

  friend bool operator==(const BucketQuota&, const BucketQuota&) = default;
};

// What every storage operation returns beside its result, taken from the one
// answer that produced the result.
struct ResponseInfo {
  std::string request_id;
  StringMap headers;  // lower-case header name -> value
  std::int64_t status_code = 0;

  friend bool operator==(const ResponseInfo&, const ResponseInfo&) = default;
};

}  // namespace yorvnativeclient_core
