#pragma once
// The one interface through which the core reaches storage, with one
// implementation per storage service. A backend only translates: core
// arguments into its SDK's inputs, its SDK's outputs into core records. It
// adds no checks, retries, logging or metrics, and returns its SDK's errors
// (translated into YorvError) unchanged; its only own errors are refusals of
// what it cannot serve, made before any request.
//
// An implementation is shared by many tasks on many threads: every
// operation is const, and state that changes (credentials, caches) is
// guarded inside it. Operations take their arguments by value and own them
// in their coroutine frame; the caller keeps the implementation alive (it
// holds it by shared_ptr) until the operation completes. Dropping an
// operation before it completes abandons it and releases what it holds.
//
// Texts that "may be empty" treat the empty text as "not given"; optional
// texts are absent when not given and passed on unchanged when present, even
// when empty. A negative content_length means the caller gives no length.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/runtime/async.h"
#include "platform/base/bytes.h"
#include "platform/http/request.h"
#include "yorv_sdk/records/enumeration.h"
#include "yorv_sdk/request/error.h"
#include "yorvnativeclient_core/common/meta_parameters.h"
#include "yorvnativeclient_core/common/sse_type.h"
#include "yorvnativeclient_core/budget/rate_limiter.h"
#include "yorvnativeclient_core/write/write_parameters.h"
#include "yorvnativeclient_core/common/model.h"
#include "yorvnativeclient_core/common/model_results.h"

namespace yorvnativeclient_core::uni_client {

// Which backend a client holds.
inline constexpr std::uint8_t kCloudTypeYorv = 0;
inline constexpr std::uint8_t kCloudTypeDrell = 1;
inline constexpr std::uint8_t kCloudTypeQorvelYorv = 2;

// The object-metadata key that marks an object as a folder.
inline constexpr std::string_view kYorvFolderKey = "x-yorv-directory";
inline constexpr std::string_view kDrellFolderKey = "x-drell-is-folder";

// The backend words of refusal messages.
inline constexpr std::string_view kYorvBackend = "yorv";
inline constexpr std::string_view kQorvelYorvBackend = "qorvel_yorv";
inline constexpr std::string_view kDrellBackend = "drell";

// Body of an upload held in memory: shared buffers, sent in order without
// copying.
using ChunkSequence = std::vector<platform::Bytes>;
// Body streamed from or to the caller: chunks or an I/O error, one pass.
using ByteStream = std::shared_ptr<platform::http::BodySource>;

template <class T>
using WithResponse = std::pair<T, ResponseInfo>;

template <class T>
using Future = asio::awaitable<yorv_sdk::Result<T>>;

// The answer of a get: the body still to be read, its metadata and the
// response it came with. Dropping the metadata does not end the body.
struct GetObjectReply {
  ByteStream body;
  GetResult result;
  ResponseInfo response;
};

// One part of a multipart completion.
struct CompletedPart {
  std::int64_t part_number = 0;
  std::string etag;

  friend bool operator==(const CompletedPart&, const CompletedPart&) = default;
};

// A signed URL and the headers that were signed with it.
using SignedUrl = std::pair<std::string, StringMap>;

class UniClient {
 public:
  virtual ~UniClient() = default;

