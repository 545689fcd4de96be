#pragma once
// Random-write streams built by hand over a client: a context over the
// in-memory storage service (or any client), the user writes of
// testing/random_write_writer.h, and readers of a part's status and local
// data.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "support/temp_files.h"
#include "support/write_stream_test_support.h"
#include "yorvnativeclient_core/common/error.h"
#include "yorvnativeclient_core/testing/random_write_writer.h"
#include "yorvnativeclient_core/random_write/random_write_stream.h"

namespace yorvnativeclient_core::random_write_testing {

using namespace random_write_stream;
using write_testing::eventually;
using write_testing::kMiB;
using write_testing::pattern;
using write_testing::run;

inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Writes `data` at object offset `offset` of the stream, across parts, as
// a writer would.
inline void write_at(platform::Runtime& runtime, const std::shared_ptr<RandomWriteStream>& stream,
                     std::int64_t offset, const std::string& data) {
  auto written = testing::run(runtime, testing::write_at(stream, offset, data));
  ASSERT_TRUE(written.has_value()) << written.error().to_string();
}

// The kind of the part's status; nothing when it is taken out.
inline std::optional<PartWriteStreamStatus::Kind> status_kind(PartWriteStream& part) {
  auto locked = part.status_lock.try_read();
  if (!locked) return std::nullopt;
  if (!part.status) return std::nullopt;
  return part.status->kind();
}

// Runs `read` on the part's slot (nothing when the status is taken out).
template <class F>
auto with_slot(PartWriteStream& part, F read) -> std::optional<decltype(read(
    std::declval<const std::optional<PartInnerData>&>()))> {
  auto locked = part.status_lock.try_read();
  if (!locked || !part.status) return std::nullopt;
  auto inner = part.status->data().inner_data().try_read();
  if (!inner) return std::nullopt;
  return read(part.status->data().slot());
}

// Regular files anywhere below `folder`.
inline std::size_t files_below(const std::string& folder) {
  std::size_t count = 0;
  std::error_code ignored;
  if (!std::filesystem::exists(folder, ignored)) return 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, ignored)) {
    if (entry.is_regular_file()) ++count;
  }
  return count;
}

// A client over the in-memory storage service, and contexts and streams
// over it, with part files under a private folder.
class RandomWriteFixture : public write_testing::WriteStreamFixture {
 protected:
  WriteContextInputs inputs(std::int64_t part_size, std::int64_t length = 0) {
    WriteContextInputs in;
    in.client = client_;
    in.bucket = "b";
    in.key = "k";
    in.part_size = part_size;
    in.length = length;
    in.temp_file_folder = folder_.path("parts");
    in.temp_file_quota = temp_quota_;
    return in;
  }

  std::shared_ptr<WriteContext> context(WriteContextInputs in) {
    auto made = WriteContext::create(std::move(in));
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().to_string());
    return made ? *made : nullptr;
  }

  std::shared_ptr<RandomWriteStream> stream(WriteContextInputs in) {
    return RandomWriteStream::create(context(std::move(in)));
  }

  // The stored object as last committed, for a context.
  static ObjectInfo stored_info(const write_testing::MemoryObject& object, std::string key) {
    return ObjectInfo{std::move(key), object.etag, static_cast<std::int64_t>(object.data.size()),
                      object.crc64};
  }

  void write(const std::shared_ptr<PartWriteStream>& part, std::int64_t offset,
             const std::string& data) {
    auto written = run(*runtime_, testing::write_into_part(part, offset, data));
    ASSERT_TRUE(written.has_value()) << written.error().to_string();
  }

  void write_at(const std::shared_ptr<RandomWriteStream>& stream, std::int64_t offset,
                const std::string& data) {
    random_write_testing::write_at(*runtime_, stream, offset, data);
  }

  testing::TempFolder folder_;
  std::shared_ptr<QuotaLimiter> temp_quota_ = QuotaLimiter::create(0);
};

}  // namespace yorvnativeclient_core::random_write_testing
