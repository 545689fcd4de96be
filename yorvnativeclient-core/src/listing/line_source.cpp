#include "yorvnativeclient_core/listing/line_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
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
  explicit File(int fd) : fd_(fd) {}
  File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  File& operator=(File&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~File() { reset(); }
  int fd() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Opened {
  File file;
  int error = 0;
};

struct Block {
  std::string bytes;  // empty at the end of the file
  int error = 0;
};

class MultiFileLines final : public LineStream {
 public:
  explicit MultiFileLines(std::vector<std::string> files) : files_(std::move(files)) {}

  asio::awaitable<std::optional<LineItem>> next() override {
    for (;;) {
      if (!ready_.empty()) {
        LineItem item = std::move(ready_.front());
        ready_.pop_front();
        co_return item;
      }
      if (!file_) {
        if (next_file_ == files_.size()) co_return std::nullopt;
        std::string path = files_[next_file_++];
        auto open = [path = std::move(path)]() {
          Opened opened;
          // The system would read the name only up to a NUL: another file.
          if (path.find('\0') != std::string::npos) {
            opened.error = EINVAL;
            return opened;
          }
          const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
          if (fd < 0) {
            opened.error = errno;
          } else {
            opened.file = File(fd);
          }
          return opened;
        };
        Opened opened = co_await platform::spawn_blocking(std::move(open));
        if (opened.error != 0) co_return LineItem(std::unexpect, os_error_text(opened.error));
        file_ = std::make_shared<File>(std::move(opened.file));
        partial_.clear();
        continue;
      }
      // The read holds the file: a stream dropped meanwhile must not close
      // (and let the system reuse) a descriptor that is still being read.
      auto read = [file = file_]() {
        const int fd = file->fd();
        Block block;
        block.bytes.resize(kBlock);
        for (;;) {
          const ssize_t got = ::read(fd, block.bytes.data(), block.bytes.size());
          if (got >= 0) {
            block.bytes.resize(static_cast<std::size_t>(got));
            return block;
          }
          if (errno != EINTR) {
            block.error = errno;
            block.bytes.clear();
            return block;
          }
        }
      };
      Block block = co_await platform::spawn_blocking(std::move(read));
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
