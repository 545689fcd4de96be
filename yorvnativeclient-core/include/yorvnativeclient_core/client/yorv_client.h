#pragma once
// The core client: the one long-lived object behind every Python client,
// shared by reference count by that client, by every stream it opens and by
// their background tasks.
//
// It is built once (with_cloud_type from a blocking caller, or
// with_runtime_inner on a runtime) and then only read, except through its
// atomic and locked members: the closed flag, the gauge slot, the
// background-task slot and the random-write registry slot. The other parts
// of the core read its members directly.
//
// Its basic operations each forward exactly one backend operation and
// record that one request in the request metrics: the start time is taken
// first, the backend's result comes back unchanged, success or failure.
// They check no argument and never retry. Once the client is closed they
// fail at once with the client error "client is closed" instead of reaching
// a backend that has been shut down, and record nothing. A caller cancelled
// while one runs gets the client error "task was cancelled" (no exception
// leaves them), and an operation abandoned before its request completed
// records nothing.
//
// Blocking forms (named without the async_ prefix) run their operation to
// completion on the client's runtime from a thread outside every runtime;
// on a runtime thread they refuse with a client error instead of
// deadlocking.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/async.h"
#include "platform/sync/async_mutex.h"
#include "platform/runtime/cancellation.h"
#include "platform/runtime/runtime.h"
#include "yorv_sdk/records/enumeration.h"
#include "yorv_sdk/request/error.h"
#include "yorvnativeclient_core/budget/buffer_pool.h"
#include "yorvnativeclient_core/disk/block_cache.h"
#include "yorvnativeclient_core/common/meta_parameters.h"
#include "yorvnativeclient_core/metrics/sink.h"
#include "yorvnativeclient_core/budget/quota_limiter.h"
#include "yorvnativeclient_core/random_write/stream_registry.h"
#include "yorvnativeclient_core/budget/shared_prefetch_context.h"
#include "yorvnativeclient_core/common/sse_type.h"
#include "yorvnativeclient_core/budget/token_acquirer.h"
#include "yorvnativeclient_core/backend/uni_client.h"
#include "yorvnativeclient_core/write/write_parameters.h"
#include "yorvnativeclient_core/client/yorv_client_options.h"
#include "yorvnativeclient_core/common/model.h"
#include "yorvnativeclient_core/common/model_results.h"
#include "yorvnativeclient_core/listing/options.h"

namespace yorvnativeclient_core::list_stream {
class ListStream;
}  // namespace yorvnativeclient_core::list_stream
namespace yorvnativeclient_core::iterator_stream {
class IteratorStream;
}  // namespace yorvnativeclient_core::iterator_stream
namespace yorvnativeclient_core::walk_stream {
class WalkStream;
}  // namespace yorvnativeclient_core::walk_stream

namespace yorvnativeclient_core::write_stream {
class WriteStream;
struct EtagSize;
}  // namespace yorvnativeclient_core::write_stream

namespace yorvnativeclient_core::read_stream {
class ReadStream;
}  // namespace yorvnativeclient_core::read_stream

namespace yorvnativeclient_core::rename_handler {
class RenameHandler;
}  // namespace yorvnativeclient_core::rename_handler

namespace yorvnativeclient_core::yorv_client {

using uni_client::ChunkSequence;
using uni_client::CompletedPart;
using uni_client::Future;
using uni_client::GetObjectReply;
using uni_client::RateLimiter;
using uni_client::WithResponse;

// The message of every operation on a closed client.
inline constexpr std::string_view kClientClosed = "client is closed";
// The time limit of a close that is given none: 365 days.
inline constexpr std::int64_t kDefaultCloseTimeoutSeconds = 31536000;
// Buffer quotas between 1 byte and this are raised to it.
inline constexpr std::int64_t kMinBufferQuota = 10485760;

// The periodic gauge task and the token that stops it.
struct GaugeTask {
  platform::JoinHandle<void> handle;
  platform::CancellationToken token;
};

// One object of a batch get; the etag, size and CRC-64 the caller knows.
struct BatchGetItem {
  std::string bucket;
  std::string key;
  std::optional<std::string> etag;
  std::optional<std::int64_t> size;
  std::optional<std::uint64_t> crc64;
};

// A runtime of `threads` workers and at most as many blocking threads;
// below 1, the machine's available parallelism for both. Fails with the
// client error "build runtime error" carrying the runtime's own error text
// as its cause.
yorv_sdk::Result<std::shared_ptr<platform::Runtime>> build_runtime(std::int64_t threads);

class YorvClient : public std::enable_shared_from_this<YorvClient> {
 public:
  // Construction, from a thread outside every runtime: uses the shared
  // runtime of the options or builds one, then blocks on
  // with_runtime_inner with the default ConstructionSettings (no metrics,
  // unique folders, TLS verified, no custom domain).
  static yorv_sdk::Result<std::shared_ptr<YorvClient>> with_cloud_type(YorvClientOptions options);

