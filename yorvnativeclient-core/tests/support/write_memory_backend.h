/*
 * Serves a client's object requests from maps in memory and lets a test steer and inspect them. A
 * logged operation runs in a fixed order: it is recorded, waits while its name is held, asks the
 * scripted fault, and only then reads or changes the maps under the mutex. The log therefore also
 * shows requests that are still held or were refused. Multipart data stays with its upload until
 * completion joins the parts into an object. The test's own helpers, such as put and erase, work
 * on the same maps but skip the log, the gate and the faults.
 */
#pragma once
// An in-memory storage service for write-path tests: objects, multipart
// uploads (with part copies checked against the source's etag), object
// copies and appends (with offset checks), a log of the write requests it
// served, scripted faults, and a gate that holds chosen requests until the
// test lets them go. Every other operation answers as the scripted FakeBackend does.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/codec/crc.h"
#include "platform/codec/digest.h"
#include "platform/codec/encoding.h"
#include "platform/sync/notify.h"
#include "support/yorv_client_test_support.h"

namespace yorvnativeclient_core::write_testing {

using yorv_client::testing::FakeBackend;
using yorv_client::testing::server_error;

// crc64 is the true checksum of data at all times. The corrupt_* switches change only the answers,
// so a test can compare what a caller was told with what was stored.
struct MemoryObject {
  std::string data;
  std::string etag;
  std::uint64_t crc64 = 0;
  std::string type = "Normal";
  std::optional<MetaParameters> meta;
  WriteParameters write_parameters;
};

struct MemoryPart {
  std::string data;
  std::string etag;
  std::uint64_t crc64 = 0;
};

// meta and write_parameters are given when the upload is created and pass to the object at
// completion. parts is keyed by part number, so a part sent again replaces the earlier one.
struct MemoryUpload {
  std::string key;
  std::map<std::int64_t, MemoryPart> parts;
  std::optional<MetaParameters> meta;
  WriteParameters write_parameters;
};

// One request the backend served or refused: its operation, the part
// number (0 when none), the offset of an append (-1 when none).
struct WriteRequest {
  std::string operation;
  std::int64_t part_number = 0;
  std::int64_t offset = -1;
  // What this holds depends on the operation: the stated length or "file" for puts and appends,
  // the range for gets and part copies, the source key for copies, the upload id for aborts, and
  // the listed part numbers for completions.
  std::string detail;
  // The CRC-64 the caller gave with a body (so that it is not digested
  // again as it is sent).
  std::optional<std::uint64_t> given_crc64;
};

// The quotes belong to the value, as in an HTTP ETag header: 32 hex digits between two quotes, 34
// characters in all. Conditions compare the whole string, so an etag without quotes does not
// match.
inline std::string md5_etag(std::string_view data) {
  const auto digest = platform::md5(data);
  return "\"" + platform::hex_lower(std::span<const std::uint8_t>(digest.data(), digest.size())) +
         "\"";
}

// Hands out a string in pieces of at most chunk bytes. chunk must be above zero, or the offset
// would never move and the body would never end.
class ChunkSource final : public platform::http::BodySource {
 public:
  ChunkSource(std::string data, std::size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
  asio::awaitable<platform::Result<std::optional<platform::Bytes>>> next() override {
    // Tested before the end of the data and only between chunks. With chunks of 65536 and fail_at_
    // 100000, a long body gives 131072 bytes before the error. A limit equal to the body's size
    // turns the clean end into an error; a larger one has no effect.
    if (fail_at_ && offset_ >= *fail_at_) {
      co_return platform::make_error(platform::Errc::io, "connection reset");
    }
    if (offset_ >= data_.size()) co_return std::optional<platform::Bytes>();
    // The last chunk may be shorter: 150 bytes in chunks of 64 come as 64, 64 and 22.
    const std::size_t count = std::min(chunk_, data_.size() - offset_);
    auto bytes = platform::Bytes::copy_from(std::string_view(data_).substr(offset_, count));
    offset_ += count;
    co_return std::optional<platform::Bytes>(std::move(bytes));
  }
  // Unset means the body reads through to its end; 0 fails the very first read.
  std::optional<std::size_t> fail_at_;

 private:
  std::string data_;
  std::size_t chunk_;
  std::size_t offset_ = 0;
};

// The operations are const, so the state they change is mutable. No lock is kept across a
// co_await: a held request would otherwise block the very call that is to release it.
class WriteMemoryBackend : public FakeBackend {
 public:
  using Fault = std::function<std::optional<yorv_sdk::YorvError>(const WriteRequest&)>;

