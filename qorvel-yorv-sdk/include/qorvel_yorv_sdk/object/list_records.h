#pragma once
// The records of the object listing and the version listing, and their
// JSON: both answers are an envelope of "success" (not consulted) and
// "payload", read with exact camelCase keys; unknown keys are skipped, a
// repeated key, a wrong kind or a null where none is allowed fail the
// whole page with "parse json error".
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qorvel_yorv_sdk/object/read_records.h"

namespace qorvel_yorv_sdk {

// One user-metadata item of a listed entry; "key" and "value" are read as
// "Key" and "Value".
struct MetaItemRecord {
  std::string key;
  std::string value;
};

struct ListedObject {
  std::string key;
  std::optional<std::string> last_modified;  // as the service wrote it
  std::string etag;
  std::int64_t size = 0;
  std::optional<std::string> storage_class;
  std::string hash_crc64ecma_text;  // "hashCrc64ecma"
  std::optional<std::vector<MetaItemRecord>> user_meta_items;  // "userMeta", consumed by the parse
  UserMeta user_meta;  // decoded from user_meta_items

  // The CRC-64 text as an unsigned decimal; 0 when it is not one.
  std::uint64_t hash_crc64ecma() const noexcept;
};

struct ListObjectsType2Input : InputTranslator {
  std::string prefix;
  std::string delimiter;
  std::string start_after;
  std::string continuation_token;
  std::int64_t max_keys = -1;
  // One request; otherwise the SDK follows the continuation token until
  // max_keys entries (1000 when below 1) are gathered.
  bool single_request = false;
  bool fetch_meta = false;

  std::string_view operation() const noexcept override { return "ListObjectsType2"; }
  Result<HttpRequest> trans(std::uint8_t sign_version) const override;
};

struct ListObjectsType2Output {
  RequestInfo request_info;
  bool is_truncated = false;
  std::string start_after;
  std::int64_t key_count = 0;
  std::string next_continuation_token;
  std::optional<std::vector<std::string>> common_prefix;
  std::vector<ListedObject> objects;

  static asio::awaitable<Result<ListObjectsType2Output>> parse(HttpRequest request,
                                                               platform::http::Response response,
                                                               RequestInfo info, HeaderMap meta,
                                                               std::uint8_t sign_version);
};

struct ListedObjectVersion {
  std::string key;
  std::optional<std::string> last_modified;
  std::string etag;
  bool is_latest = false;
  std::int64_t size = 0;
  std::optional<std::string> storage_class;
  std::string version_id;
  std::optional<bool> delete_marker;
  std::string hash_crc64ecma_text;
  std::optional<std::vector<MetaItemRecord>> user_meta_items;
  UserMeta user_meta;

  std::uint64_t hash_crc64ecma() const noexcept;
};

struct Owner {
  std::string id;  // "ID"
};

struct ListedDeleteMarker {
  std::string key;
  std::optional<std::string> last_modified;
  bool is_latest = false;
  std::string version_id;
  Owner owner;
};

struct ListObjectVersionsInput : InputTranslator {
  std::string prefix;
  std::string delimiter;
  std::string key_marker;
  std::string version_id_marker;
  std::int64_t max_keys = -1;
  bool fetch_meta = false;

  std::string_view operation() const noexcept override { return "ListObjectVersions"; }
  Result<HttpRequest> trans(std::uint8_t sign_version) const override;
};

struct ListObjectVersionsOutput {
  RequestInfo request_info;
  std::string start_after;
  std::string start_after_version_id;
  std::vector<std::string> common_prefix;
  std::vector<ListedObjectVersion> objects;
  std::string delimiter;
  std::string encoding_type;
  bool is_truncated = false;
  std::string key_marker;
  std::int32_t max_keys = 0;
  std::string next_key_marker;
  std::string next_version_id_marker;
  std::string prefix;
  std::string version_id_marker;
  std::vector<ListedDeleteMarker> delete_markers;

  static asio::awaitable<Result<ListObjectVersionsOutput>> parse(HttpRequest request,
                                                                 platform::http::Response response,
                                                                 RequestInfo info, HeaderMap meta,
                                                                 std::uint8_t sign_version);
};

// The envelope around a payload.
template <class Payload>
struct Envelope {
  std::int32_t success = 0;
  Payload payload;
};

// Drops a leading "x-yorv-meta-", percent-decodes name and value (an item
// that does not decode to UTF-8 is left out) and lower-cases the name; a
// later item of the same name wins.
UserMeta decode_meta_items(std::optional<std::vector<MetaItemRecord>> items);

platform::Result<void> read_json(const boost::json::value& value, MetaItemRecord& out);
platform::Result<void> read_json(const boost::json::value& value, ListedObject& out);
platform::Result<void> read_json(const boost::json::value& value, ListObjectsType2Output& out);
platform::Result<void> read_json(const boost::json::value& value, ListedObjectVersion& out);
platform::Result<void> read_json(const boost::json::value& value, Owner& out);
platform::Result<void> read_json(const boost::json::value& value, ListedDeleteMarker& out);
platform::Result<void> read_json(const boost::json::value& value, ListObjectVersionsOutput& out);
platform::Result<void> read_json(const boost::json::value& value,
                                 Envelope<ListObjectsType2Output>& out);
platform::Result<void> read_json(const boost::json::value& value,
                                 Envelope<ListObjectVersionsOutput>& out);

}  // namespace qorvel_yorv_sdk
