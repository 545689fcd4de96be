/*
 * Builds the request for a listing of object versions and decodes its pages in two ways that have
 * to agree. A page is first streamed by the shape tables; if that gives up, the DOM decoder starts
 * over with a fresh page and supplies the exact error. The read_ functions and the tables describe
 * the same records, so a member added to one must be added to the other. The DOM decoder notes bad
 * dates while it reads and reports them only after the whole page is read.
 */
#include "yorv_sdk/object/versions_records.h"

#include <boost/json/value.hpp>

#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include "object/listing_decoder.h"
#include "platform/json/parse.h"
#include "platform/json/reader.h"
#include "request/unicode_text.h"
#include "yorv_sdk/request/json_decode.h"
#include "yorv_sdk/object/list_records.h"
#include "yorv_sdk/request/setters.h"

namespace yorv_sdk {

namespace bj = boost::json;
namespace json = platform::json;

namespace {

using internal::ListingDecodeState;

// The first date failure of each list is kept apart, so that the order in
// which they are reported does not depend on the order of the members.
struct VersionsDecodeState {
  // Each list gets its own state, handed down by read_page; sharing one would let whichever list
  // came first in the text decide which date error is reported.
  ListingDecodeState versions;
  ListingDecodeState delete_markers;
  ListingDecodeState prefixes;
};

// Decodes an array into a vector that is emptied first, so it holds this array's entries only.
// Each entry is appended before it is read, so a failed read leaves a half-filled last entry; the
// caller then drops the page.
template <class Entry, class Read>
platform::Result<void> read_entries(const bj::value& value, std::vector<Entry>& out, Read&& read) {
  out.clear();
  // Room is reserved only if the value is an array. Any other type is passed on to
  // for_each_element, whose result decides whether the read fails.
  if (const bj::array* array = value.if_array()) out.reserve(array->size());
  return json::for_each_element(
      value, [&](const bj::value& element) { return read(element, out.emplace_back()); });
}

// The date and the user metadata go through field_with, as they need a reader of their own. A date
// that does not parse is noted in state, which must be the one kept for versions. The checksum
// stays text until hash_crc64ecma is called.
platform::Result<void> read_version(const bj::value& value, ListedObjectVersion& out,
                                    ListingDecodeState& state) {
  return json::read_record(value, "struct ListedObjectVersion", [&](json::FieldReader& f) {
    f.field("Key", out.key);
    f.field_with("LastModified", [&](const bj::value& v) {
      return internal::read_last_modified(v, out.last_modified, state);
    });
    f.field("ETag", out.etag);
    f.field("IsLatest", out.is_latest);
    f.field("Size", out.size);
    f.field("Owner", out.owner);
    f.field("StorageClass", out.storage_class);
    f.field("VersionId", out.version_id);
    f.field("HashCrc64ecma", out.hash_crc64ecma_text);
    f.field_with("UserMeta",
                 [&](const bj::value& v) { return internal::read_user_meta(v, out.meta); });
    f.field("Type", out.object_type);
  });
}

// Reads the subset of a version's members that a marker has, with the same date handling but a
// state of its own. Its names must match kDeleteMarkerFields.
platform::Result<void> read_delete_marker(const bj::value& value, ListedDeleteMarker& out,
                                          ListingDecodeState& state) {
  return json::read_record(value, "struct ListedDeleteMarker", [&](json::FieldReader& f) {
    f.field("Key", out.key);
    f.field_with("LastModified", [&](const bj::value& v) {
      return internal::read_last_modified(v, out.last_modified, state);
    });
    f.field("IsLatest", out.is_latest);
    f.field("Owner", out.owner);
    f.field("VersionId", out.version_id);
  });
}

// Reads the page's own members and passes each of the three lists the state that belongs to it.
// The names must match those in kPageFields, or the two decoders would give different pages for
// the same text.
platform::Result<void> read_page(const bj::value& value, ListObjectVersionsOutput& out,
                                 VersionsDecodeState& state) {
  return json::read_record(value, "struct ListObjectVersionsOutput", [&](json::FieldReader& f) {
    f.field("Name", out.name);
    f.field("Prefix", out.prefix);
    f.field("KeyMarker", out.key_marker);
    f.field("VersionIdMarker", out.version_id_marker);
    f.field("MaxKeys", out.max_keys);
    f.field("Delimiter", out.delimiter);
    f.field("IsTruncated", out.is_truncated);
    f.field("EncodingType", out.encoding_type);
    f.field("NextKeyMarker", out.next_key_marker);
    f.field("NextVersionIdMarker", out.next_version_id_marker);
    f.field_with("CommonPrefixes", [&](const bj::value& v) {
      return read_entries(
          v, out.common_prefixes, [&](const bj::value& element, ListedCommonPrefix& prefix) {
            // This reader is shared with the other listings; it takes the prefixes' state, so a
            // bad date here is reported after those of the versions and markers.
            return internal::read_listed_common_prefix(element, prefix, state.prefixes);
          });
    });
    f.field_with("Versions", [&](const bj::value& v) {
      return read_entries(v, out.versions,
                          [&](const bj::value& element, ListedObjectVersion& version) {
                            return read_version(element, version, state.versions);
                          });
    });
    f.field_with("DeleteMarkers", [&](const bj::value& v) {
      return read_entries(v, out.delete_markers,
                          [&](const bj::value& element, ListedDeleteMarker& marker) {
                            return read_delete_marker(element, marker, state.delete_markers);
                          });
    });
  });
}

using internal::listing_field;
using internal::listing_list;

// The same records for the streaming decoder, members in the order the
// service sends them.
constexpr internal::ListingFieldShape kVersionFields[] = {
    listing_field<&ListedObjectVersion::key>("Key"),
    listing_field<&ListedObjectVersion::last_modified>("LastModified"),
    listing_field<&ListedObjectVersion::etag>("ETag"),
    listing_field<&ListedObjectVersion::is_latest>("IsLatest"),
    listing_field<&ListedObjectVersion::size>("Size"),
    listing_field<&ListedObjectVersion::owner>("Owner"),
    listing_field<&ListedObjectVersion::storage_class>("StorageClass"),
    listing_field<&ListedObjectVersion::version_id>("VersionId"),
    listing_field<&ListedObjectVersion::hash_crc64ecma_text>("HashCrc64ecma"),
    listing_field<&ListedObjectVersion::meta>("UserMeta"),
    listing_field<&ListedObjectVersion::object_type>("Type"),
};
// The shape only points at the table, so the table must live as long as the shape. The count comes
// from std::size and follows when a row is added.
constexpr internal::ListingRecordShape kVersionShape{kVersionFields, std::size(kVersionFields)};

// The kind of each member is derived from the C++ type of its field, so changing a field's type in
// the record also changes which JSON values are accepted here.
constexpr internal::ListingFieldShape kDeleteMarkerFields[] = {
    listing_field<&ListedDeleteMarker::key>("Key"),
    listing_field<&ListedDeleteMarker::last_modified>("LastModified"),
    listing_field<&ListedDeleteMarker::is_latest>("IsLatest"),
    listing_field<&ListedDeleteMarker::owner>("Owner"),
    listing_field<&ListedDeleteMarker::version_id>("VersionId"),
};
constexpr internal::ListingRecordShape kDeleteMarkerShape{kDeleteMarkerFields,
                                                          std::size(kDeleteMarkerFields)};

// The rows for the lists hold the address of their entries' shape, so those shapes are defined
// above. The tables nest this way: the page leads to an entry shape, and that to the entry's
// fields.
constexpr internal::ListingFieldShape kPageFields[] = {
    listing_field<&ListObjectVersionsOutput::name>("Name"),
    listing_field<&ListObjectVersionsOutput::prefix>("Prefix"),
    listing_field<&ListObjectVersionsOutput::key_marker>("KeyMarker"),
    listing_field<&ListObjectVersionsOutput::version_id_marker>("VersionIdMarker"),
    listing_field<&ListObjectVersionsOutput::max_keys>("MaxKeys"),
    listing_field<&ListObjectVersionsOutput::delimiter>("Delimiter"),
    listing_field<&ListObjectVersionsOutput::is_truncated>("IsTruncated"),
    listing_field<&ListObjectVersionsOutput::encoding_type>("EncodingType"),
    listing_field<&ListObjectVersionsOutput::next_key_marker>("NextKeyMarker"),
    listing_field<&ListObjectVersionsOutput::next_version_id_marker>("NextVersionIdMarker"),
    listing_list<&ListObjectVersionsOutput::common_prefixes>("CommonPrefixes",
                                                             internal::kListedCommonPrefixShape),
    listing_list<&ListObjectVersionsOutput::versions>("Versions", kVersionShape),
    listing_list<&ListObjectVersionsOutput::delete_markers>("DeleteMarkers", kDeleteMarkerShape),
};
// To be used with a ListObjectVersionsOutput only. The page is passed as void* and each row casts
// it back to the record its member pointer names, so the compiler cannot catch a page of another
// type.
constexpr internal::ListingRecordShape kPageShape{kPageFields, std::size(kPageFields)};

}  // namespace

// Cannot fail; the Result is there for the signature. The parameter "versions" with its empty
// value makes this a listing of versions.
Result<HttpRequest> ListObjectVersionsInput::trans(const ConfigHolder&) const {
  HttpRequest request;
  request.operation = operation();
  request.method = HttpMethodType::GET;
  request.bucket = std::string(internal::trim_unicode_white_space(bucket));
  StringMap& query = request.query.emplace();
  query["versions"] = "";
  internal::map_insert(query, "prefix", prefix);
  internal::map_insert(query, "delimiter", delimiter);
  internal::map_insert(query, "encoding-type", encoding_type);
  internal::map_insert(query, "key-marker", key_marker);
  internal::map_insert(query, "version-id-marker", version_id_marker);
  // Zero is sent as "0"; a negative number such as -1 means unset and leaves the parameter out.
  // The flag below is sent only when true.
  if (max_keys >= 0) query["max-keys"] = std::to_string(max_keys);
  if (fetch_meta) query["fetch-meta"] = "true";
  return request;
}

// Converts the stored text anew at each call; the number itself is not kept in the record.
std::uint64_t ListedObjectVersion::hash_crc64ecma() const noexcept {
  return internal::listed_crc64(hash_crc64ecma_text);
}

// Reads the whole body before decoding. The decoder gets only a view into body, which stays alive
// here until the page is finished.
asio::awaitable<Result<ListObjectVersionsOutput>> ListObjectVersionsOutput::parse(
    HttpRequest, platform::http::Response response, RequestInfo request_info, HeaderMap) {
  Result<platform::Bytes> body = co_await read_response(std::move(response));
  if (!body) co_return std::unexpected(std::move(body.error()));
  Result<ListObjectVersionsOutput> page = decode_list_object_versions(body->view());
  // Added after decoding, since neither decoder sets it.
  if (page) page->request_info = std::move(request_info);
  co_return page;
}

// The usual page is read once, by the streaming decoder. A body it gives up on is read a second
// time from the start, which is slower but yields the error text.
Result<ListObjectVersionsOutput> decode_list_object_versions(std::string_view body) {
  Result<ListObjectVersionsOutput> page{std::in_place};
  // On false the page may be partly filled, so it is abandoned here and the DOM decoder builds its
  // own.
  if (internal::read_listing_stream(body, kPageShape, &*page)) return page;
  // Not a page that decodes: the DOM decoder tells why.
  return internal::decode_list_object_versions_dom(body);
}

namespace internal {

// The streaming decoder alone, without falling back: nullopt says only that it gave up, not why. A
// partly filled page is never returned.
std::optional<ListObjectVersionsOutput> stream_list_object_versions(std::string_view body) {
  std::optional<ListObjectVersionsOutput> page{std::in_place};
  if (!read_listing_stream(body, kPageShape, &*page)) return std::nullopt;
  return page;
}

// The DOM decoder alone. Errors come in two rounds: those that stop the reading, such as malformed
// JSON or a wrong type, and then the dates noted on the way. A page with both kinds therefore
// reports the first kind.
Result<ListObjectVersionsOutput> decode_list_object_versions_dom(std::string_view body) {
  Result<ListObjectVersionsOutput> page{std::in_place};
  VersionsDecodeState state;
  auto read = json::visit_strict(
      body, [&](const bj::value& root) { return read_page(root, *page, state); });
  if (!read) return std::unexpected(json_decode_error(std::move(read.error())));
  // The order of this list decides which date error wins: versions, then delete markers, then
  // prefixes. With a bad date in both "CommonPrefixes" and "Versions", the one in "Versions" is
  // reported even if "CommonPrefixes" comes first in the text.
  for (ListingDecodeState* list : {&state.versions, &state.delete_markers, &state.prefixes}) {
    if (list->first_date_error) return std::unexpected(std::move(*list->first_date_error));
  }
  return page;
}

}  // namespace internal

}  // namespace yorv_sdk
