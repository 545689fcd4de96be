// The translations of the file inputs (put, append, modify, part), alone
// and through the attempt loop against the emulator.
#include "yorv_sdk/body/file_translators.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "body/test_support.h"
#include "object/test_support.h"
#include "platform/codec/crc.h"
#include "platform/sync/channel.h"
#include "yorv_sdk/body/file_reader.h"
#include "yorv_sdk/multipart/ops.h"
#include "yorv_sdk/object/append_records.h"
#include "yorv_sdk/object/put_ops.h"
#include "yorv_sdk/object/put_records.h"
#include "yorv_sdk/request/attempt.h"

namespace yorv_sdk {
namespace {

using body_testing::pattern_at;

using object_ops_testing::ObjectOpsTest;
using object_ops_testing::run;

// A directory of test files, removed with the object.
class TempDir {
 public:
  // mkdtemp fills in the X's in place, hence the writable string. EXPECT is used because gtest's
  // ASSERT macros return from the function, which a constructor does not allow.
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "file-inputs-XXXXXX").string();
    EXPECT_NE(::mkdtemp(templ.data()), nullptr);
    path_ = templ;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }

  // The temporary stream is closed before the path is returned, so a reader opened next sees the
  // full content. Writing the same name again replaces the file.
  std::string write(std::string_view name, const std::string& content) const {
    const std::filesystem::path file = path_ / name;
    std::ofstream(file, std::ios::binary) << content;
    return file.string();
  }
  // A path that stays absent as long as no test writes a file called "missing".
  std::string missing() const { return (path_ / "missing").string(); }

 private:
  std::filesystem::path path_;
};

// Everything a translated body holds, read to its end.
std::string body_text(const HttpRequest& request) {
  // The markers let a test compare one string for every outcome: a request without a body differs
  // from one whose body is empty, which gives "".
  if (!request.body) return "<no body>";
  // The coroutine uses the lambda's captures while it runs. That works because run() returns only
  // with the finished string, and the lambda lives until the end of this full expression.
  return run([&]() -> asio::awaitable<std::string> {
    std::string all;
    for (;;) {
      // Each read has three outcomes: an error, an empty optional at the end of the body, or a
      // chunk to append. Reading uses the body up, so a test calls this once for each request.
      ChunkResult item = co_await request.body->next();
      if (!item) co_return "<error: " + item.error().message + ">";
      if (!*item) co_return all;
      all.append((*item)->view());
    }
  }());
}

// Gives nothing for an absent header, so a test can tell "not sent" from "sent empty".
std::optional<std::string> header_of(const HttpRequest& request, const std::string& name) {
  auto found = request.header.find(name);
  if (found == request.header.end()) return std::nullopt;
  return found->second;
}

// Runs only the input's translation, without a client or a server. The configuration is the
// default one except for the file reading mode.
template <class Input>
Result<HttpRequest> translate(const Input& input, bool blocking_mode = false) {
  ConfigHolder config;
  config.file_reader_mode = blocking_mode;
  return run(input.trans(config));
}

// Both ways of reading a file give the same request.
constexpr bool kModes[] = {false, true};

TEST(FileTranslatorsTest, PutSendsTheFileWithItsLength) {
  TempDir dir;
  const std::string ten = dir.write("ten", "0123456789");
  struct Case {
    std::string_view name;
    std::string path;
    // -1 means that no length is stated. 0 is a real length and is sent as "0", even when there is
    // no body.
    std::int64_t content_length;
    std::optional<std::string> length_header;
    std::string body;
  };
  const Case cases[] = {
      {"file's size when none is stated", ten, -1, "10", "0123456789"},
      // Cutting at the stated length is left to request execution.
      {"stated length kept", ten, 4, "4", "0123456789"},
      {"no path: no body", "", -1, std::nullopt, "<no body>"},
      {"no path with a stated length", "", 0, "0", "<no body>"},
  };
  for (bool blocking : kModes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (blocking ? " (blocking)" : " (stream)"));
      // The spaces around the bucket name are there to be trimmed: the request must hold "bkt".
      PutObjectFromFileInput input(" bkt ", "dir/obj");
      input.file_path = c.path;
      input.content_length = c.content_length;
      Result<HttpRequest> request = translate(input, blocking);
      ASSERT_TRUE(request.has_value()) << request.error().to_string();
      EXPECT_EQ(request->operation, "PutObjectFromFile");
      EXPECT_EQ(request->method, HttpMethodType::PUT);
      EXPECT_EQ(request->bucket, "bkt");
      EXPECT_EQ(request->key, "dir/obj");
      EXPECT_EQ(header_of(*request, "Content-Length"), c.length_header);
      // The stated length changes only the header at this stage. With a length of 4 the body still
      // gives all ten bytes.
      EXPECT_EQ(body_text(*request), c.body);
    }
  }
}

