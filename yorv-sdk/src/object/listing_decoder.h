#pragma once
// Decoding listing pages straight from the JSON text, without a DOM.
//
// A listing page is the hottest body the SDK reads (a thousand entries of
// about ten members each). The pages are described as shapes: per record
// type, its members by name, each with the kind of field it fills, derived
// from the field's C++ type. read_listing_stream fills a page from the text
// with platform::json::stream_strict by those shapes and the rules of the
// DOM decoders (object_list_records.h): exact names, unknown members
// skipped, the date-times and the user metadata converted while read.
//
// It handles the pages that decode: anything the DOM decoder would report
// (a wrong JSON type, a record given as an array, a bad date-time or
// storage class, a repeated name, malformed JSON) makes it give up, and the
// caller decodes with the DOM decoder, which reports the fault with its
// exact text. A page read here therefore equals the DOM decoder's.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/text/time.h"
#include "yorv_sdk/records/common_records.h"
#include "yorv_sdk/records/enumeration.h"
#include "yorv_sdk/request/error.h"

namespace yorv_sdk::internal {

// What a member's value fills, and so which JSON values it takes.
enum class ListingFieldKind : unsigned char {
  text,                  // std::string: a string
  optional_text,         // std::optional<std::string>: a string or null
  int64,                 // std::int64_t: an integer in range
  boolean,               // bool: true or false
  storage_class,         // std::optional<StorageClassType>: one of its names, or null
  date,                  // std::optional<SystemTime>: an RFC 3339 text, empty or null
  owner,                 // Owner: {"ID": string}
  user_meta,             // HeaderMap: null or [{"Key": string, "Value": string}, ...]
  list,                  // std::vector<Entry>: an array of Entry records
  prefix_last_modified,  // ListedCommonPrefix's text and its date-time together
};

struct ListingRecordShape;

// The first eight bytes of a member name (fewer for a shorter one, the rest
// zero) as a number: names are told apart by one comparison, mostly.
constexpr std::uint64_t listing_name_head(std::string_view name) {
  std::uint64_t head = 0;
  const std::size_t size = name.size() < 8 ? name.size() : 8;
  for (std::size_t i = 0; i < size; ++i) {
    head |= std::uint64_t{static_cast<unsigned char>(name[i])} << (8 * i);
  }
  return head;
}

struct ListingFieldShape {
  std::string_view name;
  ListingFieldKind kind;
  // The field inside a record of the shape's type.
  void* (*field)(void* record);
  // For lists: clears the vector, appends a default entry and returns it,
  // and the entries' shape.
  void (*clear)(void* list) = nullptr;
  void* (*append)(void* list) = nullptr;
  const ListingRecordShape* entry = nullptr;
  std::uint64_t head = listing_name_head(name);
};

struct ListingRecordShape {
  const ListingFieldShape* fields;
  std::size_t count;
};

namespace listing_shape_detail {

template <class T>
struct MemberOf;
template <class Record, class Field>
struct MemberOf<Field Record::*> {
  using record = Record;
  using field = Field;
};

template <auto Member>
void* field_of(void* record) {
  return &(static_cast<typename MemberOf<decltype(Member)>::record*>(record)->*Member);
}

template <class Field>
constexpr ListingFieldKind kind_of() {
  if constexpr (std::is_same_v<Field, std::string>) return ListingFieldKind::text;
  if constexpr (std::is_same_v<Field, std::optional<std::string>>) {
    return ListingFieldKind::optional_text;
  }
  if constexpr (std::is_same_v<Field, std::int64_t>) return ListingFieldKind::int64;
  if constexpr (std::is_same_v<Field, bool>) return ListingFieldKind::boolean;
  if constexpr (std::is_same_v<Field, std::optional<StorageClassType>>) {
    return ListingFieldKind::storage_class;
  }
  if constexpr (std::is_same_v<Field, std::optional<platform::SystemTime>>) {
    return ListingFieldKind::date;
  }
  if constexpr (std::is_same_v<Field, Owner>) return ListingFieldKind::owner;
  if constexpr (std::is_same_v<Field, HeaderMap>) return ListingFieldKind::user_meta;
}

template <class Field>
inline constexpr bool kHasKind =
    std::is_same_v<Field, std::string> || std::is_same_v<Field, std::optional<std::string>> ||
    std::is_same_v<Field, std::int64_t> || std::is_same_v<Field, bool> ||
    std::is_same_v<Field, std::optional<StorageClassType>> ||
    std::is_same_v<Field, std::optional<platform::SystemTime>> || std::is_same_v<Field, Owner> ||
    std::is_same_v<Field, HeaderMap>;

template <class Entry>
void clear_list(void* list) {
  static_cast<std::vector<Entry>*>(list)->clear();
}

template <class Entry>
void* append_to_list(void* list) {
  return &static_cast<std::vector<Entry>*>(list)->emplace_back();
}

}  // namespace listing_shape_detail

// Member `name` read into the field `Member` points to, by the field's type.
template <auto Member>
constexpr ListingFieldShape listing_field(std::string_view name) {
  using Field = typename listing_shape_detail::MemberOf<decltype(Member)>::field;
  static_assert(listing_shape_detail::kHasKind<Field>, "no listing field kind for this type");
  return {name, listing_shape_detail::kind_of<Field>(), &listing_shape_detail::field_of<Member>};
}

// Member `name`, an array of records of shape `entry`, read into the vector
// `Member` points to.
template <auto Member>
constexpr ListingFieldShape listing_list(std::string_view name, const ListingRecordShape& entry) {
  using List = typename listing_shape_detail::MemberOf<decltype(Member)>::field;
  using Entry = typename List::value_type;
  static_assert(std::is_same_v<List, std::vector<Entry>>, "a list field is a std::vector");
  return {name,
          ListingFieldKind::list,
          &listing_shape_detail::field_of<Member>,
          &listing_shape_detail::clear_list<Entry>,
          &listing_shape_detail::append_to_list<Entry>,
          &entry};
}

// The shape of ListedCommonPrefix, shared by the listings: "Prefix" and
// "LastModified", whose text is kept and also converted.
extern const ListingRecordShape kListedCommonPrefixShape;

// Appends `text` to `out` with every "%XX" (either case) decoded to its
// byte; "+" and a "%" without two hexadecimal digits after it stay. False
// when decoding made the appended part invalid UTF-8 (`text`, a JSON
// string, always is valid).
bool append_meta_text(std::string& out, std::string_view text);

// The prefix that user metadata names carry in listings.
inline constexpr std::string_view kListedMetaPrefix = "x-yorv-meta-";

// Fills `page`, a default record of shape `shape`, from `text`. False when
// the text is not a page that decodes (the caller then decodes with the DOM
// decoder to report why); `page` is then partly filled and to be dropped.
bool read_listing_stream(std::string_view text, const ListingRecordShape& shape, void* page);

}  // namespace yorv_sdk::internal
