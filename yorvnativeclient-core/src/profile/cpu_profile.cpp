/*
 * Samples the process for a number of seconds and writes the result as a flame graph.
 * async_write_profile creates the folders and starts the sampler on the calling thread, then hands
 * both path and sampler to a detached thread. That thread drains the sampler until the deadline,
 * folds the stacks into lines of function names, renders them and writes the file. Folder, sampler
 * and file errors end up as warnings in the common log; a thread that cannot be started is
 * returned as an error.
 */
#include "yorvnativeclient_core/profile/cpu_profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/log/log.h"
#include "yorvnativeclient_core/common/error.h"
#include "yorvnativeclient_core/log/names.h"
#include "yorvnativeclient_core/profile/symbolizer.h"

namespace yorvnativeclient_core::common {
namespace {

constexpr const char* kModule = "yorvnativeclient_core::cpu_profile";
// Longer than anyone profiles, short enough for the clock not to overflow.
constexpr std::int64_t kMaxSeconds = std::int64_t{10} * 365 * 24 * 3600;
// How often the profile thread drains the sampler's ring.
constexpr std::chrono::milliseconds kCollectEvery{100};

// The error number comes in as an argument, so callers read errno before the formatting here can
// change it.
platform::Error os_error(std::string_view what, std::string_view path, int error) {
  return platform::Error{platform::Errc::io,
                         fmt::format("{} {}: {}", what, path, std::strerror(error)), error};
}

// The error with every field, as warnings show it.
std::string debug_form(const platform::Error& error) {
  return fmt::format("Error {{ code: {}, native_code: {}, message: \"{}\" }}",
                     platform::errc_name(error.code), error.native_code, error.message);
}

// write may take fewer bytes than it was offered, so the loop continues with the rest. A call
// interrupted by a signal is repeated.
platform::Result<void> write_all(int fd, std::string_view bytes, std::string_view path) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error("cannot write", path, errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

struct ProfileRequest {
  std::string path;
  std::unique_ptr<CpuSampler> sampler;
  std::int64_t seconds = 0;
  std::uint32_t image_width = kDefaultImageWidth;
};

void warn(const platform::Error& error) {
  YORV_WARN(get_common_log(), kModule, "flamegraph error, {}", debug_form(error));
}

void take_profile(ProfileRequest& request) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::seconds(std::min(request.seconds, kMaxSeconds));
  for (auto now = std::chrono::steady_clock::now(); now < deadline;
       now = std::chrono::steady_clock::now()) {
    // The sleep is cut to the time left, so with 30 ms to go it asks for 30 ms and not 100.
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(deadline - now, kCollectEvery));
    request.sampler->collect();
  }
  // Picks up what was sampled after the last drain in the loop.
  request.sampler->collect();

  // Opening only after the sampling leaves an earlier report in place until then. Mode 0600
  // applies to a new file; an existing one is emptied but keeps its mode.
  const int fd = ::open(request.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    warn(os_error("cannot create", request.path, errno));
    return;
  }
  std::string svg;
  // An exception that left the thread's function would end the whole process.
  try {
    const std::vector<FoldedStack> stacks = fold_samples(*request.sampler);
    FlameGraphOptions options;
    options.image_width = request.image_width;
    svg = render_flame_graph(stacks, options);
  } catch (...) {
    // No report: the file stays empty and nothing is logged.
    ::close(fd);
    return;
  }
  if (auto written = write_all(fd, svg, request.path); !written) warn(written.error());
  // Some file systems report a failed write only at close, so its result is checked too.
  if (::close(fd) != 0) warn(os_error("cannot close", request.path, errno));
}

}  // namespace

// The ending is added, not exchanged: "cpu.svg" becomes "cpu.svg.html".
std::string profile_path(std::string_view file_path) {
  if (file_path.empty()) return "cpu_profile.html";
  if (file_path.ends_with(".html")) return std::string(file_path);
  return std::string(file_path) + ".html";
}

// Goes down one part at a time, so "/x/y" checks "/", "/x" and "/x/y". Missing folders are made
// with mode 0700, and existing ones keep theirs.
platform::Result<void> create_private_folders(std::string_view folder) {
  std::filesystem::path partial;
  for (const std::filesystem::path& part : std::filesystem::path(folder)) {
    partial /= part;
    // A path that ends in a slash has an empty last part, and its folder has already been handled.
    if (part.empty()) continue;
    const std::string text = partial.string();
    struct stat info {};
    if (::stat(text.c_str(), &info) == 0) {
      if (S_ISDIR(info.st_mode)) continue;
      return std::unexpected(os_error("cannot create folder", text, ENOTDIR));
    }
    // Someone else may create the folder between stat and mkdir, so EEXIST is no error.
    if (::mkdir(text.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(os_error("cannot create folder", text, errno));
    }
  }
  return {};
}

// Index 0 of a stack is the interrupted address, so walking backwards puts the outermost caller
// first: main calling f gives "main;f". Stacks with different addresses but the same names share a
// line, and counts of 3 and 2 become 5.
std::vector<FoldedStack> fold_samples(const CpuSampler& sampler) {
  Symbolizer symbolizer;
  std::map<std::string, std::uint64_t> merged;
  std::string frames;
  for (const auto& [stack, samples] : sampler.stacks()) {
    frames.clear();
    for (std::size_t i = stack.size(); i-- > 0;) {
      // Every address but the interrupted one is a return address.
      const std::string& name = symbolizer.function_name(stack[i], i != 0);
      if (!frames.empty()) frames += ';';
      const std::size_t start = frames.size();
      frames += name;
      // The semicolon separates frames, so one inside a name is replaced. Beginning at start
      // spares the separators already written.
      std::replace(frames.begin() + static_cast<std::ptrdiff_t>(start), frames.end(), ';', ':');
    }
    merged[frames] += samples;
  }
  std::vector<FoldedStack> folded;
  folded.reserve(merged.size());
  for (auto& [text, samples] : merged) folded.push_back(FoldedStack{text, samples});
  return folded;
}

// Success only means that the request was handled: the file is written later, and a length of 0 or
// less does nothing.
yorv_sdk::Result<void> async_write_profile(std::int64_t seconds, std::string file_path,
                                           std::uint32_t image_width) {
  if (seconds <= 0) return {};
  std::string path = profile_path(file_path);
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    if (auto created = create_private_folders(parent.string()); !created) {
      warn(created.error());
      return {};
    }
  }
  auto sampler = CpuSampler::start(kProfileFrequency);
  if (!sampler) {
    YORV_WARN(get_common_log(), kModule, "flamegraph new error, {}", debug_form(sampler.error()));
    return {};
  }
  auto request = std::make_unique<ProfileRequest>();
  request->path = std::move(path);
  request->sampler = std::move(*sampler);
  request->seconds = seconds;
  request->image_width = image_width == 0 ? kDefaultImageWidth : image_width;
  try {
    // The thread owns the request and refers to nothing in this call, which returns while the
    // profile is still being taken.
    std::thread([request = std::move(request)] { take_profile(*request); }).detach();
  } catch (const std::system_error&) {
    // The request, and with it the sampler, went with the failed thread.
    return std::unexpected(new_yorv_error("failed to spawn thread"));
  }
  return {};
}

bool cpu_profile_running() noexcept {
  return cpu_sampler_running();
}

}  // namespace yorvnativeclient_core::common
