#pragma once
// The storage backend of the in-house variant of the service, over the
// in-house SDK. The SDK binds each of its clients to one bucket, so the
// backend keeps two caches of SDK clients by bucket, one for reads and one
// for writes, and builds a client the first time a bucket is used: from
// the fixed endpoint, the static address list of TEST_YORVAPI_ADDR, or
// service discovery. Construction makes no request.
//
// A thin translator: the SDK checks, retries and logs, and its errors come
// back translated by trans_qorvel_yorv_error. What the backend refuses of
// its own, before any request, is what the in-house service cannot do:
// bucket operations, tags, pre-signed URLs, folder renames, encryption,
// storage classes other than STANDARD, metadata directives.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/runtime/runtime.h"
#include "qorvel_yorv_sdk/client/client.h"
#include "yorv_sdk/request/error.h"
#include "yorvnativeclient_core/backend/uni_client.h"
#include "yorvnativeclient_core/client/task_runtime.h"
#include "yorvnativeclient_core/client/yorv_client_options.h"

namespace yorvnativeclient_core::uni_client_qorvel_yorv {

using uni_client::ByteStream;
using uni_client::ChunkSequence;
using uni_client::CompletedPart;
using uni_client::Future;
using uni_client::GetObjectReply;
using uni_client::RateLimiter;
using uni_client::SignedUrl;
using uni_client::WithResponse;

struct QorvelYorvOptions {
  std::shared_ptr<platform::Runtime> runtime;
  yorv_client::ServiceDomainType service_domain_type;
  std::string ak;
  // Empty: the SDK clients sign with the bucket name and the access key.
  std::string sk;
  std::int64_t max_retry_count = 3;
  bool enable_crc = true;
  // Absent: 10000 ms, 120000 ms and 10000 idle connections per host; a
  // value of 0 keeps the SDK's default of that setting.
  std::optional<yorv_client::Timeouts> timeouts;
  // One key/value entry added to the user agent.
  std::optional<std::pair<std::string, std::string>> user_agent;
  bool verify_tls_certificate = true;
  // Upload files read bounded by their size at opening; absent: not.
  std::optional<bool> backend_flag;
  // How discovery is set up; the defaults are the service's (tests point
  // it at a stand-in agent and move its clock).
  qorvel_yorv_sdk::DiscoveryOptions discovery;
};

// The user agent's product, module and version of every request.
inline constexpr std::string_view kUserAgentProduct = "qorvel_yorv";
inline constexpr std::string_view kUserAgentModule = "nativeclient";
inline constexpr std::string_view kUserAgentVersion = "1.0.0";

// One set of SDK clients by bucket.
class BucketClients {
 public:
  explicit BucketClients(QorvelYorvOptions options);

  // The bucket's client, built on first use ("bucket is empty" for an
  // empty name). Two tasks that build one at once both build; the first
  // stored is kept. A failed build is not cached.
  asio::awaitable<yorv_sdk::Result<std::shared_ptr<qorvel_yorv_sdk::YorvClientImpl>>> get_client(
      std::string bucket) const;
  // New keys for every cached client and for the clients built later.
  // One at a time: the backend runs its refreshes one after the other.
  void refresh_credential(std::string ak, std::string sk, std::optional<std::string> token) const;
  std::size_t cached() const;

 private:
  asio::awaitable<yorv_sdk::Result<std::shared_ptr<qorvel_yorv_sdk::YorvClientImpl>>> build(
      std::string bucket) const;

  QorvelYorvOptions options_;
  std::shared_ptr<yorv_client::TaskRuntime> runtime_;
  mutable std::shared_mutex mutex_;
  mutable std::unordered_map<std::string, std::shared_ptr<qorvel_yorv_sdk::YorvClientImpl>>
      clients_;
  // The keys of clients built from now on (refreshed ones replace them).
  mutable std::mutex keys_mutex_;
  mutable std::string ak_;
  mutable std::string sk_;
  mutable std::optional<std::string> token_;
  // Counts refreshes, so that a client built meanwhile gets their keys.
  mutable std::uint64_t keys_generation_ = 0;
};

class QorvelYorvClient final : public uni_client::UniClient {
 public:
  explicit QorvelYorvClient(QorvelYorvOptions options);

