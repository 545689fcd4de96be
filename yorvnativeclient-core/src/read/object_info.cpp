/*
 * Keeps what is known of an object and of a task's size, and lets coroutines wait until it is
 * known. ObjectInfo is filled by its constructor or by the first set_etag_size; later answers can
 * only fill a missing etag or CRC-64, or be found to disagree. FetchTaskSize likewise takes its
 * first total and then counts down what remains as the reader takes bytes. In both, a mutex guards
 * the values and a notify wakes the waiters, which look, register, look again and only then wait.
 */
#include "yorvnativeclient_core/read/object_info.h"

#include <utility>

#include <fmt/format.h>

#include "yorvnativeclient_core/common/error.h"

namespace yorvnativeclient_core::read_stream {

namespace {

// Reduces an etag to its bare text, so W/"abc", "abc" and abc compare equal. The result is a view
// into the argument and lives no longer than its storage.
std::string_view bare_etag(std::string_view etag) {
  if (etag.starts_with("W/")) etag.remove_prefix(2);
  // A single quote character is both front and back; without the size test, size() - 2 would wrap
  // around.
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') {
    etag = etag.substr(1, etag.size() - 2);
  }
  return etag;
}

}  // namespace

// An empty etag on either side means it is not known, which is no sign of another object.
bool names_another_etag(std::string_view answered, std::string_view asked) {
  return !answered.empty() && !asked.empty() && bare_etag(answered) != bare_etag(asked);
}

// Nothing unless both etags are named and differ. The message shows them as they came, with prefix
// and quotes.
std::optional<yorv_sdk::YorvError> replaced_while_read(std::string_view bucket,
                                                       std::string_view key,
                                                       std::string_view asked,
                                                       std::string_view answered) {
  if (!names_another_etag(answered, asked)) return std::nullopt;
  return common::new_yorv_error_with_string(fmt::format(
      "object [{}] in bucket [{}] was replaced while it was read: asked for etag {}, answered "
      "with etag {}",
      key, bucket, asked, answered));
}

ObjectInfo::ObjectInfo(std::string bucket, std::string key, std::optional<std::string> version_id,
                       std::optional<std::string> etag, std::optional<std::int64_t> size,
                       std::optional<std::uint64_t> crc64)
    : bucket_(std::move(bucket)), key_(std::move(key)), version_id_(std::move(version_id)) {
  // Only an etag and a size together settle the object at once. Otherwise the etag and CRC-64 are
  // kept aside for set_etag_size, and a size given alone is not kept.
  if (etag && size) {
    etag_size_ = EtagSize{std::move(*etag), *size, crc64.value_or(0), std::nullopt};
    // Zero stands for no CRC-64 throughout this class, so a given zero does not count as a
    // reference.
    crc64_given_ = etag_size_->crc64 != 0;
  } else {
    given_etag_ = etag.value_or(std::string());
    given_crc64_ = crc64.value_or(0);
  }
}

// False only when a CRC-64 learned earlier differs. Before the object is settled, after an error
// or with a given reference, the value is neither stored nor compared.
bool ObjectInfo::learn_crc64(std::uint64_t crc64) {
  if (crc64 == 0) return true;
  std::lock_guard lock(mutex_);
  if (!etag_size_ || crc64_given_ || etag_size_->err) return true;
  if (etag_size_->crc64 == 0) {
    etag_size_->crc64 = crc64;
    return true;
  }
  return etag_size_->crc64 == crc64;
}

// Clears the value only if it is still the one named, so a CRC-64 stored since from another answer
// stays. A given one is not cleared.
void ObjectInfo::forget_crc64(std::uint64_t crc64) {
  std::lock_guard lock(mutex_);
  if (etag_size_ && !crc64_given_ && etag_size_->crc64 == crc64) etag_size_->crc64 = 0;
}

// False means the answer is of another object, by its size or its etag. A missing etag is filled
// from the first answer that names one.
bool ObjectInfo::learn_etag(const std::string& etag, std::int64_t size) {
  std::lock_guard lock(mutex_);
  if (!etag_size_ || etag_size_->err) return true;
  if (etag_size_->size != size) return false;
  if (etag_size_->etag.empty()) {
    etag_size_->etag = etag;
    return true;
  }
  // Taken meanwhile from another answer: this one must be of the same object.
  return etag.empty() || etag == etag_size_->etag;
}

