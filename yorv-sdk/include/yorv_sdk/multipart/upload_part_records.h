#pragma once
// Records of one part upload: a PUT with "uploadId" and "partNumber" whose
// body comes from a caller's stream, from memory buffers or from a local
// file, and the output checked against the CRC-64 the service reports.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/runtime/async.h"
#include "platform/base/bytes.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "yorv_sdk/request/error.h"
#include "yorv_sdk/request/generic_input.h"
#include "yorv_sdk/request/http_request.h"
#include "yorv_sdk/request/input.h"
#include "yorv_sdk/body/rate_limiter.h"
#include "yorv_sdk/body/reader.h"
#include "yorv_sdk/body/transfer_status.h"

namespace yorv_sdk {

// Everything of a part upload but its content.
struct UploadPartBasicInput {
  GenericInput generic_input;
  std::string bucket;
  std::string key;
  std::string upload_id;         // must not be empty
  std::int64_t part_number = 1;  // must not be negative; 0 is sent
  std::string content_md5;       // "Content-MD5" when not empty
  std::string ssec_algorithm;    // "AES256" only
  std::string ssec_key;
  std::string ssec_key_md5;
  std::int64_t traffic_limit = 0;  // "x-yorv-traffic-limit" when above 0
  std::shared_ptr<RateLimiter> rate_limiter;
  // With both channels set only the blocking one counts, and no body
  // reader reports to it.
  std::optional<SyncDataTransferSender> data_transfer_listener;
  std::optional<DataTransferSender> async_data_transfer_listener;

  // The request up to its body: a PUT named `operation` for the trimmed
  // bucket and the key, with the request context, "Content-MD5", the
  // customer-key headers, the traffic limit and the query. The first
  // failing check gives its error: "invalid encryption-decryption
  // algorithm", "empty ssec key or ssec key md5", "empty upload id",
  // "invalid part number".
  Result<HttpRequest> trans_basic(std::string_view operation) const;
};

// A body stream that can be taken out once; copies of an input share it.
class UploadPartContent {
 public:
  UploadPartContent() = default;
  explicit UploadPartContent(ChunkSource stream) : stream_(std::move(stream)) {}

  // The stream, leaving the cell empty; null when it is empty already.
  ChunkSource take();
  bool has_stream() const;

 private:
  mutable std::mutex mutex_;
  ChunkSource stream_;
};

// A part from a caller's stream. The stream goes out with the first
// successful translation, so the operation never retries it.
struct UploadPartInput final : ObjectInputRecord<UploadPartInput>, UploadPartBasicInput {
  using UploadPartBasicInput::bucket;
  using UploadPartBasicInput::key;

  std::shared_ptr<UploadPartContent> content = std::make_shared<UploadPartContent>();
  std::int64_t content_length = -1;  // "Content-Length" when 0 or more

  UploadPartInput() = default;
  static UploadPartInput new_with_part_number(std::string bucket, std::string key,
                                              std::string upload_id, std::int64_t part_number);
  // Replaces the content cell with a new one holding `stream`.
  void set_content(ChunkSource stream);

  std::string_view operation() const override { return "UploadPart"; }
  Result<HttpRequest> trans(const ConfigHolder& config) const override;
};

// A part from memory buffers, sent again from them by every attempt.
struct UploadPartFromBufferInput final : ObjectInputRecord<UploadPartFromBufferInput>,
                                         UploadPartBasicInput {
  using UploadPartBasicInput::bucket;
  using UploadPartBasicInput::key;

  std::optional<MultiBytes> content;
  // "Content-Length" when 0 or more, else the total of `content`.
  std::int64_t content_length = -1;
  // The CRC-64 of the bytes sent, when the caller already has it: with CRC
  // checks on, it stands for the digest of the body and is checked against
  // the service's.
  std::optional<std::uint64_t> content_crc64;

  UploadPartFromBufferInput() = default;
  UploadPartFromBufferInput(std::string bucket, std::string key, std::string upload_id);
  void set_content_with_bytes_list(std::vector<platform::Bytes> buffers);

  std::string_view operation() const override { return "UploadPartFromBuffer"; }
  Result<HttpRequest> trans(const ConfigHolder& config) const override;
};

// A part from a local file: `part_size` bytes from `offset`, or to the end
// of the file when `part_size` is negative. Every attempt opens the file
// again (the translator lives with the other file translators).
struct UploadPartFromFileInput final
    : ObjectInputRecord<UploadPartFromFileInput, AsyncInputTranslator>,
      UploadPartBasicInput {
  using UploadPartBasicInput::bucket;
  using UploadPartBasicInput::key;

  std::string file_path;
  std::int64_t offset = 0;
  std::int64_t part_size = -1;

  UploadPartFromFileInput() = default;
  UploadPartFromFileInput(std::string bucket_name, std::string object_key, std::string id) {
    bucket = std::move(bucket_name);
    key = std::move(object_key);
    upload_id = std::move(id);
  }

  std::string_view operation() const override { return "UploadPartFromFile"; }
  asio::awaitable<Result<HttpRequest>> trans(const ConfigHolder& config) const override;
};

struct UploadPartOutput {
  RequestInfo request_info;
  std::int64_t part_number = 1;      // as the request sent it
  std::string etag;                  // "ETag"
  std::uint64_t hash_crc64ecma = 0;  // the service's CRC-64 of the part
  std::string ssec_algorithm;
  std::string ssec_key_md5;
  std::string server_side_encryption;
  std::string server_side_encryption_key_id;

  // The parse from the request that was sent and the response head; the
  // body is not read. Fails with "expect crc64 {}, actual crc64 {}" when
  // the request carries the CRC-64 of what it sent and the service's
  // differs, and with "no etag in upload part response" when it names no
  // ETag (a part without one cannot be completed).
  static Result<UploadPartOutput> from_head(const HttpRequest& request,
                                            const std::vector<platform::http::Header>& headers,
                                            RequestInfo request_info);
  static asio::awaitable<Result<UploadPartOutput>> parse(HttpRequest request,
                                                         platform::http::Response response,
                                                         RequestInfo request_info, HeaderMap meta);
};

}  // namespace yorv_sdk