  // Also decides the append rule: with Hns, append accepts objects whose type is not "Appendable".
  // It is read without the mutex, so set it before requests run.
  yorv_sdk::BucketType bucket_type = yorv_sdk::BucketType::Fns;

  // Consulted before each write request; an error answers it (nothing is
  // stored).
  void set_fault(Fault fault) {
    std::lock_guard lock(mutex_);
    fault_ = std::move(fault);
  }
  // Every later completion commits the object, then answers as though the
  // first answer had been lost and the retry found the upload gone.
  std::atomic<bool> lose_completion_answer{false};
  // Every later part upload and put answers this CRC-64 instead.
  std::atomic<bool> corrupt_crc{false};
  // Every later completion answers a wrong CRC-64 (the parts' are right).
  std::atomic<bool> corrupt_completion_crc{false};
  // Heads tell a wrong CRC-64 too: the stored bytes are not the ones sent.
  std::atomic<bool> corrupt_head_crc{false};
  // Gets state the whole object's CRC-64, ranged or not, as the service does.
  std::atomic<bool> state_crc_on_gets{false};
  // A read-back body fails after this many bytes; only the first this many
  // bodies when read_back_failures is set.
  std::optional<std::size_t> read_back_fails_at;
  // Counts down per body served while read_back_fails_at is set, even if that body is too short to
  // reach the failing offset. Guarded by mutex_ inside get_object.
  mutable std::optional<int> read_back_failures;
  // The next this many read-back bodies have their first byte flipped.
  mutable std::atomic<int> corrupt_read_backs{0};

  // Holds every later request of `operation` until release_held().
  void hold_operation(std::string operation) {
    // One operation is held at a time, and a second call replaces the name. Requests already
    // waiting under the old name are not woken by this; they stay until release_held().
    std::lock_guard lock(mutex_);
    held_operation_ = std::move(operation);
  }
  void release_held() {
    {
      std::lock_guard lock(mutex_);
      // The name must be cleared before the waiters are woken, since each of them checks it again
      // and would go back to waiting. An empty name matches no logged operation.
      held_operation_.clear();
    }
    gate_.notify_waiters();
  }
  // Requests waiting at the gate right now. A test can wait for this to rise before it acts,
  // knowing that the request is logged but has stored nothing yet.
  int held() const { return held_count_.load(); }

  // Places an object as a precondition of the test, replacing one with the same key. A type of
  // "Appendable" lets later appends go on from its end.
  void put(const std::string& key, std::string data, std::string type = "Normal") {
    std::lock_guard lock(mutex_);
    MemoryObject object;
    object.crc64 = platform::crc64(0, data);
    object.etag = md5_etag(data);
    object.data = std::move(data);
    object.type = std::move(type);
    objects_[key] = std::move(object);
  }
  void erase(const std::string& key) {
    std::lock_guard lock(mutex_);
    objects_.erase(key);
  }
  // Returns a copy, so the caller can use it after the lock is gone and while the stored object
  // changes. It takes mutex_ itself and must not be called with that mutex held.
  std::optional<MemoryObject> object(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto found = objects_.find(key);
    if (found == objects_.end()) return std::nullopt;
    return found->second;
  }
  // Completion and abort both remove an upload, so 0 at the end of a test shows that none was left
  // behind.
  std::size_t open_uploads() const {
    std::lock_guard lock(mutex_);
    return uploads_.size();
  }
  std::vector<WriteRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<std::string> request_names() const {
    std::vector<std::string> names;
    for (const auto& request : requests()) names.push_back(request.operation);
    return names;
  }
  // How often each part number was sent (uploads and copies).
  std::map<std::int64_t, int> part_sends() const {
    // Refused sends count too, because the log is written before the fault is asked. If part 2 is
    // refused once and sent again, the result is 1 for part 1 and 2 for part 2.
    std::map<std::int64_t, int> counts;
    for (const auto& request : requests()) {
      if (request.part_number > 0) ++counts[request.part_number];
    }
    return counts;
  }

