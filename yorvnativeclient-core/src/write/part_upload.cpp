// Multipart mode: one task per staged part, under a part-task permit. Part
// 1's task decides between one plain put (the whole object is this part)
// and creating the multipart upload; the other parts wait for that step.
#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "platform/log/log.h"
#include "yorvnativeclient_core/client/abortable_request.h"
#include "yorvnativeclient_core/client/lost_answer.h"
#include "yorvnativeclient_core/client/yorv_client.h"
#include "yorvnativeclient_core/common/error.h"
#include "yorvnativeclient_core/log/names.h"
#include "yorvnativeclient_core/write/part_body.h"
#include "yorvnativeclient_core/write/upload_context.h"

namespace yorvnativeclient_core::write_stream {
namespace {

using namespace asio::experimental::awaitable_operators;
using resumable_upload::UploadedInfo;
using resumable_upload::UploadedPart;

constexpr const char* kModule = "yorvnativeclient_core::write_stream";

}  // namespace

// Tries the own acquirer first, then the shared one if given, and waits for whichever grants first
// only when neither has a permit free. An empty result means an abort, or an acquirer that
// answered without a permit: the caller must give up the part.
asio::awaitable<std::optional<UploadContext::Permit>> UploadContext::acquire_permit(
    const std::shared_ptr<common::TokenAcquirer>& own,
    const std::shared_ptr<common::TokenAcquirer>& shared) {
  // Taken before the flag is read: an abort falling between that test and the wait below would
  // otherwise find no waiter to wake.
  auto aborted = abort_notify_->notified();
  if (is_aborted()) co_return std::nullopt;
  if (auto permit = own->try_acquire()) co_return std::move(*permit);
  if (shared) {
    if (auto permit = shared->try_acquire()) co_return std::move(*permit);
    // The first wait to end cancels the other two. Index 2, the abort, matches neither branch and
    // falls through to the empty result.
    auto first = co_await (own->acquire() || shared->acquire() || aborted.wait());
    if (first.index() == 0) {
      auto& granted = std::get<0>(first);
      if (granted) co_return std::move(*granted);
    } else if (first.index() == 1) {
      auto& granted = std::get<1>(first);
      if (granted) co_return std::move(*granted);
    }
    co_return std::nullopt;
  }
  auto first = co_await (own->acquire() || aborted.wait());
  if (first.index() == 0) {
    auto& granted = std::get<0>(first);
    if (granted) co_return std::move(*granted);
  }
  co_return std::nullopt;
}

// Waits for the permit in the caller and spawns the task only then, so permits bound the tasks in
// flight and a caller staging faster than parts are sent is held here. Without a permit the item
// is released and no handle comes back.
asio::awaitable<std::optional<platform::JoinHandle<void>>> UploadContext::async_upload(
    store::StoreItem item, std::shared_ptr<platform::Runtime> runtime,
    std::shared_ptr<Dispatcher> dispatcher, std::shared_ptr<store::Store> store,
    std::shared_ptr<common::TokenAcquirer> part_acquirer,
    std::shared_ptr<common::TokenAcquirer> shared_part_acquirer,
    std::shared_ptr<MultipartUploadContext> gate) {
  auto permit = co_await acquire_permit(part_acquirer, shared_part_acquirer);
  if (!permit) {
    co_await item.release();
    co_return std::nullopt;
  }
  auto task = run_async_upload_task(shared_from_this(), std::move(dispatcher), std::move(store),
                                    std::move(gate), std::move(item), std::move(*permit));
  co_return runtime->spawn(std::move(task));
}

// With an upload id already set, the part goes straight out. Otherwise part 1 settles the mode,
// and higher parts wait at the gate until it has. Each way out of part 1's decision must mark the
// gate finished, or the waiting parts would stay there until an abort.
asio::awaitable<void> UploadContext::run_async_upload_task(
    std::shared_ptr<UploadContext> context, std::shared_ptr<Dispatcher> dispatcher,
    std::shared_ptr<store::Store> store, std::shared_ptr<MultipartUploadContext> gate,
    store::StoreItem item, Permit permit) {
  if (context->is_aborted()) co_return co_await item.release();
  if (!context->upload_id()->empty()) co_return co_await context->upload_part(std::move(item));
  if (item.part_number > 1) {
    // A second part rules out a single put. The kick-off must come before the wait: part 1 is
    // itself waiting for one, and the two would otherwise wait on each other.
    gate->kick_off(MultipartUploadContext::kMultipart);
    const bool finished = co_await gate->wait_finished(*context->abort_notify());
    if (!finished || context->is_aborted()) co_return co_await item.release();
    co_return co_await context->upload_part(std::move(item));
  }
  const std::int8_t kind = co_await gate->wait_kicked_off(*context->abort_notify());
  if (kind <= 0 || context->is_aborted()) {
    // The gate opens although no upload was created: parts let through see the abort or, in
    // upload_part, the empty upload id, and release their items.
    gate->mark_finished();
    co_return co_await item.release();
  }
  // A single put is right only if part 1 is the whole object: the stream is closing, one item was
  // pushed, and the next part would be number 2. Had a second part been numbered, the next would
  // be 3, and multipart is used even while closing.
  if (kind == MultipartUploadContext::kClosing && dispatcher->pushed() == 1 &&
      store->next_part_number() == 2) {
    gate->mark_finished();
    co_return co_await context->single_put(std::move(item));
  }
  co_await context->create_and_upload(std::move(item), *gate);
}

// Memory content moves into the request body, while a file is read by path and handed back to the
// item for release. The object is recorded only after its CRC-64 agrees with the staged one, if
// there is one.
asio::awaitable<void> UploadContext::single_put(store::StoreItem item) {
  const WriteParam& param = *write_param_;
  const WriteParameters parameters = commit_parameters();
  auto content = item.take_content();
  if (!content || std::holds_alternative<store::CopyPartContext>(*content)) co_return;
  std::optional<std::uint64_t> expected;
  std::int64_t total = 0;
  std::optional<yorv_sdk::Result<uni_client::WithResponse<PutResult>>> outcome;
  const auto start = std::chrono::steady_clock::now();
  if (auto* memory = std::get_if<store::MemoryContent>(&*content)) {
    expected = memory->crc64;
    // This call also sets total, which the put below needs. The pieces are moved out, so the
    // buffers now live by the views in the body and the emptied content can go.
    auto body = part_body(std::move(memory->pieces), memory->pool, total);
    content.reset();
    // The part's CRC-64 was taken as the writer staged its bytes: the send
    // does not read them again for it.
    auto put = client_->async_put_object_from_buffer(param.bucket, param.key, std::move(body),
                                                     total, parameters, param.meta, expected);
    outcome = co_await yorv_client::abortable_request(abort_token_, std::move(put));
  } else {
    auto& file = std::get<store::FileContent>(*content);
    expected = file.crc64;
    total = file.size;
    const std::string path = file.file.path();
    // The put from a buffer looks up its own lost answer or wrong CRC-64;
    // this one is looked up here, where the part's CRC-64 is known.
    auto send = [&]() -> uni_client::Future<uni_client::WithResponse<PutResult>> {
      return client_->async_put_object_from_file(param.bucket, param.key, path, total,
                                                 std::nullopt, parameters, param.meta);
    };
    // Rebuilds the answer of a put from the object now stored under the key. Without a staged
    // CRC-64 there is nothing to compare, so the finding is unknown; findings other than Done are
    // passed on without a value.
    auto look = [&](bool answered_as_taken)
        -> asio::awaitable<yorv_client::Finding<uni_client::WithResponse<PutResult>>> {
      using Found = yorv_client::Finding<uni_client::WithResponse<PutResult>>;
      if (!expected) co_return Found::unknown("no CRC-64 of the object's bytes to compare");
      const yorv_client::ObjectState sent{total, *expected};
      auto found = yorv_client::put_finding(
          co_await yorv_client::look_at_object(*client_, param.bucket, param.key,
                                               param.write_parameters.sse, sent, std::nullopt),
          parameters.forbid_overwrite, answered_as_taken);
      if (found.seen != yorv_client::Seen::Done) {
        co_return Found{found.seen, std::nullopt, std::move(found.why)};
      }
      co_return Found::done({PutResult{found.value->first.etag, found.value->first.crc64},
                             std::move(found.value->second)});
    };
    const std::string call = fmt::format("put object {} in bucket {}", param.key, param.bucket);
    auto put = yorv_client::send_confirmed<uni_client::WithResponse<PutResult>>(
        *client_, call, send, look, yorv_client::answer_crc64_differs,
        parameters.forbid_overwrite);
    outcome = co_await yorv_client::abortable_request(abort_token_, std::move(put));
    // The sends read the file by its path, so it goes back to the item for release only after the
    // last of them has ended.
    item.set_content(std::move(content));
    co_await item.release();
  }
  if (!outcome) {
    YORV_INFO(common::get_common_log(), kModule,
              "[write_stream] put object in bucket {} with key {} aborted", param.bucket,
              param.key);
    co_return;
  }
  count_request(start);
  if (!*outcome) {
    co_return co_await fail(fmt::format("[write_stream] put object in bucket {} with key {} failed, {}",
                                        param.bucket, param.key, outcome->error().to_string()));
  }
  PutResult put = std::move((*outcome)->first);
  // Done replaces the answer with what the object holds, Unknown fails here, and another finding
  // leaves the answer as it was for the next test to refuse. With 7 staged and 9 answered, a Done
  // finding that holds 7 passes that test.
  if (expected && *expected != put.crc64) {
    // The answer's CRC-64 or the stored bytes are wrong: the object tells.
    auto stored = co_await committed_object(total, *expected, put.crc64);
    if (stored.seen == yorv_client::Seen::Done) put = std::move(*stored.value);
    if (stored.seen == yorv_client::Seen::Unknown) {
      co_return co_await fail(fmt::format(
          "[write_stream] put object in bucket {} with key {}: outcome unknown, {}; the answer "
          "told crc64 {}, the bytes make {}",
          param.bucket, param.key, stored.why, put.crc64, *expected));
    }
  }
  if (expected && *expected != put.crc64) {
    co_await emit_crc_mismatch_metric();
    co_return co_await fail(fmt::format(
        "[write_stream] put object encounter mismatch crc64, expected {}, actual {}, bucket {}, "
        "key {}",
        *expected, put.crc64, param.bucket, param.key));
  }
  if (auto guard = co_await get_checkpoint_sender()) {
    send_if_changed(*guard,
                    UploadedInfo{std::nullopt, std::nullopt,
                                 resumable_upload::CompletedObject{put.etag, total, put.crc64}});
  }
  set_object_info(true, total, put.crc64, put.etag);
}

asio::awaitable<void> UploadContext::create_and_upload(store::StoreItem item,
                                                       MultipartUploadContext& gate) {
  const WriteParam& param = *write_param_;
  const WriteParameters parameters = commit_parameters();
  const auto start = std::chrono::steady_clock::now();
  // The same metadata as a single put: an object's metadata must not
  // depend on its size.
  auto created = co_await yorv_client::create_upload_repeated(
      *client_, param.bucket, param.key, parameters, param.meta,
      [this] { return is_aborted(); });
  count_request(start);
  if (!created) {
    // No upload id is set on this path, so parts let through the gate have nothing to send to and
    // release their items.
    co_await fail(fmt::format(
        "[write_stream] init multipart upload in bucket {} with key {} failed, {}", param.bucket,
        param.key, created.error().to_string()));
    co_await item.release();
    gate.mark_finished();
    co_return;
  }
  // The id must be in place before the gate opens: waiting parts read it right after, and an empty
  // one makes them release their data unsent.
  set_upload_id(std::move(created->first));
  gate.mark_finished();
  if (is_aborted()) {
    // A cancel that came while the upload was being created found no
    // upload to abort: abort it now that it exists.
    co_await item.release();
    co_await abort_remote_upload();
    co_return;
  }
  co_await upload_part(std::move(item));
}

// Sends one part by copy, from memory or from a file, and registers it once it has succeeded. The
// upload id must be set before the call; with none, or after an abort, the item is released and
// nothing is sent.
asio::awaitable<void> UploadContext::upload_part(store::StoreItem item) {
  const WriteParam& param = *write_param_;
  const auto upload_id = this->upload_id();
  if (upload_id->empty() || is_aborted()) co_return co_await item.release();
  auto content = item.take_content();
  if (!content) co_return;
  const std::int64_t number = item.part_number;
  std::int64_t offset = item.start_offset;
  std::int64_t size = item.size();
  std::optional<std::uint64_t> expected;
  const bool is_copy = std::holds_alternative<store::CopyPartContext>(*content);
  std::optional<yorv_sdk::Result<std::pair<std::string, std::uint64_t>>> outcome;
  const auto start = std::chrono::steady_clock::now();
  if (is_copy) {
    const auto& source = std::get<store::CopyPartContext>(*content);
    // For a copied part the registered offset is the position in the source object. The range
    // includes both ends: first byte 0 and last byte 99 give "bytes=0-99", which is 100 bytes.
    offset = source.first_byte;
    size = source.size();
    auto copy = client_->async_upload_part_copy(
        param.bucket, param.key, source.bucket, source.key, *upload_id, number,
        fmt::format("bytes={}-{}", source.first_byte, source.last_byte), source.etag,
        param.write_parameters.sse, param.sse);
    auto copied = co_await yorv_client::abortable_request(abort_token_, std::move(copy));
    if (copied) {
      if (*copied) {
        // The 0 only fills the slot of the CRC-64: the comparison below skips copies, and the
        // registry marks the part as copied.
        outcome.emplace(std::pair((*copied)->first.etag, std::uint64_t{0}));
      } else {
        outcome.emplace(std::unexpected(std::move(copied->error())));
      }
    }
  } else {
    std::optional<yorv_sdk::Result<uni_client::WithResponse<UploadPartResult>>> uploaded;
    std::optional<uni_client::ChunkSequence> body;
    std::string path;
    if (auto* memory = std::get_if<store::MemoryContent>(&*content)) {
      expected = memory->crc64;
      body = part_body(std::move(memory->pieces), memory->pool, size);
      content.reset();
    } else {
      auto& file = std::get<store::FileContent>(*content);
      expected = file.crc64;
      size = file.size;
      path = file.file.path();
    }
    // Runs once per attempt, so the body is passed without being moved: a repeat needs the same
    // chunks again.
    auto send = [&]() -> uni_client::Future<uni_client::WithResponse<UploadPartResult>> {
      // The part's CRC-64 was taken as the writer staged its bytes: the
      // send does not read them again for it.
      if (body) {
        return client_->async_upload_part_from_buffer(param.bucket, param.key, *upload_id,
                                                      number, body, size,
                                                      param.write_parameters.sse, expected);
      }
      return client_->async_upload_part_from_file(param.bucket, param.key, *upload_id, number,
                                                  path, size, std::nullopt,
                                                  param.write_parameters.sse);
    };
    // A part answered with a CRC-64 other than its bytes' is sent again: it
    // replaces itself, within the client's retries.
    for (std::int64_t attempt = 0;; ++attempt) {
      uploaded = co_await yorv_client::abortable_request(abort_token_, send());
      // A mismatch shows either as a success carrying another CRC-64 or as an error that reports
      // one. An aborted request leaves uploaded empty, which counts as no mismatch and ends the
      // loop. With max_retry_count 3, attempts 0 to 3 run, so this loop sends at most four times.
      const bool differs =
          uploaded && (*uploaded ? expected && *expected != (*uploaded)->first.crc64
                                 : yorv_client::answer_crc64_differs(uploaded->error()));
      if (!differs || attempt >= client_->max_retry_count) break;
    }
    // Memory content was reset above, so only a file is left here; it had to outlast the repeats,
    // which read it by path.
    if (content) {
      item.set_content(std::move(content));
      co_await item.release();
    }
    if (uploaded) {
      if (*uploaded) {
        outcome.emplace(std::pair((*uploaded)->first.etag, (*uploaded)->first.crc64));
      } else {
        outcome.emplace(std::unexpected(std::move(uploaded->error())));
      }
    }
  }
  const char* what = is_copy ? "upload part copy" : "upload part";
  // An empty outcome means the abort ended the request: it is neither counted nor reported as a
  // failure.
  if (!outcome) {
    YORV_INFO(common::get_common_log(), kModule,
              "[write_stream] {} in bucket {} with key {} aborted, upload id {}, part number {}",
              what, param.bucket, param.key, *upload_id, number);
    co_return;
  }
  count_request(start);
  if (!*outcome) {
    co_return co_await fail(fmt::format(
        "[write_stream] {} in bucket {} with key {} failed, upload id {}, part number {}, {}",
        what, param.bucket, param.key, *upload_id, number, outcome->error().to_string()));
  }
  auto& [etag, actual] = **outcome;
  if (!is_copy && expected && *expected != actual) {
    co_await emit_crc_mismatch_metric();
    co_return co_await fail(fmt::format(
        "[write_stream] upload part encounter mismatch crc64, expected {}, actual {}, bucket {}, "
        "key {}, upload id {}, part number {}",
        *expected, actual, param.bucket, param.key, *upload_id, number));
  }
  // Parts finish in any order. The lock is held to the end of the method, so adding the part,
  // taking the snapshot and sending the checkpoint are one step: a part finishing meanwhile cannot
  // slip a newer snapshot in ahead of this one.
  auto registry = co_await meta_lock_.lock();
  meta_.add_object_part(number, UploadedPart{std::move(etag), number, offset, size, actual});
  if (is_copy) meta_.mark_copied(number);
  if (auto guard = co_await get_checkpoint_sender()) {
    send_if_changed(*guard,
                    UploadedInfo{*upload_id, meta_.get_sequential_object_parts(), std::nullopt});
  }
}

}  // namespace yorvnativeclient_core::write_stream
