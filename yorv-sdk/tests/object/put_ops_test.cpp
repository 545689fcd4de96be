// Whole-object uploads against the emulator: what each body kind sends,
// which failures each put retries and with which body, the CRC-64 check of
// the bytes sent, callbacks, and the per-request behaviour of the upload
// operations (Expect, content-type guessing, progress).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "object/test_support.h"
#include "platform/codec/crc.h"
#include "support/records_test_support.h"
#include "yorv_sdk/object/get_ops.h"
#include "yorv_sdk/object/put_ops.h"

namespace yorv_sdk {
namespace {

using namespace object_ops_testing;
using records_testing::TextStream;
using std::chrono::milliseconds;

// Bytes run 5, 18, 31 and so on and repeat every 251 positions. As 251 is a prime, the pattern
// does not line up with blocks of a power of two, so a block that is lost, repeated or out of
// place changes the content.
std::string put_pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 13 + 5) % 251);
  return out;
}

// A local file that lives as long as the object.
class PutTempFile {
 public:
  explicit PutTempFile(std::string_view content) {
    // The process id keeps test processes that run at once apart, and the counter keeps the files
    // of one process apart.
    static int counter = 0;
    path_ = std::filesystem::temp_directory_path() /
            ("object_put_ops_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    write(content);
  }
  // Pass the object by reference: a copy would hold the same path, and the first of the two to end
  // would remove the file for both.
  ~PutTempFile() { std::filesystem::remove(path_); }
  // Replaces the whole content. The stream is a temporary, so it is flushed and closed before the
  // call returns and a reader that opens the file next sees all of it. It is const because the
  // path stays the same.
  void write(std::string_view content) const {
    std::ofstream(path_, std::ios::binary | std::ios::trunc)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// Makes an input for the bucket "flat" with one buffer per string, so the caller decides where the
// body is split. The strings are copied and need not outlive the call.
PutObjectFromBufferInput put_buffer_input(std::string key, const std::vector<std::string>& parts) {
  PutObjectFromBufferInput input("flat", std::move(key));
  std::vector<platform::Bytes> buffers;
  for (const std::string& part : parts) buffers.push_back(platform::Bytes::copy_from(part));
  input.set_content_with_bytes_list(std::move(buffers));
  return input;
}

class PutOpsTest : public ObjectOpsTest {
 protected:
  // A client whose configuration the test adjusts.
  std::shared_ptr<YorvClientImpl> make_client_with(const std::function<void(ConfigHolder&)>& set,
                                                   std::shared_ptr<AsyncRuntime> runtime = {}) {
    YorvClientBuilder builder;
    builder.ak(std::string(kAccessKey))
        .sk(std::string(kSecretKey))
        .region("test-region-1")
        .endpoint(emulator_->endpoint())
        .runtime(runtime ? runtime : runtime_);
    builder.config().dns_cache_async_refresh = false;
    // These defaults are set before the test's own function runs, so a test can override either of
    // them.
    builder.config().connection_timeout = 5000;
    set(builder.config());
    auto client = std::move(builder).build();
    // An EXPECT, because ASSERT cannot be used in a function that returns a value. A failed build
    // is recorded with its error and gives a null pointer.
    EXPECT_TRUE(client.has_value()) << client.error().to_string();
    return client ? *client : nullptr;
  }

  // Keeps the order of the log, so the entry at index 0 is the first attempt. Requests with other
  // methods are left out.
  std::vector<LoggedRequest> logged_puts() const {
    std::vector<LoggedRequest> puts;
    for (LoggedRequest& request : logged_requests()) {
      if (request.method == "PUT") puts.push_back(std::move(request));
    }
    return puts;
  }
};

TEST_F(PutOpsTest, BufferPutStoresTheBuffersInOrder) {
  auto client = make_client();
  PutObjectFromBufferInput input = put_buffer_input("dir/a.bin", {"a", "bc", "def"});
  Result<PutObjectOutput> output = run(put_object_from_buffer(*client, input));
  ASSERT_TRUE(output.has_value()) << output.error().to_string();
  // The checksum covers the buffers as one run of bytes, so "a", "bc" and "def" must give the
  // value of "abcdef". A checksum per buffer, or another order, would not match.
  EXPECT_EQ(output->hash_crc64ecma, platform::crc64(0, "abcdef"));
  EXPECT_FALSE(output->etag.empty());
  EXPECT_EQ(output->request_info.status_code, 200);
  EXPECT_EQ(emulator_->get_object("flat", "dir/a.bin"), "abcdef");
  std::vector<LoggedRequest> puts = logged_puts();
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].header("Content-Length"), "6");
}

TEST_F(PutOpsTest, StreamPutSendsTheStreamOnce) {
  auto client = make_client();
  PutObjectInput input("flat", "stream.txt");
  // Two chunks, so the stored object and the checksum both depend on reading the stream to its
  // end.
  input.set_content(std::make_shared<TextStream>(std::vector<std::string>{"hello ", "world"}));
  Result<PutObjectOutput> first = run(put_object(*client, input));
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_EQ(first->hash_crc64ecma, platform::crc64(0, "hello world"));
  EXPECT_EQ(emulator_->get_object("flat", "stream.txt"), "hello world");
  // Without a stated length the stream goes out chunked, without Expect.
  std::vector<LoggedRequest> puts = logged_puts();
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_FALSE(puts[0].header("Content-Length").has_value());
  EXPECT_FALSE(puts[0].header("Expect").has_value());

  // The same input again: its cell is empty, so the object becomes empty.
  Result<PutObjectOutput> second = run(put_object(*client, input));
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  EXPECT_EQ(emulator_->get_object("flat", "stream.txt"), "");
}

TEST_F(PutOpsTest, RetriesDependOnTheBodyKind) {
  // 70000 bytes is above the 65536 after which a buffer put announces itself with Expect, so its
  // retries go through that exchange as well.
  const std::string data = put_pattern(70000);
  PutTempFile file(data);
  struct Case {
    std::string_view name;
    std::function<Result<PutObjectOutput>(const YorvClientImpl&)> put;
    std::size_t attempts;
    bool succeeds;
  };
  const Case cases[] = {
      {"stream put is never retried",
       [&](const YorvClientImpl& client) {
         // The input is built inside the function, so the stream is still unread when the put
         // begins.
         PutObjectInput input("flat", "k");
         input.set_content(std::make_shared<TextStream>(std::vector<std::string>{data}));
         return run(put_object(client, input));
       },
       1, false},
      {"buffer put resends the whole body",
       [&](const YorvClientImpl& client) {
         // Split into 100 and 69900 bytes. A retry has to begin again at the first buffer; one
         // that went on from the second would store the wrong content.
         PutObjectFromBufferInput input =
             put_buffer_input("k", {data.substr(0, 100), data.substr(100)});
         return run(put_object_from_buffer(client, input));
       },
       3, true},
      {"file put reopens the file",
       [&](const YorvClientImpl& client) {
         PutObjectFromFileInput input("flat", "k");
         input.file_path = file.path();
         return run(put_object_from_file(client, input));
       },
       3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(emulator_->reset());
    // A new runtime for each case, put in place before the client is made, so that the sleeps
    // counted below belong to this case.
    runtime_ = std::make_shared<RecordingRuntime>();
    auto client = make_client(3);
    // Two refusals and then a success: a put that retries takes 3 attempts with 2 sleeps between
    // them, while the stream put ends at the first 503 with 1 attempt and no sleep.
    ASSERT_TRUE(emulator_->inject(R"({"operation": "PutObject", "status": 503, "times": 2})"));
    Result<PutObjectOutput> output = c.put(*client);
    EXPECT_EQ(output.has_value(), c.succeeds) << (output ? "" : output.error().to_string());
    if (!output) {
      // The caller gets the server's own answer, with its status and the address asked for, and
      // not a general "retries used up" error.
      ASSERT_NE(output.error().server(), nullptr);
      EXPECT_EQ(output.error().server()->status_code, 503);
      EXPECT_EQ(output.error().request_url(), emulator_->bucket_endpoint("flat") + "/k");
    }
    std::vector<LoggedRequest> puts = logged_puts();
    ASSERT_EQ(puts.size(), c.attempts);
    EXPECT_EQ(runtime_->sleeps().size(), c.attempts - 1);
    if (c.succeeds) {
      // Every attempt announced the whole body and the last one stored it.
      for (const LoggedRequest& put : puts) {
        EXPECT_EQ(put.header("Content-Length"), std::to_string(data.size()));
      }
      // Compared inside EXPECT_TRUE so that a mismatch does not print 70000 bytes twice.
      EXPECT_TRUE(emulator_->get_object("flat", "k") == data);
      EXPECT_EQ(output->hash_crc64ecma, platform::crc64(0, data));
    }
  }
}

TEST_F(PutOpsTest, WrongServerCrc64FailsWithoutRetry) {
  // The client may retry here, so a single logged put shows that a checksum mismatch is not taken
  // as a reason to.
  auto client = make_client(3);
  ASSERT_TRUE(emulator_->inject(
      R"({"operation": "PutObject", "set_headers": {"x-yorv-hash-crc64ecma": "1"}})"));
  PutObjectFromBufferInput input = put_buffer_input("crc.bin", {"payload"});
  Result<PutObjectOutput> output = run(put_object_from_buffer(*client, input));
  ASSERT_FALSE(output.has_value());
  // "expect" names the value the server sent and "actual" the one computed from the bytes that
  // went out.
  EXPECT_EQ(output.error().message(),
            "expect crc64 1, actual crc64 " + std::to_string(platform::crc64(0, "payload")));
  // The upload was answered with success and the client turned it down, so the error counts as the
  // client's own.
  EXPECT_TRUE(output.error().is_client_error());
  EXPECT_TRUE(runtime_->sleeps().empty());
  EXPECT_EQ(logged_puts().size(), 1u);

  // With CRC checking off the same answer is taken as it is.
  auto unchecked = make_client_with([](ConfigHolder& config) { config.enable_crc = false; });
  // An injection without "times" serves one request, so the second put needs its own.
  ASSERT_TRUE(emulator_->inject(
      R"({"operation": "PutObject", "set_headers": {"x-yorv-hash-crc64ecma": "1"}})"));
  Result<PutObjectOutput> taken = run(put_object_from_buffer(*unchecked, input));
  ASSERT_TRUE(taken.has_value()) << taken.error().to_string();
  // With the check off the output carries the server's value unchanged, not one computed locally.
  EXPECT_EQ(taken->hash_crc64ecma, 1u);
}

TEST_F(PutOpsTest, ExpectContinueAboveTheThreshold) {
  struct Case {
    std::size_t size;
    bool expect;
  };
  auto client = make_client();
  // The limit itself still goes without the header: 65536 bytes do not ask, 65537 do. The pair
  // would catch a comparison that was off by one.
  for (const Case& c : {Case{65536, false}, Case{65537, true}}) {
    SCOPED_TRACE(c.size);
    // The log goes on between cases, and without this the first put found would be that of the
    // case before.
    ASSERT_TRUE(clear_log());
    PutObjectFromBufferInput input = put_buffer_input("big.bin", {put_pattern(c.size)});
    Result<PutObjectOutput> output = run(put_object_from_buffer(*client, input));
    ASSERT_TRUE(output.has_value()) << output.error().to_string();
    std::vector<LoggedRequest> puts = logged_puts();
    ASSERT_EQ(puts.size(), 1u);
    if (c.expect) {
      EXPECT_EQ(puts[0].header("Expect"), "100-continue");
    } else {
      EXPECT_FALSE(puts[0].header("Expect").has_value());
    }
  }
}

TEST_F(PutOpsTest, ContentTypeGuessedFromTheKey) {
  struct Case {
    std::string key;
    std::string given;
    // Empty means that the header must be absent, which is not the same as sent with an empty
    // value.
    std::optional<std::string> sent;
  };
  // The cases fix these rules: the extension's case does not matter, the last part of the key
  // decides ("dir.v2/notes.txt" is text), a given type wins over a guess, and a key with no known
  // extension sends no header.
  const Case cases[] = {
      {"photo.JPG", "", "image/jpeg"},
      {"dir.v2/notes.txt", "", "text/plain"},
      {"given.txt", "application/x-given", "application/x-given"},
      {"no-extension", "", std::nullopt},
      {"ends-with-dot.", "", std::nullopt},
      {"unknown.zzzq", "", std::nullopt},
  };
  auto client = make_client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    ASSERT_TRUE(clear_log());
    PutObjectFromBufferInput input = put_buffer_input(c.key, {"x"});
    // Set for every case: an empty string counts as no type given and leaves room for the guess.
    input.content_type = c.given;
    ASSERT_TRUE(run(put_object_from_buffer(*client, input)).has_value());
    std::vector<LoggedRequest> puts = logged_puts();
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].header("Content-Type"), c.sent);
  }
  // Switched off, nothing is guessed.
  auto plain = make_client_with([](ConfigHolder& config) { config.auto_content_type = false; });
  ASSERT_TRUE(clear_log());
  PutObjectFromBufferInput input = put_buffer_input("photo.jpg", {"x"});
  ASSERT_TRUE(run(put_object_from_buffer(*plain, input)).has_value());
  // at() throws when no put was logged, so the test fails cleanly where an index would read past
  // the end.
  EXPECT_FALSE(logged_puts().at(0).header("Content-Type").has_value());
}

