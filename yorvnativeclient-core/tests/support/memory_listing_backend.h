/*
 * Simulates the object service with sorted maps from keys to object descriptions; sizes, etags and
 * CRC-64 values stand for the content, whose bytes are not kept. A served operation first records
 * itself and takes its call number, may wait in a gate, then locks the state, looks for a scripted
 * failure and answers from the maps. Helpers whose names end in _locked expect the caller to hold
 * the mutex, while the recording and gate helpers take it themselves and so must run before it is
 * locked. Listing has its own counter, gate and failure table, apart from those shared by the
 * other operations.
 */
#pragma once
// An in-memory backend that lists, stats, puts, deletes, copies (whole, or
// by multipart part copies) and renames objects and folders like the
// service (flat and hierarchical buckets), for tests of the listing
// streams, the file-system operations and the copy engine without a
// network. Every other operation refuses.
//
// Hooks let a test shape what the listing does: change a page before it is
// answered, fail or throw at a given list call, hold list calls at a gate,
// and see each list call as it happens. Any operation can be failed always,
// at its n-th call or for one key, and held at a gate until released.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/sync/notify.h"
#include "yorv_sdk/request/error.h"
#include "yorvnativeclient_core/backend/uni_client.h"
#include "yorvnativeclient_core/common/error.h"

namespace yorvnativeclient_core::testing {

// One call as the backend saw it: the operation and its main arguments.
struct BackendCall {
  // Mostly the method's name, but put_object_from_buffer is recorded as "put_object"; scripted
  // failures and holds match on this same text.
  std::string operation;
  std::string bucket;
  // For delete_multi_objects this is the number of keys as text, and the keys themselves are in
  // extra.
  std::string key;    // the key, or the prefix of a listing
  std::string extra;  // a listing's "delimiter|token|start_after", a rename's new key, ...
};

// The ec decides the code: the bucket's ec gives NoSuchBucket and any other value gives NoSuchKey,
// both with status 404.
inline yorv_sdk::YorvError not_found(std::string_view ec) {
  yorv_sdk::YorvServerError error;
  error.message = "not found";
  error.code = ec == "0006-00000001" ? "NoSuchBucket" : "NoSuchKey";
  error.status_code = 404;
  error.ec = std::string(ec);
  error.request_id = "req-404";
  return yorv_sdk::YorvError(std::move(error));
}

// The request id follows from the status, so a scripted 412 carries "req-412" and a test can
// recognise it in an error it gets back.
inline yorv_sdk::YorvError scripted_server_error(std::int64_t status, std::string code) {
  yorv_sdk::YorvServerError error;
  error.message = "scripted";
  error.code = std::move(code);
  error.status_code = status;
  error.request_id = "req-" + std::to_string(status);
  return yorv_sdk::YorvError(std::move(error));
}

// The operations are const because the interface declares them so, hence the mutable state below.
// The public hooks and plain optional fields are read by running calls without a lock, so set them
// before the calls that use them start.
class MemoryListingBackend final : public uni_client::UniClient {
 public:
  using S = std::string;
  using OS = std::optional<std::string>;
  using OL = std::optional<uni_client::RateLimiter>;
  using OSse = std::optional<SSEType>;
  using OMeta = std::optional<MetaParameters>;
  using OChunks = std::optional<uni_client::ChunkSequence>;
  template <class T>
  using Future = uni_client::Future<T>;
  template <class T>
  using WithResponse = uni_client::WithResponse<T>;

  // The ec values by which a missing key and a missing bucket differ; not_found() turns them into
  // errors.
  static constexpr std::string_view kNoSuchKeyEc = "0017-00000003";
  static constexpr std::string_view kNoSuchBucketEc = "0006-00000001";

  // Pages of at most this many entries, whatever max_keys asks.
  std::int64_t page_limit = 1000;
  // Called with the 1-based number of each list call before it is answered.
  std::function<void(int)> on_list_call;
  // Called with the 1-based number and the page about to be answered.
  std::function<void(int, ObjectList&)> on_list_page;

  // On a bucket that exists this changes the flag and keeps the objects; folder entries for keys
  // stored earlier are not added afterwards.
  void add_bucket(const std::string& bucket, bool hierarchical = false) {
    std::lock_guard lock(mutex_);
    buckets_[bucket].hierarchical = hierarchical;
  }
  // Stores an object (creating the bucket); a hierarchical bucket gets the
  // folders above it.
  void put(const std::string& bucket, const std::string& key, std::int64_t size = 0) {
    // Goes straight to the maps, so the call is not recorded and no scripted failure or hold
    // applies to it.
    std::lock_guard lock(mutex_);
    store_locked(bucket, key, size);
  }
  // Erases this one key without recording a call; folder entries above it stay.
  void remove(const std::string& bucket, const std::string& key) {
    std::lock_guard lock(mutex_);
    buckets_[bucket].objects.erase(key);
  }
  bool has(const std::string& bucket, const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto found = buckets_.find(bucket);
    return found != buckets_.end() && found->second.objects.contains(key);
  }
  // Gives the keys in byte order, including the folder entries a hierarchical bucket holds, such
  // as "a/" for a stored "a/b". An unknown bucket gives an empty list.
  std::vector<std::string> keys(const std::string& bucket) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    auto found = buckets_.find(bucket);
    if (found == buckets_.end()) return out;
    for (const auto& [key, entry] : found->second.objects) out.push_back(key);
    return out;
  }
  // Returns a copy made under the lock. A missing bucket or key makes at() throw
  // std::out_of_range, so the object must exist.
  YorvObject object(const std::string& bucket, const std::string& key) const {
    std::lock_guard lock(mutex_);
    return buckets_.at(bucket).objects.at(key);
  }