  // bucket_type "hns" asks for a hierarchical bucket.
  virtual Future<ResponseInfo> create_bucket(std::string bucket, std::string bucket_type) const = 0;
  virtual Future<ResponseInfo> delete_bucket(std::string bucket) const = 0;
  virtual Future<WithResponse<YorvBucket>> head_bucket(std::string bucket) const = 0;
  virtual Future<WithResponse<yorv_sdk::BucketType>> get_bucket_type(std::string bucket) const = 0;
  virtual Future<WithResponse<BucketQuota>> get_bucket_quota(std::string bucket) const = 0;
  // bucket_type filters by "fns" or "hns".
  virtual Future<WithResponse<std::vector<YorvBucket>>> list_buckets(
      std::optional<std::string> project_name, std::optional<std::string> bucket_type) const = 0;
  virtual Future<WithResponse<NamespaceList>> list_namespaces(std::string instance_id,
                                                              std::int64_t limit,
                                                              std::string marker,
                                                              std::string owner_type,
                                                              std::string owner_id) const = 0;
  virtual Future<WithResponse<ObjectList>> list_objects(std::string bucket, std::string prefix,
                                                        std::int64_t max_keys,
                                                        std::string delimiter,
                                                        std::string continuation_token,
                                                        std::string start_after) const = 0;
  virtual Future<WithResponse<VersionList>> list_versions(std::string bucket, std::string prefix,
                                                          std::int64_t max_keys,
                                                          std::string delimiter,
                                                          std::string key_marker,
                                                          std::string version_id_marker) const = 0;
  virtual Future<WithResponse<YorvObject>> head_object(std::string bucket, std::string key,
                                                       std::optional<std::string> version_id,
                                                       std::optional<SSEType> sse) const = 0;
  virtual Future<WithResponse<FileStatus>> get_file_status(std::string bucket,
                                                           std::string key) const = 0;
  // recursive asks for a folder delete with its contents where supported.
  virtual Future<ResponseInfo> delete_object(std::string bucket, std::string key,
                                             std::optional<std::string> version_id,
                                             std::optional<std::string> if_match,
                                             bool recursive) const = 0;
  virtual Future<ResponseInfo> delete_multi_objects(std::string bucket,
                                                    std::vector<std::string> keys) const = 0;
  // range in the "bytes=" form.
  virtual Future<GetObjectReply> get_object(std::string bucket, std::string key,
                                            std::optional<std::string> version_id,
                                            std::optional<std::string> if_match,
                                            std::optional<std::string> range,
                                            std::optional<RateLimiter> rate_limiter,
                                            std::optional<SSEType> sse) const = 0;
  // `content_crc64`: the content's CRC-64 when the caller already has it
  // (the body is then not digested again).
  virtual Future<WithResponse<PutResult>> put_object_from_buffer(
      std::string bucket, std::string key, std::optional<ChunkSequence> content,
      std::int64_t content_length, WriteParameters write_parameters,
      std::optional<MetaParameters> meta_parameters, std::optional<RateLimiter> rate_limiter,
      std::optional<std::uint64_t> content_crc64 = std::nullopt) const = 0;
  virtual Future<WithResponse<PutResult>> put_object_from_stream(
      std::string bucket, std::string key, std::optional<ByteStream> content,
      std::int64_t content_length, WriteParameters write_parameters,
      std::optional<MetaParameters> meta_parameters,
      std::optional<RateLimiter> rate_limiter) const = 0;
  virtual Future<WithResponse<PutResult>> put_object_from_file(
      std::string bucket, std::string key, std::string file_path, std::int64_t content_length,
      std::optional<std::string> content_md5, WriteParameters write_parameters,
      std::optional<MetaParameters> meta_parameters,
      std::optional<RateLimiter> rate_limiter) const = 0;
  // offset: the append position, left unset when absent. pre_crc64: the
  // CRC-64 of the object before this append.
  virtual Future<WithResponse<AppendResult>> append_object_from_file(
      std::string bucket, std::string key, std::string file_path, std::int64_t content_length,
      std::optional<std::int64_t> offset, std::optional<std::uint64_t> pre_crc64,
      WriteParameters write_parameters, std::optional<RateLimiter> rate_limiter) const = 0;
  virtual Future<WithResponse<AppendResult>> append_object_from_buffer(
      std::string bucket, std::string key, std::optional<ChunkSequence> content,
      std::int64_t content_length, std::optional<std::int64_t> offset,
      std::optional<std::uint64_t> pre_crc64, WriteParameters write_parameters,
      std::optional<RateLimiter> rate_limiter) const = 0;
  // recursive_mkdir lets the service create the target's missing parents;
  // forbid_overwrite fails instead of replacing an existing target.
  virtual Future<ResponseInfo> rename_object(std::string bucket, std::string key,
                                             std::string new_key, bool recursive_mkdir,
                                             bool forbid_overwrite) const = 0;
  virtual Future<ResponseInfo> rename_folder(std::string bucket, std::string key,
                                             std::string new_key, bool recursive_mkdir,
                                             bool forbid_overwrite) const = 0;
  // src_if_match: the source must still have this etag. meta_directive:
  // "COPY", "REPLACE" or "REPLACE_NEW".
  virtual Future<WithResponse<CopyResult>> copy_object(
      std::string bucket, std::string key, std::string src_bucket, std::string src_key,
      std::optional<std::string> src_if_match, std::optional<std::string> meta_directive,
      WriteParameters write_parameters, std::optional<MetaParameters> meta_parameters,
      std::optional<SSEType> src_sse) const = 0;
  virtual Future<ResponseInfo> set_object_meta(std::string bucket, std::string key,
                                               std::optional<std::string> version_id,
                                               MetaParameters meta_parameters) const = 0;
  // The upload id.
  virtual Future<WithResponse<std::string>> create_multipart_upload(
      std::string bucket, std::string key, WriteParameters write_parameters,
      std::optional<MetaParameters> meta_parameters) const = 0;
  // content_crc64: the CRC-64 of the content when the caller took it while
  // staging the bytes; a backend that checks CRC-64s may check the
  // service's against it rather than digest the content again.
  virtual Future<WithResponse<UploadPartResult>> upload_part_from_buffer(
      std::string bucket, std::string key, std::string upload_id, std::int64_t part_number,
      std::optional<ChunkSequence> content, std::int64_t content_length,
      std::optional<RateLimiter> rate_limiter, std::optional<SSEType> sse,
      std::optional<std::uint64_t> content_crc64 = std::nullopt) const = 0;
  virtual Future<WithResponse<UploadPartResult>> upload_part_from_stream(
      std::string bucket, std::string key, std::string upload_id, std::int64_t part_number,
      std::optional<ByteStream> content, std::int64_t content_length,
      std::optional<RateLimiter> rate_limiter, std::optional<SSEType> sse) const = 0;
  virtual Future<WithResponse<UploadPartResult>> upload_part_from_file(
      std::string bucket, std::string key, std::string upload_id, std::int64_t part_number,
      std::string file_path, std::int64_t content_length, std::optional<std::string> content_md5,
      std::optional<RateLimiter> rate_limiter, std::optional<SSEType> sse) const = 0;
  // copy_source_range: "bytes=start-end". sse applies to the target part,
  // src_sse to the source.
  virtual Future<WithResponse<UploadPartCopyResult>> upload_part_copy(
      std::string bucket, std::string key, std::string src_bucket, std::string src_key,
      std::string upload_id, std::int64_t part_number, std::optional<std::string> copy_source_range,
      std::optional<std::string> src_if_match, std::optional<SSEType> sse,
      std::optional<SSEType> src_sse) const = 0;

