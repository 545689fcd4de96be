// What a write stream sends and commits: one put or a multipart upload by
// size, appends, reuse of existing content, flushes, checkpoints, and its
// refusals.
#include "yorvnativeclient_core/write/write_stream.h"

#include <gtest/gtest.h>

#include <map>

#include "support/write_stream_test_support.h"

namespace yorvnativeclient_core::write_testing {
namespace {

using Names = std::vector<std::string>;

class WriteStreamTest : public WriteStreamFixture {
 protected:
  // The checkpoint the stream publishes once it lists `parts` uploaded
  // parts, as a resumed stream is given it.
  static auto checkpoint_listing(WriteStream& stream, std::size_t parts) {
    auto receiver = stream.writer().checkpoint_receiver();
    using Checkpoint = std::remove_cvref_t<decltype(**receiver->borrow())>;
    if (!receiver) {
      ADD_FAILURE() << "the stream keeps no checkpoints";
      return Checkpoint{};
    }
    EXPECT_TRUE(eventually([&] {
      auto value = receiver->borrow();
      return value && *value && (*value)->uploaded_parts &&
             (*value)->uploaded_parts->size() == parts;
    }));
    auto value = receiver->borrow();
    if (!value || !*value) return Checkpoint{};
    return **value;
  }

  // A new stream resumed from the upload a checkpoint names.
  template <typename Checkpoint>
  auto resume(const Checkpoint& checkpoint) {
    auto in = inputs();
    if (checkpoint.upload_id) {
      in.checkpoint_info =
          resumable_upload::CheckpointInfo{*checkpoint.upload_id, checkpoint.uploaded_parts};
    }
    return open(std::move(in));
  }
};

TEST_F(WriteStreamTest, AnObjectOfOnePartIsOnePutAndALongerOneAMultipartUpload) {
  struct Case {
    const char* label;
    std::size_t size;
    Names requests;
  };
  const std::vector<Case> cases = {
      {"empty", 0, {"put_object"}},
      {"a few bytes", 5, {"put_object"}},
      {"exactly one part", kMiB, {"put_object"}},
      {"one byte more", kMiB + 1,
       {"create_multipart_upload", "upload_part", "upload_part", "complete_multipart_upload"}},
      {"three parts", 3 * kMiB,
       {"create_multipart_upload", "upload_part", "upload_part", "upload_part",
        "complete_multipart_upload"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    backend_ = std::make_shared<WriteMemoryBackend>();
    client_ = make_client();
    auto stream = put();
    const std::string data = pattern(c.size, static_cast<int>(c.size % 13));
    write_all(*stream, data, 300000);
    auto closed = stream->close();
    ASSERT_TRUE(closed.has_value()) << closed.error().to_string();
    expect_object("k", data);
    Names sent = backend_->request_names();
    std::sort(sent.begin() + (sent.size() > 2 ? 1 : 0), sent.end() - (sent.size() > 2 ? 1 : 0));
    EXPECT_EQ(sent, c.requests);
    EXPECT_EQ(stream->offset(), static_cast<std::int64_t>(c.size));
    EXPECT_TRUE(stream->is_closed());
  }
}

// Every body goes with the CRC-64 its writer took as it staged the bytes,
// the one put of a small object too, so that the send does not digest the
// bytes a second time.
TEST_F(WriteStreamTest, StagedBodiesGoWithTheCrc64TheWriterTook) {
  for (std::size_t size : {std::size_t{100}, std::size_t(3 * kMiB + 7)}) {
    SCOPED_TRACE(size);
    backend_ = std::make_shared<WriteMemoryBackend>();
    client_ = make_client();
    auto stream = put();
    const std::string data = pattern(size, 4);
    write_all(*stream, data, 300000);
    ASSERT_TRUE(stream->close().has_value());
    expect_object("k", data);
    int bodies = 0;
    for (const WriteRequest& request : backend_->requests()) {
      if (request.operation == "put_object") {
        EXPECT_EQ(request.given_crc64, platform::crc64(0, data));
        ++bodies;
      }
      if (request.operation == "upload_part") {
        const std::size_t at = static_cast<std::size_t>(request.part_number - 1) * kMiB;
        EXPECT_EQ(request.given_crc64, platform::crc64(0, std::string_view(data).substr(at, kMiB)))
            << request.part_number;
        ++bodies;
      }
    }
    EXPECT_EQ(bodies, size <= static_cast<std::size_t>(kMiB) ? 1 : 4);
  }
}

// An immutable buffer written whole is kept as the parts' bytes instead of
// copied, in pieces of at least 64 KiB (shorter ones are copied): the
// object is every byte in order, the kept bytes count in the buffer quota
// while they are held, and they are let go once their parts are sent.
TEST_F(WriteStreamTest, KeptBuffersAreThePartsBytesUntilTheirPartsAreSent) {
  client_ = make_client(8 * kMiB);
  backend_->hold_operation("upload_part");
  auto stream = put();
  const std::string data = pattern(3 * kMiB + 200000, 6);
  std::vector<std::weak_ptr<const void>> owners;
  std::size_t at = 0;
  // A small copied write first, so that the kept buffers start mid-part.
  ASSERT_TRUE(stream->write(std::string_view(data).substr(0, 1000)).has_value());
  at += 1000;
  for (std::size_t length : {std::size_t{700000}, std::size_t{30000}, std::size_t(2 * kMiB)}) {
    auto owner = std::make_shared<std::string>(data.substr(at, length));
    owners.push_back(owner);
    const auto span = std::span(reinterpret_cast<const std::uint8_t*>(owner->data()), length);
    auto kept = platform::Bytes::from_owner(owner, span, length);
    owner.reset();
    auto written = run(*runtime_, stream->async_write_kept(std::move(kept)));
    ASSERT_TRUE(written.has_value()) << written.error().to_string();
    EXPECT_EQ(*written, static_cast<std::int64_t>(length));
    at += length;
  }
  ASSERT_TRUE(stream->write(std::string_view(data).substr(at)).has_value());
  ASSERT_TRUE(eventually([&] { return backend_->held() >= 1; }));
  // Part 1 (held) keeps its kept bytes, counted in the quota.
  EXPECT_FALSE(owners[0].expired());
  EXPECT_GE(buffer_quota_->used(), 700000u);
  backend_->release_held();
  ASSERT_TRUE(stream->close().has_value());
  expect_object("k", data);
  for (const auto& owner : owners) EXPECT_TRUE(eventually([&] { return owner.expired(); }));
  EXPECT_TRUE(eventually([&] { return buffer_quota_->used() == 0; }));
  // Parts holding kept bytes are digested as they are sent, not before.
  for (const WriteRequest& request : backend_->requests()) {
    if (request.operation == "upload_part" && request.part_number <= 3) {
      EXPECT_FALSE(request.given_crc64.has_value()) << request.part_number;
    }
  }
}

// A buffer quota that holds one part's buffers lets a part fill whatever
// mix of kept and copied writes fills it: kept pieces after a partly
// filled buffer, or copied bytes after a kept piece (each taking a new
// buffer), must not make the part reserve more than its buffers.
TEST_F(WriteStreamTest, KeptAndCopiedWritesFillAPartWithinTheQuotaOfOnePart) {
  struct Write {
    std::size_t length;
    bool kept;
  };
  struct Case {
    const char* label;
    std::vector<Write> writes;
  };
  std::vector<Write> alternating;
  for (int i = 0; i < 6; ++i) {
    alternating.push_back({1, false});
    alternating.push_back({70000, true});
  }
  const std::vector<Case> cases = {
      {"kept after a partly filled buffer", {{1, false}, {kMiB - 1, true}}},
      {"copied between kept", {{600000, true}, {1000, false}, {kMiB - 601000, true}}},
      {"copied and kept by turns", alternating},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    backend_ = std::make_shared<WriteMemoryBackend>();
    client_ = make_client(kMiB);  // one part's buffers
    auto stream = put();
    std::string data;
    // The part is all that holds quota: a write that waits for quota
    // waits for nothing, and fails the case.
    auto write_each = [&] {
      for (const Write& w : c.writes) {
        auto owner =
            std::make_shared<std::string>(pattern(w.length, static_cast<int>(data.size() % 11)));
        data += *owner;
        const auto span = std::span(reinterpret_cast<const std::uint8_t*>(owner->data()), w.length);
        auto task = start(w.kept ? stream->async_write_kept(
                                       platform::Bytes::from_owner(owner, span, w.length))
                                 : stream->async_write(span));
        if (!eventually([&] { return task.is_finished() || buffer_quota_->wait_count() > 0; })) {
          ADD_FAILURE() << "the write neither ended nor waited";
          return false;
        }
        if (!task.is_finished()) {
          stream->writer().upload_context()->cancel_detached(runtime_, "the write waits");
          (void)task.join_blocking();
          ADD_FAILURE() << "a write waits for quota at offset " << data.size() - w.length;
          return false;
        }
        auto written = task.join_blocking();
        if (!written || !*written) {
          ADD_FAILURE() << "a write failed at offset " << data.size() - w.length;
          return false;
        }
      }
      return true;
    };
    if (!write_each()) continue;
    ASSERT_TRUE(stream->close().has_value());
    expect_object("k", data);
    EXPECT_TRUE(eventually([&] { return buffer_quota_->used() == 0; }));
  }
}

TEST_F(WriteStreamTest, MetadataDoesNotDependOnTheObjectsSize) {
  for (std::size_t size : {std::size_t{10}, std::size_t(2 * kMiB + 3)}) {
    SCOPED_TRACE(size);
    MetaParameters meta;
    meta.cache_control = "no-cache";
    meta.user_meta["owner"] = "tests";
    WriteParameters parameters;
    parameters.content_type = "text/plain";
    auto stream = client_->put_object("b", "k" + std::to_string(size), parameters, meta);
    ASSERT_TRUE(stream.has_value()) << stream.error().to_string();
    write_all(**stream, pattern(size), kMiB);
    ASSERT_TRUE((*stream)->close().has_value());
    auto stored = backend_->object("k" + std::to_string(size));
    ASSERT_TRUE(stored && stored->meta);
    EXPECT_EQ(stored->meta->cache_control, "no-cache");
    EXPECT_EQ(stored->meta->user_meta.at("owner"), "tests");
    EXPECT_EQ(stored->write_parameters.content_type, "text/plain");
  }
}

TEST_F(WriteStreamTest, AppendsLandOneAfterAnotherAtTheObjectsEnd) {
  backend_->bucket_type = yorv_sdk::BucketType::Hns;
  auto stream = put(8 * kMiB);
  // A flush to the service on a hierarchical bucket turns the stream to
  // appends, before any object exists.
  ASSERT_TRUE(stream->flush(true).has_value());
  const std::string data = pattern(24 * kMiB, 3);
  write_all(*stream, data, 8 * kMiB);
  ASSERT_TRUE(stream->close().has_value());
  expect_object("k", data);
  std::vector<std::int64_t> offsets;
  for (const auto& request : backend_->requests()) {
    if (request.operation == "append_object") offsets.push_back(request.offset);
  }
  EXPECT_EQ(offsets, (std::vector<std::int64_t>{0, 8388608, 16777216}));
  EXPECT_EQ(backend_->object("k")->type, "Appendable");
}

TEST_F(WriteStreamTest, AnAppendContinuesAnAppendableObject) {
  const std::string old = pattern(3000, 1);
  backend_->put("k", old, "Appendable");
  auto existing = backend_->object("k");
  auto stream = client_->append_object("b", "k", WriteParameters{},
                                       EtagSize{existing->etag, 3000, existing->crc64}, std::nullopt);
  ASSERT_TRUE(stream.has_value()) << stream.error().to_string();
  EXPECT_EQ((*stream)->offset(), 3000);
  const std::string tail = pattern(kMiB + 10, 2);
  write_all(**stream, tail, 400000);
  ASSERT_TRUE((*stream)->close().has_value());
  expect_object("k", old + tail);
  EXPECT_EQ(backend_->request_names(), (Names{"append_object", "append_object"}));
}

TEST_F(WriteStreamTest, AppendWithoutTheExistingObjectIsRefused) {
  auto stream = client_->append_object("b", "k", WriteParameters{}, std::nullopt, std::nullopt);
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().message(), "etag_size must not be none");
  EXPECT_TRUE(backend_->requests().empty());
}

// The reuse of existing content: whole parts and long remainders are copied
// by the service, a short remainder after whole parts with the last one
// (read back, its bytes could not be checked); content shorter than a part
// is read back whole up to the read-back limit, and copied above it.
TEST_F(WriteStreamTest, ExistingContentIsCopiedOrReadBackAheadOfTheNewBytes) {
  struct Case {
    const char* label;
    std::int64_t part_size;
    std::int64_t existing;
    std::vector<std::string> copies;
    std::vector<std::string> read_back;
  };
  const std::vector<Case> cases = {
      {"remainder of 4 MiB copied", 8 * kMiB, 20 * kMiB,
       {"bytes=0-8388607", "bytes=8388608-16777215", "bytes=16777216-20971519"}, {}},
      {"short remainder copied with the last part", 8 * kMiB, 10 * kMiB, {"bytes=0-10485759"},
       {}},
      {"exactly one part", 8 * kMiB, 8 * kMiB, {"bytes=0-8388607"}, {}},
      {"two whole parts", 8 * kMiB, 16 * kMiB, {"bytes=0-8388607", "bytes=8388608-16777215"},
       {}},
      {"shorter than the read-back limit", 8 * kMiB, 4194303, {}, {"bytes=0-4194302"}},
      {"shorter than a part, above the read-back limit", 8 * kMiB, 6 * kMiB,
       {"bytes=0-6291455"}, {}},
      {"small parts", kMiB, 3670016, {"bytes=0-1048575", "bytes=1048576-2097151",
                                      "bytes=2097152-3670015"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    backend_ = std::make_shared<WriteMemoryBackend>();
    client_ = make_client();
    const std::string old = pattern(static_cast<std::size_t>(c.existing), 5);
    backend_->put("k", old);
    auto existing = backend_->object("k");
    auto in = inputs(c.part_size);
    in.etag_size = EtagSize{existing->etag, c.existing, existing->crc64};
    auto stream = open(std::move(in));
    ASSERT_TRUE(stream);
    const std::string tail = pattern(kMiB + 7, 9);
    write_all(*stream, tail, 500000);
    auto closed = stream->close();
    ASSERT_TRUE(closed.has_value()) << closed.error().to_string();
    expect_object("k", old + tail);
    std::vector<std::string> copies;
    std::vector<std::string> reads;
    for (const auto& request : backend_->requests()) {
      if (request.operation == "upload_part_copy") copies.push_back(request.detail);
      if (request.operation == "get_object") reads.push_back(request.detail);
    }
    std::sort(copies.begin(), copies.end(), [](const std::string& a, const std::string& b) {
      return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    std::vector<std::string> expected_copies = c.copies;
    std::sort(expected_copies.begin(), expected_copies.end(),
              [](const std::string& a, const std::string& b) {
                return a.size() != b.size() ? a.size() < b.size() : a < b;
              });
    EXPECT_EQ(copies, expected_copies);
    EXPECT_EQ(reads, c.read_back);
    for (auto [number, sends] : backend_->part_sends()) EXPECT_EQ(sends, 1) << number;
  }
}

// A read-back is one request, counted once when its answer arrives; each
// chunk of the answer then adds its bytes to the traffic and its wait to a
// read latency of its size, and counts no request of its own.
TEST_F(WriteStreamTest, AReadBackCountsOneRequestAndTheTrafficOfEachChunk) {
  const std::int64_t existing_size = 300000;  // five chunks of the memory backend's answer
  backend_->put("k", pattern(static_cast<std::size_t>(existing_size), 5));
  auto existing = backend_->object("k");
  auto in = inputs(8 * kMiB);
  in.etag_size = EtagSize{existing->etag, existing_size, existing->crc64};
  auto stream = open(std::move(in));
  ASSERT_TRUE(stream);
  sink_->clear();
  ASSERT_TRUE(stream->write(pattern(1000, 9)).has_value());
  ASSERT_TRUE(stream->close().has_value());

  std::map<std::string, std::int64_t> counts;  // "kind name" -> emits
  std::int64_t traffic = 0;
  for (const testing::Emitted& emitted : sink_->emitted()) {
    if (emitted.tags.empty() || emitted.tags[0] != std::pair<std::string, std::string>{
                                                       "action", "get_object"}) {
      continue;
    }
    EXPECT_EQ(emitted.tags, (testing::TagList{{"action", "get_object"}, {"bucket", "b"}}))
        << emitted.name;
    ++counts[emitted.kind + " " + emitted.name];
    if (emitted.name == "uniclient.req.traffic") traffic += emitted.value;
  }
  EXPECT_EQ(counts["counter uniclient.req.succeed"], 1);
  EXPECT_EQ(counts["timer uniclient.req.latency"], 1);
  EXPECT_EQ(traffic, existing_size);
  EXPECT_EQ(counts["counter uniclient.req.traffic"], 5);
  EXPECT_EQ(counts["timer uniclient.read.latency.64kb"], 5);
  EXPECT_EQ(counts.size(), 4u);
}

// With parts near the largest size, the last whole part and a short
// remainder are too long for one copy: they go as two copies, never as a
// read-back whose bytes nothing could check. The objects are too large to
// hold, so the uploader's own queue is read instead.
TEST_F(WriteStreamTest, ExistingContentWithTheLargestPartsIsCopiedInFull) {
  std::unique_ptr<write_stream::ObjectUploader> uploader = make_uploader(write_stream::kMaxPartSize);
  ASSERT_TRUE(uploader);
  auto queue = std::make_shared<write_stream::Dispatcher>(8);
  std::shared_ptr<write_stream::Dispatcher> pulled = std::exchange(uploader->dispatcher, queue);
  uploader->next_write_offset = 2 * write_stream::kMaxPartSize + 100;
  auto combined = run(*runtime_, uploader->do_combine());
  ASSERT_TRUE(combined.has_value()) << combined.error().to_string();
  queue->close();
  std::vector<std::pair<std::int64_t, std::int64_t>> copies;
  while (auto part = run(*runtime_, queue->pull())) {
    ASSERT_TRUE(part->copy_part_context.has_value());
    copies.emplace_back(part->copy_part_context->first_byte, part->copy_part_context->last_byte);
  }
  const std::int64_t part = write_stream::kMaxPartSize;
  const std::int64_t half = part / 2;
  const std::vector<std::pair<std::int64_t, std::int64_t>> expected = {
      {0, part - 1}, {part, part + half - 1}, {part + half, 2 * part + 99}};
  EXPECT_EQ(copies, expected);
  for (const auto& request : backend_->requests()) EXPECT_NE(request.operation, "get_object");
  pulled->close();
  write_stream::ObjectUploader::abandon(std::move(uploader));
}

// Copies of existing content take part numbers ahead of the new bytes: the
// stream accepts no more new bytes than the parts left after them hold,
// and enough to use each of those parts. The objects are too large to
// hold, so the uploader's own queue is read instead.
TEST_F(WriteStreamTest, CopiesOfExistingContentCountInTheStreamsLimit) {
  struct Case {
    const char* label;
    std::int64_t part_size;
    std::int64_t existing;
  };
  const std::int64_t largest = write_stream::kMaxPartSize;
  const std::vector<Case> cases = {
      {"short remainder with the last part", 8 * kMiB, 16 * kMiB + 1000},
      {"long remainder copied alone", 8 * kMiB, 21 * kMiB},
      {"shorter than a part, above the read-back limit", 8 * kMiB, 6 * kMiB},
      {"largest parts, remainder in two copies", largest, 2 * largest + 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::unique_ptr<write_stream::ObjectUploader> uploader = make_uploader(c.part_size);
    ASSERT_TRUE(uploader);
    auto queue = std::make_shared<write_stream::Dispatcher>(8);
    std::shared_ptr<write_stream::Dispatcher> pulled = std::exchange(uploader->dispatcher, queue);
    uploader->next_write_offset = c.existing;
    auto combined = run(*runtime_, uploader->do_combine());
    ASSERT_TRUE(combined.has_value()) << combined.error().to_string();
    queue->close();
    std::int64_t copies = 0;
    std::int64_t copied = 0;
    while (auto part = run(*runtime_, queue->pull())) {
      ASSERT_TRUE(part->copy_part_context.has_value());
      ++copies;
      copied = part->copy_part_context->last_byte + 1;
    }
    EXPECT_EQ(copied, c.existing);
    // The new bytes start a part of their own after the copies.
    const std::int64_t data_parts = (uploader->max_size - copied + c.part_size - 1) / c.part_size;
    EXPECT_EQ(copies + data_parts, write_stream::kMaxParts);
    pulled->close();
    write_stream::ObjectUploader::abandon(std::move(uploader));
  }
}

// Part 1's task holds its part-task permit while it waits to learn how to
// send. A copy of existing content is never the whole object, so it starts
// the multipart upload: with one part task and no shared budget, copies
// queued behind part 1 would otherwise wait for it forever, and the writer
// with them.
TEST_F(WriteStreamTest, CopiesOfExistingContentStartTheUploadWithOnePartTask) {
  std::unique_ptr<write_stream::ObjectUploader> uploader =
      make_uploader(write_stream::kMaxPartSize, 1);
  ASSERT_TRUE(uploader);
  // No copy is answered: the objects are too large to hold.
  backend_->hold_operation("upload_part_copy");
  // Eleven copies: more than the queues, the execute task and part 1's task
  // can hold.
  uploader->next_write_offset = 10 * write_stream::kMaxPartSize + 1;
  auto combined = start(uploader->do_combine());
  EXPECT_TRUE(eventually([&] { return backend_->held() == 1; }));
  EXPECT_EQ(uploader->multipart_upload_context->kind(),
            write_stream::MultipartUploadContext::kMultipart);
  EXPECT_EQ(backend_->request_names(), (Names{"create_multipart_upload", "upload_part_copy"}));
  // Cancelled, the stream drops the held copy and the queued parts, and
  // the combine returns.
  run(*runtime_, uploader->upload_context->cancel("test over"));
  ASSERT_TRUE(combined.join_blocking().has_value());
  backend_->release_held();
  write_stream::ObjectUploader::abandon(std::move(uploader));
}

TEST_F(WriteStreamTest, TheCallersBytesAreCopiedBeforeWriteReturns) {
  auto stream = put();
  std::string buffer = pattern(kMiB + 100, 3);
  const std::string original = buffer;
  ASSERT_TRUE(stream->write(buffer).has_value());
  buffer.assign(buffer.size(), 'X');  // the caller reuses its buffer at once
  ASSERT_TRUE(stream->close().has_value());
  expect_object("k", original);
}

TEST_F(WriteStreamTest, FlushWithoutCommitSendsNothing) {
  auto stream = put();
  ASSERT_TRUE(stream->write(pattern(10)).has_value());
  ASSERT_TRUE(stream->flush(false).has_value());
  EXPECT_TRUE(backend_->requests().empty());
  ASSERT_TRUE(stream->close().has_value());
  expect_object("k", pattern(10));
}

TEST_F(WriteStreamTest, AFlushToTheServiceCommitsAndTheStreamGoesOn) {
  for (auto type : {yorv_sdk::BucketType::Fns, yorv_sdk::BucketType::Hns}) {
    SCOPED_TRACE(type == yorv_sdk::BucketType::Fns ? "flat" : "hierarchical");
    backend_ = std::make_shared<WriteMemoryBackend>();
    backend_->bucket_type = type;
    client_ = make_client();
    auto stream = put();
    const std::string first = pattern(3 * kMiB + 5, 1);
    write_all(*stream, first, kMiB);
    ASSERT_TRUE(stream->flush(true).has_value());
    expect_object("k", first);
    EXPECT_EQ(stream->offset(), static_cast<std::int64_t>(first.size()));
    const std::string second = pattern(2 * kMiB, 2);
    write_all(*stream, second, kMiB);
    ASSERT_TRUE(stream->flush(true).has_value());
    ASSERT_TRUE(stream->flush(true).has_value());
    ASSERT_TRUE(stream->close().has_value());
    expect_object("k", first + second);
    EXPECT_EQ(backend_->open_uploads(), 0u);
  }
}

TEST_F(WriteStreamTest, RefusalsOfTheWriteCalls) {
  auto stream = put(1);  // at most 10000 bytes
  auto wrong = stream->writer().write_offset({}, 5);
  auto wrong_offset = runtime_->block_on(std::move(wrong));
  ASSERT_TRUE(wrong_offset.has_value());
  EXPECT_EQ(wrong_offset->error().message(), "unexpected start to write, expect 0, actual 5");
  auto too_long = stream->write(pattern(10001));
  EXPECT_EQ(too_long.error().message(), "exceed the max size, max size is 10000");
  EXPECT_EQ(stream->write(std::string_view()).value(), 0);
  ASSERT_TRUE(stream->close().has_value());
  EXPECT_EQ(stream->write(pattern(1)).error().message(), "write on closed object writer");
  EXPECT_EQ(stream->flush(false).error().message(), "flush on closed object writer");
  EXPECT_EQ(stream->flush(true).error().message(), "flush on closed object writer");
  EXPECT_EQ(stream->abort().error().message(), "abort on closed object writer");
}

TEST_F(WriteStreamTest, PartSizesAreClampedAndTheEntryChoosesThem) {
  EXPECT_EQ(write_stream::clamp_part_size(0), 8388608);
  EXPECT_EQ(write_stream::clamp_part_size(-3), 8388608);
  EXPECT_EQ(write_stream::clamp_part_size(5368709121), 5368709120);
  EXPECT_EQ(write_stream::clamp_part_size(5368709120), 5368709120);
  EXPECT_EQ(write_stream::clamp_part_size(1), 1);
  // An existing object as large as part size × 10000 is refused before any
  // request.
  auto in = inputs(8388608);
  in.etag_size = EtagSize{"e", 83886080000, 0};
  auto made = runtime_->block_on(WriteStream::create(std::move(in)));
  ASSERT_TRUE(made.has_value());
  ASSERT_FALSE(made->has_value());
  EXPECT_EQ(made->error().message(), "exceed the max size, max size is [83886080000]");
  EXPECT_TRUE(backend_->requests().empty());
}

TEST_F(WriteStreamTest, CheckpointsListGapFreePartsAndAStreamResumesFromThem) {
  auto in = inputs();
  in.checkpoint = true;
  auto first = open(std::move(in));
  const std::string data = pattern(5 * kMiB + 100, 4);
  write_all(*first, data.substr(0, 3 * kMiB + 10), kMiB);
  auto checkpoint = checkpoint_listing(*first, 3);
  ASSERT_TRUE(checkpoint.uploaded_parts && checkpoint.uploaded_parts->size() == 3);
  ASSERT_TRUE(checkpoint.upload_id.has_value());
  for (const auto& [number, part] : *checkpoint.uploaded_parts) {
    EXPECT_EQ(part.part_number, number);
    EXPECT_EQ(part.offset, (number - 1) * kMiB);
    EXPECT_EQ(part.size, kMiB);
    EXPECT_EQ(part.crc64, platform::crc64(0, data.substr((number - 1) * kMiB, kMiB)));
  }

  auto resumed = resume(checkpoint);
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->offset(), 3 * kMiB);
  write_all(*resumed, data.substr(3 * kMiB), kMiB);
  ASSERT_TRUE(resumed->close().has_value());
  expect_object("k", data);
}

// A stream that continues an existing object copies its bytes into the
// first part; a checkpoint lists that copy with no CRC-64 of its own. The
// stream resumed from it completes the object without taking the missing
// CRC-64 for a damaged part, and sends no listed part again.
TEST_F(WriteStreamTest, AStreamResumedPastACopiedPartCompletesAndSendsNoListedPartAgain) {
  const std::string old = pattern(2 * kMiB, 5);
  backend_->put("k", old);
  auto existing = backend_->object("k");
  auto in = inputs();
  in.checkpoint = true;
  in.etag_size = EtagSize{existing->etag, 2 * kMiB, existing->crc64};
  auto first = open(std::move(in));
  ASSERT_TRUE(first);
  const std::string tail = pattern(3 * kMiB + 100, 8);
  write_all(*first, tail.substr(0, 2 * kMiB + 10), kMiB);
  auto checkpoint = checkpoint_listing(*first, 3);
  ASSERT_TRUE(checkpoint.uploaded_parts && checkpoint.uploaded_parts->size() == 3);
  ASSERT_EQ(checkpoint.uploaded_parts->at(1).size, 2 * kMiB);  // the copy
  const auto sent_before = backend_->part_sends();

  auto resumed = resume(checkpoint);
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->offset(), 4 * kMiB);
  write_all(*resumed, tail.substr(2 * kMiB), kMiB);
  auto closed = resumed->close();
  ASSERT_TRUE(closed.has_value()) << closed.error().to_string();
  expect_object("k", old + tail);
  for (auto [number, sends] : backend_->part_sends()) {
    EXPECT_EQ(sends, sent_before.contains(number) ? sent_before.at(number) : 1) << number;
  }
}

TEST_F(WriteStreamTest, ABadCheckpointIsRefused) {
  auto in = inputs();
  resumable_upload::UploadedParts gap;
  gap[1] = {"e1", 1, 0, kMiB, 0};
  gap[3] = {"e3", 3, 2 * kMiB, kMiB, 0};
  in.checkpoint_info = resumable_upload::CheckpointInfo{"upload-x", gap};
  auto made = runtime_->block_on(WriteStream::create(std::move(in)));
  EXPECT_EQ((*made).error().message(), "invalid uploaded_parts of checkpoint_info");
  auto both = inputs();
  both.checkpoint_info = resumable_upload::CheckpointInfo{"upload-x", std::nullopt};
  both.etag_size = EtagSize{"e", 0, 0};
  auto refused = runtime_->block_on(WriteStream::create(std::move(both)));
  EXPECT_EQ((*refused).error().message(), "both etag_size and checkpoint_info are set");
}

}  // namespace
}  // namespace yorvnativeclient_core::write_testing