  // The list call numbered `call` (1-based) fails with `error`.
  void fail_list_at(int call, yorv_sdk::YorvError error) {
    // A later error for the same call number replaces the earlier one. List numbers do not repeat,
    // so each entry strikes at most once.
    std::lock_guard lock(mutex_);
    list_failures_.insert_or_assign(call, std::move(error));
  }
  // The list call numbered `call` throws: its task dies with it.
  void throw_list_at(int call) { throw_at_ = call; }
  // Every operation named fails with `error`.
  void fail(std::string operation, yorv_sdk::YorvError error) {
    std::lock_guard lock(mutex_);
    failures_.insert_or_assign(std::move(operation), std::move(error));
  }
  // The call numbered `call` (1-based, counted per operation) of
  // `operation` fails with `error`.
  void fail_call(std::string operation, int call, yorv_sdk::YorvError error) {
    // The count runs from the first call of the operation in the life of this backend;
    // clear_calls() does not restart it.
    std::lock_guard lock(mutex_);
    call_failures_.insert_or_assign({std::move(operation), call}, std::move(error));
  }
  // Calls of `operation` whose key (the target key; a copy's destination)
  // is `key` fail with `error`.
  void fail_key(std::string operation, std::string key, yorv_sdk::YorvError error) {
    std::lock_guard lock(mutex_);
    key_failures_.insert_or_assign({std::move(operation), std::move(key)}, std::move(error));
  }
  // Forgets the failures set by fail, fail_call and fail_key. Those set for list calls, and the
  // operations told to hold or throw, stay as they are.
  void clear_failures() {
    std::lock_guard lock(mutex_);
    failures_.clear();
    call_failures_.clear();
    key_failures_.clear();
  }
  // Calls of `operation` wait before they are answered until
  // release_operation(operation); waiting(operation) counts them.
  void hold_operation(std::string operation) {
    std::lock_guard lock(mutex_);
    held_operations_.insert(std::move(operation));
  }
  void release_operation(const std::string& operation) {
    {
      // The name is erased before the waiters are notified, so a woken call finds its operation
      // released. The lock is dropped first because each woken call takes the same mutex.
      std::lock_guard lock(mutex_);
      held_operations_.erase(operation);
    }
    operation_gate_.notify_waiters();
  }
  // Counts the calls parked at this moment, so a test can wait until a call has reached the gate
  // before it acts.
  int waiting(const std::string& operation) const {
    std::lock_guard lock(mutex_);
    auto found = waiting_.find(operation);
    return found == waiting_.end() ? 0 : found->second;
  }
  // Calls of `operation` throw before they are answered: the task that
  // awaits them dies.
  void throw_in(std::string operation) {
    // Takes effect in gate() as a call enters it; a call already waiting there is not made to
    // throw.
    std::lock_guard lock(mutex_);
    throwing_operations_.insert(std::move(operation));
  }
  // Copies answer with an empty etag, as a backend that reports none does.
  std::atomic<bool> copy_answers_empty_etag{false};
  // The CRC-64 every completion reports instead of the assembled object's.
  std::optional<std::uint64_t> completion_crc64;
  // Multipart uploads not yet completed or aborted.
  std::size_t open_uploads() const {
    // A completion or abort that fails leaves its upload counted here.
    std::lock_guard lock(mutex_);
    return uploads_.size();
  }

  // List calls from number `call` on wait until release().
  void hold_list_from(int call) { hold_from_ = call; }
  // Zero is stored before the notification, so a woken list call reads the new value and leaves
  // its loop.
  void release() {
    hold_from_ = 0;
    gate_.notify_waiters();
  }
  int held() const { return held_.load(); }

  int list_calls() const { return list_calls_.load(); }
  std::vector<BackendCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // The loop moves entries out of the copy that calls() returned, so the backend's own log is
  // untouched.
  std::vector<BackendCall> calls_of(std::string_view operation) const {
    std::vector<BackendCall> out;
    for (BackendCall& call : calls()) {
      if (call.operation == operation) out.push_back(std::move(call));
    }
    return out;
  }
  // Empties the log but not the per-operation numbers or list_calls(): after three puts and a
  // clear, the next put is still call 4 for fail_call.
  void clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

  Future<WithResponse<ObjectList>> list_objects(S bucket, S prefix, std::int64_t max_keys,
                                                S delimiter, S continuation_token,
                                                S start_after) const override {
    // The number is fixed on arrival, so a call that is held keeps it however many others pass
    // meanwhile.
    const int number = ++list_calls_;
    record("list_objects", bucket, prefix,
           delimiter + "|" + continuation_token + "|" + start_after);
    // Runs without the mutex, so the hook may itself call put(), remove() or other methods that
    // lock.
    if (on_list_call) on_list_call(number);
    if (hold_from_ != 0 && number >= hold_from_) {
      ++held_;
      while (hold_from_ != 0 && number >= hold_from_) {
        // The notified object is taken before hold_from_ is read again. As release() stores zero
        // before it notifies, a release that comes after this check finds the object already made.
        auto notified = gate_.notified();
        if (hold_from_ == 0) break;
        co_await notified.wait();
      }
      --held_;
    }
    // Comes after the hold, so a test can park a call and then let it die. Numbers start at 1, so
    // the initial 0 matches no call.
    if (throw_at_ == number) throw std::runtime_error("listing task died");
    std::optional<yorv_sdk::YorvError> failure;
    ObjectList page;
    {
      // This scope ends the lock before the answer, so that on_list_page also runs unlocked. A
      // scripted failure goes before the bucket lookup and thus strikes even when the bucket does
      // not exist.
      std::lock_guard lock(mutex_);
      if (auto found = list_failures_.find(number); found != list_failures_.end()) {
        failure = found->second;
      } else if (auto bucket_data = buckets_.find(bucket); bucket_data == buckets_.end()) {
        failure = not_found(kNoSuchBucketEc);
      } else {
        page = list_locked(bucket_data->second, prefix, max_keys, delimiter, continuation_token,
                           start_after);
      }
    }
    if (failure) co_return std::unexpected(std::move(*failure));
    // Edits made by the hook reach the caller but not the stored objects. It is skipped for a call
    // that failed.
    if (on_list_page) on_list_page(number, page);
    co_return WithResponse<ObjectList>(std::move(page), ok());
  }

