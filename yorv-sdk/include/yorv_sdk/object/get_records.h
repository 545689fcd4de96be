#pragma once
// Records of the two object reads: GetObjectInput/GetObjectOutput (the
// object, or a range of it, as a byte stream) and HeadObjectInput/
// HeadObjectOutput (the object's metadata only), their translation into
// one request and the reading of a successful answer.
//
// Text fields count as unset when empty and send nothing; optional
// date-times are UTC and go out as "%a, %d %b %Y %H:%M:%S GMT".
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/async.h"
#include "platform/http/header.h"
#include "platform/http/response.h"
#include "platform/text/time.h"
#include "yorv_sdk/client/config.h"
#include "yorv_sdk/records/enumeration.h"
#include "yorv_sdk/request/error.h"
#include "yorv_sdk/request/generic_input.h"
#include "yorv_sdk/request/http_request.h"
#include "yorv_sdk/request/input.h"
#include "yorv_sdk/body/rate_limiter.h"
#include "yorv_sdk/body/reader.h"
#include "yorv_sdk/records/record_enums.h"
#include "yorv_sdk/body/transfer_status.h"

namespace yorv_sdk {

struct GetObjectInput final : ObjectInputRecord<GetObjectInput> {
  // Applied by the attempt loop, not by the translation.
  GenericInput generic_input;
  std::string bucket;  // sent trimmed of white space
  std::string key;
  std::string version_id;  // "versionId"
  std::string if_match;
  std::string if_none_match;
  std::optional<platform::SystemTime> if_modified_since;
  std::optional<platform::SystemTime> if_unmodified_since;
  std::string ssec_algorithm;  // "AES256" or empty
  std::string ssec_key;
  std::string ssec_key_md5;
  std::string response_cache_control;
  std::string response_content_disposition;  // CJK characters percent-encoded
  std::string response_content_encoding;
  std::string response_content_language;
  std::string response_content_type;
  std::optional<platform::SystemTime> response_expires;
  // "Range" as given; must begin with "bytes=". When set, the numbers below
  // are ignored.
  std::string range;
  // "bytes={start}-{end}" when start >= 0 and end >= start.
  std::int64_t range_start = -1;
  std::int64_t range_end = -1;
  std::int64_t part_number = -1;   // "partNumber" when above 0
  std::string upload_id;           // "uploadId"
  std::int64_t traffic_limit = 0;  // "x-yorv-traffic-limit" when above 0
  std::string process;             // "x-yorv-process"
  std::string save_bucket;         // "x-yorv-save-bucket"
  std::string save_object;         // "x-yorv-save-object"
  std::int64_t doc_page = 0;       // "x-yorv-doc-page" when above 0
  std::optional<DocSrcType> doc_src_type;
  std::optional<DocDstType> doc_dst_type;
  // Pace and report the body while the caller reads it.
  std::shared_ptr<RateLimiter> rate_limiter;
  std::optional<SyncDataTransferSender> data_transfer_listener;
  std::optional<DataTransferSender> async_data_transfer_listener;

  GetObjectInput() = default;
  GetObjectInput(std::string bucket_name, std::string key_name)
      : bucket(std::move(bucket_name)), key(std::move(key_name)) {}

  std::string_view operation() const override { return "GetObject"; }
  // Fails with "invalid encryption-decryption algorithm", "empty ssec key
  // or ssec key md5" or "invalid range format".
  Result<HttpRequest> trans(const ConfigHolder& config) const override;
};

struct HeadObjectInput final : ObjectInputRecord<HeadObjectInput> {
  GenericInput generic_input;
  std::string bucket;
  std::string key;
  std::string version_id;
  std::string if_match;
  std::string if_none_match;
  std::optional<platform::SystemTime> if_modified_since;
  std::optional<platform::SystemTime> if_unmodified_since;
  std::string ssec_algorithm;
  std::string ssec_key;
  std::string ssec_key_md5;

  HeadObjectInput() = default;
  HeadObjectInput(std::string bucket_name, std::string key_name)
      : bucket(std::move(bucket_name)), key(std::move(key_name)) {}

  std::string_view operation() const override { return "HeadObject"; }
  Result<HttpRequest> trans(const ConfigHolder& config) const override;
};

enum class ReplicationStatusType { Pending, Complete, Failed, Replica };

// "PENDING", "COMPLETE", "FAILED", "REPLICA".
std::string_view as_text(ReplicationStatusType value) noexcept;
// Exactly one of the texts, else nothing.
std::optional<ReplicationStatusType> replication_status_from(std::string_view text) noexcept;

struct RestoreParam {
  std::optional<platform::SystemTime> request_date;
  std::int64_t expiry_days = 0;
  std::optional<TierType> tier;

