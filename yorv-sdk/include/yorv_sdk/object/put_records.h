#pragma once
// Records of a whole-object upload: the upload fields shared by every put
// (PutObjectBasicInput), the three inputs that add a body to them (a
// caller's stream, in-memory buffers, a local file), their translation
// into one PUT, and PutObjectOutput with the check of the uploaded bytes'
// CRC-64 against the service's.
//
// Text fields count as unset when empty and send nothing; signed lengths
// and expiries use -1 for "not set".
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/async.h"
#include "platform/base/bytes.h"
#include "platform/http/request.h"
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

struct PutObjectBasicInput {
  // Applied by the attempt loop, not by the translation.
  GenericInput generic_input;
  std::string bucket;  // sent trimmed of white space
  std::string key;
  std::int64_t content_length = -1;  // "Content-Length" when 0 or more
  std::string content_md5;           // "Content-MD5", passed through
  std::string content_sha256;        // "x-yorv-content-sha256", passed through
  std::string cache_control;
  std::string content_disposition;  // CJK characters percent-encoded unless
                                    // the client skips metadata encoding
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
  std::string ssec_algorithm;  // "AES256" or empty
  std::string ssec_key;
  std::string ssec_key_md5;
  std::string server_side_encryption;  // "kms", "AES256" or empty
  std::string server_side_encryption_key_id;
  std::optional<StorageClassType> storage_class;
  std::string website_redirect_location;
  // User metadata: each entry goes out as an "x-yorv-meta-" header.
  StringMap meta;
  std::string callback;      // "x-yorv-callback"; the answer's body is then read
  std::string callback_var;  // "x-yorv-callback-var"
  bool forbid_overwrite = false;
  std::int64_t traffic_limit = 0;  // "x-yorv-traffic-limit" when above 0
  std::string if_match;            // "x-yorv-if-match"
  std::string if_none_match;       // "If-None-Match"
  std::string tagging;             // "x-yorv-tagging", passed through
  std::int64_t object_expires = -1;
  std::string notification_custom_parameters;
  // Paces the body while it is sent.
  std::shared_ptr<RateLimiter> rate_limiter;
  // Progress channels; with both set only the blocking one is used.
  std::optional<SyncDataTransferSender> data_transfer_listener;
  std::optional<DataTransferSender> async_data_transfer_listener;
};

// The request shared by every put, without body: operation "PutObject",
// PUT on the trimmed bucket and the key, the request context, and the
// headers of the fields in this order (which fixes the error reported
// first): basic HTTP headers, ACL, server-side encryption ("invalid
// encryption-decryption algorithm"), customer key ("invalid
// encryption-decryption algorithm", "both ssec and server side encryption
// are set", "empty ssec key or ssec key md5"), user metadata, storage class
// and redirect, callback and digests, forbid-overwrite, traffic limit,
// conditions and tagging, object expiry, notification parameters. The file
// input's translation starts from it too.
Result<HttpRequest> trans_put_object_basic(const PutObjectBasicInput& input,
                                           const ConfigHolder& config);

// A caller's stream, taken out by the first translation that needs it.
// Shared by copies of an input; not meant for two threads at once.
class PutObjectContentCell {
 public:
  explicit PutObjectContentCell(std::shared_ptr<platform::http::BodySource> stream)
      : stream_(std::move(stream)) {}
  // The stream, leaving the cell empty; null when it was taken already.
  std::shared_ptr<platform::http::BodySource> take();
  bool empty() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<platform::http::BodySource> stream_;
};

// A put whose body is the caller's stream. The stream is sent once: the
// operation never retries it, and a second put with the same input finds
// the cell empty and sends no body.
struct PutObjectInput final : PutObjectBasicInput, ObjectInputRecord<PutObjectInput> {
  using PutObjectBasicInput::bucket;
  using PutObjectBasicInput::key;

  std::shared_ptr<PutObjectContentCell> content = std::make_shared<PutObjectContentCell>(nullptr);

  PutObjectInput() = default;
  PutObjectInput(std::string bucket_name, std::string key_name);
  explicit PutObjectInput(PutObjectBasicInput basic);

  // Replaces the cell by a new one holding `stream`.
  void set_content(std::shared_ptr<platform::http::BodySource> stream);

