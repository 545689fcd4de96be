#pragma once
// Records of the writes at a byte position: appends (POST "?append&offset=")
// add bytes at the end of an appendable object; modifies (POST
// "?modify&offset=") write bytes at an offset of an object on a bucket with a
// hierarchical namespace.
//
// Every translation builds a fresh request from the unchanged input, so a
// retried attempt resends the same bytes: the in-memory bodies share the
// caller's buffers (only the list of handles is copied), and the file inputs
// open their file again (their asynchronous translations live with the other
// file-body translators).
//
// The parsers compare the service's "x-yorv-hash-crc64ecma" with the CRC-64
// the attempt computed over what it sent, continued from the input's
// `pre_hash_crc64ecma`, so that a match vouches for the whole object.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/async.h"
#include "platform/base/bytes.h"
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
#include "yorv_sdk/body/transfer_status.h"

namespace yorv_sdk {

// The fields shared by both append inputs. Empty texts, negative lengths and
// expiries, a zero traffic limit and a zero CRC-64 mean "not set".
struct AppendObjectBasicInput {
  GenericInput generic_input;  // applied by the attempt loop, not by the translators
  std::string bucket;
  std::string key;
  std::int64_t offset = 0;           // query "offset": the object's current length
  std::int64_t content_length = -1;  // "Content-Length"
  std::string cache_control;
  std::string content_disposition;
  std::string content_encoding;
  std::string content_language;
  std::string content_type;
  std::optional<platform::SystemTime> expires;
  std::optional<ACLType> acl;
  std::string grant_full_control;
  std::string grant_read;
  std::string grant_read_acp;
  std::string grant_write;
  std::string grant_write_acp;
  std::optional<StorageClassType> storage_class;
  std::string website_redirect_location;
  StringMap meta;             // user metadata: "x-yorv-meta-" headers
  std::string if_match;       // "x-yorv-if-match"
  std::string if_none_match;  // "If-None-Match"
  std::string notification_custom_parameters;
  std::int64_t traffic_limit = 0;    // sent when above 0
  std::int64_t object_expires = -1;  // sent when 0 or more
  // CRC-64 of the object before this write; the CRC-64 of the new bytes is
  // continued from it.
  std::uint64_t pre_hash_crc64ecma = 0;
  std::shared_ptr<RateLimiter> rate_limiter;
  // Progress channels; with both set only the blocking one is used.
  std::optional<SyncDataTransferSender> data_transfer_listener;
  std::optional<DataTransferSender> async_data_transfer_listener;

  AppendObjectBasicInput() = default;
  AppendObjectBasicInput(std::string bucket_name, std::string object_key)
      : bucket(std::move(bucket_name)), key(std::move(object_key)) {}

  // The request without its body, as both append inputs send it: "AppendObject",
  // POST, trimmed bucket, query "append" and "offset", every header the fields
  // give, the user metadata, and a context with the rate limiter, the progress
  // sender and the starting CRC-64. Fails with "invalid offset for append
  // object" when the offset is negative.
  Result<HttpRequest> trans_basic(const ConfigHolder& config) const;
};

class AppendObjectFromBufferInput final
    : public AppendObjectBasicInput,
      public ObjectInputRecord<AppendObjectFromBufferInput, InputTranslator> {
 public:
  static constexpr std::string_view kOperation = "AppendObjectFromBuffer";
  std::string_view operation() const override { return kOperation; }
  using AppendObjectBasicInput::bucket;
  using AppendObjectBasicInput::key;

  std::optional<MultiBytes> content;

  AppendObjectFromBufferInput() = default;
  AppendObjectFromBufferInput(std::string bucket_name, std::string object_key)
      : AppendObjectBasicInput(std::move(bucket_name), std::move(object_key)) {}

  // Replaces the content by these buffers, in order (an empty list is a
  // content of 0 bytes, not "no content").
  void set_content_with_bytes_list(std::vector<platform::Bytes> buffers);

  // trans_basic, then "AppendObjectFromBuffer" with the content as body;
  // "Content-Length" is the content's total when the input states none.
  Result<HttpRequest> trans(const ConfigHolder& config) const override;
};

class AppendObjectFromFileInput final
    : public AppendObjectBasicInput,
      public ObjectInputRecord<AppendObjectFromFileInput, AsyncInputTranslator> {
 public:
  static constexpr std::string_view kOperation = "AppendObjectFromFile";
  std::string_view operation() const override { return kOperation; }
  using AppendObjectBasicInput::bucket;
  using AppendObjectBasicInput::key;

  std::string file_path;  // empty: no body

  AppendObjectFromFileInput() = default;
  AppendObjectFromFileInput(std::string bucket_name, std::string object_key)
      : AppendObjectBasicInput(std::move(bucket_name), std::move(object_key)) {}

  // trans_basic, then "AppendObjectFromFile" with the file, opened afresh, as
  // body. Defined with the other file-body translators.
  asio::awaitable<Result<HttpRequest>> trans(const ConfigHolder& config) const override;
};

// What a modify request carries besides its body.
struct ModifyRequestParts {
  std::optional<RequestContext> request_context;
  StringMap header;
  StringMap query;
};

// The fields of both modify inputs: no content headers, access control,
// metadata or synchronous progress channel exist on a modify.
struct ModifyObjectBasicInput {
  GenericInput generic_input;
  std::string bucket;
  std::string key;
  std::int64_t offset = 0;
  std::int64_t content_length = -1;
  std::int64_t traffic_limit = 0;
  std::string notification_custom_parameters;
  std::string if_match;  // "x-yorv-if-match"
  std::uint64_t pre_hash_crc64ecma = 0;
  std::optional<DataTransferSender> async_data_transfer_listener;

