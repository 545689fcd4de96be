/*
 * Drives the body readers, the helper that reads up to a limit, and the rate limiter through
 * scripted input. A source yields chunks, an error or an end; InternalReader checks it against a
 * declared length, while MultifunctionalReader also cuts, paces and computes a CRC-64 that it
 * publishes in a shared atomic cell. Both can report progress through a channel whose receiver the
 * test keeps. Listeners, start CRC and limiter are set before the first read, and the records are
 * collected after the body is drained. Poll counts show whether a reader asks its source more
 * often than it needs to.
 */
#include "yorv_sdk/reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/channel.h"
#include "platform/crc.h"
#include "platform/runtime.h"
#include "yorv_sdk/rate_limiter.h"
#include "yorv_sdk/shared_services.h"

namespace yorv_sdk {
namespace {

using platform::Bytes;

std::shared_ptr<platform::Runtime> test_runtime() {
  // The static local is built on the first call and then shared, so the tests of this program do
  // not each start their own worker threads.
  static std::shared_ptr<platform::Runtime> runtime = [] {
    platform::RuntimeOptions options;
    options.worker_threads = 2;
    return *platform::Runtime::create(options);
  }();
  return runtime;
}

// Blocks the test thread until the coroutine is done. The outer result belongs to the runtime; an
// error of the reader itself travels inside T and is left to the caller to check.
template <class T>
T run(asio::awaitable<T> task) {
  auto result = test_runtime()->block_on(std::move(task));
  EXPECT_TRUE(result.has_value());
  return std::move(*result);
}

Bytes bytes_of(std::string_view text) {
  return Bytes::copy_from(text);
}

// A source answering a fixed script of chunks and errors, then the end;
// counts how often it was asked.
class ScriptedSource final : public platform::http::BodySource {
 public:
  using Item = std::variant<std::string, platform::Error>;
  // Each item is one answer: a string becomes a chunk, an Error is returned as a failure. An empty
  // string is a chunk of no bytes, not the end.
  explicit ScriptedSource(std::vector<Item> items) : items_(std::move(items)) {}

  asio::awaitable<ChunkResult> next() override {
    // Counted before the end check, so the call that finds the script used up counts too: one
    // chunk read to its end makes two polls.
    ++polls_;
    // The end is repeated on further calls, since the index stays at the size of the script.
    if (index_ >= items_.size()) co_return std::optional<Bytes>{};
    // The index moves on for errors as well, so a call after a failure would get the item behind
    // it.
    const Item& item = items_[index_++];
    if (const auto* error = std::get_if<platform::Error>(&item)) co_return std::unexpected(*error);
    co_return std::optional<Bytes>(bytes_of(std::get<std::string>(item)));
  }
  int polls() const { return polls_; }

