// Reading objects against the emulator: the streamed body and its checks,
// ranges, conditions, the attempt loop's retries and log lines as the two
// read operations see them.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "object/test_support.h"
#include "platform/codec/crc.h"
#include "yorv_sdk/multipart/ops.h"
#include "yorv_sdk/object/get_ops.h"
#include "yorv_sdk/request/cancelled.h"

namespace yorv_sdk {
namespace {

using namespace object_ops_testing;
using std::chrono::milliseconds;

// Reads objects through get_object and head_object against the emulator and checks the answer's
// head, the streamed body, the requests sent and the loop's log lines. A successful get returns
// once the head has arrived; the body is pulled afterwards, so damage to it shows up as a stream
// error and not as a failed get. Body faults are therefore read through both read_all and
// read_all_ready, which must end alike. The fixture stores one patterned object and then clears
// the request log. Faults injected in a loop are cleared before the next round.
std::string get_pattern(std::size_t size) {
  std::string out(size, '\0');
  // The values run 3, 10, 17 and so on, and repeat after 251 bytes. As 251 is a prime and no
  // divisor of usual buffer sizes, a block that is lost, doubled or shifted by such a size changes
  // the text.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + 3) % 251);
  return out;
}

// Reads the output's body to its end: the bytes, or the stream's error.
platform::Result<std::string> read_all(GetObjectOutput& output) {
  // The lambda captures nothing and gets the output as an argument; the output outlives the
  // coroutine because run() returns only with the finished result.
  return run([](GetObjectOutput& out) -> asio::awaitable<platform::Result<std::string>> {
    std::string all;
    for (;;) {
      ChunkResult chunk = co_await out.next();
      // A chunk has three outcomes: an error, an empty value for the clean end, or bytes. The
      // error has to be tested first, since dereferencing a failed result is not allowed.
      if (!chunk) co_return std::unexpected(std::move(chunk.error()));
      if (!*chunk) co_return all;
      all.append((*chunk)->view());
    }
  }(output));
}

// The same through next_ready() alone, asked again until it answers: every
// chunk, the end and the error as a consumer takes what has arrived.
platform::Result<std::string> read_all_ready(GetObjectOutput& output) {
  std::string all;
  for (;;) {
    std::optional<ChunkResult> chunk;
    // The deadline is set anew for each chunk, so it limits a stall and not the length of the
    // whole read.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // An empty optional from next_ready() means that nothing has arrived yet. This differs from
    // the end of the body, which is an answer holding an empty value.
    while (!(chunk = output.body->next_ready()) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    // The stall has its own code, timed_out, so that it can't pass for the io error which the
    // damaged-body tests expect.
    if (!chunk) return platform::make_error(platform::Errc::timed_out, "the body stalled");
    // One level is peeled off at a time: chunk says whether there was an answer, *chunk whether it
    // is an error, and **chunk whether bytes or the end came.
    if (!*chunk) return std::unexpected(std::move(chunk->error()));
    if (!**chunk) return all;
    all.append((**chunk)->view());
  }
}

using BodyRead = platform::Result<std::string> (*)(GetObjectOutput&);
// The name goes into the trace, so a failure tells which way of reading broke.
const std::pair<std::string_view, BodyRead> kBodyReads[] = {{"next", read_all},
                                                            {"next_ready", read_all_ready}};

// "… cost: N ms" with any N.
void expect_get_line(const platform::log::CapturedRecord& record, platform::log::Level level,
                     const std::string& before_cost) {
  EXPECT_EQ(record.level, level) << record.message;
  // Puts a backslash before each regex metacharacter, so that the expected text matches literally:
  // "data.bin" becomes "data\.bin" and its dot no longer stands for any character.
  const std::string escaped =
      std::regex_replace(before_cost, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
  // regex_match covers the whole message, so nothing may come before the expected text or after
  // the cost.
  EXPECT_TRUE(std::regex_match(record.message, std::regex(escaped + R"(, cost: \d+ ms)")))
      << record.message;
}

class GetOpsTest : public ObjectOpsTest {
 protected:
  void SetUp() override {
    // The base fixture goes first, because the put below already uses emulator_.
    ObjectOpsTest::SetUp();
    ASSERT_TRUE(emulator_->put_object("flat", "data.bin", data_));
    // Drops the fixture's own put from the log, so that the tests can count requests from zero.
    ASSERT_TRUE(clear_log());
  }

  // 307217 bytes: the extra 17 keep the size off a round buffer boundary, so the last chunk is an
  // uneven one.
  const std::string data_ = get_pattern(300 * 1024 + 17);
};

TEST_F(GetOpsTest, WholeObjectIsStreamedAndVerified) {
  auto client = make_client();
  platform::log::LogCapture capture;
  GetObjectInput input("flat", "data.bin");
  Result<GetObjectOutput> output = run(get_object(*client, input));
  ASSERT_TRUE(output.has_value()) << output.error().to_string();
  EXPECT_EQ(output->head.request_info.status_code, 200);
  // Head fields are available before a single byte of the body has been read.
  EXPECT_EQ(output->head.content_length, static_cast<std::int64_t>(data_.size()));
  EXPECT_EQ(output->head.hash_crc64ecma, platform::crc64(0, data_));
  EXPECT_FALSE(output->head.etag.empty());
  EXPECT_TRUE(output->head.last_modified.has_value());
  // A whole-object answer carries no content range; the ranged reads further down do.
  EXPECT_EQ(output->content_range, "");

  platform::Result<std::string> body = read_all(*output);
  ASSERT_TRUE(body.has_value()) << body.error().message;
  // The comparison is wrapped in EXPECT_TRUE because EXPECT_EQ would print both texts of some 300
  // KB on a mismatch.
  EXPECT_TRUE(*body == data_);

  std::vector<LoggedRequest> requests = logged_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].operation, "GetObject");
  EXPECT_FALSE(requests[0].header("Range").has_value());
  auto lines = loop_lines(capture);
  // One line for the one attempt; reading the body afterwards adds none. The line must carry the
  // same request id that the caller finds in the output.
  ASSERT_EQ(lines.size(), 1u);
  expect_get_line(lines[0], platform::log::Level::info,
                  "do GetObject for bucket flat and key data.bin succeed, http status: 200, "
                  "request id: " +
                      output->head.request_info.request_id);
}

TEST_F(GetOpsTest, RangesReadTheirBytes) {
  struct Case {
    std::string_view name;
    std::function<void(GetObjectInput&)> set;
    // Both ends are inclusive, as in the Range header, so "bytes=10-19" stands for 10 bytes.
    std::size_t first;
    std::size_t last;
  };
  const std::size_t size = data_.size();
  // The suffix form counts from the end: of 307217 bytes, "bytes=-5" gives 307212 to 307216. In
  // the last case both forms are set, and the text decides: one byte is read and not the five of 5
  // to 9.
  const Case cases[] = {
      {"range text", [](GetObjectInput& in) { in.range = "bytes=10-19"; }, 10, 19},
      {"range numbers",
       [](GetObjectInput& in) {
         in.range_start = 100000;
         in.range_end = 200000;
       },
       100000, 200000},
      {"suffix", [](GetObjectInput& in) { in.range = "bytes=-5"; }, size - 5, size - 1},
      {"text wins",
       [](GetObjectInput& in) {
         in.range = "bytes=0-0";
         in.range_start = 5;
         in.range_end = 9;
       },
       0, 0},
  };
  auto client = make_client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GetObjectInput input("flat", "data.bin");
    c.set(input);
    Result<GetObjectOutput> output = run(get_object(*client, input));
    ASSERT_TRUE(output.has_value()) << output.error().to_string();
    EXPECT_EQ(output->head.request_info.status_code, 206);
    EXPECT_EQ(output->content_range, "bytes " + std::to_string(c.first) + "-" +
                                         std::to_string(c.last) + "/" + std::to_string(size));
    // The length is that of the range and not of the object: 100000 to 200000 gives 100001.
    EXPECT_EQ(output->head.content_length, static_cast<std::int64_t>(c.last - c.first + 1));
    platform::Result<std::string> body = read_all(*output);
    ASSERT_TRUE(body.has_value()) << body.error().message;
    EXPECT_TRUE(*body == data_.substr(c.first, c.last - c.first + 1));
  }
}

TEST_F(GetOpsTest, ConditionsDecideTheAnswer) {
  auto client = make_client();
  HeadObjectInput head_input("flat", "data.bin");
  // The conditions need the object's true ETag and time, so they are taken from a head request
  // rather than assumed.
  Result<HeadObjectOutput> head = run(head_object(*client, head_input));
  ASSERT_TRUE(head.has_value()) << head.error().to_string();
  const std::string etag = head->etag;
  const platform::SystemTime modified = *head->last_modified;

  struct Case {
    std::string_view name;
    std::function<void(GetObjectInput&)> set;
    int status;  // 200: the object is read
  };
  // Conditions come in pairs that hold and fail. A time equal to the object's own counts as not
  // modified, hence 304; an hour to either side decides the other time cases.
  const Case cases[] = {
      {"if-match holds", [&](GetObjectInput& in) { in.if_match = etag; }, 200},
      {"if-match fails", [](GetObjectInput& in) { in.if_match = "\"other\""; }, 412},
      {"if-none-match holds", [](GetObjectInput& in) { in.if_none_match = "\"other\""; }, 200},
      {"if-none-match fails", [&](GetObjectInput& in) { in.if_none_match = etag; }, 304},
      {"modified since earlier",
       [&](GetObjectInput& in) { in.if_modified_since = modified - std::chrono::hours(1); }, 200},
      {"not modified since", [&](GetObjectInput& in) { in.if_modified_since = modified; }, 304},
      {"unmodified since later",
       [&](GetObjectInput& in) { in.if_unmodified_since = modified + std::chrono::hours(1); }, 200},
      {"modified after",
       [&](GetObjectInput& in) { in.if_unmodified_since = modified - std::chrono::hours(1); }, 412},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GetObjectInput input("flat", "data.bin");
    c.set(input);
    Result<GetObjectOutput> output = run(get_object(*client, input));
    if (c.status == 200) {
      ASSERT_TRUE(output.has_value()) << output.error().to_string();
      EXPECT_EQ(output->head.request_info.status_code, 200);
      // Here the status is the point, so the output is dropped without reading its body.
      continue;
    }
    // 304 reaches the caller as a server error just like 412: there is no object to return, and
    // the status code tells the two apart.
    ASSERT_FALSE(output.has_value());
    const YorvServerError* server = output.error().server();
    ASSERT_NE(server, nullptr) << output.error().to_string();
    EXPECT_EQ(server->status_code, c.status);
    EXPECT_EQ(server->request_url, emulator_->bucket_endpoint("flat") + "/data.bin");
  }
  // None of these is retried.
  EXPECT_TRUE(runtime_->sleeps().empty());
}

TEST_F(GetOpsTest, BodyChecksEndTheStream) {
  const std::string crc_text = std::to_string(platform::crc64(0, data_));
  std::string altered = data_;
  // Repeats locally what the fault does to the body, so that the expected checksum can be
  // computed. Byte 1000 of the pattern is 7003 % 251 = 226, and flipping all its bits gives 29.
  altered[1000] = static_cast<char>(altered[1000] ^ 0xFF);
  const std::string altered_crc = std::to_string(platform::crc64(0, altered));

  struct Case {
    std::string_view name;
    std::string fault;
    std::function<void(GetObjectInput&)> set;
    // When set, this is the full text of the stream's error: first the CRC-64 the answer declared,
    // then the one computed over the bytes received.
    std::optional<std::string> error;  // nullopt: the body reads whole
    std::string expected_body;
  };
  // The check needs a whole-object answer that names a CRC-64. With the header dropped, even
  // altered bytes are handed out as they came; on a range, a header that is plainly wrong has no
  // effect.
  const Case cases[] = {
      {"altered body",
       R"({"operation": "GetObject", "body_corrupt_at": 1000})",
       {},
       "expect crc64 " + crc_text + ", actual crc64 " + altered_crc,
       ""},
      // A whole-object answer that names no CRC-64 is read unchecked.
      {"altered body, answer without crc64",
       R"({"operation": "GetObject", "body_corrupt_at": 1000,
           "drop_headers": ["x-yorv-hash-crc64ecma"]})",
       {},
       std::nullopt,
       altered},
      {"intact body, answer without crc64",
       R"({"operation": "GetObject", "drop_headers": ["x-yorv-hash-crc64ecma"]})",
       {},
       std::nullopt,
       data_},
      {"wrong crc64 on a ranged read is not checked",
       R"({"operation": "GetObject", "set_headers": {"x-yorv-hash-crc64ecma": "1"}})",
       [](GetObjectInput& in) { in.range = "bytes=0-99"; }, std::nullopt, data_.substr(0, 100)},
  };
  auto client = make_client();
  for (const auto& [way, read_body] : kBodyReads) {
    SCOPED_TRACE(way);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_TRUE(emulator_->inject(c.fault));
      GetObjectInput input("flat", "data.bin");
      // Cases with {} hold an empty std::function, and calling one would throw.
      if (c.set) c.set(input);
      Result<GetObjectOutput> output = run(get_object(*client, input));
      // The get succeeds even for the altered body: the checksum is known only once the last byte
      // has been read, so the mismatch can't surface here.
      ASSERT_TRUE(output.has_value()) << output.error().to_string();
      platform::Result<std::string> body = read_body(*output);
      if (c.error) {
        ASSERT_FALSE(body.has_value());
        EXPECT_EQ(body.error().code, platform::Errc::io);
        EXPECT_EQ(body.error().message, *c.error);
      } else {
        ASSERT_TRUE(body.has_value()) << body.error().message;
        EXPECT_TRUE(*body == c.expected_body);
      }
      // Leaves no fault behind that could hit the get of the next case.
      ASSERT_TRUE(emulator_->clear_faults());
    }
  }
}