TEST_F(PutOpsTest, UserMetadataRoundTrip) {
  auto client = make_client();
  PutObjectFromBufferInput input = put_buffer_input("meta.bin", {"m"});
  // Three keys, three rules: "Color" comes back in lower case while its value keeps its case, a
  // name and value outside ASCII survive the trip through headers, and a key that already has the
  // prefix does not get a second one, so it reads back as "kept".
  input.meta = {{"Color", "Blue"}, {"\xE5\x90\x8D", "\xE5\x80\xBC x"}, {"x-yorv-meta-kept", "k"}};
  ASSERT_TRUE(run(put_object_from_buffer(*client, input)).has_value());
  HeadObjectInput head_input("flat", "meta.bin");
  Result<HeadObjectOutput> head = run(head_object(*client, head_input));
  ASSERT_TRUE(head.has_value()) << head.error().to_string();
  EXPECT_EQ(head->meta,
            (HeaderMap{{"color", "Blue"}, {"\xE5\x90\x8D", "\xE5\x80\xBC x"}, {"kept", "k"}}));
}

TEST_F(PutOpsTest, CallbackAnswers) {
  auto client = make_client();
  PutObjectFromBufferInput input = put_buffer_input("cb.bin", {"c"});
  input.callback = "eyJ1cmwiOiJodHRwOi8vY2IifQ==";
  Result<PutObjectOutput> output = run(put_object_from_buffer(*client, input));
  ASSERT_TRUE(output.has_value()) << output.error().to_string();
  // Looks for the callback text anywhere in the answer, so the rest of the answer's body is free
  // to change.
  EXPECT_NE(output->callback_result.find("eyJ1cmwiOiJodHRwOi8vY2IifQ=="), std::string::npos)
      << output->callback_result;

  // The object is stored when only its callback fails: the answer names
  // its CRC-64 as any upload answer does.
  ASSERT_TRUE(emulator_->inject(R"({"operation": "PutObject", "status": 203,
      "embedded_error": true, "code": "CallbackFailed", "message": "callback failed",
      "headers": {"x-yorv-hash-crc64ecma": ")" +
                                std::to_string(platform::crc64(0, "c")) + R"("}})"));
  Result<PutObjectOutput> failed = run(put_object_from_buffer(*client, input));
  ASSERT_FALSE(failed.has_value());
  // server() is null for errors the client makes itself, so this tells the callback's failure
  // apart from a checksum complaint. The status is 203, a success by its number, so the error can
  // be known just from the body.
  const YorvServerError* server = failed.error().server();
  ASSERT_NE(server, nullptr) << failed.error().to_string();
  EXPECT_EQ(server->status_code, 203);
  EXPECT_EQ(server->code, "CallbackFailed");
  EXPECT_EQ(server->message, "callback failed");

  // Without a callback the body of a 2xx answer is not read.
  PutObjectFromBufferInput plain = put_buffer_input("plain.bin", {"p"});
  Result<PutObjectOutput> no_callback = run(put_object_from_buffer(*client, plain));
  ASSERT_TRUE(no_callback.has_value());
  EXPECT_EQ(no_callback->callback_result, "");
}

