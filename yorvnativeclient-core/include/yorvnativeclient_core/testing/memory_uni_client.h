/*
 * Keeps whole objects in a locked map and answers storage calls from it, so that stream code can
 * run against a UniClient with no service behind it. Data enters through put or the client's put
 * operation, and is looked up by bucket and key for stat, heads and gets. The lookup hands back a
 * copy of the entry, so answering does not depend on the map staying unchanged. Operations outside
 * this small set end in an error value made by one shared helper. A test can wrap an instance in
 * FaultUniClient to add failures on top.
 */
#pragma once
// A storage backend held in memory, for tests and benchmarks of the streams
// without a network: objects put, headed, read by range and deleted the way
// the service answers (206 with Content-Range, the whole object's CRC-64 on
// every get, If-Match, 404 and 416). Every other operation is refused.
//
// A get's body is handed out as slices of the stored bytes, `piece_size`
// bytes at a time, without copying. Thread-safe.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/base/bytes.h"
#include "yorvnativeclient_core/testing/forwarding_uni_client.h"

namespace yorvnativeclient_core::testing {

// Derives from UniClient directly and wraps no other client; the forwarding header is included for
// the type names it brings into this namespace. The interface's operations are const, so the state
// they change is declared mutable.
class MemoryUniClient final : public uni_client::UniClient {
 public:
  // 512 KiB. A body of 1300000 bytes then arrives as two pieces of 524288 bytes and a last one of
  // 251424.
  static constexpr std::size_t kDefaultPieceSize = 524288;

  // The size is stored as given, so pass at least 1. A small value is useful for making a reader
  // cope with many piece boundaries: with 4, a body of 10 bytes comes as 4, 4 and 2.
  explicit MemoryUniClient(std::size_t piece_size = kDefaultPieceSize) : piece_size_(piece_size) {}

  // Stores (or replaces, with a new etag) an object; returns its etag.
  std::string put(const std::string& bucket, const std::string& key, platform::Bytes data) const;
  // Works at once, with no Future to await, and reports its outcome as a bool instead of a service
  // error. This lets a test take an object away between two reads of a stream.
  bool remove(const std::string& bucket, const std::string& key) const;
  // The stored object's etag, size and CRC-64.
  std::optional<YorvObject> stat(const std::string& bucket, const std::string& key) const;
  // Reads an atomic, so it takes no lock. There is no reset: to measure one step, subtract the
  // count before it from the count after, for example 8 - 5 = 3 gets. A FaultUniClient in front
  // keeps a separate count of its own.
  std::uint64_t gets() const noexcept { return gets_.load(); }
  // Loaded separately from gets(), so while calls are running the two numbers may belong to
  // slightly different moments.
  std::uint64_t heads() const noexcept { return heads_.load(); }