TEST(FileTranslatorsTest, FileOpenedAfterTheInputsOwnChecks) {
  TempDir dir;
  const std::string file = dir.write("f", "abc");
  struct Case {
    std::string_view name;
    // The cases use different input types, so each one hides its own behind a function that
    // returns the translated request.
    std::function<Result<HttpRequest>()> translate;
    std::string message;
  };
  // The cases that expect a refusal also name a missing file. If the file were opened first they
  // would report "open file error" instead, so the message proves the order of the checks.
  const Case cases[] = {
      {"put of a missing file",
       [&] {
         PutObjectFromFileInput input("bkt", "k");
         input.file_path = dir.missing();
         return translate(input);
       },
       "open file error"},
      {"put refuses its encryption before opening",
       [&] {
         PutObjectFromFileInput input("bkt", "k");
         input.file_path = dir.missing();
         input.server_side_encryption = "DES";
         return translate(input);
       },
       "invalid encryption-decryption algorithm"},
      {"append refuses a negative offset before opening",
       [&] {
         AppendObjectFromFileInput input("bkt", "k");
         input.file_path = dir.missing();
         input.offset = -1;
         return translate(input);
       },
       "invalid offset for append object"},
      {"append of a missing file",
       [&] {
         // The offset is left at its default, which passes the offset check, so translation gets
         // as far as opening the file.
         AppendObjectFromFileInput input("bkt", "k");
         input.file_path = dir.missing();
         return translate(input);
       },
       "open file error"},
      {"modify refuses a negative offset before opening",
       [&] {
         ModifyObjectFromFileInput input("bkt", "k");
         input.file_path = dir.missing();
         input.offset = -1;
         return translate(input);
       },
       "invalid offset for modify object"},
      {"modify of a missing file",
       [&] {
         ModifyObjectFromFileInput input("bkt", "k");
         input.file_path = dir.missing();
         return translate(input);
       },
       "open file error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<HttpRequest> request = c.translate();
    ASSERT_FALSE(request.has_value());
    EXPECT_TRUE(request.error().is_client_error());
    EXPECT_EQ(request.error().message(), c.message);
  }
}

// The offset here is a position in the object and not in the file. Modify at offset 5 therefore
// still sends all six bytes of "abcdef", where a file offset would leave only "f".
TEST(FileTranslatorsTest, AppendAndModifySendTheWholeFileAtTheirOffset) {
  TempDir dir;
  const std::string file = dir.write("f", "abcdef");
  for (bool blocking : kModes) {
    SCOPED_TRACE(blocking ? "blocking" : "stream");
    AppendObjectFromFileInput append("bkt", "k");
    append.file_path = file;
    append.offset = 0;
    Result<HttpRequest> appended = translate(append, blocking);
    ASSERT_TRUE(appended.has_value()) << appended.error().to_string();
    EXPECT_EQ(appended->operation, "AppendObjectFromFile");
    EXPECT_EQ(appended->method, HttpMethodType::POST);
    // The operation is chosen by a query parameter with an empty value, and offset 0 is written
    // out rather than left off.
    EXPECT_EQ(appended->query, (StringMap{{"append", ""}, {"offset", "0"}}));
    EXPECT_EQ(header_of(*appended, "Content-Length"), "6");
    EXPECT_EQ(body_text(*appended), "abcdef");
    // Nothing to carry: no context.
    EXPECT_FALSE(appended->request_context.has_value());

    // The leading space checks that modify trims the bucket name too.
    ModifyObjectFromFileInput modify(" bkt", "k");
    modify.file_path = file;
    modify.offset = 5;
    Result<HttpRequest> modified = translate(modify, blocking);
    ASSERT_TRUE(modified.has_value()) << modified.error().to_string();
    EXPECT_EQ(modified->operation, "ModifyObjectFromFile");
    EXPECT_EQ(modified->method, HttpMethodType::POST);
    EXPECT_EQ(modified->bucket, "bkt");
    EXPECT_EQ(modified->query, (StringMap{{"modify", ""}, {"offset", "5"}}));
    EXPECT_EQ(header_of(*modified, "Content-Length"), "6");
    EXPECT_EQ(body_text(*modified), "abcdef");
  }
}

TEST(FileTranslatorsTest, StartingCrcGoesIntoTheContextOnlyWhenSet) {
  TempDir dir;
  const std::string file = dir.write("f", "abc");
  // A starting CRC of 0 counts as not set. With nothing else to carry, the request then has no
  // context at all, so code reading the context must expect it to be missing.
  for (std::uint64_t start : {std::uint64_t{0}, std::uint64_t{0x1234}}) {
    SCOPED_TRACE(start);
    AppendObjectFromFileInput append("bkt", "k");
    append.file_path = file;
    append.pre_hash_crc64ecma = start;
    ModifyObjectFromFileInput modify("bkt", "k");
    modify.file_path = file;
    modify.pre_hash_crc64ecma = start;
    // The braced list keeps both translated requests alive for the whole loop, so the reference
    // stays valid.
    for (const Result<HttpRequest>& request : {translate(append), translate(modify)}) {
      ASSERT_TRUE(request.has_value());
      if (start == 0) {
        EXPECT_FALSE(request->request_context.has_value());
      } else {
        ASSERT_TRUE(request->request_context.has_value());
        EXPECT_EQ(request->request_context->start_crc64, start);
        EXPECT_EQ(request->request_context->rate_limiter, nullptr);
      }
    }
  }
}

TEST(FileTranslatorsTest, OnlyTheAsynchronousListenerAloneReachesTheContext) {
  TempDir dir;
  const std::string file = dir.write("f", "abc");
  // The limiter gives the context something to carry in both rounds, so the context exists even
  // when the listener is left out and its field can be examined.
  auto limiter = std::make_shared<RateLimiter>(1000, 1000);
  for (bool with_sync : {false, true}) {
    SCOPED_TRACE(with_sync ? "both listeners" : "asynchronous listener");
    auto [sender, receiver] = platform::make_channel<DataTransferStatus>(4);
    PutObjectFromFileInput input("bkt", "k");
    input.file_path = file;
    input.rate_limiter = limiter;
    // The sender is copied, not moved, because the second round hands it to the synchronous
    // listener as well.
    input.set_async_data_transfer_listener(sender);
    if (with_sync) input.data_transfer_listener = SyncDataTransferSender{sender};
    Result<HttpRequest> request = translate(input);
    ASSERT_TRUE(request.has_value());
    ASSERT_TRUE(request->request_context.has_value());
    EXPECT_EQ(request->request_context->rate_limiter, limiter);
    // Setting both listeners does not make one win over the other: the asynchronous one is dropped
    // from the context as well. BothListenersReportNothing shows the same through a real upload.
    EXPECT_EQ(request->request_context->async_data_transfer_listener.has_value(), !with_sync);
  }
}

// Unlike append and modify, the offset here is a position in the file. The length is part_size
// when that is stated, otherwise file size minus offset: 150 - 100 = 50, and 150 - 150 = 0, which
// is still sent as "0".
TEST(FileTranslatorsTest, PartLengthComesFromItsSizeOrTheRestOfTheFile) {
  TempDir dir;
  const std::string file = dir.write("part", pattern_at(0, 150));
  struct Case {
    std::string_view name;
    std::int64_t offset;
    std::int64_t part_size;
    std::optional<std::string> length_header;
    std::string body;  // what the file reader gives from the offset
  };
  // part_size is not compared with the bytes left in the file: 80 is announced although only 50
  // remain. Nor does it cut the body here, so a size of 30 still reads 50 bytes. The cut and the
  // length check come when the request is sent.
  const Case cases[] = {
      {"rest of the file", 100, -1, "50", pattern_at(100, 50)},
      {"stated size", 100, 30, "30", pattern_at(100, 50)},
      {"stated size past the end", 100, 80, "80", pattern_at(100, 50)},
      {"offset at the end", 150, -1, "0", ""},
      {"whole file", 0, -1, "150", pattern_at(0, 150)},
  };
  for (bool blocking : kModes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (blocking ? " (blocking)" : " (stream)"));
      UploadPartFromFileInput input("bkt", "k", "upload-1");
      input.part_number = 3;
      input.file_path = file;
      input.offset = c.offset;
      input.part_size = c.part_size;
      Result<HttpRequest> request = translate(input, blocking);
      ASSERT_TRUE(request.has_value()) << request.error().to_string();
      EXPECT_EQ(request->operation, "UploadPartFromFile");
      EXPECT_EQ(request->method, HttpMethodType::PUT);
      // The file offset stays on the client; only the part number and the upload id go into the
      // query.
      EXPECT_EQ(request->query, (StringMap{{"partNumber", "3"}, {"uploadId", "upload-1"}}));
      EXPECT_EQ(header_of(*request, "Content-Length"), c.length_header);
      EXPECT_TRUE(body_text(*request) == c.body);
    }
  }
}

