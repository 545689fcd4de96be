// Seeded random sequences of writes, commits and failures against a model
// of the object as a byte array: every commit stores exactly the model,
// every failure leaves the last commit in place, and the close leaves no
// upload open and no part file behind.
#include <gtest/gtest.h>

#include <random>

#include "platform/codec/crc.h"
#include "support/random_write_test_support.h"

namespace yorvnativeclient_core::random_write_testing::random_sequence_tests {
namespace {

using write_testing::server_error;

constexpr std::int64_t kPart = 16;

struct StreamSetup {
  const char* label;
  std::int64_t buffer_size;  // below kPart: parts live in files
  std::uint8_t write_policy;
  // The stored object the stream begins over: its key ("" for none) and
  // size. Conditional commits hold to the object last committed under the
  // stream's own key, so they begin over that key or over nothing.
  const char* source_key;
  std::int64_t stored_size;
};

const StreamSetup kStreamSetups[] = {
    {"memory, new object", kMiB / 4, 0, "", 0},
    {"memory, over the same key", kMiB / 4, 0, "k", 3 * kPart + 5},
    {"memory, over another key", kMiB / 4, 0, "src", 2 * kPart},
    {"memory, over an empty object, conditional", kMiB / 4, 1, "k", 0},
    {"files, over the same key, conditional", 8, 1, "k", 4 * kPart - 1},
    {"files, over another key", 8, 0, "src", kPart},
    {"files, new object, conditional", 8, 1, "", 0},
};

class RandomSequenceTest : public RandomWriteFixture {
 protected:
  // A stream over the setup's stored object; the model starts as its bytes.
  std::shared_ptr<RandomWriteStream> open(const StreamSetup& setup, std::string& model) {
    client_ = make_client(0, setup.buffer_size);
    model.clear();
    auto in = inputs(kPart, 0);
    in.write_policy = setup.write_policy;
    in.part_acquirer = common::TokenAcquirer::create(3);
    if (*setup.source_key != '\0') {
      model = pattern(static_cast<std::size_t>(setup.stored_size), 9);
      backend_->put(setup.source_key, model);
      in.object_info = stored_info(*backend_->object(setup.source_key), setup.source_key);
      in.length = setup.stored_size;
    }
    auto made = stream(std::move(in));
    // Over another key the stream's own object is still to be made.
    made->write_context->dirty = std::string(setup.source_key) == "src";
    return made;
  }

  // One random write; zero-length writes stay within the object.
  void random_write(std::mt19937_64& random, const std::shared_ptr<RandomWriteStream>& s,
                    std::string& model) {
    const auto length = static_cast<std::int64_t>(model.size());
    const std::int64_t offset =
        std::uniform_int_distribution<std::int64_t>(0, length + 2 * kPart)(random);
    std::int64_t size = std::uniform_int_distribution<std::int64_t>(0, 2 * kPart + 3)(random);
    if (size == 0 && offset > length) size = 1;
    std::string data(static_cast<std::size_t>(size), '\0');
    for (auto& byte : data) byte = static_cast<char>(random() % 251 + 1);
    SCOPED_TRACE(::testing::Message() << "write " << size << " at " << offset);
    write_at(s, offset, data);
    if (offset + size > length) model.resize(static_cast<std::size_t>(offset + size), '\0');
    model.replace(static_cast<std::size_t>(offset), data.size(), data);
  }

  // The object under "k" is the model, and the context records it.
  void expect_committed(const RandomWriteStream& s, const std::string& model) {
    const auto stored = backend_->object("k");
    ASSERT_TRUE(stored.has_value());
    ASSERT_EQ(stored->data.size(), model.size());
    EXPECT_TRUE(stored->data == model);
    const auto info = s.write_context->load_object_info();
    ASSERT_TRUE(info->has_value());
    EXPECT_EQ((*info)->key, "k");
    EXPECT_EQ((*info)->etag, stored->etag);
    EXPECT_EQ((*info)->size, static_cast<std::int64_t>(model.size()));
    EXPECT_EQ((*info)->crc64, platform::crc64(0, model));
  }

