/*
 * Builds the requests for the two object listings and reads their JSON pages into typed records.
 * The read_json overloads nest from envelope to page to entry to metadata item; parse then takes
 * the page out of its envelope and has decode_entries turn the raw metadata into a map. Malformed
 * JSON fails the page, while metadata that doesn't decode is dropped item by item. A call covers
 * one page, so a walk feeds the page's next token or markers into the next input.
 */
#include "qorvel_yorv_sdk/object/list_records.h"

#include "platform/json/reader.h"
#include "platform/text/unicode.h"
#include "qorvel_yorv_sdk/request/fields.h"
#include "qorvel_yorv_sdk/request/response.h"

namespace qorvel_yorv_sdk {
namespace {

using platform::json::FieldReader;
using platform::json::read_record;

// Null reads as an empty list.
template <class T>
auto null_as_empty(std::vector<T>& out) {
  // The returned reader holds the list by reference, so it must run while the record is still
  // alive.
  return [&out](const boost::json::value& v) -> platform::Result<void> {
    if (v.is_null()) {
      out.clear();
      return {};
    }
    return platform::json::read_json(v, out);
  };
}

// Runs once the whole page is read. Taking the raw items out leaves user_meta_items unset, so an
// entry doesn't hold its metadata twice, and a second run would replace user_meta with an empty
// map.
template <class Entry>
void decode_entries(std::vector<Entry>& entries) {
  for (Entry& entry : entries) {
    entry.user_meta = decode_meta_items(std::exchange(entry.user_meta_items, std::nullopt));
  }
}

}  // namespace

// A missing list gives an empty map. After the prefix is cut, "Color%20A" with value "x%2Fy" is
// stored as "color a" with "x/y". Names are lowercased, so two that differ only in case become one
// entry and the later item wins.
UserMeta decode_meta_items(std::optional<std::vector<MetaItemRecord>> items) {
  UserMeta meta;
  if (!items) return meta;
  meta.reserve(items->size());
  for (MetaItemRecord& item : *items) {
    std::string_view key = item.key;
    // The prefix is matched on the raw text, case included, before any decoding. A key without it
    // is kept whole.
    if (key.starts_with(kMetaPrefix)) key.remove_prefix(kMetaPrefix.size());
    auto name = percent_decode_utf8(key);
    // An undecodable name or value loses just this item, so one odd entry can't fail a whole
    // listing.
    if (!name) continue;
    auto value = percent_decode_utf8(item.value);
    if (!value) continue;
    meta.insert_or_assign(platform::unicode_lower(*name), std::move(*value));
  }
  return meta;
}

// Parses the stored text anew on each call. The result 0 means either a real checksum of 0 or text
// that isn't an unsigned decimal; only hash_crc64ecma_text tells them apart.
std::uint64_t ListedObject::hash_crc64ecma() const noexcept {
  return parse_unsigned_decimal(hash_crc64ecma_text).value_or(0);
}

// The same rule as for ListedObject: 0 may also mean unreadable text.
std::uint64_t ListedObjectVersion::hash_crc64ecma() const noexcept {
  return parse_unsigned_decimal(hash_crc64ecma_text).value_or(0);
}

// Takes either spelling of each name. Both spellings share one flag, so an item with "Key" and
// "key" is refused as a duplicate instead of the later one silently replacing the first.
platform::Result<void> read_json(const boost::json::value& value, MetaItemRecord& out) {
  bool has_key = false;
  bool has_value = false;
  auto read = read_record(value, "struct MetaItem", [&](FieldReader& f) {
    auto once = [&](bool& seen, std::string& field, std::string_view name) {
      // name is captured by value because the parameter is gone once this lambda has been
      // returned. seen and field refer to the flags and the record outside, which outlast the
      // read.
      return [&, name](const boost::json::value& v) -> platform::Result<void> {
        if (seen) {
          return platform::make_error(platform::Errc::parse,
                                      "duplicate field `" + std::string(name) + "`");
        }
        seen = true;
        return platform::json::read_json(v, field);
      };
    };
    f.field_with("Key", once(has_key, out.key, "Key"));
    f.field_with("key", once(has_key, out.key, "Key"));
    f.field_with("Value", once(has_value, out.value, "Value"));
    f.field_with("value", once(has_value, out.value, "Value"));
  });
  return read;
}

platform::Result<void> read_json(const boost::json::value& value, ListedObject& out) {
  return read_record(value, "struct ListedObject", [&](FieldReader& f) {
    f.field("key", out.key);
    f.field("lastModified", out.last_modified);
    f.field("etag", out.etag);
    f.field("size", out.size);
    f.field("storageClass", out.storage_class);
    f.field("hashCrc64ecma", out.hash_crc64ecma_text);
    // Only the raw items are stored; user_meta stays unfilled until decode_entries runs on the
    // page.
    f.field("userMeta", out.user_meta_items);
  });
}

platform::Result<void> read_json(const boost::json::value& value, ListObjectsType2Output& out) {
  return read_record(value, "struct ListObjectsType2Output", [&](FieldReader& f) {
    f.field("isTruncated", out.is_truncated);
    f.field("startAfter", out.start_after);
    f.field("keyCount", out.key_count);
    f.field("nextContinuationToken", out.next_continuation_token);
    f.field("commonPrefix", out.common_prefix);
    // Only the objects list takes null as empty here; in ListObjectVersionsOutput commonPrefix
    // does so too.
    f.field_with("objects", null_as_empty(out.objects));
  });
}

platform::Result<void> read_json(const boost::json::value& value, ListedObjectVersion& out) {
  return read_record(value, "struct ListedObjectVersion", [&](FieldReader& f) {
    f.field("key", out.key);
    f.field("lastModified", out.last_modified);
    f.field("etag", out.etag);
    f.field("isLatest", out.is_latest);
    f.field("size", out.size);
    f.field("storageClass", out.storage_class);
    f.field("versionId", out.version_id);
    f.field("deleteMarker", out.delete_marker);
    f.field("hashCrc64ecma", out.hash_crc64ecma_text);
    f.field("userMeta", out.user_meta_items);
  });
}

platform::Result<void> read_json(const boost::json::value& value, Owner& out) {
  return read_record(value, "struct Owner", [&](FieldReader& f) { f.field("ID", out.id); });
}

platform::Result<void> read_json(const boost::json::value& value, ListedDeleteMarker& out) {
  return read_record(value, "struct ListedDeleteMarker", [&](FieldReader& f) {
    f.field("key", out.key);
    f.field("lastModified", out.last_modified);
    f.field("isLatest", out.is_latest);
    f.field("versionId", out.version_id);
    f.field("owner", out.owner);
  });
}

platform::Result<void> read_json(const boost::json::value& value, ListObjectVersionsOutput& out) {
  return read_record(value, "struct ListObjectVersionsOutput", [&](FieldReader& f) {
    f.field("startAfter", out.start_after);
    f.field("startAfterVersionId", out.start_after_version_id);
    f.field_with("commonPrefix", null_as_empty(out.common_prefix));
    f.field_with("objects", null_as_empty(out.objects));
    f.field("delimiter", out.delimiter);
    f.field("encodingType", out.encoding_type);
    f.field("isTruncated", out.is_truncated);
    f.field("keyMarker", out.key_marker);
    f.field("maxKeys", out.max_keys);
    f.field("nextKeyMarker", out.next_key_marker);
    f.field("nextVersionIdMarker", out.next_version_id_marker);
    f.field("prefix", out.prefix);
    f.field("versionIdMarker", out.version_id_marker);
    f.field("deleteMarkers", out.delete_markers);
  });
}

namespace {

// An answer without its page is no page: read as an empty, complete one it
// would end a walk or a recursive delete as done having seen nothing.
template <class Payload>
platform::Result<void> read_envelope(const boost::json::value& value, std::string_view expected,
                                     Envelope<Payload>& out) {
  // The payload is a plain member, so a page that was never read looks just like an empty one.
  // This flag is what separates the two.
  bool has_payload = false;
  auto read = read_record(value, expected, [&](FieldReader& f) {
    f.field("success", out.success);
    f.field_with("payload", [&](const boost::json::value& v) {
      has_payload = true;
      return read_json(v, out.payload);
    });
  });
  // Comes before the payload check, so a malformed answer reports its own error and not a missing
  // field.
  if (!read) return read;
  if (!has_payload) return platform::make_error(platform::Errc::parse, "missing field `payload`");
  return {};
}

}  // namespace

// read_envelope is local to this file, so each envelope type needs an overload like this one for
// the JSON reader to call.
platform::Result<void> read_json(const boost::json::value& value,
                                 Envelope<ListObjectsType2Output>& out) {
  return read_envelope(value, "struct ListObjectsType2OutputResponse", out);
}

platform::Result<void> read_json(const boost::json::value& value,
                                 Envelope<ListObjectVersionsOutput>& out) {
  return read_envelope(value, "struct ListObjectVersionsOutputResponse", out);
}

Result<HttpRequest> ListObjectsType2Input::trans(std::uint8_t sign_version) const {
  HttpRequest request;
  request.operation = "ListObjectsType2";
  request.method = HttpMethod::Get;
  FieldMap& query = request.query.emplace();
  map_insert(query, "prefix", prefix);
  map_insert(query, "delimiter", delimiter);
  query["list-type"] = "2";
  // The start key travels under a different name by signing version: start_after "a/5" goes out as
  // marker=a/5 for version 1 and as start-after=a/5 for the others.
  map_insert(query, sign_version == 1 ? "marker" : "start-after", start_after);
  map_insert(query, "continuation-token", continuation_token);
  // A negative max_keys sends no limit and leaves the page size to the server, while 0 is sent.
  if (max_keys >= 0) query["max-keys"] = std::to_string(max_keys);
  if (fetch_meta) query["fetch-meta"] = "true";
  return request;
}

// The signing version changes nothing here. A page can end between two versions of one key, so
// going on takes both next_key_marker and next_version_id_marker.
Result<HttpRequest> ListObjectVersionsInput::trans(std::uint8_t) const {
  HttpRequest request;
  request.operation = "ListObjectVersions";
  request.method = HttpMethod::Get;
  FieldMap& query = request.query.emplace();
  query["versions"] = "";
  map_insert(query, "prefix", prefix);
  map_insert(query, "delimiter", delimiter);
  map_insert(query, "key-marker", key_marker);
  map_insert(query, "version-id-marker", version_id_marker);
  if (max_keys >= 0) query["max-keys"] = std::to_string(max_keys);
  if (fetch_meta) query["fetch-meta"] = "true";
  return request;
}

asio::awaitable<Result<ListObjectsType2Output>> ListObjectsType2Output::parse(
    HttpRequest, platform::http::Response response, RequestInfo info, HeaderMap, std::uint8_t) {
  auto envelope = co_await parse_json<Envelope<ListObjectsType2Output>>(response);
  if (!envelope) co_return std::unexpected(std::move(envelope.error()));
  ListObjectsType2Output out = std::move(envelope->payload);
  // Has to follow the move, as it works on the entries now owned by out.
  decode_entries(out.objects);
  out.request_info = std::move(info);
  co_return out;
}

asio::awaitable<Result<ListObjectVersionsOutput>> ListObjectVersionsOutput::parse(
    HttpRequest, platform::http::Response response, RequestInfo info, HeaderMap, std::uint8_t) {
  auto envelope = co_await parse_json<Envelope<ListObjectVersionsOutput>>(response);
  if (!envelope) co_return std::unexpected(std::move(envelope.error()));
  ListObjectVersionsOutput out = std::move(envelope->payload);
  // Covers the object versions only, since delete markers are read without any metadata.
  decode_entries(out.objects);
  out.request_info = std::move(info);
  co_return out;
}

}  // namespace qorvel_yorv_sdk
