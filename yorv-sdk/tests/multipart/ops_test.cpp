// Multipart operations against the emulator: whole uploads from buffers,
// a file, a stream and part copies, their CRC-64, the retry classes of
// each operation, and listing and aborting open uploads.
#include "yorv_sdk/multipart/ops.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "multipart/emulator_support.h"
#include "platform/codec/crc.h"
#include "platform/codec/digest.h"
#include "platform/codec/encoding.h"
#include "platform/log/test_capture.h"
#include "platform/sync/channel.h"
#include "yorv_sdk/body/rate_limiter.h"
#include "yorv_sdk/body/transfer_status.h"
#include "yorv_sdk/request/shared_services.h"

namespace yorv_sdk {
namespace {

using platform::Bytes;
using std::chrono::milliseconds;
using testing::LoggedRequest;
using testing::run;

// Runs each multipart operation against the emulator and compares three things: the result the
// caller gets, the requests the emulator logged, and the waits the runtime recorded between
// attempts. A test opens an upload with create, sends parts under the returned id, and completes,
// lists or aborts it. Faults injected into the emulator show which failures are sent again.
// Expected bytes come from two pattern helpers, so a CRC-64 taken locally can be held against the
// one the service reports. The request log and the list of waits grow during a test, so counts are
// taken after clearing the log or as a difference from an earlier size.
constexpr std::size_t kSourceSize = 1 << 20;  // src-bkt/source.bin, byte i == i % 251

// With from set, the result equals that range of source.bin, so a copied range can be rebuilt
// without reading the source: part_pattern(10, 10) gives bytes 10 to 19. As 251 shares no factor
// with a power of two, blocks of such a size differ from their neighbours, and a shifted or
// swapped block changes the content.
std::string part_pattern(std::size_t size, std::size_t from = 0) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((from + i) % 251);
  return out;
}

// Repeats 26 consecutive byte values from first on. From 'a' or 'A' these are the alphabet; from
// 'k' or 'q' they run past 'z' into bytes that are not letters, up to 132 for 'k', so the data is
// not plain text.
std::string letters(std::size_t size, char first) {
  std::string out(size, first);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(first + i % 26);
  return out;
}

// A local file removed with the test.
class PartSourceFile {
 public:
  explicit PartSourceFile(const std::string& content) {
    // The process id keeps test processes running side by side apart, and the counter keeps apart
    // several files made by one process.
    path_ = std::filesystem::temp_directory_path() /
            ("multipart_ops_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
    // The stream is a temporary, so the file is flushed and closed at the end of this statement
    // and is complete when the constructor returns. Binary mode keeps the byte count equal to
    // content.size(), on which the offset tests rely.
    std::ofstream(path_, std::ios::binary) << content;
  }
  ~PartSourceFile() { std::filesystem::remove(path_); }
  std::string path() const { return path_.string(); }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

// Adds shorthands for the steps most tests begin with. The emulator_ and runtime_ members used in
// the tests come from the base fixture.
class MultipartOpsTest : public testing::EmulatorOpsTest {
 protected:
  // Opens an upload and returns its id, or an empty string after a recorded failure. It uses
  // EXPECT and an explicit return because the ASSERT macros return without a value and do not
  // compile in a function that returns a string. The test therefore goes on after a failure unless
  // it checks the id itself.
  std::string create(const YorvClientImpl& client, const std::string& key,
                     const std::string& bucket = "src-bkt") {
    auto created = run(create_multipart_upload(client, CreateMultipartUploadInput(bucket, key)));
    EXPECT_TRUE(created.has_value()) << created.error().to_string();
    if (!created) return {};
    EXPECT_EQ(created->bucket, bucket);
    EXPECT_EQ(created->key, key);
    EXPECT_FALSE(created->upload_id.empty());
    return created->upload_id;
  }

  // Sends one part to src-bkt with each string as a buffer of its own, so the caller decides where
  // the body is split. The strings are taken by value and moved into the byte buffers. The result
  // is handed back unchecked, so that a test can also expect a failure.
  Result<UploadPartOutput> put_buffers(const YorvClientImpl& client, const std::string& key,
                                       const std::string& upload_id, std::int64_t number,
                                       std::vector<std::string> buffers) {
    UploadPartFromBufferInput input("src-bkt", key, upload_id);
    input.part_number = number;
    std::vector<Bytes> bytes;
    for (std::string& buffer : buffers) bytes.push_back(Bytes::from_string(std::move(buffer)));
    input.set_content_with_bytes_list(std::move(bytes));
    return run(upload_part_from_buffer(client, input));
  }

  // Each attempt that reached the emulator counts, refused ones and retries included. An input
  // refused by the client leaves no entry.
  std::vector<LoggedRequest> sent(std::string_view operation) const {
    return logged_requests(operation);
  }
};

TEST_F(MultipartOpsTest, PartsFromBuffersFileStreamAndCopyMakeTheObject) {
  auto client = make_client();
  ASSERT_TRUE(client);
  const std::string key = "dir/assembled.bin";
  const std::string upload_id = create(*client, key);
  ASSERT_FALSE(upload_id.empty());

  // Part 1: two buffers, together past the 100-continue threshold.
  const std::string part1 = letters(200 * 1024, 'a') + letters(150 * 1024 + 7, 'A');
  // The pieces are 204800 and 153607 bytes long. The CRC-64 below is taken over both as one run,
  // so the split must not show in the result.
  auto first = put_buffers(*client, key, upload_id, 1,
                           {part1.substr(0, 200 * 1024), part1.substr(200 * 1024)});
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_EQ(first->part_number, 1);
  EXPECT_EQ(first->hash_crc64ecma, platform::crc64(0, part1));

  // Part 2: a range in the middle of a local file.
  const std::string file_content = letters(300 * 1024, 'k');
  PartSourceFile file(file_content);
  UploadPartFromFileInput from_file("src-bkt", key, upload_id);
  from_file.part_number = 2;
  from_file.file_path = file.path();
  // The range covers bytes 1000 to 205799 of a file of 307200, so there are bytes on both sides
  // that must stay out of the part.
  from_file.offset = 1000;
  from_file.part_size = 200 * 1024;
  const std::string part2 = file_content.substr(1000, 200 * 1024);
  auto second = run(upload_part_from_file(*client, from_file));
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  EXPECT_EQ(second->hash_crc64ecma, platform::crc64(0, part2));

  // Part 3: a range of an existing object, copied by the service.
  UploadPartCopyInput copy("src-bkt", key, "src-bkt", "source.bin", upload_id);
  copy.part_number = 3;
  copy.copy_source_range_start = 4096;
  // The end is inclusive, hence the -1: 4096 to 106495 is exactly 102400 bytes. The expected part
  // starts with 4096 % 251 = 80, the pattern's byte at that offset.
  copy.copy_source_range_end = 4096 + 100 * 1024 - 1;
  const std::string part3 = part_pattern(100 * 1024, 4096);
  auto third = run(upload_part_copy(*client, copy));
  ASSERT_TRUE(third.has_value()) << third.error().to_string();
  EXPECT_EQ(third->part_number, 3);
  EXPECT_FALSE(third->etag.empty());
  EXPECT_TRUE(third->last_modified.has_value());

  // Part 4: a stream of a known length (the last part may be short).
  const std::string part4 = letters(1234, 'q');
  UploadPartInput stream = UploadPartInput::new_with_part_number("src-bkt", key, upload_id, 4);
  stream.set_content(std::make_shared<MultiBytes>(Bytes::copy_from(part4)));
  // The length is given apart from the content and must match it: a longer one would make the send
  // fail for want of bytes.
  stream.content_length = static_cast<std::int64_t>(part4.size());
  auto fourth = run(upload_part(*client, stream));
  ASSERT_TRUE(fourth.has_value()) << fourth.error().to_string();

  // The parts go out sorted, whatever the order given.
  CompleteMultipartUploadInput complete("src-bkt", key, upload_id);
  // Each number must go with the etag from its own upload's answer, as the service refuses a part
  // whose etag does not match.
  complete.parts = {{4, fourth->etag}, {2, second->etag}, {3, third->etag}, {1, first->etag}};
  auto completed = run(complete_multipart_upload(*client, complete));
  ASSERT_TRUE(completed.has_value()) << completed.error().to_string();

  const std::string expected = part1 + part2 + part3 + part4;
  EXPECT_EQ(completed->hash_crc64ecma, platform::crc64(0, expected));
  // The parts' CRC-64 values combine to the object's.
  std::uint64_t combined =
      combine_crc64(first->hash_crc64ecma, second->hash_crc64ecma, part2.size());
  // Combining goes from left to right and needs the length of the right-hand piece each time,
  // because the left value has to be moved past that many bytes. Part 3 was copied by the service,
  // so its value is computed here from the pattern.
  combined = combine_crc64(combined, platform::crc64(0, part3), part3.size());
  combined = combine_crc64(combined, fourth->hash_crc64ecma, part4.size());
  EXPECT_EQ(combined, completed->hash_crc64ecma);
  EXPECT_EQ(completed->bucket, "src-bkt");
  EXPECT_EQ(completed->key, key);
  // The number after the dash is the count of parts, and the quotes belong to the etag.
  EXPECT_TRUE(completed->etag.ends_with("-4\"")) << completed->etag;
  ASSERT_TRUE(completed->completed_parts.has_value());
  ASSERT_EQ(completed->completed_parts->size(), 4u);
  // Index 1 is part 2 although the list given began with part 4, so the answer is in part order
  // too.
  EXPECT_EQ((*completed->completed_parts)[1].size, static_cast<std::int64_t>(part2.size()));

  auto stored = emulator_->get_object("src-bkt", key);
  ASSERT_TRUE(stored.has_value());
  // Compared inside EXPECT_TRUE so that a mismatch prints the size and not two binary strings of
  // 666841 bytes.
  EXPECT_TRUE(*stored == expected) << "stored " << stored->size() << " bytes";

  auto completions = sent("CompleteMultipartUpload");
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_EQ(completions[0].query,
            (std::vector<std::pair<std::string, std::string>>{{"uploadId", upload_id}}));
}

TEST_F(MultipartOpsTest, CompleteAllTakesEveryUploadedPart) {
  auto client = make_client();
  ASSERT_TRUE(client);
  const std::string upload_id = create(*client, "all.bin");
  ASSERT_TRUE(put_buffers(*client, "all.bin", upload_id, 2, {"second"}).has_value());
  ASSERT_TRUE(put_buffers(*client, "all.bin", upload_id, 1, {"first-"}).has_value());
  CompleteMultipartUploadInput complete("src-bkt", "all.bin", upload_id);
  // No part list is given here. Without this flag an empty list is refused; with it the request
  // has a header and an empty body, and the service joins what it holds by part number, although
  // part 2 was sent first.
  complete.complete_all = true;
  auto completed = run(complete_multipart_upload(*client, complete));
  ASSERT_TRUE(completed.has_value()) << completed.error().to_string();
  EXPECT_EQ(completed->hash_crc64ecma, platform::crc64(0, "first-second"));
  EXPECT_EQ(emulator_->get_object("src-bkt", "all.bin"), "first-second");
  auto request = sent("CompleteMultipartUpload");
  ASSERT_EQ(request.size(), 1u);
  EXPECT_EQ(request[0].header("x-yorv-complete-all"), "yes");
  EXPECT_EQ(request[0].header("Content-Length"), "0");
}

TEST_F(MultipartOpsTest, CompletionWithCallbackReturnsItsAnswer) {
  auto client = make_client();
  ASSERT_TRUE(client);
  const std::string upload_id = create(*client, "cb.bin");
  auto part = put_buffers(*client, "cb.bin", upload_id, 1, {"data"});
  ASSERT_TRUE(part.has_value());
  CompleteMultipartUploadInput complete("src-bkt", "cb.bin", upload_id);
  complete.parts = {{1, part->etag}};
  complete.callback = "eyJ1cmwiOiJodHRwOi8vY2IifQ==";
  auto completed = run(complete_multipart_upload(*client, complete));
  ASSERT_TRUE(completed.has_value()) << completed.error().to_string();
  // The callback goes out as given, and the emulator's answer repeats it, so finding it in
  // callback_result shows both that it was sent and that the answer's text was kept.
  EXPECT_NE(completed->callback_result.find(R"("Callback":"eyJ1cmwiOiJodHRwOi8vY2IifQ==")"),
            std::string::npos)
      << completed->callback_result;
  EXPECT_EQ(completed->bucket, "src-bkt");
  EXPECT_EQ(completed->key, "cb.bin");
  EXPECT_FALSE(completed->etag.empty());
  EXPECT_FALSE(completed->location.empty());
  // The answer to a completion with a callback brings no part list, while bucket, key, etag and
  // location are still filled in.
  EXPECT_FALSE(completed->completed_parts.has_value());
}

TEST_F(MultipartOpsTest, CompletionRefusalsAndRetryClass) {
  auto client = make_client();
  ASSERT_TRUE(client);
  const std::string upload_id = create(*client, "refused.bin");
  auto part = put_buffers(*client, "refused.bin", upload_id, 1, {"data"});
  ASSERT_TRUE(part.has_value());

  CompleteMultipartUploadInput wrong("src-bkt", "refused.bin", upload_id);
  // The service refuses the etag and leaves the upload open, so the same upload id can be used for
  // the cases further down.
  wrong.parts = {{1, "\"not-the-etag\""}};
  auto refused = run(complete_multipart_upload(*client, wrong));
  ASSERT_FALSE(refused.has_value());
  ASSERT_TRUE(refused.error().is_server_error());
  EXPECT_EQ(refused.error().server()->code, "InvalidPart");

  // An empty part list fails its first attempt, logged and not retried.
  platform::log::LogCapture capture;
  // The upload id is empty as well, yet the error is about the parts: they are checked before the
  // id.
  CompleteMultipartUploadInput empty("src-bkt", "refused.bin", "");
  auto nothing = run(complete_multipart_upload(*client, empty));
  ASSERT_FALSE(nothing.has_value());
  EXPECT_EQ(nothing.error().message(), "empty parts for complete multipart upload");
  int failed_lines = 0;
  // Other parts of the client may log too, so only warnings to the common target with this
  // operation, bucket and key are counted. One such line stands for one failed attempt.
  for (const auto& record : capture.records()) {
    if (record.target == get_common_log_target() && record.level == platform::log::Level::warn &&
        record.message.starts_with(
            "do CompleteMultipartUpload for bucket src-bkt and key refused.bin failed, cost: ")) {
      ++failed_lines;
    }
  }
  EXPECT_EQ(failed_lines, 1);

  struct Case {
    std::string fault;
    int attempts;
  };
  // With "times" null the fault does not wear off, so the number of attempts shows the client's
  // own limit: 4 is the first try plus three retries. The broken body stays last, because the
  // upload may be used up by it and a later case could not rely on it being open.
  const Case cases[] = {
      {R"({"operation": "CompleteMultipartUpload", "status": 408, "times": null})", 1},
      // Only 429 and 503 say that nothing was done; a 500 may come after it.
      {R"({"operation": "CompleteMultipartUpload", "status": 500, "times": null})", 1},
      {R"({"operation": "CompleteMultipartUpload", "status": 503, "times": null})", 4},
      // The answer's body breaks off: not sent again, the upload may be complete.
      {R"({"operation": "CompleteMultipartUpload", "body_cut_after": 0})", 1},
  };
  CompleteMultipartUploadInput right("src-bkt", "refused.bin", upload_id);
  right.parts = {{1, part->etag}};
  for (const Case& c : cases) {
    // A lasting fault from the round before would still answer this one, and old requests would be
    // counted again, so both are cleared first. The waits are not cleared, hence the size taken
    // below.
    ASSERT_TRUE(emulator_->clear_faults());
    ASSERT_TRUE(emulator_->admin("DELETE", "requests").status == 204);
    ASSERT_TRUE(emulator_->inject(c.fault));
    const auto sleeps = runtime_->sleeps().size();
    auto failed = run(complete_multipart_upload(*client, right));
    ASSERT_FALSE(failed.has_value()) << c.fault;
    EXPECT_EQ(static_cast<int>(sent("CompleteMultipartUpload").size()), c.attempts) << c.fault;
    // There is a wait between two attempts but none after the last, so four attempts leave three
    // waits and a single one leaves none.
    EXPECT_EQ(static_cast<int>(runtime_->sleeps().size() - sleeps), c.attempts - 1) << c.fault;
  }
}

TEST_F(MultipartOpsTest, PartUploadRetryClasses) {
  auto client = make_client();
  ASSERT_TRUE(client);
  const std::string upload_id = create(*client, "retry.bin");
  ASSERT_TRUE(emulator_->admin("DELETE", "requests").status == 204);

  // A stream is sent once, whatever the answer.
  ASSERT_TRUE(emulator_->inject(R"({"operation": "UploadPart", "status": 503, "retry_after": 5})"));
  UploadPartInput stream =
      UploadPartInput::new_with_part_number("src-bkt", "retry.bin", upload_id, 1);
  stream.set_content(std::make_shared<MultiBytes>(Bytes::copy_from("stream")));
  stream.content_length = 6;
  auto once = run(upload_part(*client, stream));
  ASSERT_FALSE(once.has_value());
  EXPECT_EQ(once.error().server()->status_code, 503);
  EXPECT_EQ(sent("UploadPart").size(), 1u);
  EXPECT_TRUE(runtime_->sleeps().empty());

  // Buffers are sent again after the wait the service asked for.
  ASSERT_TRUE(emulator_->inject(R"({"operation": "UploadPart", "status": 503, "retry_after": 5})"));
  auto again = put_buffers(*client, "retry.bin", upload_id, 1, {"buffer"});
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_EQ(runtime_->sleeps(), (std::vector<milliseconds>{milliseconds(5000)}));
  auto parts = sent("UploadPart");
  // One request from the stream and two from the buffers. Only the last is a retry, so it alone
  // carries the count header, and its "attempt=1" counts retries, not sends.
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_FALSE(parts[1].has_header("x-sdk-retry-count"));
  EXPECT_EQ(parts[2].header("x-sdk-retry-count"), "attempt=1; max=3");
  EXPECT_EQ(parts[2].status, 200);

  // A file that cannot be opened: every attempt fails before sending.
  UploadPartFromFileInput missing("src-bkt", "retry.bin", upload_id);
  missing.file_path = "/nonexistent/dir/part.bin";
  auto unopened = run(upload_part_from_file(*client, missing));
  ASSERT_FALSE(unopened.has_value());
  EXPECT_EQ(unopened.error().message(), "open file error");
  // One wait was there from the buffers. Four attempts at opening the file add three more, while
  // the request count stays at 3 because nothing was sent.
  EXPECT_EQ(runtime_->sleeps().size(), 4u);
  EXPECT_EQ(sent("UploadPart").size(), 3u);
}

// The part's CRC-64 is taken from the bytes as they are sent. When the
// answer to a fully sent part is lost, the retry sends the same bytes from
// the start, with a CRC-64 of its own: the answer's CRC-64 matches and the
// object holds the part once.
TEST_F(MultipartOpsTest, PartWhoseAnswerWasLostIsSentAgainWithTheSameBytes) {
  auto client = make_client();
  ASSERT_TRUE(client);
  const std::string upload_id = create(*client, "lost.bin");
  // 3145805 bytes plus 999983 make 4145788 bytes, in two patterns of different period, so bytes
  // left out, doubled or moved by a retry would change the CRC-64.
  const std::string data = letters(3 * 1024 * 1024 + 77, 'a') + part_pattern(999983, 7);
  std::vector<std::string> buffers;
  for (std::size_t offset = 0, i = 0; offset < data.size(); ++i) {
    // Long and tiny buffers take turns, and min keeps the last one inside the data. The sizes are
    // 1300001 and 17 three times over, then the remaining 245734, so a retry has to start again
    // from the first of seven buffers.
    const std::size_t size = std::min<std::size_t>(i % 2 == 0 ? 1300001 : 17, data.size() - offset);
    buffers.push_back(data.substr(offset, size));
    offset += size;
  }
  ASSERT_TRUE(emulator_->admin("DELETE", "requests").status == 204);
  // The emulator takes in the whole part and then gives no answer, so to the client the attempt
  // failed although the part is stored.
  ASSERT_TRUE(emulator_->inject(R"({"operation": "UploadPart", "drop_answer": true})"));
  auto part = put_buffers(*client, "lost.bin", upload_id, 1, buffers);
  ASSERT_TRUE(part.has_value()) << part.error().to_string();
  EXPECT_EQ(part->hash_crc64ecma, platform::crc64(0, data));
  EXPECT_EQ(sent("UploadPart").size(), 2u);

  CompleteMultipartUploadInput complete("src-bkt", "lost.bin", upload_id);
  complete.parts.emplace_back(1, part->etag);
  auto done = run(complete_multipart_upload(*client, complete));
  ASSERT_TRUE(done.has_value()) << done.error().to_string();
  // The retry must replace the stored part under the same number. Were the bytes added to it, the
  // object's value would no longer match the data.
  EXPECT_EQ(done->hash_crc64ecma, platform::crc64(0, data));
}

TEST_F(MultipartOpsTest, PartBodiesAreCutAndCheckedAtTheirLength) {
  auto client = make_client();
  ASSERT_TRUE(client);
  const std::string key = "cut.bin";
  const std::string upload_id = create(*client, key);

  // A declared length shorter than the buffers sends only that much.
  UploadPartFromBufferInput buffers("src-bkt", key, upload_id);
  buffers.set_content_with_bytes_list({Bytes::copy_from("abc"), Bytes::copy_from("defgh")});
  // Four bytes take all of "abc" and one byte of "defgh", so the cut falls inside the second
  // buffer and not between the two.
  buffers.content_length = 4;
  auto cut = run(upload_part_from_buffer(*client, buffers));
  ASSERT_TRUE(cut.has_value()) << cut.error().to_string();
  EXPECT_EQ(cut->hash_crc64ecma, platform::crc64(0, "abcd"));

  // A stream that ends short of its length fails the send; never retried.
  UploadPartInput short_stream =
      UploadPartInput::new_with_part_number("src-bkt", key, upload_id, 2);
  short_stream.set_content(std::make_shared<MultiBytes>(Bytes::copy_from("xy")));
  // The stream has 2 of the 10 bytes promised. This only shows while the body is being sent, so
  // the error is a request error with its cause attached, not a refusal of the input.
  short_stream.content_length = 10;
  auto premature = run(upload_part(*client, short_stream));
  ASSERT_FALSE(premature.has_value());
  EXPECT_EQ(premature.error().message(), "do request error");
  ASSERT_NE(premature.error().source(), nullptr);
  EXPECT_EQ(premature.error().source()->kind, GenericErrorKind::HttpRequestError);
  EXPECT_TRUE(runtime_->sleeps().empty());

  // File ranges: to the end without a size; an offset past the end fails.
  PartSourceFile file(letters(150, 'a'));
  struct Case {
    std::int64_t offset;
    std::int64_t part_size;
    std::string error;
    std::string bytes;
  };
  const std::string content = letters(150, 'a');
  // A part size of -1 means up to the end of the file. Of the 150 bytes, offset 100 leaves 50, or
  // 30 with a size given. Offset 150 is the end itself and makes a valid empty part; 151 is the
  // first offset that is refused.
  const Case cases[] = {
      {100, -1, "", content.substr(100)},
      {100, 30, "", content.substr(100, 30)},
      {150, -1, "", ""},
      {151, -1, "offset exceeds file size", ""},
      {-1, -1, "invalid offset for upload part", ""},
  };
  for (const Case& c : cases) {
    UploadPartFromFileInput input("src-bkt", key, upload_id);
    input.part_number = 3;
    input.file_path = file.path();
    input.offset = c.offset;
    input.part_size = c.part_size;
    const auto sleeps = runtime_->sleeps().size();
    auto output = run(upload_part_from_file(*client, input));
    if (!c.error.empty()) {
      ASSERT_FALSE(output.has_value()) << c.offset;
      EXPECT_EQ(output.error().message(), c.error);
      // A bad offset would be just as bad the next time, so it ends the call at once, unlike a
      // file that cannot be opened, which is tried four times.
      EXPECT_EQ(runtime_->sleeps().size(), sleeps) << "not retried";
      continue;
    }
    ASSERT_TRUE(output.has_value()) << c.offset << ": " << output.error().to_string();
    EXPECT_EQ(output->hash_crc64ecma, platform::crc64(0, c.bytes)) << c.offset;
    // The header must state the bytes really sent, worked out from the file's size when no part
    // size is given: 50, 30 and 0 for the three good cases.
    EXPECT_EQ(sent("UploadPart").back().header("Content-Length"), std::to_string(c.bytes.size()));
  }
}

// A source may hold more than the length a part declares (a file read to
// its end from an offset, buffers longer than the content length): the body
// is cut at that length whatever the CRC, pacing and progress settings.
TEST_F(MultipartOpsTest, PartBodiesAreCutAtTheirLengthWhateverTheSettings) {
  const std::string content = letters(150, 'a');
  PartSourceFile file(content);
  struct Setting {
    std::string_view name;
    bool crc;
    bool limiter;
    bool listener;
  };
  // Each setting is tried alone, then none and then all together, so a cut that depends on one of
  // them being present or absent shows up under its own name.
  const Setting settings[] = {
      {"crc only", true, false, false},      {"nothing", false, false, false},
      {"limiter only", false, true, false},  {"listener only", false, false, true},
      {"everything", true, true, true},
  };
  for (const Setting& setting : settings) {
    SCOPED_TRACE(setting.name);
    auto client = make_client([&](ConfigHolder& config) { config.enable_crc = setting.crc; });
    ASSERT_TRUE(client);
    const std::string upload_id = create(*client, "cut.bin");
    // Nothing reads progress_out. It stays in scope so that the channel still has its receiving
    // end while the parts are sent.
    auto [progress, progress_out] = platform::make_channel<DataTransferStatus>(256);
    // Takes the base type shared by both kinds of input, so the file part and the buffer part run
    // under the same settings.
    auto configure = [&](UploadPartBasicInput& input) {
      // Unlimited: it paces nothing, but the body passes through it.
      if (setting.limiter) input.rate_limiter = std::make_shared<RateLimiter>(0, 0);
      if (setting.listener) input.async_data_transfer_listener = progress;
    };
    const auto sleeps = runtime_->sleeps().size();

    UploadPartFromFileInput range("src-bkt", "cut.bin", upload_id);
    range.file_path = file.path();
    range.offset = 100;
    range.part_size = 30;
    configure(range);
    auto from_file = run(upload_part_from_file(*client, range));
    ASSERT_TRUE(from_file.has_value()) << from_file.error().to_string();
    // The file holds 20 more bytes after the range, so a body read to the end would give another
    // CRC-64 and a length of 50. The value is also there with CRC checks off, as the service
    // reports it.
    EXPECT_EQ(from_file->hash_crc64ecma, platform::crc64(0, content.substr(100, 30)));
    EXPECT_EQ(sent("UploadPart").back().header("Content-Length"), "30");

    UploadPartFromBufferInput buffers("src-bkt", "cut.bin", upload_id);
    buffers.part_number = 2;
    buffers.set_content_with_bytes_list({Bytes::copy_from("abc"), Bytes::copy_from("defgh")});
    buffers.content_length = 4;
    configure(buffers);
    auto from_buffers = run(upload_part_from_buffer(*client, buffers));
    ASSERT_TRUE(from_buffers.has_value()) << from_buffers.error().to_string();
    EXPECT_EQ(from_buffers->hash_crc64ecma, platform::crc64(0, "abcd"));
    EXPECT_EQ(sent("UploadPart").back().header("Content-Length"), "4");

    EXPECT_EQ(runtime_->sleeps().size(), sleeps) << "no attempt failed";
  }
}

// A part whose CRC-64 the caller already took is not digested again: the
// given value stands for the body's, so a wrong one fails the upload as a
// corrupted send would; with CRC checks off it is not looked at.
TEST_F(MultipartOpsTest, AGivenPartCrcStandsForTheDigestOfTheBody) {
  const std::string data = letters(300 * 1024, 'k') + part_pattern(70001, 3);
  const std::uint64_t right = platform::crc64(0, data);
  struct Case {
    std::string_view name;
    bool crc;
    std::uint64_t given;
    bool succeeds;
  };
  // Flipping the lowest bit gives a value that is surely wrong. The third case repeats it with
  // checks off, where the same input must succeed.
  const Case cases[] = {
      {"right value", true, right, true},
      {"wrong value", true, right ^ 1, false},
      {"wrong value, checks off", false, right ^ 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = make_client([&](ConfigHolder& config) { config.enable_crc = c.crc; });
    ASSERT_TRUE(client);
    const std::string upload_id = create(*client, "given.bin");
    UploadPartFromBufferInput input("src-bkt", "given.bin", upload_id);
    input.set_content_with_bytes_list(
        {Bytes::copy_from(data.substr(0, 1000)), Bytes::copy_from(data.substr(1000))});
    input.content_crc64 = c.given;
    auto part = run(upload_part_from_buffer(*client, input));
    if (c.succeeds) {
      ASSERT_TRUE(part.has_value()) << part.error().to_string();
      // The result carries the service's value and not the given one, which the last case shows:
      // it succeeds with a wrong value and still returns the right one.
      EXPECT_EQ(part->hash_crc64ecma, right);
    } else {
      ASSERT_FALSE(part.has_value());
      EXPECT_NE(part.error().to_string().find(
                    fmt::format("expect crc64 {}, actual crc64 {}", right, c.given)),
                std::string::npos)
          << part.error().to_string();
    }
  }
}

TEST_F(MultipartOpsTest, PartUploadChecksBeforeSending) {
  auto client = make_client();
  ASSERT_TRUE(client);
  struct Case {
    std::string key;
    std::string upload_id;
    std::int64_t part_number;
    std::string error;
  };
  // Each case breaks one rule and keeps the other fields good, so its message can only come from
  // that rule. The upload id is made up, which does no harm as no request leaves the client.
  const Case cases[] = {
      {"", "u-1", 1, "invalid object name"},
      {"k", "", 1, "empty upload id"},
      {"k", "u-1", -1, "invalid part number"},
  };
  for (const Case& c : cases) {
    UploadPartFromBufferInput input("src-bkt", c.key, c.upload_id);
    input.part_number = c.part_number;
    input.set_content_with_bytes_list({Bytes::copy_from("x")});
    auto refused = run(upload_part_from_buffer(*client, input));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), c.error);
  }
  // Asked for without an operation name, so a request of any kind would show. This holds only
  // because the test has opened no upload up to here.
  EXPECT_TRUE(logged_requests().empty());
  EXPECT_TRUE(runtime_->sleeps().empty());

  // Part number 0 passes the client and is the service's to refuse.
  UploadPartFromBufferInput zero("src-bkt", "k", "u-1");
  zero.part_number = 0;
  zero.set_content_with_bytes_list({Bytes::copy_from("x")});
  auto answered = run(upload_part_from_buffer(*client, zero));
  ASSERT_FALSE(answered.has_value());
  // The upload "u-1" does not exist either, so only a server error is asked for and no particular
  // code. The query below shows that the 0 was sent and not dropped as unset, and the single
  // request that the refusal was not retried.
  EXPECT_TRUE(answered.error().is_server_error());
  auto parts = sent("UploadPart");
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].query, (std::vector<std::pair<std::string, std::string>>{
                                {"partNumber", "0"}, {"uploadId", "u-1"}}));
}