  Future<WithResponse<FileStatus>> get_file_status(S bucket, S key) const override {
    const int number = record("get_file_status", bucket, key);
    std::lock_guard lock(mutex_);
    // The per-call number comes from record(), so fail_call counts status calls apart from every
    // other operation.
    if (auto failed = failure_locked("get_file_status", number, key)) {
      co_return std::unexpected(*failed);
    }
    auto found = buckets_.find(bucket);
    if (found == buckets_.end()) co_return std::unexpected(not_found(kNoSuchBucketEc));
    const Bucket& data = found->second;
    ResponseInfo response = ok();
    if (data.hierarchical) {
      // Answered from a head of the key: the folder header marks folders.
      auto entry = data.objects.find(key);
      // With "dir/" stored, asking for "dir/" hits it directly, and asking for "dir" finds it
      // through the second lookup. Both answers carry the folder header.
      bool folder = !key.empty() && key.back() == '/' && entry != data.objects.end();
      if (entry == data.objects.end()) {
        entry = data.objects.find(key + "/");
        if (entry == data.objects.end()) co_return std::unexpected(not_found(kNoSuchKeyEc));
        folder = true;
      }
      if (folder) response.headers[std::string(uni_client::kYorvFolderKey)] = "true";
      // The answer bears the key as it was asked, so a folder found for "dir" is reported as
      // "dir", not "dir/".
      co_return WithResponse<FileStatus>(status_of(key, entry->second), std::move(response));
    }
    // A flat bucket answers with the key, or else the first key below it.
    auto entry = data.objects.lower_bound(key);
    // Keys are sorted, so the first one not below the asked key is the only candidate. With just
    // "a/b/c" stored, asking for "a/b" answers "a/b/c"; a stored "a/bc" would match too, so the
    // caller must look at the key it gets.
    if (entry == data.objects.end() || !entry->first.starts_with(key)) {
      co_return std::unexpected(not_found(kNoSuchKeyEc));
    }
    co_return WithResponse<FileStatus>(status_of(entry->first, entry->second),
                                       std::move(response));
  }

  Future<WithResponse<YorvObject>> head_object(S bucket, S key, OS, OSse) const override {
    const int number = record("head_object", bucket, key);
    // The gate must be awaited before the lock is taken: gate() locks the same non-recursive
    // mutex, and a lock held while suspended would block every other call. The other gated
    // operations keep this order.
    co_await gate("head_object");
    std::lock_guard lock(mutex_);
    if (auto failed = failure_locked("head_object", number, key)) {
      co_return std::unexpected(*failed);
    }
    auto found = buckets_.find(bucket);
    if (found == buckets_.end()) co_return std::unexpected(not_found(kNoSuchBucketEc));
    // Needs the exact key: a head of "dir" does not find a stored "dir/", unlike get_file_status
    // in a hierarchical bucket.
    auto entry = found->second.objects.find(key);
    if (entry == found->second.objects.end()) co_return std::unexpected(not_found(kNoSuchKeyEc));
    co_return WithResponse<YorvObject>(entry->second, ok());
  }

  Future<WithResponse<PutResult>> put_object_from_buffer(S bucket, S key, OChunks content,
                                                         std::int64_t content_length,
                                                         WriteParameters parameters, OMeta,
                                                         OL,
                                                         std::optional<std::uint64_t>) const override {
    // The extra reads "content type|length|content", for instance "text/plain|5|content", and ends
    // in "none" when no chunks were given.
    const int number = record("put_object", bucket, key,
                              parameters.content_type.value_or("") + "|" +
                                  std::to_string(content_length) + "|" +
                                  (content ? "content" : "none"));
    co_await gate("put_object");
    std::lock_guard lock(mutex_);
    if (auto failed = failure_locked("put_object", number, key)) co_return std::unexpected(*failed);
    // Unlike put(), this does not create a missing bucket.
    if (!buckets_.contains(bucket)) co_return std::unexpected(not_found(kNoSuchBucketEc));
    // The size is the announced content_length; the chunks are not read. The reference stays valid
    // for the answer because the lock is still held.
    const YorvObject& stored = store_locked(bucket, key, content_length);
    co_return WithResponse<PutResult>(PutResult{stored.etag, stored.crc64}, ok());
  }

  Future<ResponseInfo> delete_object(S bucket, S key, OS, OS if_match,
                                     bool recursive) const override {
    // The extra is "recursive", "|if-match etag-3", both joined as "recursive|if-match etag-3", or
    // empty for a plain delete.
    const int number = record("delete_object", bucket, key,
                              (recursive ? "recursive" : "") +
                                  (if_match ? "|if-match " + *if_match : std::string()));
    co_await gate("delete_object");
    std::lock_guard lock(mutex_);
    if (auto failed = failure_locked("delete_object", number, key)) {
      co_return std::unexpected(*failed);
    }
    auto found = buckets_.find(bucket);
    if (found == buckets_.end()) co_return std::unexpected(not_found(kNoSuchBucketEc));
    auto& objects = found->second.objects;
    // The condition is checked before anything is erased, and a missing object fails it like a
    // different etag does, with 412 rather than 404.
    if (if_match) {
      auto entry = objects.find(key);
      if (entry == objects.end() || entry->second.etag != *if_match) {
        co_return std::unexpected(scripted_server_error(412, "PreconditionFailed"));
      }
    }
    // The whole subtree goes only in a hierarchical bucket and for a key that ends in "/" or is
    // empty, the empty key meaning the entire bucket. Otherwise the recursive flag has no effect.
    if (found->second.hierarchical && recursive && (key.empty() || key.back() == '/')) {
      // Keys with a common prefix are neighbours in the map, so the walk stops at the first that
      // differs: for "a/" it erases "a/" and "a/b" and stops at "a0". erase() gives the next
      // position, so the loop header has no increment.
      for (auto it = objects.lower_bound(key); it != objects.end() && it->first.starts_with(key);) {
        it = objects.erase(it);
      }
    } else {
      // Removes just this key. Erasing an absent key still answers success, so repeated deletes
      // pass.
      objects.erase(key);
    }
    co_return ok();
  }