 private:
  std::vector<Item> items_;
  std::size_t index_ = 0;
  int polls_ = 0;
};

// What a reader answered, read to its end or first error.
struct Drained {
  // Chunk borders are kept, empty chunks included, because many tests check where a body was split
  // or cut. Tests that care only about the content use joined().
  std::vector<std::string> chunks;
  std::optional<platform::Error> error;
  std::string joined() const {
    std::string all;
    for (const auto& chunk : chunks) all += chunk;
    return all;
  }
};

Drained drain(platform::http::BodySource& reader) {
  // The coroutine uses the lambda's captures by reference, so the closure must outlive it. It
  // does, being a temporary of the same full expression in which run() blocks until the coroutine
  // has finished. Storing the awaitable for later would break this.
  return run([&]() -> asio::awaitable<Drained> {
    Drained out;
    for (;;) {
      ChunkResult item = co_await reader.next();
      // An item has three forms: an error, an empty optional for the end, or a chunk. The error is
      // tested first because the optional exists only on success. Chunks gathered before the error
      // are kept.
      if (!item) {
        out.error = item.error();
        break;
      }
      // Only the missing optional ends the loop; a chunk of zero bytes is recorded and reading
      // goes on.
      if (!*item) break;
      out.chunks.emplace_back((*item)->view());
    }
    co_return out;
  }());
}

// The names and the retry count are distinct from the defaults, so a progress record that failed
// to copy them would be noticed.
HttpRequest upload_request() {
  HttpRequest request;
  request.operation = "PutObjectFromBuffer";
  request.bucket = "bkt";
  request.key = "dir/obj";
  request.retry_count = 2;
  return request;
}

// The records delivered so far (the channels of these tests are unbounded).
std::vector<DataTransferStatus> received(platform::Receiver<DataTransferStatus>& receiver) {
  // try_receive does not wait, so this is called after the body was drained, when the records are
  // already in the channel.
  std::vector<DataTransferStatus> records;
  while (auto record = receiver.try_receive()) records.push_back(std::move(*record));
  return records;
}

std::vector<DataTransferKind> kinds(const std::vector<DataTransferStatus>& records) {
  std::vector<DataTransferKind> out;
  for (const auto& record : records) out.push_back(record.kind);
  return out;
}

// Reference value for a whole text, with 0 as the starting CRC.
std::uint64_t crc_of(std::string_view text) {
  return platform::crc64(0, text);
}

TEST(InternalReaderTest, CountsAgainstTheDeclaredLength) {
  using Items = std::vector<ScriptedSource::Item>;
  struct Case {
    std::string_view name;
    Items items;
    std::optional<std::uint64_t> size;
    std::vector<std::string> chunks;
    std::optional<std::string> error;
    // Expected number of calls to the source, the one that finds the end included.
    int polls;
  };
  // With length 10, two chunks of 5 reach it exactly and "klmno" is not asked for. Chunks of 6 and
  // 6 pass from 6 to 12 without meeting 10, so the reader goes on to the end and returns both
  // uncut. A source of 4 bytes fails on the second poll. A length of 0 still costs one poll.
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
    InternalReader reader = c.size ? InternalReader(source, *c.size) : InternalReader(source);
    Drained out = drain(reader);
    EXPECT_EQ(out.chunks, c.chunks);
    if (c.error) {
      ASSERT_TRUE(out.error.has_value());
      // The code becomes io even where the source failed with http; only the message text is
      // carried over.
      EXPECT_EQ(out.error->code, platform::Errc::io);
      EXPECT_EQ(out.error->message, *c.error);
    } else {
      EXPECT_FALSE(out.error.has_value()) << out.error->message;
    }
    EXPECT_EQ(source->polls(), c.polls);
  }
}

TEST(InternalReaderTest, MultiBytesReportsProgressPerNonEmptyBuffer) {
  MultiBytes content;
  content.push(bytes_of("abc"));
  content.push(Bytes());
  content.push(bytes_of("defgh"));
  EXPECT_EQ(content.size(), 8u);
  // The reader gets its own copy of the buffers, and the total of 8 is passed separately as the
  // declared length.
  InternalReader reader(std::make_shared<MultiBytes>(content), content.size());
  auto [sender, receiver] = platform::make_channel<DataTransferStatus>(platform::kUnboundedChannel);
  reader.set_async_data_transfer_listener(std::move(sender));
  Drained out = drain(reader);
  // The empty buffer is handed on as a chunk but causes no progress record, hence two Transferred
  // records for three chunks.
  EXPECT_EQ(out.chunks, (std::vector<std::string>{"abc", "", "defgh"}));
  EXPECT_TRUE(reader.finished());
  std::vector<DataTransferStatus> records = received(receiver);
  ASSERT_EQ(kinds(records), (std::vector<DataTransferKind>{
                                DataTransferKind::Started, DataTransferKind::Transferred,
                                DataTransferKind::Transferred, DataTransferKind::Succeeded}));
  // step_bytes is the size of one chunk, consumed_bytes the running sum: 3, then 3 + 5 = 8. The
  // closing record moves no data and carries -1 as its step.
  EXPECT_EQ(records[1].step_bytes, 3);
  EXPECT_EQ(records[1].consumed_bytes, 3);
  EXPECT_EQ(records[2].step_bytes, 5);
  EXPECT_EQ(records[2].consumed_bytes, 8);
  EXPECT_EQ(records[3].step_bytes, -1);
  for (const auto& record : records) {
    EXPECT_EQ(record.total_bytes, 8);
    // This reader is given no request, so the records have no operation name and a retry count of
    // 0.
    EXPECT_EQ(record.operation, "");
    EXPECT_EQ(record.retry_count, 0);
  }
}

TEST(InternalReaderTest, EmptyBodyStartsAndSucceedsAtOnce) {
  // With a declared length of 0 no data is moved, so Started is followed directly by Succeeded,
  // with no Transferred between them.
  InternalReader reader(std::make_shared<MultiBytes>(), 0);
  auto [sender, receiver] = platform::make_channel<DataTransferStatus>(platform::kUnboundedChannel);
  reader.set_async_data_transfer_listener(std::move(sender));
  EXPECT_TRUE(drain(reader).chunks.empty());
  EXPECT_EQ(
      kinds(received(receiver)),
      (std::vector<DataTransferKind>{DataTransferKind::Started, DataTransferKind::Succeeded}));
}

TEST(InternalReaderTest, FailuresAreReportedAndClosedChannelsIgnored) {
  auto source = std::make_shared<ScriptedSource>(std::vector<ScriptedSource::Item>{"abcd"});
  // Ten bytes are declared and four arrive, so the read ends in an error and the last record is
  // Failed, with the 4 bytes delivered until then.
  InternalReader reader(source, 10);
  auto [sender, receiver] = platform::make_channel<DataTransferStatus>(platform::kUnboundedChannel);
  reader.set_async_data_transfer_listener(std::move(sender));
  EXPECT_TRUE(drain(reader).error.has_value());
  std::vector<DataTransferStatus> records = received(receiver);
  // Stops the test on an empty list, where back() would be undefined.
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().kind, DataTransferKind::Failed);
  EXPECT_EQ(records.back().consumed_bytes, 4);

