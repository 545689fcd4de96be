#include "http/transfer.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "http/multi.h"
#include "http/upload.h"
#include "platform/text/utf8.h"

namespace platform::http::detail {

namespace {

// The most of a refused redirect's Location that its error shows.
constexpr std::size_t kShownLocationBytes = 256;

// Scheme, host and port of `url`, or of `reference` read against it.
std::optional<std::string> origin_of(const char* url, const char* reference = nullptr) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url, 0) != CURLUE_OK) {
    return std::nullopt;
  }
  if (reference && curl_url_set(parsed.get(), CURLUPART_URL, reference, 0) != CURLUE_OK) {
    return std::nullopt;
  }
  std::string origin;
  for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
    char* text = nullptr;
    if (curl_url_get(parsed.get(), part, &text, CURLU_DEFAULT_PORT) != CURLUE_OK) {
      return std::nullopt;
    }
    origin += text;
    origin += ' ';
    curl_free(text);
  }
  return origin;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// "HTTP/1.1 200 OK", "HTTP/2 200": the version as 11 or 20, and the status.
bool parse_status_line(std::string_view line, int& version, int& status) {
  line.remove_prefix(5);  // "HTTP/"
  std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return false;
  std::string_view number = line.substr(0, space);
  if (number.size() == 1 && number[0] >= '0' && number[0] <= '9') {
    version = (number[0] - '0') * 10;
  } else if (number.size() == 3 && number[1] == '.') {
    version = (number[0] - '0') * 10 + (number[2] - '0');
  } else {
    return false;
  }
  std::string_view code = trim(line.substr(space + 1)).substr(0, 3);
  auto parsed = std::from_chars(code.data(), code.data() + code.size(), status);
  return parsed.ec == std::errc{} && code.size() == 3;
}

// The declared length when every Content-Length field holds the same number.
std::optional<std::uint64_t> declared_length(const std::vector<Header>& headers) {
  std::optional<std::uint64_t> length;
  for (const auto& header : headers) {
    if (!equal_ignoring_case(header.name, "content-length")) continue;
    std::string_view value = trim(header.value);
    std::uint64_t number = 0;
    auto parsed = std::from_chars(value.data(), value.data() + value.size(), number);
    if (value.empty() || parsed.ec != std::errc{} || parsed.ptr != value.data() + value.size()) {
      return std::nullopt;
    }
    if (length && *length != number) return std::nullopt;
    length = number;
  }
  return length;
}

// curl follows every 3xx answer that names a place to go: its head and
// body are not the response, the next answer's are.
bool is_followed_redirect(int status) {
  return status >= 300 && status < 400;
}

}  // namespace

Transfer::Transfer(std::shared_ptr<Multi> multi, CURL* easy, std::shared_ptr<ChunkPool> chunk_pool,
                   std::size_t queue_bytes, std::shared_ptr<UploadFeed> upload,
                   bool follows_redirects)
    : multi_(std::move(multi)),
      easy_(easy),
      chunk_pool_(std::move(chunk_pool)),
      queue_limit_(std::max<std::size_t>(queue_bytes, 1)),
      wake_bytes_(std::max<std::size_t>(queue_limit_ / 2, 1)),
      upload_(std::move(upload)),
      follows_redirects_(follows_redirects) {}

Transfer::~Transfer() {
  // Only a transfer that never reached its multi handle still has one.
  if (easy_ != nullptr) multi_->give_back_easy(easy_);
  if (upload_) upload_->stop();
}

void Transfer::start() {
  if (upload_) {
    std::weak_ptr<Transfer> weak = shared_from_this();
    upload_->start(multi_->runtime(), multi_->worker(), [weak] {
      if (auto self = weak.lock()) self->multi_->resume(self);
    });
  }
  multi_->start(shared_from_this());
}

void Transfer::stop(Error reason) {
  {
    std::lock_guard lock(mutex_);
    if (done_ || stop_reason_) return;
    stop_reason_ = reason;
  }
  multi_->stop(shared_from_this(), std::move(reason));
}

std::optional<Error> Transfer::stop_reason() const {
  std::lock_guard lock(mutex_);
  return stop_reason_;
}

bool Transfer::finished() const {
  std::lock_guard lock(mutex_);
  return done_;
}

bool Transfer::reader_waiting() const {
  std::lock_guard lock(mutex_);
  return reader_waiting_;
}

BodyStreamStats Transfer::stats() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