  // The construction itself, on `runtime`: checks that the cache and
  // temporary folders do not exist yet (creating neither), refuses option
  // combinations the backend cannot serve, then builds the backend, the
  // budgets, the quotas and the buffer pool, and the gauge task when
  // metrics are enabled. Nothing of a failed attempt survives.
  static asio::awaitable<yorv_sdk::Result<std::shared_ptr<YorvClient>>> with_runtime_inner(
      YorvClientOptions options, std::shared_ptr<platform::Runtime> runtime,
      ConstructionSettings settings);

  // A record with no backend and no runtime, holding `buffer_pool`; the
  // construction fills in the rest. Tests assemble clients over their own
  // backends the same way.
  explicit YorvClient(common::BufferPool buffer_pool);
  ~YorvClient();

  YorvClient(const YorvClient&) = delete;
  YorvClient& operator=(const YorvClient&) = delete;

  bool is_closed() const noexcept { return closed->load(); }

  // Request metrics through the client's sink: the audit line of a
  // success, the outcome counter and the latency. Exactly one of
  // `response_info` and `error` is given.
  asio::awaitable<void> record_by_yorv_error(std::string_view action, std::string_view bucket,
                                             std::int64_t start,
                                             std::optional<std::string_view> key,
                                             const ResponseInfo* response_info,
                                             const yorv_sdk::YorvError* error) const;
  // The same for a transfer of `size` bytes: traffic and a latency by size
  // class instead of the plain latency.
  asio::awaitable<void> record_by_size_and_yorv_error(
      std::string_view action, std::string_view bucket, std::int64_t start,
      std::optional<std::string_view> key, std::int64_t size, bool is_write,
      const ResponseInfo* response_info, const yorv_sdk::YorvError* error) const;

  // Object metadata. Bucket types are recorded as "head_bucket".
  Future<WithResponse<YorvObject>> async_head_object(std::string bucket, std::string key,
                                                     std::optional<std::string> version_id,
                                                     std::optional<SSEType> sse) const;
  Future<ResponseInfo> async_delete_object(std::string bucket, std::string key,
                                           std::optional<std::string> version_id,
                                           std::optional<std::string> if_match,
                                           bool recursive) const;
  Future<WithResponse<yorv_sdk::BucketType>> async_get_bucket_type(std::string bucket) const;
  Future<WithResponse<FileStatus>> async_get_file_status(std::string bucket,
                                                         std::string key) const;

  // One page of a listing; absent texts are sent as not given.
  Future<WithResponse<ObjectList>> async_list_objects_no_stream(
      std::string bucket, std::string prefix, std::int64_t max_keys,
      std::optional<std::string> delimiter, std::optional<std::string> continuation_token,
      std::optional<std::string> start_after) const;
  Future<ResponseInfo> async_delete_multi_objects(std::string bucket,
                                                  std::vector<std::string> keys) const;
  // Server-side renames; the metrics name the current key, never new_key.
  Future<ResponseInfo> async_rename_object_directly(std::string bucket, std::string key,
                                                    std::string new_key, bool recursive_mkdir,
                                                    bool forbid_overwrite) const;
  Future<ResponseInfo> async_rename_folder_directly(std::string bucket, std::string key,
                                                    std::string new_key, bool recursive_mkdir,
                                                    bool forbid_overwrite) const;