TEST_F(PutOpsTest, RefusedBeforeOrDuringTranslation) {
  auto client = make_client();
  // Starts before the first put, so the count of 2 further down covers the refused key as well as
  // both cases.
  platform::log::LogCapture capture;
  PutObjectFromBufferInput no_key = put_buffer_input("", {"x"});
  Result<PutObjectOutput> refused = run(put_object_from_buffer(*client, no_key));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "invalid object name");
  // An empty key is turned down before the request loop starts, so the loop logs nothing.
  EXPECT_TRUE(loop_lines(capture).empty());

  struct Case {
    std::string sse;
    std::string ssec_algorithm;
    std::string message;
  };
  // Both inputs get past the first check and fail while the request is put together: one names an
  // unknown algorithm, the other asks for two kinds of encryption at once.
  for (const Case& c : {Case{"SM4", "", "invalid encryption-decryption algorithm"},
                        Case{"AES256", "AES256", "both ssec and server side encryption are set"}}) {
    PutObjectFromBufferInput input = put_buffer_input("k", {"x"});
    input.server_side_encryption = c.sse;
    input.ssec_algorithm = c.ssec_algorithm;
    input.ssec_key = "key";
    input.ssec_key_md5 = "md5";
    Result<PutObjectOutput> output = run(put_object_from_buffer(*client, input));
    ASSERT_FALSE(output.has_value());
    EXPECT_EQ(output.error().message(), c.message);
  }
  // One line for each of the two cases. The loop did run for them, yet nothing reached the
  // emulator and no retry was waited for, as the next checks show.
  EXPECT_EQ(loop_lines(capture).size(), 2u);
  EXPECT_TRUE(logged_requests().empty());
  EXPECT_TRUE(runtime_->sleeps().empty());
}

