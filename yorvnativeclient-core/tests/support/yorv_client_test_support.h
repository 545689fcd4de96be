/*
 * Tests script the backend by operation name, run client calls against it, then read back what it
 * saw. Nearly every override passes its arguments to one shared coroutine, which records the call,
 * waits at the gate if the operation is held, then returns the scripted error or builds a reply
 * from the result type. The scripts and records are shared between the test's thread and the
 * runtime's, so a mutex or atomics guard them. A script takes effect on an operation only if its
 * name matches the recorded one exactly.
 */
#pragma once
// The core client over a scripted backend, for tests of what the client
// itself does around each request: a metrics sink that keeps every emit, a
// backend that records its calls, answers with recognisable values and can
// fail or hold any operation, and a client assembled over them.
#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/core_test_support.h"
#include "support/recording_sink.h"
#include "platform/sync/once_latch.h"
#include "platform/runtime/runtime.h"
#include "yorvnativeclient_core/budget/buffer_pool.h"
#include "yorvnativeclient_core/metrics/sink.h"
#include "yorvnativeclient_core/budget/quota_limiter.h"
#include "yorvnativeclient_core/backend/uni_client.h"
#include "yorvnativeclient_core/client/yorv_client.h"

namespace yorvnativeclient_core::yorv_client::testing {

using yorvnativeclient_core::testing::eventually;
using yorvnativeclient_core::testing::run;
using yorvnativeclient_core::testing::test_runtime;
using yorvnativeclient_core::testing::Emitted;
using yorvnativeclient_core::testing::RecordingSink;
using yorvnativeclient_core::testing::TagList;

// What the scripted backend was called with: the operation and each
// argument as text.
struct Call {
  // The same string that fail() and hold() match against.
  std::string operation;
  // One entry for each argument the override passes on, in that order. Parameters that an override
  // leaves unnamed do not appear here.
  std::vector<std::string> arguments;
};

// Arguments as text: "none" for an absent optional.
inline std::string describe(const std::string& value) { return value; }
// The integer overloads need exact types: a plain int converts equally well to this one, the
// unsigned one and the bool one, so the call would be ambiguous.
inline std::string describe(std::int64_t value) { return std::to_string(value); }
inline std::string describe(std::uint64_t value) { return std::to_string(value); }
// A string literal would land here, since pointer to bool is a standard conversion and beats the
// one to std::string. Text arguments must therefore already be std::string.
inline std::string describe(bool value) { return value ? "true" : "false"; }
// The values become a single argument: "a" and "b" give "[a,b]", and an empty list gives "[]".
inline std::string describe(const std::vector<std::string>& values) {
  std::string out = "[";
  for (const std::string& value : values) out += (out.size() > 1 ? "," : "") + value;
  return out + "]";
}
// The count comes before the joined bytes, so the same content split differently still compares
// unequal: "ab" and "c" give "chunks:2:abc", while "abc" gives "chunks:1:abc".
inline std::string describe(const uni_client::ChunkSequence& chunks) {
  std::string out = "chunks:" + std::to_string(chunks.size()) + ":";
  for (const platform::Bytes& chunk : chunks) out.append(chunk.view());
  return out;
}
// Keeps the caller's order, so a test can see whether parts were sorted: "parts:1=x;2=y;".
inline std::string describe(const std::vector<uni_client::CompletedPart>& parts) {
  std::string out = "parts:";
  for (const auto& part : parts) out += std::to_string(part.part_number) + "=" + part.etag + ";";
  return out;
}
// Shows only that a limiter was passed; last_limiter() gives the limiter itself.
inline std::string describe(const uni_client::RateLimiter&) { return "limiter"; }
// Only the content type is shown; other fields can differ between two calls that read the same
// here. An absent type and an empty one both give "write:".
inline std::string describe(const WriteParameters& parameters) {
  return "write:" + parameters.content_type.value_or("");
}
inline std::string describe(const MetaParameters& parameters) {
  return "meta:" + parameters.cache_control;
}
inline std::string describe(const SSEType&) { return "sse"; }
// Only the number of entries is recorded, so two tags give "map:2" whatever their keys.
inline std::string describe(const StringMap& map) { return "map:" + std::to_string(map.size()); }
// The stream is not read, so recording a call consumes none of its content.
inline std::string describe(const uni_client::ByteStream&) { return "stream"; }
// Overloads for types of other namespaces must be declared above this template. The inner call
// finds them by ordinary lookup at this point, because argument-dependent lookup would search only
// the namespaces of the types themselves.
template <class T>
std::string describe(const std::optional<T>& value) {
  return value ? describe(*value) : std::string("none");
}

// A backend that answers every operation with a default record carrying
// the response info {request_id "req-<operation>", status 200}, unless the
// operation is scripted to fail or to wait.
class FakeBackend : public uni_client::UniClient {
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