// One part of an object uploaded in parts is a range of it: its answer
// names the whole object's CRC-64, which no part's bytes can match.
TEST_F(GetOpsTest, PartOfAMultipartObjectReadsWhole) {
  auto client = make_client();
  // The parts differ in length, 70000 and 1238 bytes, so returning the wrong one can't go
  // unnoticed although both start with the same pattern.
  const std::string parts[] = {get_pattern(70000), get_pattern(1234) + "tail"};
  CreateMultipartUploadInput create("flat", "parts.bin");
  Result<CreateMultipartUploadOutput> created = run(create_multipart_upload(*client, create));
  ASSERT_TRUE(created.has_value()) << created.error().to_string();
  CompleteMultipartUploadInput complete("flat", "parts.bin", created->upload_id);
  // Part numbers start at 1 and the array at 0, hence the number - 1 here and in the reads below.
  for (std::int64_t number = 1; number <= 2; ++number) {
    UploadPartFromBufferInput part("flat", "parts.bin", created->upload_id);
    part.part_number = number;
    part.set_content_with_bytes_list({platform::Bytes::copy_from(parts[number - 1])});
    Result<UploadPartOutput> uploaded = run(upload_part_from_buffer(*client, part));
    ASSERT_TRUE(uploaded.has_value()) << uploaded.error().to_string();
    // Completing needs the ETag of each uploaded part beside its number; the loop adds them in
    // ascending order.
    complete.parts.emplace_back(number, uploaded->etag);
  }
  Result<CompleteMultipartUploadOutput> completed =
      run(complete_multipart_upload(*client, complete));
  ASSERT_TRUE(completed.has_value()) << completed.error().to_string();

  for (const auto& [way, read_body] : kBodyReads) {
    SCOPED_TRACE(way);
    // The whole object is still checked.
    GetObjectInput whole("flat", "parts.bin");
    Result<GetObjectOutput> whole_output = run(get_object(*client, whole));
    ASSERT_TRUE(whole_output.has_value()) << whole_output.error().to_string();
    platform::Result<std::string> whole_body = read_body(*whole_output);
    ASSERT_TRUE(whole_body.has_value()) << whole_body.error().message;
    // The whole object is the two parts joined in the order of their numbers.
    EXPECT_TRUE(*whole_body == parts[0] + parts[1]);
    for (std::int64_t number = 1; number <= 2; ++number) {
      SCOPED_TRACE(number);
      GetObjectInput input("flat", "parts.bin");
      // The part is selected by number, with no range set by the caller.
      input.part_number = number;
      Result<GetObjectOutput> output = run(get_object(*client, input));
      ASSERT_TRUE(output.has_value()) << output.error().to_string();
      // The content range is what shows that the answer covers a piece of the object and that its
      // CRC-64 must not be held against the bytes.
      EXPECT_FALSE(output->content_range.empty());
      platform::Result<std::string> body = read_body(*output);
      ASSERT_TRUE(body.has_value()) << body.error().message;
      EXPECT_TRUE(*body == parts[number - 1]);
    }
  }
}

