// Progress records as the body readers deliver them: their content, their
// order, and what a slow, closed or replaced listener does to the body.
#include "yorv_sdk/body/transfer_status.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <memory>
#include <string>
#include <vector>

#include "body/test_support.h"
#include "platform/runtime/async.h"
#include "platform/sync/channel.h"
#include "yorv_sdk/body/reader.h"

namespace yorv_sdk {
namespace {

using namespace yorv_sdk::body_testing;

const char* kind_name(DataTransferKind kind) {
  switch (kind) {
    case DataTransferKind::Started:
      return "started";
    case DataTransferKind::Transferred:
      return "transferred";
    case DataTransferKind::Succeeded:
      return "succeeded";
    case DataTransferKind::Failed:
      return "failed";
  }
  return "?";
}

// Reads the body in one task while this one takes a record from the
// listener only after the reader has had every chance to run on (both run
// on one strand, so "every chance" is a number of turns, not a time). The
// events say in which order chunks came out and records were taken.
struct Interleaving {
  std::vector<std::string> events;
  std::vector<DataTransferStatus> records;
};

asio::awaitable<Interleaving> drain_with_slow_listener(
    platform::http::BodySource& reader, platform::Receiver<DataTransferStatus>& receiver) {
  Interleaving out;
  bool done = false;
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(
      executor,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          ChunkResult item = co_await reader.next();
          if (!item) {
            out.events.push_back("error: " + item.error().message);
            break;
          }
          if (!*item) {
            out.events.push_back("end");
            break;
          }
          out.events.push_back("chunk " + std::string((*item)->view()));
        }
        done = true;
      },
      asio::detached);
  constexpr int kTurns = 64;
  for (int round = 0; round < 1000 && !done; ++round) {
    for (int turn = 0; turn < kTurns; ++turn) co_await platform::yield_now();
    if (auto record = receiver.try_receive()) {
      out.events.push_back(std::string("took ") + kind_name(record->kind));
      out.records.push_back(std::move(*record));
    }
  }
  // A reader stuck on a full channel is released before its task's state
  // goes away.
  receiver.close();
  while (!done) co_await platform::yield_now();
  while (auto record = receiver.try_receive()) {
    out.events.push_back(std::string("took ") + kind_name(record->kind));
    out.records.push_back(std::move(*record));
  }
  co_return out;
}

TEST(DataTransferStatusTest, NewRecordCarriesKindAndRetryOnly) {
  const DataTransferStatus status(DataTransferKind::Transferred, 3);
  EXPECT_EQ(status.kind, DataTransferKind::Transferred);
  EXPECT_EQ(status.retry_count, 3);
  EXPECT_EQ(status.operation, "");
  EXPECT_EQ(status.bucket, "");
  EXPECT_EQ(status.key, "");
  EXPECT_EQ(status.consumed_bytes, -1);
  EXPECT_EQ(status.total_bytes, -1);
  EXPECT_EQ(status.step_bytes, -1);
}

TEST(DataTransferStatusTest, SlowListenerHoldsEachChunkBackUntilItsRecordIsIn) {
  // Capacity 1 and a listener that takes one record per round: every
  // record after the first waits for room, and the chunk it reports waits
  // with it.
  struct Case {
    std::string_view name;
    bool multifunctional;
  };
  for (const Case& c : {Case{"counting reader", false}, Case{"upload wrapper", true}}) {
    SCOPED_TRACE(c.name);
    auto source = std::make_shared<ScriptedSource>(std::vector<ScriptedSource::Item>{"ab", "cd"});
    std::shared_ptr<InternalReader> reader;
    if (c.multifunctional) {
      reader = std::make_shared<MultifunctionalReader>(source, nullptr, -1, upload_request());
    } else {
      reader = std::make_shared<InternalReader>(source);
    }
    auto [sender, receiver] = platform::make_channel<DataTransferStatus>(1);
    reader->set_async_data_transfer_listener(std::move(sender));
    Interleaving out = run(drain_with_slow_listener(*reader, receiver));
    EXPECT_EQ(out.events,
              (std::vector<std::string>{"took started", "chunk ab", "took transferred", "chunk cd",
                                        "took transferred", "end", "took succeeded"}));
  }
}

TEST(DataTransferStatusTest, SucceededWaitingBehindTheLastChunkComesAtTheSourcesEnd) {
  // Sized 4: with a fast listener the reader finishes on "cd" and never
  // asks the source again. When the record of "cd" had to wait, the
  // succeeded record comes at the source's end instead, one more poll.
  for (bool slow : {false, true}) {
    SCOPED_TRACE(slow ? "slow listener" : "fast listener");
    auto source = std::make_shared<ScriptedSource>(std::vector<ScriptedSource::Item>{"ab", "cd"});
    InternalReader reader(source, 4);
    auto [sender, receiver] =
        platform::make_channel<DataTransferStatus>(slow ? 1 : platform::kUnboundedChannel);
    reader.set_async_data_transfer_listener(std::move(sender));
    Interleaving out = run(drain_with_slow_listener(reader, receiver));
    EXPECT_EQ(kinds(out.records), (std::vector<DataTransferKind>{
                                      DataTransferKind::Started, DataTransferKind::Transferred,
                                      DataTransferKind::Transferred, DataTransferKind::Succeeded}));
    EXPECT_EQ(out.records.back().consumed_bytes, 4);
    EXPECT_EQ(source->polls(), slow ? 3 : 2);
  }
}