  friend bool operator==(const RestoreParam&, const RestoreParam&) = default;
};

struct RestoreInfo {
  bool ongoing_request = false;  // an archived object's restore still runs
  std::optional<platform::SystemTime> expiry_date;
  std::optional<RestoreParam> restore_param;  // while the restore runs

  friend bool operator==(const RestoreInfo&, const RestoreInfo&) = default;
};

// Every field comes from a response header; an absent or unreadable header
// gives the field's default.
struct HeadObjectOutput {
  RequestInfo request_info;
  std::string etag;
  std::optional<platform::SystemTime> last_modified;  // whole seconds
  // last_modified plus "x-yorv-last-modified-ns", when that is not 0.
  std::optional<platform::SystemTime> last_modified_precise;
  bool delete_marker = false;
  std::string ssec_algorithm;
  std::string ssec_key_md5;
  std::string version_id;
  std::string website_redirect_location;
  std::string object_type;
  std::uint64_t hash_crc64ecma = 0;  // 0 when absent
  std::int64_t content_length = -1;  // -1 when absent
  std::string cache_control;
  std::string content_disposition;  // percent-decoded
  std::string content_encoding;
  std::string content_language;
  std::string content_type;
  std::optional<platform::SystemTime> expires;
  std::optional<RestoreInfo> restore_info;
  std::string server_side_encryption;
  std::string server_side_encryption_key_id;
  std::optional<StorageClassType> storage_class;
  std::optional<ReplicationStatusType> replication_status;
  std::int64_t tagging_count = 0;
  std::int64_t symlink_target_size = -1;
  std::string expiration;
  bool is_directory = false;
  // User metadata: lower-case names after "x-yorv-meta-", values, both
  // percent-decoded.
  HeaderMap meta;

  // Reads the headers in a fixed order; the first malformed number ("parse
  // value error with input {}") or date ("parse date time error with input
  // {}") fails the whole output.
  static Result<HeadObjectOutput> parse_by_header(
      const std::vector<platform::http::Header>& headers, RequestInfo request_info, HeaderMap meta);
  static asio::awaitable<Result<HeadObjectOutput>> parse(HttpRequest request,
                                                         platform::http::Response response,
                                                         RequestInfo request_info, HeaderMap meta);
  static Result<HeadObjectOutput> parse_now(const HttpRequest& request,
                                            platform::http::Response& response,
                                            RequestInfo request_info, HeaderMap meta);
};

// An object's content as a stream of byte chunks. The output owns the live
// response body: the connection stays busy until the body has been read to
// its end or the output is dropped. Reading it checks the body against
// the declared length ("premature end, expected {}, actual {}") and, for a
// whole object whose answer gives its CRC-64, against that CRC-64 ("expect
// crc64 {}, actual crc64 {}"); both are I/O errors of the stream.
struct GetObjectOutput {
  HeadObjectOutput head;
  std::string content_range;  // "Content-Range", empty when absent
  std::shared_ptr<MultifunctionalReader> body;

  // The next chunk, nothing at the end (at once when there is no body), or
  // an I/O error. Not to be called concurrently.
  asio::awaitable<ChunkResult> next();

  static asio::awaitable<Result<GetObjectOutput>> parse(HttpRequest request,
                                                        platform::http::Response response,
                                                        RequestInfo request_info, HeaderMap meta);
  // The same without waiting; takes the response's body.
  static Result<GetObjectOutput> parse_now(const HttpRequest& request,
                                           platform::http::Response& response,
                                           RequestInfo request_info, HeaderMap meta);
  // The parse over any chunk source standing for the response body.
  static Result<GetObjectOutput> from_body(const HttpRequest& request,
                                           const std::vector<platform::http::Header>& headers,
                                           RequestInfo request_info, HeaderMap meta,
                                           ChunkSource body);
};

// Whether a GET's body is checked against the answer's CRC-64: only with
// the client's CRC checking on, for a request without "Range" and without
// "x-yorv-process", an answer not sent chunked, not a part ("Content-Range")
// and one naming its CRC-64 (an answer without "x-yorv-hash-crc64ecma" is
// not checked, rather than failed for data that may well be good).
bool get_object_checks_crc64(const HttpRequest& request, const HeaderMap& response_headers);

}  // namespace yorv_sdk
