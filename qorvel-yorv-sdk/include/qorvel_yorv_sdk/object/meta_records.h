/*
 * Declares, for each of four object operations, an input record that becomes an HTTP request and
 * an output record built from the answer. The attempt loop reads operation(), object_key() and
 * forbids_overwrite() once, before the first attempt, then calls trans() for every attempt and
 * hands an accepted answer to the output's static parse(). Inputs are borrowed for the whole call,
 * retries included, so they must stay alive and unchanged until it completes.
 */
#pragma once
// The records of the object operations that move no data through the
// client: copy (inside the client's bucket), delete, file status and set
// metadata.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/text/time.h"
#include "qorvel_yorv_sdk/object/read_records.h"

namespace qorvel_yorv_sdk {

struct CopyObjectInput : InputTranslator {
  std::string key;  // the destination
  std::string src_key;
  std::string src_version_id;
  std::string content_disposition;
  std::string content_type;
  std::string if_match;
  std::string copy_source_if_match;
  std::string metadata_directive;
  std::string tagging;
  UserMeta meta;
  FieldMap extra_header;
  bool forbid_overwrite = false;

  std::string_view operation() const noexcept override { return "CopyObject"; }
  // A view into this record's own string, valid only while key is neither changed nor destroyed.
  // The optional is set even for an empty key, so the check sees an empty key rather than an
  // operation without one.
  std::optional<std::string_view> object_key() const noexcept override { return key; }
  // Narrows the retries: with true, an answer of 429 or 503 allows a repeat but a 500 does not,
  // since the first copy may already exist and the repeat would then be refused because of it.
  bool forbids_overwrite() const noexcept override { return forbid_overwrite; }
  // Const because a retry translates the same record afresh; nothing may be used up by an earlier
  // attempt.
  Result<HttpRequest> trans(std::uint8_t sign_version) const override;
};

struct CopyObjectOutput {
  // The attempt loop logs a success through this member by name, so every output record needs it.
  RequestInfo request_info;
  std::string version_id;

  static asio::awaitable<Result<CopyObjectOutput>> parse(HttpRequest request,
                                                         platform::http::Response response,
                                                         RequestInfo info, HeaderMap meta,
                                                         std::uint8_t sign_version);
};

struct DeleteObjectInput : InputTranslator {
  std::string key;
  std::string version_id;
  // A repeated conditional delete can fail on its own success: attempt 1 ends in a 500 after
  // deleting, attempt 2 gets 412. The loop then reports the 500, which leaves the outcome open.
  std::string if_match;
  FieldMap extra_header;

  std::string_view operation() const noexcept override { return "DeleteObject"; }
  std::optional<std::string_view> object_key() const noexcept override { return key; }
  Result<HttpRequest> trans(std::uint8_t sign_version) const override;
};

struct DeleteObjectOutput {
  RequestInfo request_info;
  std::string version_id;
  bool delete_marker = false;  // "x-yorv-delete-marker" exactly "true"

  static asio::awaitable<Result<DeleteObjectOutput>> parse(HttpRequest request,
                                                           platform::http::Response response,
                                                           RequestInfo info, HeaderMap meta,
                                                           std::uint8_t sign_version);
};

struct GetFileStatusInput : InputTranslator {
  std::string key;

  std::string_view operation() const noexcept override { return "GetFileStatus"; }
  std::optional<std::string_view> object_key() const noexcept override { return key; }
  Result<HttpRequest> trans(std::uint8_t sign_version) const override;
};

// The service's file status: one flat JSON object with capitalised keys.
struct GetFileStatusOutput {
  RequestInfo request_info;
  std::string key;   // "Key"
  std::int64_t size = 0;  // "Size"
  std::optional<std::string> last_modified_text;  // "LastModified", consumed by the parse
  std::string crc32;  // "CRC32", as the service writes it
  std::string crc64;  // "CRC64"
  std::string etag;   // "ETag"
  std::string type;   // "Type"
  std::optional<platform::SystemTime> last_modified;

  static asio::awaitable<Result<GetFileStatusOutput>> parse(HttpRequest request,
                                                            platform::http::Response response,
                                                            RequestInfo info, HeaderMap meta,
                                                            std::uint8_t sign_version);
};

// Fills a record the caller already holds and reports through platform::Result, not this SDK's
// Result.
platform::Result<void> read_json(const boost::json::value& value, GetFileStatusOutput& out);

struct SetObjectMetaInput : InputTranslator {
  std::string key;
  std::string version_id;
  std::string cache_control;
  std::string content_disposition;  // CJK ideographs sent percent-encoded
  std::string content_encoding;
  std::string content_language;
  std::string content_type;
  std::optional<platform::SystemTime> expires;
  // Negative means not given, which keeps 0 usable as a real length.
  std::int64_t content_length = -1;
  UserMeta meta;
  FieldMap extra_header;

  std::string_view operation() const noexcept override { return "SetObjectMeta"; }
  std::optional<std::string_view> object_key() const noexcept override { return key; }
  Result<HttpRequest> trans(std::uint8_t sign_version) const override;
};

struct SetObjectMetaOutput {
  RequestInfo request_info;

  static asio::awaitable<Result<SetObjectMetaOutput>> parse(HttpRequest request,
                                                            platform::http::Response response,
                                                            RequestInfo info, HeaderMap meta,
                                                            std::uint8_t sign_version);
};

}  // namespace qorvel_yorv_sdk