TEST_F(GetOpsTest, ConnectionClosedEarlyFailsTheStream) {
  auto client = make_client();
  for (const auto& [way, read_body] : kBodyReads) {
    SCOPED_TRACE(way);
    // The connection ends after 4096 of the 307217 promised bytes. The head is intact, so the get
    // itself still succeeds.
    ASSERT_TRUE(emulator_->inject(R"({"operation": "GetObject", "body_cut_after": 4096})"));
    GetObjectInput input("flat", "data.bin");
    Result<GetObjectOutput> output = run(get_object(*client, input));
    ASSERT_TRUE(output.has_value()) << output.error().to_string();
    // The transport notices the short body before the reader's own length
    // check can; either way the stream ends with an I/O error, never with a
    // clean end.
    platform::Result<std::string> body = read_body(*output);
    // A reader that took the closed connection for the end would return 4096 bytes as if they were
    // the object.
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error().code, platform::Errc::io);
    ASSERT_TRUE(emulator_->clear_faults());
  }
}

TEST_F(GetOpsTest, ServiceFailuresAreRetriedWithBackoff) {
  // The argument is the number of retries and not of attempts: 3 allows up to four requests.
  auto client = make_client(3);
  // Three failures use up the retries exactly, so the fourth and last attempt brings the object.
  ASSERT_TRUE(emulator_->inject(R"({"operation": "GetObject", "status": 503, "times": 3})"));
  GetObjectInput input("flat", "data.bin");
  Result<GetObjectOutput> output = run(get_object(*client, input));
  ASSERT_TRUE(output.has_value()) << output.error().to_string();
  platform::Result<std::string> body = read_all(*output);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(body->size(), data_.size());
  // The wait doubles with each retry, and there is none after the success.
  EXPECT_EQ(runtime_->sleeps(),
            (std::vector<milliseconds>{milliseconds(100), milliseconds(200), milliseconds(400)}));
  std::vector<LoggedRequest> requests = logged_requests();
  ASSERT_EQ(requests.size(), 4u);
  // The header counts retries: the fourth request is attempt 3 of at most 3.
  EXPECT_EQ(requests[3].header("x-sdk-retry-count"), "attempt=3; max=3");
}