  // Object data. Every data operation hands the backend the client's own
  // rate limiter. Uploads are recorded with the byte count the caller
  // gives, never one derived from the content. A read is recorded as soon
  // as the body is handed over, before it is read.
  Future<GetObjectReply> async_get_object_directly(std::string bucket, std::string key,
                                                   std::optional<std::string> version_id,
                                                   std::optional<std::string> if_match,
                                                   std::optional<std::string> range,
                                                   std::optional<SSEType> sse) const;
  // Absent content sends no body at all.
  // `content_crc64`: the content's CRC-64 when the caller already has it,
  // so that the send does not digest the bytes again.
  Future<WithResponse<PutResult>> async_put_object_from_buffer(
      std::string bucket, std::string key, std::optional<ChunkSequence> content,
      std::int64_t content_length, WriteParameters write_parameters,
      std::optional<MetaParameters> meta_parameters,
      std::optional<std::uint64_t> content_crc64 = std::nullopt) const;
  Future<WithResponse<PutResult>> async_put_object_from_file(
      std::string bucket, std::string key, std::string file_path, std::int64_t content_length,
      std::optional<std::string> content_md5, WriteParameters write_parameters,
      std::optional<MetaParameters> meta_parameters) const;
  Future<WithResponse<UploadPartResult>> async_upload_part_from_file(
      std::string bucket, std::string key, std::string upload_id, std::int64_t part_number,
      std::string file_path, std::int64_t part_size, std::optional<std::string> content_md5,
      std::optional<SSEType> sse) const;
  // content_crc64: the content's CRC-64 when the caller already has it.
  Future<WithResponse<UploadPartResult>> async_upload_part_from_buffer(
      std::string bucket, std::string key, std::string upload_id, std::int64_t part_number,
      std::optional<ChunkSequence> content, std::int64_t content_length,
      std::optional<SSEType> sse, std::optional<std::uint64_t> content_crc64 = std::nullopt) const;
  // offset: where the appended bytes start; prior_crc64: the object's
  // CRC-64 before the append.
  Future<WithResponse<AppendResult>> async_append_object_from_file(
      std::string bucket, std::string key, std::string file_path, std::int64_t content_length,
      std::optional<std::int64_t> offset, std::optional<std::uint64_t> prior_crc64,
      WriteParameters write_parameters) const;
  Future<WithResponse<AppendResult>> async_append_object_from_buffer(
      std::string bucket, std::string key, std::optional<ChunkSequence> content,
      std::int64_t content_length, std::optional<std::int64_t> offset,
      std::optional<std::uint64_t> prior_crc64, WriteParameters write_parameters) const;

  // Multipart uploads and server-side copies; bucket and key name the
  // target, and only the target is recorded.
  Future<WithResponse<std::string>> async_create_multipart_upload(
      std::string bucket, std::string key, WriteParameters write_parameters,
      std::optional<MetaParameters> meta_parameters) const;
  // copy_source_range: "bytes=first-last"; absent copies the whole source.
  Future<WithResponse<UploadPartCopyResult>> async_upload_part_copy(
      std::string bucket, std::string key, std::string src_bucket, std::string src_key,
      std::string upload_id, std::int64_t part_number, std::optional<std::string> copy_source_range,
      std::optional<std::string> copy_source_if_match, std::optional<SSEType> sse,
      std::optional<SSEType> src_sse) const;
  Future<WithResponse<CompleteUploadResult>> async_complete_multipart_upload(
      std::string bucket, std::string key, std::string upload_id, std::vector<CompletedPart> parts,
      bool forbid_overwrite, std::optional<std::string> if_match) const;
  Future<ResponseInfo> async_abort_multipart_upload(std::string bucket, std::string key,
                                                    std::string upload_id) const;
  // The abort of an upload that this client's own streams or copy jobs
  // began: sent after close as well, so that closing the client while they
  // run leaves none of their uploads open.
  Future<ResponseInfo> async_abort_own_multipart_upload(std::string bucket, std::string key,
                                                        std::string upload_id) const;
  // Recorded as "copy_object".
  Future<WithResponse<CopyResult>> async_copy_object_directly(
      std::string bucket, std::string key, std::string src_bucket, std::string src_key,
      std::optional<std::string> copy_source_if_match, std::optional<std::string> meta_directive,
      WriteParameters write_parameters, std::optional<MetaParameters> meta_parameters,
      std::optional<SSEType> src_sse) const;