  ModifyObjectBasicInput() = default;
  ModifyObjectBasicInput(std::string bucket_name, std::string object_key)
      : bucket(std::move(bucket_name)), key(std::move(object_key)) {}

  // The context (progress sender, starting CRC-64), the headers
  // ("Content-Length", "x-yorv-traffic-limit",
  // "x-yorv-notification-custom-parameters", "x-yorv-if-match") and the query
  // ("modify", "offset"). Fails with "invalid offset for modify object" when
  // the offset is negative.
  Result<ModifyRequestParts> inner_trans() const;
};

class ModifyObjectFromBufferInput final
    : public ModifyObjectBasicInput,
      public ObjectInputRecord<ModifyObjectFromBufferInput, InputTranslator>,
      public DataTransferListener {
 public:
  static constexpr std::string_view kOperation = "ModifyObjectFromBuffer";
  std::string_view operation() const override { return kOperation; }
  using ModifyObjectBasicInput::bucket;
  using ModifyObjectBasicInput::key;

  std::optional<MultiBytes> content;

  ModifyObjectFromBufferInput() = default;
  ModifyObjectFromBufferInput(std::string bucket_name, std::string object_key)
      : ModifyObjectBasicInput(std::move(bucket_name), std::move(object_key)) {}

  // Adds one buffer at the end of the content; its bytes are not copied.
  void append_content_nocopy(std::vector<std::uint8_t>&& buffer);
  void append_content_nocopy(platform::Bytes buffer);

  void set_async_data_transfer_listener(DataTransferSender listener) override {
    async_data_transfer_listener = std::move(listener);
  }

  Result<HttpRequest> trans(const ConfigHolder& config) const override;
};

class ModifyObjectFromFileInput final
    : public ModifyObjectBasicInput,
      public ObjectInputRecord<ModifyObjectFromFileInput, AsyncInputTranslator>,
      public DataTransferListener {
 public:
  static constexpr std::string_view kOperation = "ModifyObjectFromFile";
  std::string_view operation() const override { return kOperation; }
  using ModifyObjectBasicInput::bucket;
  using ModifyObjectBasicInput::key;

  std::string file_path;  // empty: no body

  ModifyObjectFromFileInput() = default;
  ModifyObjectFromFileInput(std::string bucket_name, std::string object_key)
      : ModifyObjectBasicInput(std::move(bucket_name), std::move(object_key)) {}

  void set_async_data_transfer_listener(DataTransferSender listener) override {
    async_data_transfer_listener = std::move(listener);
  }

  // A POST "ModifyObjectFromFile" made of inner_trans and the file, opened
  // afresh, as body. Defined with the other file-body translators.
  asio::awaitable<Result<HttpRequest>> trans(const ConfigHolder& config) const override;
};

struct AppendObjectOutput {
  RequestInfo request_info;
  std::int64_t next_append_offset = 0;  // "x-yorv-next-append-offset"
  std::uint64_t hash_crc64ecma = 0;     // "x-yorv-hash-crc64ecma"

  // The response body is not read.
  static asio::awaitable<Result<AppendObjectOutput>> parse(HttpRequest request,
                                                           platform::http::Response response,
                                                           RequestInfo request_info,
                                                           HeaderMap meta);
  // The header work of parse: the CRC-64 (checked against the request's
  // computed value when it has one) before the next offset, so a mismatch is
  // reported even when the offset is malformed too.
  static Result<AppendObjectOutput> parse_by_header(const HttpRequest& request,
                                                    const platform::http::Response& response,
                                                    RequestInfo request_info);
};

struct ModifyObjectOutput {
  RequestInfo request_info;
  std::int64_t next_modify_offset = 0;  // "x-yorv-next-modify-offset"
  std::uint64_t hash_crc64ecma = 0;

  static asio::awaitable<Result<ModifyObjectOutput>> parse(HttpRequest request,
                                                           platform::http::Response response,
                                                           RequestInfo request_info,
                                                           HeaderMap meta);
  static Result<ModifyObjectOutput> parse_by_header(const HttpRequest& request,
                                                    const platform::http::Response& response,
                                                    RequestInfo request_info);
};

}  // namespace yorv_sdk