  Future<ResponseInfo> delete_multi_objects(S bucket, std::vector<S> keys) const override {
    std::string joined;
    for (const S& key : keys) joined += (joined.empty() ? "" : ",") + key;
    // Three keys a, b and c are recorded with the key "3" and the extra "a,b,c".
    const int number =
        record("delete_multi_objects", bucket, std::to_string(keys.size()), joined);
    co_await gate("delete_multi_objects");
    std::lock_guard lock(mutex_);
    // Asked without a key, so a failure scripted for one of the keys does not apply. A batch fails
    // as a whole, before anything is erased.
    if (auto failed = failure_locked("delete_multi_objects", number)) {
      co_return std::unexpected(*failed);
    }
    auto found = buckets_.find(bucket);
    if (found == buckets_.end()) co_return std::unexpected(not_found(kNoSuchBucketEc));
    for (const S& key : keys) found->second.objects.erase(key);
    co_return ok();
  }

  Future<WithResponse<yorv_sdk::BucketType>> get_bucket_type(S bucket) const override {
    const int number = record("get_bucket_type", bucket, "");
    std::lock_guard lock(mutex_);
    if (auto failed = failure_locked("get_bucket_type", number)) {
      co_return std::unexpected(*failed);
    }
    auto found = buckets_.find(bucket);
    if (found == buckets_.end()) co_return std::unexpected(not_found(kNoSuchBucketEc));
    // The flag given to add_bucket() decides the type; buckets created by put() are flat and
    // answer Fns.
    co_return WithResponse<yorv_sdk::BucketType>(
        found->second.hierarchical ? yorv_sdk::BucketType::Hns : yorv_sdk::BucketType::Fns, ok());
  }

  Future<WithResponse<CopyResult>> copy_object(S bucket, S key, S src_bucket, S src_key,
                                               OS src_if_match, OS meta_directive,
                                               WriteParameters parameters, OMeta meta,
                                               OSse) const override {
    // The extra is "source|condition|directive|storage class", plus "|meta" when metadata was
    // passed. A copy with just a condition gives "b/src|etag-1||".
    const int number = record("copy_object", bucket, key,
                              src_bucket + "/" + src_key + "|" + src_if_match.value_or("") + "|" +
                                  meta_directive.value_or("") + "|" +
                                  parameters.storage_class.value_or("") +
                                  (meta ? "|meta" : ""));
    co_await gate("copy_object");
    std::lock_guard lock(mutex_);
    if (auto failed = failure_locked("copy_object", number, key)) co_return std::unexpected(*failed);
    auto source = source_locked(src_bucket, src_key, src_if_match);
    if (!source) co_return std::unexpected(std::move(source.error()));
    if (!buckets_.contains(bucket)) co_return std::unexpected(not_found(kNoSuchBucketEc));
    // Copies the entry by value, so it keeps the source's etag, CRC-64 and size, where
    // store_locked() would have given a new etag. The parameters and metadata show up in the
    // recorded call alone.
    YorvObject copied = **source;
    copied.bucket = bucket;
    copied.key = key;
    buckets_[bucket].objects.insert_or_assign(key, copied);
    // Only the answer loses the etag under copy_answers_empty_etag; the stored object keeps it.
    co_return WithResponse<CopyResult>(
        CopyResult{copy_answers_empty_etag ? std::string() : copied.etag}, ok());
  }

  Future<WithResponse<std::string>> create_multipart_upload(S bucket, S key,
                                                            WriteParameters parameters,
                                                            OMeta meta) const override {
    const int number = record("create_multipart_upload", bucket, key,
                              parameters.storage_class.value_or("") + (meta ? "|meta" : ""));
    co_await gate("create_multipart_upload");
    std::lock_guard lock(mutex_);
    if (auto failed = failure_locked("create_multipart_upload", number, key)) {
      co_return std::unexpected(*failed);
    }
    if (!buckets_.contains(bucket)) co_return std::unexpected(not_found(kNoSuchBucketEc));
    // Upload ids draw on the same counter as object and part etags, so they are unique but not
    // consecutive.
    std::string id = "upload-" + std::to_string(++serial_);
    uploads_.emplace(id, Upload{bucket, key, {}});
    co_return WithResponse<std::string>(std::move(id), ok());
  }

