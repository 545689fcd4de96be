// Random-write streams against the storage-service emulator: what each
// commit sends on the wire, the bytes read back, and refusals by the
// service (a changed object, a forbidden overwrite, a failed part).
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/codec/crc.h"
#include "platform/sync/once_latch.h"
#include "support/random_write_test_support.h"
#include "support/temp_files.h"
#include "support/yorv_client_emulator_test_support.h"

namespace yorvnativeclient_core::random_write_testing::emulator_tests {
namespace {

using yorv_client::emulator_testing::CoreClientEmulatorTest;
using yorv_client::emulator_testing::kFlat;
using Operations = std::vector<std::string>;
using yorv_test::LoggedRequest;

constexpr std::int64_t kPart = 1024;

class RandomWriteEmulatorTest : public CoreClientEmulatorTest {
 protected:
  template <class T>
  T await(asio::awaitable<T> task) {
    auto done = client_->runtime->block_on(std::move(task));
    if (!done) yorv_test::stop_test("the task failed: " + done.error().message);
    return std::move(*done);
  }

  // A stream on `key` of the flat bucket; with in_files its parts go to
  // part files (a pool of buffers smaller than a part).
  // `budget`, when given, is the stream's own budget of part requests.
  std::shared_ptr<RandomWriteStream> open(
      std::string key, std::int64_t length, std::optional<ObjectInfo> info,
      std::uint8_t write_policy = 0, bool in_files = false,
      std::shared_ptr<common::TokenAcquirer> budget = nullptr) {
    WriteContextInputs in;
    in.client = client_;
    in.bucket = kFlat;
    in.key = std::move(key);
    in.part_size = kPart;
    in.length = length;
    in.object_info = std::move(info);
    in.write_policy = write_policy;
    in.temp_file_folder = folder_.path("parts");
    in.part_acquirer = std::move(budget);
    if (in_files) in.buffer_pool = common::BufferPool(kPart / 2, kPart, QuotaLimiter::create(0));
    auto context = WriteContext::create(std::move(in));
    EXPECT_TRUE(context.has_value());
    return RandomWriteStream::create(*context);
  }

  ObjectInfo stored(const std::string& key) {
    auto head = await(client_->async_head_object(kFlat, key, std::nullopt, std::nullopt));
    EXPECT_TRUE(head.has_value()) << head.error().to_string();
    return ObjectInfo{key, head->first.etag, head->first.size, head->first.crc64};
  }

  void put(const std::string& key, const std::string& data) {
    ASSERT_TRUE(emulator_->put_object(kFlat, key, data));
  }

  std::size_t open_uploads() {
    auto listed = await(backend_->list_multipart_uploads(kFlat, "", "", "", 1000));
    EXPECT_TRUE(listed.has_value());
    return listed ? listed->first.uploads.size() : 0;
  }

  void write_at(const std::shared_ptr<RandomWriteStream>& stream, std::int64_t offset,
                const std::string& data) {
    random_write_testing::write_at(*client_->runtime, stream, offset, data);
  }