  Future<WithResponse<yorv_sdk::BucketType>> get_bucket_type(S bucket) const override {
    co_return WithResponse<yorv_sdk::BucketType>{bucket_type, ok()};
  }

  // Neither logged nor held nor faulted, so heads do not show up in requests() and go through even
  // while a write is waiting.
  Future<WithResponse<YorvObject>> head_object(S bucket, S key, OS, OSse) const override {
    auto stored = object(key);
    if (!stored) co_return std::unexpected(server_error(404, "NoSuchKey", "0017-00000003"));
    co_return WithResponse<YorvObject>{
        YorvObject::make(bucket, key, static_cast<std::int64_t>(stored->data.size()), stored->etag,
                         corrupt_head_crc ? stored->crc64 ^ 1 : stored->crc64, std::nullopt,
                         stored->type, std::nullopt),
        ok()};
  }

  Future<uni_client::GetObjectReply> get_object(S bucket, S key, OS, OS if_match, OS range, OL,
                                                OSse) const override {
    // A read, but logged like the writes, so that a test can see which ranges were read back and
    // can hold or refuse them.
    auto request = log({"get_object", 0, -1, range.value_or("")});
    if (auto error = co_await gate_and_fault(request)) co_return std::unexpected(*error);
    auto stored = object(key);
    if (!stored) co_return std::unexpected(server_error(404, "NoSuchKey", "0017-00000003"));
    if (if_match && *if_match != stored->etag) {
      co_return std::unexpected(server_error(412, "PreconditionFailed", ""));
    }
    std::string data = stored->data;
    uni_client::GetObjectReply reply;
    if (range) {
      std::int64_t first = 0;
      std::int64_t last = 0;
      // Both ends are inclusive and the last is cut to the object. For 10 bytes, "bytes=4-99"
      // gives last 9, a content range of "bytes 4-9/10" and 6 bytes of data.
      std::sscanf(range->c_str(), "bytes=%ld-%ld", &first, &last);
      last = std::min<std::int64_t>(last, static_cast<std::int64_t>(data.size()) - 1);
      reply.result.content_range = "bytes " + std::to_string(first) + "-" +
                                   std::to_string(last) + "/" + std::to_string(data.size());
      data = data.substr(static_cast<std::size_t>(first),
                         static_cast<std::size_t>(last - first + 1));
    }
    // fetch_sub returns the value before the subtraction: a counter of 2 spoils two bodies, then
    // runs on below zero, so set it anew instead of adding to it. Empty bodies use up no count.
    // Only this reply's copy is changed; etag and CRC-64 still describe the stored bytes.
    if (!data.empty() && corrupt_read_backs.fetch_sub(1) > 0) {
      data[0] = static_cast<char>(data[0] ^ 0xff);
    }
    auto source = std::make_shared<ChunkSource>(data, 65536);
    {
      std::lock_guard lock(mutex_);
      // Without a count, every body gets the failing offset. With a count of 1, only the next one
      // does and later reads succeed, which lets a test follow a retry.
      if (!read_back_failures || *read_back_failures > 0) {
        source->fail_at_ = read_back_fails_at;
        if (read_back_failures && read_back_fails_at) --*read_back_failures;
      }
    }
    reply.body = source;
    // The length of the slice sent, not of the whole object; the total stands in content_range.
    reply.result.size = static_cast<std::int64_t>(data.size());
    reply.result.etag = stored->etag;
    if (state_crc_on_gets) reply.result.crc64 = stored->crc64;
    reply.response = ok();
    co_return reply;
  }

