#include "yorvnativeclient_core/listing/line_source.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <system_error>
#include <utility>

#include "platform/runtime/runtime.h"

namespace yorvnativeclient_core::common {
namespace {

constexpr std::size_t kBlock = 256 * 1024;
constexpr std::string_view kNotUtf8 = "Unable to decode input as UTF8";

std::string os_error_text(int code) {
  return std::error_code(code, std::system_category()).message() + " (os error " +
         std::to_string(code) + ")";
}

// An open file descriptor, closed with its owner.
class File {
 public:
  File() = default;
  File(int fd, bool waits) : fd_(fd), waits_(waits) {}
  File(File&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), waits_(std::exchange(other.waits_, false)) {}
  File& operator=(File&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
      waits_ = std::exchange(other.waits_, false);
    }
    return *this;
  }
  ~File() { reset(); }
  int fd() const noexcept { return fd_; }
  // A pipe or a device such as a terminal: its input may never come, so a
  // read waits for it in a way that stop can end.
  bool waits() const noexcept { return waits_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool waits_ = false;
};

// Set once by stop; wakes a read that waits for a pipe's input.
class Stopper {
 public:
  Stopper() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  Stopper(const Stopper&) = delete;
  Stopper& operator=(const Stopper&) = delete;
  ~Stopper() {
    if (fd_ >= 0) ::close(fd_);
  }
  void stop() noexcept {
    stopped_.store(true);
    const std::uint64_t one = 1;
    if (fd_ >= 0) (void)!::write(fd_, &one, sizeof(one));
  }
  bool stopped() const noexcept { return stopped_.load(); }
  // Readable once stopped; -1 when none could be made (waits then look at
  // the flag now and then instead).
  int fd() const noexcept { return fd_; }

 private:
  int fd_;
  std::atomic<bool> stopped_{false};
};

struct Opened {
  File file;
  int error = 0;
};

struct Block {
  std::string bytes;  // empty at the end of the file
  int error = 0;
  bool stopped = false;
};

// Opens without waiting for a writer (a pipe nobody has opened for writing
// would otherwise hold the open, and with it the stream, for ever).
Opened open_file(const std::string& path) {
  Opened opened;
  // The system would read the name only up to a NUL: another file.
  if (path.find('\0') != std::string::npos) {
    opened.error = EINVAL;
    return opened;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    opened.error = errno;
    return opened;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    opened.error = errno;
    ::close(fd);
    return opened;
  }
  const bool waits = S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode);
  // Anything else is read with plain blocking reads.
  if (!waits) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  opened.file = File(fd, waits);
  return opened;
}

// One block of the file; for a file that waits, input is waited for until
// it comes, its writers are gone, or the stream is stopped.
Block read_block(const File& file, const Stopper& stopper) {
  const int fd = file.fd();
  Block block;
  block.bytes.resize(kBlock);
  for (;;) {
    if (file.waits()) {
      if (stopper.stopped()) {
        block.stopped = true;
        block.bytes.clear();
        return block;
      }
      pollfd watched[2] = {{fd, POLLIN, 0}, {stopper.fd(), POLLIN, 0}};
      const bool wakes = stopper.fd() >= 0;
      const int ready = ::poll(watched, wakes ? 2 : 1, wakes ? -1 : 100);
      if (ready < 0 && errno != EINTR) {
        block.error = errno;
        block.bytes.clear();
        return block;
      }
      // Input, a hang-up or an error: the read tells which.
      if (ready <= 0 || watched[0].revents == 0) continue;
    }
    const ssize_t got = ::read(fd, block.bytes.data(), block.bytes.size());
    if (got >= 0) {
      block.bytes.resize(static_cast<std::size_t>(got));
      return block;
    }
    if (errno == EINTR || (file.waits() && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
    block.error = errno;
    block.bytes.clear();
    return block;
  }
}

class MultiFileLines final : public LineStream {
 public:
  explicit MultiFileLines(std::vector<std::string> files) : files_(std::move(files)) {}

  void stop() noexcept override { stopper_->stop(); }

  asio::awaitable<std::optional<LineItem>> next() override {
    for (;;) {
      if (stopper_->stopped()) {
        file_.reset();
        co_return std::nullopt;
      }
      if (!ready_.empty()) {
        LineItem item = std::move(ready_.front());
        ready_.pop_front();
        co_return item;
      }
      if (!file_) {
        if (next_file_ == files_.size()) co_return std::nullopt;
        std::string path = files_[next_file_++];
        auto open = [path = std::move(path)]() { return open_file(path); };
        Opened opened = co_await platform::spawn_blocking(std::move(open));
        if (opened.error != 0) co_return LineItem(std::unexpect, os_error_text(opened.error));
        file_ = std::make_shared<File>(std::move(opened.file));
        partial_.clear();
        continue;
      }
      // The read holds the file: a stream dropped meanwhile must not close
      // (and let the system reuse) a descriptor that is still being read.
      auto read = [file = file_, stopper = stopper_]() { return read_block(*file, *stopper); };
      Block block = co_await platform::spawn_blocking(std::move(read));
      if (block.stopped) continue;
      if (block.error != 0) {
        file_.reset();
        co_return LineItem(std::unexpect, os_error_text(block.error));
      }
      if (block.bytes.empty()) {
        file_.reset();
        // What follows the last line feed is a line, unless nothing or a
        // lone carriage return.
        if (!partial_.empty() && partial_ != "\r") emit(std::move(partial_));
        partial_.clear();
        continue;
      }
      cut(block.bytes);
    }
  }

 private:
  void cut(std::string_view bytes) {
    for (;;) {
      const void* found = std::memchr(bytes.data(), '\n', bytes.size());
      if (found == nullptr) {
        partial_.append(bytes);
        return;
      }
      const std::size_t at = static_cast<const char*>(found) - bytes.data();
      if (partial_.empty()) {
        emit(std::string(bytes.substr(0, at)));
      } else {
        partial_.append(bytes.substr(0, at));
        emit(std::move(partial_));
        partial_.clear();
      }
      bytes.remove_prefix(at + 1);
    }
  }

  void emit(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (is_valid_utf8(line)) {
      ready_.emplace_back(std::move(line));
    } else {
      ready_.emplace_back(std::unexpect, std::string(kNotUtf8));
    }
  }

  std::vector<std::string> files_;
  std::size_t next_file_ = 0;
  std::shared_ptr<File> file_;
  std::string partial_;
  std::deque<LineItem> ready_;
  // Shared with reads in flight, which may outlive the stream.
  std::shared_ptr<Stopper> stopper_ = std::make_shared<Stopper>();
};

}  // namespace

std::unique_ptr<LineStream> new_multi_file_iterator(std::vector<std::string> files,
                                                    std::size_t concurrency) {
  // One file is open at a time, which no positive bound is below; a bound
  // of 0 must not stall the stream.
  (void)concurrency;
  return std::make_unique<MultiFileLines>(std::move(files));
}

bool is_valid_utf8(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    std::size_t length;
    std::uint32_t code;
    if ((*p & 0xE0) == 0xC0) {
      length = 2;
      code = *p & 0x1F;
    } else if ((*p & 0xF0) == 0xE0) {
      length = 3;
      code = *p & 0x0F;
    } else if ((*p & 0xF8) == 0xF0) {
      length = 4;
      code = *p & 0x07;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) < length) return false;
    for (std::size_t i = 1; i < length; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      code = (code << 6) | (p[i] & 0x3F);
    }
    static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    p += length;
  }
  return true;
}

}  // namespace yorvnativeclient_core::common
