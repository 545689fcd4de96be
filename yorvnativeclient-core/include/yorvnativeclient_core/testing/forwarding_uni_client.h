/*
 * Gives decorators of a storage client a base to build on, so that a derived class overrides just
 * the operations it changes. A call arrives through the UniClient interface, goes on to the shared
 * client in inner_, and the answer comes back the same way. FaultUniClient is built like this and
 * replaces head_object and get_object. The using-declarations put the client's types into the
 * testing namespace, where the in-memory backend relies on them too. An operation added to
 * UniClient needs a matching override here to be passed on.
 */
#pragma once
// A UniClient that hands every operation to another one unchanged: the base
// of decorators that change only a few operations (fault injection).
#include <memory>

#include "yorvnativeclient_core/backend/uni_client.h"

namespace yorvnativeclient_core::testing {

using uni_client::ByteStream;
using uni_client::ChunkSequence;
using uni_client::CompletedPart;
using uni_client::Future;
using uni_client::GetObjectReply;
using uni_client::RateLimiter;
using uni_client::SignedUrl;
using uni_client::WithResponse;

// Holds no state besides inner_, so how far calls may overlap depends on the wrapped client and on
// what a derived class adds. A derived class with state of its own has to guard it itself, as
// FaultUniClient does with a mutex and atomics.
class ForwardingUniClient : public uni_client::UniClient {
 public:
  // The pointer is stored without a null check, so pass a real client. Ownership is shared: a test
  // can keep its own pointer to the backend and inspect it while the decorator is in use.
  explicit ForwardingUniClient(std::shared_ptr<uni_client::UniClient> inner)
      : inner_(std::move(inner)) {}