asio::awaitable<Result<ResponseHead>> Transfer::wait_head() {
  auto self = shared_from_this();
  co_await head_ready_.wait();
  std::lock_guard lock(mutex_);
  if (head_error_) co_return std::unexpected(*head_error_);
  if (!head_ || head_taken_) {
    co_return make_error(Errc::invalid_argument, "response head was already taken");
  }
  head_taken_ = true;
  co_return std::move(*head_);
}

std::optional<Result<std::optional<Bytes>>> Transfer::take_locked(bool& resume) {
  if (!chunks_.empty()) {
    Bytes chunk = std::move(chunks_.front());
    chunks_.pop_front();
    queued_bytes_ -= chunk.size();
    if (receive_paused_ && !resume_posted_ && queued_bytes_ <= queue_limit_ / 2) {
      resume_posted_ = true;
      resume = true;
    }
    return std::optional<Bytes>(std::move(chunk));
  }
  if (done_) {
    if (body_error_) return std::unexpected(*body_error_);
    return std::optional<Bytes>();
  }
  return std::nullopt;
}

std::optional<Result<std::optional<Bytes>>> Transfer::ready_chunk() {
  bool resume = false;
  std::optional<Result<std::optional<Bytes>>> taken;
  {
    std::lock_guard lock(mutex_);
    taken = take_locked(resume);
  }
  if (resume) multi_->resume(shared_from_this());
  return taken;
}

asio::awaitable<Result<std::optional<Bytes>>> Transfer::next_chunk() {
  auto self = shared_from_this();
  for (;;) {
    auto notified = body_ready_.notified();
    bool resume = false;
    std::optional<Result<std::optional<Bytes>>> taken;
    bool ask_hand_over = false;
    {
      std::lock_guard lock(mutex_);
      taken = take_locked(resume);
      if (!taken) {
        reader_waiting_ = true;
        ask_hand_over = hand_over_due_locked();
      }
    }
    if (taken) {
      if (resume) multi_->resume(self);
      co_return std::move(*taken);
    }
    if (ask_hand_over) multi_->hand_over_held_back_after(self, kLentHoldBack);
    // A reader cancelled here leaves the stream at an unknown point: end
    // the transfer rather than let it deliver to nobody.
    struct StopOnUnwind {
      Transfer* transfer;
      bool armed = true;
      ~StopOnUnwind() {
        if (armed) transfer->stop(Error{Errc::cancelled, "response body read was cancelled"});
      }
    } guard{this};
    co_await notified.wait();
    guard.armed = false;
  }
}

