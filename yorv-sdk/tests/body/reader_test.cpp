/*
 * Drives the body readers, their builders and read_at_most() over scripted or in-memory sources,
 * then compares the chunks, the error, the number of polls and the published checksum with what is
 * expected. Most tests follow one path: build a source, wrap it in a reader, attach a listener,
 * rate limiter or start CRC before the first read, drain it, and only then inspect the channel,
 * the clock or the cell. The cell is an atomic shared between test and reader, where 0 means
 * nothing has been published yet. Watched bodies add a second path, in which the test plays the
 * client and shows the bytes back through sent(), at one point from another thread.
 */
#include "yorv_sdk/body/reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "body/test_support.h"
#include "platform/sync/channel.h"
#include "platform/codec/crc.h"
#include "platform/runtime/runtime.h"
#include "yorv_sdk/body/rate_limiter.h"
#include "yorv_sdk/request/shared_services.h"

namespace yorv_sdk {
namespace {

using platform::Bytes;
using namespace yorv_sdk::body_testing;
using std::chrono::milliseconds;

// Digests the whole text in one call starting from 0, which gives an expected value independent of
// how a reader under test split the same bytes into chunks.
std::uint64_t crc_of(std::string_view text) {
  return platform::crc64(0, text);
}

TEST(InternalReaderTest, CountsAgainstTheDeclaredLength) {
  using Items = std::vector<ScriptedSource::Item>;
  // An absent size stands for a body of undeclared length, an absent error for a clean end. polls
  // counts how often the source was asked, the question that finds the end included.
  struct Case {
    std::string_view name;
    Items items;
    std::optional<std::uint64_t> size;
    std::vector<std::string> chunks;
    std::optional<std::string> error;
    int polls;
  };
  // The first two rows differ in whether the count lands on the length. 5 + 5 = 10 does, so
  // "klmno" stays unread after 2 polls; 6 + 6 = 12 steps over it, so nothing is cut and a third
  // poll has to find the end. A declared length of 0 still costs one poll here.
  const Case cases[] = {
      {"exact length finishes without asking again",
       Items{"abcde", "fghij", "klmno"},
       10,
       {"abcde", "fghij"},
       std::nullopt,
       2},
      {"a longer source is passed on whole",
       Items{"abcdef", "ghijkl"},
       10,
       {"abcdef", "ghijkl"},
       std::nullopt,
       3},
      {"a short source fails after its data",
       Items{"abcd"},
       10,
       {"abcd"},
       "premature end, expected 10, actual 4",
       2},
      {"no length", Items{"ab", "", "cd"}, std::nullopt, {"ab", "", "cd"}, std::nullopt, 4},
      {"empty body of length 0", Items{}, 0, {}, std::nullopt, 1},
      {"source error keeps its text",
       Items{"ab", platform::Error{platform::Errc::http, "reset", 56}},
       std::nullopt,
       {"ab"},
       "reset",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = std::make_shared<ScriptedSource>(c.items);
    // Tests whether a size is present, not its value, so the row with length 0 goes through the
    // sized constructor and not through the one for undeclared lengths.
    InternalReader reader = c.size ? InternalReader(source, *c.size) : InternalReader(source);
    Drained out = drain(reader);
    EXPECT_EQ(out.chunks, c.chunks);
    if (c.error) {
      ASSERT_TRUE(out.error.has_value());
      // Holds for the scripted Errc::http error as well: the reader passes on the text of a source
      // error, but under the code io.
      EXPECT_EQ(out.error->code, platform::Errc::io);
      EXPECT_EQ(out.error->message, *c.error);
    } else {
      // gtest evaluates the streamed message only when the assertion fails, so the empty optional
      // is not dereferenced on the passing path.
      EXPECT_FALSE(out.error.has_value()) << out.error->message;
    }
    EXPECT_EQ(source->polls(), c.polls);
  }
}

// The empty middle buffer separates the two things a reader does with a chunk: it is handed to the
// consumer like the others but yields no Transferred record, so three chunks give two of them.
TEST(InternalReaderTest, MultiBytesReportsProgressPerNonEmptyBuffer) {
  MultiBytes content;
  content.push(bytes_of("abc"));
  content.push(Bytes());
  content.push(bytes_of("defgh"));
  EXPECT_EQ(content.size(), 8u);
  InternalReader reader(std::make_shared<MultiBytes>(content), content.size());
  // The records are taken out only after the drain, on the same thread, so the channel has to have
  // room for all of them at once.
  auto [sender, receiver] = platform::make_channel<DataTransferStatus>(platform::kUnboundedChannel);
  reader.set_async_data_transfer_listener(std::move(sender));
  Drained out = drain(reader);
  EXPECT_EQ(out.chunks, (std::vector<std::string>{"abc", "", "defgh"}));
  // The sizes 3 + 0 + 5 reach the declared 8, which is what marks the reader as finished.
  EXPECT_TRUE(reader.finished());
  std::vector<DataTransferStatus> records = received(receiver);
  ASSERT_EQ(kinds(records), (std::vector<DataTransferKind>{
                                DataTransferKind::Started, DataTransferKind::Transferred,
                                DataTransferKind::Transferred, DataTransferKind::Succeeded}));
  EXPECT_EQ(records[1].step_bytes, 3);
  EXPECT_EQ(records[1].consumed_bytes, 3);
  EXPECT_EQ(records[2].step_bytes, 5);
  EXPECT_EQ(records[2].consumed_bytes, 8);
  // The closing record moves no bytes of its own and says so with -1, which keeps it apart from a
  // step of 0.
  EXPECT_EQ(records[3].step_bytes, -1);
  // This reader was built from a source and a length only, so operation and retry count keep their
  // neutral values in each record, while the total is the declared length.
  for (const auto& record : records) {
    EXPECT_EQ(record.total_bytes, 8);
    EXPECT_EQ(record.operation, "");
    EXPECT_EQ(record.retry_count, 0);
  }
}

// With nothing to transfer the listener still gets a matching start and success, so a consumer
// that waits for a final record is not left hanging.
TEST(InternalReaderTest, EmptyBodyStartsAndSucceedsAtOnce) {
  InternalReader reader(std::make_shared<MultiBytes>(), 0);
  auto [sender, receiver] = platform::make_channel<DataTransferStatus>(platform::kUnboundedChannel);
  reader.set_async_data_transfer_listener(std::move(sender));
  EXPECT_TRUE(drain(reader).chunks.empty());
  EXPECT_EQ(
      kinds(received(receiver)),
      (std::vector<DataTransferKind>{DataTransferKind::Started, DataTransferKind::Succeeded}));
}

// The source holds 4 of the 10 declared bytes. The failure is thus found only after a chunk was
// delivered, and the Failed record has to carry the bytes consumed up to then.
TEST(InternalReaderTest, FailuresAreReportedAndClosedChannelsIgnored) {
  auto source = std::make_shared<ScriptedSource>(std::vector<ScriptedSource::Item>{"abcd"});
  InternalReader reader(source, 10);
  auto [sender, receiver] = platform::make_channel<DataTransferStatus>(platform::kUnboundedChannel);
  reader.set_async_data_transfer_listener(std::move(sender));
  EXPECT_TRUE(drain(reader).error.has_value());
  std::vector<DataTransferStatus> records = received(receiver);
  // Must stop the test here, since back() on an empty vector is undefined.
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().kind, DataTransferKind::Failed);
  EXPECT_EQ(records.back().consumed_bytes, 4);

  // Nobody listens: the body still reads to its end.
  auto [lonely_sender, lonely_receiver] = platform::make_channel<DataTransferStatus>(1);
  { auto drop = std::move(lonely_receiver); }
  // The receiver was moved into the inner block and destroyed at its closing brace, so the channel
  // is closed before the reader has anything to report. The declared 7 matches the text, which
  // leaves the closed channel as the only possible cause of an error.
  InternalReader unheard(std::make_shared<StreamVec>(bytes_of("payload")), 7);
  unheard.set_async_data_transfer_listener(std::move(lonely_sender));
  Drained out = drain(unheard);
  EXPECT_EQ(out.joined(), "payload");
  EXPECT_FALSE(out.error.has_value());
}

TEST(StreamVecTest, HandsOutItsBufferOnce) {
  StreamVec body(bytes_of("{\"a\":1}"));
  Drained out = drain(body);
  EXPECT_EQ(out.chunks, (std::vector<std::string>{"{\"a\":1}"}));
  // The first drain used the buffer up. A second one sees a plain end and not the bytes again, so
  // sending the content twice takes a new StreamVec.
  EXPECT_TRUE(drain(body).chunks.empty());
}

// Checks that each builder derives the declared length from its content, so the reader can tell
// the last chunk by counting.
TEST(BodyBuildersTest, SizeTheirReadersWithTheContentsTotal) {
  MultiBytes content;
  content.push(bytes_of("abc"));
  content.push(Bytes());
  content.push(bytes_of("defgh"));
  SizedReader built = build_multi_buffer_reader(content);
  EXPECT_EQ(built.size, 8u);
  EXPECT_EQ(built.reader->length(), std::optional<std::uint64_t>(8));
  std::vector<std::string> chunks;
  // Pulls exactly three times and not until the end, because a full drain would hide whether the
  // reader was finished already on its last buffer. The outer * unwraps the result and the arrow
  // the optional chunk inside it; an error or an early end would make either access invalid.
  run([&]() -> asio::awaitable<int> {
    for (int i = 0; i < 3; ++i) chunks.emplace_back((*co_await built.reader->next())->view());
    co_return 0;
  }());
  EXPECT_EQ(chunks, (std::vector<std::string>{"abc", "", "defgh"}));
  // Finished on the buffer that completes the total, before the list is
  // asked for its end.
  EXPECT_TRUE(built.reader->finished());
  // Reading on after the finish gives an end, not an error and not the buffers over again.
  EXPECT_TRUE(drain(*built.reader).chunks.empty());
  // The caller's list is left as it was, so a retry can send it again.
  EXPECT_EQ(content.buffers().size(), 3u);

  SizedReader document = build_buffer_reader(bytes_of("{\"Parts\":[]}"));
  EXPECT_EQ(document.size, 12u);
  EXPECT_EQ(drain(*document.reader).chunks, (std::vector<std::string>{"{\"Parts\":[]}"}));

  // An empty list gives a declared length of 0, and its end must not be taken for a premature one.
  SizedReader nothing = build_multi_buffer_reader(MultiBytes(std::vector<Bytes>{}));
  EXPECT_EQ(nothing.size, 0u);
  Drained out = drain(*nothing.reader);
  EXPECT_TRUE(out.chunks.empty());
  EXPECT_FALSE(out.error.has_value());

  // The buffers are at hand: an upload takes them without awaiting.
  SizedReader ready = build_multi_buffer_reader(content);
  Drained taken = drain_ready(*ready.reader);
  EXPECT_EQ(taken.chunks, (std::vector<std::string>{"abc", "", "defgh"}));
  EXPECT_FALSE(taken.error.has_value());
  // The temporary holding the reader lives until the full expression ends, so it outlasts the
  // drain that uses it.
  EXPECT_EQ(drain_ready(*build_buffer_reader(bytes_of("{}")).reader).chunks,
            (std::vector<std::string>{"{}"}));
}

// One row describes a source, the reader's settings and the outcome. The same row is run in
// several ways of reading, so nothing in it may depend on how the chunks are fetched.
struct MultifunctionalCase {
  std::string_view name;
  std::vector<ScriptedSource::Item> items;
  // -1 stands for an unknown length: nothing is cut, and the end is known only once the source
  // reports it.
  std::int64_t content_length;
  // The CRC-64 the body is expected to have; without one the digest is published but compared with
  // nothing.
  std::optional<std::uint64_t> target;
  std::vector<std::string> chunks;
  std::optional<std::string> error;
  std::uint64_t cell;  // published CRC-64; 0 when none
  int polls;
};

TEST(MultifunctionalReaderTest, CutsCountsAndPublishesCrc) {
  const std::string ten = "0123456789";
  // The length decides when a wrong target shows. With 10 declared, 5 + 5 completes the count
  // while the last chunk is still in hand, so the error takes its place and only "01234" gets out.
  // With -1 both chunks are gone before the third poll finds the end. In both rows the cell still
  // receives the computed CRC.
  const MultifunctionalCase cases[] = {
      {"a chunk past the length is cut",
       {"012345", "6789ab"},
       10,
       std::nullopt,
       {"012345", "6789"},
       std::nullopt,
       crc_of(ten),
       2},
      {"a length of 0 reads nothing of the source",
       {"0123"},
       0,
       std::nullopt,
       {},
       std::nullopt,
       0,
       0},
      {"short body fails and publishes nothing",
       {"0123456"},
       10,
       std::nullopt,
       {"0123456"},
       "premature end, expected 10, actual 7",
       0,
       2},
      {"no length: no cutting, CRC at the end",
       {"0123", "456789"},
       -1,
       std::nullopt,
       {"0123", "456789"},
       std::nullopt,
       crc_of(ten),
       3},
      {"matching target",
       {"01234", "56789"},
       10,
       crc_of(ten),
       {"01234", "56789"},
       std::nullopt,
       crc_of(ten),
       2},
      {"differing target replaces the last chunk",
       {"01234", "56789"},
       10,
       42,
       {"01234"},
       "expect crc64 42, actual crc64 " + std::to_string(crc_of(ten)),
       crc_of(ten),
       2},
      {"differing target without a length fails at the end",
       {"01234", "56789"},
       -1,
       42,
       {"01234", "56789"},
       "expect crc64 42, actual crc64 " + std::to_string(crc_of(ten)),
       crc_of(ten),
       3},
      {"empty chunks pass untouched",
       {"", "01234", "", "56789"},
       10,
       std::nullopt,
       {"", "01234", "", "56789"},
       std::nullopt,
       crc_of(ten),
       4},
      {"source errors pass unchanged",
       {"01", platform::Error{platform::Errc::io, "disk gone", 5}},
       -1,
       std::nullopt,
       {"01"},
       "disk gone",
       0,
       2},
  };
  // A source at hand is read through next_ready() (as an upload takes an
  // in-memory body), one at hand only at times through next_ready() first
  // and next() when it has nothing (as a response body is read): both must
  // give what next() gives.
  for (const Readiness readiness : {Readiness::awaited, Readiness::at_hand, Readiness::at_times}) {
    // Nine rows in three ways of reading make 27 runs. Source, cell and reader are built anew for
    // each, since a drain uses up the source and a published cell would alter the next run.
    for (const MultifunctionalCase& c : cases) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(static_cast<int>(readiness));
      auto source = std::make_shared<ScriptedSource>(c.items, readiness);
      auto cell = std::make_shared<std::atomic<std::uint64_t>>(0);
      auto reader = MultifunctionalReader::with_target_crc64(source, cell, c.content_length,
                                                             upload_request(), c.target);
      // The drain has to suit the source: drain() goes with the awaited one, drain_ready() with
      // the one at hand, and the mixed form with the one that has data ready only at times.
      Drained out = readiness == Readiness::awaited  ? drain(*reader)
                    : readiness == Readiness::at_hand ? drain_ready(*reader)
                                                      : drain_ready_first(*reader);
      EXPECT_EQ(out.chunks, c.chunks);
      if (c.error) {
        ASSERT_TRUE(out.error.has_value());
        EXPECT_EQ(out.error->message, *c.error);
      } else {
        EXPECT_FALSE(out.error.has_value()) << out.error->message;
      }
      EXPECT_EQ(cell->load(), c.cell);
      // Equal poll counts in all three ways show that trying next_ready() first does not cost the
      // source an extra question.
      EXPECT_EQ(source->polls(), c.polls);
      // The prefix picks out the two mismatch rows; premature ends and source errors are not asked
      // about a second call.
      if (c.error && c.error->starts_with("expect crc64")) {
        // The refusal stands: a later call does not find the body ended.
        Drained again = readiness == Readiness::at_hand ? drain_ready(*reader) : drain(*reader);
        ASSERT_TRUE(again.error.has_value()) << "the refused body ended cleanly";
        EXPECT_EQ(again.error->message, *c.error);
      }
    }
  }
}

// The published value must be the CRC of the preceding data followed by the body, although the
// reader sees only the body and the CRC of what came before.
TEST(MultifunctionalReaderTest, StartCrcIsCombinedWithTheBody) {
  const std::uint64_t start = crc_of("preceding data");
  struct Case {
    std::string body;
    std::int64_t content_length;
  };
  // Both ways of finding the end are tried, by count (8 is the size of "appended") and by the
  // source's own end. For the empty bodies the start CRC itself has to be published.
  for (const Case& c : {Case{"appended", 8}, Case{"appended", -1}, Case{"", 0}, Case{"", -1}}) {
    SCOPED_TRACE(c.content_length);
    auto cell = std::make_shared<std::atomic<std::uint64_t>>(0);
    MultifunctionalReader reader(std::make_shared<StreamVec>(bytes_of(c.body)), cell,
                                 c.content_length, upload_request());
    // Set before the first read, so it is in place when the digest is completed; for an empty body
    // the first call may already do that.
    reader.set_init_crc64(start);
    EXPECT_EQ(drain(reader).joined(), c.body);
    EXPECT_EQ(cell->load(), crc_of("preceding data" + c.body));
    // Checks combine_crc64() against the same cell, which ties the helper used for expected values
    // elsewhere to a digest of the joined text.
    EXPECT_EQ(cell->load(), combine_crc64(start, crc_of(c.body), c.body.size()));
  }
}

// A cell that is not 0 on entry counts as settled. The 7 stays, and the target 99, which differs
// from it, raises no error; the chunks pass as usual.
TEST(MultifunctionalReaderTest, CellAlreadySetIsNeitherOverwrittenNorChecked) {
  auto cell = std::make_shared<std::atomic<std::uint64_t>>(7);
  auto reader = MultifunctionalReader::with_target_crc64(
      std::make_shared<StreamVec>(bytes_of("abc")), cell, 3, upload_request(), 99);
  Drained out = drain(*reader);
  EXPECT_FALSE(out.error.has_value());
  EXPECT_EQ(out.joined(), "abc");
  EXPECT_EQ(cell->load(), 7u);
}

// A null cell is a valid argument that switches the digest off; counting against the length of 3
// goes on without it.
TEST(MultifunctionalReaderTest, WithoutCellComputesNothing) {
  MultifunctionalReader reader(std::make_shared<StreamVec>(bytes_of("abc")), nullptr, 3,
                               upload_request());
  Drained out = drain(reader);
  EXPECT_EQ(out.joined(), "abc");
  EXPECT_FALSE(out.error.has_value());
}

// Only the outer reader has a listener. The InternalReader inside it stays silent, so each step is
// reported once, under the names taken from the request.
TEST(MultifunctionalReaderTest, ProgressCarriesTheRequestsNames) {
  MultiBytes content;
  content.push(bytes_of("0123"));
  content.push(bytes_of("456789"));
  MultifunctionalReader reader(
      std::make_shared<InternalReader>(std::make_shared<MultiBytes>(content), content.size()),
      std::make_shared<std::atomic<std::uint64_t>>(0), 10, upload_request());
  auto [sender, receiver] = platform::make_channel<DataTransferStatus>(platform::kUnboundedChannel);
  reader.set_async_data_transfer_listener(std::move(sender));
  EXPECT_EQ(drain(reader).joined(), "0123456789");
  std::vector<DataTransferStatus> records = received(receiver);
  ASSERT_EQ(kinds(records), (std::vector<DataTransferKind>{
                                DataTransferKind::Started, DataTransferKind::Transferred,
                                DataTransferKind::Transferred, DataTransferKind::Succeeded}));
  for (const auto& record : records) {
    EXPECT_EQ(record.operation, "PutObjectFromBuffer");
    EXPECT_EQ(record.bucket, "bkt");
    EXPECT_EQ(record.key, "dir/obj");
    EXPECT_EQ(record.retry_count, 2);
    EXPECT_EQ(record.total_bytes, 10);
  }
  // Records 1 and 2 belong to the two buffers: 4 bytes, then 6 more, which makes 10.
  EXPECT_EQ(records[2].consumed_bytes, 10);
  EXPECT_EQ(records[2].step_bytes, 6);
}

// No clock is passed to the limiter, so this test runs in real time. At 1000000 tokens a second a
// 2000-byte chunk needs about 2 ms of refill, which keeps the test short.
TEST(MultifunctionalReaderTest, PacedChunksPassUnchanged) {
  // A fresh bucket grants one token; the rest come after short real waits.
  auto limiter = std::make_shared<RateLimiter>(1000000, 1000000);
  MultiBytes content;
  for (int i = 0; i < 4; ++i) content.push(bytes_of(std::string(2000, static_cast<char>('a' + i))));
  // The 8000 is the sum of four chunks of 2000 bytes. Each is far below the bucket's capacity, so
  // none needs to be granted in steps.
  MultifunctionalReader reader(std::make_shared<MultiBytes>(content), nullptr, 8000,
                               upload_request());
  reader.set_rate_limiter(limiter);
  Drained out = drain(reader);
  EXPECT_FALSE(out.error.has_value());
  EXPECT_EQ(out.joined().size(), 8000u);
  EXPECT_EQ(out.chunks.size(), 4u);
}

// A body that reports progress or is paced may have to wait for either:
// next_ready() leaves it to next() and takes nothing from the source, and a
// consumer that reads ready-first still gets every record and every wait.
TEST(MultifunctionalReaderTest, ListenedOrPacedBodiesAreNeverAtHand) {
  for (const bool paced : {false, true}) {
    SCOPED_TRACE(paced ? "paced" : "listened");
    // The source itself is at hand, so a refusal by next_ready() can only come from the reader's
    // own settings.
    auto source = std::make_shared<ScriptedSource>(
        std::vector<ScriptedSource::Item>{"0123", "456789"}, Readiness::at_hand);
    auto cell = std::make_shared<std::atomic<std::uint64_t>>(0);
    MultifunctionalReader reader(source, cell, 10, upload_request());
    auto clock = std::make_shared<ManualClock>();
    auto [sender, receiver] =
        platform::make_channel<DataTransferStatus>(platform::kUnboundedChannel);
    if (paced) {
      // A bucket of 4 is smaller than the second chunk of 6 bytes, so this run also passes through
      // a request beyond the capacity.
      reader.set_rate_limiter(std::make_shared<RateLimiter>(4, 4, clock));
    } else {
      reader.set_async_data_transfer_listener(std::move(sender));
    }
    // An empty outer value means "use next()", which is different from a reported end. Checking
    // the polls right after it shows that no chunk was taken from the source and lost.
    EXPECT_FALSE(reader.next_ready().has_value());
    EXPECT_EQ(source->polls(), 0);
    Drained out = drain_ready_first(reader);
    ASSERT_FALSE(out.error.has_value()) << out.error->message;
    EXPECT_EQ(out.chunks, (std::vector<std::string>{"0123", "456789"}));
    EXPECT_EQ(cell->load(), crc_of("0123456789"));
    if (paced) {
      EXPECT_FALSE(clock->waits().empty());
    } else {
      EXPECT_EQ(kinds(received(receiver)),
                (std::vector<DataTransferKind>{
                    DataTransferKind::Started, DataTransferKind::Transferred,
                    DataTransferKind::Transferred, DataTransferKind::Succeeded}));
    }
  }
}

// The time a paced body takes, read from the limiter's clock: a body of B
// bytes at R bytes per second from an empty bucket takes about B / R
// seconds. It cannot take less (every byte but the one free token per call
// has to be refilled), and it takes little more (each wait asks for just
// the shortfall, rounded up to a millisecond).
TEST(MultifunctionalReaderTest, BodiesArePacedAtTheLimitersRate) {
  struct Case {
    std::string_view name;
    std::int64_t capacity;
    std::int64_t rate;
    std::size_t chunk;
    int chunks;
  };
  // At their rates the bodies should take about 10.24 s (1048576 / 102400), 16 s (131072 / 8192)
  // and 20 s (20000 / 1000), all of it on the manual clock.
  const Case cases[] = {
      {"chunks below the capacity", 64 * 1024, 100 * 1024, 16 * 1024, 64},
      {"chunks of the whole capacity", 8192, 8192, 8192, 16},
      // Larger than the bucket can hold: granted in capacity-sized steps.
      {"chunks four times the capacity", 1000, 1000, 4000, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<ManualClock>();
    auto limiter = std::make_shared<RateLimiter>(c.capacity, c.rate, clock);
    MultiBytes content;
    for (int i = 0; i < c.chunks; ++i) content.push(bytes_of(std::string(c.chunk, 'x')));
    const auto total = static_cast<std::int64_t>(content.size());
    MultifunctionalReader reader(std::make_shared<MultiBytes>(content),
                                 std::make_shared<std::atomic<std::uint64_t>>(0), total,
                                 upload_request());
    reader.set_rate_limiter(limiter);
    Drained out = drain(reader);
    ASSERT_FALSE(out.error.has_value()) << out.error->message;
    EXPECT_EQ(out.chunks.size(), static_cast<std::size_t>(c.chunks));
    EXPECT_EQ(out.joined().size(), content.size());

    const std::int64_t elapsed_ms = clock->elapsed().count();
    // Every call to the limiter adds one free token: one per refusal (each
    // is followed by a wait) and one per granted step.
    const std::int64_t steps_per_chunk =
        (static_cast<std::int64_t>(c.chunk) + c.capacity - 1) / c.capacity;
    // The rounded-up division gives 1 step for the first two rows and (4000 + 999) / 1000 = 4 for
    // the last, so that row has 5 * 4 = 20 grants plus its waits. In the first row the limiter
    // raises its capacity to one second of the rate, 102400, but a 16384-byte chunk takes one step
    // either way.
    const std::int64_t calls =
        static_cast<std::int64_t>(clock->waits().size()) + c.chunks * steps_per_chunk;
    // Each call brings one token without any time passing, so only the remaining bytes must be
    // paid for in time. With 20 grants and, say, 20 waits, the last row could not finish before
    // (20000 - 40) * 1000 / 1000 = 19960 ms.
    EXPECT_GE(elapsed_ms, (total - calls) * 1000 / c.rate);
    // Allows 5 percent plus 20 ms for rounding and minimum waits; for the last row that is 20000 *
    // 105 / 100 + 20 = 21020 ms.
    EXPECT_LE(elapsed_ms, total * 1000 / c.rate * 105 / 100 + 20);
  }
}

// Some thirty calls bring only some thirty free tokens, far from the 500 the chunk needs, so the
// reader has to stop by itself instead of waiting forever.
TEST(MultifunctionalReaderTest, GivesUpAfterThirtyRefusalsInARow) {
  // A clock that never moves: the bucket never fills, however long the
  // reader waits.
  auto clock = std::make_shared<ManualClock>(0);
  auto limiter = std::make_shared<RateLimiter>(1000, 1000, clock);
  MultifunctionalReader reader(std::make_shared<StreamVec>(bytes_of(std::string(500, 'x'))),
                               nullptr, -1, upload_request());
  reader.set_rate_limiter(limiter);
  auto [sender, receiver] = platform::make_channel<DataTransferStatus>(platform::kUnboundedChannel);
  reader.set_async_data_transfer_listener(std::move(sender));
  Drained out = drain(reader);
  EXPECT_TRUE(out.chunks.empty());
  ASSERT_TRUE(out.error.has_value());
  EXPECT_EQ(out.error->code, platform::Errc::io);
  EXPECT_EQ(out.error->message, "exceeded max acquire times");
  EXPECT_EQ(clock->waits().size(), 30u);
  // The start is reported before the limiter lets anything through, and no Transferred record
  // follows because the chunk was not delivered.
  EXPECT_EQ(kinds(received(receiver)),
            (std::vector<DataTransferKind>{DataTransferKind::Started, DataTransferKind::Failed}));
}

// One chunk traced, starting from an empty bucket: refused holding 1, refused holding 2 (98 short,
// so a wait of 99 ms), then 2 + 99 + 1 = 102 covers the 100 and leaves 2. Each later chunk is
// refused twice in the same way.
TEST(MultifunctionalReaderTest, RefusalsAreCountedSinceTheLastGrant) {
  // Only every second wait lets time pass, so each 100-byte chunk is
  // refused twice and then granted: 32 refusals in all, which must not add
  // up to the limit of 30.
  auto clock = std::make_shared<ManualClock>(2);
  auto limiter = std::make_shared<RateLimiter>(1000, 1000, clock);
  auto source = std::make_shared<ScriptedSource>(
      std::vector<ScriptedSource::Item>(16, std::string(100, 'x')));
  MultifunctionalReader reader(source, nullptr, -1, upload_request());
  reader.set_rate_limiter(limiter);
  Drained out = drain(reader);
  ASSERT_FALSE(out.error.has_value()) << out.error->message;
  EXPECT_EQ(out.chunks.size(), 16u);
  // 16 chunks with 2 refusals each. More than 30 waits without an error is what proves that a
  // grant starts the count again.
  EXPECT_EQ(clock->waits().size(), 32u);
}

// The clock stands still, so any refusal would leave a recorded wait behind. The three empty
// chunks must also arrive as chunks and not be mistaken for the end of the body.
TEST(MultifunctionalReaderTest, EmptyChunksTakeNoTokens) {
  auto clock = std::make_shared<ManualClock>(0);
  auto limiter = std::make_shared<RateLimiter>(1000, 1000, clock);
  auto source = std::make_shared<ScriptedSource>(std::vector<ScriptedSource::Item>{"", "", ""});
  MultifunctionalReader reader(source, nullptr, -1, upload_request());
  reader.set_rate_limiter(limiter);
  Drained out = drain(reader);
  EXPECT_FALSE(out.error.has_value());
  EXPECT_EQ(out.chunks, (std::vector<std::string>{"", "", ""}));
  EXPECT_TRUE(clock->waits().empty());
}

// What an HTTP client that shows the reader its sent bytes does: each
// chunk answered is copied out in slices of the given sizes (repeated), and
// every slice is shown to sent().
void send_in_slices(MultifunctionalReader& reader, std::string_view chunk,
                    const std::vector<std::size_t>& slices) {
  std::size_t offset = 0;
  // The sizes repeat by index and start over with each call: a 7-byte chunk with {3, 1, 5} goes
  // out as 3, 1 and min(5, 3) = 3. The list must not be empty, and must hold a size above 0, or
  // the offset would stop moving.
  for (std::size_t i = 0; offset < chunk.size(); ++i) {
    const std::size_t size = std::min(slices[i % slices.size()], chunk.size() - offset);
    const std::string copied(chunk.substr(offset, size));  // the client's own buffer
    // The copy dies at the end of this iteration, so sent() gets bytes at a different address from
    // the answered chunk and can use them only during the call.
    reader.sent(std::span(reinterpret_cast<const std::uint8_t*>(copied.data()), copied.size()));
    offset += size;
  }
}

TEST(MultifunctionalReaderTest, WatchingTheSentBytesIsForUploadsWithACellOnly) {
  // Each reader gets a body and a cell of its own, so one answer from watch_sent() cannot
  // influence the next.
  auto body = [] { return std::make_shared<StreamVec>(bytes_of("abc")); };
  auto cell = [] { return std::make_shared<std::atomic<std::uint64_t>>(0); };
  EXPECT_TRUE(MultifunctionalReader(body(), cell(), 3, upload_request()).watch_sent());
  EXPECT_FALSE(MultifunctionalReader(body(), nullptr, 3, upload_request()).watch_sent());
  // A download's target is checked before its last chunk is answered, so its
  // digest cannot wait for anything sent.
  EXPECT_FALSE(MultifunctionalReader::with_target_crc64(body(), cell(), 3, upload_request(), 7)
                   ->watch_sent());
  // Asked too late: a chunk was already counted (and digested) here.
  MultifunctionalReader started(std::make_shared<ScriptedSource>(
                                    std::vector<ScriptedSource::Item>{"ab", "c"}),
                                cell(), 3, upload_request());
  // Pulls one chunk and leaves the second, so the reader is in the middle of its body when it is
  // asked to watch.
  ASSERT_TRUE(run(started.next()).has_value());
  EXPECT_FALSE(started.watch_sent());
}

// Two events have to come together before the CRC is published: the end of the body is known, and
// every byte counted has been shown to sent(). The rows let either of them come last.
TEST(MultifunctionalReaderTest, WatchedBodyPublishesTheCrcOfWhatWasSentOnceAllOfItIs) {
  const std::string body = "0123456789abcdefghij";
  struct Case {
    std::string_view name;
    std::vector<ScriptedSource::Item> items;
    std::int64_t content_length;
    std::vector<std::size_t> slices;
    bool send_after_draining;  // the end is known before the first byte is sent
    std::optional<std::uint64_t> start;
  };
  // In the cut row 10 + 16 bytes are offered for a length of 20, so "-extra" is neither answered
  // nor sent, and must not enter the digest. In the row with unknown length whose bytes are sent
  // at once, the last next(), which finds the end, is what publishes.
  const Case cases[] = {
      {"known length, each chunk sent as answered", {"0123456", "789abcdefghij"}, 20, {3, 1, 5},
       false, std::nullopt},
      {"known length, sent after the end", {"0123456", "789abcdefghij"}, 20, {7}, true,
       std::nullopt},
      {"length cuts the last chunk", {"0123456789", "abcdefghij-extra"}, 20, {4, 9}, false,
       std::nullopt},
      {"unknown length, end after every byte was sent", {"01234", "56789abcdefghij"}, -1, {2, 11},
       false, std::nullopt},
      {"unknown length, sent after the end", {"0123456789abcdefghij"}, -1, {6}, true,
       std::nullopt},
      {"combined with the preceding data", {"0123456789", "abcdefghij"}, 20, {1, 19}, false,
       crc_of("preceding")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cell = std::make_shared<std::atomic<std::uint64_t>>(0);
    MultifunctionalReader reader(std::make_shared<ScriptedSource>(c.items), cell,
                                 c.content_length, upload_request());
    if (c.start) reader.set_init_crc64(*c.start);
    // Has to come before the first next(): once a chunk has been counted the reader declines.
    ASSERT_TRUE(reader.watch_sent());
    std::vector<std::string> answered;
    for (;;) {
      // Two layers: the result says whether the read failed, the optional inside it whether there
      // was a chunk or the end.
      ChunkResult item = run(reader.next());
      ASSERT_TRUE(item.has_value()) << item.error().message;
      if (!*item) break;
      answered.emplace_back((**item).view());
      if (!c.send_after_draining) {
        // Nothing is published while bytes counted are still unsent.
        EXPECT_EQ(cell->load(), 0u);
        send_in_slices(reader, answered.back(), c.slices);
      }
    }
    std::string joined;
    for (const auto& chunk : answered) joined += chunk;
    ASSERT_EQ(joined, body);
    if (c.send_after_draining) {
      // The chunks were counted but not digested here.
      EXPECT_EQ(cell->load(), 0u);
      // Sends 19 of the 20 bytes first. The cell must still be 0 after them, and the single last
      // byte completes it.
      send_in_slices(reader, joined.substr(0, body.size() - 1), c.slices);
      EXPECT_EQ(cell->load(), 0u);
      send_in_slices(reader, joined.substr(body.size() - 1), c.slices);
    }
    const std::uint64_t expected =
        c.start ? combine_crc64(*c.start, crc_of(body), body.size()) : crc_of(body);
    EXPECT_EQ(cell->load(), expected);
  }
}

// No bytes means no call to sent(), so publishing cannot depend on one: reaching the end has to be
// enough. Combining the start CRC with an empty body leaves the start CRC unchanged.
TEST(MultifunctionalReaderTest, WatchedEmptyBodyPublishesAtItsEnd) {
  const std::uint64_t start = crc_of("preceding");
  for (std::int64_t length : {0, -1}) {
    SCOPED_TRACE(length);
    auto cell = std::make_shared<std::atomic<std::uint64_t>>(0);
    MultifunctionalReader reader(std::make_shared<StreamVec>(bytes_of("")), cell, length,
                                 upload_request());
    reader.set_init_crc64(start);
    ASSERT_TRUE(reader.watch_sent());
    Drained out = drain(reader);
    EXPECT_FALSE(out.error.has_value());
    EXPECT_EQ(cell->load(), start);
  }
}

// The client sends on its I/O thread while the body is pulled on another:
// the bytes sent arrive while later chunks are counted.
TEST(MultifunctionalReaderTest, WatchedBodySentFromAnotherThread) {
  // Chunks grow from 1000 to 1000 + 199 * 37 = 8363 bytes, 936300 in all, and neighbours use
  // different letters, so a lost or swapped slice would change the CRC. The chunk is appended to
  // the body before it is moved into the items.
  std::vector<ScriptedSource::Item> items;
  std::string body;
  for (int i = 0; i < 200; ++i) {
    std::string chunk(1000 + static_cast<std::size_t>(i) * 37, static_cast<char>('a' + i % 26));
    body += chunk;
    items.emplace_back(std::move(chunk));
  }
  auto cell = std::make_shared<std::atomic<std::uint64_t>>(0);
  MultifunctionalReader reader(std::make_shared<ScriptedSource>(items), cell,
                               static_cast<std::int64_t>(body.size()), upload_request());
  // A failing ASSERT returns from the test, which is harmless here because no thread runs yet.
  // Once the sender exists, returning without join() would terminate the process, hence EXPECT and
  // break in the loop below.
  ASSERT_TRUE(reader.watch_sent());
  // Chunks handed to the sending thread; nullopt ends it.
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::optional<std::string>> handed;
  auto hand = [&](std::optional<std::string> chunk) {
    std::lock_guard lock(mutex);
    handed.push_back(std::move(chunk));
    ready.notify_one();
  };
  std::thread sender([&] {
    for (;;) {
      std::unique_lock lock(mutex);
      // The predicate covers both a spurious wakeup and a chunk handed over before this thread
      // began to wait.
      ready.wait(lock, [&] { return !handed.empty(); });
      std::optional<std::string> chunk = std::move(handed.front());
      handed.pop_front();
      // Released before the slices are shown, so the pulling thread can hand over more chunks
      // while this one is inside sent(). That overlap is what the test is after.
      lock.unlock();
      if (!chunk) return;
      send_in_slices(reader, *chunk, {4096, 333});
    }
  });
  for (;;) {
    ChunkResult item = run(reader.next());
    EXPECT_TRUE(item.has_value());
    if (!item || !*item) break;
    // Handed over only after next() has returned the chunk, so no byte is sent before it was
    // counted. The text is copied, since the item goes away with this iteration.
    hand(std::string((**item).view()));
  }
  // Reached after a failed read too; without it the sender would wait forever and join() would not
  // return.
  hand(std::nullopt);
  sender.join();
  // Read after join(), when the last sent() is sure to have returned.
  EXPECT_EQ(cell->load(), crc_of(body));
}

TEST(ReadAtMostTest, StopsAtTheLimit) {
  struct Case {
    std::string_view name;
    std::uint64_t limit;
    std::string expected;
    int polls;
  };
  // With limit 5 the buffer takes "abc" and "de", and the rest of the second chunk is left out of
  // it. Limit 3 is met by the first chunk, so the source is not asked for its end, whereas a limit
  // of 100 needs a fourth poll to find it.
  const Case cases[] = {
      {"zero reads nothing", 0, "", 0},
      {"cut inside a chunk, nothing more read", 5, "abcde", 2},
      {"exactly at a chunk end", 3, "abc", 1},
      {"more than the body", 100, "abcdefgh", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSource source({"abc", "defg", "h"});
    platform::BytesMut buffer;
    auto taken = run(read_at_most(source, buffer, c.limit));
    ASSERT_TRUE(taken.has_value());
    // The returned count is the number of bytes added to the buffer, which is smaller than the
    // limit when the body ends first.
    EXPECT_EQ(*taken, c.expected.size());
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(buffer.data()), buffer.size()),
              c.expected);
    EXPECT_EQ(source.polls(), c.polls);
  }
}

// The error takes the place of the count, so after a failure the buffer's own size is the way to
// learn that the 3 bytes of "abc" had arrived.
TEST(ReadAtMostTest, FailureKeepsWhatWasRead) {
  ScriptedSource source({"abc", platform::Error{platform::Errc::io, "broken", 0}});
  platform::BytesMut buffer;
  auto taken = run(read_at_most(source, buffer, 100));
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().message, "broken");
  EXPECT_EQ(buffer.size(), 3u);
}

}  // namespace
}  // namespace yorv_sdk
