#pragma once
// The storage backend of the public object storage service: every UniClient
// operation becomes one operation of the public SDK, run on one of two
// identically configured SDK clients. Reads (gets, heads, listings, tags,
// pre-signed URLs) use the read client, everything that changes data the
// write client, so that a burst of uploads cannot hold up the connection
// pool that reads wait on.
//
// A thin translator: the SDK checks arguments, retries and logs, and its
// errors come back unchanged. What the backend refuses of its own, before
// any request, is what the service cannot do: the Drell-only bucket
// operations and encryption on appends. The one further error it makes is
// a batch delete whose answer reports keys it could not delete.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/runtime/runtime.h"
#include "yorv_sdk/client/client.h"
#include "yorv_sdk/request/error.h"
#include "yorv_sdk/request/http_request.h"
#include "yorvnativeclient_core/backend/uni_client.h"

namespace yorvnativeclient_core::uni_client_yorv {

using uni_client::ByteStream;
using uni_client::ChunkSequence;
using uni_client::CompletedPart;
using uni_client::Future;
using uni_client::GetObjectReply;
using uni_client::RateLimiter;
using uni_client::SignedUrl;
using uni_client::WithResponse;

// Connection limits of the SDK clients. A value below 1 keeps the SDK's
// default for that setting (10000 ms, 120000 ms, 1024 connections).
struct ClientLimits {
  std::int64_t connection_timeout_ms = 10000;
  std::int64_t request_timeout_ms = 120000;
  std::int64_t max_connections = 10000;

  friend bool operator==(const ClientLimits&, const ClientLimits&) = default;
};

struct OstrelYorvOptions {
  // Where the SDK clients start their background tasks and sleep; null:
  // the runtime of whoever calls them.
  std::shared_ptr<platform::Runtime> runtime;
  std::string region;
  std::string endpoint;  // empty: the region's default endpoint
  std::string ak;
  std::string sk;
  std::int64_t max_retry_count = 3;
  bool enable_crc = true;
  bool dns_cache_async_refresh = true;
  // Absent: 10000 ms, 120000 ms and 10000 connections.
  std::optional<ClientLimits> limits;
  // The one key/value entry added to the user agent.
  std::optional<std::pair<std::string, std::string>> user_agent;
  std::optional<std::string> security_token;
  bool enable_verify_ssl = true;
  bool is_custom_domain = false;
  // Absent: the SDK's default way of opening upload files.
  std::optional<bool> file_read_mode;
};

// The user agent's product, module and version for every request.
inline constexpr std::string_view kUserAgentProduct = "yorv";
inline constexpr std::string_view kUserAgentModule = "nativeclient";
inline constexpr std::string_view kUserAgentVersion = "1.0.0";

class OstrelYorvClient final : public uni_client::UniClient {
 public:
  // Builds the read client, then the write client, each from scratch with
  // the same configuration and its own connection pool. A build failure
  // (such as "no region specified") is the SDK's error, unchanged.
  static yorv_sdk::Result<std::shared_ptr<OstrelYorvClient>> create(OstrelYorvOptions options);
  // Over clients built elsewhere; both must be non-null.
  OstrelYorvClient(std::shared_ptr<yorv_sdk::YorvClientImpl> read_client,
                   std::shared_ptr<yorv_sdk::YorvClientImpl> write_client);

  const std::shared_ptr<yorv_sdk::YorvClientImpl>& read_client() const noexcept {
    return read_client_;
  }
  const std::shared_ptr<yorv_sdk::YorvClientImpl>& write_client() const noexcept {
    return write_client_;
  }

  // Buckets.
  Future<ResponseInfo> create_bucket(std::string bucket, std::string bucket_type) const override;
  Future<ResponseInfo> delete_bucket(std::string bucket) const override;
  Future<WithResponse<YorvBucket>> head_bucket(std::string bucket) const override;
  Future<WithResponse<yorv_sdk::BucketType>> get_bucket_type(std::string bucket) const override;
  Future<WithResponse<BucketQuota>> get_bucket_quota(std::string bucket) const override;
  Future<WithResponse<std::vector<YorvBucket>>> list_buckets(
      std::optional<std::string> project_name,
      std::optional<std::string> bucket_type) const override;
  Future<WithResponse<NamespaceList>> list_namespaces(std::string instance_id, std::int64_t limit,
                                                      std::string marker, std::string owner_type,
                                                      std::string owner_id) const override;