// The first call settles the object, with success or with an error; a later one changes nothing
// and only wakes the waiters again.
void ObjectInfo::set_etag_size(std::string etag, std::int64_t size, std::uint64_t crc64,
                               std::optional<yorv_sdk::YorvError> err) {
  const bool learned = !err && size >= 0;
  // An answer that names no etag is of the object asked for by the one given.
  if (learned && etag.empty()) etag = given_etag_;
  std::lock_guard lock(mutex_);
  if (!etag_size_) {
    // A CRC-64 given without a size is still the reference the object's
    // bytes are checked against, whatever the answer says.
    const bool reference = learned && given_crc64_ != 0;
    // With 7 given and 9 answered, 7 is stored and crc64_given_ keeps learn_crc64 from replacing
    // it. With none given, the 9 is stored and later values are compared with it.
    etag_size_ = EtagSize{std::move(etag), size, reference ? given_crc64_ : crc64, std::move(err)};
    crc64_given_ = reference;
  }
  notify_.notify_waiters();
}

// True after an error too: it tells that the outcome is known, not that it is good.
bool ObjectInfo::is_set() const {
  std::lock_guard lock(mutex_);
  return etag_size_.has_value();
}

std::optional<std::string> ObjectInfo::try_get_etag() const {
  std::lock_guard lock(mutex_);
  if (!etag_size_) return std::nullopt;
  return etag_size_->etag;
}

// Never returns an empty etag. The given one serves only until the object is settled; after that
// the stored one alone counts.
std::optional<std::string> ObjectInfo::request_etag() const {
  std::lock_guard lock(mutex_);
  if (etag_size_ && !etag_size_->etag.empty()) return etag_size_->etag;
  if (!etag_size_ && !given_etag_.empty()) return given_etag_;
  return std::nullopt;
}

std::optional<std::int64_t> ObjectInfo::try_get_size() const {
  std::lock_guard lock(mutex_);
  if (!etag_size_) return std::nullopt;
  return etag_size_->size;
}

// A copy taken under one lock, so its etag, size, CRC-64 and error belong together, which separate
// calls would not ensure.
std::optional<EtagSize> ObjectInfo::try_get() const {
  std::lock_guard lock(mutex_);
  return etag_size_;
}

// Returns on failure as well, so callers that need to tell the two apart must look at `err`.
asio::awaitable<EtagSize> ObjectInfo::wait() const {
  while (true) {
    if (auto value = try_get()) co_return std::move(*value);
    // Register, then look again: a set in between wakes this registration.
    auto notified = notify_.notified();
    if (auto value = try_get()) co_return std::move(*value);
    co_await notified.wait();
  }
}

asio::awaitable<std::string> ObjectInfo::etag() const {
  EtagSize value = co_await wait();
  co_return std::move(value.etag);
}
asio::awaitable<std::int64_t> ObjectInfo::size() const {
  EtagSize value = co_await wait();
  co_return value.size;
}
asio::awaitable<std::uint64_t> ObjectInfo::crc64() const {
  EtagSize value = co_await wait();
  co_return value.crc64;
}
// Waits for the outcome; nothing in the result then means success, not that it is still open.
asio::awaitable<std::optional<yorv_sdk::YorvError>> ObjectInfo::fetch_etag_size_err() const {
  EtagSize value = co_await wait();
  co_return std::move(value.err);
}

// The first total wins, as a second would undo what reads have already subtracted.
void FetchTaskSize::set_remaining_total(std::int64_t value) {
  std::lock_guard lock(mutex_);
  if (!set_) {
    set_ = true;
    remaining_ = value;
    total_ = value;
  }
  notify_.notify_waiters();
}

// The pair is remaining first, total second; read_position subtracts them in that order.
std::optional<std::pair<std::int64_t, std::int64_t>> FetchTaskSize::try_get() const {
  std::lock_guard lock(mutex_);
  if (!set_) return std::nullopt;
  return std::make_pair(remaining_, total_);
}

// Reads pass a negative delta. False leaves the count as it was, and nothing holds it at zero.
bool FetchTaskSize::try_add_remaining(std::int64_t delta) {
  std::lock_guard lock(mutex_);
  if (!set_) return false;
  remaining_ += delta;
  return true;
}

// A failed try changes nothing, so trying again in the loop still applies the delta exactly once.
asio::awaitable<void> FetchTaskSize::add_remaining(std::int64_t delta) {
  while (true) {
    if (try_add_remaining(delta)) co_return;
    auto notified = notify_.notified();
    if (try_add_remaining(delta)) co_return;
    co_await notified.wait();
  }
}

// The remainder is a snapshot that later reads make stale, whereas the total stays fixed once set.
asio::awaitable<std::pair<std::int64_t, std::int64_t>> FetchTaskSize::remaining_and_total() {
  while (true) {
    if (auto value = try_get()) co_return *value;
    auto notified = notify_.notified();
    if (auto value = try_get()) co_return *value;
    co_await notified.wait();
  }
}

asio::awaitable<std::int64_t> FetchTaskSize::total() {
  const auto counts = co_await remaining_and_total();
  co_return counts.second;
}

}  // namespace yorvnativeclient_core::read_stream