  // Every later call of `operation` fails with `error`.
  void fail(std::string operation, yorv_sdk::YorvError error) {
    std::lock_guard lock(mutex_);
    // A second script for the same operation replaces the first. Entries are not removed, so the
    // operation goes on failing for the backend's lifetime.
    failures_.insert_or_assign(std::move(operation), std::move(error));
  }
  // Every later call of `operation` waits until release() (the wait can be
  // cancelled). "shutdown" holds the shutdown.
  void hold(std::string operation) {
    std::lock_guard lock(mutex_);
    // Names are only added, and release() does not take them off. A duplicate does no harm, as the
    // lookup stops at the first match.
    held_.push_back(std::move(operation));
  }
  // One gate serves all held operations, so they cannot be released one by one.
  void release() { gate_.set(); }
  // A held call that is cancelled answers with a transport error, as an
  // HTTP client may, instead of unwinding.
  void answer_cancellation_with_error() { cancellation_as_error_ = true; }
  // Calls waiting in hold() now.
  int waiting() const { return waiting_.load(); }

  // The object every head answers with.
  YorvObject head_answer = YorvObject::make("b", "k", 11, "etag-11", 42, std::nullopt, "Normal",
                                            std::nullopt);
  // The upload id every multipart creation answers with.
  std::string created_upload_id = "upload-1";

  // Returns a copy made under the lock, so a test can walk it while the runtime's threads record
  // further calls.
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> operations() const {
    // Must not lock here: calls() takes the same mutex, which is not recursive.
    std::vector<std::string> names;
    for (const Call& call : calls()) names.push_back(call.operation);
    return names;
  }
  // The rate limiter of the last data call, if any.
  std::optional<uni_client::RateLimiter> last_limiter() const {
    std::lock_guard lock(mutex_);
    return last_limiter_;
  }
  int shutdowns() const { return shutdowns_.load(); }

