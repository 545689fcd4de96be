// The commit of one part: what its status, the open multipart upload and
// the stored object call for (nothing, a part copy, an object copy, an
// empty put, a put or a part upload), and the status it leaves behind.
#include "yorvnativeclient_core/random_write/part_write_stream.h"

#include <fmt/format.h>

#include "yorvnativeclient_core/common/error.h"

namespace yorvnativeclient_core::random_write_stream {
namespace {

using Kind = PartWriteStreamStatus::Kind;

UtcTime now() { return std::chrono::system_clock::now(); }

}  // namespace

PartWriteStreamStatus PartWriteStreamStatus::invalid(std::string reason, PartData data) {
  PartWriteStreamStatus status(Kind::Invalid, std::move(data));
  status.reason_ = std::move(reason);
  return status;
}

PartWriteStreamStatus PartWriteStreamStatus::clean(PartData data) {
  return PartWriteStreamStatus(Kind::Clean, std::move(data));
}

// Dirty and Modified hold the same fields, and do_front_flush treats them alike: both go to
// commit, which carries their content time into the Uploaded status on success.
PartWriteStreamStatus PartWriteStreamStatus::dirty(std::optional<UtcTime> content_time,
                                                   PartData data) {
  PartWriteStreamStatus status(Kind::Dirty, std::move(data));
  status.content_time_ = content_time;
  return status;
}

PartWriteStreamStatus PartWriteStreamStatus::modified(std::optional<UtcTime> content_time,
                                                      PartData data) {
  PartWriteStreamStatus status(Kind::Modified, std::move(data));
  status.content_time_ = content_time;
  return status;
}

PartWriteStreamStatus PartWriteStreamStatus::uploaded(PartUploadRecord record,
                                                      std::optional<UtcTime> content_time,
                                                      PartData data) {
  PartWriteStreamStatus status(Kind::Uploaded, std::move(data));
  status.record_ = std::move(record);
  status.content_time_ = content_time;
  return status;
}

// Part numbers start at 1 and both bounds are inclusive: with a part size of 8, part 2 runs from 8
// to 15. The bounds read the write_context member, since the parameter has been moved from, so
// that member must stay declared ahead of them.
PartWriteStream::PartWriteStream(std::shared_ptr<WriteContext> context, std::int64_t number)
    : write_context(std::move(context)),
      part_number(number),
      start(write_context->part_size * (number - 1)),
      end(write_context->part_size * number - 1),
      status(PartWriteStreamStatus::clean(PartData())) {}

// How a part is committed after its data is made complete: as the whole
// object (put) or as one part (upload).
struct PartWriteStream::Commit {
  bool whole_object = false;
  std::optional<UtcTime> content_time;
  // This pointer and the two below borrow locals of do_front_flush, which awaits commit while they
  // live. A Commit must not outlast that call.
  const std::string* upload_id = nullptr;
  const std::optional<ObjectInfo>* object_info = nullptr;
  // First is forbid_overwrite and second is if_match; put_object takes the two the other way
  // round.
  const std::pair<bool, std::string>* policy = nullptr;
  std::int64_t length = 0;
};

// Runs do_front_flush under the part's write lock and turns a failure into a status of the whole
// stream. A yield does not count as a failure here and leaves the stream status alone.
asio::awaitable<InternalResult<void>> PartWriteStream::front_flush(std::int64_t length) {
  if (length < 0 || length > write_context->part_size) {
    co_return std::unexpected(broken_invariant(fmt::format(
        "part {} flushed with length {} outside 0..{}", part_number, length,
        write_context->part_size)));
  }
  if (auto valid = write_context->check_status_valid(); !valid) {
    co_return std::unexpected(std::move(valid.error()));
  }
  // Armed before the first wait and disarmed once do_front_flush has returned, so the guard is
  // still armed if the coroutine is destroyed in between, when the slot may be empty.
  CancelSafetyGuard guard(write_context, "front_flush");
  auto locked = co_await status_lock.write();
  auto result = co_await do_front_flush(status, length);
  guard.disarm();
  if (!result && !result.error().is_yield()) {
    const yorv_sdk::YorvError& error = *result.error().storage();
    const auto* server = error.server();
    // HTTP 412 means that a condition sent with the request did not hold. It marks the stream
    // invalid; other failures mark it aborted.
    if (server != nullptr && server->status_code == 412) {
      write_context->mark_invalid(error.to_string());
    } else {
      write_context->mark_aborted(error.to_string());
    }
  }
  co_return result;
}

// Moves the status out of the slot, picks the request that stores the part, and puts a status back
// on each return after that. Between the two the slot is empty, which is how later calls recognise
// a flush that was cut off.
asio::awaitable<InternalResult<void>> PartWriteStream::do_front_flush(StatusSlot& slot,
                                                                      std::int64_t length) {
  WriteContext& context = *write_context;
  if (!slot) {
    context.mark_aborted("do_front_flush: status is None, likely cancelled");
    co_return std::unexpected(common::new_yorv_error(kStatusIsNone));
  }
  const std::string upload_id = context.upload_id();
  // Without an upload the part is stored as the whole object, so any part but the first would
  // replace the object with its own bytes alone.
  if (upload_id.empty() && part_number != 1) {
    co_return std::unexpected(broken_invariant(fmt::format(
        "part {} flushed without a multipart upload", part_number)));
  }
  const auto info_snapshot = context.load_object_info();
  const std::optional<ObjectInfo>& info = *info_snapshot;
  const auto policy = context.check_write_policy();
  const auto& [forbid_overwrite, if_match] = policy;

  PartWriteStreamStatus taken = std::move(*slot);
  // Moving from an optional leaves it engaged; the reset is what makes the slot read as empty
  // until a status is put back.
  slot.reset();
  // An Invalid part sends nothing: it goes back unchanged, data included, and a later flush gets
  // the same reason again.
  if (taken.kind() == Kind::Invalid) {
    std::string reason = taken.reason();
    slot.emplace(std::move(taken));
    co_return std::unexpected(common::new_yorv_error_with_string(std::move(reason)));
  }

  Commit commit{upload_id.empty(), taken.content_time(), &upload_id, &info,
                &policy, length};
  const Kind kind = taken.kind();
  if (kind == Kind::Uploaded) {
    const PartUploadRecord& record = taken.record();
    // Nothing is sent if the record still fits. Without an upload it must name the present key, no
    // upload and this length; with one, the same upload and length. A last part uploaded with 4
    // bytes and flushed again with 8, after the stream grew, fails the length test and is
    // committed anew.
    const bool current = upload_id.empty()
                             ? record.key == context.key() && record.upload_id.empty() &&
                                   record.length == length
                             : record.upload_id == upload_id && record.length == length;
    if (current) {
      slot.emplace(std::move(taken));
      co_return InternalResult<void>();
    }
    co_return co_await this->commit(slot, std::move(taken), commit);
  }
  if (kind != Kind::Clean) co_return co_await this->commit(slot, std::move(taken), commit);

  // A Clean part: its bytes are those of the stored object, or zeros.
  commit.content_time = now();
  if (!upload_id.empty()) {
    // The copy needs the whole range in the stored object: for start 16 and length 4 a size of 20
    // will do, while 19 sends the part through commit, where prepare_for_flush completes the data.
    if (!info || info->size < start + length) {
      co_return co_await this->commit(slot, std::move(taken), commit);
    }
    // Copied only from the version the stream began with, whatever the
    // write policy: bytes of a newer one beside this stream's would make a
    // torn object.
    auto copied = co_await context.upload_part_copy(info->etag, upload_id, info->key, length,
                                                    part_number, start);
    if (!copied) {
      InternalYorvError error(std::move(copied.error()));
      set_invalid_status(slot, std::move(taken).take_data(), error);
      co_return std::unexpected(std::move(error));
    }
    set_uploaded_status(slot, std::move(taken).take_data(), commit.content_time,
                        std::move(copied->first), upload_id, std::move(copied->second.etag),
                        length);
    co_return InternalResult<void>();
  }
  if (length == 0) {
    auto put = co_await context.put_empty_object(forbid_overwrite, if_match);
    if (!put) {
      co_return std::unexpected(
          handle_error_after_status_take(slot, std::move(taken), std::move(put.error())));
    }
    context.store_object_info(ObjectInfo{put->first, put->second.etag, 0, put->second.crc64});
    set_uploaded_status(slot, std::move(taken).take_data(), commit.content_time,
                        std::move(put->first), upload_id, std::move(put->second.etag), 0);
    co_return InternalResult<void>();
  }
  // A whole-object copy fits only if the lengths are equal: a stored object of 10 bytes and a new
  // length of 6 go through commit instead.
  if (!info || info->size != length) {
    co_return co_await this->commit(slot, std::move(taken), commit);
  }
  if (info->key == context.key()) {
    // The stored object already is this object: a copy onto itself would
    // change nothing (and services refuse it).
    set_uploaded_status(slot, std::move(taken).take_data(), commit.content_time, info->key,
                        upload_id, info->etag, length);
    co_return InternalResult<void>();
  }
  auto copied = co_await context.copy_object(if_match, info->key, info->etag);
  if (!copied) {
    co_return std::unexpected(
        handle_error_after_status_take(slot, std::move(taken), std::move(copied.error())));
  }
  // The copied bytes are those of the source, so its checksum is carried over.
  context.store_object_info(ObjectInfo{copied->first, copied->second.etag, length, info->crc64});
  set_uploaded_status(slot, std::move(taken).take_data(), commit.content_time,
                      std::move(copied->first), upload_id, std::move(copied->second.etag), length);
  co_return InternalResult<void>();
}

// Completes the data, then stores it as the object or as one part. taken is held by value because
// data refers into it; take_data may therefore be called only once the requests have ended. The
// returns leave the slot filled: Uploaded on success, otherwise whatever
// handle_error_after_status_take puts there.
asio::awaitable<InternalResult<void>> PartWriteStream::commit(StatusSlot& slot,
                                                              PartWriteStreamStatus taken,
                                                              const Commit& commit) {
  WriteContext& context = *write_context;
  const PartData& data = taken.data();
  auto prepared = co_await data.prepare_for_flush(write_context, *commit.object_info, start,
                                                  part_number, commit.length);
  if (!prepared) {
    co_return std::unexpected(
        handle_error_after_status_take(slot, std::move(taken), std::move(prepared.error())));
  }
  if (commit.whole_object) {
    auto put = co_await data.put_object(write_context, commit.length, commit.policy->second,
                                        commit.policy->first);
    if (!put) {
      co_return std::unexpected(
          handle_error_after_status_take(slot, std::move(taken), std::move(put.error())));
    }
    context.store_object_info(
        ObjectInfo{put->first, put->second.etag, commit.length, put->second.crc64});
    set_uploaded_status(slot, std::move(taken).take_data(), commit.content_time,
                        std::move(put->first), *commit.upload_id, std::move(put->second.etag),
                        commit.length);
    co_return InternalResult<void>();
  }
  // No object info is stored on this path: uploaded parts become an object only when the multipart
  // upload is completed, and the stream's flush records it then.
  auto uploaded = co_await data.upload_part(write_context, *commit.upload_id, part_number,
                                            commit.length);
  if (!uploaded) {
    co_return std::unexpected(
        handle_error_after_status_take(slot, std::move(taken), std::move(uploaded.error())));
  }
  set_uploaded_status(slot, std::move(taken).take_data(), commit.content_time,
                      std::move(uploaded->key), *commit.upload_id, std::move(uploaded->etag),
                      commit.length);
  co_return InternalResult<void>();
}

void PartWriteStream::set_uploaded_status(StatusSlot& slot, PartData data,
                                          std::optional<UtcTime> content_time, std::string key,
                                          const std::string& upload_id, std::string etag,
                                          std::int64_t length) {
  PartUploadRecord record{std::move(key), upload_id, std::move(etag), length, now()};
  slot.emplace(PartWriteStreamStatus::uploaded(std::move(record), content_time, std::move(data)));
}

void PartWriteStream::set_invalid_status(StatusSlot& slot, PartData data,
                                         const InternalYorvError& error) {
  slot.emplace(PartWriteStreamStatus::invalid(error.to_string(), std::move(data)));
}

// Fills the slot again after a failed request and hands the error back for the caller to return. A
// yield restores the former status, so the same flush can be repeated; any other error makes the
// part Invalid.
InternalYorvError PartWriteStream::handle_error_after_status_take(StatusSlot& slot,
                                                                  PartWriteStreamStatus taken,
                                                                  InternalYorvError error) {
  if (error.is_yield()) {
    slot.emplace(std::move(taken));
  } else {
    set_invalid_status(slot, std::move(taken).take_data(), error);
  }
  return error;
}

// Has to follow a successful front_flush: a part in any status other than Uploaded gives an error.
// The upload id is returned too, so the caller can check it against the stream's.
asio::awaitable<yorv_sdk::Result<UploadedPartInfo>> PartWriteStream::get_uploaded_part() {
  auto shared = co_await status_lock.read();
  if (!status) {
    write_context->mark_aborted("get_uploaded_part: status is None, likely cancelled");
    co_return std::unexpected(common::new_yorv_error(kStatusIsNone));
  }
  if (status->kind() != Kind::Uploaded) {
    co_return std::unexpected(common::new_yorv_error("status is not uploaded"));
  }
  const PartUploadRecord& record = status->record();
  co_return UploadedPartInfo{record.upload_id, record.etag, part_number, record.length};
}

asio::awaitable<yorv_sdk::Result<void>> PartWriteStream::front_recycle() {
  auto locked = co_await status_lock.write();
  if (!status) {
    write_context->mark_aborted("front_recycle: status is None, likely cancelled");
    co_return std::unexpected(common::new_yorv_error(kStatusIsNone));
  }
  co_await status->data().recycle(write_context);
  // Only an Uploaded part goes back to Clean, since its bytes are stored. A Dirty one turned Clean
  // would later be filled from the old object, so other kinds keep their status.
  if (status->kind() == Kind::Uploaded) status.emplace(PartWriteStreamStatus::clean(PartData()));
  co_return yorv_sdk::Result<void>();
}

}  // namespace yorvnativeclient_core::random_write_stream