TEST(FileTranslatorsTest, PartChecksInOrder) {
  TempDir dir;
  const std::string file = dir.write("part", pattern_at(0, 150));
  struct Case {
    std::string_view name;
    std::string upload_id;
    std::int64_t part_number;
    std::int64_t offset;
    std::string path;
    std::string message;
  };
  // A row that breaks two rules must report the one checked first. A negative offset is refused
  // before the file is opened, while an offset past the end can only be found afterwards, since it
  // needs the file's size: 151 against 150 bytes.
  const Case cases[] = {
      {"upload id before the offset", "", 1, -1, file, "empty upload id"},
      {"part number before the offset", "u", -1, -1, file, "invalid part number"},
      {"negative offset", "u", 1, -1, file, "invalid offset for upload part"},
      {"negative offset before opening", "u", 1, -1, dir.missing(),
       "invalid offset for upload part"},
      {"offset past the end", "u", 1, 151, file, "offset exceeds file size"},
      {"missing file", "u", 1, 0, dir.missing(), "open file error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UploadPartFromFileInput input("bkt", "k", c.upload_id);
    input.part_number = c.part_number;
    input.offset = c.offset;
    input.file_path = c.path;
    Result<HttpRequest> request = translate(input);
    ASSERT_FALSE(request.has_value());
    EXPECT_EQ(request.error().message(), c.message);
  }
}

// Through the attempt loop, with CRC checking on (the default): every body
// is wrapped, cut at its length and hashed.
class FileUploadOpsTest : public ObjectOpsTest {
 protected:
  // Enters the attempt loop directly, so the caller has to name Output while Input is deduced. The
  // loop gets a pointer to the input, which stays valid because run() finishes before this
  // returns.
  template <class Output, class Input>
  Result<Output> send(const YorvClientImpl& client, const Input& input) {
    return run(do_request_common<Output>(client, nullptr, &input));
  }
  // A member of the fixture, so the files outlive the clients, inputs and readers local to a test
  // body.
  TempDir dir_;
};

TEST_F(FileUploadOpsTest, AppendContinuesTheObjectsCrc) {
  auto client = make_client();
  const std::string first = dir_.write("first", pattern_at(0, 1000));
  const std::string second = dir_.write("second", pattern_at(1000, 700));

  // One input serves all three appends, so each step must set the path, the offset and the
  // starting CRC again or it would reuse the last values.
  AppendObjectFromFileInput input("flat", "log");
  input.file_path = first;
  input.offset = 0;
  Result<AppendObjectOutput> created = send<AppendObjectOutput>(*client, input);
  ASSERT_TRUE(created.has_value()) << created.error().to_string();
  EXPECT_EQ(created->next_append_offset, 1000);

  // The service reports the CRC-64 of the whole object; the body's own is
  // continued from the first part's to match it.
  input.file_path = second;
  input.offset = created->next_append_offset;
  // The CRC returned for bytes 0..999 becomes the starting value for the next 700 bytes. The
  // result then equals the CRC of all 1700 bytes computed in one go, which is what the check below
  // compares.
  input.pre_hash_crc64ecma = created->hash_crc64ecma;
  Result<AppendObjectOutput> appended = send<AppendObjectOutput>(*client, input);
  ASSERT_TRUE(appended.has_value()) << appended.error().to_string();
  EXPECT_EQ(appended->next_append_offset, 1700);
  EXPECT_EQ(appended->hash_crc64ecma, platform::crc64(0, pattern_at(0, 1700)));
  EXPECT_TRUE(emulator_->get_object("flat", "log") == pattern_at(0, 1700));

  // Without the starting CRC-64 the body's CRC-64 cannot match the
  // object's.
  input.file_path = second;
  // The offset is the correct end of the object, 1000 + 700, so the starting CRC is the only thing
  // wrong with this append.
  input.offset = 1700;
  input.pre_hash_crc64ecma = 0;
  Result<AppendObjectOutput> unchained = send<AppendObjectOutput>(*client, input);
  ASSERT_FALSE(unchained.has_value());
  // rfind with position 0 tests for a prefix. The CRC values that follow it in the message are not
  // compared.
  EXPECT_EQ(unchained.error().message().rfind("expect crc64 ", 0), 0u)
      << unchained.error().to_string();
}

TEST_F(FileUploadOpsTest, ModifyWritesTheFileAtItsOffset) {
  auto client = make_client();
  ASSERT_TRUE(create_hierarchical_bucket(*client, "deep"));
  // The object is put straight into the emulator, so the modify has ten existing bytes to continue
  // from.
  ASSERT_TRUE(emulator_->put_object("deep", "m", pattern_at(0, 10)));
  const std::string file = dir_.write("tail", pattern_at(10, 90));
  ModifyObjectFromFileInput input("deep", "m");
  input.file_path = file;
  input.offset = 10;
  // The write begins exactly where the ten existing bytes end, so the CRC of the finished object
  // is theirs continued over the 90 bytes of the file.
  input.pre_hash_crc64ecma = platform::crc64(0, pattern_at(0, 10));
  Result<ModifyObjectOutput> output = send<ModifyObjectOutput>(*client, input);
  ASSERT_TRUE(output.has_value()) << output.error().to_string();
  // The next offset counts from the start of the object: 10 + 90 = 100.
  EXPECT_EQ(output->next_modify_offset, 100);
  EXPECT_TRUE(emulator_->get_object("deep", "m") == pattern_at(0, 100));
  const auto requests = logged_requests();
  ASSERT_FALSE(requests.empty());
  // The modify is the last request sent. Its length is that of the file, not of the resulting
  // object.
  EXPECT_EQ(requests.back().header("Content-Length"), "90");
}

TEST_F(FileUploadOpsTest, PartsFromFileRangesMakeTheObject) {
  auto client = make_client();
  const std::string file = dir_.write("source", pattern_at(0, 150));
  Result<CreateMultipartUploadOutput> created =
      run(create_multipart_upload(*client, CreateMultipartUploadInput("flat", "parts")));
  ASSERT_TRUE(created.has_value()) << created.error().to_string();

  // The first part is bytes 0..99 by size, the second the rest of the file.
  struct Part {
    // A size of -1 leaves part_size unstated, so the part runs to the end of the file.
    std::int64_t number, offset, size;
  };
  // Needs the upload id from the create call, and is filled with each part's number and ETag as
  // the uploads succeed.
  CompleteMultipartUploadInput complete("flat", "parts", created->upload_id);
  for (const Part& part : {Part{1, 0, 100}, Part{2, 100, -1}}) {
    SCOPED_TRACE(part.number);
    UploadPartFromFileInput input("flat", "parts", created->upload_id);
    input.part_number = part.number;
    input.file_path = file;
    input.offset = part.offset;
    input.part_size = part.size;
    Result<UploadPartOutput> uploaded = run(upload_part_from_file(*client, input));
    ASSERT_TRUE(uploaded.has_value()) << uploaded.error().to_string();
    // The second part has no stated size, so its length is worked out by hand: 150 - 100 = 50.
    const std::size_t length = part.size >= 0 ? static_cast<std::size_t>(part.size) : 50;
    // Each part's CRC starts from 0 and covers that part alone, unlike the chained CRC of an
    // append.
    EXPECT_EQ(uploaded->hash_crc64ecma,
              platform::crc64(0, pattern_at(static_cast<std::size_t>(part.offset), length)));
    complete.parts.emplace_back(part.number, uploaded->etag);
  }
  Result<CompleteMultipartUploadOutput> completed =
      run(complete_multipart_upload(*client, complete));
  ASSERT_TRUE(completed.has_value()) << completed.error().to_string();
  // Equality with the whole source shows that the two ranges meet at byte 100 with no gap or
  // overlap.
  EXPECT_TRUE(emulator_->get_object("flat", "parts") == pattern_at(0, 150));
}

TEST_F(FileUploadOpsTest, PartSizePastTheEndOfTheFileFailsTheBody) {
  auto client = make_client(0);
  const std::string file = dir_.write("source", pattern_at(0, 150));
  Result<CreateMultipartUploadOutput> created =
      run(create_multipart_upload(*client, CreateMultipartUploadInput("flat", "short")));
  ASSERT_TRUE(created.has_value()) << created.error().to_string();
  UploadPartFromFileInput input("flat", "short", created->upload_id);
  input.file_path = file;
  input.offset = 100;
  // 100 + 80 goes 30 bytes past the end of the file. Translation accepts this and announces 80
  // bytes, so the failure comes only when the body runs out after 50.
  input.part_size = 80;
  Result<UploadPartOutput> uploaded = run(upload_part_from_file(*client, input));
  ASSERT_FALSE(uploaded.has_value());
  // The failure happens while sending, so the outer message is the general one and the reader's
  // reason has to be looked up in the source error.
  EXPECT_EQ(uploaded.error().message(), "do request error");
  ASSERT_NE(uploaded.error().source(), nullptr);
  EXPECT_EQ(uploaded.error().source()->kind, GenericErrorKind::HttpRequestError);
  // Searches for the text instead of comparing it whole, so any wording put around the reader's
  // message does not matter.
  EXPECT_NE(uploaded.error().source()->text.find("premature end, expected 80, actual 50"),
            std::string::npos)
      << uploaded.error().source()->text;
}

TEST_F(FileUploadOpsTest, RetriedPutReportsAgainFromStarted) {
  auto client = make_client();
  const std::string file = dir_.write("f", pattern_at(0, 300));
  // Makes the emulator answer a PUT of this key with status 500, so the upload needs a second
  // attempt to succeed.
  ASSERT_TRUE(emulator_->inject(R"({"method": "PUT", "key": "again", "status": 500})"));
  // The records are read only after the upload has ended, so the channel has to hold those of both
  // attempts; a fixed capacity would tie the test to their number.
  auto [sender, receiver] = platform::make_channel<DataTransferStatus>(platform::kUnboundedChannel);
  PutObjectFromFileInput input("flat", "again");
  input.file_path = file;
  input.set_async_data_transfer_listener(std::move(sender));
  Result<PutObjectOutput> output = run(put_object_from_file(*client, input));
  ASSERT_TRUE(output.has_value()) << output.error().to_string();
  // The second attempt must send the file from its first byte again; carrying on from where the
  // first one stopped would not give these 300 bytes.
  EXPECT_TRUE(emulator_->get_object("flat", "again") == pattern_at(0, 300));

  std::vector<DataTransferStatus> records;
  while (auto record = receiver.try_receive()) records.push_back(std::move(*record));
  // Only the Started records are collected, so the test does not depend on how many progress
  // records an attempt sends.
  std::vector<std::pair<DataTransferKind, std::int64_t>> starts;
  for (const auto& record : records) {
    EXPECT_EQ(record.operation, "PutObjectFromFile");
    EXPECT_EQ(record.key, "again");
    EXPECT_EQ(record.total_bytes, 300);
    if (record.kind == DataTransferKind::Started) {
      starts.emplace_back(record.kind, record.retry_count);
      // The count of consumed bytes goes back to 0 with each attempt and does not add up over
      // retries.
      EXPECT_EQ(record.consumed_bytes, 0);
    }
  }
  // One Started for each attempt, in order, with retry_count 0 for the first try and 1 for the
  // retry.
  EXPECT_EQ(starts, (std::vector<std::pair<DataTransferKind, std::int64_t>>{
                        {DataTransferKind::Started, 0}, {DataTransferKind::Started, 1}}));
  ASSERT_FALSE(records.empty());
  // The last record belongs to the retry and counts 300 bytes, the size of one full pass and not
  // of both.
  EXPECT_EQ(records.back().kind, DataTransferKind::Succeeded);
  EXPECT_EQ(records.back().retry_count, 1);
  EXPECT_EQ(records.back().consumed_bytes, 300);
}

// Setting both listeners silences both, yet the upload itself still succeeds. The two channels are
// separate so that each can be checked for records.
TEST_F(FileUploadOpsTest, BothListenersReportNothing) {
  auto client = make_client();
  const std::string file = dir_.write("f", pattern_at(0, 64));
  auto [sender, receiver] = platform::make_channel<DataTransferStatus>(platform::kUnboundedChannel);
  auto [sync_sender, sync_receiver] =
      platform::make_channel<DataTransferStatus>(platform::kUnboundedChannel);
  PutObjectFromFileInput input("flat", "quiet");
  input.file_path = file;
  input.set_async_data_transfer_listener(std::move(sender));
  input.data_transfer_listener = SyncDataTransferSender{std::move(sync_sender)};
  ASSERT_TRUE(run(put_object_from_file(*client, input)).has_value());
  // Checked after the upload has returned, so records sent at any point during it would still be
  // in the channel.
  EXPECT_EQ(receiver.size(), 0u);
  EXPECT_EQ(sync_receiver.size(), 0u);
}

TEST_F(FileUploadOpsTest, RateLimitedUploadIsPacedAtTheLimitersRate) {
  // 1 MiB at 256 KiB/s: about 4 s on the limiter's clock, which moves only
  // when the body waits on it.
  auto client = make_client();
  // 1 << 20 is 1048576 bytes, four times the limiter's 262144 per second.
  const std::string data = pattern_at(0, 1 << 20);
  const std::string file = dir_.write("big", data);
  auto clock = std::make_shared<body_testing::ManualClock>();
  PutObjectFromFileInput input("flat", "paced");
  input.file_path = file;
  // The limiter takes its time from the manual clock, so the test measures the waiting asked for
  // and need not spend four real seconds.
  input.rate_limiter = std::make_shared<RateLimiter>(256 * 1024, 256 * 1024, clock);
  ASSERT_TRUE(run(put_object_from_file(*client, input)).has_value());
  EXPECT_TRUE(emulator_->get_object("flat", "paced") == data);
  // 1048576 / 262144 = 4 s, with 0.1 s allowed below and 0.3 s above. The lower bound also rules
  // out a free first second: letting 256 KiB through at once would bring the time down to about 3
  // s.
  EXPECT_GE(clock->elapsed(), std::chrono::milliseconds(3900));
  EXPECT_LE(clock->elapsed(), std::chrono::milliseconds(4300));
}

}  // namespace
}  // namespace yorv_sdk
