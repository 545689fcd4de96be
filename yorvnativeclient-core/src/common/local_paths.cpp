#include "yorvnativeclient_core/common/local_paths.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "platform/codec/digest.h"
#include "platform/codec/encoding.h"
#include "platform/runtime/runtime.h"
#include "yorvnativeclient_core/common/error.h"

namespace yorvnativeclient_core::common {
namespace {

std::unexpected<platform::Error> io_error(int error) {
  return platform::make_error(platform::Errc::io, std::strerror(error), error);
}

struct DirCloser {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

}  // namespace

// Folder permissions of staged user data: the owner only.
constexpr mode_t kPrivateFolderMode = 0700;

platform::Result<void> create_private_folders(const std::string& path) {
  std::size_t end = 0;
  while (end != std::string::npos) {
    end = path.find('/', end + 1);
    const std::string prefix = path.substr(0, end);
    if (prefix.empty()) continue;
    if (::mkdir(prefix.c_str(), kPrivateFolderMode) == 0) continue;
    const int error = errno;
    if (error != EEXIST) return io_error(error);
    struct stat info {};
    if (::stat(prefix.c_str(), &info) != 0) return io_error(errno);
    if (!S_ISDIR(info.st_mode)) return io_error(ENOTDIR);
  }
  return {};
}

platform::Result<std::uint64_t> get_folder_size(std::string_view folder) {
  const std::string path(folder);
  std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
  if (!dir) return io_error(errno);
  std::uint64_t total = 0;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return io_error(errno);
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string child = path + "/" + std::string(name);
    struct stat info {};
    if (::lstat(child.c_str(), &info) != 0) return io_error(errno);
    if (S_ISDIR(info.st_mode)) {
      auto nested = get_folder_size(child);
      if (!nested) return nested;
      total += *nested;
    } else {
      total += static_cast<std::uint64_t>(info.st_size);
    }
  }
  return total;
}

std::string base_path_for(std::string_view base_folder, std::string_view first,
                          std::string_view second) {
  // The length of `first` ahead of the separator makes the framing
  // unambiguous whatever bytes the texts hold.
  std::string framed = fmt::format("{}:", first.size());
  framed.append(first);
  framed.push_back('/');
  framed.append(second);
  const auto digest = platform::sha256(framed);
  const std::string hex = platform::hex_lower(std::span<const std::uint8_t>(digest));
  return fmt::format("{}/{}/{}", base_folder, hex.substr(0, 2), hex.substr(2));
}

asio::awaitable<yorv_sdk::Result<std::string>> get_base_path(std::string base_folder,
                                                             std::string first,
                                                             std::string second) {
  std::string path = base_path_for(base_folder, first, second);
  // Nothing when the task itself failed rather than the folder creation.
  // The function owns its copy of the path: a task the pool never runs
  // frees it with the function.
  auto create = [folder = path]() noexcept -> std::optional<platform::Result<void>> {
    try {
      return create_private_folders(folder);
    } catch (...) {
      return std::nullopt;
    }
  };
  // Made outside the co_await expression: GCC 12 destroys the captures of
  // a temporary made inside one twice.
  auto creating = platform::spawn_blocking(std::move(create));
  const auto created = co_await std::move(creating);
  if (!created) co_return std::unexpected(new_yorv_error("background task failed"));
  if (!*created) co_return std::unexpected(new_yorv_error(created->error().message));
  co_return std::move(path);
}

}  // namespace yorvnativeclient_core::common
