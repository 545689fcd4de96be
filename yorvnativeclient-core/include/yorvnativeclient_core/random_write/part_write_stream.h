#pragma once
// One part of a random-write stream and its commit: the part's status
// (Invalid, Clean, Dirty, Modified, Uploaded), each holding the part's
// local data, behind the part's asynchronous read-write lock.
//
// A commit takes the status out of its slot under the exclusive side,
// works on it and puts a status back; a commit dropped midway leaves the
// slot empty, which later operations report (and which marks the stream
// aborted). Failures of a commit mark the stream: a 412 from the service
// makes it Invalid, any other failure Aborted, giving way (YieldForGC)
// nothing.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "platform/runtime/async.h"
#include "platform/sync/rw_lock.h"
#include "yorv_sdk/request/error.h"
#include "yorvnativeclient_core/random_write/part_data.h"
#include "yorvnativeclient_core/random_write/write_context.h"

namespace yorvnativeclient_core::random_write_stream {

struct PartUploadRecord {
  std::string key;        // the key the commit request used
  std::string upload_id;  // empty for a one-part object
  std::string etag;
  std::int64_t length = 0;
  UtcTime uploaded_at{};
};

class PartWriteStreamStatus {
 public:
  enum class Kind : std::uint8_t { Invalid, Clean, Dirty, Modified, Uploaded };

  static PartWriteStreamStatus invalid(std::string reason, PartData data);
  static PartWriteStreamStatus clean(PartData data);
  static PartWriteStreamStatus dirty(std::optional<UtcTime> content_time, PartData data);
  static PartWriteStreamStatus modified(std::optional<UtcTime> content_time, PartData data);
  static PartWriteStreamStatus uploaded(PartUploadRecord record,
                                        std::optional<UtcTime> content_time, PartData data);

  Kind kind() const noexcept { return kind_; }
  const std::string& reason() const noexcept { return reason_; }
  const std::optional<UtcTime>& content_time() const noexcept { return content_time_; }
  const PartUploadRecord& record() const noexcept { return record_; }
  const PartData& data() const noexcept { return data_; }
  PartData take_data() && { return std::move(data_); }

 private:
  PartWriteStreamStatus(Kind kind, PartData data) : kind_(kind), data_(std::move(data)) {}

  Kind kind_;
  std::string reason_;
  std::optional<UtcTime> content_time_;
  PartUploadRecord record_;
  PartData data_;
};

// An uploaded part as the completion needs it.
struct UploadedPartInfo {
  std::string upload_id;
  std::string etag;
  std::int64_t part_number = 0;
  std::int64_t length = 0;
};

class PartWriteStream {
 public:
  using StatusSlot = std::optional<PartWriteStreamStatus>;

  // Part `part_number` (from 1), Clean with new, empty data.
  PartWriteStream(std::shared_ptr<WriteContext> write_context, std::int64_t part_number);

  // Commits the part: `length` is how many bytes it holds in the object
  // (for a one-part object, the object's length).
  asio::awaitable<InternalResult<void>> front_flush(std::int64_t length);
  // The commit itself; `status` is the slot, held exclusively by the caller.
  asio::awaitable<InternalResult<void>> do_front_flush(StatusSlot& status, std::int64_t length);
  asio::awaitable<yorv_sdk::Result<UploadedPartInfo>> get_uploaded_part();
  // Releases the part's local data; an Uploaded part becomes Clean.
  asio::awaitable<yorv_sdk::Result<void>> front_recycle();

  void set_uploaded_status(StatusSlot& status, PartData data,
                           std::optional<UtcTime> content_time, std::string key,
                           const std::string& upload_id, std::string etag, std::int64_t length);
  void set_invalid_status(StatusSlot& status, PartData data, const InternalYorvError& error);
  InternalYorvError handle_error_after_status_take(StatusSlot& status,
                                                   PartWriteStreamStatus taken,
                                                   InternalYorvError error);

  const std::shared_ptr<WriteContext> write_context;
  const std::int64_t part_number;
  const std::int64_t start;
  const std::int64_t end;  // inclusive

  // The status and its lock: read or change `status` only while holding
  // `status_lock`.
  platform::AsyncRwLock status_lock;
  StatusSlot status;

 private:
  struct Commit;
  asio::awaitable<InternalResult<void>> commit(StatusSlot& slot, PartWriteStreamStatus taken,
                                               const Commit& commit);
};

// The message of an operation that finds a part's status taken out.
inline constexpr std::string_view kStatusIsNone =
    "PartWriteStream status is None, operation cannot proceed";

}  // namespace yorvnativeclient_core::random_write_stream