  Future<WithResponse<UploadPartCopyResult>> upload_part_copy(
      S bucket, S key, S src_bucket, S src_key, S upload_id, std::int64_t part_number,
      OS copy_source_range, OS src_if_match, OSse, OSse) const override {
    // The extra is "part|range|source|condition|upload id", for instance
    // "2|bytes=100-199|b/src|etag-1|upload-5".
    const int number =
        record("upload_part_copy", bucket, key,
               std::to_string(part_number) + "|" + copy_source_range.value_or("") + "|" +
                   src_bucket + "/" + src_key + "|" + src_if_match.value_or("") + "|" +
                   upload_id);
    co_await gate("upload_part_copy");
    std::lock_guard lock(mutex_);
    if (auto failed = failure_locked("upload_part_copy", number, key)) {
      co_return std::unexpected(*failed);
    }
    auto upload = uploads_.find(upload_id);
    if (upload == uploads_.end()) co_return std::unexpected(no_such_upload());
    // The condition is checked again for each part, so a source overwritten between two parts,
    // which gives it a new etag, fails the later one with 412.
    auto source = source_locked(src_bucket, src_key, src_if_match);
    if (!source) co_return std::unexpected(std::move(source.error()));
    // Both ends are inclusive, and without a range the part is the whole source: 250 bytes give 0
    // to 249. An empty source gives a last byte of -1 and so ends in InvalidRange below.
    std::int64_t first = 0;
    std::int64_t last = (*source)->size - 1;
    // Both numbers must be read, so an open range such as "bytes=5-" is refused with 400.
    if (copy_source_range &&
        std::sscanf(copy_source_range->c_str(), "bytes=%ld-%ld", &first, &last) != 2) {
      co_return std::unexpected(scripted_server_error(400, "InvalidArgument"));
    }
    if (first > last || last >= (*source)->size) {
      co_return std::unexpected(scripted_server_error(400, "InvalidRange"));
    }
    std::string etag = "part-" + std::to_string(++serial_);
    // Copying a part number again replaces the earlier part under a new etag, and a completion
    // that names the old etag is then refused with InvalidPart.
    upload->second.parts.insert_or_assign(part_number,
                                          CopiedPart{src_bucket + "/" + src_key, first, last,
                                                     (*source)->crc64, (*source)->size, etag});
    co_return WithResponse<UploadPartCopyResult>(UploadPartCopyResult{etag, part_number}, ok());
  }

  Future<WithResponse<CompleteUploadResult>> complete_multipart_upload(
      S bucket, S key, S upload_id, std::vector<uni_client::CompletedPart> parts, bool,
      OS) const override {
    std::string listed;
    // Parts 1 and 2 are recorded as "1,2," after the upload id, in the order the caller listed
    // them.
    for (const auto& part : parts) listed += std::to_string(part.part_number) + ",";
    const int number = record("complete_multipart_upload", bucket, key, upload_id + "|" + listed);
    co_await gate("complete_multipart_upload");
    std::lock_guard lock(mutex_);
    if (auto failed = failure_locked("complete_multipart_upload", number, key)) {
      co_return std::unexpected(*failed);
    }
    auto upload = uploads_.find(upload_id);
    if (upload == uploads_.end()) co_return std::unexpected(no_such_upload());
    // The object is whole when the parts cover one source from its first
    // to its last byte in order; it then has the source's CRC-64.
    std::int64_t next = 0;
    // Stays 0 when the parts stop short of the source's end: parts covering bytes 0 to 99 of 250
    // make an object of 100 bytes with CRC-64 0.
    std::uint64_t crc64 = 0;
    std::string source;
    for (const auto& part : parts) {
      // A part that was not copied, or whose etag differs, refuses the completion and leaves the
      // upload open.
      auto found = upload->second.parts.find(part.part_number);
      if (found == upload->second.parts.end() || found->second.etag != part.etag) {
        co_return std::unexpected(scripted_server_error(400, "InvalidPart"));
      }
      const CopiedPart& copied = found->second;
      // next is the byte the following part must start at. For a source of 250 bytes, parts 0-99
      // and 100-249 move it to 100 and then 250. A second part starting at 150, or one from
      // another source, sets it to -1, and the object is stored with size 0.
      if (copied.first != next || (!source.empty() && source != copied.source)) next = -1;
      if (next < 0) break;
      source = copied.source;
      next = copied.last + 1;
      // Reaching the size of the source means every byte was covered in order, so its CRC-64 holds
      // for the result.
      if (next == copied.source_size) crc64 = copied.source_crc64;
    }
    const std::int64_t size = next < 0 ? 0 : next;
    // Gives the object an etag of its own, unlike copy_object, which keeps the source's.
    const YorvObject& stored = store_locked(bucket, key, size);
    // store_locked() filled in a CRC-64 from the counter; it is replaced here so that a later head
    // agrees with the completion's answer.
    buckets_[bucket].objects[key].crc64 = completion_crc64.value_or(crc64);
    // The upload is forgotten only once the object is stored, so after a refused completion it can
    // still be aborted.
    uploads_.erase(upload);
    co_return WithResponse<CompleteUploadResult>(
        CompleteUploadResult{stored.etag, completion_crc64.value_or(crc64)}, ok());
  }

  Future<ResponseInfo> abort_multipart_upload(S bucket, S key, S upload_id) const override {
    const int number = record("abort_multipart_upload", bucket, key, upload_id);
    co_await gate("abort_multipart_upload");
    std::lock_guard lock(mutex_);
    if (auto failed = failure_locked("abort_multipart_upload", number, key)) {
      co_return std::unexpected(*failed);
    }
    // Aborting a completed, aborted or unknown upload answers 404 NoSuchUpload, so a double abort
    // is visible to the test.
    if (uploads_.erase(upload_id) == 0) co_return std::unexpected(no_such_upload());
    co_return ok();
  }