  // Buckets. A listing is recorded with the empty text as bucket.
  Future<WithResponse<YorvBucket>> async_head_bucket(std::string bucket) const;
  Future<WithResponse<std::vector<YorvBucket>>> async_list_buckets(
      std::optional<std::string> project_name, std::optional<std::string> bucket_type) const;
  // bucket_type "hns" asks for a hierarchical bucket, anything else a flat one.
  Future<ResponseInfo> async_create_bucket(std::string bucket, std::string bucket_type) const;
  Future<ResponseInfo> async_delete_bucket(std::string bucket) const;

  // Read streams. Opening sends no request and cannot fail: problems of
  // the object show on the stream's reads and etag/size queries. The part
  // size is read_part_size when above 0, else the client's; with preload
  // the first fetch is started before the stream is returned.
  std::shared_ptr<read_stream::ReadStream> get_object(
      std::string bucket, std::string key, std::optional<std::string> etag,
      std::optional<std::int64_t> size, std::optional<std::uint64_t> crc64, bool preload,
      bool fixed_part_size, bool with_sliding_window, std::optional<std::int64_t> read_part_size,
      std::optional<SSEType> sse);
  asio::awaitable<std::shared_ptr<read_stream::ReadStream>> async_get_object(
      std::string bucket, std::string key, std::optional<std::string> etag,
      std::optional<std::int64_t> size, std::optional<std::uint64_t> crc64, bool preload,
      bool fixed_part_size, bool with_sliding_window, std::optional<std::int64_t> read_part_size,
      std::optional<SSEType> sse, std::optional<std::string> version_id);
  // The same with the block cache to use (null: none) and a CRC-64 switch
  // (absent: the client's enable_crc).
  asio::awaitable<std::shared_ptr<read_stream::ReadStream>> async_get_object_with_read_cache(
      std::string bucket, std::string key, std::optional<std::string> etag,
      std::optional<std::int64_t> size, std::optional<std::uint64_t> crc64, bool preload,
      bool fixed_part_size, bool with_sliding_window, std::optional<std::int64_t> read_part_size,
      std::optional<SSEType> sse, std::optional<std::string> version_id,
      std::shared_ptr<cache::DiskBlockCache> read_cache, std::optional<bool> enable_crc);
  // One read stream per item, in the items' order. With fetch_etag_size,
  // an item missing its size or etag is headed first and takes the
  // object's etag, size and CRC-64; the first failing head fails the whole
  // batch. With a prefetch_concurrency above 0 every stream's first fetch
  // is started, at most that many of them fetching at once.
  asio::awaitable<yorv_sdk::Result<std::vector<std::shared_ptr<read_stream::ReadStream>>>>
  async_batch_get_objects(std::vector<BatchGetItem> objects, std::int64_t prefetch_concurrency,
                          bool fetch_etag_size, bool fixed_part_size, bool with_sliding_window,
                          std::optional<std::int64_t> read_part_size,
                          std::optional<SSEType> sse);
  yorv_sdk::Result<std::vector<std::shared_ptr<read_stream::ReadStream>>> batch_get_objects(
      std::vector<BatchGetItem> objects, std::int64_t prefetch_concurrency, bool fetch_etag_size,
      bool fixed_part_size, bool with_sliding_window, std::optional<std::int64_t> read_part_size,
      std::optional<SSEType> sse);