TEST_F(GetOpsTest, LastFailureIsReturnedWithItsUrl) {
  auto client = make_client(3);
  // With times set to null the fault does not wear out, so all attempts fail and the caller gets
  // the error.
  ASSERT_TRUE(emulator_->inject(
      R"({"operation": "GetObject", "status": 503, "retry_after": 2, "times": null})"));
  GetObjectInput input("flat", "data.bin");
  Result<GetObjectOutput> output = run(get_object(*client, input));
  ASSERT_FALSE(output.has_value());
  const YorvServerError* server = output.error().server();
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->status_code, 503);
  EXPECT_EQ(server->request_url, emulator_->bucket_endpoint("flat") + "/data.bin");
  // The service's Retry-After of 2 s is longer than each back-off step.
  EXPECT_EQ(runtime_->sleeps(), (std::vector<milliseconds>{milliseconds(2000), milliseconds(2000),
                                                           milliseconds(2000)}));
  // One first attempt and three retries. There are three sleeps and not four, since nothing is
  // waited for after the last failure.
  EXPECT_EQ(logged_requests().size(), 4u);
}

TEST_F(GetOpsTest, FailureLinesByStatus) {
  struct Case {
    int status;
    platform::log::Level level;
    // Attempts made, and so lines written, with one retry allowed: 500 is retried and gives two
    // lines, 403 is final and gives one.
    std::size_t attempts;
  };
  // The level follows the status and not the outcome: with 500 even the last attempt, after which
  // the call fails, is logged at info, while 403 is a warning.
  const Case cases[] = {
      {500, platform::log::Level::info, 2},
      {403, platform::log::Level::warn, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    auto client = make_client(1);
    // The status is pasted in behind the raw string, which ends at "status": and leaves the
    // closing brace to be added.
    ASSERT_TRUE(emulator_->inject(R"({"operation": "GetObject", "times": null, "ec": "0001-9",
                                      "status": )" +
                                  std::to_string(c.status) + "}"));
    platform::log::LogCapture capture;
    GetObjectInput input("flat", "data.bin");
    Result<GetObjectOutput> output = run(get_object(*client, input));
    ASSERT_FALSE(output.has_value());
    const YorvServerError* server = output.error().server();
    ASSERT_NE(server, nullptr);
    auto lines = loop_lines(capture);
    ASSERT_EQ(lines.size(), c.attempts);
    for (const auto& line : lines) {
      EXPECT_EQ(line.level, c.level);
      // An answered failure is logged as "finished" with status, request id and ec. The id is not
      // known beforehand and is matched by its shape.
      EXPECT_TRUE(std::regex_match(
          line.message,
          std::regex("do GetObject for bucket flat and key data\\.bin finished, http status: " +
                     std::to_string(c.status) + ", request id: \\w+, ec: 0001-9, cost: \\d+ ms")))
          << line.message;
    }
    EXPECT_EQ(server->ec, "0001-9");
    // This fault never runs out, so without the clearing it would still be active for the next
    // status.
    ASSERT_TRUE(emulator_->clear_faults());
  }
}

