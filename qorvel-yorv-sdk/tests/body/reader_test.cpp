/*
 * Exercises the readers that wrap a source of body chunks: they hold the bytes to a declared
 * length, publish a CRC-64 into a shared atomic cell and pace the output through a rate limiter. A
 * fake source hands out prepared chunks, and drain pulls from the reader under test until the end
 * or an error. The limiter tests use fake clocks whose sleep returns at once, so the waits are
 * recorded or counted instead of spent.
 */
#include "qorvel_yorv_sdk/body/reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/codec/crc.h"
#include "support/sdk_test_support.h"

namespace qorvel_yorv_sdk {
namespace {

using testing::run;

// Hands out its chunks, then the end; counts how often it was asked.
class Chunks final : public platform::http::BodySource {
 public:
  explicit Chunks(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {}
  asio::awaitable<ChunkResult> next() override {
    ++polls;
    // Asking again after the last chunk gives the end again, so a reader may poll past it.
    if (index_ == chunks_.size()) co_return std::optional<platform::Bytes>();
    co_return std::optional<platform::Bytes>(platform::Bytes::copy_from(chunks_[index_++]));
  }
  int polls = 0;

 private:
  std::vector<std::string> chunks_;
  std::size_t index_ = 0;
};

struct Drained {
  std::string bytes;
  std::optional<std::string> error;
};

// Takes the base type, so the same loop drains each kind of reader tested here. What arrived
// before an error is kept beside it.
asio::awaitable<Drained> drain(platform::http::BodySource& source) {
  Drained out;
  for (;;) {
    ChunkResult item = co_await source.next();
    if (!item) {
      out.error = item.error().message;
      co_return out;
    }
    if (!*item) co_return out;
    out.bytes.append((*item)->view());
  }
}

std::uint64_t crc_of(std::string_view text) {
  return platform::crc64(0, text);
}

TEST(ReaderTest, HoldsTheBodyToItsDeclaredLength) {
  struct Case {
    std::string_view name;
    std::vector<std::string> chunks;
    std::int64_t length;
    // Decides what happens to surplus bytes: true drops them and ends cleanly, false makes them an
    // error.
    bool cut_at_length;  // a file part
    std::string sent;
    std::optional<std::string> error;
    bool published;  // the cell got the CRC-64 of what was sent
  };
  // A length of -1 means none was declared. With length 6, "abcd" and "ef" bring the count to 4
  // and then 6, a clean end. "abcdefgh" would bring it to 8, so it is refused whole, or cut to
  // "abcdef" when cut_at_length is set.
  const Case cases[] = {
      {"exact", {"abcd", "ef"}, 6, false, "abcdef", std::nullopt, true},
      {"no declared length passes whatever comes",
       {"abc", "def"},
       -1,
       false,
       "abcdef",
       std::nullopt,
       true},
      {"shorter fails", {"abcd"}, 10, false, "abcd", "premature end, expected 10, actual 4", false},
      {"a longer buffer is refused before its last byte",
       {"abcdef", "gh"},
       6,
       false,
       "",
       "body longer than its declared length 6",
       false},
      {"a chunk crossing the length is refused",
       {"abcdefgh"},
       6,
       false,
       "",
       "body longer than its declared length 6",
       false},
      {"a file part is cut at its length",
       {"abcdefgh", "ij"},
       6,
       true,
       "abcdef",
       std::nullopt,
       true},
      {"length 0 sends nothing", {"abc"}, 0, true, "", std::nullopt, true},
      {"a body declared empty is held to it",
       {"abc"},
       0,
       false,
       "",
       "body longer than its declared length 0",
       false},
      {"an empty body declared empty", {"", ""}, 0, false, "", std::nullopt, true},
  };
  for (const Case& c : cases) {
    // Starts at 0, so a row that publishes nothing must still find 0 here at the end.
    auto cell = std::make_shared<std::atomic<std::uint64_t>>(0);
    MultifunctionalReader reader(std::make_shared<Chunks>(c.chunks), cell, c.length, true,
                                 c.cut_at_length);
    const Drained drained = run(drain(reader));
    EXPECT_EQ(drained.error, c.error) << c.name;
    // Bytes are compared for the rows that end cleanly; a failing row is judged by its error text
    // and its cell.
    if (!c.error) {
      EXPECT_EQ(drained.bytes, c.sent) << c.name;
    }
    EXPECT_EQ(cell->load(), c.published ? crc_of(c.sent) : 0) << c.name;
  }
}

TEST(ReaderTest, PublishesOnTheLastDeclaredByteAndOnce) {
  auto cell = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto source = std::make_shared<Chunks>(std::vector<std::string>{"ab", "cd"});
  // Four bytes are declared and come in two chunks. After the first the count is 2 and the cell
  // must still be 0; the second reaches 4 and publishes, before the reader has been asked for the
  // end.
  MultifunctionalReader reader(source, cell, 4, false);
  EXPECT_TRUE(run(reader.next()));
  EXPECT_EQ(cell->load(), 0u);
  EXPECT_TRUE(run(reader.next()));
  EXPECT_EQ(cell->load(), crc_of("abcd")) << "published as the last byte passes";
  // Reading on to the end must neither yield more bytes nor change the published value.
  const Drained rest = run(drain(reader));
  EXPECT_EQ(rest.bytes, "");
  EXPECT_EQ(cell->load(), crc_of("abcd"));
}

TEST(ReaderTest, InitialCrcContinuesTheObject) {
  auto cell = std::make_shared<std::atomic<std::uint64_t>>(0);
  MultifunctionalReader reader(std::make_shared<Chunks>(std::vector<std::string>{"world"}), cell, 5,
                               true);
  // Has to be set before the first read, since the checksum goes on from this value. Seeded with
  // the CRC of "hello ", the five bytes of "world" lead to the CRC of the whole text.
  reader.set_init_crc64(crc_of("hello "));
  run(drain(reader));
  EXPECT_EQ(cell->load(), crc_of("hello world"));

  auto empty_cell = std::make_shared<std::atomic<std::uint64_t>>(0);
  MultifunctionalReader empty(std::make_shared<Chunks>(std::vector<std::string>{}), empty_cell, 0,
                              true);
  // With no bytes to add, the seed itself is published.
  empty.set_init_crc64(42);
  run(drain(empty));
  EXPECT_EQ(empty_cell->load(), 42u);
}

TEST(ReaderTest, InternalReaderCountsAgainstItsSize) {
  // The size is given apart from the chunks, so the two can disagree: 5 promised and 3 delivered
  // ends in an error.
  auto short_reader = std::make_shared<InternalReader>(
      std::make_shared<Chunks>(std::vector<std::string>{"abc"}), 5);
  EXPECT_EQ(run(drain(*short_reader)).error, "premature end, expected 5, actual 3");
  auto list = InternalReader::of_bytes_list({platform::Bytes::copy_from(std::string_view("ab")),
                                             platform::Bytes::copy_from(std::string_view("cde"))});
  // The length is the sum over the list, 2 + 3, and is known before anything is read.
  EXPECT_EQ(list->length(), 5u);
  EXPECT_EQ(run(drain(*list)).bytes, "abcde");
  auto none = InternalReader::of_bytes_list({});
  EXPECT_EQ(none->length(), 0u);
  EXPECT_EQ(run(drain(*none)).bytes, "");
}

// Time moves only by the waits the readers ask for.
class WaitClock final : public platform::RateLimiterClock {
 public:
  platform::MonotonicTime now() override { return now_; }
  // Moves now() forward by exactly the time asked for, so the limiter finds its tokens refilled on
  // the next try, and keeps the wait for the test to add up.
  asio::awaitable<void> sleep(std::chrono::milliseconds duration) override {
    waits.push_back(duration);
    now_ += duration;
    co_return;
  }
  std::vector<std::chrono::milliseconds> waits;