  // The same for every backend: refuses an empty upload id ("get_uploaded_part::upload_id
  // is empty"), then a part number below 1 ("get_uploaded_part::part_number is less
  // than 0"), before any request; otherwise do_get_uploaded_part.
  Future<GetObjectReply> get_uploaded_part(std::string bucket, std::string key,
                                           std::string upload_id, std::int64_t part_number,
                                           std::optional<std::string> range,
                                           std::optional<RateLimiter> rate_limiter,
                                           std::optional<SSEType> sse) const;
  // The backend's own read of one uploaded part.
  virtual Future<GetObjectReply> do_get_uploaded_part(std::string bucket, std::string key,
                                                      std::string upload_id,
                                                      std::int64_t part_number,
                                                      std::optional<std::string> range,
                                                      std::optional<RateLimiter> rate_limiter,
                                                      std::optional<SSEType> sse) const = 0;

  virtual Future<WithResponse<CompleteUploadResult>> complete_multipart_upload(
      std::string bucket, std::string key, std::string upload_id, std::vector<CompletedPart> parts,
      bool forbid_overwrite, std::optional<std::string> if_match) const = 0;
  virtual Future<ResponseInfo> abort_multipart_upload(std::string bucket, std::string key,
                                                      std::string upload_id) const = 0;
  virtual Future<WithResponse<MultipartUploadList>> list_multipart_uploads(
      std::string bucket, std::string prefix, std::string key_marker, std::string upload_id_marker,
      std::int64_t max_uploads) const = 0;
  virtual Future<ResponseInfo> put_object_tags(std::string bucket, std::string key,
                                               StringMap tags) const = 0;
  virtual Future<WithResponse<StringMap>> get_object_tags(std::string bucket,
                                                          std::string key) const = 0;
  virtual Future<ResponseInfo> delete_object_tags(std::string bucket, std::string key) const = 0;
  // Sends no request. is_custom_domain, when present, overrides the
  // client's setting for this URL; sign_all_headers signs every header of
  // `header` instead of only "host", "content-type" and "x-yorv-*".
  virtual Future<SignedUrl> pre_signed_url(std::string method, std::string bucket, std::string key,
                                           std::int64_t expires, StringMap header, StringMap query,
                                           std::string alternative_endpoint,
                                           std::optional<bool> is_custom_domain,
                                           bool sign_all_headers) const = 0;
  // Stops the backend's SDK clients; cannot fail.
  virtual asio::awaitable<void> shutdown() const = 0;
  virtual Future<void> refresh_credential(std::string ak, std::string sk,
                                          std::optional<std::string> security_token) const = 0;

  virtual std::string_view folder_key() const noexcept = 0;
  virtual std::uint8_t cloud_type() const noexcept = 0;
};

// "{operation} not supported for {backend} client"
yorv_sdk::YorvError unsupported_operation(std::string_view operation, std::string_view backend);
// "{operation}::{a|b|...} is not supported for {backend} client"
yorv_sdk::YorvError unsupported_arguments(std::string_view operation,
                                          std::initializer_list<std::string_view> arguments,
                                          std::string_view backend);

}  // namespace yorvnativeclient_core::uni_client