TEST_F(GetOpsTest, RefusedInputsSendNothing) {
  auto client = make_client();
  platform::log::LogCapture capture;
  // Two refusals before the attempt loop starts, an empty key and a bucket name with a capital
  // letter. Neither writes a line.
  GetObjectInput no_key("flat", "");
  Result<GetObjectOutput> refused = run(get_object(*client, no_key));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "invalid object name");
  HeadObjectInput bad_bucket("Flat", "data.bin");
  Result<HeadObjectOutput> refused_head = run(head_object(*client, bad_bucket));
  ASSERT_FALSE(refused_head.has_value());
  EXPECT_EQ(refused_head.error().message(), "invalid bucket name, the character set is illegal");
  EXPECT_TRUE(loop_lines(capture).empty());

  // A translation error is one failed attempt: logged, not retried.
  GetObjectInput bad_range("flat", "data.bin");
  // The "bytes=" prefix is missing, which is noticed only when the input is translated to a
  // request.
  bad_range.range = "0-99";
  Result<GetObjectOutput> translated = run(get_object(*client, bad_range));
  ASSERT_FALSE(translated.has_value());
  EXPECT_EQ(translated.error().message(), "invalid range format");
  // No request was built, so the error has no URL to name.
  EXPECT_EQ(translated.error().request_url(), "");
  // The same capture has been running since the start of the test, so the single line also proves
  // that the two earlier refusals logged nothing.
  auto lines = loop_lines(capture);
  ASSERT_EQ(lines.size(), 1u);
  expect_get_line(lines[0], platform::log::Level::warn,
                  "do GetObject for bucket flat and key data.bin failed");
  EXPECT_TRUE(logged_requests().empty());
  EXPECT_TRUE(runtime_->sleeps().empty());
}

