/*
 * Appends log bytes to files named from a prefix, a date and an index, and starts a new file when
 * the day changes or a write would pass the size limit. build prepares the folder, picks up the
 * highest index of the day, opens that file and prunes old ones. After that write_all calls rotate
 * before it writes, and rotate goes through reopen when the name has changed. current_date_ and
 * index_ decide the file name, while fd_ and current_size_ describe the open file, so they have to
 * change together. None of these methods takes a lock itself.
 */
#include "yorv_sdk/client/rolling_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/log/record.h"
#include "platform/text/time.h"

namespace yorv_sdk::log {
namespace {

// Takes the error number as an argument, so that callers can save errno before a further system
// call changes it.
std::unexpected<platform::Error> io_error(std::string_view what, const std::filesystem::path& path,
                                          int error) {
  return platform::make_error(platform::Errc::io,
                              fmt::format("{} {}: {}", what, path.string(), std::strerror(error)),
                              error);
}

// An unsigned 32-bit decimal with an optional leading "+".
std::optional<std::uint32_t> parse_index(std::string_view text) {
  // std::from_chars does not accept a leading "+", so one is removed by hand. The digit test below
  // then refuses "++5", which still starts with a sign.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Refuses trailing characters, as in "12a", and values past 32 bits, such as 4294967296.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Names in the folder, in listing order; an unreadable folder or entry
// counts as absent.
std::vector<std::filesystem::directory_entry> list_folder(const std::filesystem::path& folder) {
  std::vector<std::filesystem::directory_entry> entries;
  // With an error_code the iterator reports failure without throwing; entries gathered before a
  // failure are still returned.
  std::error_code error;
  std::filesystem::directory_iterator it(folder, error);
  if (error) return entries;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(error)) {
    if (error) break;
    entries.push_back(*it);
  }
  return entries;
}

// The highest index among "<prefix>.<date>.<n>.log" in the folder, else 0.
std::uint32_t highest_index(const std::filesystem::path& folder, std::string_view prefix,
                            std::string_view date) {
  const std::string base = fmt::format("{}.{}.", prefix, date);
  constexpr std::string_view kSuffix = ".log";
  std::uint32_t highest = 0;
  for (const auto& entry : list_folder(folder)) {
    const std::string name = entry.path().filename().string();
    // Guarantees at least one character between base and suffix, which also keeps the subtraction
    // below from wrapping. With base "app.D." (6 characters) and name "app.D.12.log" (12), the
    // middle has 12 - 6 - 4 = 2 characters, "12".
    if (name.size() <= base.size() + kSuffix.size()) continue;
    if (!name.starts_with(base) || !name.ends_with(kSuffix)) continue;
    const std::string_view middle =
        std::string_view(name).substr(base.size(), name.size() - base.size() - kSuffix.size());
    if (const auto index = parse_index(middle)) highest = std::max(highest, *index);
  }
  return highest;
}

}  // namespace

platform::Result<std::unique_ptr<DualRollingWriter>> DualRollingConfig::build(
    DualRollingConfig config) {
  std::error_code error;
  // Mode 0777 less the umask, as for any folder the process makes.
  std::filesystem::create_directories(config.directory, error);
  if (error) return io_error("cannot create log directory", config.directory, error.value());
  std::unique_ptr<DualRollingWriter> writer(new DualRollingWriter(std::move(config)));
  // The date has to be known before the index is looked up, and both before the file is opened,
  // since current_path is built from them. config has been moved from by now, hence
  // writer->config_.
  writer->current_date_ = writer->today();
  writer->index_ =
      highest_index(writer->config_.directory, writer->config_.file_prefix, writer->current_date_);
  if (auto opened = writer->open_new_file(); !opened) return std::unexpected(opened.error());
  writer->cleanup_old_files();
  return writer;
}

DualRollingWriter::DualRollingWriter(DualRollingConfig config) : config_(std::move(config)) {}

DualRollingWriter::~DualRollingWriter() {
  close_file();
}

void DualRollingWriter::close_file() noexcept {
  // A negative fd_ means that no file is open, which makes repeated calls harmless. It must be
  // negative before the first open too, because open_new_file and the destructor both come through
  // here.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string DualRollingWriter::today() const {
  // A configured clock replaces the system time; it must return nanoseconds since the Unix epoch,
  // as the fallback does.
  const std::int64_t nanos = config_.clock ? config_.clock() : platform::log::now_unix_nanos();
  return platform::format_date(platform::SystemTime(std::chrono::nanoseconds(nanos)));
}

std::filesystem::path DualRollingWriter::current_path() const {
  return config_.directory /
         fmt::format("{}.{}.{}{}", config_.file_prefix, current_date_, index_, ".log");
}

platform::Result<void> DualRollingWriter::open_new_file() {
  const std::filesystem::path path = current_path();
  // Mode 0666 less the umask, as for any file the process makes.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return io_error("cannot open log file", path, errno);
  struct stat status;
  if (::fstat(fd, &status) != 0) {
    // close may overwrite errno, so the fstat error is saved first.
    const int error = errno;
    ::close(fd);
    return io_error("cannot read size of log file", path, error);
  }
  close_file();
  fd_ = fd;
  // O_APPEND may continue an existing file, for instance after a restart, so the bytes already in
  // it count towards the size limit.
  current_size_ = static_cast<std::uint64_t>(status.st_size);
  return {};
}

platform::Result<void> DualRollingWriter::reopen() {
  // The old file is closed before the new one is opened, so after a failed open there is no open
  // file, rather than one whose name no longer matches the date and index.
  close_file();
  auto opened = open_new_file();
  // Runs once the new file exists, so that file is counted against max_files as well.
  if (opened) cleanup_old_files();
  return opened;
}

platform::Result<void> DualRollingWriter::rotate(std::uint64_t incoming_length) {
  if (config_.rotate_daily) {
    if (std::string date = today(); date != current_date_) {
      // A new day wins over the size check: the index starts again at 0 and the size is not looked
      // at in this call.
      current_date_ = std::move(date);
      index_ = 0;
      return reopen();
    }
  }
  // Comparing with the remaining room first keeps the sum below from wrapping. With a limit of 100
  // and 90 bytes in the file, 10 more still fit, while 11 move on to the next index.
  const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - current_size_;
  if (incoming_length <= room && current_size_ + incoming_length <= config_.max_file_size) {
    return {};
  }
  ++index_;
  return reopen();
}

platform::Result<void> DualRollingWriter::write_all(std::string_view bytes) {
  // The full length is passed before the first byte is written, so one call's bytes are never
  // split between two files, even when they alone exceed the limit.
  if (auto rotated = rotate(bytes.size()); !rotated) return rotated;
  // Reached when an earlier reopen closed the old file but could not open the next.
  if (fd_ < 0) return platform::make_error(platform::Errc::io, "log file not open");
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const ssize_t written = ::write(fd_, rest.data(), rest.size());
    if (written < 0) {
      // Interrupted by a signal before anything was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return io_error("cannot write log file", current_path(), errno);
    }
    if (written == 0) {
      return platform::make_error(platform::Errc::io, "failed to write whole buffer");
    }
    // write may accept only part of the data; the loop goes on with what is left.
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  current_size_ += bytes.size();
  return {};
}

void DualRollingWriter::cleanup_old_files() const {
  // Zero turns the pruning off.
  if (config_.max_files == 0) return;
  const std::string prefix = config_.file_prefix + ".";
  struct Candidate {
    std::filesystem::path path;
    std::int64_t seconds;
    std::int64_t nanoseconds;
  };
  std::vector<Candidate> candidates;
  for (const auto& entry : list_folder(config_.directory)) {
    const std::string name = entry.path().filename().string();
    // Date and index are not compared, so files from earlier days count towards the limit too.
    if (!name.starts_with(prefix) || !name.ends_with(".log")) continue;
    struct stat status;
    // lstat looks at a symbolic link itself, matching unlink below, which removes the link and not
    // its target. An entry that has vanished since the listing is skipped.
    if (::lstat(entry.path().c_str(), &status) != 0) continue;
    candidates.push_back(Candidate{entry.path(), status.st_mtim.tv_sec, status.st_mtim.tv_nsec});
  }
  if (candidates.size() <= config_.max_files) return;
  // Oldest modification first; files with equal times keep their listing order.
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    return a.seconds != b.seconds ? a.seconds < b.seconds : a.nanoseconds < b.nanoseconds;
  });
  // Cannot wrap, since the return above covers counts up to the limit. Seven candidates with
  // max_files at 5 leave an excess of 2, the two oldest.
  const std::size_t excess = candidates.size() - config_.max_files;
  for (std::size_t i = 0; i < excess; ++i) {
    // A file that cannot be deleted stays; the others still go.
    ::unlink(candidates[i].path.c_str());
  }
}

}  // namespace yorv_sdk::log