  // Blocking forms.
  yorv_sdk::Result<WithResponse<YorvBucket>> head_bucket(std::string bucket) const;
  yorv_sdk::Result<WithResponse<std::vector<YorvBucket>>> list_buckets(
      std::optional<std::string> project_name, std::optional<std::string> bucket_type) const;
  yorv_sdk::Result<ResponseInfo> create_bucket(std::string bucket, std::string bucket_type) const;
  yorv_sdk::Result<ResponseInfo> delete_bucket(std::string bucket) const;
  yorv_sdk::Result<WithResponse<YorvObject>> head_object(std::string bucket, std::string key,
                                                         std::optional<SSEType> sse) const;
  yorv_sdk::Result<ResponseInfo> delete_object(std::string bucket, std::string key,
                                               bool recursive) const;
  yorv_sdk::Result<WithResponse<yorv_sdk::BucketType>> get_bucket_type(std::string bucket) const;
  yorv_sdk::Result<WithResponse<PutResult>> put_object_from_buffer(
      std::string bucket, std::string key, std::optional<ChunkSequence> content,
      std::int64_t content_length, WriteParameters write_parameters,
      std::optional<MetaParameters> meta_parameters) const;

  // --- Listings and file-system operations (src/client/listing_entry.cpp,
  // src/fs/). Called on a shared handle of the client.

  // A list stream over bucket and prefix, holding the client and its
  // runtime. Sends nothing (the stream lists on its first next); never
  // fails. An empty delimiter lists flat.
  std::shared_ptr<list_stream::ListStream> list_objects(std::string bucket, std::string prefix,
                                                        std::int64_t max_keys,
                                                        std::string delimiter,
                                                        bool delimiter_recursive,
                                                        std::string continuation_token,
                                                        std::string start_after,
                                                        const list_stream::ListOptions& options);
  // A stream over the objects named in local_files, in list order; its
  // lister starts at once. Never fails: files that cannot be read surface
  // as the stream's error.
  std::shared_ptr<iterator_stream::IteratorStream> list_objects_from_local_files(
      std::vector<std::string> local_files, std::int64_t max_keys,
      const list_stream::ListOptions& options);

  // What a key names, from one file-status request: a file, a folder, or
  // nothing (only with none_if_not_found, for a 404 that is not a missing
  // bucket).
  Future<std::optional<YorvInode>> async_lookup(std::string bucket, std::string key,
                                                bool none_if_not_found) const;
  yorv_sdk::Result<std::optional<YorvInode>> lookup(std::string bucket, std::string key,
                                                    bool none_if_not_found) const;
  // Puts an empty object (replacing one that is there); gives its etag.
  Future<std::string> async_touch(std::string bucket, std::string key,
                                  std::optional<std::string> content_type,
                                  std::optional<MetaParameters> meta,
                                  std::optional<SSEType> sse) const;
  yorv_sdk::Result<std::string> touch(std::string bucket, std::string key,
                                      std::optional<std::string> content_type,
                                      std::optional<MetaParameters> meta) const;
  // Deletes what the key names: nothing, a file, or a folder (recursive or
  // only when empty). The empty key and keys made only of "/" are refused:
  // they would name the whole bucket.
  Future<void> async_delete(std::string bucket, std::string key, bool recursive);
  yorv_sdk::Result<void> delete_(std::string bucket, std::string key, bool recursive);
  // A walk of the tree below prefix; max_depth absent, 0 or negative means
  // no limit. Sends nothing.
  std::shared_ptr<walk_stream::WalkStream> walk(std::string bucket, std::string prefix,
                                                std::int64_t max_keys,
                                                std::optional<std::int64_t> max_depth);
  // Puts the folder's marker (the path ending in "/"); with create_parents
  // on a flat bucket also its parents' markers, outermost first; with
  // check_exists fails (code "-1") when a level exists. Gives the etag of
  // the last marker put.
  Future<std::string> async_mkdir(std::string bucket, std::string folder,
                                  std::optional<std::string> content_type,
                                  std::optional<SSEType> sse, std::optional<MetaParameters> meta,
                                  bool create_parents, bool check_exists) const;
  yorv_sdk::Result<std::string> mkdir(std::string bucket, std::string folder,
                                      std::optional<std::string> content_type,
                                      std::optional<MetaParameters> meta, bool create_parents,
                                      bool check_exists) const;
  // Copies a file (into an existing folder under its base name) or, with
  // recursive, a folder (code "-2" without it).
  Future<void> async_copy(std::string bucket, std::string key, std::string src_key,
                          bool recursive, bool copy_metadata, bool forbid_overwrite,
                          std::optional<std::string> src_bucket,
                          std::optional<std::int64_t> max_depth, bool with_src_parent,
                          std::optional<SSEType> sse, std::optional<SSEType> src_sse);
  yorv_sdk::Result<void> copy(std::string bucket, std::string key, std::string src_key,
                              bool recursive, bool copy_metadata, bool forbid_overwrite,
                              std::optional<std::string> src_bucket,
                              std::optional<std::int64_t> max_depth, bool with_src_parent,
                              std::optional<SSEType> sse, std::optional<SSEType> src_sse);
  // Renames a file (into an existing folder under its base name) or, with
  // recursive, a folder (code "-3" without it).
  Future<void> async_rename(std::string bucket, std::string key, std::string src_key,
                            bool recursive, bool copy_metadata,
                            std::optional<std::string> src_bucket, bool recursive_mkdir,
                            bool forbid_overwrite, std::optional<SSEType> sse,
                            std::optional<SSEType> src_sse);
  yorv_sdk::Result<void> rename(std::string bucket, std::string key, std::string src_key,
                                bool recursive, bool copy_metadata,
                                std::optional<std::string> src_bucket, bool recursive_mkdir,
                                bool forbid_overwrite, std::optional<SSEType> sse,
                                std::optional<SSEType> src_sse);
  // Deletes a folder ("a/b" and "a/b/" alike): only when empty, or with
  // everything below it. The empty folder is the whole bucket and needs
  // recursive. is_hns: the bucket kind when the caller knows it; absent
  // asks the service.
  Future<void> async_delete_folder(std::string bucket, std::string folder, bool recursive);
  Future<void> do_async_delete_folder(std::string bucket, std::string folder, bool recursive,
                                      std::optional<bool> is_hns);
  yorv_sdk::Result<void> delete_folder(std::string bucket, std::string folder, bool recursive);
  // --- End of listings and file-system operations.