TEST_F(PutOpsTest, ProgressOfABufferPut) {
  auto client = make_client();
  // The events are read after the put has ended, so the channel must have room for all of them; 64
  // is far more than the four expected.
  auto [sender, receiver] = platform::make_channel<DataTransferStatus>(64);
  PutObjectFromBufferInput input = put_buffer_input("progress.bin", {"abc", "defg"});
  input.set_async_data_transfer_listener(sender);
  ASSERT_TRUE(run(put_object_from_buffer(*client, input)).has_value());
  std::vector<DataTransferKind> kinds;
  while (auto status = receiver.try_receive()) {
    EXPECT_EQ(status->operation, "PutObjectFromBuffer");
    EXPECT_EQ(status->key, "progress.bin");
    // The total is known from the start, 3 + 4 bytes, and stands in each event, the first
    // included.
    EXPECT_EQ(status->total_bytes, 7);
    kinds.push_back(status->kind);
  }
  // Each of the two buffers gives one Transferred event, framed by a single Started and a single
  // Succeeded.
  EXPECT_EQ(kinds, (std::vector<DataTransferKind>{
                       DataTransferKind::Started, DataTransferKind::Transferred,
                       DataTransferKind::Transferred, DataTransferKind::Succeeded}));
}

TEST_F(PutOpsTest, FilePutSendsTheFileWithTheCallersExtras) {
  auto client = make_client();
  const std::string data = put_pattern(200000);
  PutTempFile file(data);
  PutObjectFromFileInput input("flat", "from-file.bin");
  input.file_path = file.path();
  // The extras reach the request under the names given: the header is sent as written, and the
  // query holds this one pair and nothing else.
  input.generic_input.request_header = StringMap{{"x-yorv-meta-extra", "1"}};
  input.generic_input.request_query = StringMap{{"x-test", "q"}};
  Result<PutObjectOutput> output = run(put_object_from_file(*client, input));
  ASSERT_TRUE(output.has_value()) << output.error().to_string();
  EXPECT_EQ(output->hash_crc64ecma, platform::crc64(0, data));
  EXPECT_TRUE(emulator_->get_object("flat", "from-file.bin") == data);
  std::vector<LoggedRequest> puts = logged_puts();
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].header("Content-Length"), std::to_string(data.size()));
  EXPECT_EQ(puts[0].header("x-yorv-meta-extra"), "1");
  EXPECT_EQ(puts[0].query, (Pairs{{"x-test", "q"}}));
  // A stated length cuts the file.
  input.content_length = 10;
  // The same input can be sent again because it holds a path and not an open stream. With a length
  // of 10 just the first 10 of the 200000 bytes are stored.
  ASSERT_TRUE(run(put_object_from_file(*client, input)).has_value());
  EXPECT_TRUE(emulator_->get_object("flat", "from-file.bin") == data.substr(0, 10));
}

