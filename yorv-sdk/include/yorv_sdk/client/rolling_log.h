#pragma once
// A log-file writer that rolls over on a new UTC date and on a size limit.
//
// Files are "<prefix>.<YYYY-MM-DD>.<index>.log" in the configured folder,
// numbered from 0 within each date. After a new file is opened, the oldest
// files of the series beyond `max_files` are deleted. Every record goes to
// the file within write_all (nothing is buffered), and a record is never
// split across files.
//
// The writer is not thread-safe: hand it to one non-blocking writer thread
// (platform::log::make_non_blocking), which calls write_all in order.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/log/sink.h"

namespace yorv_sdk::log {

class DualRollingWriter;

struct DualRollingConfig {
  std::filesystem::path directory = "./logs";
  std::string file_prefix = "app";
  // A record that would take the current file beyond this starts a new one.
  std::uint64_t max_file_size = 31457280;
  // Files of the series kept after each new file; 0 keeps all.
  std::size_t max_files = 0;
  bool rotate_daily = true;
  // Nanoseconds since the Unix epoch; empty means the system clock. Tests
  // set their own to cross midnight.
  std::function<std::int64_t()> clock;

  DualRollingConfig() = default;
  DualRollingConfig(std::filesystem::path directory, std::string file_prefix)
      : directory(std::move(directory)), file_prefix(std::move(file_prefix)) {}

  // Creates the folder (with its parents) when missing and opens today's
  // highest-numbered file of the series for appending (index 0 when there
  // is none), then deletes old files beyond `max_files`.
  static platform::Result<std::unique_ptr<DualRollingWriter>> build(DualRollingConfig config);
};

class DualRollingWriter final : public platform::log::ByteSink {
 public:
  ~DualRollingWriter() override;
  DualRollingWriter(const DualRollingWriter&) = delete;
  DualRollingWriter& operator=(const DualRollingWriter&) = delete;

  // Rolls over first when the date changed or the record would not fit;
  // fails with "log file not open" when an earlier reopen failed and no
  // trigger asks for another.
  platform::Result<void> write_all(std::string_view bytes) override;

  const DualRollingConfig& config() const noexcept { return config_; }
  const std::string& current_date() const noexcept { return current_date_; }
  std::uint32_t index() const noexcept { return index_; }
  std::uint64_t current_size() const noexcept { return current_size_; }
  bool has_file() const noexcept { return fd_ >= 0; }
  // The path of the file the next record goes to (unless it rolls over).
  std::filesystem::path current_path() const;

 private:
  friend struct DualRollingConfig;
  explicit DualRollingWriter(DualRollingConfig config);

  std::string today() const;
  platform::Result<void> open_new_file();
  platform::Result<void> rotate(std::uint64_t incoming_length);
  platform::Result<void> reopen();
  void cleanup_old_files() const;
  void close_file() noexcept;

  DualRollingConfig config_;
  std::string current_date_;
  std::uint64_t current_size_ = 0;
  int fd_ = -1;
  std::uint32_t index_ = 0;
};

}  // namespace yorv_sdk::log
