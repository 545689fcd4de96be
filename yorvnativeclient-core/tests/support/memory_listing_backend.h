#pragma once
// An in-memory backend that lists, stats, puts, deletes, copies and renames
// like the service (flat and hierarchical buckets), for tests of the
// listing streams and the file-system operations without a network. Every
// other operation refuses.
//
// Hooks let a test shape what the listing does: change a page before it is
// answered, fail or throw at a given list call, hold list calls at a gate,
// and see each list call as it happens.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
  std::string operation;
  std::string bucket;
  std::string key;    // the key, or the prefix of a listing
  std::string extra;  // a listing's "delimiter|token|start_after", a rename's new key, ...
};

inline yorv_sdk::YorvError not_found(std::string_view ec) {
  yorv_sdk::YorvServerError error;
  error.message = "not found";
  error.code = ec == "0006-00000001" ? "NoSuchBucket" : "NoSuchKey";
  error.status_code = 404;
  error.ec = std::string(ec);
  error.request_id = "req-404";
  return yorv_sdk::YorvError(std::move(error));
}

inline yorv_sdk::YorvError scripted_server_error(std::int64_t status, std::string code) {
  yorv_sdk::YorvServerError error;
  error.message = "scripted";
  error.code = std::move(code);
  error.status_code = status;
  error.request_id = "req-" + std::to_string(status);
  return yorv_sdk::YorvError(std::move(error));
}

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

  static constexpr std::string_view kNoSuchKeyEc = "0017-00000003";
  static constexpr std::string_view kNoSuchBucketEc = "0006-00000001";

  // Pages of at most this many entries, whatever max_keys asks.
  std::int64_t page_limit = 1000;
  // Called with the 1-based number of each list call before it is answered.
  std::function<void(int)> on_list_call;
  // Called with the 1-based number and the page about to be answered.
  std::function<void(int, ObjectList&)> on_list_page;

  void add_bucket(const std::string& bucket, bool hierarchical = false) {
    std::lock_guard lock(mutex_);
    buckets_[bucket].hierarchical = hierarchical;
  }
  // Stores an object (creating the bucket); a hierarchical bucket gets the
  // folders above it.
  void put(const std::string& bucket, const std::string& key, std::int64_t size = 0) {
    std::lock_guard lock(mutex_);
    store_locked(bucket, key, size);
  }
  bool has(const std::string& bucket, const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto found = buckets_.find(bucket);
    return found != buckets_.end() && found->second.objects.contains(key);
  }
  std::vector<std::string> keys(const std::string& bucket) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    auto found = buckets_.find(bucket);
    if (found == buckets_.end()) return out;
    for (const auto& [key, entry] : found->second.objects) out.push_back(key);
    return out;
  }
  YorvObject object(const std::string& bucket, const std::string& key) const {
    std::lock_guard lock(mutex_);
    return buckets_.at(bucket).objects.at(key);
  }

  // The list call numbered `call` (1-based) fails with `error`.
  void fail_list_at(int call, yorv_sdk::YorvError error) {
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
  // Every `operation` on `key` fails with `error` (others answer as usual).
  void fail_on_key(std::string operation, std::string key, yorv_sdk::YorvError error) {
    std::lock_guard lock(mutex_);
    failures_.insert_or_assign(std::move(operation) + "|" + std::move(key), std::move(error));
  }
  // List calls from number `call` on wait until release().
  void hold_list_from(int call) { hold_from_ = call; }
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
  std::vector<BackendCall> calls_of(std::string_view operation) const {
    std::vector<BackendCall> out;
    for (BackendCall& call : calls()) {
      if (call.operation == operation) out.push_back(std::move(call));
    }
    return out;
  }
  void clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

  Future<WithResponse<ObjectList>> list_objects(S bucket, S prefix, std::int64_t max_keys,
                                                S delimiter, S continuation_token,
                                                S start_after) const override {
    const int number = ++list_calls_;
    record("list_objects", bucket, prefix,
           delimiter + "|" + continuation_token + "|" + start_after);
    if (on_list_call) on_list_call(number);
    if (hold_from_ != 0 && number >= hold_from_) {
      ++held_;
      while (hold_from_ != 0 && number >= hold_from_) {
        auto notified = gate_.notified();
        if (hold_from_ == 0) break;
        co_await notified.wait();
      }
      --held_;
    }
    if (throw_at_ == number) throw std::runtime_error("listing task died");
    std::optional<yorv_sdk::YorvError> failure;
    ObjectList page;
    {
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
    if (on_list_page) on_list_page(number, page);
    co_return WithResponse<ObjectList>(std::move(page), ok());
  }

  Future<WithResponse<FileStatus>> get_file_status(S bucket, S key) const override {
    record("get_file_status", bucket, key);
    std::lock_guard lock(mutex_);
    if (auto failed = failure_locked("get_file_status")) co_return std::unexpected(*failed);
    if (auto failed = failure_locked("get_file_status|" + key)) co_return std::unexpected(*failed);
    auto found = buckets_.find(bucket);
    if (found == buckets_.end()) co_return std::unexpected(not_found(kNoSuchBucketEc));
    const Bucket& data = found->second;
    ResponseInfo response = ok();
    if (data.hierarchical) {
      // Answered from a head of the key: the folder header marks folders.
      auto entry = data.objects.find(key);
      bool folder = !key.empty() && key.back() == '/' && entry != data.objects.end();
      if (entry == data.objects.end()) {
        entry = data.objects.find(key + "/");
        if (entry == data.objects.end()) co_return std::unexpected(not_found(kNoSuchKeyEc));
        folder = true;
      }
      if (folder) response.headers[std::string(uni_client::kYorvFolderKey)] = "true";
      co_return WithResponse<FileStatus>(status_of(key, entry->second), std::move(response));
    }
    // A flat bucket answers with the key, or else the first key below it.
    auto entry = data.objects.lower_bound(key);
    if (entry == data.objects.end() || !entry->first.starts_with(key)) {
      co_return std::unexpected(not_found(kNoSuchKeyEc));
    }
    co_return WithResponse<FileStatus>(status_of(entry->first, entry->second),
                                       std::move(response));
  }

  Future<WithResponse<YorvObject>> head_object(S bucket, S key, OS, OSse) const override {
    record("head_object", bucket, key);
    std::lock_guard lock(mutex_);
    if (auto failed = failure_locked("head_object")) co_return std::unexpected(*failed);
    auto found = buckets_.find(bucket);
    if (found == buckets_.end()) co_return std::unexpected(not_found(kNoSuchBucketEc));
    auto entry = found->second.objects.find(key);
    if (entry == found->second.objects.end()) co_return std::unexpected(not_found(kNoSuchKeyEc));
    co_return WithResponse<YorvObject>(entry->second, ok());
  }

  Future<WithResponse<PutResult>> put_object_from_buffer(S bucket, S key, OChunks content,
                                                         std::int64_t content_length,
                                                         WriteParameters parameters, OMeta,
                                                         OL, std::optional<std::uint64_t>) const override {
    record("put_object", bucket, key,
           parameters.content_type.value_or("") + "|" + std::to_string(content_length) + "|" +
               (content ? "content" : "none"));
    std::lock_guard lock(mutex_);
    if (auto failed = failure_locked("put_object")) co_return std::unexpected(*failed);
    if (!buckets_.contains(bucket)) co_return std::unexpected(not_found(kNoSuchBucketEc));
    const YorvObject& stored = store_locked(bucket, key, content_length);
    co_return WithResponse<PutResult>(PutResult{stored.etag, stored.crc64}, ok());
  }

  Future<ResponseInfo> delete_object(S bucket, S key, OS, OS, bool recursive) const override {
    record("delete_object", bucket, key, recursive ? "recursive" : "");
    std::lock_guard lock(mutex_);
    if (auto failed = failure_locked("delete_object")) co_return std::unexpected(*failed);
    auto found = buckets_.find(bucket);
    if (found == buckets_.end()) co_return std::unexpected(not_found(kNoSuchBucketEc));
    auto& objects = found->second.objects;
    if (found->second.hierarchical && recursive && (key.empty() || key.back() == '/')) {
      for (auto it = objects.lower_bound(key); it != objects.end() && it->first.starts_with(key);) {
        it = objects.erase(it);
      }
    } else {
      objects.erase(key);
    }
    co_return ok();
  }

  Future<ResponseInfo> delete_multi_objects(S bucket, std::vector<S> keys) const override {
    std::string joined;
    for (const S& key : keys) joined += (joined.empty() ? "" : ",") + key;
    record("delete_multi_objects", bucket, std::to_string(keys.size()), joined);
    std::lock_guard lock(mutex_);
    if (auto failed = failure_locked("delete_multi_objects")) co_return std::unexpected(*failed);
    auto found = buckets_.find(bucket);
    if (found == buckets_.end()) co_return std::unexpected(not_found(kNoSuchBucketEc));
    for (const S& key : keys) found->second.objects.erase(key);
    co_return ok();
  }

  Future<WithResponse<yorv_sdk::BucketType>> get_bucket_type(S bucket) const override {
    record("get_bucket_type", bucket, "");
    std::lock_guard lock(mutex_);
    if (auto failed = failure_locked("get_bucket_type")) co_return std::unexpected(*failed);
    auto found = buckets_.find(bucket);
    if (found == buckets_.end()) co_return std::unexpected(not_found(kNoSuchBucketEc));
    co_return WithResponse<yorv_sdk::BucketType>(
        found->second.hierarchical ? yorv_sdk::BucketType::Hns : yorv_sdk::BucketType::Fns, ok());
  }

  Future<WithResponse<CopyResult>> copy_object(S bucket, S key, S src_bucket, S src_key,
                                               OS src_if_match, OS meta_directive,
                                               WriteParameters parameters, OMeta,
                                               OSse) const override {
    record("copy_object", bucket, key,
           src_bucket + "/" + src_key + "|" + src_if_match.value_or("") + "|" +
               meta_directive.value_or("") + "|" + parameters.storage_class.value_or(""));
    std::lock_guard lock(mutex_);
    if (auto failed = failure_locked("copy_object")) co_return std::unexpected(*failed);
    auto source = buckets_.find(src_bucket);
    if (source == buckets_.end() || !buckets_.contains(bucket)) {
      co_return std::unexpected(not_found(kNoSuchBucketEc));
    }
    auto entry = source->second.objects.find(src_key);
    if (entry == source->second.objects.end()) co_return std::unexpected(not_found(kNoSuchKeyEc));
    if (src_if_match && *src_if_match != entry->second.etag) {
      co_return std::unexpected(scripted_server_error(412, "PreconditionFailed"));
    }
    YorvObject copied = entry->second;
    copied.bucket = bucket;
    copied.key = key;
    buckets_[bucket].objects.insert_or_assign(key, copied);
    co_return WithResponse<CopyResult>(CopyResult{copied.etag}, ok());
  }

  Future<ResponseInfo> rename_object(S bucket, S key, S new_key, bool recursive_mkdir,
                                     bool forbid_overwrite) const override {
    record("rename_object", bucket, key, new_key);
    std::lock_guard lock(mutex_);
    if (auto failed = failure_locked("rename_object")) co_return std::unexpected(*failed);
    auto found = buckets_.find(bucket);
    if (found == buckets_.end()) co_return std::unexpected(not_found(kNoSuchBucketEc));
    auto& objects = found->second.objects;
    auto entry = objects.find(key);
    if (entry == objects.end()) co_return std::unexpected(not_found(kNoSuchKeyEc));
    if (forbid_overwrite && objects.contains(new_key)) {
      co_return std::unexpected(scripted_server_error(409, "FileAlreadyExists"));
    }
    YorvObject moved = entry->second;
    objects.erase(entry);
    moved.key = new_key;
    objects.insert_or_assign(new_key, std::move(moved));
    co_return ok();
  }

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
  YORV_MEMORY_REFUSES(Future<ResponseInfo> rename_folder(S, S, S, bool, bool))
  YORV_MEMORY_REFUSES(Future<ResponseInfo> set_object_meta(S, S, OS, MetaParameters))
  YORV_MEMORY_REFUSES(
      Future<WithResponse<std::string>> create_multipart_upload(S, S, WriteParameters, OMeta))
  YORV_MEMORY_REFUSES(Future<WithResponse<UploadPartResult>> upload_part_from_buffer(
                          S, S, S, std::int64_t, OChunks, std::int64_t, OL, OSse,
                          std::optional<std::uint64_t>))
  YORV_MEMORY_REFUSES(Future<WithResponse<UploadPartResult>> upload_part_from_stream(
                          S, S, S, std::int64_t, std::optional<uni_client::ByteStream>,
                          std::int64_t, OL, OSse))
  YORV_MEMORY_REFUSES(Future<WithResponse<UploadPartResult>> upload_part_from_file(
                          S, S, S, std::int64_t, S, std::int64_t, OS, OL, OSse))
  YORV_MEMORY_REFUSES(Future<WithResponse<UploadPartCopyResult>> upload_part_copy(
                          S, S, S, S, S, std::int64_t, OS, OS, OSse, OSse))
  YORV_MEMORY_REFUSES(Future<uni_client::GetObjectReply> do_get_uploaded_part(
                          S, S, S, std::int64_t, OS, OL, OSse))
  YORV_MEMORY_REFUSES(Future<WithResponse<CompleteUploadResult>> complete_multipart_upload(
                          S, S, S, std::vector<uni_client::CompletedPart>, bool, OS))
  YORV_MEMORY_REFUSES(Future<ResponseInfo> abort_multipart_upload(S, S, S))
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
  std::string_view folder_key() const noexcept override { return uni_client::kYorvFolderKey; }
  std::uint8_t cloud_type() const noexcept override { return uni_client::kCloudTypeYorv; }

 private:
  struct Bucket {
    bool hierarchical = false;
    std::map<std::string, YorvObject> objects;
  };

  static ResponseInfo ok() {
    ResponseInfo info;
    info.request_id = "req-memory";
    info.status_code = 200;
    return info;
  }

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

  void record(std::string operation, const std::string& bucket, const std::string& key,
              std::string extra = {}) const {
    std::lock_guard lock(mutex_);
    calls_.push_back(BackendCall{std::move(operation), bucket, key, std::move(extra)});
  }

  std::optional<yorv_sdk::YorvError> failure_locked(const std::string& operation) const {
    auto found = failures_.find(operation);
    if (found == failures_.end()) return std::nullopt;
    return found->second;
  }

  const YorvObject& store_locked(const std::string& bucket, const std::string& key,
                                 std::int64_t size) const {
    Bucket& data = buckets_[bucket];
    if (data.hierarchical) {
      for (std::size_t at = key.find('/'); at != std::string::npos && at + 1 < key.size();
           at = key.find('/', at + 1)) {
        const std::string folder = key.substr(0, at + 1);
        if (!data.objects.contains(folder)) data.objects.emplace(folder, make(bucket, folder, 0));
      }
    }
    return data.objects.insert_or_assign(key, make(bucket, key, size)).first->second;
  }

  YorvObject make(const std::string& bucket, const std::string& key, std::int64_t size) const {
    const std::uint64_t serial = ++serial_;
    return YorvObject::make(bucket, key, size, "etag-" + std::to_string(serial), serial,
                            std::nullopt, "Normal", std::nullopt);
  }

  static std::string token_after(std::string_view name) { return "after:" + std::string(name); }

  ObjectList list_locked(const Bucket& data, const std::string& prefix, std::int64_t max_keys,
                         const std::string& delimiter, const std::string& token,
                         const std::string& start_after) const {
    ObjectList page;
    const std::int64_t limit = std::min(max_keys > 0 ? max_keys : 1000, page_limit);
    std::string after = start_after;
    if (token.starts_with("after:")) after = token.substr(6);
    auto it = after.empty() ? data.objects.lower_bound(prefix) : data.objects.upper_bound(after);
    if (it != data.objects.end() && it->first < prefix) it = data.objects.lower_bound(prefix);
    std::int64_t count = 0;
    std::string last;
    for (; it != data.objects.end() && it->first.starts_with(prefix); ++it) {
      std::optional<std::string> rolled;
      if (!delimiter.empty()) {
        const std::size_t at = it->first.find(delimiter, prefix.size());
        if (at != std::string::npos) rolled = it->first.substr(0, at + delimiter.size());
      }
      // A common prefix the page (or the token) already passed.
      if (rolled && !after.empty() && after.starts_with(*rolled)) continue;
      if (rolled && !page.common_prefixes.empty() &&
          page.common_prefixes.back().prefix == *rolled) {
        continue;
      }
      if (count == limit) {
        page.is_truncated = true;
        page.next_continuation_token = token_after(last);
        break;
      }
      ++count;
      if (rolled) {
        page.common_prefixes.push_back(YorvCommonPrefix{*rolled, std::nullopt});
        last = *rolled + "\xff";
      } else {
        page.objects.push_back(it->second);
        last = it->first;
      }
    }
    return page;
  }

  mutable std::mutex mutex_;
  mutable std::map<std::string, Bucket> buckets_;
  mutable std::vector<BackendCall> calls_;
  std::map<int, yorv_sdk::YorvError> list_failures_;
  std::map<std::string, yorv_sdk::YorvError, std::less<>> failures_;
  mutable std::atomic<int> list_calls_{0};
  mutable std::atomic<std::uint64_t> serial_{0};
  std::atomic<int> throw_at_{0};
  std::atomic<int> hold_from_{0};
  mutable std::atomic<int> held_{0};
  mutable platform::Notify gate_;
};

}  // namespace yorvnativeclient_core::testing
