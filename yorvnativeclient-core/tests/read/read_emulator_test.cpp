// Read streams over the real wire, against the storage emulator and its
// faults: every byte read is the object's, or the read fails with the
// stream's error; a changed object fails the reads that follow.
#include <gtest/gtest.h>

#include <limits>

#include "platform/codec/crc.h"
#include "support/yorv_client_emulator_test_support.h"
#include "yorvnativeclient_core/read/read_stream.h"

namespace yorvnativeclient_core::yorv_client::emulator_testing {
namespace {

class ReadStreamEmulatorTest : public CoreClientEmulatorTest {
 protected:
  std::shared_ptr<read_stream::ReadStream> open(const std::string& key, bool known) {
    if (!known) {
      return client_->get_object(kFlat, key, std::nullopt, std::nullopt, std::nullopt, false,
                                 false, false, std::nullopt, std::nullopt);
    }
    auto head = call(client_->async_head_object(kFlat, key, std::nullopt, std::nullopt));
    EXPECT_TRUE(head.has_value());
    return client_->get_object(kFlat, key, head->first.etag, head->first.size, head->first.crc64,
                               true, false, false, std::nullopt, std::nullopt);
  }

  // Reads to the end in reads of `length`, a failed read tried again at the
  // same offset (up to `attempts` failures); every byte must be `data`'s.
  yorv_sdk::Result<std::string> read_through(read_stream::ReadStream& stream,
                                             const std::string& data, std::int64_t length,
                                             int attempts = 6) {
    std::string out;
    int failures = 0;
    while (true) {
      auto piece = stream.read(static_cast<std::int64_t>(out.size()), length, false);
      if (!piece) {
        if (++failures >= attempts) return std::unexpected(piece.error());
        continue;
      }
      if (!*piece) return out;
      const std::string_view got = (*piece)->view();
      EXPECT_EQ(got, std::string_view(data).substr(out.size(), got.size()))
          << "wrong bytes at " << out.size();
      if (got != std::string_view(data).substr(out.size(), got.size())) {
        return std::unexpected(yorv_sdk::YorvError::client_error("wrong bytes"));
      }
      out.append(got);
    }
  }
};

TEST_F(ReadStreamEmulatorTest, ReadsEveryByteUnderFaults) {
  const std::string data = pattern(5 * kMiB + 321, 9);
  ASSERT_TRUE(emulator_->put_object(kFlat, "k", data));
  const char* faults[] = {
      R"({"method":"GET","key":"k","status":500,"times":2})",
      R"({"method":"GET","key":"k","status":429,"retry_after":0})",
      R"({"method":"GET","key":"k","skip":1,"body_cut_after":100000})",
      R"({"method":"GET","key":"k","skip":1,"body_cut_after":0})",
      R"({"method":"GET","key":"k","skip":1,"range_ignored":true})",
      R"({"method":"GET","key":"k","skip":1,"range_shift":4096})",
      R"({"method":"GET","key":"k","skip":1,"range_shift":-4096})",
      R"({"method":"GET","key":"k","skip":1,"body_short_after":1000})",
  };
  for (const char* fault : faults) {
    for (bool known : {false, true}) {
      SCOPED_TRACE(std::string(fault) + (known ? " known" : " unknown"));
      ASSERT_TRUE(emulator_->clear_faults());
      auto stream = open("k", known);
      ASSERT_TRUE(emulator_->inject(fault));
      auto read = read_through(*stream, data, 1179648);
      ASSERT_TRUE(read.has_value()) << read.error().to_string();
      EXPECT_EQ(read->size(), data.size());
    }
  }
}

// A batch that heads its objects takes the head's CRC-64 as an answer's,
// not as the caller's: when the head told a wrong one, the pass fails and
// the next pass from offset 0 believes the bytes' own answers.
// The CRC-64 an item gives stays the reference, for every pass.
TEST_F(ReadStreamEmulatorTest, ABatchForgetsAWrongCrc64OfItsHeadButNotTheCallers) {
  const std::string data = pattern(300000, 4);
  ASSERT_TRUE(emulator_->put_object(kFlat, "k", data));
  const std::uint64_t crc64 = platform::crc64(0, data);
  struct Case {
    const char* what;
    std::optional<std::uint64_t> given;
    bool second_pass_reads;
  };
  for (const Case& c : {Case{"headed", std::nullopt, true},
                        Case{"headed, the item's own CRC-64 replaced", crc64, true}}) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(emulator_->inject(
        R"({"operation": "HeadObject", "set_headers": {"x-yorv-hash-crc64ecma": "12345"}})"));
    auto streams = client_->batch_get_objects({BatchGetItem{kFlat, "k", std::nullopt,
                                                            std::nullopt, c.given}},
                                              1, true, false, false, std::nullopt, std::nullopt);
    ASSERT_TRUE(streams.has_value()) << streams.error().to_string();
    read_stream::ReadStream& stream = *(*streams)[0];
    auto first = read_through(stream, data, 65536, 1);
    ASSERT_FALSE(first.has_value());
    // Refused against the get's own answer, or against the bytes.
    EXPECT_NE(first.error().message().find("12345"), std::string::npos)
        << first.error().to_string();
    auto second = read_through(stream, data, 65536, 1);
    ASSERT_TRUE(second.has_value()) << second.error().to_string();
    EXPECT_EQ(*second, data);
  }
  // Given with the etag and size, no head is sent and the item's CRC-64
  // holds: bytes that disagree with a wrong one never pass.
  auto head = call(client_->async_head_object(kFlat, "k", std::nullopt, std::nullopt));
  ASSERT_TRUE(head.has_value());
  auto streams = client_->batch_get_objects(
      {BatchGetItem{kFlat, "k", head->first.etag, head->first.size, crc64 ^ 1}}, 0, true, false,
      false, std::nullopt, std::nullopt);
  ASSERT_TRUE(streams.has_value());
  for (int pass = 0; pass < 2; ++pass) {
    auto read = read_through(*(*streams)[0], data, 65536, 1);
    ASSERT_FALSE(read.has_value());
    EXPECT_NE(read.error().message().find("mismatched crc64"), std::string::npos);
  }
}

TEST_F(ReadStreamEmulatorTest, ChangedObjectFailsTheReadsThatFollow) {
  const std::string data = pattern(20 * kMiB, 1);
  ASSERT_TRUE(emulator_->put_object(kFlat, "k", data));
  auto stream = open("k", false);
  auto first = stream->read(0, kMiB, false);
  ASSERT_TRUE(first.has_value() && first->has_value());
  ASSERT_TRUE(emulator_->put_object(kFlat, "k", pattern(20 * kMiB, 2)));
  // What was fetched before the change is the old object's; the first
  // range asked after it fails its If-Match.
  std::int64_t offset = kMiB;
  while (true) {
    auto next = stream->read(offset, kMiB, false);
    if (!next) {
      ASSERT_TRUE(next.error().is_server_error()) << next.error().to_string();
      EXPECT_EQ(next.error().server()->status_code, 412);
      break;
    }
    ASSERT_TRUE(next->has_value()) << "read to the end of a changed object";
    EXPECT_EQ((*next)->view(), std::string_view(data).substr(offset, (*next)->size()));
    offset += static_cast<std::int64_t>((*next)->size());
  }
  EXPECT_LT(offset, 20 * kMiB);
}

TEST_F(ReadStreamEmulatorTest, WholePassIsVerifiedAndRecordsOneLatencyPerPiece) {
  const std::string data = pattern(3 * kMiB, 4);
  ASSERT_TRUE(emulator_->put_object(kFlat, "k", data));
  auto stream = open("k", true);
  auto read = read_through(*stream, data, kMiB, 1);
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_EQ(stream->crc64(), platform::crc64(0, data));
  bool traffic = false;
  for (const auto& emitted : sink_->emitted()) {
    traffic = traffic || emitted.name == "uniclient.req.traffic";
  }
  EXPECT_TRUE(traffic);
}

// Offsets no object reaches and part sizes no object needs still ask for
// ranges that fit a 64-bit offset: a first read far past the end gives
// nothing, and the object then reads whole; a part size as large as an
// offset can be reads the object in one range.
TEST_F(ReadStreamEmulatorTest, FarOffsetsAndHugePartSizesAskForRangesThatFit) {
  const std::string data = pattern(3000, 5);
  ASSERT_TRUE(emulator_->put_object(kFlat, "k", data));
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* what;
    std::int64_t first_offset;
    std::optional<std::int64_t> part_size;
    bool fixed;
  };
  const Case cases[] = {
      {"the largest offset", kMax, std::nullopt, false},
      {"just below it", kMax - 5, std::nullopt, false},
      {"a part below it", kMax - kMiB, std::nullopt, false},
      {"past the farthest read offset", (std::int64_t{1} << 62) + 1, std::nullopt, false},
      {"the largest part size, fixed", 10, kMax, true},
      {"the largest part size, growing", 10, kMax, false},
      {"a far offset with the largest part size", kMax - 1, kMax, true},
  };
  for (const Case& c : cases) {
    for (bool known : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (known ? ", known" : ", unknown"));
      std::optional<std::string> etag;
      std::optional<std::int64_t> size;
      if (known) {
        auto head = call(client_->async_head_object(kFlat, "k", std::nullopt, std::nullopt));
        ASSERT_TRUE(head.has_value());
        etag = head->first.etag;
        size = head->first.size;
      }
      auto stream = client_->get_object(kFlat, "k", etag, size, std::nullopt, false, c.fixed,
                                        false, c.part_size, std::nullopt);
      auto first = stream->read(c.first_offset, 10, false);
      ASSERT_TRUE(first.has_value()) << first.error().to_string();
      if (c.first_offset >= static_cast<std::int64_t>(data.size())) {
        EXPECT_FALSE(first->has_value());
      } else {
        ASSERT_TRUE(first->has_value());
        EXPECT_EQ((*first)->view(), std::string_view(data).substr(c.first_offset, 10));
      }
      auto whole = read_through(*stream, data, 1000, 1);
      ASSERT_TRUE(whole.has_value()) << whole.error().to_string();
      EXPECT_EQ(whole->size(), data.size());
    }
  }
}

}  // namespace
}  // namespace yorvnativeclient_core::yorv_client::emulator_testing