  Future<ResponseInfo> create_bucket(S bucket, S bucket_type) const override {
    // The shared coroutine takes its arguments by reference. They are by-value parameters in this
    // coroutine's frame, which lives until the co_await completes; handing back the inner
    // awaitable without awaiting it would leave the references dangling.
    co_return co_await answer<ResponseInfo>("create_bucket", bucket, bucket_type);
  }
  Future<ResponseInfo> delete_bucket(S bucket) const override {
    co_return co_await answer<ResponseInfo>("delete_bucket", bucket);
  }
  Future<WithResponse<YorvBucket>> head_bucket(S bucket) const override {
    co_return co_await answer<WithResponse<YorvBucket>>("head_bucket", bucket);
  }
  Future<WithResponse<yorv_sdk::BucketType>> get_bucket_type(S bucket) const override {
    co_return co_await answer<WithResponse<yorv_sdk::BucketType>>("get_bucket_type", bucket);
  }
  Future<WithResponse<BucketQuota>> get_bucket_quota(S bucket) const override {
    co_return co_await answer<WithResponse<BucketQuota>>("get_bucket_quota", bucket);
  }
  Future<WithResponse<std::vector<YorvBucket>>> list_buckets(OS project_name,
                                                             OS bucket_type) const override {
    // Both filters are always recorded: with neither given, the arguments are "none" and "none".
    co_return co_await answer<WithResponse<std::vector<YorvBucket>>>("list_buckets",
                                                                     project_name, bucket_type);
  }
  Future<WithResponse<NamespaceList>> list_namespaces(S instance_id, std::int64_t limit, S marker,
                                                      S owner_type, S owner_id) const override {
    co_return co_await answer<WithResponse<NamespaceList>>("list_namespaces", instance_id, limit,
                                                           marker, owner_type, owner_id);
  }
  Future<WithResponse<ObjectList>> list_objects(S bucket, S prefix, std::int64_t max_keys,
                                                S delimiter, S continuation_token,
                                                S start_after) const override {
    // The positions follow the parameters, so max_keys is arguments[2], as text.
    co_return co_await answer<WithResponse<ObjectList>>(
        "list_objects", bucket, prefix, max_keys, delimiter, continuation_token, start_after);
  }
  Future<WithResponse<VersionList>> list_versions(S bucket, S prefix, std::int64_t max_keys,
                                                  S delimiter, S key_marker,
                                                  S version_id_marker) const override {
    co_return co_await answer<WithResponse<VersionList>>(
        "list_versions", bucket, prefix, max_keys, delimiter, key_marker, version_id_marker);
  }
  Future<WithResponse<YorvObject>> head_object(S bucket, S key, OS version_id,
                                               OSse sse) const override {
    co_return co_await answer<WithResponse<YorvObject>>("head_object", bucket, key, version_id,
                                                        sse);
  }
  Future<WithResponse<FileStatus>> get_file_status(S bucket, S key) const override {
    co_return co_await answer<WithResponse<FileStatus>>("get_file_status", bucket, key);
  }
  Future<ResponseInfo> delete_object(S bucket, S key, OS version_id, OS if_match,
                                     bool recursive) const override {
    co_return co_await answer<ResponseInfo>("delete_object", bucket, key, version_id, if_match,
                                            recursive);
  }
  Future<ResponseInfo> delete_multi_objects(S bucket, std::vector<S> keys) const override {
    // The keys count as one argument: bucket "b" with keys "x" and "y" records "b" and "[x,y]".
    co_return co_await answer<ResponseInfo>("delete_multi_objects", bucket, keys);
  }
  Future<uni_client::GetObjectReply> get_object(S bucket, S key, OS version_id, OS if_match,
                                                OS range, OL rate_limiter,
                                                OSse sse) const override {
    // Kept before the call is answered, so the limiter can be inspected even while the call is
    // held or when it fails.
    keep_limiter(rate_limiter);
    co_return co_await answer<uni_client::GetObjectReply>("get_object", bucket, key, version_id,
                                                          if_match, range, rate_limiter, sse);
  }
  Future<WithResponse<PutResult>> put_object_from_buffer(S bucket, S key, OChunks content,
                                                         std::int64_t content_length,
                                                         WriteParameters write_parameters,
                                                         OMeta meta_parameters,
                                                         OL rate_limiter,
                                                         std::optional<std::uint64_t>) const override {
    keep_limiter(rate_limiter);
    // The content is recorded with its bytes, so a test can compare what was sent. The last,
    // unnamed parameter is not recorded.
    co_return co_await answer<WithResponse<PutResult>>("put_object_from_buffer", bucket, key,
                                                       content, content_length, write_parameters,
                                                       meta_parameters, rate_limiter);
  }
  Future<WithResponse<PutResult>> put_object_from_stream(
      S bucket, S key, std::optional<uni_client::ByteStream> content, std::int64_t content_length,
      WriteParameters write_parameters, OMeta meta_parameters, OL rate_limiter) const override {
    keep_limiter(rate_limiter);
    // Records "stream" or "none" for the content and never reads it; content_length is what the
    // caller claimed.
    co_return co_await answer<WithResponse<PutResult>>("put_object_from_stream", bucket, key,
                                                       content, content_length, write_parameters,
                                                       meta_parameters, rate_limiter);
  }
  Future<WithResponse<PutResult>> put_object_from_file(S bucket, S key, S file_path,
                                                       std::int64_t content_length,
                                                       OS content_md5,
                                                       WriteParameters write_parameters,
                                                       OMeta meta_parameters,
                                                       OL rate_limiter) const override {
    keep_limiter(rate_limiter);
    // The path is recorded as text and the file is not opened, so it need not exist.
    co_return co_await answer<WithResponse<PutResult>>(
        "put_object_from_file", bucket, key, file_path, content_length, content_md5,
        write_parameters, meta_parameters, rate_limiter);
  }
  Future<WithResponse<AppendResult>> append_object_from_file(
      S bucket, S key, S file_path, std::int64_t content_length,
      std::optional<std::int64_t> offset, std::optional<std::uint64_t> pre_crc64,
      WriteParameters write_parameters, OL rate_limiter) const override {
    keep_limiter(rate_limiter);
    // Absent and zero stay distinct for the offset and the checksum: "none" against "0".
    co_return co_await answer<WithResponse<AppendResult>>(
        "append_object_from_file", bucket, key, file_path, content_length, offset, pre_crc64,
        write_parameters, rate_limiter);
  }
  Future<WithResponse<AppendResult>> append_object_from_buffer(
      S bucket, S key, OChunks content, std::int64_t content_length,
      std::optional<std::int64_t> offset, std::optional<std::uint64_t> pre_crc64,
      WriteParameters write_parameters, OL rate_limiter) const override {
    keep_limiter(rate_limiter);
    co_return co_await answer<WithResponse<AppendResult>>(
        "append_object_from_buffer", bucket, key, content, content_length, offset, pre_crc64,
        write_parameters, rate_limiter);
  }
  Future<ResponseInfo> rename_object(S bucket, S key, S new_key, bool recursive_mkdir,
                                     bool forbid_overwrite) const override {
    co_return co_await answer<ResponseInfo>("rename_object", bucket, key, new_key,
                                            recursive_mkdir, forbid_overwrite);
  }
  Future<ResponseInfo> rename_folder(S bucket, S key, S new_key, bool recursive_mkdir,
                                     bool forbid_overwrite) const override {
    // The arguments have the same layout as for rename_object, so only the operation name tells
    // the two apart.
    co_return co_await answer<ResponseInfo>("rename_folder", bucket, key, new_key,
                                            recursive_mkdir, forbid_overwrite);
  }
  Future<WithResponse<CopyResult>> copy_object(S bucket, S key, S src_bucket, S src_key,
                                               OS src_if_match, OS meta_directive,
                                               WriteParameters write_parameters,
                                               OMeta meta_parameters,
                                               OSse src_sse) const override {
    // The destination comes first: arguments[0] and [1] are the target, [2] and [3] the source.
    co_return co_await answer<WithResponse<CopyResult>>(
        "copy_object", bucket, key, src_bucket, src_key, src_if_match, meta_directive,
        write_parameters, meta_parameters, src_sse);
  }
  Future<ResponseInfo> set_object_meta(S bucket, S key, OS version_id,
                                       MetaParameters meta_parameters) const override {
    co_return co_await answer<ResponseInfo>("set_object_meta", bucket, key, version_id,
                                            meta_parameters);
  }
  Future<WithResponse<std::string>> create_multipart_upload(
      S bucket, S key, WriteParameters write_parameters, OMeta meta_parameters) const override {
    co_return co_await answer<WithResponse<std::string>>("create_multipart_upload", bucket, key,
                                                         write_parameters, meta_parameters);
  }
  Future<WithResponse<UploadPartResult>> upload_part_from_buffer(
      S bucket, S key, S upload_id, std::int64_t part_number, OChunks content,
      std::int64_t content_length, OL rate_limiter, OSse sse,
      std::optional<std::uint64_t> = std::nullopt) const override {
    keep_limiter(rate_limiter);
    // part_number is arguments[3], after bucket, key and upload id.
    co_return co_await answer<WithResponse<UploadPartResult>>(
        "upload_part_from_buffer", bucket, key, upload_id, part_number, content, content_length,
        rate_limiter, sse);
  }
  Future<WithResponse<UploadPartResult>> upload_part_from_stream(
      S bucket, S key, S upload_id, std::int64_t part_number,
      std::optional<uni_client::ByteStream> content, std::int64_t content_length, OL rate_limiter,
      OSse sse) const override {
    keep_limiter(rate_limiter);
    co_return co_await answer<WithResponse<UploadPartResult>>(
        "upload_part_from_stream", bucket, key, upload_id, part_number, content, content_length,
        rate_limiter, sse);
  }
  Future<WithResponse<UploadPartResult>> upload_part_from_file(
      S bucket, S key, S upload_id, std::int64_t part_number, S file_path,
      std::int64_t content_length, OS content_md5, OL rate_limiter, OSse sse) const override {
    keep_limiter(rate_limiter);
    co_return co_await answer<WithResponse<UploadPartResult>>(
        "upload_part_from_file", bucket, key, upload_id, part_number, file_path, content_length,
        content_md5, rate_limiter, sse);
  }
  Future<WithResponse<UploadPartCopyResult>> upload_part_copy(
      S bucket, S key, S src_bucket, S src_key, S upload_id, std::int64_t part_number,
      OS copy_source_range, OS src_if_match, OSse sse, OSse src_sse) const override {
    co_return co_await answer<WithResponse<UploadPartCopyResult>>(
        "upload_part_copy", bucket, key, src_bucket, src_key, upload_id, part_number,
        copy_source_range, src_if_match, sse, src_sse);
  }
  Future<uni_client::GetObjectReply> do_get_uploaded_part(S bucket, S key, S upload_id,
                                                          std::int64_t part_number, OS range,
                                                          OL rate_limiter,
                                                          OSse sse) const override {
    // Recorded without the method's "do_" prefix, so scripts and expected operation lists must use
    // "get_uploaded_part".
    co_return co_await answer<uni_client::GetObjectReply>(
        "get_uploaded_part", bucket, key, upload_id, part_number, range, rate_limiter, sse);
  }
  Future<WithResponse<CompleteUploadResult>> complete_multipart_upload(
      S bucket, S key, S upload_id, std::vector<uni_client::CompletedPart> parts,
      bool forbid_overwrite, OS if_match) const override {
    // All the parts form one argument, the fourth, ahead of the overwrite flag and the condition.
    co_return co_await answer<WithResponse<CompleteUploadResult>>(
        "complete_multipart_upload", bucket, key, upload_id, parts, forbid_overwrite, if_match);
  }
  Future<ResponseInfo> abort_multipart_upload(S bucket, S key, S upload_id) const override {
    co_return co_await answer<ResponseInfo>("abort_multipart_upload", bucket, key, upload_id);
  }
  Future<WithResponse<MultipartUploadList>> list_multipart_uploads(
      S bucket, S prefix, S key_marker, S upload_id_marker,
      std::int64_t max_uploads) const override {
    co_return co_await answer<WithResponse<MultipartUploadList>>(
        "list_multipart_uploads", bucket, prefix, key_marker, upload_id_marker, max_uploads);
  }
  Future<ResponseInfo> put_object_tags(S bucket, S key, StringMap tags) const override {
    co_return co_await answer<ResponseInfo>("put_object_tags", bucket, key, tags);
  }
  Future<WithResponse<StringMap>> get_object_tags(S bucket, S key) const override {
    co_return co_await answer<WithResponse<StringMap>>("get_object_tags", bucket, key);
  }
  Future<ResponseInfo> delete_object_tags(S bucket, S key) const override {
    co_return co_await answer<ResponseInfo>("delete_object_tags", bucket, key);
  }
  Future<uni_client::SignedUrl> pre_signed_url(S method, S bucket, S key, std::int64_t, StringMap,
                                               StringMap, S, std::optional<bool>,
                                               bool) const override {
    // Only the method, bucket and key are recorded; the remaining parameters leave no trace in the
    // call.
    co_return co_await answer<uni_client::SignedUrl>("pre_signed_url", method, bucket, key);
  }
  asio::awaitable<void> shutdown() const override {
    // Counted before the wait, so a test can see that a held shutdown has begun. It bypasses
    // answer(): it is not among calls(), a failure scripted for it has no effect, and a cancelled
    // wait unwinds whatever answer_cancellation_with_error() set.
    ++shutdowns_;
    if (is_held("shutdown")) co_await wait_at_gate();
  }
  Future<void> refresh_credential(S, S, OS) const override {
    // Also bypasses answer(), so it is neither recorded nor open to fail() or hold().
    co_return yorv_sdk::Result<void>();
  }
  std::string_view folder_key() const noexcept override { return uni_client::kYorvFolderKey; }
  std::uint8_t cloud_type() const noexcept override { return uni_client::kCloudTypeYorv; }

