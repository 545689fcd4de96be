/*
 * Appends log bytes to a file named after the current UTC date and changes files when the date
 * does. open creates the directory and the first file, so a bad path fails there and not at the
 * first record; write_all then checks the date on each call and goes through open_for when it
 * differs. No lock is taken here, so calls to write_all on one sink must not overlap.
 */
#include "platform/log/daily_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/log/record.h"
#include "platform/text/time.h"

namespace platform::log {
namespace {

std::string utc_date(std::int64_t unix_nanos) {
  return format_date(SystemTime(std::chrono::nanoseconds(unix_nanos)));
}

// Takes the error number as an argument because building the strings here could change errno.
std::unexpected<Error> io_error(std::string_view what, const std::filesystem::path& path,
                                int error) {
  return make_error(Errc::io, std::string(what) + " " + path.string() + ": " + std::strerror(error),
                    error);
}

}  // namespace

DailyFileSink::DailyFileSink(std::filesystem::path directory, std::string prefix, Clock clock)
    : directory_(std::move(directory)), prefix_(std::move(prefix)), clock_(std::move(clock)) {
  if (!clock_) clock_ = now_unix_nanos;
}

DailyFileSink::~DailyFileSink() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<DailyFileSink>> DailyFileSink::open(std::filesystem::path directory,
                                                           std::string prefix, Clock clock) {
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) return io_error("cannot create log directory", directory, error.value());
  std::unique_ptr<DailyFileSink> sink(
      new DailyFileSink(std::move(directory), std::move(prefix), std::move(clock)));
  if (auto opened = sink->open_for(utc_date(sink->clock_())); !opened) {
    return std::unexpected(std::move(opened.error()));
  }
  return sink;
}

Result<void> DailyFileSink::open_for(const std::string& date) {
  std::filesystem::path path = directory_ / (prefix_.empty() ? date : prefix_ + "." + date);
  // O_APPEND continues an existing file of the same day, and the process umask narrows 0666.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return io_error("cannot open log file", path, errno);
  // The old file is closed only once the new one is open. After a failure fd_, date_ and path_
  // still describe the old file, and since the date still differs the next write_all tries again.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  date_ = date;
  path_ = std::move(path);
  return {};
}

Result<void> DailyFileSink::write_all(std::string_view bytes) {
  // Formatting the date costs about as much as comparing it; a new day is
  // rare, so this stays a few nanoseconds per record.
  if (std::string today = utc_date(clock_()); today != date_ || fd_ < 0) {
    if (auto opened = open_for(today); !opened) return opened;
  }
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return io_error("cannot write log file", path_, errno);
    }
    // Without this return a zero result would repeat the loop forever.
    if (written == 0) return make_error(Errc::io, "log file accepted no bytes: " + path_.string());
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace platform::log