  const BucketClients& reads() const noexcept { return reads_; }
  const BucketClients& writes() const noexcept { return writes_; }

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

  Future<ResponseInfo> delete_object(std::string bucket, std::string key,
                                     std::optional<std::string> version_id,
                                     std::optional<std::string> if_match,
                                     bool recursive) const override;
  Future<ResponseInfo> delete_multi_objects(std::string bucket,
                                            std::vector<std::string> keys) const override;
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
  Future<WithResponse<AppendResult>> append_object_from_file(
      std::string bucket, std::string key, std::string file_path, std::int64_t content_length,
      std::optional<std::int64_t> offset, std::optional<std::uint64_t> pre_crc64,
      WriteParameters write_parameters, std::optional<RateLimiter> rate_limiter) const override;
  Future<WithResponse<AppendResult>> append_object_from_buffer(
      std::string bucket, std::string key, std::optional<ChunkSequence> content,
      std::int64_t content_length, std::optional<std::int64_t> offset,
      std::optional<std::uint64_t> pre_crc64, WriteParameters write_parameters,
      std::optional<RateLimiter> rate_limiter) const override;
  Future<ResponseInfo> rename_object(std::string bucket, std::string key, std::string new_key,
                                     bool recursive_mkdir, bool forbid_overwrite) const override;
  Future<ResponseInfo> rename_folder(std::string bucket, std::string key, std::string new_key,
                                     bool recursive_mkdir, bool forbid_overwrite) const override;
  Future<WithResponse<CopyResult>> copy_object(std::string bucket, std::string key,
                                               std::string src_bucket, std::string src_key,
                                               std::optional<std::string> src_if_match,
                                               std::optional<std::string> meta_directive,
                                               WriteParameters write_parameters,
                                               std::optional<MetaParameters> meta_parameters,
                                               std::optional<SSEType> src_sse) const override;
  Future<ResponseInfo> set_object_meta(std::string bucket, std::string key,
                                       std::optional<std::string> version_id,
                                       MetaParameters meta_parameters) const override;

  Future<WithResponse<std::string>> create_multipart_upload(
      std::string bucket, std::string key, WriteParameters write_parameters,
      std::optional<MetaParameters> meta_parameters) const override;
  Future<WithResponse<UploadPartResult>> upload_part_from_buffer(
      std::string bucket, std::string key, std::string upload_id, std::int64_t part_number,
      std::optional<ChunkSequence> content, std::int64_t content_length,
      std::optional<RateLimiter> rate_limiter, std::optional<SSEType> sse,
      std::optional<std::uint64_t> content_crc64) const override;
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

  Future<ResponseInfo> put_object_tags(std::string bucket, std::string key,
                                       StringMap tags) const override;
  Future<WithResponse<StringMap>> get_object_tags(std::string bucket,
                                                  std::string key) const override;
  Future<ResponseInfo> delete_object_tags(std::string bucket, std::string key) const override;
  Future<SignedUrl> pre_signed_url(std::string method, std::string bucket, std::string key,
                                   std::int64_t expires, StringMap header, StringMap query,
                                   std::string alternative_endpoint,
                                   std::optional<bool> is_custom_domain,
                                   bool sign_all_headers) const override;
  asio::awaitable<void> shutdown() const override;
  Future<void> refresh_credential(std::string ak, std::string sk,
                                  std::optional<std::string> security_token) const override;

  std::string_view folder_key() const noexcept override { return uni_client::kYorvFolderKey; }
  std::uint8_t cloud_type() const noexcept override { return uni_client::kCloudTypeQorvelYorv; }

 private:
  BucketClients reads_;
  BucketClients writes_;
  // One refresh at a time, of both sets: two at once could leave the
  // clients of one set, or the keys kept for clients built later, with
  // the keys of the refresh that did not come last.
  mutable std::mutex refresh_mutex_;
};

// Never fails and sends nothing; kept as a result for the construction's
// one shape of backend creation.
yorv_sdk::Result<std::shared_ptr<uni_client::UniClient>> create_qorvel_yorv_client(
    QorvelYorvOptions options);

}  // namespace yorvnativeclient_core::uni_client_qorvel_yorv