TEST_F(MultipartOpsTest, ContentMd5GoesOutAsGiven) {
  auto client = make_client();
  ASSERT_TRUE(client);
  const std::string upload_id = create(*client, "md5.bin");
  struct Case {
    std::string md5_of;
    bool accepted;
  };
  // The buffers join to "part", so its digest is accepted and that of "other" is not. The client
  // does not compare them itself: the wrong digest also reaches the service, which answers with
  // BadDigest.
  for (const Case& c : {Case{"part", true}, Case{"other", false}}) {
    UploadPartFromBufferInput input("src-bkt", "md5.bin", upload_id);
    input.set_content_with_bytes_list({Bytes::copy_from("pa"), Bytes::copy_from("rt")});
    const platform::Md5Digest digest = platform::md5(c.md5_of);
    input.content_md5 = platform::base64_encode(std::span<const std::uint8_t>(digest));
    auto output = run(upload_part_from_buffer(*client, input));
    EXPECT_EQ(output.has_value(), c.accepted) << c.md5_of;
    if (!c.accepted) {
      EXPECT_EQ(output.error().server()->code, "BadDigest");
    }
    EXPECT_EQ(sent("UploadPart").back().header("Content-MD5"), input.content_md5);
  }
}

TEST_F(MultipartOpsTest, WithoutCrcCheckingTheServiceValueIsReported) {
  auto client = make_client([](ConfigHolder& config) { config.enable_crc = false; });
  ASSERT_TRUE(client);
  const std::string upload_id = create(*client, "nocrc.bin");
  auto part = put_buffers(*client, "nocrc.bin", upload_id, 1, {"no", "check"});
  ASSERT_TRUE(part.has_value()) << part.error().to_string();
  // The client takes no digest here, so a value equal to that of the joined buffers must come from
  // the service's answer.
  EXPECT_EQ(part->hash_crc64ecma, platform::crc64(0, "nocheck"));
}