  // Nobody listens: the body still reads to its end.
  auto [lonely_sender, lonely_receiver] = platform::make_channel<DataTransferStatus>(1);
  { auto drop = std::move(lonely_receiver); }
  // The receiver was destroyed at the end of the block above, so the channel is closed before the
  // first record is sent. Progress is a side channel: failing to deliver it must not fail the
  // body.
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
  // The second drain runs on the same object and gets only the end; the body does not rewind, so
  // sending it again takes a new StreamVec.
  EXPECT_TRUE(drain(body).chunks.empty());
}

struct MultifunctionalCase {
  std::string_view name;
  std::vector<ScriptedSource::Item> items;
  // Signed: -1 stands for an unknown length, which turns off both cutting and the check for a
  // premature end.
  std::int64_t content_length;
  // The CRC-64 the body must have; without a value nothing is compared.
  std::optional<std::uint64_t> target;
  std::vector<std::string> chunks;
  std::optional<std::string> error;
  std::uint64_t cell;  // published CRC-64; 0 when none
  int polls;
};

TEST(MultifunctionalReaderTest, CutsCountsAndPublishesCrc) {
  const std::string ten = "0123456789";
  // With length 10, "012345" leaves room for 4 bytes, so "6789ab" is cut to "6789" and the CRC
  // covers just those ten. When the target differs and the length is known, the mismatch shows on
  // the last chunk, which is withheld in favour of the error. Without a length both chunks are
  // already out when the end is found, so the error comes on the third poll.
  const MultifunctionalCase cases[] = {
      {"a chunk past the length is cut",
       {"012345", "6789ab"},
       10,
       std::nullopt,
       {"012345", "6789"},
       std::nullopt,
       crc_of(ten),
       2},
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
  for (const MultifunctionalCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = std::make_shared<ScriptedSource>(c.items);
    // Zero means that no CRC has been published. The short body and the source error must leave it
    // so, because their CRC would cover only a part.
    auto cell = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto reader = MultifunctionalReader::with_target_crc64(source, cell, c.content_length,
                                                           upload_request(), c.target);
    Drained out = drain(*reader);
    EXPECT_EQ(out.chunks, c.chunks);
    if (c.error) {
      ASSERT_TRUE(out.error.has_value());
      EXPECT_EQ(out.error->message, *c.error);
    } else {
      EXPECT_FALSE(out.error.has_value()) << out.error->message;
    }
    // On a differing target the computed CRC is still stored, so the cell holds a value although
    // the read failed.
    EXPECT_EQ(cell->load(), c.cell);
    EXPECT_EQ(source->polls(), c.polls);
  }
}

TEST(MultifunctionalReaderTest, StartCrcIsCombinedWithTheBody) {
  // Models an append: the start value covers the data already there, and the published CRC must
  // equal that of both parts joined.
  const std::uint64_t start = crc_of("preceding data");
  struct Case {
    std::string body;
    std::int64_t content_length;
  };
  // Runs a full and an empty body, each with and without a length. For the empty one the cell must
  // receive the start value itself.
  for (const Case& c : {Case{"appended", 8}, Case{"appended", -1}, Case{"", 0}, Case{"", -1}}) {
    SCOPED_TRACE(c.content_length);
    auto cell = std::make_shared<std::atomic<std::uint64_t>>(0);
    MultifunctionalReader reader(std::make_shared<StreamVec>(bytes_of(c.body)), cell,
                                 c.content_length, upload_request());
    reader.set_crc64(start);
    EXPECT_EQ(drain(reader).joined(), c.body);
    EXPECT_EQ(cell->load(), crc_of("preceding data" + c.body));
    // combine_crc64 needs the length of the second part, since joining two CRCs depends on how
    // many bytes follow the first.
    EXPECT_EQ(cell->load(), combine_crc64(start, crc_of(c.body), c.body.size()));
  }
}

TEST(MultifunctionalReaderTest, CellAlreadySetIsNeitherOverwrittenNorChecked) {
  // A nonzero cell counts as already published. It keeps its 7, and the target of 99 raises no
  // error, so a reader meant to verify its body needs a cell that starts at 0.
  auto cell = std::make_shared<std::atomic<std::uint64_t>>(7);
  auto reader = MultifunctionalReader::with_target_crc64(
      std::make_shared<StreamVec>(bytes_of("abc")), cell, 3, upload_request(), 99);
  Drained out = drain(*reader);
  EXPECT_FALSE(out.error.has_value());
  EXPECT_EQ(out.joined(), "abc");
  EXPECT_EQ(cell->load(), 7u);
}

TEST(MultifunctionalReaderTest, WithoutCellComputesNothing) {
  // A null cell is allowed: the body passes through with its length known and no CRC is published.
  MultifunctionalReader reader(std::make_shared<StreamVec>(bytes_of("abc")), nullptr, 3,
                               upload_request());
  Drained out = drain(reader);
  EXPECT_EQ(out.joined(), "abc");
  EXPECT_FALSE(out.error.has_value());
}

TEST(MultifunctionalReaderTest, ProgressCarriesTheRequestsNames) {
  MultiBytes content;
  content.push(bytes_of("0123"));
  content.push(bytes_of("456789"));
  // The inner reader has no listener; the outer one alone reports, which is why each record
  // appears once and carries the request's names.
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
  // Started and Succeeded carry the names as well, not just the records that moved data.
  for (const auto& record : records) {
    EXPECT_EQ(record.operation, "PutObjectFromBuffer");
    EXPECT_EQ(record.bucket, "bkt");
    EXPECT_EQ(record.key, "dir/obj");
    EXPECT_EQ(record.retry_count, 2);
    EXPECT_EQ(record.total_bytes, 10);
  }
  // Index 2 is the second Transferred record: 4 bytes before it plus its own 6 make 10.
  EXPECT_EQ(records[2].consumed_bytes, 10);
  EXPECT_EQ(records[2].step_bytes, 6);
}

TEST(MultifunctionalReaderTest, PacedChunksPassUnchanged) {
  // A fresh bucket grants one token; the rest come after short waits.
  auto limiter = std::make_shared<RateLimiter>(1000000, 1000000);
  MultiBytes content;
  // Four buffers of 2000 bytes need 8000 tokens, far more than the new bucket holds, so the first
  // chunk has to wait. At a million tokens per second the delay is a matter of milliseconds.
  for (int i = 0; i < 4; ++i) content.push(bytes_of(std::string(2000, static_cast<char>('a' + i))));
  MultifunctionalReader reader(std::make_shared<MultiBytes>(content), nullptr, 8000,
                               upload_request());
  reader.set_rate_limiter(limiter);
  Drained out = drain(reader);
  EXPECT_FALSE(out.error.has_value());
  EXPECT_EQ(out.joined().size(), 8000u);
  // Pacing delays a chunk but does not split or merge it.
  EXPECT_EQ(out.chunks.size(), 4u);
}

TEST(MultifunctionalReaderTest, ChunkBeyondCapacityFailsAfterThirtyWaits) {
  auto limiter = std::make_shared<RateLimiter>(1000, 1000);
  // One byte more than the capacity of 1000, so no amount of waiting can gather enough tokens. The
  // reader must give up instead of waiting forever. The length of -1 keeps the chunk from being
  // cut.
  MultifunctionalReader reader(std::make_shared<StreamVec>(bytes_of(std::string(1001, 'x'))),
                               nullptr, -1, upload_request());
  reader.set_rate_limiter(limiter);
  auto [sender, receiver] = platform::make_channel<DataTransferStatus>(platform::kUnboundedChannel);
  reader.set_async_data_transfer_listener(std::move(sender));
  Drained out = drain(reader);
  EXPECT_TRUE(out.chunks.empty());
  ASSERT_TRUE(out.error.has_value());
  EXPECT_EQ(out.error->code, platform::Errc::io);
  EXPECT_EQ(out.error->message, "exceeded max acquire times");
  // Started is sent although no byte came through; the chunk that was refused its tokens is
  // neither returned nor reported as transferred.
  EXPECT_EQ(kinds(received(receiver)),
            (std::vector<DataTransferKind>{DataTransferKind::Started, DataTransferKind::Failed}));
}

TEST(ReadAtMostTest, StopsAtTheLimit) {
  struct Case {
    std::string_view name;
    std::uint64_t limit;
    std::string expected;
    int polls;
  };
  // A limit of 5 takes "abc" and two bytes of "defg" in 2 polls. A limit of 3 is met by the first
  // chunk, so the source is not asked whether more follows. A limit of 100 needs three chunks and
  // a fourth poll for the end, and running short is no error.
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
    EXPECT_EQ(*taken, c.expected.size());
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(buffer.data()), buffer.size()),
              c.expected);
    EXPECT_EQ(source.polls(), c.polls);
  }
}

