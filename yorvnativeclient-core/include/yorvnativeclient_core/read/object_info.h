#pragma once
// Which object a read stream reads, and the once-set latch of what is known
// about it: etag, size, the CRC-64 storage reports, or the error of the
// lookup that failed. The first writer wins; every set wakes every waiter.
// Waiters register before they look, so a set in between is never missed.
//
// A CRC-64 the caller gave is the reference. Without one, the latch takes
// the CRC-64 of the first answer that carries it, and every later answer
// must agree; a value taken from an answer is forgotten when the bytes of
// a pass or another answer disagree with it, so the next answer sets it
// afresh.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime/async.h"
#include "platform/sync/notify.h"
#include "yorv_sdk/request/error.h"

namespace yorvnativeclient_core::read_stream {

// The latched record. A failed lookup is (empty, -1, 0, error); an aborted
// one (empty, -1, 0, none).
struct EtagSize {
  std::string etag;
  std::int64_t size = -1;
  std::uint64_t crc64 = 0;
  std::optional<yorv_sdk::YorvError> err;
};

// Whether the answer to a range asked with the etag `asked` names another
// object's etag: a service that did not hold the range to that etag. The
// quotes and a weak mark are not part of the tag; an answer that names
// none tells nothing.
bool names_another_etag(std::string_view answered, std::string_view asked);

// The read's failure when the answer to a range of `key` in `bucket` asked
// with the etag `asked` names another (names_another_etag): the object was
// replaced while it was read. None when the answer may be taken.
std::optional<yorv_sdk::YorvError> replaced_while_read(std::string_view bucket,
                                                       std::string_view key,
                                                       std::string_view asked,
                                                       std::string_view answered);

class ObjectInfo {
 public:
  // Unset unless both etag and size are given (crc64 then defaults to 0).
  // An etag given without a size still names the object the stream reads:
  // its ranges are asked with it until the latch is set, and an answer that
  // names none latches it. A CRC-64 given without a size is latched as the
  // caller's, whatever the answer says.
  ObjectInfo(std::string bucket, std::string key, std::optional<std::string> version_id,
             std::optional<std::string> etag, std::optional<std::int64_t> size,
             std::optional<std::uint64_t> crc64);
  ObjectInfo(const ObjectInfo&) = delete;
  ObjectInfo& operator=(const ObjectInfo&) = delete;

  const std::string& bucket() const noexcept { return bucket_; }
  const std::string& key() const noexcept { return key_; }
  const std::optional<std::string>& version_id() const noexcept { return version_id_; }

  void set_etag_size(std::string etag, std::int64_t size, std::uint64_t crc64,
                     std::optional<yorv_sdk::YorvError> err);
  // The value latched by a lookup that never learned the object: failed
  // (with its error) or aborted (without).
  void set_unknown(std::optional<yorv_sdk::YorvError> err) {
    set_etag_size(std::string(), -1, 0, std::move(err));
  }

  // An answer's CRC-64 (0: the answer carried none). True when it agrees
  // with the latch: always with a CRC-64 the caller gave, or when none is
  // known yet (the latch then takes it). False when it differs from one
  // taken from an earlier answer.
  bool learn_crc64(std::uint64_t crc64);
  // Forgets `crc64` when the latch took it from an answer.
  void forget_crc64(std::uint64_t crc64);
  // The etag and object size told by an answer to a range asked without
  // an etag to match. The latch may know the size without an etag (learned
  // from a refused range past the end, which names none); the first such
  // answer then says which object the stream reads: the same size takes its
  // etag, so that later ranges are asked of that object alone. Another size,
  // or another etag than one taken meanwhile, means the object was replaced
  // (false): its bytes must not be served as the latched object's.
  bool learn_etag(const std::string& etag, std::int64_t size);

  bool is_set() const;
  std::optional<std::string> try_get_etag() const;
  // The etag a range is asked with: the latched one, else one given without
  // a size; none while neither is known.
  std::optional<std::string> request_etag() const;
  // The etag given without a size; empty when none was.
  const std::string& given_etag() const noexcept { return given_etag_; }
  std::optional<std::int64_t> try_get_size() const;
  std::optional<EtagSize> try_get() const;

  // Wait until set (no time limit; cancelling the caller just unregisters).
  asio::awaitable<std::string> etag() const;
  asio::awaitable<std::int64_t> size() const;
  asio::awaitable<std::uint64_t> crc64() const;
  asio::awaitable<std::optional<yorv_sdk::YorvError>> fetch_etag_size_err() const;
  // The whole record at once.
  asio::awaitable<EtagSize> wait() const;
  // Waits parked for the latch now; for diagnostics and tests.
  std::size_t waiter_count() const { return notify_.waiter_count(); }

 private:
  const std::string bucket_;
  const std::string key_;
  const std::optional<std::string> version_id_;
  std::string given_etag_;
  std::uint64_t given_crc64_ = 0;
  mutable std::mutex mutex_;
  std::optional<EtagSize> etag_size_;
  // The caller gave the CRC-64: no answer changes it.
  bool crc64_given_ = false;
  mutable platform::Notify notify_;
};

// The byte counts of one fetch task: `total` is the range's length (-1 when
// the task failed before it knew it) and `remaining` what the reader has not
// taken yet. Set once; waits as ObjectInfo's do. A task is used up when
// remaining is 0 or less.
class FetchTaskSize {
 public:
  FetchTaskSize() = default;
  explicit FetchTaskSize(std::int64_t total) : set_(true), remaining_(total), total_(total) {}
  FetchTaskSize(const FetchTaskSize&) = delete;
  FetchTaskSize& operator=(const FetchTaskSize&) = delete;

  void set_remaining_total(std::int64_t value);
  asio::awaitable<void> add_remaining(std::int64_t delta);
  // add_remaining without waiting: false, and nothing changed, while the
  // size is not set.
  bool try_add_remaining(std::int64_t delta);
  asio::awaitable<std::pair<std::int64_t, std::int64_t>> remaining_and_total();
  asio::awaitable<std::int64_t> total();
  std::optional<std::pair<std::int64_t, std::int64_t>> try_get() const;
  // Waits parked for the size now; for diagnostics and tests.
  std::size_t waiter_count() const { return notify_.waiter_count(); }

 private:
  mutable std::mutex mutex_;
  bool set_ = false;
  std::int64_t remaining_ = 0;
  std::int64_t total_ = 0;
  platform::Notify notify_;
};

}  // namespace yorvnativeclient_core::read_stream