  // --- Server-side copies (src/copy/) and renames (src/fs/).
  // Checks the arguments ("src_key is empty", "key is empty", "both bucket
  // and key are same"), then starts the copy job of one object with the
  // client's copy part size, part-copy budgets and CRC-64 switch, and
  // returns it at once: its get_result gives the outcome. src_etag,
  // src_size and src_crc64 are what the caller knows of the source (empty,
  // -1, 0 when unknown). Sends nothing itself.
  Future<std::shared_ptr<rename_handler::RenameHandler>> async_copy_object(
      std::string bucket, std::string key, std::string src_bucket, std::string src_key,
      std::string src_etag, std::int64_t src_size, std::uint64_t src_crc64, bool copy_metadata,
      bool forbid_overwrite, std::optional<SSEType> sse, std::optional<SSEType> src_sse) const;
  // Copies every object below the folder src_key of src_bucket to the same
  // relative key below key of bucket (copy/folder_copy.h); max_depth above
  // 0 walks the source to that depth instead of listing all of it.
  // known_bucket_type: the source bucket's type as the caller knows it.
  Future<void> async_copy_folder(std::string bucket, std::string key, std::string src_bucket,
                                 std::string src_key, std::optional<std::int64_t> max_depth,
                                 std::optional<SSEType> sse, std::optional<SSEType> src_sse,
                                 bool copy_metadata, bool forbid_overwrite);
  Future<void> do_async_copy_folder(std::string bucket, std::string key, std::string src_bucket,
                                    std::string src_key, std::optional<std::int64_t> max_depth,
                                    std::optional<SSEType> sse, std::optional<SSEType> src_sse,
                                    bool copy_metadata, bool forbid_overwrite,
                                    std::optional<yorv_sdk::BucketType> known_bucket_type);
  // Renames a folder: in one hierarchical bucket by the service's own
  // rename, otherwise by a folder copy and then the delete of exactly the
  // source objects that were copied (not atomic: an object written below
  // the source meanwhile stays). Refuses an empty src_folder, the same
  // folder, and a destination inside the source.
  Future<void> async_rename_folder(std::string bucket, std::string folder, std::string src_bucket,
                                   std::string src_folder, std::optional<SSEType> sse,
                                   std::optional<SSEType> src_sse, bool copy_metadata,
                                   bool forbid_overwrite, bool recursive_mkdir);
  // Renames an object: in one bucket the service's rename first (after a
  // server error on a flat bucket, copy and delete); across buckets copy
  // and delete. The source is deleted only after a successful copy.
  Future<void> async_rename_object(std::string bucket, std::string key, std::string src_bucket,
                                   std::string src_key, std::string src_etag,
                                   std::int64_t src_size, std::uint64_t src_crc64,
                                   std::optional<SSEType> sse, std::optional<SSEType> src_sse,
                                   bool copy_metadata, bool forbid_overwrite) const;
  Future<void> do_async_rename_object(std::string bucket, std::string key, std::string src_bucket,
                                      std::string src_key, std::string src_etag,
                                      std::int64_t src_size, std::uint64_t src_crc64,
                                      std::optional<SSEType> sse, std::optional<SSEType> src_sse,
                                      bool copy_metadata, bool forbid_overwrite) const;
  // --- End of copies and renames.