TEST(ReadAtMostTest, FailureKeepsWhatWasRead) {
  ScriptedSource source({"abc", platform::Error{platform::Errc::io, "broken", 0}});
  platform::BytesMut buffer;
  auto taken = run(read_at_most(source, buffer, 100));
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().message, "broken");
  // The bytes read before the failure stay in the buffer. The result holds only the error, so the
  // buffer's size tells how much arrived.
  EXPECT_EQ(buffer.size(), 3u);
}

TEST(RateLimiterTest, Decisions) {
  using std::chrono::milliseconds;
  // The time is passed into each decision, so the steps below are exact and need no sleeping.
  const platform::SystemTime t0 = platform::now_utc();

  // The arguments are capacity, then rate. A capacity below the rate is raised to it, 5 to 100
  // here, while a rate below the capacity stays as given.
  RateLimiter small_capacity(5, 100, t0);
  EXPECT_EQ(small_capacity.capacity(), 100);
  EXPECT_EQ(small_capacity.rate(), 100);
  RateLimiter small_rate(100, 5, t0);
  EXPECT_EQ(small_rate.capacity(), 100);
  EXPECT_EQ(small_rate.rate(), 5);

  // A rate of 0 turns limiting off, even with a capacity set: 1 << 30 is granted at once against a
  // capacity of 1000.
  RateLimiter unlimited(0, 0, t0);
  EXPECT_EQ(unlimited.acquire_at(1 << 30, t0), (RateLimitDecision{true, {}}));
  RateLimiter no_rate(1000, 0, t0);
  EXPECT_EQ(no_rate.acquire_at(1 << 30, t0), (RateLimitDecision{true, {}}));

  // At 1000 tokens per second one token takes one millisecond, so each wait below is the shortfall
  // plus 1.
  RateLimiter bucket(1000, 1000, t0);
  // Nothing wanted: granted, tokens untouched.
  EXPECT_EQ(bucket.acquire_at(0, t0), (RateLimitDecision{true, {}}));
  EXPECT_EQ(bucket.acquire_at(-5, t0), (RateLimitDecision{true, {}}));
  // 0 tokens + 0 refill + 1 extra: 499 short.
  EXPECT_EQ(bucket.acquire_at(500, t0), (RateLimitDecision{false, milliseconds(500)}));
  // The refused call kept its token; the next adds one more.
  EXPECT_EQ(bucket.acquire_at(2, t0), (RateLimitDecision{true, {}}));
  // 0.3 s later: 300 refilled plus 1.
  EXPECT_EQ(bucket.acquire_at(301, t0 + milliseconds(300)), (RateLimitDecision{true, {}}));
  // Refused with 101 in the bucket, which it keeps; the next refill counts
  // from the refusal: 10 ms later 101 + 10 + 1, 90 ms after that enough.
  EXPECT_EQ(bucket.acquire_at(200, t0 + milliseconds(400)),
            (RateLimitDecision{false, milliseconds(100)}));
  // 101 + 10 + 1 = 112 tokens, 88 short of 200, which gives a wait of 88 + 1 = 89 ms.
  EXPECT_EQ(bucket.acquire_at(200, t0 + milliseconds(410)),
            (RateLimitDecision{false, milliseconds(89)}));
  // 112 + 90 + 1 = 203 tokens cover the 200.
  EXPECT_TRUE(bucket.acquire_at(200, t0 + milliseconds(500)).granted);

  RateLimiter fast(1000000, 1000000, t0);
  // Shortfall 100 at a million per second: 0 ms + 1, raised to 10.
  EXPECT_EQ(fast.acquire_at(101, t0), (RateLimitDecision{false, milliseconds(10)}));

  RateLimiter capped(1000, 1000, t0);
  // Refilling stops at the capacity, so ten minutes later 1001 tokens are still out of reach.
  for (auto later : {milliseconds(0), milliseconds(5000), milliseconds(600000)}) {
    EXPECT_FALSE(capped.acquire_at(1001, t0 + later).granted);
  }

  // A clock set back empties the bucket without dividing by zero or
  // overflowing.
  RateLimiter backwards(1000, 1000, t0);
  // A step of a hundred years is large enough to show an overflow in the elapsed time. Only the
  // refusal and the lower bound of 10 ms on the wait are checked, not an exact number.
  RateLimitDecision decision = backwards.acquire_at(10, t0 - std::chrono::hours(24 * 365 * 100));
  EXPECT_FALSE(decision.granted);
  EXPECT_GE(decision.wait, milliseconds(10));
}

}  // namespace
}  // namespace yorv_sdk