TEST(DataTransferStatusTest, RecordsCountTheBytesHandedOut) {
  // Unknown length: every record says -1 for the total, and the succeeded
  // record comes at the end of the body.
  MultifunctionalReader reader(
      std::make_shared<ScriptedSource>(std::vector<ScriptedSource::Item>{"abc", "", "defg"}),
      nullptr, -1, upload_request());
  auto [sender, receiver] = platform::make_channel<DataTransferStatus>(platform::kUnboundedChannel);
  reader.set_async_data_transfer_listener(std::move(sender));
  EXPECT_EQ(drain(reader).joined(), "abcdefg");
  struct Expected {
    DataTransferKind kind;
    std::int64_t consumed, step;
  };
  const std::vector<Expected> expected = {
      {DataTransferKind::Started, 0, -1},
      {DataTransferKind::Transferred, 3, 3},
      {DataTransferKind::Transferred, 7, 4},
      {DataTransferKind::Succeeded, 7, -1},
  };
  std::vector<DataTransferStatus> records = received(receiver);
  ASSERT_EQ(records.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(records[i].kind, expected[i].kind);
    EXPECT_EQ(records[i].consumed_bytes, expected[i].consumed);
    EXPECT_EQ(records[i].step_bytes, expected[i].step);
    EXPECT_EQ(records[i].total_bytes, -1);
    EXPECT_EQ(records[i].operation, "PutObjectFromBuffer");
    EXPECT_EQ(records[i].retry_count, 2);
  }
}

TEST(DataTransferStatusTest, EveryErrorAnsweredIsReportedAsFailed) {
  // An error does not finish a reader: asked again, it asks its source
  // again, and a second error gets a second failed record.
  const platform::Error reset{platform::Errc::http, "connection reset", 0};
  auto source =
      std::make_shared<ScriptedSource>(std::vector<ScriptedSource::Item>{"ab", reset, "cd", reset});
  InternalReader reader(source);
  auto [sender, receiver] = platform::make_channel<DataTransferStatus>(platform::kUnboundedChannel);
  reader.set_async_data_transfer_listener(std::move(sender));
  std::vector<std::string> answers = run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    for (int i = 0; i < 5; ++i) {
      ChunkResult item = co_await reader.next();
      if (!item) {
        seen.push_back("error: " + item.error().message);
      } else if (!*item) {
        seen.push_back("end");
      } else {
        seen.push_back(std::string((*item)->view()));
      }
    }
    co_return seen;
  }());
  EXPECT_EQ(answers, (std::vector<std::string>{"ab", "error: connection reset", "cd",
                                               "error: connection reset", "end"}));
  EXPECT_EQ(kinds(received(receiver)),
            (std::vector<DataTransferKind>{DataTransferKind::Started, DataTransferKind::Transferred,
                                           DataTransferKind::Failed, DataTransferKind::Transferred,
                                           DataTransferKind::Failed, DataTransferKind::Succeeded}));
}

TEST(DataTransferStatusTest, ListenersThatGoAwayNeverStopTheBody) {
  MultiBytes content;
  for (const char* piece : {"ab", "cd", "ef"}) content.push(bytes_of(piece));

  // Receiver gone before the body starts: the records are lost.
  {
    auto [sender, receiver] = platform::make_channel<DataTransferStatus>(1);
    { auto gone = std::move(receiver); }
    SizedReader built = build_multi_buffer_reader(content);
    built.reader->set_async_data_transfer_listener(std::move(sender));
    Drained out = drain(*built.reader);
    EXPECT_EQ(out.joined(), "abcdef");
    EXPECT_FALSE(out.error.has_value());
  }

  // Channel closed while the reader waits for room: it goes on at once.
  auto [sender, receiver] = platform::make_channel<DataTransferStatus>(1);
  SizedReader built = build_multi_buffer_reader(content);
  built.reader->set_async_data_transfer_listener(std::move(sender));
  struct Observed {
    bool done_before_close = false;
    Drained out;
  };
  Observed observed = run([&]() -> asio::awaitable<Observed> {
    Observed result;
    bool done = false;
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&]() -> asio::awaitable<void> {
          result.out = co_await drain_async(*built.reader);
          done = true;
        },
        asio::detached);
    for (int turn = 0; turn < 256; ++turn) co_await platform::yield_now();
    result.done_before_close = done;
    receiver.close();
    while (!done) co_await platform::yield_now();
    co_return result;
  }());
  EXPECT_FALSE(observed.done_before_close);
  EXPECT_EQ(observed.out.joined(), "abcdef");
  EXPECT_FALSE(observed.out.error.has_value());
}

TEST(DataTransferStatusTest, ReplacingAListenerReleasesTheFirst) {
  auto [first_sender, first_receiver] =
      platform::make_channel<DataTransferStatus>(platform::kUnboundedChannel);
  auto [second_sender, second_receiver] =
      platform::make_channel<DataTransferStatus>(platform::kUnboundedChannel);
  MultifunctionalReader reader(std::make_shared<StreamVec>(bytes_of("xyz")), nullptr, 3,
                               upload_request());
  reader.set_async_data_transfer_listener(std::move(first_sender));
  reader.set_async_data_transfer_listener(std::move(second_sender));
  // The reader held the first channel's last sending end.
  EXPECT_TRUE(first_receiver.is_closed());
  EXPECT_EQ(drain(reader).joined(), "xyz");
  EXPECT_EQ(first_receiver.size(), 0u);
  EXPECT_EQ(kinds(received(second_receiver)),
            (std::vector<DataTransferKind>{DataTransferKind::Started, DataTransferKind::Transferred,
                                           DataTransferKind::Succeeded}));
}

}  // namespace
}  // namespace yorv_sdk