 private:
  // Releases the lock before returning, so that callers do not hold it across a co_await, where
  // the coroutine may suspend and other calls would block.
  bool is_held(std::string_view operation) const {
    std::lock_guard lock(mutex_);
    for (const std::string& held : held_) {
      if (held == operation) return true;
    }
    return false;
  }

  asio::awaitable<void> wait_at_gate() const {
    // The count drops in a destructor, so it is right after a normal release, after a cancellation
    // that throws, and when the suspended coroutine is destroyed.
    struct Count {
      std::atomic<int>& waiting;
      ~Count() { --waiting; }
    };
    ++waiting_;
    Count count{waiting_};
    co_await gate_.wait();
  }

  void keep_limiter(const OL& limiter) const {
    std::lock_guard lock(mutex_);
    // An absent limiter overwrites an earlier one, so the value belongs to the latest call that
    // came through here.
    last_limiter_ = limiter;
  }

  // Chooses the shape of the reply by type at compile time. The request id is derived from the
  // operation, as in "req-head_object", so a test can tell which request a response came from.
  template <class T>
  T reply(const std::string& operation) const {
    ResponseInfo info;
    info.request_id = "req-" + operation;
    info.status_code = 200;
    if constexpr (std::is_same_v<T, ResponseInfo>) {
      return info;
    } else if constexpr (std::is_same_v<T, uni_client::GetObjectReply>) {
      uni_client::GetObjectReply reply;
      // Only the size and the response info are set; the rest of the reply keeps its defaults.
      reply.result.size = 4;
      reply.response = std::move(info);
      return reply;
    } else if constexpr (std::is_same_v<T, uni_client::SignedUrl>) {
      // A signed URL carries no response info, so the record built above goes unused for it.
      return T("https://signed", StringMap{});
    } else {
      // The fallback needs a default-constructible T whose second member takes the response info.
      // A result type of another shape needs a branch of its own above.
      T pair;
      pair.second = std::move(info);
      // Needs if constexpr, as the assignment would not compile for other result types. The head
      // answer and the upload id are read without the lock, so set them before calls are in
      // flight.
      if constexpr (std::is_same_v<T, WithResponse<YorvObject>>) pair.first = head_answer;
      if constexpr (std::is_same_v<T, WithResponse<std::string>>) {
        // The type alone does not identify the operation, so the name is checked too; any other
        // operation answering with a string would get an empty one.
        if (operation == "create_multipart_upload") pair.first = created_upload_id;
      }
      return pair;
    }
  }

