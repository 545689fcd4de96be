/*
 * Builds the query for a listing request and turns the response body into a page of records. A
 * body goes first to the streaming decoder, which fills the page through the field tables; when
 * that refuses, the same body is read again through a JSON DOM, whose page or error is final. Both
 * paths must therefore fill the same members the same way, so a member added to a record belongs
 * in its table and in its read function alike. On the DOM path a bad date is only noted while
 * reading, and reported once the rest of the body has proved readable.
 */
#include "yorv_sdk/object/list_records.h"

#include <boost/json/value.hpp>

#include <charconv>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include "object/listing_decoder.h"
#include "platform/json/parse.h"
#include "platform/json/reader.h"
#include "request/unicode_text.h"
#include "yorv_sdk/request/json_decode.h"
#include "yorv_sdk/request/setters.h"
#include "yorv_sdk/request/value_readers.h"

namespace yorv_sdk {

namespace bj = boost::json;
namespace json = platform::json;

namespace {

// Nothing when the decoded text is not UTF-8.
std::optional<std::string> decode_meta_text(std::string_view text) {
  std::string out;
  // Percent escapes are decoded on the way: "%41b" gives "Ab", while an incomplete or non-hex
  // escape such as "a%4" stays as written. The UTF-8 check runs only on a text in which some
  // escape was decoded.
  if (!internal::append_meta_text(out, text)) return std::nullopt;
  return out;
}

// Clears `out`, then reads every element of an array with `read(element,
// entry)` into a new entry at the end.
template <class Entry, class Read>
platform::Result<void> read_entries(const bj::value& value, std::vector<Entry>& out, Read&& read) {
  out.clear();
  // Room for the whole array up front, so that adding entries does not move those already read.
  // Any other kind of value is left to for_each_element.
  if (const bj::array* array = value.if_array()) out.reserve(array->size());
  // The entry is in the list before it is read, so a failed read leaves a half-filled one at the
  // end; the DOM decoder then returns the error and drops the whole page.
  return json::for_each_element(
      value, [&](const bj::value& element) { return read(element, out.emplace_back()); });
}

platform::Result<void> read_listed_object(const bj::value& value, ListedObject& out,
                                          internal::ListingDecodeState& state) {
  return json::read_record(value, "struct ListedObject", [&](json::FieldReader& f) {
    f.field("Key", out.key);
    f.field_with("LastModified", [&](const bj::value& v) {
      return internal::read_last_modified(v, out.last_modified, state);
    });
    f.field("ETag", out.etag);
    f.field("Size", out.size);
    f.field("Owner", out.owner);
    f.field("StorageClass", out.storage_class);
    // Kept as text, so a malformed checksum does not fail the page; hash_crc64ecma() converts it
    // on demand.
    f.field("HashCrc64ecma", out.hash_crc64ecma_text);
    f.field_with("UserMeta",
                 [&](const bj::value& v) { return internal::read_user_meta(v, out.meta); });
    f.field("Type", out.object_type);
    f.field("HashCrc32c", out.hash_crc32c);
  });
}

// The objects and the common prefixes keep the first date failure of each
// list apart: the objects' is reported first, whatever the member order.
platform::Result<void> read_page(const bj::value& value, ListObjectsType2Output& out,
                                 internal::ListingDecodeState& objects,
                                 internal::ListingDecodeState& prefixes) {
  return json::read_record(value, "struct ListObjectsType2Output", [&](json::FieldReader& f) {
    f.field("Name", out.name);
    f.field("Prefix", out.prefix);
    f.field("StartAfter", out.start_after);
    f.field("ContinuationToken", out.continuation_token);
    f.field("MaxKeys", out.max_keys);
    f.field("Delimiter", out.delimiter);
    f.field("IsTruncated", out.is_truncated);
    f.field("EncodingType", out.encoding_type);
    f.field("KeyCount", out.key_count);
    f.field("NextContinuationToken", out.next_continuation_token);
    f.field_with("CommonPrefixes", [&](const bj::value& v) {
      return read_entries(v, out.common_prefixes,
                          [&](const bj::value& element, ListedCommonPrefix& prefix) {
                            return internal::read_listed_common_prefix(element, prefix, prefixes);
                          });
    });
    f.field_with("Contents", [&](const bj::value& v) {
      return read_entries(v, out.contents, [&](const bj::value& element, ListedObject& object) {
        return read_listed_object(element, object, objects);
      });
    });
  });
}

using internal::listing_field;
using internal::listing_list;

// The same records for the streaming decoder, members in the order the
// service sends them.
constexpr internal::ListingFieldShape kListedObjectFields[] = {
    listing_field<&ListedObject::key>("Key"),
    listing_field<&ListedObject::last_modified>("LastModified"),
    listing_field<&ListedObject::etag>("ETag"),
    listing_field<&ListedObject::size>("Size"),
    listing_field<&ListedObject::owner>("Owner"),
    listing_field<&ListedObject::storage_class>("StorageClass"),
    listing_field<&ListedObject::hash_crc64ecma_text>("HashCrc64ecma"),
    listing_field<&ListedObject::meta>("UserMeta"),
    listing_field<&ListedObject::object_type>("Type"),
    listing_field<&ListedObject::hash_crc32c>("HashCrc32c"),
};
// The streaming reader remembers the member order it has seen by the address of the shape, so the
// shape has to be one lasting object rather than a temporary copy.
constexpr internal::ListingRecordShape kListedObjectShape{kListedObjectFields,
                                                          std::size(kListedObjectFields)};

constexpr internal::ListingFieldShape kPageFields[] = {
    listing_field<&ListObjectsType2Output::name>("Name"),
    listing_field<&ListObjectsType2Output::prefix>("Prefix"),
    listing_field<&ListObjectsType2Output::start_after>("StartAfter"),
    listing_field<&ListObjectsType2Output::continuation_token>("ContinuationToken"),
    listing_field<&ListObjectsType2Output::max_keys>("MaxKeys"),
    listing_field<&ListObjectsType2Output::delimiter>("Delimiter"),
    listing_field<&ListObjectsType2Output::is_truncated>("IsTruncated"),
    listing_field<&ListObjectsType2Output::encoding_type>("EncodingType"),
    listing_field<&ListObjectsType2Output::key_count>("KeyCount"),
    listing_field<&ListObjectsType2Output::next_continuation_token>("NextContinuationToken"),
    listing_list<&ListObjectsType2Output::common_prefixes>("CommonPrefixes",
                                                           internal::kListedCommonPrefixShape),
    listing_list<&ListObjectsType2Output::contents>("Contents", kListedObjectShape),
};
// The reader gets the page as an untyped pointer, so this shape may only be paired with a
// ListObjectsType2Output; the compiler cannot catch a mismatch.
constexpr internal::ListingRecordShape kPageShape{kPageFields, std::size(kPageFields)};

}  // namespace

Result<HttpRequest> ListObjectsType2Input::trans(const ConfigHolder&) const {
  HttpRequest request;
  request.operation = operation();
  request.method = HttpMethodType::GET;
  // Only the bucket is trimmed; the prefix, the delimiter and the token go on as given, since
  // white space can be part of them.
  request.bucket = std::string(internal::trim_unicode_white_space(bucket));
  StringMap& query = request.query.emplace();
  internal::map_insert(query, "prefix", prefix);
  internal::map_insert(query, "delimiter", delimiter);
  internal::map_insert(query, "encoding-type", encoding_type);
  internal::map_insert(query, "start-after", start_after);
  internal::map_insert(query, "continuation-token", continuation_token);
  // Zero is sent as "0", and a negative value leaves the parameter out. Joined listings never get
  // here with either: join_listing_pages puts its default cap in place of anything below 1, so
  // this matters for single requests.
  if (max_keys >= 0) query["max-keys"] = std::to_string(max_keys);
  if (fetch_meta) query["fetch-meta"] = "true";
  query["list-type"] = "2";
  query["fetch-owner"] = "true";
  return request;
}

// Parses the text anew on each call. A result of 0 can mean a missing or malformed text as well as
// a true checksum of 0; only hash_crc64ecma_text tells them apart.
std::uint64_t ListedObject::hash_crc64ecma() const noexcept {
  return internal::listed_crc64(hash_crc64ecma_text);
}

asio::awaitable<Result<ListObjectsType2Output>> ListObjectsType2Output::parse(
    HttpRequest, platform::http::Response response, RequestInfo request_info, HeaderMap) {
  Result<platform::Bytes> body = co_await read_response(std::move(response));
  if (!body) co_return std::unexpected(std::move(body.error()));
  // The decoder works on a view of the body, which stays alive in this coroutine's frame until the
  // page is complete.
  Result<ListObjectsType2Output> page = decode_list_objects_type2(body->view());
  if (page) page->request_info = std::move(request_info);
  co_return page;
}

Result<ListObjectsType2Output> decode_list_objects_type2(std::string_view body) {
  Result<ListObjectsType2Output> page{std::in_place};
  // A refused stream may have filled part of this page, so it is abandoned and the DOM decoder
  // starts on a fresh one. The second parse costs time only for bodies the stream refuses, a
  // single unreadable date being enough.
  if (internal::read_listing_stream(body, kPageShape, &*page)) return page;
  // Not a page that decodes: the DOM decoder tells why.
  return internal::decode_list_objects_type2_dom(body);
}

namespace internal {

// The streaming half alone, without the fallback: an empty result says that the stream refused the
// body, not why.
std::optional<ListObjectsType2Output> stream_list_objects_type2(std::string_view body) {
  std::optional<ListObjectsType2Output> page{std::in_place};
  if (!read_listing_stream(body, kPageShape, &*page)) return std::nullopt;
  return page;
}

Result<ListObjectsType2Output> decode_list_objects_type2_dom(std::string_view body) {
  Result<ListObjectsType2Output> page{std::in_place};
  ListingDecodeState objects;
  ListingDecodeState prefixes;
  auto read = json::visit_strict(
      body, [&](const bj::value& root) { return read_page(root, *page, objects, prefixes); });
  // A structural error wins over any date failure: with a bad date in one object and a wrongly
  // typed "Size" in a later one, the caller gets the type error.
  if (!read) return std::unexpected(json_decode_error(std::move(read.error())));
  if (objects.first_date_error) return std::unexpected(std::move(*objects.first_date_error));
  if (prefixes.first_date_error) return std::unexpected(std::move(*prefixes.first_date_error));
  return page;
}

std::uint64_t listed_crc64(std::string_view text) noexcept {
  // from_chars does not accept a plus sign, so one is dropped here: "+42" gives 42, but "++42"
  // still gives 0.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  // Unsigned parsing takes neither a sign nor white space.
  auto [stop, error] = std::from_chars(text.data(), end, value);
  // Trailing characters and overflow both count as malformed: "42x" stops before the end, and
  // 18446744073709551616 is one past the largest value, so each gives 0.
  if (error != std::errc() || stop != end) return 0;
  return value;
}

// On success the view points into the DOM string without copying it, so it must not be used after
// the parsed value is gone.
platform::Result<void> read_text(const bj::value& value, std::string_view& out) {
  if (const bj::string* text = value.if_string()) {
    out = std::string_view(*text);
    return {};
  }
  std::string ignored;
  return json::read_json(value, ignored);  // the reader's own type error
}

platform::Result<void> read_last_modified(const bj::value& value,
                                          std::optional<platform::SystemTime>& out,
                                          ListingDecodeState& state) {
  // Cleared first, so that a null or an unreadable date leaves no earlier time behind.
  out.reset();
  if (value.is_null()) return {};
  std::string_view text;
  if (auto read = read_text(value, text); !read) return read;
  Result<std::optional<platform::SystemTime>> converted = parse_date_time_iso8601(text);
  if (!converted) {
    // Only the first failure is kept, and success is returned so that reading goes on; the decoder
    // turns the kept error into its result at the end.
    if (!state.first_date_error) state.first_date_error = std::move(converted.error());
    return {};
  }
  out = *converted;
  return {};
}

platform::Result<void> read_user_meta(const bj::value& value, HeaderMap& out) {
  out.clear();
  if (value.is_null()) return {};
  if (const bj::array* items = value.if_array()) out.reserve(items->size());
  return json::for_each_element(value, [&out](const bj::value& item) -> platform::Result<void> {
    std::string_view key;
    std::string_view text;
    auto read = json::read_record(item, "struct MetaItem", [&](json::FieldReader& f) {
      f.field_with("Key", [&](const bj::value& v) { return read_text(v, key); });
      f.field_with("Value", [&](const bj::value& v) { return read_text(v, text); });
    });
    if (!read) return read;
    // The prefix comes off before decoding, as in the streaming reader, so a prefix written with
    // percent escapes is not recognised and stays in the name.
    if (key.starts_with(internal::kListedMetaPrefix)) {
      key.remove_prefix(internal::kListedMetaPrefix.size());
    }
    std::optional<std::string> decoded_key = decode_meta_text(key);
    // An item whose name or text does not decode is left out, and the rest of the list is still
    // read.
    if (!decoded_key) return {};
    std::optional<std::string> decoded_text = decode_meta_text(text);
    if (!decoded_text) return {};
    // Names are compared after decoding, so "%41" and "A" are the same name and the later item's
    // text wins.
    out.insert_or_assign(std::move(*decoded_key), std::move(*decoded_text));
    return {};
  });
}

platform::Result<void> read_listed_common_prefix(const bj::value& value, ListedCommonPrefix& out,
                                                 ListingDecodeState& state) {
  return json::read_record(value, "struct ListedCommonPrefix", [&](json::FieldReader& f) {
    f.field("Prefix", out.prefix);
    f.field_with("LastModified", [&](const bj::value& v) -> platform::Result<void> {
      // The member is read twice, first as raw text and then as a time. With an unreadable date
      // the text is already stored while the time stays empty.
      if (auto read = json::read_json(v, out.last_modified); !read) return read;
      return read_last_modified(v, out.last_modified_time, state);
    });
  });
}

}  // namespace internal

}  // namespace yorv_sdk