TEST_F(MultipartOpsTest, PartCopyRangesConditionsAndRetries) {
  auto client = make_client();
  ASSERT_TRUE(client);
  const std::string upload_id = create(*client, "copied.bin");
  auto copy_input = [&](std::int64_t number) {
    // The source bucket has blanks around it on purpose. The header checked below has them trimmed
    // off.
    UploadPartCopyInput input("src-bkt", "copied.bin", " src-bkt ", "source.bin", upload_id);
    input.part_number = number;
    return input;
  };

  UploadPartCopyInput whole = copy_input(1);
  auto first = run(upload_part_copy(*client, whole));
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  UploadPartCopyInput ranged = copy_input(2);
  ranged.copy_source_range = "bytes=10-19";
  // The range text wins over start and end.
  ranged.copy_source_range_start = 0;
  // Start and end would ask for 100 bytes, the text for ten, 10 to 19 inclusive. The header and
  // the CRC-64 of the completed object both show which one was used.
  ranged.copy_source_range_end = 99;
  auto second = run(upload_part_copy(*client, ranged));
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  auto copies = sent("UploadPartCopy");
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(copies[0].header("x-yorv-copy-source"), "src-bkt/source.bin");
  EXPECT_FALSE(copies[0].has_header("x-yorv-copy-source-range"));
  EXPECT_EQ(copies[1].header("x-yorv-copy-source-range"), "bytes=10-19");

  CompleteMultipartUploadInput complete("src-bkt", "copied.bin", upload_id);
  complete.parts = {{1, first->etag}, {2, second->etag}};
  auto completed = run(complete_multipart_upload(*client, complete));
  ASSERT_TRUE(completed.has_value()) << completed.error().to_string();
  // The first copy named no range and so brought the whole source of 1048576 bytes. The second
  // adds its bytes 10 to 19, for 1048586 in all.
  const std::string expected = part_pattern(kSourceSize) + part_pattern(10, 10);
  EXPECT_EQ(completed->hash_crc64ecma, platform::crc64(0, expected));

  // A failed source condition is the service's refusal, not retried.
  const std::string next_upload = create(*client, "cond.bin");
  UploadPartCopyInput conditional("src-bkt", "cond.bin", "src-bkt", "source.bin", next_upload);
  conditional.copy_source_if_match = "\"other\"";
  auto refused = run(upload_part_copy(*client, conditional));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().server()->status_code, 412);
  EXPECT_TRUE(runtime_->sleeps().empty());

  // 503 with Retry-After: copied again after at least that wait.
  ASSERT_TRUE(
      emulator_->inject(R"({"operation": "UploadPartCopy", "status": 503, "retry_after": 2})"));
  // An empty condition counts as none, so the input that was just refused can now succeed once the
  // 503 has passed.
  conditional.copy_source_if_match = "";
  auto retried = run(upload_part_copy(*client, conditional));
  ASSERT_TRUE(retried.has_value()) << retried.error().to_string();
  // The whole list is compared, so this also shows that the refusal with 412 and the copies before
  // it caused no wait.
  EXPECT_EQ(runtime_->sleeps(), (std::vector<milliseconds>{milliseconds(2000)}));

  // A missing source.
  UploadPartCopyInput missing("src-bkt", "cond.bin", "src-bkt", "no/such key", next_upload);
  auto not_found = run(upload_part_copy(*client, missing));
  ASSERT_FALSE(not_found.has_value());
  EXPECT_EQ(not_found.error().server()->status_code, 404);
  // The blank in the key is encoded for the header while the slashes stay, as they separate the
  // bucket and the levels of the key.
  EXPECT_EQ(sent("UploadPartCopy").back().header("x-yorv-copy-source"), "src-bkt/no/such%20key");
}

