#pragma once
// The storage backend of the Drell service. A bucket is a Drell namespace,
// "INSTANCE#SPACE" (split at the first "#"); a key is the path of a file in
// that space; folders are the space's own (every namespace is
// hierarchical). Every operation becomes one Drell REST request (a batch
// delete one per key) on one of two identically configured Drell clients:
// reads on the read client, everything that changes data on the write
// client.
//
// A thin translator: the SDK retries and checks answers, and its errors are
// translated by trans_drell_error. What the backend refuses of its own,
// before any request, is what the service cannot do: bucket management,
// versions, tags, appends, pre-signed URLs, encryption, storage classes
// other than STANDARD, conditions the service does not take.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drell_sdk/client/client.h"
#include "platform/runtime/runtime.h"
#include "yorv_sdk/request/error.h"
#include "yorvnativeclient_core/backend/uni_client.h"
#include "yorvnativeclient_core/client/yorv_client_options.h"

namespace yorvnativeclient_core::uni_client_drell {

using uni_client::ByteStream;
using uni_client::ChunkSequence;
using uni_client::CompletedPart;
using uni_client::Future;
using uni_client::GetObjectReply;
using uni_client::RateLimiter;
using uni_client::SignedUrl;
using uni_client::WithResponse;

struct OstrelDrellOptions {
  // Where the clients' HTTP transfers run; null: the caller's runtime.
  std::shared_ptr<platform::Runtime> runtime;
  // Static keys, or OAuth tokens renewed in the background (an absent
  // refresh token counts as empty, which is refused).
  yorv_client::AuthType auth_type;
  std::string region;
  std::string endpoint;
  std::int64_t max_retry_count = 3;
  bool enable_crc = true;
  // Absent: 10000 ms, 120000 ms, 10000 idle connections per host.
  std::optional<yorv_client::Timeouts> timeouts;
  // (key, value) added to the user agent.
  std::optional<std::pair<std::string, std::string>> user_agent;
  // Read upload files in blocking tasks rather than through the runtime's
  // file reads; absent: the latter.
  std::optional<bool> blocking_file_io;
  // A trusted root (DER) besides the system's. TLS certificates are always
  // verified.
  std::vector<std::uint8_t> extra_root_certificate;
};

// The user agent's product, module and version for every request.
inline constexpr std::string_view kUserAgentProduct = "yorv";
inline constexpr std::string_view kUserAgentModule = "nativeclient";
inline constexpr std::string_view kUserAgentVersion = "1.0.0";

// The instance and the space of a namespace: split at its first "#";
// "empty namespace" and "invalid namespace" (no "#") are refused.
yorv_sdk::Result<std::pair<std::string, std::string>> split_instance_space(std::string bucket);

class OstrelDrellClient final : public uni_client::UniClient {
 public:
  // Builds the read client, then the write client; with OAuth both share
  // one token state. Nothing is sent.
  static yorv_sdk::Result<std::shared_ptr<OstrelDrellClient>> create(OstrelDrellOptions options);
  OstrelDrellClient(drell_sdk::client::Client read_client, drell_sdk::client::Client write_client,
                    bool oauth);

  const drell_sdk::client::Client& read_client() const noexcept { return read_client_; }
  const drell_sdk::client::Client& write_client() const noexcept { return write_client_; }

  // Buckets: only the type (hierarchical), the quota of a space and the
  // spaces of an instance; the rest is refused.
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

  Future<WithResponse<ObjectList>> list_objects(std::string bucket, std::string prefix,
                                                std::int64_t max_keys, std::string delimiter,
                                                std::string continuation_token,
                                                std::string start_after) const override;
  Future<WithResponse<VersionList>> list_versions(std::string bucket, std::string prefix,
                                                  std::int64_t max_keys, std::string delimiter,
                                                  std::string key_marker,
                                                  std::string version_id_marker) const override;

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
  // Refused, once the bucket is a namespace.
  Future<WithResponse<AppendResult>> append_object_from_file(
      std::string bucket, std::string key, std::string file_path, std::int64_t content_length,
      std::optional<std::int64_t> offset, std::optional<std::uint64_t> pre_crc64,
      WriteParameters write_parameters, std::optional<RateLimiter> rate_limiter) const override;
  Future<WithResponse<AppendResult>> append_object_from_buffer(
      std::string bucket, std::string key, std::optional<ChunkSequence> content,
      std::int64_t content_length, std::optional<std::int64_t> offset,
      std::optional<std::uint64_t> pre_crc64, WriteParameters write_parameters,
      std::optional<RateLimiter> rate_limiter) const override;

  // Copies stay within one instance; the copy's etag is empty.
  Future<WithResponse<CopyResult>> copy_object(std::string bucket, std::string key,
                                               std::string src_bucket, std::string src_key,
                                               std::optional<std::string> src_if_match,
                                               std::optional<std::string> meta_directive,
                                               WriteParameters write_parameters,
                                               std::optional<MetaParameters> meta_parameters,
                                               std::optional<SSEType> src_sse) const override;
  // recursive: the folder `key` with everything below it.
  Future<ResponseInfo> delete_object(std::string bucket, std::string key,
                                     std::optional<std::string> version_id,
                                     std::optional<std::string> if_match,
                                     bool recursive) const override;
  // One delete per key, in order, up to the first failure.
  Future<ResponseInfo> delete_multi_objects(std::string bucket,
                                            std::vector<std::string> keys) const override;
  Future<ResponseInfo> rename_object(std::string bucket, std::string key, std::string new_key,
                                     bool recursive_mkdir, bool forbid_overwrite) const override;
  Future<ResponseInfo> rename_folder(std::string bucket, std::string key, std::string new_key,
                                     bool recursive_mkdir, bool forbid_overwrite) const override;
  Future<ResponseInfo> set_object_meta(std::string bucket, std::string key,
                                       std::optional<std::string> version_id,
                                       MetaParameters meta_parameters) const override;
  Future<ResponseInfo> put_object_tags(std::string bucket, std::string key,
                                       StringMap tags) const override;
  Future<ResponseInfo> delete_object_tags(std::string bucket, std::string key) const override;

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
  // The source must lie in the same namespace.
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

  Future<SignedUrl> pre_signed_url(std::string method, std::string bucket, std::string key,
                                   std::int64_t expires, StringMap header, StringMap query,
                                   std::string alternative_endpoint,
                                   std::optional<bool> is_custom_domain,
                                   bool sign_all_headers) const override;
  // Nothing to stop: the clients stay usable.
  asio::awaitable<void> shutdown() const override;
  // Installs static keys, write client first. A backend built with OAuth
  // refuses: its tokens are renewed by themselves, and static keys would
  // silently replace them.
  Future<void> refresh_credential(std::string ak, std::string sk,
                                  std::optional<std::string> security_token) const override;

  std::string_view folder_key() const noexcept override { return uni_client::kDrellFolderKey; }
  std::uint8_t cloud_type() const noexcept override { return uni_client::kCloudTypeDrell; }

 private:
  drell_sdk::client::Client read_client_;
  drell_sdk::client::Client write_client_;
  bool oauth_ = false;
  // One refresh at a time, of both clients: two at once could leave one
  // client with the keys of the refresh that did not come last.
  mutable std::mutex refresh_mutex_;
};

}  // namespace yorvnativeclient_core::uni_client_drell