  // The order of steps is what tests rely on: record, wait, then fail or reply. T must be named by
  // the caller, since no argument determines it.
  template <class T, class... Args>
  Future<T> answer(std::string operation, const Args&... arguments) const {
    {
      // Recorded before any wait, so a held call already shows in calls(). The scope ends the lock
      // before is_held(), which locks the same mutex.
      std::lock_guard lock(mutex_);
      calls_.push_back(Call{operation, {describe(arguments)...}});
    }
    bool cancelled = false;
    if (is_held(operation)) {
      try {
        co_await wait_at_gate();
      } catch (const boost::system::system_error&) {
        // Asio reports a cancelled wait by throwing system_error. By default it passes on and
        // unwinds the caller; with the flag set it becomes an ordinary error result below.
        if (!cancellation_as_error_) throw;
        cancelled = true;
      }
    }
    // Comes before the scripted failures, so a cancelled call gives this error even when fail()
    // names the same operation.
    if (cancelled) {
      co_return std::unexpected(yorv_sdk::YorvError::client_error_with_cause(
          "request was cancelled", yorv_sdk::GenericError::http_request("cancelled")));
    }
    std::optional<yorv_sdk::YorvError> failure;
    {
      // Looked up after the wait, so a failure scripted while the call is held still applies to
      // it. The error is copied, which leaves the script in place for later calls.
      std::lock_guard lock(mutex_);
      if (auto found = failures_.find(operation); found != failures_.end()) {
        failure = found->second;
      }
    }
    if (failure) co_return std::unexpected(std::move(*failure));
    co_return reply<T>(operation);
  }

