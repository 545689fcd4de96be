#pragma once
// The object listing (list-type 2): the input with its translation into a
// GET on the bucket, the page with its entries, and the decoding of the
// JSON answer.
//
// A page is decoded strictly (exact member names, a member given twice or
// of the wrong JSON type fails the page) and its entries are converted
// while they are read: the last-modified texts become UTC date-times and
// the "UserMeta" lists become maps of decoded names and values, so a
// decoded page never keeps the texts it was built from. The helpers of
// that conversion are shared with the version listing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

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

struct ListObjectsType2Input final : BucketInputRecord<ListObjectsType2Input> {
  GenericInput generic_input;
  std::string bucket;  // sent trimmed of white space
  // Sent only when not empty, unchanged (the URL builder encodes them).
  std::string prefix;              // "prefix"
  std::string delimiter;           // "delimiter"
  std::string start_after;         // "start-after"
  std::string continuation_token;  // "continuation-token"
  std::string encoding_type;       // "encoding-type", passed through
  std::int64_t max_keys = -1;      // "max-keys", only when 0 or more
  // True: one request, its page returned as it is. False: follow the
  // continuation tokens and join the pages (see list_objects_type2).
  bool single_request = false;
  bool fetch_meta = false;  // "fetch-meta" = "true"

  std::string_view operation() const override { return "ListObjectsType2"; }
  // GET on the bucket with "list-type" = "2", "fetch-owner" = "true" and
  // the parameters above; never fails.
  Result<HttpRequest> trans(const ConfigHolder& config) const override;
};

// One object of a page. Texts are kept exactly as the service sent them,
// whatever encoding the page names.
struct ListedObject {
  std::string key;                                    // "Key"
  std::string etag;                                   // "ETag"
  std::int64_t size = 0;                              // "Size"
  Owner owner;                                        // "Owner"
  std::optional<StorageClassType> storage_class;      // "StorageClass"
  std::string hash_crc64ecma_text;                    // "HashCrc64ecma", decimal
  std::string object_type;                            // "Type"
  std::optional<std::string> hash_crc32c;             // "HashCrc32c"
  HeaderMap meta;                                     // from "UserMeta", decoded
  std::optional<platform::SystemTime> last_modified;  // from "LastModified"

  // hash_crc64ecma_text as a number; 0 when empty, malformed or too large.
  std::uint64_t hash_crc64ecma() const noexcept;

  friend bool operator==(const ListedObject&, const ListedObject&) = default;
};

struct ListObjectsType2Output {
  RequestInfo request_info;
  std::string name;                                 // "Name"
  std::string prefix;                               // "Prefix"
  std::string start_after;                          // "StartAfter"
  std::string continuation_token;                   // "ContinuationToken"
  std::int64_t max_keys = 0;                        // "MaxKeys"
  std::string delimiter;                            // "Delimiter"
  bool is_truncated = false;                        // "IsTruncated"
  std::string encoding_type;                        // "EncodingType"
  std::int64_t key_count = 0;                       // "KeyCount"
  std::string next_continuation_token;              // "NextContinuationToken"
  std::vector<ListedCommonPrefix> common_prefixes;  // "CommonPrefixes"
  std::vector<ListedObject> contents;               // "Contents"

  // Reads the whole body and decodes it (decode_list_objects_type2).
  static asio::awaitable<Result<ListObjectsType2Output>> parse(HttpRequest request,
                                                               platform::http::Response response,
                                                               RequestInfo request_info,
                                                               HeaderMap meta);

  friend bool operator==(const ListObjectsType2Output&, const ListObjectsType2Output&) = default;
};

// A page from its JSON body, without request information. Fails with "parse
// json error" (cause JsonError) when the body is not such a page, and with
// "parse date time error with input {}" for the first last-modified text,
// of the objects and then of the common prefixes, that is no RFC 3339
// date-time.
Result<ListObjectsType2Output> decode_list_objects_type2(std::string_view body);

namespace internal {

// decode_list_objects_type2 reads a page straight from the text and turns
// to the DOM decoder only when that fails, to report the fault. The two
// roads, apart for tests that compare them: the first gives nothing for a
// page it does not read, the second is the complete decoder.
std::optional<ListObjectsType2Output> stream_list_objects_type2(std::string_view body);
Result<ListObjectsType2Output> decode_list_objects_type2_dom(std::string_view body);

// The unsigned decimal number of a listed CRC-64 text: an optional "+" and
// digits only; anything else, or a value above 2^64 - 1, gives 0.
std::uint64_t listed_crc64(std::string_view text) noexcept;

// What the entry readers of a page collect besides the entries: the first
// last-modified text that failed to convert. Decoding goes on after it, so
// that a malformed body still reports its JSON failure first.
struct ListingDecodeState {
  std::optional<YorvError> first_date_error;
};

// "LastModified": a JSON string or null. An empty text or null gives none;
// any other text is converted as RFC 3339 into `out`, and a failure is kept
// in `state` (the first one only).
platform::Result<void> read_last_modified(const boost::json::value& value,
                                          std::optional<platform::SystemTime>& out,
                                          ListingDecodeState& state);

// "UserMeta": null or an array of {"Key": text, "Value": text} items (absent
// members are empty texts). Each item's key loses a leading "x-yorv-meta-"
// (case-sensitive); key and value are percent-decoded ("%XX" in either case
// becomes the byte, anything else stays, "+" too); an item that does not
// decode to UTF-8 is left out and a later item replaces an earlier one of
// the same key.
platform::Result<void> read_user_meta(const boost::json::value& value, HeaderMap& out);

// A common prefix with its last-modified text converted too.
platform::Result<void> read_listed_common_prefix(const boost::json::value& value,
                                                 ListedCommonPrefix& out,
                                                 ListingDecodeState& state);

// The JSON texts of the string fields: a JSON string, viewed in place.
platform::Result<void> read_text(const boost::json::value& value, std::string_view& out);

}  // namespace internal

}  // namespace yorv_sdk