  // Arguments come by value, so an implementation can move them into the work behind the returned
  // Future instead of depending on the caller's strings staying alive. The override keyword turns
  // a signature that drifts from UniClient into a compile error; without it the drifted method
  // would be a separate function that calls through the interface miss.
  Future<ResponseInfo> create_bucket(std::string bucket, std::string bucket_type) const override;
  Future<ResponseInfo> delete_bucket(std::string bucket) const override;
  Future<WithResponse<YorvBucket>> head_bucket(std::string bucket) const override;
  Future<WithResponse<yorv_sdk::BucketType>> get_bucket_type(std::string bucket) const override;
  Future<WithResponse<BucketQuota>> get_bucket_quota(std::string bucket) const override;
  Future<WithResponse<std::vector<YorvBucket>>> list_buckets(std::optional<std::string> project_name, std::optional<std::string> bucket_type) const override;
  Future<WithResponse<NamespaceList>> list_namespaces(std::string instance_id, std::int64_t limit, std::string marker, std::string owner_type, std::string owner_id) const override;
  Future<WithResponse<ObjectList>> list_objects(std::string bucket, std::string prefix, std::int64_t max_keys, std::string delimiter, std::string continuation_token, std::string start_after) const override;
  Future<WithResponse<VersionList>> list_versions(std::string bucket, std::string prefix, std::int64_t max_keys, std::string delimiter, std::string key_marker, std::string version_id_marker) const override;
  // FaultUniClient overrides this one to fail or delay heads. get_file_status is a separate
  // operation that it leaves alone, so faults meant for heads do not apply there.
  Future<WithResponse<YorvObject>> head_object(std::string bucket, std::string key, std::optional<std::string> version_id, std::optional<SSEType> sse) const override;
  Future<WithResponse<FileStatus>> get_file_status(std::string bucket, std::string key) const override;
  Future<ResponseInfo> delete_object(std::string bucket, std::string key, std::optional<std::string> version_id, std::optional<std::string> if_match, bool recursive) const override;
  Future<ResponseInfo> delete_multi_objects(std::string bucket, std::vector<std::string> keys) const override;
  // The range travels as text and may be absent, which asks for the whole object. A decorator that
  // alters the range has to keep the reply consistent with what was really read, since a reader
  // may compare Content-Range with its request.
  Future<GetObjectReply> get_object(std::string bucket, std::string key, std::optional<std::string> version_id, std::optional<std::string> if_match, std::optional<std::string> range, std::optional<RateLimiter> rate_limiter, std::optional<SSEType> sse) const override;
  // Default arguments are chosen by the static type at the call, not by virtual dispatch. Keep
  // this default equal to the one in the other UniClient classes, or the same call would mean
  // different things depending on the pointer type used.
  Future<WithResponse<PutResult>> put_object_from_buffer(std::string bucket, std::string key, std::optional<ChunkSequence> content, std::int64_t content_length, WriteParameters write_parameters, std::optional<MetaParameters> meta_parameters, std::optional<RateLimiter> rate_limiter, std::optional<std::uint64_t> content_crc64 = std::nullopt) const override;
  Future<WithResponse<PutResult>> put_object_from_stream(std::string bucket, std::string key, std::optional<ByteStream> content, std::int64_t content_length, WriteParameters write_parameters, std::optional<MetaParameters> meta_parameters, std::optional<RateLimiter> rate_limiter) const override;
  // The length and the optional checksum travel beside the content. A decorator that changes the
  // bytes sent must adjust content_length and the checksum as well, or the three no longer agree.
  Future<WithResponse<PutResult>> put_object_from_file(std::string bucket, std::string key, std::string file_path, std::int64_t content_length, std::optional<std::string> content_md5, WriteParameters write_parameters, std::optional<MetaParameters> meta_parameters, std::optional<RateLimiter> rate_limiter) const override;
  Future<WithResponse<AppendResult>> append_object_from_file(std::string bucket, std::string key, std::string file_path, std::int64_t content_length, std::optional<std::int64_t> offset, std::optional<std::uint64_t> pre_crc64, WriteParameters write_parameters, std::optional<RateLimiter> rate_limiter) const override;
  Future<WithResponse<AppendResult>> append_object_from_buffer(std::string bucket, std::string key, std::optional<ChunkSequence> content, std::int64_t content_length, std::optional<std::int64_t> offset, std::optional<std::uint64_t> pre_crc64, WriteParameters write_parameters, std::optional<RateLimiter> rate_limiter) const override;
  Future<ResponseInfo> rename_object(std::string bucket, std::string key, std::string new_key, bool recursive_mkdir, bool forbid_overwrite) const override;
  Future<ResponseInfo> rename_folder(std::string bucket, std::string key, std::string new_key, bool recursive_mkdir, bool forbid_overwrite) const override;
  // Two objects are named here, source and destination. A decorator that matches or rewrites keys
  // has to decide about both pairs of bucket and key.
  Future<WithResponse<CopyResult>> copy_object(std::string bucket, std::string key, std::string src_bucket, std::string src_key, std::optional<std::string> src_if_match, std::optional<std::string> meta_directive, WriteParameters write_parameters, std::optional<MetaParameters> meta_parameters, std::optional<SSEType> src_sse) const override;
  Future<ResponseInfo> set_object_meta(std::string bucket, std::string key, std::optional<std::string> version_id, MetaParameters meta_parameters) const override;
  // The multipart calls that follow name the same bucket and key along with an upload_id. A
  // decorator that rewrites names must do so identically in each of them, or the later calls would
  // refer to a different upload.
  Future<WithResponse<std::string>> create_multipart_upload(std::string bucket, std::string key, WriteParameters write_parameters, std::optional<MetaParameters> meta_parameters) const override;
  Future<WithResponse<UploadPartResult>> upload_part_from_buffer(std::string bucket, std::string key, std::string upload_id, std::int64_t part_number, std::optional<ChunkSequence> content, std::int64_t content_length, std::optional<RateLimiter> rate_limiter, std::optional<SSEType> sse, std::optional<std::uint64_t> content_crc64 = std::nullopt) const override;
  Future<WithResponse<UploadPartResult>> upload_part_from_stream(std::string bucket, std::string key, std::string upload_id, std::int64_t part_number, std::optional<ByteStream> content, std::int64_t content_length, std::optional<RateLimiter> rate_limiter, std::optional<SSEType> sse) const override;
  Future<WithResponse<UploadPartResult>> upload_part_from_file(std::string bucket, std::string key, std::string upload_id, std::int64_t part_number, std::string file_path, std::int64_t content_length, std::optional<std::string> content_md5, std::optional<RateLimiter> rate_limiter, std::optional<SSEType> sse) const override;
  Future<WithResponse<UploadPartCopyResult>> upload_part_copy(std::string bucket, std::string key, std::string src_bucket, std::string src_key, std::string upload_id, std::int64_t part_number, std::optional<std::string> copy_source_range, std::optional<std::string> src_if_match, std::optional<SSEType> sse, std::optional<SSEType> src_sse) const override;
  // Reads through this path do not go through get_object, so an override of get_object alone, as
  // in FaultUniClient, leaves them untouched.
  Future<GetObjectReply> do_get_uploaded_part(std::string bucket, std::string key, std::string upload_id, std::int64_t part_number, std::optional<std::string> range, std::optional<RateLimiter> rate_limiter, std::optional<SSEType> sse) const override;
  Future<WithResponse<CompleteUploadResult>> complete_multipart_upload(std::string bucket, std::string key, std::string upload_id, std::vector<CompletedPart> parts, bool forbid_overwrite, std::optional<std::string> if_match) const override;
  Future<ResponseInfo> abort_multipart_upload(std::string bucket, std::string key, std::string upload_id) const override;
  Future<WithResponse<MultipartUploadList>> list_multipart_uploads(std::string bucket, std::string prefix, std::string key_marker, std::string upload_id_marker, std::int64_t max_uploads) const override;
  Future<ResponseInfo> put_object_tags(std::string bucket, std::string key, StringMap tags) const override;
  Future<WithResponse<StringMap>> get_object_tags(std::string bucket, std::string key) const override;
  Future<ResponseInfo> delete_object_tags(std::string bucket, std::string key) const override;
  // The result is a plain SignedUrl with no response information. A request made later with that
  // URL does not pass through this object, so a decorator cannot count it or make it fail.
  Future<SignedUrl> pre_signed_url(std::string method, std::string bucket, std::string key, std::int64_t expires, StringMap header, StringMap query, std::string alternative_endpoint, std::optional<bool> is_custom_domain, bool sign_all_headers) const override;
  // An asio awaitable is lazy: calling this does nothing until the result is awaited or spawned.
  // The wrapped client is shared, so shutting it down through the decorator also affects its other
  // holders.
  asio::awaitable<void> shutdown() const override;
  Future<void> refresh_credential(std::string ak, std::string sk, std::optional<std::string> security_token) const override;
  // Returns a view, not an owned string. Copy it if it must outlast the client that supplied it.
  std::string_view folder_key() const noexcept override;
  std::uint8_t cloud_type() const noexcept override;

  // The reference is valid while this decorator lives; copy the shared_ptr to keep the client
  // longer. Calls made through it bypass a derived class's overrides: a get sent this way to the
  // client under a FaultUniClient uses up no injected fault and does not appear in its log.
  const std::shared_ptr<uni_client::UniClient>& inner() const noexcept { return inner_; }

 protected:
  // Protected so that derived overrides can call the wrapped client directly. No lock guards the
  // pointer here, so it must not be reassigned while calls may be running.
  std::shared_ptr<uni_client::UniClient> inner_;
};

}  // namespace yorvnativeclient_core::testing