  Future<ResponseInfo> rename_folder(S bucket, S key, S new_key, bool recursive_mkdir,
                                     bool forbid_overwrite) const override {
    // The flags are noted here, as in "c/|mkdir|forbid", and are not consulted afterwards.
    const int number = record("rename_folder", bucket, key,
                              new_key + (recursive_mkdir ? "|mkdir" : "") +
                                  (forbid_overwrite ? "|forbid" : ""));
    std::lock_guard lock(mutex_);
    if (auto failed = failure_locked("rename_folder", number, key)) co_return std::unexpected(*failed);
    auto found = buckets_.find(bucket);
    if (found == buckets_.end()) co_return std::unexpected(not_found(kNoSuchBucketEc));
    auto& objects = found->second.objects;
    // Entries are taken out first and put back in a second pass. Renaming "a/" to "a/b/" in one
    // pass would insert keys that match the prefix ahead of the iterator and move them again and
    // again.
    std::vector<std::pair<std::string, YorvObject>> moved;
    for (auto it = objects.lower_bound(key); it != objects.end() && it->first.starts_with(key);) {
      // Replaces the leading key and keeps the rest: renaming "a/" to "c/" turns "a/x/y" into
      // "c/x/y".
      moved.emplace_back(new_key + it->first.substr(key.size()), std::move(it->second));
      it = objects.erase(it);
    }
    // Nothing matched the prefix, so nothing has been erased and the bucket is unchanged.
    if (moved.empty()) co_return std::unexpected(not_found(kNoSuchKeyEc));
    for (auto& [name, object] : moved) {
      object.key = name;
      objects.insert_or_assign(name, std::move(object));
    }
    co_return ok();
  }

  Future<ResponseInfo> rename_object(S bucket, S key, S new_key, bool recursive_mkdir,
                                     bool forbid_overwrite) const override {
    const int number = record("rename_object", bucket, key, new_key);
    co_await gate("rename_object");
    std::lock_guard lock(mutex_);
    if (auto failed = failure_locked("rename_object", number, key)) {
      co_return std::unexpected(*failed);
    }
    auto found = buckets_.find(bucket);
    if (found == buckets_.end()) co_return std::unexpected(not_found(kNoSuchBucketEc));
    auto& objects = found->second.objects;
    auto entry = objects.find(key);
    if (entry == objects.end()) co_return std::unexpected(not_found(kNoSuchKeyEc));
    // Checked before the source is erased, so a refused rename leaves both objects in place.
    if (forbid_overwrite && objects.contains(new_key)) {
      co_return std::unexpected(scripted_server_error(409, "FileAlreadyExists"));
    }
    // The object is taken out before its entry is erased, and erased before the insertion;
    // renaming a key to itself would otherwise lose the object. Etag and CRC-64 move along
    // unchanged.
    YorvObject moved = entry->second;
    objects.erase(entry);
    moved.key = new_key;
    objects.insert_or_assign(new_key, std::move(moved));
    co_return ok();
  }

// Defines an override that answers with an error result and throws nothing, and that records no
// call. Commas in a signature must stay inside its parentheses, or the preprocessor would split it
// into several arguments.
#define YORV_MEMORY_REFUSES(signature)                                        \
  signature const override {                                                          \
    co_return std::unexpected(common::new_yorv_error("not served by the test backend")); \
  }
  YORV_MEMORY_REFUSES(Future<ResponseInfo> create_bucket(S, S))
  YORV_MEMORY_REFUSES(Future<ResponseInfo> delete_bucket(S))
  YORV_MEMORY_REFUSES(Future<WithResponse<YorvBucket>> head_bucket(S))
  YORV_MEMORY_REFUSES(Future<WithResponse<BucketQuota>> get_bucket_quota(S))
  YORV_MEMORY_REFUSES(Future<WithResponse<std::vector<YorvBucket>>> list_buckets(OS, OS))
  YORV_MEMORY_REFUSES(
      Future<WithResponse<NamespaceList>> list_namespaces(S, std::int64_t, S, S, S))
  YORV_MEMORY_REFUSES(
      Future<WithResponse<VersionList>> list_versions(S, S, std::int64_t, S, S, S))
  YORV_MEMORY_REFUSES(Future<uni_client::GetObjectReply> get_object(S, S, OS, OS, OS, OL, OSse))
  YORV_MEMORY_REFUSES(Future<WithResponse<PutResult>> put_object_from_stream(
                          S, S, std::optional<uni_client::ByteStream>, std::int64_t,
                          WriteParameters, OMeta, OL))
  YORV_MEMORY_REFUSES(Future<WithResponse<PutResult>> put_object_from_file(
                          S, S, S, std::int64_t, OS, WriteParameters, OMeta, OL))
  YORV_MEMORY_REFUSES(Future<WithResponse<AppendResult>> append_object_from_file(
                          S, S, S, std::int64_t, std::optional<std::int64_t>,
                          std::optional<std::uint64_t>, WriteParameters, OL))
  YORV_MEMORY_REFUSES(Future<WithResponse<AppendResult>> append_object_from_buffer(
                          S, S, OChunks, std::int64_t, std::optional<std::int64_t>,
                          std::optional<std::uint64_t>, WriteParameters, OL))
  YORV_MEMORY_REFUSES(Future<ResponseInfo> set_object_meta(S, S, OS, MetaParameters))
  YORV_MEMORY_REFUSES(Future<WithResponse<UploadPartResult>> upload_part_from_buffer(
                          S, S, S, std::int64_t, OChunks, std::int64_t, OL, OSse,
                          std::optional<std::uint64_t>))
  YORV_MEMORY_REFUSES(Future<WithResponse<UploadPartResult>> upload_part_from_stream(
                          S, S, S, std::int64_t, std::optional<uni_client::ByteStream>,
                          std::int64_t, OL, OSse))
  YORV_MEMORY_REFUSES(Future<WithResponse<UploadPartResult>> upload_part_from_file(
                          S, S, S, std::int64_t, S, std::int64_t, OS, OL, OSse))
  YORV_MEMORY_REFUSES(Future<uni_client::GetObjectReply> do_get_uploaded_part(
                          S, S, S, std::int64_t, OS, OL, OSse))
  YORV_MEMORY_REFUSES(Future<WithResponse<MultipartUploadList>> list_multipart_uploads(
                          S, S, S, S, std::int64_t))
  YORV_MEMORY_REFUSES(Future<ResponseInfo> put_object_tags(S, S, StringMap))
  YORV_MEMORY_REFUSES(Future<WithResponse<StringMap>> get_object_tags(S, S))
  YORV_MEMORY_REFUSES(Future<ResponseInfo> delete_object_tags(S, S))
  YORV_MEMORY_REFUSES(Future<uni_client::SignedUrl> pre_signed_url(
                          S, S, S, std::int64_t, StringMap, StringMap, S, std::optional<bool>,
                          bool))
  YORV_MEMORY_REFUSES(Future<void> refresh_credential(S, S, OS))
#undef YORV_MEMORY_REFUSES