  Future<WithResponse<PutResult>> put_object_from_buffer(S bucket, S key, OChunks content,
                                                         std::int64_t length,
                                                         WriteParameters parameters, OMeta meta,
                                                         OL, std::optional<std::uint64_t> crc64) const override {
    // The caller's CRC-64 is only recorded here. The answer carries one computed from the bytes
    // that arrived.
    auto request = log({"put_object", 0, -1, std::to_string(length), crc64});
    if (auto error = co_await gate_and_fault(request)) co_return std::unexpected(*error);
    co_return store_object(key, joined(content), std::move(parameters), std::move(meta));
  }

  Future<WithResponse<PutResult>> put_object_from_file(S bucket, S key, S path,
                                                       std::int64_t length, OS, WriteParameters parameters,
                                                       OMeta meta, OL) const override {
    // "file" in place of a length lets a test tell which of the two put paths the caller took.
    auto request = log({"put_object", 0, -1, "file"});
    if (auto error = co_await gate_and_fault(request)) co_return std::unexpected(*error);
    co_return store_object(key, read_file(path, length), std::move(parameters), std::move(meta));
  }

  Future<WithResponse<AppendResult>> append_object_from_buffer(
      S bucket, S key, OChunks content, std::int64_t length, std::optional<std::int64_t> offset,
      std::optional<std::uint64_t> pre_crc64, WriteParameters parameters, OL) const override {
    // The log keeps -1 for an offset that was not given, while the append below treats it as 0.
    // Such a call succeeds only on a missing or empty object.
    auto request = log({"append_object", 0, offset.value_or(-1), std::to_string(length)});
    if (auto error = co_await gate_and_fault(request)) co_return std::unexpected(*error);
    co_return append(key, joined(content), offset.value_or(0), std::move(parameters));
  }

  Future<WithResponse<AppendResult>> append_object_from_file(
      S bucket, S key, S path, std::int64_t length, std::optional<std::int64_t> offset,
      std::optional<std::uint64_t>, WriteParameters parameters, OL) const override {
    auto request = log({"append_object", 0, offset.value_or(-1), "file"});
    if (auto error = co_await gate_and_fault(request)) co_return std::unexpected(*error);
    co_return append(key, read_file(path, length), offset.value_or(0), std::move(parameters));
  }

  Future<WithResponse<std::string>> create_multipart_upload(S bucket, S key,
                                                            WriteParameters parameters,
                                                            OMeta meta) const override {
    auto request = log({"create_multipart_upload", 0, -1, ""});
    if (auto error = co_await gate_and_fault(request)) co_return std::unexpected(*error);
    std::lock_guard lock(mutex_);
    // Ids count up from "upload-1" and are not reused, so a finished upload's id cannot reach a
    // newer one.
    const std::string id = "upload-" + std::to_string(++next_upload_);
    uploads_[id] = MemoryUpload{key, {}, std::move(meta), std::move(parameters)};
    co_return WithResponse<std::string>{id, ok()};
  }

  Future<WithResponse<UploadPartResult>> upload_part_from_buffer(S bucket, S key, S upload_id,
                                                                 std::int64_t number,
                                                                 OChunks content, std::int64_t,
                                                                 OL, OSse,
                                                                 std::optional<std::uint64_t> crc64 =
                                                                     std::nullopt) const override {
    // The number goes into the log for part_sends(). The key is not compared with the upload's;
    // the upload id alone finds the place to store the part.
    auto request = log({"upload_part", number, -1, "", crc64});
    if (auto error = co_await gate_and_fault(request)) co_return std::unexpected(*error);
    co_return store_part(upload_id, number, joined(content));
  }

  Future<WithResponse<UploadPartResult>> upload_part_from_file(S bucket, S key, S upload_id,
                                                               std::int64_t number, S path,
                                                               std::int64_t length, OS, OL,
                                                               OSse) const override {
    auto request = log({"upload_part", number, -1, "file"});
    if (auto error = co_await gate_and_fault(request)) co_return std::unexpected(*error);
    co_return store_part(upload_id, number, read_file(path, length));
  }