  // --- Write streams (src/client/write_entry.cpp, src/write/).
  // put writes an object from offset 0; append continues the
  // existing object that etag_size describes (refused when absent), with
  // `sse` as the encryption its existing content is read with. The part
  // size is the write parameters' write_part_size when above 0, else the
  // client's. Streams opened here publish no checkpoints.
  asio::awaitable<yorv_sdk::Result<std::unique_ptr<write_stream::WriteStream>>> async_put_object(
      std::string bucket, std::string key, WriteParameters write_parameters,
      std::optional<MetaParameters> meta_parameters);
  asio::awaitable<yorv_sdk::Result<std::unique_ptr<write_stream::WriteStream>>>
  async_append_object(std::string bucket, std::string key, WriteParameters write_parameters,
                      std::optional<write_stream::EtagSize> etag_size,
                      std::optional<SSEType> sse);
  asio::awaitable<yorv_sdk::Result<std::unique_ptr<write_stream::WriteStream>>>
  async_put_object_with_temp_file_folder(std::string bucket, std::string key,
                                         WriteParameters write_parameters,
                                         std::optional<MetaParameters> meta_parameters,
                                         std::optional<write_stream::EtagSize> etag_size,
                                         std::optional<std::string> temp_file_folder,
                                         std::shared_ptr<QuotaLimiter> temp_file_quota,
                                         std::optional<SSEType> sse);
  yorv_sdk::Result<std::unique_ptr<write_stream::WriteStream>> put_object(
      std::string bucket, std::string key, WriteParameters write_parameters,
      std::optional<MetaParameters> meta_parameters);
  yorv_sdk::Result<std::unique_ptr<write_stream::WriteStream>> append_object(
      std::string bucket, std::string key, WriteParameters write_parameters,
      std::optional<write_stream::EtagSize> etag_size, std::optional<SSEType> sse);
  // --- End of write streams.

  // Runs any operation of the client to completion on its runtime, from a
  // thread outside every runtime, and returns its result unchanged.
  template <class T>
  yorv_sdk::Result<T> run_blocking(asio::awaitable<yorv_sdk::Result<T>> operation) const;

  // Starts the close once, as a task of the runtime: it stops the gauge
  // task, then, within `timeout_seconds` (absent or below 1: 365 days),
  // closes the random-write registry, shuts the backend down, waits for the
  // background task and, with clean_folders, removes the cache and
  // temporary folders. Every step runs whatever the others come to; the
  // outcome is logged. Every close, the first and the later ones, waits for
  // that one task and returns its outcome; a caller that stops waiting
  // leaves it running to its end. It fails only when random-write streams
  // were left uncommitted: their commits failed (the error names them), or
  // the time limit came before the registry was closed.
  asio::awaitable<yorv_sdk::Result<void>> async_close(std::optional<std::int64_t> timeout_seconds,
                                                      bool clean_folders);
  // async_close without a time limit, blocking a thread outside every
  // runtime. On a runtime thread it logs the refusal and returns it.
  yorv_sdk::Result<void> close(bool clean_folders);