  asio::awaitable<void> shutdown() const override { co_return; }
  // The same header name that get_file_status sets on folders, so client code that looks the
  // header up by this key finds it.
  std::string_view folder_key() const noexcept override { return uni_client::kYorvFolderKey; }
  std::uint8_t cloud_type() const noexcept override { return uni_client::kCloudTypeYorv; }

 private:
  struct Bucket {
    // Decides whether storing a key creates its folders, how a status is looked up and whether a
    // recursive delete takes the subtree.
    bool hierarchical = false;
    // The sorted order matters: listings, prefix lookups and folder operations rely on keys with a
    // common prefix being adjacent. Folders are entries of size 0 whose key ends in "/".
    std::map<std::string, YorvObject> objects;
  };

  static ResponseInfo ok() {
    ResponseInfo info;
    info.request_id = "req-memory";
    info.status_code = 200;
    return info;
  }

  // The key is passed apart from the object because a folder may be reported under the name asked
  // for, without its slash. The CRC-64 becomes decimal text.
  static FileStatus status_of(const std::string& key, const YorvObject& object) {
    FileStatus status;
    status.key = key;
    status.size = object.size;
    status.etag = object.etag;
    status.crc64 = std::to_string(object.crc64);
    status.object_type = object.object_type;
    status.last_modified = object.last_modified;
    return status;
  }

  // Describes the range a part took from its source, with first and last both inclusive. The
  // source's CRC-64 and size are noted at copy time, so completing the upload does not need the
  // source again.
  struct CopiedPart {
    std::string source;
    std::int64_t first = 0;
    std::int64_t last = 0;
    std::uint64_t source_crc64 = 0;
    std::int64_t source_size = 0;
    std::string etag;
  };
  struct Upload {
    std::string bucket;
    std::string key;
    // Keyed by part number, so parts may arrive in any order and a repeated number replaces its
    // part.
    std::map<std::int64_t, CopiedPart> parts;
  };

  // Records the call; gives its number among the calls of its operation.
  int record(std::string operation, const std::string& bucket, const std::string& key,
             std::string extra = {}) const {
    std::lock_guard lock(mutex_);
    // Numbers start at 1 and run separately per operation. The count is taken before the name is
    // moved into the log entry below.
    const int number = ++numbers_[operation];
    calls_.push_back(BackendCall{std::move(operation), bucket, key, std::move(extra)});
    return number;
  }

  // The most specific rule wins: a failure for this call number, then one for the key, then one
  // for the whole operation. The error is returned as a copy, so the last two kinds keep striking
  // until they are cleared.
  std::optional<yorv_sdk::YorvError> failure_locked(const std::string& operation, int number = 0,
                                                    const std::string& key = {}) const {
    if (auto found = call_failures_.find({operation, number}); found != call_failures_.end()) {
      return found->second;
    }
    if (auto found = key_failures_.find({operation, key}); found != key_failures_.end()) {
      return found->second;
    }
    auto found = failures_.find(operation);
    if (found == failures_.end()) return std::nullopt;
    return found->second;
  }

  // Waits while `operation` is held.
  asio::awaitable<void> gate(const std::string& operation) const {
    {
      // Looked at once, on entry. Operations that do not await this gate, such as get_file_status,
      // get_bucket_type and rename_folder, can be neither held nor made to throw here.
      std::lock_guard lock(mutex_);
      if (throwing_operations_.contains(operation)) throw std::runtime_error(operation + " died");
    }
    // Releasing one operation wakes the waiters of all of them, so each checks its own name again
    // and goes back to waiting if it is still held.
    for (;;) {
      // Taken before the held set is read: release_operation() erases the name before it notifies,
      // so a release after the check finds this object already made.
      auto notified = operation_gate_.notified();
      {
        std::lock_guard lock(mutex_);
        if (!held_operations_.contains(operation)) co_return;
        ++waiting_[operation];
      }
      // Lowers the count on every way out, including an exception or the destruction of a
      // cancelled coroutine while it is suspended. It is created after the block above has dropped
      // the lock, since its destructor takes the mutex.
      struct Leave {
        const MemoryListingBackend* backend;
        const std::string& operation;
        ~Leave() {
          std::lock_guard lock(backend->mutex_);
          --backend->waiting_[operation];
        }
      } leave{this, operation};
      co_await notified.wait();
    }
  }

  static yorv_sdk::YorvError no_such_upload() {
    return scripted_server_error(404, "NoSuchUpload");
  }

  // The source of a copy, checked against its copy-source condition.
  yorv_sdk::Result<const YorvObject*> source_locked(const std::string& bucket,
                                                    const std::string& key,
                                                    const OS& if_match) const {
    auto source = buckets_.find(bucket);
    if (source == buckets_.end()) return std::unexpected(not_found(kNoSuchBucketEc));
    auto entry = source->second.objects.find(key);
    if (entry == source->second.objects.end()) return std::unexpected(not_found(kNoSuchKeyEc));
    // Without a condition any version of the source will do; with one, the etag must be equal.
    if (if_match && *if_match != entry->second.etag) {
      return std::unexpected(scripted_server_error(412, "PreconditionFailed"));
    }
    // Points into the map, so it may be used only while the caller keeps the mutex locked.
    return &entry->second;
  }