  testing::TempFolder folder_;
};

TEST_F(RandomWriteEmulatorTest, OnePartObjectsArePutCopiedOrCompletedAloneAndReadBackExactly) {
  for (const bool in_files : {false, true}) {
    SCOPED_TRACE(in_files ? "part files" : "buffers");
    ASSERT_TRUE(emulator_->reset());
    const std::string src = pattern(700, 3);
    put("src", src);
    put("same", src);  // same bytes: the same etag as "src"

    struct Case {
      const char* label;
      std::function<std::shared_ptr<RandomWriteStream>()> arrange;
      Operations operations;
      std::string bytes;
    };
    const std::vector<Case> cases = {
        {"empty", [&] { return open("empty", 0, std::nullopt, 0, in_files); }, {"PutObject"}, ""},
        {"written",
         [&] {
           auto s = open("written", 0, std::nullopt, 0, in_files);
           write_at(s, 3, "seven b");
           return s;
         },
         {"PutObject"}, std::string(3, '\0') + "seven b"},
        {"untouched copy of another key",
         [&] { return open("same", 700, stored("src"), 1, in_files); }, {"CopyObject"}, src},
        {"untouched and already there",
         [&] { return open("src", 700, stored("src"), 1, in_files); }, {}, src},
        {"one part under an open upload",
         [&] {
           auto s = open("lone", 0, std::nullopt, 0, in_files);
           write_at(s, 0, pattern(kPart, 8));
           EXPECT_TRUE(
               await(s->write_context->create_multipart_upload(false, "")).has_value());
           return s;
         },
         {"UploadPart", "CompleteMultipartUpload"}, pattern(kPart, 8)},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.label);
      auto s = c.arrange();
      s->write_context->dirty = true;
      clear_log();
      auto flushed = await(s->do_async_flush());
      ASSERT_TRUE(flushed.has_value()) << flushed.error().to_string();
      EXPECT_EQ(logged_operations(), c.operations);
      const std::string key = s->key();
      EXPECT_EQ(emulator_->get_object(kFlat, key), c.bytes);
      // What the stream records is what the service holds.
      EXPECT_EQ(**s->write_context->load_object_info(), stored(key));
      EXPECT_EQ(stored(key).crc64, platform::crc64(0, c.bytes));
      EXPECT_EQ(flushed->first, stored(key).etag);
    }
    const LoggedRequest copy = [&] {
      auto s = open("same", 700, stored("src"), 1, in_files);
      s->write_context->dirty = true;
      clear_log();
      EXPECT_TRUE(await(s->do_async_flush()).has_value());
      return only_request("CopyObject");
    }();
    // The copy is conditional at both ends and never forbids overwriting.
    const std::string etag = stored("src").etag;
    EXPECT_EQ(copy.header("x-yorv-if-match"), etag);
    EXPECT_EQ(copy.header("x-yorv-copy-source-if-match"), etag);
    EXPECT_FALSE(copy.has_header("x-yorv-forbid-overwrite"));
  }
}

TEST_F(RandomWriteEmulatorTest, AMultipartCommitCopiesUntouchedPartsAndUploadsFilledOnes) {
  for (const bool in_files : {false, true}) {
    SCOPED_TRACE(in_files ? "part files" : "buffers");
    ASSERT_TRUE(emulator_->reset());
    const std::int64_t size = 5 * kPart - 100;
    std::string expected = pattern(static_cast<std::size_t>(size), 6);
    put("k", expected);
    const ObjectInfo before = stored("k");
    auto s = open("k", size, before, 1, in_files);
    write_at(s, kPart + 10, "dirty bytes");
    write_at(s, 3 * kPart + 500, "modified bytes");
    expected.replace(kPart + 10, 11, "dirty bytes");
    expected.replace(3 * kPart + 500, 14, "modified bytes");
    {
      // Part 4 Modified rather than Dirty: committed the same way.
      auto part = s->part_write_streams()[3];
      auto locked = part->status_lock.try_write();
      PartData data = std::move(*part->status).take_data();
      part->status.emplace(PartWriteStreamStatus::modified(std::nullopt, std::move(data)));
    }
    clear_log();
    auto flushed = await(s->do_async_flush());
    ASSERT_TRUE(flushed.has_value()) << flushed.error().to_string();
    const auto requests = logged_requests();
    EXPECT_TRUE(emulator_->get_object(kFlat, "k") == expected);
    const ObjectInfo after = stored("k");
    EXPECT_EQ(after.crc64, platform::crc64(0, expected));
    EXPECT_EQ(**s->write_context->load_object_info(), after);
    EXPECT_EQ(*flushed, FlushResult(after.etag, size));

    // One creation, a copy for each untouched part, a read and an upload
    // for each written one, one completion: nine requests.
    EXPECT_EQ(requests.size(), 9u);
    std::map<std::string, std::vector<std::string>> parts;
    for (const LoggedRequest& request : requests) {
      parts[request.operation].push_back(request.query_value("partNumber").value_or("-"));
      if (request.operation == "UploadPartCopy") {
        const int number = std::stoi(*request.query_value("partNumber"));
        const std::int64_t first = (number - 1) * kPart;
        const std::int64_t last = std::min(first + kPart, size) - 1;
        EXPECT_EQ(request.header("x-yorv-copy-source-range"),
                  "bytes=" + std::to_string(first) + "-" + std::to_string(last));
        EXPECT_EQ(request.header("x-yorv-copy-source-if-match"), before.etag);
      }
      if (request.operation == "GetObject") {
        EXPECT_EQ(request.header("If-Match"), before.etag);
      }
      if (request.operation == "CompleteMultipartUpload") {
        EXPECT_EQ(request.header("x-yorv-if-match"), before.etag);
      }
    }
    for (auto& [operation, numbers] : parts) std::sort(numbers.begin(), numbers.end());
    EXPECT_EQ(parts["UploadPartCopy"], (std::vector<std::string>{"1", "3", "5"}));
    EXPECT_EQ(parts["UploadPart"], (std::vector<std::string>{"2", "4"}));
    EXPECT_EQ(parts["GetObject"].size(), 2u);
    EXPECT_EQ(parts["CreateMultipartUpload"].size(), 1u);
    EXPECT_EQ(parts["CompleteMultipartUpload"].size(), 1u);
    EXPECT_EQ(open_uploads(), 0u);
  }
}

TEST_F(RandomWriteEmulatorTest, AnObjectChangedBehindTheStreamMakesItInvalidAndTheCloseSaysSo) {
  put("k", pattern(3 * kPart, 1));
  const ObjectInfo before = stored("k");
  auto s = open("k", 3 * kPart, before, 1);
  s->write_context->dirty = true;
  // The upload was opened while the object was still the stream's; then
  // someone else writes it.
  ASSERT_TRUE(await(s->write_context->create_multipart_upload(false, before.etag)).has_value());
  put("k", pattern(3 * kPart, 2));
  auto registry = std::make_shared<RandomWriteStreamContext>();
  client_->random_write_stream_context = registry;
  ASSERT_TRUE(registry->add_commit_stream("k", s));
  clear_log();
  const auto closed = client_->close(false);
  ASSERT_FALSE(closed.has_value());
  // The lowest failing part decides: its own 412, or, when another part's
  // 412 marked the stream first, its refusal with that reason.
  const std::string& message = closed.error().message();
  EXPECT_TRUE(message.starts_with("random-write streams not committed at close: flat/k: "))
      << message;
  EXPECT_NE(message.find("status_code: 412"), std::string::npos) << message;
  EXPECT_EQ(s->write_context->load_status()->kind(), WriteStreamStatus::Kind::Invalid);
  EXPECT_NE(s->write_context->load_status()->reason().find("status_code: 412"), std::string::npos);
  // The upload is gone, the other writer's object stays.
  EXPECT_EQ(logged_operations().back(), "AbortMultipartUpload");
  EXPECT_EQ(open_uploads(), 0u);
  EXPECT_EQ(emulator_->get_object(kFlat, "k"), pattern(3 * kPart, 2));
  client_.reset();  // closed already
}

// Untouched parts are copied from the version the stream began with, also
// when no write condition was asked for: another writer's newer version is
// never committed around this stream's bytes, nor in its place.
TEST_F(RandomWriteEmulatorTest, UntouchedPartsAreNeverCopiedFromANewerVersion) {
  struct Case {
    const char* label;
    std::int64_t length;
    const char* source;  // the object the stream began with
    const char* key;
    const char* copy;    // how its untouched parts are committed
  };
  const Case cases[] = {
      {"parts copied beside a rewritten one", 3 * kPart, "k", "k", "UploadPartCopy"},
      {"an untouched stream over another key", 700, "src", "dst", "CopyObject"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(emulator_->reset());
    put(c.source, pattern(c.length, 1));
    auto s = open(c.key, c.length, stored(c.source));
    if (c.length > kPart) write_at(s, kPart, std::string(kPart, 'x'));
    s->write_context->dirty = true;
    put(c.source, pattern(c.length, 2));
    clear_log();
    auto flushed = await(s->do_async_flush());
    const Operations sent = logged_operations();
    EXPECT_NE(std::find(sent.begin(), sent.end(), c.copy), sent.end());
    ASSERT_FALSE(flushed.has_value());
    EXPECT_NE(flushed.error().to_string().find("status_code: 412"), std::string::npos)
        << flushed.error().to_string();
    (void)await(s->async_close_and_invalid());
    EXPECT_EQ(open_uploads(), 0u);
    if (std::string_view(c.key) != c.source) {
      EXPECT_FALSE(emulator_->get_object(kFlat, c.key).has_value());
    }
    EXPECT_EQ(emulator_->get_object(kFlat, c.source), pattern(c.length, 2));
  }
}

TEST_F(RandomWriteEmulatorTest, AFailedPartAbortsTheStreamAndItsCloseAbortsTheUpload) {
  put("k", pattern(4 * kPart, 1));
  auto s = open("k", 4 * kPart, stored("k"));
  write_at(s, 2 * kPart - 1, "across parts 2 and 3");
  ASSERT_TRUE(emulator_->inject(
      R"({"query_values": {"partNumber": "2"}, "method": "PUT", "status": 500, "times": null})"));
  clear_log();
  auto flushed = await(s->do_async_flush());
  ASSERT_FALSE(flushed.has_value());
  ASSERT_TRUE(flushed.error().storage()->is_server_error());
  EXPECT_EQ(flushed.error().storage()->server()->status_code, 500);
  EXPECT_EQ(s->write_context->load_status()->kind(), WriteStreamStatus::Kind::Aborted);
  EXPECT_EQ(open_uploads(), 1u);
  for (const auto& operation : logged_operations()) {
    EXPECT_NE(operation, "CompleteMultipartUpload");
  }

  auto closed = await(s->async_close_and_invalid());
  ASSERT_FALSE(closed.has_value());
  // The stream failed before its close: reported with the first reason.
  EXPECT_EQ(closed.error().message(), s->write_context->load_status()->reason());
  EXPECT_EQ(open_uploads(), 0u);
  EXPECT_EQ(emulator_->get_object(kFlat, "k"), pattern(4 * kPart, 1));
}

// A close cut short by its time limit still reports the stream uncommitted,
// and leaves no multipart upload of it open on the service: neither one
// whose commit or abort it abandoned, nor one whose commit it never
// reached, nor one that the stream's own abort is asked to throw away after
// the client closed.
TEST_F(RandomWriteEmulatorTest, ACloseCutShortLeavesNoUploadOpen) {
  // BehindAbort: to be committed, behind another stream's abort.
  enum class Registered { Commit, Abort, Not, BehindAbort };
  enum class Hold { PartUpload, Permit, RegistryTask };
  struct Case {
    const char* label;
    Registered registered;
    Hold hold;  // what keeps the close past its limit
  };
  const Case cases[] = {
      {"a commit cut short while a part is sent", Registered::Commit, Hold::PartUpload},
      {"an abort cut short while it waits for a permit", Registered::Abort, Hold::Permit},
      {"an abort asked after the close was cut short", Registered::Not, Hold::RegistryTask},
      {"a commit never reached: the abort phase was cut short", Registered::BehindAbort,
       Hold::Permit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(emulator_->reset());
    client_->close(false);
    // Streams draw on their own budget only, so that the test can hold it.
    auto options = client_options(emulator_->endpoint());
    options.shared_upload_part_tasks = 0;
    auto built = build(std::move(options));
    ASSERT_TRUE(built.has_value()) << built.error().to_string();
    client_ = std::move(*built);

    const std::string original = pattern(3 * kPart, 1);
    put("k", original);
    auto budget = common::TokenAcquirer::create(2);
    auto s = open("k", 3 * kPart, stored("k"), 0, false, budget);
    write_at(s, kPart + 5, "dirty bytes");
    s->write_context->dirty = true;
    ASSERT_TRUE(await(s->write_context->create_multipart_upload(false, "")).has_value());
    ASSERT_EQ(open_uploads(), 1u);

    auto registry = std::make_shared<RandomWriteStreamContext>();
    client_->random_write_stream_context = registry;
    if (c.registered == Registered::Commit) ASSERT_TRUE(registry->add_commit_stream("k", s));
    if (c.registered == Registered::Abort) ASSERT_TRUE(registry->add_abort_stream("k", "t", s));
    std::shared_ptr<RandomWriteStream> ahead;
    if (c.registered == Registered::BehindAbort) {
      // Another stream with an upload of its own, whose abort waits.
      put("a", original);
      ahead = open("a", 3 * kPart, stored("a"), 0, false, budget);
      ahead->write_context->dirty = true;
      ASSERT_TRUE(await(ahead->write_context->create_multipart_upload(false, "")).has_value());
      ASSERT_TRUE(registry->add_abort_stream("a", "t", ahead));
      ASSERT_TRUE(registry->add_commit_stream("k", s));
    }
    std::vector<common::TokenAcquirer::OwnedPermit> held;
    auto gate = std::make_shared<platform::OnceLatch>();
    switch (c.hold) {
      case Hold::PartUpload:
        ASSERT_TRUE(emulator_->inject(R"({"operation": "UploadPart", "head_delay": 60})"));
        break;
      case Hold::Permit:
        while (auto permit = budget->try_acquire()) held.push_back(std::move(*permit));
        break;
      case Hold::RegistryTask: {
        auto wait = [](std::shared_ptr<platform::OnceLatch> gate) -> asio::awaitable<void> {
          co_await gate->wait();
        };
        ASSERT_TRUE(registry->set_background_task(0, client_->runtime->spawn(wait(gate))));
        break;
      }
    }
    clear_log();

    auto closed = client_->runtime->block_on(client_->async_close(1, false));
    ASSERT_TRUE(closed.has_value()) << closed.error().message;
    EXPECT_EQ(closed->has_value() ? "reported committed" : closed->error().message(),
              "close timed out after 1 seconds before the random-write streams were committed");
    ASSERT_TRUE(client_->is_closed());

    // What held the close up lets go only now.
    ASSERT_TRUE(emulator_->clear_faults());
    held.clear();
    if (c.registered == Registered::Not) EXPECT_TRUE(await(s->async_abort()).has_value());
    gate->set();

    EXPECT_TRUE(eventually([&] { return open_uploads() == 0; }));
    const Operations sent = logged_operations();
    EXPECT_GE(std::count(sent.begin(), sent.end(), "AbortMultipartUpload"), 1);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "CompleteMultipartUpload"), 0);
    EXPECT_TRUE(s->write_context->load_status()->is_failed());
    EXPECT_EQ(emulator_->get_object(kFlat, "k"), original);
  }
}

TEST_F(RandomWriteEmulatorTest, AForbiddenOverwriteAbortsWithoutInvalidating) {
  put("k", "already there");
  // Commits conditional on what the stream knows: nothing, so the object
  // must not exist yet.
  auto s = open("k", 0, std::nullopt, 1);
  write_at(s, 0, "mine");
  clear_log();
  auto flushed = await(s->do_async_flush());
  ASSERT_FALSE(flushed.has_value());
  EXPECT_EQ(only_request("PutObject").header("x-yorv-forbid-overwrite"), "true");
  EXPECT_EQ(flushed.error().storage()->server()->status_code, 409);
  EXPECT_EQ(s->write_context->load_status()->kind(), WriteStreamStatus::Kind::Aborted);
  EXPECT_EQ(emulator_->get_object(kFlat, "k"), "already there");
}

}  // namespace
}  // namespace yorvnativeclient_core::random_write_testing::emulator_tests