  Future<WithResponse<UploadPartCopyResult>> upload_part_copy(S bucket, S key, S src_bucket,
                                                              S src_key, S upload_id,
                                                              std::int64_t number, OS range,
                                                              OS src_if_match, OSse,
                                                              OSse) const override {
    auto request = log({"upload_part_copy", number, -1, range.value_or("")});
    if (auto error = co_await gate_and_fault(request)) co_return std::unexpected(*error);
    auto source = object(src_key);
    if (!source) co_return std::unexpected(server_error(404, "NoSuchKey", ""));
    if (src_if_match && *src_if_match != source->etag) {
      co_return std::unexpected(server_error(412, "PreconditionFailed", ""));
    }
    // Without a range the whole source is copied. With "bytes=5-9", first is 5 and last is 9, so 9
    // - 5 + 1 = 5 bytes are taken.
    std::int64_t first = 0;
    std::int64_t last = static_cast<std::int64_t>(source->data.size()) - 1;
    if (range) std::sscanf(range->c_str(), "bytes=%ld-%ld", &first, &last);
    auto stored = store_part(upload_id, number,
                             source->data.substr(static_cast<std::size_t>(first),
                                                 static_cast<std::size_t>(last - first + 1)));
    if (!stored) co_return std::unexpected(stored.error());
    co_return WithResponse<UploadPartCopyResult>{
        UploadPartCopyResult{stored->first.etag, number}, ok()};
  }

  // A copy of the whole source; the source's copy-source condition and the
  // destination's if-match are checked, and a copy onto itself is refused.
  Future<WithResponse<CopyResult>> copy_object(S bucket, S key, S src_bucket, S src_key,
                                               OS src_if_match, OS, WriteParameters parameters,
                                               OMeta meta, OSse) const override {
    auto request = log({"copy_object", 0, -1, src_key});
    if (auto error = co_await gate_and_fault(request)) co_return std::unexpected(*error);
    auto source = object(src_key);
    if (!source) co_return std::unexpected(server_error(404, "NoSuchKey", ""));
    if (src_if_match && *src_if_match != source->etag) {
      co_return std::unexpected(server_error(412, "PreconditionFailed", ""));
    }
    if (src_key == key) co_return std::unexpected(server_error(400, "InvalidRequest", ""));
    auto destination = object(key);
    // A condition on a destination that does not exist fails as well, with the same 412.
    if (parameters.if_match && (!destination || destination->etag != *parameters.if_match)) {
      co_return std::unexpected(server_error(412, "PreconditionFailed", ""));
    }
    // Locked only now because object() above takes the same mutex, which is not recursive. The
    // copy is made from the source as it was when looked up.
    std::lock_guard lock(mutex_);
    MemoryObject copy = *source;
    // Data, etag, CRC-64 and type come from the source; the meta is replaced by the request's,
    // even when the request gives none.
    copy.meta = std::move(meta);
    copy.write_parameters = std::move(parameters);
    objects_[key] = copy;
    co_return WithResponse<CopyResult>{CopyResult{copy.etag}, ok()};
  }