  std::string_view operation() const override { return "PutObject"; }
  // The shared request; then the stream leaves the cell and becomes the
  // body (not when a header step failed: the stream stays in place).
  Result<HttpRequest> trans(const ConfigHolder& config) const override;
};

// A put from memory. Every attempt sends the whole list again; the bytes
// are shared, never copied.
struct PutObjectFromBufferInput final : PutObjectBasicInput,
                                        ObjectInputRecord<PutObjectFromBufferInput>,
                                        DataTransferListener {
  using PutObjectBasicInput::bucket;
  using PutObjectBasicInput::key;

  std::optional<MultiBytes> content;
  // The CRC-64 of the content, when the caller already has it: with CRC
  // checks on, it stands for the digest of the body (which is then not
  // taken again) and is checked against the service's.
  std::optional<std::uint64_t> content_crc64;

  PutObjectFromBufferInput() = default;
  PutObjectFromBufferInput(std::string bucket_name, std::string key_name);
  explicit PutObjectFromBufferInput(PutObjectBasicInput basic);

  // Adds one buffer at the end of the content (the vector is taken over,
  // not copied).
  void append_content_nocopy(std::vector<std::uint8_t>&& buffer);
  void append_content_nocopy(platform::Bytes buffer);
  // Replaces the content by these buffers, in order (none gives an empty
  // content of length 0).
  void set_content_with_bytes_list(std::vector<platform::Bytes> buffers);
  void set_async_data_transfer_listener(DataTransferSender listener) override;

  std::string_view operation() const override { return "PutObjectFromBuffer"; }
  // The shared request renamed "PutObjectFromBuffer", with the content as
  // its body and, when content_length is unset, "Content-Length" = the
  // content's total. A set content_length goes out unchanged, whatever the
  // content holds.
  Result<HttpRequest> trans(const ConfigHolder& config) const override;
};

// A put from a local file, which every attempt opens again and sends from
// its first byte.
struct PutObjectFromFileInput final
    : PutObjectBasicInput,
      ObjectInputRecord<PutObjectFromFileInput, AsyncInputTranslator>,
      DataTransferListener {
  using PutObjectBasicInput::bucket;
  using PutObjectBasicInput::key;

  std::string file_path;  // empty: no body

  PutObjectFromFileInput() = default;
  PutObjectFromFileInput(std::string bucket_name, std::string key_name);
  explicit PutObjectFromFileInput(PutObjectBasicInput basic);

  std::string_view operation() const override { return "PutObjectFromFile"; }
  // The shared request renamed "PutObjectFromFile", the file opened in the
  // configuration's reading mode as its body and, when content_length is
  // unset, "Content-Length" = the file's length. Defined with the other
  // file-input translators (file_translators.cpp).
  asio::awaitable<Result<HttpRequest>> trans(const ConfigHolder& config) const override;
  void set_async_data_transfer_listener(DataTransferSender listener) override {
    async_data_transfer_listener = std::move(listener);
  }
};

struct PutObjectOutput {
  RequestInfo request_info;
  std::string etag;
  std::string version_id;
  std::uint64_t hash_crc64ecma = 0;  // the service's CRC-64 of the object; 0 when absent
  std::string ssec_algorithm;
  std::string ssec_key_md5;
  std::string server_side_encryption;
  std::string server_side_encryption_key_id;
  // The answer's body, read only when the request carried a callback.
  std::string callback_result;

  // Checks the CRC-64 the attempt computed over the bytes sent (when it
  // did) against "x-yorv-hash-crc64ecma": "expect crc64 {server}, actual
  // crc64 {client}". A callback answer is read whole: status 203 with the
  // service's JSON error body is that server error, anything else must be
  // UTF-8 text.
  static asio::awaitable<Result<PutObjectOutput>> parse(HttpRequest request,
                                                        platform::http::Response response,
                                                        RequestInfo request_info, HeaderMap meta);
  // The header part of parse (everything but the callback body).
  static Result<PutObjectOutput> parse_headers(const HttpRequest& request,
                                               const std::vector<platform::http::Header>& headers,
                                               RequestInfo request_info);
  // The callback step over a body already read (the status is the one in
  // output.request_info).
  static Result<void> apply_callback_body(PutObjectOutput& output, platform::Bytes body);
};

}  // namespace yorv_sdk