  // The class has no record of buckets: a bucket's name exists just as the first half of an
  // object's map key.
  Future<ResponseInfo> create_bucket(std::string bucket, std::string bucket_type) const override;
  Future<ResponseInfo> delete_bucket(std::string bucket) const override;
  Future<WithResponse<YorvBucket>> head_bucket(std::string bucket) const override;
  Future<WithResponse<yorv_sdk::BucketType>> get_bucket_type(std::string bucket) const override;
  Future<WithResponse<BucketQuota>> get_bucket_quota(std::string bucket) const override;
  Future<WithResponse<std::vector<YorvBucket>>> list_buckets(std::optional<std::string> project_name, std::optional<std::string> bucket_type) const override;
  Future<WithResponse<NamespaceList>> list_namespaces(std::string instance_id, std::int64_t limit, std::string marker, std::string owner_type, std::string owner_id) const override;
  // Listing is among the refused operations, so a test that wants to know whether an object exists
  // asks stat for that key.
  Future<WithResponse<ObjectList>> list_objects(std::string bucket, std::string prefix, std::int64_t max_keys, std::string delimiter, std::string continuation_token, std::string start_after) const override;
  Future<WithResponse<VersionList>> list_versions(std::string bucket, std::string prefix, std::int64_t max_keys, std::string delimiter, std::string key_marker, std::string version_id_marker) const override;
  // One entry is kept per bucket and key, with no version history or encryption state, so there is
  // no older version that version_id could select.
  Future<WithResponse<YorvObject>> head_object(std::string bucket, std::string key, std::optional<std::string> version_id, std::optional<SSEType> sse) const override;
  Future<WithResponse<FileStatus>> get_file_status(std::string bucket, std::string key) const override;
  // Objects lie flat in the map under their full keys. There is no folder tree for recursive to
  // walk.
  Future<ResponseInfo> delete_object(std::string bucket, std::string key, std::optional<std::string> version_id, std::optional<std::string> if_match, bool recursive) const override;
  Future<ResponseInfo> delete_multi_objects(std::string bucket, std::vector<std::string> keys) const override;
  // For an object of 10 bytes, the range bytes=2-5 gives a 206 with four bytes and Content-Range
  // bytes 2-5/10, while a range starting at 10 lies past the end and gives a 416. The CRC-64 told
  // with the answer covers all 10 bytes, so a reader of a part cannot check its four bytes against
  // it alone.
  Future<GetObjectReply> get_object(std::string bucket, std::string key, std::optional<std::string> version_id, std::optional<std::string> if_match, std::optional<std::string> range, std::optional<RateLimiter> rate_limiter, std::optional<SSEType> sse) const override;
  // The default for content_crc64 has to stay the same as in ForwardingUniClient, because it is
  // picked by the static type at the call.
  Future<WithResponse<PutResult>> put_object_from_buffer(std::string bucket, std::string key, std::optional<ChunkSequence> content, std::int64_t content_length, WriteParameters write_parameters, std::optional<MetaParameters> meta_parameters, std::optional<RateLimiter> rate_limiter, std::optional<std::uint64_t> content_crc64 = std::nullopt) const override;
  Future<WithResponse<PutResult>> put_object_from_stream(std::string bucket, std::string key, std::optional<ByteStream> content, std::int64_t content_length, WriteParameters write_parameters, std::optional<MetaParameters> meta_parameters, std::optional<RateLimiter> rate_limiter) const override;
  Future<WithResponse<PutResult>> put_object_from_file(std::string bucket, std::string key, std::string file_path, std::int64_t content_length, std::optional<std::string> content_md5, WriteParameters write_parameters, std::optional<MetaParameters> meta_parameters, std::optional<RateLimiter> rate_limiter) const override;
  // Appends and the multipart calls below are outside the supported set, so an upload pipeline
  // that depends on them cannot complete against this backend.
  Future<WithResponse<AppendResult>> append_object_from_file(std::string bucket, std::string key, std::string file_path, std::int64_t content_length, std::optional<std::int64_t> offset, std::optional<std::uint64_t> pre_crc64, WriteParameters write_parameters, std::optional<RateLimiter> rate_limiter) const override;
  Future<WithResponse<AppendResult>> append_object_from_buffer(std::string bucket, std::string key, std::optional<ChunkSequence> content, std::int64_t content_length, std::optional<std::int64_t> offset, std::optional<std::uint64_t> pre_crc64, WriteParameters write_parameters, std::optional<RateLimiter> rate_limiter) const override;
  Future<ResponseInfo> rename_object(std::string bucket, std::string key, std::string new_key, bool recursive_mkdir, bool forbid_overwrite) const override;
  Future<ResponseInfo> rename_folder(std::string bucket, std::string key, std::string new_key, bool recursive_mkdir, bool forbid_overwrite) const override;
  Future<WithResponse<CopyResult>> copy_object(std::string bucket, std::string key, std::string src_bucket, std::string src_key, std::optional<std::string> src_if_match, std::optional<std::string> meta_directive, WriteParameters write_parameters, std::optional<MetaParameters> meta_parameters, std::optional<SSEType> src_sse) const override;
  Future<ResponseInfo> set_object_meta(std::string bucket, std::string key, std::optional<std::string> version_id, MetaParameters meta_parameters) const override;
  Future<WithResponse<std::string>> create_multipart_upload(std::string bucket, std::string key, WriteParameters write_parameters, std::optional<MetaParameters> meta_parameters) const override;
  Future<WithResponse<UploadPartResult>> upload_part_from_buffer(std::string bucket, std::string key, std::string upload_id, std::int64_t part_number, std::optional<ChunkSequence> content, std::int64_t content_length, std::optional<RateLimiter> rate_limiter, std::optional<SSEType> sse, std::optional<std::uint64_t> content_crc64 = std::nullopt) const override;
  Future<WithResponse<UploadPartResult>> upload_part_from_stream(std::string bucket, std::string key, std::string upload_id, std::int64_t part_number, std::optional<ByteStream> content, std::int64_t content_length, std::optional<RateLimiter> rate_limiter, std::optional<SSEType> sse) const override;
  Future<WithResponse<UploadPartResult>> upload_part_from_file(std::string bucket, std::string key, std::string upload_id, std::int64_t part_number, std::string file_path, std::int64_t content_length, std::optional<std::string> content_md5, std::optional<RateLimiter> rate_limiter, std::optional<SSEType> sse) const override;
  Future<WithResponse<UploadPartCopyResult>> upload_part_copy(std::string bucket, std::string key, std::string src_bucket, std::string src_key, std::string upload_id, std::int64_t part_number, std::optional<std::string> copy_source_range, std::optional<std::string> src_if_match, std::optional<SSEType> sse, std::optional<SSEType> src_sse) const override;
  Future<GetObjectReply> do_get_uploaded_part(std::string bucket, std::string key, std::string upload_id, std::int64_t part_number, std::optional<std::string> range, std::optional<RateLimiter> rate_limiter, std::optional<SSEType> sse) const override;
  Future<WithResponse<CompleteUploadResult>> complete_multipart_upload(std::string bucket, std::string key, std::string upload_id, std::vector<CompletedPart> parts, bool forbid_overwrite, std::optional<std::string> if_match) const override;
  Future<ResponseInfo> abort_multipart_upload(std::string bucket, std::string key, std::string upload_id) const override;
  Future<WithResponse<MultipartUploadList>> list_multipart_uploads(std::string bucket, std::string prefix, std::string key_marker, std::string upload_id_marker, std::int64_t max_uploads) const override;
  Future<ResponseInfo> put_object_tags(std::string bucket, std::string key, StringMap tags) const override;
  Future<WithResponse<StringMap>> get_object_tags(std::string bucket, std::string key) const override;
  Future<ResponseInfo> delete_object_tags(std::string bucket, std::string key) const override;
  Future<SignedUrl> pre_signed_url(std::string method, std::string bucket, std::string key, std::int64_t expires, StringMap header, StringMap query, std::string alternative_endpoint, std::optional<bool> is_custom_domain, bool sign_all_headers) const override;
  asio::awaitable<void> shutdown() const override;
  Future<void> refresh_credential(std::string ak, std::string sk, std::optional<std::string> security_token) const override;
  // The view must refer to storage that outlives the call, so an implementation cannot return one
  // of a local string.
  std::string_view folder_key() const noexcept override;
  std::uint8_t cloud_type() const noexcept override;

