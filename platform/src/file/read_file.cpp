#include "platform/file/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <type_traits>
#include <utility>

#include "platform/runtime/runtime.h"

namespace platform {

struct ReadFile::Descriptor {
  explicit Descriptor(int descriptor) noexcept : fd(descriptor) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { ::close(fd); }
  int fd;
};

namespace {

std::unexpected<Error> system_error(int error) {
  return make_error(Errc::io, std::strerror(error), error);
}

// Runs `task` (returning a Result) on the blocking pool; a task that throws
// comes back as Errc::task_failed. Cancellation of the awaiting task still
// unwinds it: only the task's own failures are caught.
template <class Task>
asio::awaitable<std::invoke_result_t<Task&>> run_blocking(Task task) {
  using Outcome = std::invoke_result_t<Task&>;
  // Named, not a temporary inside the co_await: GCC 12 destroys such
  // temporaries twice.
  auto guarded = [task = std::move(task)]() mutable -> Outcome {
    try {
      return task();
    } catch (const std::exception& failure) {
      return make_error(Errc::task_failed, failure.what());
    } catch (...) {
      return make_error(Errc::task_failed, "unknown failure");
    }
  };
  co_return co_await spawn_blocking(std::move(guarded));
}

// One read() into `into`, repeated when a signal interrupts it.
Result<std::size_t> read_once(int fd, std::uint8_t* into, std::size_t length) {
  for (;;) {
    const ssize_t n = ::read(fd, into, length);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return system_error(errno);
  }
}

Result<Bytes> read_up_to(int fd, std::size_t length, bool fill) {
  BytesMut buffer(length);
  buffer.resize(length);
  std::size_t filled = 0;
  while (filled < length) {
    auto n = read_once(fd, buffer.data() + filled, length - filled);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) break;
    filled += *n;
    if (!fill) break;
  }
  buffer.resize(filled);
  return std::move(buffer).freeze();
}

}  // namespace

asio::awaitable<Result<ReadFile>> ReadFile::open(std::string path) {
  auto task = [path = std::move(path)]() -> Result<ReadFile> {
    // The system would stop at a NUL and open another file.
    if (path.find('\0') != std::string::npos) return system_error(EINVAL);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return system_error(errno);
    ReadFile file;
    file.file_ = std::make_shared<Descriptor>(fd);
    // A pipe or a device says 0 whatever it holds: its size is unknown.
    struct stat status {};
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
      file.size_ = static_cast<std::uint64_t>(status.st_size);
    }
    return file;
  };
  co_return co_await run_blocking(std::move(task));
}

asio::awaitable<Result<void>> ReadFile::seek(std::uint64_t offset) {
  if (!file_) co_return make_error(Errc::invalid_argument, "seek on a closed file");
  auto task = [file = file_, offset]() -> Result<void> {
    if (::lseek(file->fd, static_cast<off_t>(offset), SEEK_SET) < 0) return system_error(errno);
    return {};
  };
  co_return co_await run_blocking(std::move(task));
}

asio::awaitable<Result<Bytes>> ReadFile::read_some(std::size_t length) {
  if (!file_) co_return make_error(Errc::invalid_argument, "read on a closed file");
  // The task holds its own share of the file: a reader dropped meanwhile
  // leaves the closing to it.
  auto task = [file = file_, length] { return read_up_to(file->fd, length, false); };
  co_return co_await run_blocking(std::move(task));
}

asio::awaitable<Result<Bytes>> ReadFile::read_full(std::size_t length) {
  if (!file_) co_return make_error(Errc::invalid_argument, "read on a closed file");
  auto task = [file = file_, length] { return read_up_to(file->fd, length, true); };
  co_return co_await run_blocking(std::move(task));
}

asio::awaitable<Result<std::uint64_t>> file_size(std::string path) {
  auto task = [path = std::move(path)]() -> Result<std::uint64_t> {
    if (path.find('\0') != std::string::npos) return system_error(EINVAL);
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return system_error(errno);
    if (!S_ISREG(status.st_mode)) return system_error(EINVAL);
    return static_cast<std::uint64_t>(status.st_size);
  };
  co_return co_await run_blocking(std::move(task));
}

}  // namespace platform