  const YorvObject& store_locked(const std::string& bucket, const std::string& key,
                                 std::int64_t size) const {
    // Creates the bucket, as a flat one, if it does not exist; operations that must refuse an
    // unknown bucket check for it before they come here.
    Bucket& data = buckets_[bucket];
    if (data.hierarchical) {
      // Visits each slash except one that ends the key: "a/b/c" creates "a/" and "a/b/", while
      // "a/b/" creates just "a/" here and is itself stored below.
      for (std::size_t at = key.find('/'); at != std::string::npos && at + 1 < key.size();
           at = key.find('/', at + 1)) {
        const std::string folder = key.substr(0, at + 1);
        // A folder that exists is left alone, so it keeps its etag.
        if (!data.objects.contains(folder)) data.objects.emplace(folder, make(bucket, folder, 0));
      }
    }
    // Storing over an existing key replaces the entry and gives it a new etag, which is how
    // conditions on the old one come to fail.
    return data.objects.insert_or_assign(key, make(bucket, key, size)).first->second;
  }

  YorvObject make(const std::string& bucket, const std::string& key, std::int64_t size) const {
    // One serial feeds both values: serial 7 gives "etag-7" and CRC-64 7, so two stored objects
    // can be told apart by either.
    const std::uint64_t serial = ++serial_;
    return YorvObject::make(bucket, key, size, "etag-" + std::to_string(serial), serial,
                            std::nullopt, "Normal", std::nullopt);
  }

  static std::string token_after(std::string_view name) { return "after:" + std::string(name); }

  ObjectList list_locked(const Bucket& data, const std::string& prefix, std::int64_t max_keys,
                         const std::string& delimiter, const std::string& token,
                         const std::string& start_after) const {
    ObjectList page;
    // A max_keys of zero or less means 1000, and page_limit caps the result: asking for 5 with a
    // page_limit of 2 gives pages of 2.
    const std::int64_t limit = std::min(max_keys > 0 ? max_keys : 1000, page_limit);
    std::string after = start_after;
    // A token overrides start_after. "after:a/b" resumes behind the key "a/b", the 6 being the
    // length of "after:".
    if (token.starts_with("after:")) after = token.substr(6);
    // A fresh listing includes a key equal to the prefix, whereas a resumed one starts strictly
    // behind the given key.
    auto it = after.empty() ? data.objects.lower_bound(prefix) : data.objects.upper_bound(after);
    // A start_after that sorts ahead of the prefix would leave the walk on keys that do not match,
    // and it would end at once; it moves up to the prefix instead.
    if (it != data.objects.end() && it->first < prefix) it = data.objects.lower_bound(prefix);
    std::int64_t count = 0;
    std::string last;
    for (; it != data.objects.end() && it->first.starts_with(prefix); ++it) {
      std::optional<std::string> rolled;
      if (!delimiter.empty()) {
        // The search begins behind the prefix, so its own delimiters do not count: with prefix
        // "a/" and delimiter "/", "a/b/c" rolls up to "a/b/" and "a/x" stays an object.
        const std::size_t at = it->first.find(delimiter, prefix.size());
        if (at != std::string::npos) rolled = it->first.substr(0, at + delimiter.size());
      }
      // A common prefix the page (or the token) already passed.
      if (rolled && !after.empty() && after.starts_with(*rolled)) continue;
      // Keys under one common prefix follow each other, so comparing with the last one added is
      // enough to list each once.
      if (rolled && !page.common_prefixes.empty() &&
          page.common_prefixes.back().prefix == *rolled) {
        continue;
      }
      // Tested only when another entry is at hand, so a page that the last entry fills exactly is
      // not truncated. With keys a, b, c and a limit of 2, reaching c gives the token "after:b".
      if (count == limit) {
        page.is_truncated = true;
        page.next_continuation_token = token_after(last);
        break;
      }
      // Objects and common prefixes count together towards the limit, while the keys folded into a
      // prefix already listed are free.
      ++count;
      if (rolled) {
        page.common_prefixes.push_back(YorvCommonPrefix{*rolled, std::nullopt});
        // The byte 0xff sorts behind any UTF-8 text, so a token of "a/b/" plus that byte resumes
        // past all keys below "a/b/".
        last = *rolled + "\xff";
      } else {
        page.objects.push_back(it->second);
        last = it->first;
      }
    }
    return page;
  }

  // Guards the maps, sets and call log below; the atomics and the two notifiers are used without
  // it.
  mutable std::mutex mutex_;
  mutable std::map<std::string, Bucket> buckets_;
  mutable std::vector<BackendCall> calls_;
  std::map<int, yorv_sdk::YorvError> list_failures_;
  std::map<std::string, yorv_sdk::YorvError, std::less<>> failures_;
  std::map<std::pair<std::string, int>, yorv_sdk::YorvError> call_failures_;
  std::map<std::pair<std::string, std::string>, yorv_sdk::YorvError> key_failures_;
  // Calls so far per operation, kept apart from the log so that clearing the log does not shift
  // the numbers failures are set for.
  mutable std::map<std::string, int> numbers_;
  mutable std::map<std::string, Upload> uploads_;
  std::set<std::string> held_operations_;
  std::set<std::string> throwing_operations_;
  // An operation's entry stays at 0 after its waiters leave.
  mutable std::map<std::string, int> waiting_;
  mutable platform::Notify operation_gate_;
  mutable std::atomic<int> list_calls_{0};
  // Shared by object etags, part etags and upload ids, so a test should compare such values and
  // not count on particular numbers.
  mutable std::atomic<std::uint64_t> serial_{0};
  std::atomic<int> throw_at_{0};
  // Zero means that no list call is held; any other value holds that call number and all later
  // ones.
  std::atomic<int> hold_from_{0};
  mutable std::atomic<int> held_{0};
  mutable platform::Notify gate_;
};

}  // namespace yorvnativeclient_core::testing