  // Guards the recorded calls, the last limiter, the failures and the held names. It is mutable,
  // like the records, because the backend interface's operations are const.
  mutable std::mutex mutex_;
  mutable std::vector<Call> calls_;
  mutable std::optional<uni_client::RateLimiter> last_limiter_;
  std::map<std::string, yorv_sdk::YorvError, std::less<>> failures_;
  std::vector<std::string> held_;
  platform::OnceLatch gate_;
  // Atomic because the test polls it from its own thread while runtime threads enter and leave the
  // gate.
  mutable std::atomic<int> waiting_{0};
  mutable std::atomic<int> shutdowns_{0};
  std::atomic<bool> cancellation_as_error_{false};
};

// A client record over `backend`, assembled as construction would, with a
// small buffer pool.
inline std::shared_ptr<YorvClient> client_over(std::shared_ptr<uni_client::UniClient> backend,
                                               std::shared_ptr<platform::Runtime> runtime,
                                               std::shared_ptr<metrics::MClient> sink) {
  // Quota 0 means unlimited. Only the backend, runtime and sink are filled in below; other fields
  // keep the record's defaults, so a test that depends on one sets it on the returned client.
  auto client =
      std::make_shared<YorvClient>(common::BufferPool(4096, 4096, QuotaLimiter::create(0)));
  // The client shares ownership. A test that wants to script the backend or read its calls keeps
  // its own pointer of the concrete type.
  client->uni_client = std::move(backend);
  client->runtime = std::move(runtime);
  client->metrics_client = std::move(sink);
  return client;
}

// Builds an error to pass to fail(). Its request id is "req-failed" rather than "req-" and the
// operation, so a test can see that the id came from the error and not from a normal reply.
inline yorv_sdk::YorvError server_error(std::int64_t status, std::string code, std::string ec) {
  yorv_sdk::YorvServerError error;
  error.message = "scripted";
  error.code = std::move(code);
  error.status_code = status;
  error.ec = std::move(ec);
  error.request_id = "req-failed";
  return yorv_sdk::YorvError(std::move(error));
}

}  // namespace yorvnativeclient_core::yorv_client::testing