TEST_F(MultipartOpsTest, CreateSendsItsSettingsAndRetriesOnlyServiceFailures) {
  auto client = make_client();
  ASSERT_TRUE(client);
  CreateMultipartUploadInput input("src-bkt", "docs/Report.TXT");
  input.meta = {{"owner", "me"}};
  input.storage_class = StorageClassType::Ia;
  input.forbid_overwrite = true;
  auto created = run(create_multipart_upload(*client, input));
  ASSERT_TRUE(created.has_value()) << created.error().to_string();
  auto creates = sent("CreateMultipartUpload");
  ASSERT_EQ(creates.size(), 1u);
  // The content type comes from the key's extension, in lower case.
  EXPECT_EQ(creates[0].header("Content-Type"), "text/plain");
  EXPECT_EQ(creates[0].header("x-yorv-meta-owner"), "me");
  EXPECT_EQ(creates[0].header("x-yorv-storage-class"), "IA");
  EXPECT_EQ(creates[0].query, (std::vector<std::pair<std::string, std::string>>{{"uploads", ""}}));

  ListMultipartUploadsInput list;
  list.bucket = "src-bkt";
  auto listed = run(list_multipart_uploads(*client, list));
  ASSERT_TRUE(listed.has_value());
  // Exactly one upload is open at this point. The creates further down use the same input and
  // would add more, so the listing has to come before them.
  ASSERT_EQ(listed->uploads.size(), 1u);
  EXPECT_EQ(listed->uploads[0].storage_class, StorageClassType::Ia);

  // 503 three times, then an answer: the fourth attempt succeeds.
  ASSERT_TRUE(
      emulator_->inject(R"({"operation": "CreateMultipartUpload", "status": 503, "times": 3})"));
  EXPECT_TRUE(run(create_multipart_upload(*client, input)).has_value());
  // One request from the first create and four from this one, since the log has not been cleared
  // in between.
  EXPECT_EQ(sent("CreateMultipartUpload").size(), 5u);

  // A broken answer is not asked for again by a create; a listing is.
  struct Case {
    std::string operation;
    int attempts;
  };
  // A create whose answer broke off may have opened an upload, and sending it again could open
  // another. A listing changes nothing, so it is repeated, and as the fault hits once the second
  // attempt succeeds.
  for (const Case& c : {Case{"CreateMultipartUpload", 1}, Case{"ListMultipartUploads", 2}}) {
    ASSERT_TRUE(emulator_->admin("DELETE", "requests").status == 204);
    ASSERT_TRUE(
        emulator_->inject(R"({"operation": ")" + c.operation + R"(", "body_cut_after": 0})"));
    if (c.operation == "CreateMultipartUpload") {
      EXPECT_FALSE(run(create_multipart_upload(*client, input)).has_value());
    } else {
      EXPECT_TRUE(run(list_multipart_uploads(*client, list)).has_value());
    }
    EXPECT_EQ(static_cast<int>(sent(c.operation).size()), c.attempts) << c.operation;
  }

  auto keyless = run(create_multipart_upload(*client, CreateMultipartUploadInput("src-bkt", "")));
  ASSERT_FALSE(keyless.has_value());
  EXPECT_EQ(keyless.error().message(), "invalid object name");
}