TEST_F(GetOpsTest, HeadReadsMetadataOnly) {
  auto client = make_client();
  // Stored through the admin interface because this put can also set the content type that the
  // head has to report.
  ASSERT_TRUE(emulator_->admin("PUT", "objects/flat/dir/meta.txt", "hello", "text/plain").status ==
              200);
  ASSERT_TRUE(clear_log());
  HeadObjectInput input("flat", "dir/meta.txt");
  Result<HeadObjectOutput> output = run(head_object(*client, input));
  ASSERT_TRUE(output.has_value()) << output.error().to_string();
  // The length describes the stored "hello", although a HEAD answer has no body.
  EXPECT_EQ(output->content_length, 5);
  EXPECT_EQ(output->content_type, "text/plain");
  EXPECT_EQ(output->hash_crc64ecma, platform::crc64(0, "hello"));
  EXPECT_EQ(output->storage_class, StorageClassType::Standard);
  std::vector<LoggedRequest> requests = logged_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "HEAD");
}

TEST_F(GetOpsTest, HeadOfMissingObjectFailsAtOnce) {
  auto client = make_client();
  platform::log::LogCapture capture;
  HeadObjectInput input("flat", "missing");
  Result<HeadObjectOutput> output = run(head_object(*client, input));
  ASSERT_FALSE(output.has_value());
  const YorvServerError* server = output.error().server();
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->status_code, 404);
  // A HEAD answer can't carry an error document, so the message is made from the status code.
  EXPECT_EQ(server->message, "unexpected status code: 404");
  EXPECT_EQ(server->request_url, emulator_->bucket_endpoint("flat") + "/missing");
  EXPECT_TRUE(runtime_->sleeps().empty());
  auto lines = loop_lines(capture);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, platform::log::Level::warn);
}