  // Listings.
  Future<WithResponse<ObjectList>> list_objects(std::string bucket, std::string prefix,
                                                std::int64_t max_keys, std::string delimiter,
                                                std::string continuation_token,
                                                std::string start_after) const override;
  Future<WithResponse<VersionList>> list_versions(std::string bucket, std::string prefix,
                                                  std::int64_t max_keys, std::string delimiter,
                                                  std::string key_marker,
                                                  std::string version_id_marker) const override;

  // Object reads.
  Future<WithResponse<YorvObject>> head_object(std::string bucket, std::string key,
                                               std::optional<std::string> version_id,
                                               std::optional<SSEType> sse) const override;
  Future<WithResponse<FileStatus>> get_file_status(std::string bucket,
                                                   std::string key) const override;
  Future<GetObjectReply> get_object(std::string bucket, std::string key,
                                    std::optional<std::string> version_id,
                                    std::optional<std::string> if_match,
                                    std::optional<std::string> range,
                                    std::optional<RateLimiter> rate_limiter,
                                    std::optional<SSEType> sse) const override;
  Future<GetObjectReply> do_get_uploaded_part(std::string bucket, std::string key,
                                              std::string upload_id, std::int64_t part_number,
                                              std::optional<std::string> range,
                                              std::optional<RateLimiter> rate_limiter,
                                              std::optional<SSEType> sse) const override;
  Future<WithResponse<StringMap>> get_object_tags(std::string bucket,
                                                  std::string key) const override;

  // Uploads and appends.
  Future<WithResponse<PutResult>> put_object_from_buffer(
      std::string bucket, std::string key, std::optional<ChunkSequence> content,
      std::int64_t content_length, WriteParameters write_parameters,
      std::optional<MetaParameters> meta_parameters, std::optional<RateLimiter> rate_limiter,
      std::optional<std::uint64_t> content_crc64 = std::nullopt) const override;
  Future<WithResponse<PutResult>> put_object_from_stream(
      std::string bucket, std::string key, std::optional<ByteStream> content,
      std::int64_t content_length, WriteParameters write_parameters,
      std::optional<MetaParameters> meta_parameters,
      std::optional<RateLimiter> rate_limiter) const override;
  Future<WithResponse<PutResult>> put_object_from_file(
      std::string bucket, std::string key, std::string file_path, std::int64_t content_length,
      std::optional<std::string> content_md5, WriteParameters write_parameters,
      std::optional<MetaParameters> meta_parameters,
      std::optional<RateLimiter> rate_limiter) const override;
  // Both refuse any encryption setting before anything else.
  Future<WithResponse<AppendResult>> append_object_from_file(
      std::string bucket, std::string key, std::string file_path, std::int64_t content_length,
      std::optional<std::int64_t> offset, std::optional<std::uint64_t> pre_crc64,
      WriteParameters write_parameters, std::optional<RateLimiter> rate_limiter) const override;
  Future<WithResponse<AppendResult>> append_object_from_buffer(
      std::string bucket, std::string key, std::optional<ChunkSequence> content,
      std::int64_t content_length, std::optional<std::int64_t> offset,
      std::optional<std::uint64_t> pre_crc64, WriteParameters write_parameters,
      std::optional<RateLimiter> rate_limiter) const override;

  // Copies, deletes, renames, metadata and tags.
  Future<WithResponse<CopyResult>> copy_object(std::string bucket, std::string key,
                                               std::string src_bucket, std::string src_key,
                                               std::optional<std::string> src_if_match,
                                               std::optional<std::string> meta_directive,
                                               WriteParameters write_parameters,
                                               std::optional<MetaParameters> meta_parameters,
                                               std::optional<SSEType> src_sse) const override;
  Future<ResponseInfo> delete_object(std::string bucket, std::string key,
                                     std::optional<std::string> version_id,
                                     std::optional<std::string> if_match,
                                     bool recursive) const override;
  // Fails when the answer lists keys the service could not delete.
  Future<ResponseInfo> delete_multi_objects(std::string bucket,
                                            std::vector<std::string> keys) const override;
  Future<ResponseInfo> rename_object(std::string bucket, std::string key, std::string new_key,
                                     bool recursive_mkdir, bool forbid_overwrite) const override;
  // The same request as rename_object, made for the folder's key.
  Future<ResponseInfo> rename_folder(std::string bucket, std::string key, std::string new_key,
                                     bool recursive_mkdir, bool forbid_overwrite) const override;
  Future<ResponseInfo> set_object_meta(std::string bucket, std::string key,
                                       std::optional<std::string> version_id,
                                       MetaParameters meta_parameters) const override;
  Future<ResponseInfo> put_object_tags(std::string bucket, std::string key,
                                       StringMap tags) const override;
  Future<ResponseInfo> delete_object_tags(std::string bucket, std::string key) const override;