 private:
  // One object's content and the facts told about it. The three fields describe the same bytes and
  // must be replaced together, or a get would report an etag or checksum of other content.
  struct Stored {
    platform::Bytes data;
    // Changes with each put, even of equal bytes, so a reader that sends the old etag as If-Match
    // notices the replacement.
    std::string etag;
    // Taken over the whole of data, whatever range a get asks for. Kept here, it need not be
    // worked out again for each get.
    std::uint64_t crc64 = 0;
  };
  // Returns a copy, empty when there is no such object. The caller holds no reference into
  // objects_, so a put or remove by another thread cannot invalidate what it is working with.
  std::optional<Stored> find(const std::string& bucket, const std::string& key) const;
  // Makes the error for a refused operation from the operation's name. It is static, so it touches
  // no stored object and needs no lock.
  static yorv_sdk::YorvError unsupported(std::string_view operation);

  std::size_t piece_size_;
  // Guards objects_ and version_. A std::mutex is not recursive, so a method that holds it must
  // not call another one that locks it.
  mutable std::mutex mutex_;
  // Keyed by the pair and not by a joined string: bucket a with key b/c and bucket a/b with key c
  // stay two objects, where joining with a slash would make both a/b/c.
  mutable std::map<std::pair<std::string, std::string>, Stored> objects_;
  // A plain integer, unlike the two counters below, so it may be read or changed only with mutex_
  // held.
  mutable std::uint64_t version_ = 0;
  // Atomic so that gets() can read it from a test's thread while other threads are making
  // requests.
  mutable std::atomic<std::uint64_t> gets_{0};
  mutable std::atomic<std::uint64_t> heads_{0};
};

}  // namespace yorvnativeclient_core::testing