  // Each part number sent at most once (as an upload or a copy) since
  // request `from`.
  void expect_each_part_sent_once(std::size_t from) {
    std::map<std::int64_t, int> sends;
    const auto all = backend_->requests();
    for (std::size_t i = from; i < all.size(); ++i) {
      if (all[i].operation == "upload_part" || all[i].operation == "upload_part_copy") {
        ++sends[all[i].part_number];
      }
    }
    for (const auto& [number, count] : sends) EXPECT_EQ(count, 1) << "part " << number;
  }
};

TEST_F(RandomSequenceTest, EveryCommitStoresTheModelAndTheCloseLeavesNothingBehind) {
  for (const StreamSetup& setup : kStreamSetups) {
    for (std::uint64_t seed = 1; seed <= 12; ++seed) {
      SCOPED_TRACE(::testing::Message() << setup.label << ", seed " << seed);
      backend_->erase("k");
      std::mt19937_64 random(seed);
      std::string model;
      auto s = open(setup, model);
      bool committed = false;
      const int steps = std::uniform_int_distribution<int>(3, 14)(random);
      for (int step = 0; step < steps; ++step) {
        if (random() % 4 != 0) {
          random_write(random, s, model);
          continue;
        }
        const std::size_t before = backend_->requests().size();
        auto flushed = run(*runtime_, s->do_async_flush());
        ASSERT_TRUE(flushed.has_value()) << flushed.error().to_string();
        EXPECT_EQ(flushed->second, static_cast<std::int64_t>(model.size()));
        expect_committed(*s, model);
        expect_each_part_sent_once(before);
        EXPECT_TRUE(s->write_context->upload_id().empty());
        EXPECT_EQ(backend_->open_uploads(), 0u);
        committed = true;
      }
      ASSERT_TRUE(run(*runtime_, s->async_close_and_invalid()).has_value());
      expect_committed(*s, model);
      (void)committed;
      EXPECT_EQ(backend_->open_uploads(), 0u);
      EXPECT_EQ(files_below(folder_.path("parts")), 0u);
      EXPECT_EQ(s->write_context->load_status()->kind(), WriteStreamStatus::Kind::Invalid);
    }
  }
}

// A failure of the n-th storage request of a commit: the commit fails, the
// object stays as last committed; a stream still open takes more writes and
// commits the model later; the close aborts whatever upload is left and
// removes every part file.
TEST_F(RandomSequenceTest, AFailedRequestLeavesTheLastCommitAndTheCloseCleansUp) {
  for (const StreamSetup& setup : kStreamSetups) {
    for (std::uint64_t seed = 1; seed <= 24; ++seed) {
      SCOPED_TRACE(::testing::Message() << setup.label << ", seed " << seed);
      backend_->erase("k");
      std::mt19937_64 random(seed * 7919);
      std::string model;
      auto s = open(setup, model);
      std::optional<std::string> last_commit;
      if (*setup.source_key != '\0' && std::string(setup.source_key) == "k") last_commit = model;
      bool open_stream = true;
      const int steps = std::uniform_int_distribution<int>(4, 14)(random);
      for (int step = 0; step < steps && open_stream; ++step) {
        if (random() % 3 != 0) {
          random_write(random, s, model);
          continue;
        }
        // Either the n-th write request fails, or the first read-back body
        // breaks off after a few bytes.
        const int fail_at = std::uniform_int_distribution<int>(-1, 8)(random);
        auto seen = std::make_shared<std::atomic<int>>(0);
        if (fail_at < 0) {
          backend_->read_back_fails_at = 5;
          backend_->read_back_failures = 1;
        }
        backend_->set_fault([seen, fail_at](const write_testing::WriteRequest& request)
                                -> std::optional<yorv_sdk::YorvError> {
          if (request.operation == "get_object" || request.operation == "head_object") {
            return std::nullopt;
          }
          if (seen->fetch_add(1) == fail_at) return server_error(500, "InternalError", "fault");
          return std::nullopt;
        });
        auto flushed = run(*runtime_, s->do_async_flush());
        backend_->set_fault({});
        backend_->read_back_fails_at.reset();
        backend_->read_back_failures.reset();
        const bool failed = !flushed.has_value();
        SCOPED_TRACE(::testing::Message() << "step " << step << ", fault at " << fail_at
                                          << (failed ? ", failed" : ", passed"));
        if (!failed) {
          expect_committed(*s, model);
          last_commit = model;
          continue;
        }
        const auto stored = backend_->object("k");
        ASSERT_EQ(stored.has_value(), last_commit.has_value());
        if (stored) EXPECT_TRUE(stored->data == *last_commit);
        // A stream still open goes on: more writes, then a commit under
        // the upload the failed one left open.
        open_stream =
            s->write_context->load_status()->kind() == WriteStreamStatus::Kind::Opened;
      }
      auto closed = run(*runtime_, s->async_close_and_invalid());
      if (open_stream) {
        ASSERT_TRUE(closed.has_value()) << closed.error().to_string();
        expect_committed(*s, model);
      } else {
        const auto stored = backend_->object("k");
        ASSERT_EQ(stored.has_value(), last_commit.has_value());
        if (stored) EXPECT_TRUE(stored->data == *last_commit);
      }
      EXPECT_EQ(backend_->open_uploads(), 0u);
      EXPECT_EQ(files_below(folder_.path("parts")), 0u);
    }
  }
}

}  // namespace
}  // namespace yorvnativeclient_core::random_write_testing::random_sequence_tests