TEST_F(MultipartOpsTest, ListPagesAndAbort) {
  auto client = make_client();
  ASSERT_TRUE(client);
  std::vector<std::string> ids;
  // The ids are kept in the order of the keys, so ids[2] below belongs to "b".
  for (const char* key : {"a/1", "a/2", "b"}) ids.push_back(create(*client, key));

  // One upload per page, following the markers.
  ListMultipartUploadsInput list;
  list.bucket = "src-bkt";
  list.max_uploads = 1;
  std::vector<std::string> keys;
  // Three uploads at one per page need three full pages. The limit of 5 ends the loop if the
  // service should keep saying that there is more, and the comparison of the keys then fails.
  for (int page = 0; page < 5; ++page) {
    auto listed = run(list_multipart_uploads(*client, list));
    ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
    for (const ListedUpload& upload : listed->uploads) {
      keys.push_back(upload.key);
      EXPECT_TRUE(upload.initiated.has_value());
      EXPECT_FALSE(upload.owner.id.empty());
    }
    if (!listed->is_truncated) break;
    // Both markers move on together: several uploads can be open for one key, and the key alone
    // would not say after which of them to go on.
    list.key_marker = listed->next_key_marker;
    list.upload_id_marker = listed->next_upload_id_marker;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"a/1", "a/2", "b"}));

  ListMultipartUploadsInput grouped;
  grouped.bucket = "src-bkt";
  // Keys with a "/" are folded into the text up to it, so "a/1" and "a/2" become the one prefix
  // "a/" and only "b" is listed as an upload.
  grouped.delimiter = "/";
  auto page = run(list_multipart_uploads(*client, grouped));
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->common_prefixes.size(), 1u);
  EXPECT_EQ(page->common_prefixes[0].prefix, "a/");
  ASSERT_EQ(page->uploads.size(), 1u);
  EXPECT_EQ(page->uploads[0].key, "b");
  EXPECT_EQ(page->uploads[0].upload_id, ids[2]);

  auto aborted =
      run(abort_multipart_upload(*client, AbortMultipartUploadInput("src-bkt", "b", ids[2])));
  ASSERT_TRUE(aborted.has_value()) << aborted.error().to_string();
  EXPECT_EQ(aborted->request_info.status_code, 204);
  page = run(list_multipart_uploads(*client, grouped));
  ASSERT_TRUE(page.has_value());
  // The same grouped input is listed again. The uploads under "a/" are still open, but they are
  // folded into the prefix, so only the missing "b" makes this list empty.
  EXPECT_TRUE(page->uploads.empty());

  // The upload is gone: a second abort is refused.
  auto twice =
      run(abort_multipart_upload(*client, AbortMultipartUploadInput("src-bkt", "b", ids[2])));
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().server()->status_code, 404);
  EXPECT_EQ(twice.error().server()->code, "NoSuchUpload");

  auto without_id =
      run(abort_multipart_upload(*client, AbortMultipartUploadInput("src-bkt", "b", "")));
  ASSERT_FALSE(without_id.has_value());
  // The message is the client's own, the same one a part upload gives for an empty id, and not an
  // answer from the service such as the 404 above.
  EXPECT_EQ(without_id.error().message(), "empty upload id");
  // Checked at the very end so that it covers the whole test: neither the 404 nor the empty id led
  // to another attempt.
  EXPECT_TRUE(runtime_->sleeps().empty());
}

}  // namespace
}  // namespace yorv_sdk
