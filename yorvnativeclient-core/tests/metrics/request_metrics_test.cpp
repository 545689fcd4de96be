// Request metrics: size classes and metric names, the tags of each outcome,
// the order of the emits, the audit line, and a sink that discards.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/core_test_support.h"
#include "support/recording_sink.h"
#include "platform/log/test_capture.h"
#include "platform/text/time.h"
#include "yorvnativeclient_core/metrics/sink.h"
#include "yorvnativeclient_core/metrics/request_metrics.h"

namespace yorvnativeclient_core::metrics {
namespace {

using testing::run;
using testing::test_runtime;
using yorv_sdk::GenericError;
using yorv_sdk::YorvError;
using testing::Emitted;
using testing::RecordingSink;
using testing::TagList;

// What a latency timer for this request must carry, whatever the outcome. The outcome's own tags
// appear only on the counter of failures.
const TagList kHeadTags = {{"action", "head_object"}, {"bucket", "b1"}};

// Only the status and `ec` vary, as they are what the failure tags show. The message and the code
// are fixed and must not turn up in any tag.
YorvError server_error(std::int64_t status, std::string ec) {
  yorv_sdk::YorvServerError error;
  error.message = "slow down";
  error.code = "SlowDown";
  error.status_code = status;
  error.ec = std::move(ec);
  return YorvError(std::move(error));
}

TEST(SizeClass, UpperBoundsAreInclusive) {
  struct Case {
    std::int64_t size;
    const char* expected;
  };
  // Each bound appears with the value one above it: 8192 is still 8kb, 8193 is already 64kb. Zero
  // belongs to the smallest class, and the last class has no upper end, as the largest 64-bit
  // value shows.
  const Case cases[] = {
      {0, "8kb"},
      {8192, "8kb"},
      {8193, "64kb"},
      {65536, "64kb"},
      {65537, "256kb"},
      {262144, "256kb"},
      {262145, "1mb"},
      {1048576, "1mb"},
      {1048577, "4mb"},
      {4194304, "4mb"},
      {4194305, "16mb"},
      {16777216, "16mb"},
      {16777217, "64mb"},
      {67108864, "64mb"},
      {67108865, "beyond_64mb"},
      {std::numeric_limits<std::int64_t>::max(), "beyond_64mb"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(size_class(c.size), c.expected) << c.size;
    // The class is used unchanged as the end of the metric name, so renaming a class renames two
    // metrics. The flag picks write or read.
    EXPECT_EQ(size_latency_name(c.size, true), std::string("uniclient.write.latency.") + c.expected)
        << c.size;
    EXPECT_EQ(size_latency_name(c.size, false), std::string("uniclient.read.latency.") + c.expected)
        << c.size;
  }
}

TEST(ClientErrorKind, FollowsTheCause) {
  struct Case {
    std::optional<GenericError> cause;
    const char* expected;
  };
  // The kind depends on the cause alone. A cause of the default sort and no cause at all both give
  // basic, so the two cannot be told apart in the metrics.
  const Case cases[] = {
      {GenericError::url_parse("bad url"), "url_parse"},
      {GenericError::date_time_parse("bad date"), "date_time_parse"},
      {GenericError::http_request("reset"), "http_request"},
      {GenericError::io("broken pipe"), "io"},
      {GenericError::json("bad json"), "json"},
      {GenericError::default_error("other"), "basic"},
      {std::nullopt, "basic"},
  };
  for (const Case& c : cases) {
    yorv_sdk::YorvClientError error{.message = "failed", .cause = c.cause};
    EXPECT_EQ(client_error_kind(error), c.expected);
  }
}

TEST(RecordByYorvError, SuccessWritesTheAuditLineThenCountsThenTimes) {
  auto runtime = test_runtime(2);
  RecordingSink sink;
  // The audit line is logged at debug under the target audit, so the capture has to be opened down
  // to that level to see it.
  platform::log::LogCapture capture("audit=debug");
  ResponseInfo info{.request_id = "req-1",
                    .headers = {{"etag", "\"e1\""}, {"content-length", "5"}}};
  // Five seconds in the past, so that the latency has a known lower bound without the test having
  // to wait.
  const std::int64_t start = platform::unix_millis() - 5000;
  const std::optional<std::string_view> key = "dir/k.txt";
  run(*runtime, record_by_yorv_error(sink, "head_object", "b1", key, start, &info, nullptr));

  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, platform::log::Level::debug);
  EXPECT_EQ(records[0].target, "audit");
  // The headers were given with etag first but appear by name, and the quotes inside the etag
  // value are escaped. Names and values are both quoted.
  EXPECT_EQ(records[0].message,
            "head_object for bucket b1 with key dir/k.txt, request_id req-1, headers "
            "{\"content-length\": \"5\", \"etag\": \"\\\"e1\\\"\"}");

  const auto emitted = sink.emitted();
  // Pins the order as well as the names; the indexes used on `emitted` below depend on it.
  ASSERT_EQ(sink.names(), (std::vector<std::string>{"counter uniclient.req.succeed",
                                                    "timer uniclient.req.latency"}));
  EXPECT_EQ(emitted[0].value, 1);
  EXPECT_EQ(emitted[0].tags, kHeadTags);
  EXPECT_EQ(emitted[1].tags, kHeadTags);
  // Milliseconds since the start, not the start itself.
  EXPECT_GE(emitted[1].value, 5000);
  // An hour of slack for a slow machine, yet far below a Unix time in milliseconds, so emitting a
  // raw time instead of the difference fails.
  EXPECT_LT(emitted[1].value, 5000 + 3600 * 1000);
}

TEST(RecordByYorvError, AuditLineWithoutKeyAndWithHeadersThatCannotBreakTheLine) {
  auto runtime = test_runtime(2);
  RecordingSink sink;
  platform::log::LogCapture capture("audit=debug");
  // The first value tries to start a log line of its own. The second name ends in the first two
  // bytes of a three-byte UTF-8 sequence, and its value holds a valid two-byte letter followed by
  // a stray 0xFF. The valid letter must stay readable while the broken bytes become \x escapes.
  ResponseInfo info{.request_id = "req-2",
                    .headers = {{"x-forged", "v\n2025 ERROR common: x"},
                                {"x-name\xE2\x82", "caf\xC3\xA9\xFF"}}};
  // Without a key the "with key" part disappears entirely instead of showing an empty key. The
  // start of 0 is fine because no latency is checked here.
  run(*runtime, record_by_yorv_error(sink, "list_objects", "b2", std::nullopt, 0, &info, nullptr));
  ASSERT_EQ(capture.records().size(), 1u);
  // Bytes that are not UTF-8 are shown, so that the line stays UTF-8.
  EXPECT_EQ(capture.records()[0].message,
            "list_objects for bucket b2, request_id req-2, headers "
            "{\"x-forged\": \"v\\n2025 ERROR common: x\", "
            "\"x-name\\xe2\\x82\": \"caf\xC3\xA9\\xff\"}");
}

// The key and the server's request id are outside text as well: in the
// written line they read as the headers do, and cannot end it.
TEST(RecordByYorvError, AuditLineKeyAndRequestIdCannotBreakTheLine) {
  auto runtime = test_runtime(2);
  RecordingSink sink;
  platform::log::LogCapture capture("audit=debug");
  ResponseInfo info{.request_id = "r\nx", .headers = {{"x-forged", "v\n2"}}};
  const std::optional<std::string_view> key = "k\n2025 ERROR common: x";
  run(*runtime, record_by_yorv_error(sink, "head_object", "b1", key, 0, &info, nullptr));
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  // Looks at the formatted line, not at the bare message as the tests above do, because here the
  // finished output is what must stay on one line.
  const std::string& line = records[0].formatted;
  // The first line break must be the very last character: that proves in one check that the line
  // ends properly and contains no other break.
  EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  EXPECT_TRUE(line.ends_with("head_object for bucket b1 with key k\\n2025 ERROR common: x, "
                             "request_id r\\nx, headers {\"x-forged\": \"v\\n2\"}\n"))
      << line;
}

TEST(RecordByYorvError, FailuresWriteNoAuditLineAndTagTheirKind) {
  struct Case {
    const char* label;
    YorvError error;
    TagList expected_tags;
  };
  // A server error always brings status_code and `ec`, and an empty `ec` is sent as an empty value
  // instead of being left out. A client error has neither and names its kind instead, with basic
  // when there is no cause.
  const Case cases[] = {
      {"server error without ec",
       server_error(503, ""),
       {{"action", "head_object"},
        {"bucket", "b1"},
        {"status_code", "503"},
        {"ec", ""},
        {"error_type", "server"}}},
      {"server error with ec",
       server_error(404, "0017-00000001"),
       {{"action", "head_object"},
        {"bucket", "b1"},
        {"status_code", "404"},
        {"ec", "0017-00000001"},
        {"error_type", "server"}}},
      {"client error with a json cause",
       YorvError::client_error_with_cause("decode failed", GenericError::json("eof")),
       {{"action", "head_object"},
        {"bucket", "b1"},
        {"error_type", "client"},
        {"client_error_kind", "json"}}},
      {"client error without cause",
       YorvError::client_error("refused"),
       {{"action", "head_object"},
        {"bucket", "b1"},
        {"error_type", "client"},
        {"client_error_kind", "basic"}}},
  };
  auto runtime = test_runtime(2);
  for (const Case& c : cases) {
    RecordingSink sink;
    // Open for every target and level, so an empty capture means that a failure logs nothing at
    // all, not just no audit line.
    platform::log::LogCapture capture("trace");
    const std::optional<std::string_view> key = "k";
    // The two last arguments decide the outcome: a response with no error is a success, an error
    // with no response a failure. The calls in these tests set exactly one of them.
    run(*runtime, record_by_yorv_error(sink, "head_object", "b1", key, platform::unix_millis(),
                                       nullptr, &c.error));
    EXPECT_TRUE(capture.records().empty()) << c.label;
    const auto emitted = sink.emitted();
    ASSERT_EQ(sink.names(), (std::vector<std::string>{"counter uniclient.req.failed",
                                                      "timer uniclient.req.latency"}))
        << c.label;
    EXPECT_EQ(emitted[0].value, 1) << c.label;
    EXPECT_EQ(emitted[0].tags, c.expected_tags) << c.label;
    // The timer keeps the plain tags even for a failure, so latencies are not split by error.
    EXPECT_EQ(emitted[1].tags, kHeadTags) << c.label;
  }
}

TEST(RecordBySizeAndYorvError, TrafficOnlyForSuccessesThatMovedBytes) {
  const YorvError failure = server_error(500, "");
  struct Case {
    const char* label;
    std::int64_t size;
    bool is_write;
    bool succeeded;
    std::vector<std::string> expected;
  };
  // Traffic needs both a success and a size above 0. A latency by size is recorded for failures
  // too and for 0 bytes, which falls into 8kb. A negative size has no class, so only the outcome
  // is counted. The timer by size takes the place of uniclient.req.latency.
  const Case cases[] = {
      {"upload of 1000 bytes",
       1000,
       true,
       true,
       {"counter uniclient.req.succeed", "counter uniclient.req.traffic",
        "timer uniclient.write.latency.8kb"}},
      {"failed upload of 1000 bytes",
       1000,
       true,
       false,
       {"counter uniclient.req.failed", "timer uniclient.write.latency.8kb"}},
      {"upload of 0 bytes",
       0,
       true,
       true,
       {"counter uniclient.req.succeed", "timer uniclient.write.latency.8kb"}},
      {"read of 64 MiB and one byte",
       67108865,
       false,
       true,
       {"counter uniclient.req.succeed", "counter uniclient.req.traffic",
        "timer uniclient.read.latency.beyond_64mb"}},
      {"negative size", -1, true, true, {"counter uniclient.req.succeed"}},
  };
  auto runtime = test_runtime(2);
  ResponseInfo info{.request_id = "r"};
  for (const Case& c : cases) {
    RecordingSink sink;
    const std::optional<std::string_view> key = "k";
    run(*runtime, record_by_size_and_yorv_error(
                      sink, "put_object", "b1", key, platform::unix_millis(), c.size, c.is_write,
                      c.succeeded ? &info : nullptr, c.succeeded ? nullptr : &failure));
    // Compares the full list in order: outcome first, then traffic, then latency. A metric too
    // many fails just like a missing one.
    EXPECT_EQ(sink.names(), c.expected) << c.label;
    for (const Emitted& e : sink.emitted()) {
      if (e.name == "uniclient.req.traffic") {
        // The traffic counter grows by the number of bytes, while the outcome counters grow by one
        // per request.
        EXPECT_EQ(e.value, c.size) << c.label;
      }
      if (e.kind == "timer") {
        EXPECT_EQ(e.tags, (TagList{{"action", "put_object"}, {"bucket", "b1"}})) << c.label;
      }
    }
  }
}

TEST(RecordBySize, TrafficWhenAskedAndNothingForNegativeSizes) {
  struct Case {
    std::int64_t size;
    bool is_write;
    bool with_traffic;
    std::vector<std::string> expected;
  };
  // No outcome is counted by this function. Asking for traffic has no effect at 0 bytes, and a
  // negative size emits nothing whatsoever, not even the timer.
  const Case cases[] = {
      {100, false, true, {"counter uniclient.req.traffic", "timer uniclient.read.latency.8kb"}},
      {100, false, false, {"timer uniclient.read.latency.8kb"}},
      {0, true, true, {"timer uniclient.write.latency.8kb"}},
      {4194305, true, false, {"timer uniclient.write.latency.16mb"}},
      {-1, false, true, {}},
  };
  auto runtime = test_runtime(2);
  for (const Case& c : cases) {
    RecordingSink sink;
    // A fresh sink in each round keeps the emits of one case out of the next one's list.
    run(*runtime, common::record_by_size(sink, "get_object", "b1", platform::unix_millis(), c.size,
                                         c.is_write, c.with_traffic));
    EXPECT_EQ(sink.names(), c.expected) << c.size;
    for (const Emitted& e : sink.emitted()) {
      EXPECT_EQ(e.tags, (TagList{{"action", "get_object"}, {"bucket", "b1"}}));
    }
  }
}

TEST(DiscardingSink, GetsNoCallsWhileTheAuditLineStays) {
  auto runtime = test_runtime(2);
  // Says that it discards but would still record a call made to it. An empty list at the end
  // therefore shows that the functions ask the sink before emitting.
  RecordingSink sink(/*discards=*/true);
  platform::log::LogCapture capture("audit=debug");
  ResponseInfo info{.request_id = "r"};
  const YorvError failure = server_error(500, "");
  const std::optional<std::string_view> key = "k";
  run(*runtime, record_by_yorv_error(sink, "get_object", "b", key, 0, &info, nullptr));
  run(*runtime, record_by_yorv_error(sink, "get_object", "b", key, 0, nullptr, &failure));
  run(*runtime,
      record_by_size_and_yorv_error(sink, "put_object", "b", key, 0, 10, true, &info, nullptr));
  run(*runtime, common::record_by_size(sink, "get_object", "b", 0, 10, false, true));
  EXPECT_TRUE(sink.emitted().empty());
  // Four calls but two lines: the first and the third are successes with a response, the second is
  // a failure, and the last one never writes an audit line. The audit log must not depend on
  // whether metrics are wanted.
  EXPECT_EQ(capture.records().size(), 2u);
}

TEST(MockMClient, CompletesEveryEmitAndDiscards) {
  auto runtime = test_runtime(2);
  MockMClient sink;
  EXPECT_TRUE(sink.discards());
  // The coroutine reaches `sink` through the lambda object, so the lambda has to outlive it.
  // Keeping it in a named variable until run has returned the result ensures that.
  auto emit_all = [&]() -> asio::awaitable<int> {
    // Lives in the coroutine's frame and so stays valid across the awaits that use it.
    const Tag tags[] = {{"k", "v"}};
    co_await sink.emit_counter("c", 1, tags);
    co_await sink.emit_timer("t", 2, tags);
    co_await sink.emit_store("s", "3", {});
    // Reached only after all three awaits have completed; the value 3 merely proves that to the
    // check below.
    co_return 3;
  };
  EXPECT_EQ(run(*runtime, emit_all()), 3);
}

}  // namespace
}  // namespace yorvnativeclient_core::metrics