void Transfer::on_done(CURLcode code) {
  if (code == CURLE_OK) {
    finish(std::nullopt);
    return;
  }
  if (upload_ && upload_->failure()) {
    finish(*upload_->failure());
    return;
  }
  if (refused_) {
    finish(std::move(*refused_));
    return;
  }
  curl_off_t pretransfer = 0;
  curl_easy_getinfo(easy_, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  // Asked of failures before any head only: no cost on an answered request.
  long new_connections = -1;
  if (!head_published_) curl_easy_getinfo(easy_, CURLINFO_NUM_CONNECTS, &new_connections);
  finish(transfer_error(code, error_buffer_, pretransfer > 0 || head_published_,
                        /*reused=*/new_connections == 0, socket_opening.failed_errno));
}

void Transfer::on_stopped(Error reason) {
  release_buffer();
  {
    // Whoever stopped the transfer does not want what is queued either.
    std::lock_guard lock(mutex_);
    chunks_.clear();
    queued_bytes_ = 0;
  }
  finish(std::move(reason));
}

void Transfer::finish(std::optional<Error> failure) {
  if (!head_published_ && !failure) publish_head();
  flush_partial_chunk(/*body_ended=*/true);
  release_buffer();
  if (upload_) upload_->stop();
  CURL* easy = std::exchange(easy_, nullptr);
  multi_->give_back_easy(easy);
  {
    std::lock_guard lock(mutex_);
    if (!head_published_) {
      head_error_ = failure;
    } else if (failure) {
      body_error_ = std::move(failure);
    }
    head_published_ = true;
    done_ = true;
  }
  head_ready_.set();
  body_ready_.notify_one();
}

void Transfer::unpause() {
  if (easy_ == nullptr) return;
  int mask = 0;
  {
    std::lock_guard lock(mutex_);
    resume_posted_ = false;
    if (receive_paused_ && queued_bytes_ <= queue_limit_ / 2) receive_paused_ = false;
    if (receive_paused_) mask |= CURLPAUSE_RECV;
  }
  if (upload_ && upload_->send_paused()) mask |= CURLPAUSE_SEND;
  // May call the write callback before it returns, with data curl held
  // back while paused.
  curl_easy_pause(easy_, mask);
}

void Transfer::reset_head() {
  status_ = 0;
  http_version_ = 0;
  location_.clear();
  headers_.clear();
}

bool Transfer::header_line(std::string_view line) {
  if (head_published_) {
    // No trailer starts so: another answer would come under the head given.
    if (line.starts_with("HTTP/")) {
      refused_ = Error{Errc::http, "a further response followed the one already given"};
      return false;
    }
    return true;  // trailers
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    // The end of a head: interim answers and followed redirects are not
    // the response.
    if (status_ >= 100 && status_ < 200) {
      reset_head();
    } else if (follows_redirects_ && !location_.empty() && is_followed_redirect(status_)) {
      // The request's headers go along with it, and some may be secrets
      // (tokens, encryption keys): it is followed within its origin only.
      char* current = nullptr;
      curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &current);
      const auto here = current ? origin_of(current) : std::nullopt;
      const auto there = current ? origin_of(current, location_.c_str()) : std::nullopt;
      if (!here || here != there) {
        // The place is the server's text: shown cut short, as valid UTF-8.
        refused_ = Error{Errc::http, "redirect to another origin not followed: " +
                                         excerpt(location_, kShownLocationBytes)};
        return false;
      }
      reset_head();
    } else if (status_ == 417) {
      // Curl sends the request again when its "Expect: 100-continue" is
      // refused, skipping this answer's body: a body byte or the end shows
      // that this head is the last.
    } else {
      publish_head();
    }
    return true;
  }
  if (line.starts_with("HTTP/")) {
    reset_head();
    // Room for a usual head's fields at once, not grown field by field.
    if (headers_.capacity() == 0) headers_.reserve(16);
    if (!parse_status_line(line, http_version_, status_)) status_ = 0;
    return true;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !headers_.empty()) {
    // An obsolete folded continuation of the previous field.
    headers_.back().value += ' ';
    headers_.back().value += trim(line);
    return true;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return true;
  Header header{std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1)))};
  // Curl goes where the first non-empty Location points: the origin check
  // must read that one.
  if (location_.empty() && equal_ignoring_case(header.name, "location") && !header.value.empty()) {
    location_ = header.value;
  }
  headers_.push_back(std::move(header));
  return true;
}