// The attempt loop turns its caller's cancellation into an error value
// itself: a get abandoned while its answer is awaited ends with the
// cancelled error, no exception.
TEST_F(GetOpsTest, AnAbandonedGetEndsWithTheCancelledError) {
  auto client = make_client();
  // Holds the answer back, so that the get is still waiting for the head when it is aborted.
  ASSERT_TRUE(emulator_->inject(R"({"operation": "GetObject", "head_delay": 60})"));
  GetObjectInput input("flat", "data.bin");
  // spawn() starts the get and returns at once, unlike run(), which leaves this thread free to
  // abort it. The client and the input stay in scope until the join below.
  auto get = test_runtime()->spawn(get_object(*client, input));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Aborting before the request is out would test a different moment. The log shows when the
  // emulator has it, and from then on the get waits for the answer.
  while (yorv_test::logged_requests(*emulator_, "GetObject").empty()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the get never reached the emulator";
    std::this_thread::sleep_for(milliseconds(5));
  }
  get.abort();
  // Two results are nested here. The outer one says that the task ended normally despite the
  // abort; the inner one is the get's own and holds the cancelled error.
  auto abandoned = get.join_blocking();
  ASSERT_TRUE(abandoned.has_value()) << abandoned.error().message;
  ASSERT_FALSE(abandoned->has_value());
  EXPECT_EQ(abandoned->error(), cancelled_error());
}

}  // namespace
}  // namespace yorv_sdk