  Future<WithResponse<CompleteUploadResult>> complete_multipart_upload(
      S bucket, S key, S upload_id, std::vector<uni_client::CompletedPart> parts,
      bool forbid_overwrite, OS if_match) const override {
    // Keeps the order the caller listed, before any check: parts 1, 2 and 3 are logged as
    // "1,2,3,".
    std::string order;
    for (const auto& part : parts) order += std::to_string(part.part_number) + ",";
    auto request = log({"complete_multipart_upload", 0, -1, order});
    if (auto error = co_await gate_and_fault(request)) co_return std::unexpected(*error);
    std::lock_guard lock(mutex_);
    auto found = uploads_.find(upload_id);
    if (found == uploads_.end()) co_return std::unexpected(server_error(404, "NoSuchUpload", ""));
    std::int64_t previous = 0;
    MemoryObject object;
    for (const auto& part : parts) {
      // Numbers must rise strictly from above 0, so 2,1 and 1,1 are refused while a gap such as
      // 1,3 passes. Any refusal here leaves the upload open with its parts, and the caller can
      // complete it again.
      auto stored = found->second.parts.find(part.part_number);
      if (part.part_number <= previous) {
        co_return std::unexpected(server_error(400, "InvalidPartOrder", ""));
      }
      if (stored == found->second.parts.end() || stored->second.etag != part.etag) {
        co_return std::unexpected(server_error(400, "InvalidPart", ""));
      }
      previous = part.part_number;
      object.data += stored->second.data;
    }
    object.crc64 = platform::crc64(0, object.data);
    // Not the etag a single put of the same bytes would get: the part count follows the closing
    // quote, such as -2 for two parts.
    object.etag = md5_etag(object.data) + "-" + std::to_string(parts.size());
    object.meta = found->second.meta;
    object.write_parameters = found->second.write_parameters;
    // Ends the life of found, so meta and parameters are copied out first. Parts that were
    // uploaded but not listed go with it.
    uploads_.erase(found);
    const CompleteUploadResult result{
        object.etag, corrupt_crc || corrupt_completion_crc ? object.crc64 ^ 1 : object.crc64};
    objects_[key] = std::move(object);
    // Comes after the object is stored and the upload erased, so a caller that looks up the key
    // finds the finished object despite the 404.
    if (lose_completion_answer) {
      co_return std::unexpected(server_error(404, "NoSuchUpload", ""));
    }
    co_return WithResponse<CompleteUploadResult>{result, ok()};
  }

  Future<ResponseInfo> abort_multipart_upload(S bucket, S key, S upload_id) const override {
    auto request = log({"abort_multipart_upload", 0, -1, upload_id});
    if (auto error = co_await gate_and_fault(request)) co_return std::unexpected(*error);
    std::lock_guard lock(mutex_);
    // erase tells how many entries it removed, so a second abort, or one after completion, gets
    // the 404.
    if (uploads_.erase(upload_id) == 0) {
      co_return std::unexpected(server_error(404, "NoSuchUpload", ""));
    }
    co_return ok();
  }

 private:
  static ResponseInfo ok() {
    ResponseInfo info;
    info.status_code = 200;
    info.request_id = "memory";
    return info;
  }

  // Missing content counts as an empty body.
  static std::string joined(const OChunks& content) {
    std::string data;
    if (!content) return data;
    for (const auto& chunk : *content) data.append(chunk.view());
    return data;
  }

  // Reads from the start of the file, at most length bytes. A shorter file gives what it has:
  // length 10 on a 4-byte file yields 4 bytes. If the file cannot be opened, the result stays
  // length zero bytes.
  static std::string read_file(const std::string& path, std::int64_t length) {
    std::string data(static_cast<std::size_t>(length), '\0');
    if (FILE* file = std::fopen(path.c_str(), "rb")) {
      data.resize(std::fread(data.data(), 1, data.size(), file));
      std::fclose(file);
    }
    return data;
  }

  WriteRequest log(WriteRequest request) const {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    return request;
  }

  // Waits while the request's operation is held, then returns the fault's error or nullopt to go
  // on. Call it after log and without mutex_, which it takes itself.
  asio::awaitable<std::optional<yorv_sdk::YorvError>> gate_and_fault(
      const WriteRequest& request) const {
    for (;;) {
      // Taken before the name is checked, so that a release falling between the check and the wait
      // is not missed. After waking, the loop checks again, since the operation may have been held
      // anew.
      auto released = gate_.notified();
      {
        std::lock_guard lock(mutex_);
        if (held_operation_ != request.operation) break;
      }
      // The destructor lowers the count even if the coroutine is destroyed while it waits, so
      // held() does not keep counting a request that is gone.
      struct Count {
        std::atomic<int>& count;
        ~Count() { --count; }
      };
      ++held_count_;
      Count counted{held_count_};
      co_await released.wait();
    }
    Fault fault;
    {
      std::lock_guard lock(mutex_);
      // Copied so that it runs without the lock: a fault may itself call requests() or object(),
      // which would deadlock otherwise.
      fault = fault_;
    }
    if (fault) co_return fault(request);
    co_return std::nullopt;
  }

