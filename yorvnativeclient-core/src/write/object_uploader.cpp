// Construction of a stream's pipeline, its two tasks and their drain.
#include "yorvnativeclient_core/write/object_uploader.h"

#include <fmt/format.h>

#include "platform/log/log.h"
#include "yorvnativeclient_core/client/yorv_client.h"
#include "yorvnativeclient_core/common/error.h"
#include "yorvnativeclient_core/log/names.h"

namespace yorvnativeclient_core::write_stream {
namespace {

// Used when the caller's limit is zero or negative.
constexpr std::int64_t kDefaultPartTasks = 3;

}  // namespace

// Copies the settings only. The context, dispatcher, store and tasks are filled in by create, so
// an uploader built directly is not yet running.
ObjectUploader::ObjectUploader(Inputs& inputs)
    : metrics(inputs.metrics),
      runtime(inputs.runtime),
      shared_part_acquirer(inputs.shared_part_acquirer),
      buffer_pool(inputs.buffer_pool),
      temp_file_folder(inputs.temp_file_folder),
      temp_file_quota(inputs.temp_file_quota),
      part_size(inputs.part_size),
      max_size(inputs.part_size * kMaxParts) {}

ObjectUploader::~ObjectUploader() {
  // Parts and items still held go back with their reservations (RAII); a
  // task still running keeps its own handles.
  if (current_part) current_part->release();
}

// Answers with need_combine first and use_append second; at most one is true. An object with no
// bytes needs neither. With encryption set, combining is chosen without asking the service.
// Otherwise a hierarchical bucket or an object of type "Appendable" takes appends, and the rest
// has to be combined.
asio::awaitable<yorv_sdk::Result<std::pair<bool, bool>>> ObjectUploader::check_object_appendable(
    const yorv_client::YorvClient& client, const WriteParam& param, std::int64_t size) {
  using Answer = std::pair<bool, bool>;
  if (size <= 0) co_return Answer{false, false};
  if (param.write_parameters.sse) co_return Answer{true, false};
  auto type = co_await client.async_get_bucket_type(param.bucket);
  if (!type) co_return std::unexpected(std::move(type.error()));
  if (type->first == yorv_sdk::BucketType::Hns) co_return Answer{false, true};
  auto head = co_await client.async_head_object(param.bucket, param.key, std::nullopt, param.sse);
  if (!head) co_return std::unexpected(std::move(head.error()));
  if (head->first.object_type == "Appendable") co_return Answer{false, true};
  co_return Answer{true, false};
}

// Checks the inputs, settles how the object will be written, builds the pipeline and starts its
// two tasks. Everything that can fail comes before the tasks start, so an error return leaves none
// running.
asio::awaitable<yorv_sdk::Result<std::unique_ptr<ObjectUploader>>> ObjectUploader::create(
    Inputs inputs) {
  EtagSize existing;
  const bool created = inputs.etag_size.has_value();
  if (created) existing = *inputs.etag_size;
  const std::int64_t max_size = inputs.part_size * kMaxParts;
  // An object exactly at the limit is refused as well, as not one more byte would fit.
  if (existing.size >= max_size) {
    co_return std::unexpected(
        common::new_yorv_error(fmt::format("exceed the max size, max size is [{}]", max_size)));
  }
  // A part staged in a file reserves its whole size in the temp-file quota:
  // a quota that cannot hold one part would make the stream wait forever.
  if (inputs.temp_file_folder && inputs.temp_file_quota &&
      inputs.temp_file_quota->capacity() != 0 &&
      inputs.temp_file_quota->capacity() < static_cast<std::uint64_t>(inputs.part_size)) {
    co_return std::unexpected(common::new_yorv_error(
        fmt::format("temp file quota {} is smaller than the part size {}",
                    inputs.temp_file_quota->capacity(), inputs.part_size)));
  }
  // A part holds whole pool buffers until it is sent: a buffer quota that
  // cannot hold one part would make the writer wait forever.
  const std::uint64_t buffer_quota = inputs.buffer_pool.quota()->capacity();
  const auto buffer_size = static_cast<std::uint64_t>(inputs.buffer_pool.buffer_size());
  const auto part_bytes = static_cast<std::uint64_t>(inputs.part_size);
  // Rounded up to whole buffers: a part of 10 bytes with buffers of 4 takes 3 of them, 12 bytes,
  // so a quota of 11 is refused although it exceeds the part size. A quota of 0 skips the test.
  const std::uint64_t part_buffers = (part_bytes + buffer_size - 1) / buffer_size * buffer_size;
  if (buffer_quota != 0 && buffer_quota < part_buffers) {
    co_return std::unexpected(common::new_yorv_error(fmt::format(
        "buffer quota {} is smaller than the part size {}", buffer_quota, inputs.part_size)));
  }
  auto appendable =
      co_await check_object_appendable(*inputs.client, *inputs.write_param, existing.size);
  if (!appendable) co_return std::unexpected(std::move(appendable.error()));
  const auto [need_combine, use_append] = *appendable;

  auto gate = std::make_shared<MultipartUploadContext>();
  std::optional<std::string> upload_id;
  std::optional<resumable_upload::UploadedParts> parts;
  std::int64_t first_part_number = 1;
  std::int64_t resumed_bytes = 0;
  std::int64_t next_write_offset = existing.size;
  bool resumed_copy = false;
  // Resumes a multipart upload that was begun earlier. It cannot be combined with an existing
  // object, since both would set the offset at which writing starts.
  if (inputs.checkpoint_info && !inputs.checkpoint_info->upload_id.empty()) {
    if (created) {
      co_return std::unexpected(
          common::new_yorv_error("both etag_size and checkpoint_info are set"));
    }
    auto& checkpoint = *inputs.checkpoint_info;
    const std::int64_t count =
        checkpoint.uploaded_parts ? static_cast<std::int64_t>(checkpoint.uploaded_parts->size()) : 0;
    // The parts must be numbered 1 to count without a gap. For parts 1, 2 and 4 the count is 3,
    // and the lookup of number 3 fails.
    for (std::int64_t number = 1; number <= count; ++number) {
      auto found = checkpoint.uploaded_parts->find(number);
      if (found == checkpoint.uploaded_parts->end()) {
        co_return std::unexpected(
            common::new_yorv_error("invalid uploaded_parts of checkpoint_info"));
      }
      resumed_bytes += found->second.size;
      // A part copied from an existing object is listed without a CRC-64
      // of its own (0): the parts cannot make the object's CRC-64, as for
      // the stream that copied it.
      if (found->second.crc64 == 0 && found->second.size > 0) resumed_copy = true;
    }
    // Writing goes on right after the listed parts: two parts of 8 bytes give part number 3 and
    // offset 16.
    first_part_number = count + 1;
    next_write_offset = resumed_bytes;
    upload_id = std::move(checkpoint.upload_id);
    parts = std::move(checkpoint.uploaded_parts);
    // The upload already exists, so the choice of multipart is settled before the first part comes
    // and no part has to wait for it.
    gate->kick_off(MultipartUploadContext::kMultipart);
    gate->mark_finished();
  }

  UploadContext::Options options;
  options.created = created;
  options.use_append = use_append;
  options.size = existing.size;
  options.etag = existing.etag;
  options.crc64 = existing.crc64;
  options.write_param = inputs.write_param;
  options.part_checksum = inputs.enable_crc;
  // Governs the checksum of the whole object, which cannot be built when copied bytes without one
  // of their own are part of it. The checksum of single parts stays on through part_checksum.
  options.enable_crc = inputs.enable_crc && !need_combine && !resumed_copy;
  options.metrics = inputs.metrics;
  options.client = inputs.client;
  options.request_count = inputs.request_count;
  options.request_cost = inputs.request_cost;
  options.upload_id = std::move(upload_id);
  options.uploaded_parts = std::move(parts);
  options.abort_notify = inputs.abort_notify;
  options.checkpoint_sender = std::move(inputs.checkpoint_sender);
  auto context = UploadContext::create(std::move(options));

  auto dispatcher = std::make_shared<Dispatcher>(Dispatcher::capacity_for(inputs.part_size));
  auto store = co_await store::Store::create(inputs.temp_file_folder, inputs.temp_file_quota,
                                             inputs.metrics, inputs.part_size, first_part_number,
                                             resumed_bytes);
  if (!store) co_return std::unexpected(std::move(store.error()));

  // The constructor reads only fields of inputs that were not moved out above.
  auto uploader = std::make_unique<ObjectUploader>(inputs);
  uploader->upload_context = std::move(context);
  uploader->dispatcher = std::move(dispatcher);
  uploader->store = std::move(*store);
  uploader->part_task_limit = static_cast<std::uint64_t>(
      inputs.part_task_limit > 0 ? inputs.part_task_limit : kDefaultPartTasks);
  uploader->part_acquirer = common::TokenAcquirer::create(uploader->part_task_limit);
  uploader->multipart_upload_context = std::move(gate);
  uploader->next_write_offset = next_write_offset;
  uploader->need_combine = need_combine;
  // Started last, because the tasks take their copies of the handles at this point; one assigned
  // later would not reach them.
  uploader->dispatch();
  uploader->execute();
  co_return std::move(uploader);
}

void ObjectUploader::init_dispatcher() {
  dispatcher = std::make_shared<Dispatcher>(Dispatcher::capacity_for(part_size));
}

// Starts at part 1 with no bytes before it, unlike the store create makes for a resumed upload. On
// failure the present store is left in place.
asio::awaitable<yorv_sdk::Result<void>> ObjectUploader::init_store() {
  auto made = co_await store::Store::create(temp_file_folder, temp_file_quota, metrics, part_size,
                                            1, 0);
  if (!made) co_return std::unexpected(std::move(made.error()));
  store = std::move(*made);
  co_return yorv_sdk::Result<void>();
}

// The task gets shared handles and not the uploader itself, so it can keep running after the
// uploader is gone.
void ObjectUploader::dispatch() {
  dispatch_task = runtime->spawn(run_dispatch_task(dispatcher, store, upload_context));
}

void ObjectUploader::execute() {
  execute_task = runtime->spawn(run_execute_task(runtime, dispatcher, store, upload_context,
                                                 part_acquirer, shared_part_acquirer,
                                                 multipart_upload_context));
}

// Moves parts from the dispatcher into the store until the dispatcher is closed and empty.
asio::awaitable<void> ObjectUploader::run_dispatch_task(
    std::shared_ptr<Dispatcher> dispatcher, std::shared_ptr<store::Store> store,
    std::shared_ptr<UploadContext> upload_context) {
  const WriteParam& param = upload_context->write_param();
  for (;;) {
    auto part = co_await dispatcher->pull();
    if (!part) co_return;
    // After an abort the loop keeps pulling and releasing. If it stopped, a writer waiting on the
    // full channel would not get on, and the queued parts would keep their reservations.
    if (upload_context->is_aborted()) {
      part->release();
      continue;
    }
    const bool staged = co_await store->push(std::move(*part), param.bucket, param.key,
                                             upload_context->abort_notifications());
    // The loop goes on after a failure, so that the parts behind this one are still taken out.
    if (!staged) co_await upload_context->cancel("dispatch part to store failed");
  }
}

// Takes staged items from the store and sends them, one after another for appends and in tasks of
// their own otherwise. It ends when the store is closed and empty and the part tasks it started
// have finished.
asio::awaitable<void> ObjectUploader::run_execute_task(
    std::shared_ptr<platform::Runtime> runtime, std::shared_ptr<Dispatcher> dispatcher,
    std::shared_ptr<store::Store> store, std::shared_ptr<UploadContext> upload_context,
    std::shared_ptr<common::TokenAcquirer> part_acquirer,
    std::shared_ptr<common::TokenAcquirer> shared_part_acquirer,
    std::shared_ptr<MultipartUploadContext> multipart_upload_context) {
  std::vector<platform::JoinHandle<void>> part_tasks;
  for (;;) {
    auto item = co_await store->pull();
    if (!item) break;
    if (upload_context->is_aborted()) {
      co_await item->release();
      continue;
    }
    // Awaited in place: each append needs the size and checksum left by the one before it.
    if (upload_context->is_use_append()) {
      co_await upload_context->sync_upload(std::move(*item), part_acquirer, shared_part_acquirer);
      continue;
    }
    auto started = co_await upload_context->async_upload(std::move(*item), runtime, dispatcher,
                                                         store, part_acquirer,
                                                         shared_part_acquirer,
                                                         multipart_upload_context);
    // No handle means there is no task to wait for.
    if (!started) continue;
    // Forget the tasks that already ended, so that a long stream keeps a
    // short list.
    std::erase_if(part_tasks, [](const auto& task) { return task.is_finished(); });
    part_tasks.push_back(std::move(*started));
  }
  // Joining here means that whoever joins the execute task has waited for the part tasks too.
  for (auto& task : part_tasks) (void)co_await task.join();
}

// The order matters. The dispatch task pushes into the store, so it has to finish before the store
// is closed, and closing the store is what lets the execute task end. Emptying each handle before
// the join makes a second call skip it.
asio::awaitable<void> ObjectUploader::close_dispatch_and_store() {
  dispatcher->close();
  if (auto task = std::exchange(dispatch_task, std::nullopt)) (void)co_await task->join();
  store->close();
  if (auto task = std::exchange(execute_task, std::nullopt)) (void)co_await task->join();
}

// Call it after both queues are closed; on an open one, pull would wait for more instead of
// reporting the end.
asio::awaitable<void> ObjectUploader::drain_leftovers() {
  while (auto part = co_await dispatcher->pull()) part->release();
  while (auto item = co_await store->pull()) co_await item->release();
}

// Takes over an uploader that is dropped without being finished. Its cleanup has to await, which a
// destructor cannot do, so it runs as a detached task that owns the uploader until the end.
void ObjectUploader::abandon(std::unique_ptr<ObjectUploader> uploader) {
  if (!uploader) return;
  const bool running = uploader->dispatch_task || uploader->execute_task;
  const bool open_upload = !uploader->upload_context->upload_id()->empty();
  // With no task and no upload id there is nothing to wait for or to abort remotely, and the
  // destructor gives back what is held.
  if (!running && !open_upload) return;
  // Copied out because the uploader is moved into the cleanup task before spawn is called.
  auto runtime = uploader->runtime;
  if (!runtime || runtime->is_shut_down()) return;
  // The uploader is a parameter and not a capture, so it lives in the coroutine's own frame. A
  // capture would belong to the lambda object, which is gone once abandon returns.
  auto cleanup = [](std::unique_ptr<ObjectUploader> self) -> asio::awaitable<void> {
    if (self->current_part) {
      self->current_part->release();
      self->current_part.reset();
    }
    // Part 1's task may still wait to learn how to send: it finds the
    // upload aborted and gives its part back.
    self->multipart_upload_context->kick_off(MultipartUploadContext::kClosing);
    co_await self->close_dispatch_and_store();
    // Runs after both tasks have ended, so nothing competes for what is still queued.
    co_await self->drain_leftovers();
    self->part_acquirer->close();
    co_await self->upload_context->close();
    // Comes last, when the part tasks have been joined and no part is still being sent to the
    // upload.
    co_await self->upload_context->abort_remote_upload();
  };
  auto task = cleanup(std::move(uploader));
  runtime->spawn(std::move(task)).detach();
}

}  // namespace yorvnativeclient_core::write_stream
