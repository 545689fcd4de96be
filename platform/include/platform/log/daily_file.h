#pragma once
// A log file that starts anew each UTC day.
//
// The current file is `<directory>/<prefix>.<YYYY-MM-DD>`, or
// `<directory>/<YYYY-MM-DD>` when the prefix is empty, opened for appending.
// The first write of a new UTC day opens that day's file; old files are
// never deleted. Not thread-safe: put it behind a NonBlockingWriter.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/log/sink.h"

namespace platform::log {

class DailyFileSink final : public ByteSink {
 public:
  // Nanoseconds since the Unix epoch; tests pass their own clock.
  using Clock = std::function<std::int64_t()>;

  // Creates `directory` (and its parents) when missing and opens today's
  // file. Errc::io with the failing path and the OS reason on failure.
  static Result<std::unique_ptr<DailyFileSink>> open(std::filesystem::path directory,
                                                     std::string prefix, Clock clock = {});
  ~DailyFileSink() override;
  DailyFileSink(const DailyFileSink&) = delete;
  DailyFileSink& operator=(const DailyFileSink&) = delete;

  Result<void> write_all(std::string_view bytes) override;

  const std::filesystem::path& current_path() const noexcept { return path_; }

 private:
  DailyFileSink(std::filesystem::path directory, std::string prefix, Clock clock);
  Result<void> open_for(const std::string& date);

  std::filesystem::path directory_;
  std::string prefix_;
  Clock clock_;
  std::string date_;
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace platform::log