 private:
  platform::MonotonicTime now_{std::chrono::hours(1)};
};

TEST(ReaderTest, PacesChunksThroughTheLimiter) {
  // A bucket of 1000 bytes at 1000 bytes/s that starts empty: a 2500-byte
  // chunk goes out in three capacity-sized steps.
  auto clock = std::make_shared<WaitClock>();
  auto limiter = std::make_shared<RateLimiter>(1000, 1000, clock);
  // There is no cell and no declared length, so pacing is all that this reader adds to the source.
  MultifunctionalReader reader(
      std::make_shared<Chunks>(std::vector<std::string>{std::string(2500, 'x')}), nullptr, -1,
      false);
  reader.set_rate_limiter(limiter);
  const Drained drained = run(drain(reader));
  EXPECT_EQ(drained.error, std::nullopt);
  EXPECT_EQ(drained.bytes.size(), 2500u);
  // The sum of the recorded waits stands in for elapsed time. The bound of 2000 ms lies below the
  // full 2.5 s, so the exact split into steps is not fixed here.
  std::chrono::milliseconds waited{0};
  for (auto wait : clock->waits) waited += wait;
  EXPECT_GE(waited, std::chrono::milliseconds(2000)) << "2500 bytes need 2.5 s at 1000 bytes/s";
}

// Never refills: every acquire is refused.
class FrozenClock final : public platform::RateLimiterClock {
 public:
  platform::MonotonicTime now() override { return platform::MonotonicTime(std::chrono::hours(1)); }
  // Counts the call but leaves now() where it was, so no wait brings new tokens by elapsed time.
  asio::awaitable<void> sleep(std::chrono::milliseconds) override {
    ++sleeps;
    co_return;
  }
  int sleeps = 0;
};

TEST(ReaderTest, ThirtyRefusalsAreWaitedOutTheNextFails) {
  auto clock = std::make_shared<FrozenClock>();
  // One token per call (the refill's own token) against 1000 wanted.
  auto limiter = std::make_shared<RateLimiter>(100000, 100000, clock);
  MultifunctionalReader reader(
      std::make_shared<Chunks>(std::vector<std::string>{std::string(1000, 'x')}), nullptr, -1,
      false);
  reader.set_rate_limiter(limiter);
  EXPECT_EQ(run(drain(reader)).error, "exceeded max acquire times");
  // A sleep follows each of the first 30 refusals. The 31st try fails without another sleep and
  // ends the stream with the error.
  EXPECT_EQ(clock->sleeps, 30);
}

}  // namespace
}  // namespace qorvel_yorv_sdk