  // The members, in the order they are released, except the runtime, which
  // goes last. All are set by construction and not changed afterwards,
  // except where a comment says.
  std::shared_ptr<uni_client::UniClient> uni_client;
  std::shared_ptr<metrics::MClient> metrics_client;
  std::shared_ptr<platform::Runtime> runtime;
  std::shared_ptr<cache::DiskBlockCache> disk_cache;  // null: no read cache
  std::shared_ptr<QuotaLimiter> temp_file_quota_limiter;
  // With its unique sub-folder; absent: no temporary files.
  std::optional<std::string> temp_file_folder;
  std::shared_ptr<SharedPrefetchContext> shared_prefetch_context;
  // Client-wide budgets of part uploads and part copies; null: no limit.
  std::shared_ptr<common::TokenAcquirer> shared_upload_part_semaphore;
  std::shared_ptr<common::TokenAcquirer> shared_upload_part_copy_semaphore;
  // Owns the byte quota of write buffers.
  common::BufferPool buffer_pool;
  // One background task of the client; close takes it out and waits for it.
  platform::AsyncMutex background_task_lock;
  std::optional<platform::JoinHandle<void>> background_task;
  // Set by the first close once the random-write streams are committed
  // (their commits still reach the backend), at once when there are none.
  std::shared_ptr<std::atomic<bool>> closed;
  // The task of the first close and the outcome it leaves; later closes
  // join it.
  std::mutex close_lock;
  std::optional<platform::JoinHandle<void>> close_task;
  std::shared_ptr<std::optional<yorv_sdk::Result<void>>> close_outcome;
  std::optional<RateLimiter> rate_limiter;
  // Construction leaves the registry absent; close reads it.
  std::shared_mutex random_write_stream_context_lock;
  std::shared_ptr<random_write_stream::RandomWriteStreamContext> random_write_stream_context;
  // Present only with metrics enabled; close takes it out.
  std::mutex gauge_task_lock;
  std::optional<GaugeTask> gauge_task;

  std::int64_t read_part_size = kDefaultPartSize;
  std::int64_t write_part_size = kDefaultPartSize;
  std::int64_t copy_part_size = kDefaultPartSize;
  std::int64_t max_prefetch_tasks = 3;
  std::int64_t shared_prefetch_tasks = 32;
  std::int64_t max_upload_part_tasks = 3;
  std::int64_t shared_upload_part_tasks = 32;
  std::int64_t max_upload_part_copy_tasks = 3;
  std::int64_t shared_upload_part_copy_tasks = 32;
  // The attempts a request gets after its first: the SDK's retries, and the
  // core's own (a cut body resumed, a request sent again once storage shows
  // that the lost first one did nothing).
  std::int64_t max_retry_count = 3;
  bool enable_crc = true;

 private:
  // The steps of the close; `self` keeps the client alive when every
  // caller stopped waiting.
  static asio::awaitable<void> run_close(
      std::shared_ptr<YorvClient> self, std::optional<std::int64_t> timeout_seconds,
      bool clean_folders, std::shared_ptr<std::optional<yorv_sdk::Result<void>>> outcome);
  // The registry's outcome lands in `registry_outcome` as soon as it is
  // known, so that a close cut short by its time limit can tell.
  asio::awaitable<void> close_body(
      std::shared_ptr<random_write_stream::RandomWriteStreamContext> registry, bool clean_folders,
      std::shared_ptr<std::optional<yorv_sdk::Result<void>>> registry_outcome);
};

// A blocking wait the runtime refused (on one of its own threads, or after
// its shutdown), as the client error callers see.
yorv_sdk::YorvError blocking_refusal(const platform::Error& error);

template <class T>
yorv_sdk::Result<T> YorvClient::run_blocking(asio::awaitable<yorv_sdk::Result<T>> operation) const {
  auto outcome = runtime->block_on(std::move(operation));
  if (!outcome) return std::unexpected(blocking_refusal(outcome.error()));
  return std::move(*outcome);
}

}  // namespace yorvnativeclient_core::yorv_client