  // Multipart uploads.
  Future<WithResponse<std::string>> create_multipart_upload(
      std::string bucket, std::string key, WriteParameters write_parameters,
      std::optional<MetaParameters> meta_parameters) const override;
  Future<WithResponse<UploadPartResult>> upload_part_from_buffer(
      std::string bucket, std::string key, std::string upload_id, std::int64_t part_number,
      std::optional<ChunkSequence> content, std::int64_t content_length,
      std::optional<RateLimiter> rate_limiter, std::optional<SSEType> sse,
      std::optional<std::uint64_t> content_crc64 = std::nullopt) const override;
  Future<WithResponse<UploadPartResult>> upload_part_from_stream(
      std::string bucket, std::string key, std::string upload_id, std::int64_t part_number,
      std::optional<ByteStream> content, std::int64_t content_length,
      std::optional<RateLimiter> rate_limiter, std::optional<SSEType> sse) const override;
  Future<WithResponse<UploadPartResult>> upload_part_from_file(
      std::string bucket, std::string key, std::string upload_id, std::int64_t part_number,
      std::string file_path, std::int64_t content_length, std::optional<std::string> content_md5,
      std::optional<RateLimiter> rate_limiter, std::optional<SSEType> sse) const override;
  Future<WithResponse<UploadPartCopyResult>> upload_part_copy(
      std::string bucket, std::string key, std::string src_bucket, std::string src_key,
      std::string upload_id, std::int64_t part_number, std::optional<std::string> copy_source_range,
      std::optional<std::string> src_if_match, std::optional<SSEType> sse,
      std::optional<SSEType> src_sse) const override;
  Future<WithResponse<CompleteUploadResult>> complete_multipart_upload(
      std::string bucket, std::string key, std::string upload_id, std::vector<CompletedPart> parts,
      bool forbid_overwrite, std::optional<std::string> if_match) const override;
  Future<ResponseInfo> abort_multipart_upload(std::string bucket, std::string key,
                                              std::string upload_id) const override;
  Future<WithResponse<MultipartUploadList>> list_multipart_uploads(
      std::string bucket, std::string prefix, std::string key_marker, std::string upload_id_marker,
      std::int64_t max_uploads) const override;

  // Lifecycle and pre-signed URLs.
  // Signs with the read client's credentials; sends nothing. The method is
  // matched after upper-casing; anything but PUT, POST, DELETE and HEAD
  // signs a GET.
  Future<SignedUrl> pre_signed_url(std::string method, std::string bucket, std::string key,
                                   std::int64_t expires, StringMap header, StringMap query,
                                   std::string alternative_endpoint,
                                   std::optional<bool> is_custom_domain,
                                   bool sign_all_headers) const override;
  // The read client's background tasks, then the write client's.
  asio::awaitable<void> shutdown() const override;
  // The write client first: when it refuses, neither client changes; when
  // the read client refuses, the write client keeps the new credentials.
  // Either refusal fails with "refresh credentials failed".
  Future<void> refresh_credential(std::string ak, std::string sk,
                                  std::optional<std::string> security_token) const override;

  std::string_view folder_key() const noexcept override { return uni_client::kYorvFolderKey; }
  std::uint8_t cloud_type() const noexcept override { return uni_client::kCloudTypeYorv; }

 private:
  std::shared_ptr<yorv_sdk::YorvClientImpl> read_client_;
  std::shared_ptr<yorv_sdk::YorvClientImpl> write_client_;
  // One refresh at a time, of both clients: two at once could leave one
  // client with the keys of the refresh that did not come last.
  mutable std::mutex refresh_mutex_;
};

// The method a pre-signed URL is signed for: `method` upper-cased by the
// Unicode rules, then PUT, POST, DELETE or HEAD, and GET for anything else.
yorv_sdk::HttpMethodType presign_method(std::string_view method);

}  // namespace yorvnativeclient_core::uni_client_yorv