void Transfer::publish_head() {
  ResponseHead head;
  head.status = status_;
  head.http_version = http_version_;
  head.content_length = declared_length(headers_);
  declared_body_ = head.content_length.value_or(0);
  head.headers = std::move(headers_);
  headers_.clear();
  char* ip = nullptr;
  if (curl_easy_getinfo(easy_, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip != nullptr) {
    head.remote_ip = ip;
  }
  long port = 0;
  if (curl_easy_getinfo(easy_, CURLINFO_PRIMARY_PORT, &port) == CURLE_OK) {
    head.remote_port = static_cast<std::uint16_t>(port);
  }
  {
    std::lock_guard lock(mutex_);
    head_ = std::move(head);
  }
  head_published_ = true;
  head_ready_.set();
}

std::size_t Transfer::accept_body(const char* data, std::size_t size) {
  if (!head_published_) publish_head();
  if (size == 0) return 0;
  {
    std::lock_guard lock(mutex_);
    // The bytes gathered since the last chunk count too: they join the queue
    // when this curl call returns, and one call may bring many pieces.
    if (queued_bytes_ + (filled_ - handed_) >= queue_limit_) {
      // Curl keeps this buffer and offers it again once unpaused.
      receive_paused_ = true;
      ++stats_.receive_pauses;
      return CURL_WRITEFUNC_PAUSE;
    }
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  std::size_t offset = 0;
  while (offset < size) {
    if (!buffer_.owner) {
      // A lent buffer is handed over only once full: the queue must hold
      // it and a whole one more, or the transfer could pause with the
      // reader waiting for it.
      const std::uint64_t taken = body_taken_ + offset;
      const std::uint64_t left = declared_body_ > taken ? declared_body_ - taken : 0;
      buffer_ = chunk_pool_->acquire(left, queue_limit_ / 2);
      if (buffer_.lent) lent_since_ = std::chrono::steady_clock::now();
      filled_ = 0;
      handed_ = 0;
    }
    std::size_t count = std::min(size - offset, buffer_.size - filled_);
    std::memcpy(buffer_.data + filled_, bytes + offset, count);
    filled_ += count;
    offset += count;
    if (filled_ == buffer_.size) push_chunk(/*end_of_call=*/false);
  }
  body_taken_ += size;
  // Once per curl call: hand over the rest and wake the reader when it
  // returns.
  if (!flush_requested_) {
    flush_requested_ = true;
    multi_->flush_after_call(shared_from_this());
  }
  return size;
}

bool Transfer::holds_lent_buffer_back(bool body_ended) {
  if (!buffer_.lent || body_ended || handed_ > 0) return false;
  bool ask = false;
  {
    std::lock_guard lock(mutex_);
    held_back_ = true;
    ask = hand_over_due_locked();
  }
  if (ask) multi_->hand_over_held_back_after(shared_from_this(), kLentHoldBack);
  return true;
}

bool Transfer::hand_over_due_locked() {
  if (!held_back_ || !reader_waiting_ || hand_over_asked_) return false;
  hand_over_asked_ = true;
  return true;
}

void Transfer::hand_over_held_back() {
  const auto held_for = std::chrono::steady_clock::now() - lent_since_;
  if (buffer_.lent && filled_ > handed_ && handed_ == 0 && held_for < kLentHoldBack) {
    // A later lent buffer than the one the hand-over was asked for.
    multi_->hand_over_held_back_after(
        shared_from_this(), std::chrono::ceil<std::chrono::milliseconds>(kLentHoldBack - held_for));
    return;
  }
  {
    std::lock_guard lock(mutex_);
    hand_over_asked_ = false;
  }
  if (buffer_.lent && filled_ > handed_) push_chunk(/*end_of_call=*/true);
}

void Transfer::flush_partial_chunk(bool body_ended) {
  flush_requested_ = false;
  if (filled_ > handed_ && !holds_lent_buffer_back(body_ended)) {
    push_chunk(/*end_of_call=*/true);
  } else {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      wake = take_wake_locked(/*end_of_call=*/true);
    }
    if (wake) body_ready_.notify_one();
  }
  // Too little room left for a useful chunk: start the next call afresh. A
  // lent buffer is filled to its end, so that its reader may take it whole.
  if (buffer_.owner && !buffer_.lent && buffer_.size - filled_ < buffer_.size / 8) {
    release_buffer();
  }
}

void Transfer::release_buffer() {
  buffer_ = ChunkPool::Lease();
  filled_ = 0;
  handed_ = 0;
}

bool Transfer::take_wake_locked(bool end_of_call) {
  if (!reader_waiting_ || chunks_.empty()) return false;
  if (!end_of_call && queued_bytes_ < wake_bytes_) return false;
  reader_waiting_ = false;
  ++stats_.reader_wake_ups;
  return true;
}

void Transfer::push_chunk(bool end_of_call) {
  std::size_t size = filled_ - handed_;
  std::span<const std::uint8_t> filled(buffer_.data + handed_, size);
  handed_ = filled_;
  // The reader's chunk shares the buffer; a full one is the transfer's no
  // more.
  const std::size_t capacity = buffer_.size;
  Bytes chunk = filled_ == capacity
                    ? Bytes::from_owner(std::exchange(buffer_, {}).owner, filled, capacity)
                    : Bytes::from_owner(buffer_.owner, filled, capacity);
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    chunks_.push_back(std::move(chunk));
    held_back_ = false;
    queued_bytes_ += size;
    stats_.bytes_received += size;
    stats_.max_queued_bytes = std::max(stats_.max_queued_bytes, queued_bytes_);
    stats_.max_queued_chunks = std::max(stats_.max_queued_chunks, chunks_.size());
    wake = take_wake_locked(end_of_call);
  }
  if (wake) body_ready_.notify_one();
}

std::size_t Transfer::on_header(char* data, std::size_t size, std::size_t count, void* self) {
  // Any other count than the one given stops the transfer.
  if (!static_cast<Transfer*>(self)->header_line(std::string_view(data, size * count))) return 0;
  return size * count;
}

std::size_t Transfer::on_write(char* data, std::size_t size, std::size_t count, void* self) {
  return static_cast<Transfer*>(self)->accept_body(data, size * count);
}

std::size_t Transfer::on_read(char* buffer, std::size_t size, std::size_t count, void* self) {
  return static_cast<Transfer*>(self)->upload_->read(buffer, size * count);
}

int Transfer::on_seek(void* self, curl_off_t offset, int origin) {
  auto* transfer = static_cast<Transfer*>(self);
  if (offset == 0 && origin == SEEK_SET && transfer->upload_ && transfer->upload_->rewind()) {
    return CURL_SEEKFUNC_OK;
  }
  return CURL_SEEKFUNC_CANTSEEK;
}

}  // namespace platform::http::detail