// Rewrites a file during the wait before a retry.
class RewritingRuntime final : public AsyncRuntime {
 public:
  // Keeps a reference to the file, so the file has to outlive the runtime and any client that
  // holds it.
  RewritingRuntime(const PutTempFile& file, std::string content)
      : file_(file), content_(std::move(content)) {}
  // Tasks run on the shared test runtime; sleep() is the one place where the behaviour differs.
  platform::JoinHandle<void> spawn(asio::awaitable<void> task) override {
    return test_runtime()->spawn(std::move(task));
  }
  // Returns at once whatever the duration. The file is written when the sleep is awaited, after
  // the failed attempt and before the next one opens the file.
  asio::awaitable<void> sleep(std::chrono::nanoseconds) override {
    file_.write(content_);
    co_return;
  }
  std::shared_ptr<platform::Runtime> platform_runtime() override { return test_runtime(); }

 private:
  const PutTempFile& file_;
  std::string content_;
};

TEST_F(PutOpsTest, FilePutRetriesWithTheFileAsItIsThen) {
  // Declared before the client, so it is destroyed after it and the runtime's reference stays
  // valid.
  PutTempFile file("first version");
  auto client = make_client_with([](ConfigHolder&) {},
                                 std::make_shared<RewritingRuntime>(file, "second version!"));
  // A single 500, so there is one sleep and one rewrite before the attempt that succeeds.
  ASSERT_TRUE(emulator_->inject(R"({"operation": "PutObject", "status": 500})"));
  PutObjectFromFileInput input("flat", "changing.txt");
  input.file_path = file.path();
  Result<PutObjectOutput> output = run(put_object_from_file(*client, input));
  ASSERT_TRUE(output.has_value()) << output.error().to_string();
  EXPECT_EQ(emulator_->get_object("flat", "changing.txt"), "second version!");
  std::vector<LoggedRequest> puts = logged_puts();
  ASSERT_EQ(puts.size(), 2u);
  // "first version" has 13 bytes and "second version!" has 15. The lengths differ on purpose: a
  // length kept from the first attempt would cut the second body or leave the server waiting.
  EXPECT_EQ(puts[0].header("Content-Length"), "13");
  EXPECT_EQ(puts[1].header("Content-Length"), "15");
}

TEST_F(PutOpsTest, MissingFileFailsTheAttempt) {
  auto client = make_client();
  PutObjectFromFileInput input("flat", "k");
  // Names made by PutTempFile go on with a process id and a counter, so none of them can end in
  // "missing".
  input.file_path =
      (std::filesystem::temp_directory_path() / "object_put_ops_test_missing").string();
  Result<PutObjectOutput> output = run(put_object_from_file(*client, input));
  ASSERT_FALSE(output.has_value());
  // The file is opened as part of the attempt, so failing to open it is the client's error and no
  // request goes out.
  EXPECT_TRUE(output.error().is_client_error());
  EXPECT_TRUE(logged_requests().empty());

  // An empty path sends an empty object.
  input.file_path.clear();
  ASSERT_TRUE(run(put_object_from_file(*client, input)).has_value());
  EXPECT_EQ(emulator_->get_object("flat", "k"), "");
}

}  // namespace
}  // namespace yorv_sdk