  yorv_sdk::Result<WithResponse<PutResult>> store_object(const std::string& key, std::string data,
                                                          WriteParameters parameters,
                                                          OMeta meta) const {
    std::lock_guard lock(mutex_);
    MemoryObject object;
    object.crc64 = platform::crc64(0, data);
    object.etag = md5_etag(data);
    object.data = std::move(data);
    object.meta = std::move(meta);
    object.write_parameters = std::move(parameters);
    // Flipping the lowest bit makes the answer differ from the true CRC-64 in every case. Built
    // before the object is moved into the map.
    const PutResult result{object.etag, corrupt_crc ? object.crc64 ^ 1 : object.crc64};
    objects_[key] = std::move(object);
    return WithResponse<PutResult>{result, ok()};
  }

  yorv_sdk::Result<WithResponse<AppendResult>> append(const std::string& key, std::string data,
                                                      std::int64_t offset,
                                                      WriteParameters parameters) const {
    std::lock_guard lock(mutex_);
    auto found = objects_.find(key);
    if (found == objects_.end()) {
      // Only offset 0 may create the object; any other offset on a missing key fails and leaves
      // nothing behind.
      if (offset != 0) return std::unexpected(server_error(409, "PositionNotEqualToLength", ""));
      MemoryObject object;
      object.type = "Appendable";
      object.write_parameters = std::move(parameters);
      found = objects_.emplace(key, std::move(object)).first;
    }
    MemoryObject& object = found->second;
    // A hierarchical bucket writes into any object at its end.
    if (object.type != "Appendable" && bucket_type != yorv_sdk::BucketType::Hns) {
      return std::unexpected(server_error(409, "ObjectNotAppendable", ""));
    }
    // An append must start exactly at the end. After 5 bytes, offset 5 with 3 more is accepted and
    // answers 8; sending the same append again fails, because the end has moved to 8.
    if (offset != static_cast<std::int64_t>(object.data.size())) {
      return std::unexpected(server_error(409, "PositionNotEqualToLength", ""));
    }
    object.data += data;
    object.crc64 = platform::crc64(0, object.data);
    object.etag = md5_etag(object.data);
    return WithResponse<AppendResult>{
        AppendResult{static_cast<std::int64_t>(object.data.size()),
                     corrupt_crc ? object.crc64 ^ 1 : object.crc64},
        ok()};
  }

  // Shared by uploads and part copies. The upload is looked up only here, after the gate, so one
  // that was aborted while the part was held answers NoSuchUpload.
  yorv_sdk::Result<WithResponse<UploadPartResult>> store_part(const std::string& upload_id,
                                                              std::int64_t number,
                                                              std::string data) const {
    std::lock_guard lock(mutex_);
    auto found = uploads_.find(upload_id);
    if (found == uploads_.end()) return std::unexpected(server_error(404, "NoSuchUpload", ""));
    MemoryPart part{std::move(data), "", 0};
    part.crc64 = platform::crc64(0, part.data);
    part.etag = md5_etag(part.data);
    const UploadPartResult result{part.etag, number, corrupt_crc ? part.crc64 ^ 1 : part.crc64};
    found->second.parts[number] = std::move(part);
    return WithResponse<UploadPartResult>{result, ok()};
  }

  // Guards the maps, the log, fault_, held_operation_ and read_back_failures. The atomics are read
  // without it.
  mutable std::mutex mutex_;
  // Keyed by object key alone: the bucket name plays no part, so the same key in two buckets is
  // one object.
  mutable std::map<std::string, MemoryObject> objects_;
  mutable std::map<std::string, MemoryUpload> uploads_;
  mutable std::vector<WriteRequest> requests_;
  mutable int next_upload_ = 0;
  Fault fault_;
  std::string held_operation_;
  platform::Notify gate_;
  mutable std::atomic<int> held_count_{0};
};

}  // namespace yorvnativeclient_core::write_testing
