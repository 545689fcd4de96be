#pragma once
// CPU profiles of the whole process written as flame graphs.
//
// async_write_profile samples every thread at 100 Hz for the given number
// of seconds on a detached thread of its own and then writes an SVG flame
// graph of the sampled stacks to the path (which ends in ".html" all the
// same, so a browser opens it). One profile at a time per process. Folder,
// sampler, file and writing problems are logged as warnings to the common
// log ("flamegraph error, ..." / "flamegraph new error, ...") and end the
// profile; they never reach the caller.
//
// The graph names functions and so may reveal what the process runs: the
// file is created 0600 and missing folders 0700.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "yorv_sdk/request/error.h"
#include "yorvnativeclient_core/profile/cpu_sampler.h"
#include "yorvnativeclient_core/profile/flame_graph.h"

namespace yorvnativeclient_core::common {

// Samples per second of CPU time.
inline constexpr int kProfileFrequency = 100;
inline constexpr std::uint32_t kDefaultImageWidth = 1200;

// "cpu_profile.html" for an empty path; a path ending in ".html" (exactly,
// case included) unchanged; any other path with ".html" appended.
std::string profile_path(std::string_view file_path);

// Creates `folder` and every missing folder above it, each new one 0700.
// Folders that exist already are fine.
platform::Result<void> create_private_folders(std::string_view folder);

// Does nothing when `seconds` <= 0. Otherwise creates the file's folders,
// starts sampling and hands the profile to a thread of its own, returning
// at once. `image_width` 0 means 1200. Fails only with the client error
// "failed to spawn thread" (sampling is then stopped).
yorv_sdk::Result<void> async_write_profile(std::int64_t seconds, std::string file_path,
                                           std::uint32_t image_width);

// The samples of `sampler` as folded stacks, outermost caller first, with
// stacks that resolve to the same functions merged. Frame names never hold
// ';' (it separates frames).
std::vector<FoldedStack> fold_samples(const CpuSampler& sampler);

// True from the start of a profile until its file is written.
bool cpu_profile_running() noexcept;

}  // namespace yorvnativeclient_core::common
