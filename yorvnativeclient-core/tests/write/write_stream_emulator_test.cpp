// Write streams on the wire: against the storage-service emulator through
// the public backend, checking what reached the service and what it stored.
#include <gtest/gtest.h>

#include "support/write_stream_test_support.h"
#include "support/yorv_client_emulator_test_support.h"
#include "yorvnativeclient_core/write/write_stream.h"

namespace yorvnativeclient_core::yorv_client::emulator_testing {
namespace {

// Tests here look from two sides: at the object the emulator holds afterwards, and at the requests
// it logged, matched by operation name. The log also records requests made while preparing a test,
// so tests that count or list requests clear it after their preparation where that would disturb
// the result.
class WriteStreamEmulatorTest : public CoreClientEmulatorTest {
 protected:
  // A failed open is reported and gives null. It has to be an EXPECT, because gtest's ASSERT
  // macros return without a value and cannot be used in a function that returns one.
  std::unique_ptr<write_stream::WriteStream> put(const std::string& key, std::int64_t part_size) {
    WriteParameters parameters;
    parameters.write_part_size = part_size;
    auto stream = client_->put_object(kFlat, key, parameters, std::nullopt);
    EXPECT_TRUE(stream.has_value()) << (stream ? "" : stream.error().to_string());
    return stream ? std::move(*stream) : nullptr;
  }

  // The last piece may be shorter, as substr stops at the end of the data, and empty data makes no
  // write call at all. A piece of 0 would never advance. A failed ASSERT leaves only this helper,
  // not the calling test.
  static void write_all(write_stream::WriteStream& stream, const std::string& data,
                        std::size_t piece) {
    for (std::size_t at = 0; at < data.size(); at += piece) {
      auto written = stream.write(std::string_view(data).substr(at, piece));
      ASSERT_TRUE(written.has_value()) << written.error().to_string();
    }
  }

  void expect_stored(const std::string& key, const std::string& data) {
    auto stored = emulator_->get_object(kFlat, key);
    ASSERT_TRUE(stored.has_value()) << key;
    EXPECT_EQ(stored->size(), data.size());
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of content; the size
    // check before it gives the readable hint.
    EXPECT_TRUE(*stored == data);
  }

  std::size_t count(std::string_view operation) {
    std::size_t found = 0;
    for (const auto& request : logged_requests()) found += request.operation == operation ? 1 : 0;
    return found;
  }
};

TEST_F(WriteStreamEmulatorTest, OnePutForOnePartAndEveryPartOnceForMore) {
  // With 1 MiB parts these are an empty object, one short part, and three full parts followed by
  // one of 17 bytes.
  for (std::size_t size : {std::size_t{0}, std::size_t{1000}, std::size_t(3 * kMiB + 17)}) {
    SCOPED_TRACE(size);
    clear_log();
    const std::string key = "obj-" + std::to_string(size);
    auto stream = put(key, kMiB);
    const std::string data = pattern(size, 3);
    // 700000 does not divide the part size, so writes cross part boundaries: the second one covers
    // bytes 700000 to 1399999, over the boundary at 1048576.
    write_all(*stream, data, 700000);
    auto closed = stream->close();
    ASSERT_TRUE(closed.has_value()) << closed.error().to_string();
    expect_stored(key, data);
    // The empty object belongs here too: with no write at all, close() still has to send one put.
    if (size <= static_cast<std::size_t>(kMiB)) {
      EXPECT_EQ(count("PutObject"), 1u);
      EXPECT_EQ(count("CreateMultipartUpload"), 0u);
    } else {
      std::map<std::string, int> parts;
      for (const auto& request : logged_requests()) {
        if (request.operation == "UploadPart") ++parts[*request.query_value("partNumber")];
      }
      // Comparing the whole map catches a missing part, an extra one and a part sent twice.
      EXPECT_EQ(parts, (std::map<std::string, int>{{"1", 1}, {"2", 1}, {"3", 1}, {"4", 1}}));
      EXPECT_EQ(count("CompleteMultipartUpload"), 1u);
    }
  }
}

TEST_F(WriteStreamEmulatorTest, ExistingContentIsCopiedOnTheServiceWithItsRemainder) {
  // 10 MiB against a part size of 8 MiB leaves a remainder of 2 MiB that does not fill a part.
  const std::string old = pattern(10 * kMiB, 1);
  ASSERT_TRUE(emulator_->put_object(kFlat, "grow", old));
  auto head = call(client_->async_head_object(kFlat, "grow", std::nullopt, std::nullopt));
  ASSERT_TRUE(succeeded(head));
  // Drops the head request made above, so the counts below cover the append alone.
  clear_log();
  WriteParameters parameters;
  parameters.write_part_size = 8 * kMiB;
  auto stream = client_->append_object(
      kFlat, "grow", parameters,
      write_stream::EtagSize{head->first.etag, head->first.size, head->first.crc64}, std::nullopt);
  ASSERT_TRUE(stream.has_value()) << stream.error().to_string();
  const std::string tail = pattern(kMiB, 2);
  write_all(**stream, tail, kMiB);
  auto closed = (*stream)->close();
  ASSERT_TRUE(closed.has_value()) << closed.error().to_string();
  expect_stored("grow", old + tail);
  const LoggedRequest copy = only_request("UploadPartCopy");
  // The range is inclusive: 10 * 1048576 - 1 = 10485759. One copy request takes all of the old
  // content, the 2 MiB remainder included, although that is more than one part size.
  EXPECT_EQ(copy.header("x-yorv-copy-source-range"), "bytes=0-10485759");
  // The copy carries the etag seen by the head request, which ties it to the version of the object
  // that the append started from.
  EXPECT_EQ(copy.header("x-yorv-copy-source-if-match"), head->first.etag);
  // None of the old content travels through the client.
  EXPECT_EQ(count("GetObject"), 0u);
}

// A remainder read back would be committed unchecked: the service copies
// it, so a damaged read answer can never reach the object.
TEST_F(WriteStreamEmulatorTest, DamagedReadAnswersNeverReachAnAppendedObject) {
  const std::string old = pattern(kMiB + 300000, 3);
  ASSERT_TRUE(emulator_->put_object(kFlat, "grown", old));
  auto head = call(client_->async_head_object(kFlat, "grown", std::nullopt, std::nullopt));
  ASSERT_TRUE(succeeded(head));
  // With "times" null the fault stays in force for every read, so a stream that fetched old bytes
  // could not get them intact by trying again.
  ASSERT_TRUE(emulator_->inject(R"({"operation": "GetObject", "body_corrupt_at": 1000, "times": null})"));
  WriteParameters parameters;
  // The old object has 1348576 bytes, which is five parts of 262144 and a remainder of 37856. That
  // remainder is what a stream might be tempted to read back and join with the new data.
  parameters.write_part_size = 262144;
  auto stream = client_->append_object(
      kFlat, "grown", parameters,
      write_stream::EtagSize{head->first.etag, head->first.size, head->first.crc64}, std::nullopt);
  ASSERT_TRUE(stream.has_value()) << stream.error().to_string();
  const std::string tail = pattern(300000, 4);
  write_all(**stream, tail, 65536);
  auto closed = (*stream)->close();
  ASSERT_TRUE(closed.has_value()) << closed.error().to_string();
  expect_stored("grown", old + tail);
}

TEST_F(WriteStreamEmulatorTest, AppendsCarryTheirOffsets) {
  struct Case {
    const char* key;
    const char* fault;  // null: none
  };
  // An answer without its next offset is checked against the object, not
  // read as offset 0.
  for (const Case c :
       {Case{"log", nullptr}, Case{"log-unanswered",
                                   R"({"operation": "AppendObject", "query_values": {"offset": "5"},
                                "drop_headers": ["x-yorv-next-append-offset"]})"}}) {
    SCOPED_TRACE(c.key);
    // Five bytes are stored first, so the stream's own appends have to begin at offset 5.
    auto first = call(client_->async_append_object_from_buffer(kFlat, c.key, chunks_of({"start"}),
                                                               5, 0, 0, WriteParameters{}));
    ASSERT_TRUE(succeeded(first));
    auto head = call(client_->async_head_object(kFlat, c.key, std::nullopt, std::nullopt));
    ASSERT_TRUE(succeeded(head));
    // The object type decides the route: the same append_object call that copies an ordinary
    // object into a multipart upload sends AppendObject requests for this one.
    EXPECT_EQ(head->first.object_type, "Appendable");
    // The fault matches offset 5 only, which is the stream's first append. The one after it is the
    // first that depends on the missing header.
    if (c.fault) ASSERT_TRUE(emulator_->inject(c.fault));
    clear_log();
    WriteParameters parameters;
    parameters.write_part_size = kMiB;
    auto stream = client_->append_object(
        kFlat, c.key, parameters, write_stream::EtagSize{head->first.etag, 5, head->first.crc64},
        std::nullopt);
    ASSERT_TRUE(stream.has_value()) << stream.error().to_string();
    const std::string more = pattern(3 * kMiB, 4);
    write_all(**stream, more, kMiB);
    auto closed = (*stream)->close();
    ASSERT_TRUE(closed.has_value()) << closed.error().to_string();
    expect_stored(c.key, "start" + more);
    std::vector<std::string> offsets;
    for (const auto& request : logged_requests()) {
      if (request.operation == "AppendObject") offsets.push_back(*request.query_value("offset"));
    }
    // Each offset is the previous one plus a 1 MiB part: 5, 5 + 1048576 = 1048581, then 2097157.
    // The vector also fixes the order, because an append can only go where the object currently
    // ends.
    EXPECT_EQ(offsets, (std::vector<std::string>{"5", "1048581", "2097157"}));
  }
}

TEST_F(WriteStreamEmulatorTest, ACompletionAnsweredWithAnErrorAfterItsCommitSucceeds) {
  // The emulator completes the upload and only then answers 503, so the client sees a failure for
  // an object that already exists.
  ASSERT_TRUE(emulator_->inject(
      R"({"operation": "CompleteMultipartUpload", "status": 503, "after_commit": true})"));
  auto stream = put("lost", kMiB);
  // Two full parts and one of 5 bytes, enough to need a multipart upload and therefore a
  // completion.
  const std::string data = pattern(2 * kMiB + 5, 6);
  write_all(*stream, data, kMiB);
  auto closed = stream->close();
  ASSERT_TRUE(closed.has_value()) << closed.error().to_string();
  expect_stored("lost", data);
  // At least one repeat must follow the 503. The exact number of attempts is left open.
  EXPECT_GE(count("CompleteMultipartUpload"), 2u);
}

TEST_F(WriteStreamEmulatorTest, ARetriedPartLeavesNoPartMissingDoubledOrOutOfPlace) {
  // "skip" lets one UploadPart through and fails the next. The test does not rely on which part
  // number that hits; it checks the number of distinct parts and the total of sends.
  ASSERT_TRUE(emulator_->inject(R"({"operation": "UploadPart", "status": 503, "skip": 1})"));
  auto stream = put("retried", kMiB);
  const std::string data = pattern(4 * kMiB + 1, 8);
  write_all(*stream, data, kMiB);
  auto closed = stream->close();
  ASSERT_TRUE(closed.has_value()) << closed.error().to_string();
  expect_stored("retried", data);
  std::map<std::string, int> sends;
  for (const auto& request : logged_requests()) {
    if (request.operation == "UploadPart") ++sends[*request.query_value("partNumber")];
  }
  // 4 MiB and one byte make four full parts and a last part of a single byte.
  EXPECT_EQ(sends.size(), 5u);
  int total = 0;
  // Here count is the map's value and hides the fixture's count() method inside the loop.
  for (const auto& [number, count] : sends) total += count;
  EXPECT_EQ(total, 6);  // one part sent twice: the refused attempt and its retry
}

TEST_F(WriteStreamEmulatorTest, AFailedPartAbortsTheUploadAndCommitsNothing) {
  // The same kind of fault with 503 is retried in the test before and strikes only once there. A
  // retry would get past this one as well, so the failed close shows that a 400 is taken as final.
  ASSERT_TRUE(emulator_->inject(R"({"operation": "UploadPart", "status": 400, "skip": 1})"));
  auto stream = put("broken", kMiB);
  // The part's failure may reach a later write before the close.
  (void)write_testing::write_until_failure(*stream, pattern(4 * kMiB), kMiB);
  auto closed = stream->close();
  ASSERT_FALSE(closed.has_value());
  // rfind with position 0 matches only at the start, so this is a prefix test; the rest of the
  // message varies.
  EXPECT_EQ(closed.error().message().rfind("[write_stream] upload part in bucket", 0), 0u)
      << closed.error().message();
  EXPECT_EQ(count("AbortMultipartUpload"), 1u);
  EXPECT_EQ(count("CompleteMultipartUpload"), 0u);
  EXPECT_FALSE(emulator_->get_object(kFlat, "broken").has_value());
}

// A flush commits the stream's own object, which the caller's conditions
// (forbid overwrite, if-match) no longer allow to replace: the stream's
// later commits are conditional on that object instead. Another writer's
// object in between still fails the close.
TEST_F(WriteStreamEmulatorTest, CommitsAfterAFlushAreConditionalOnTheFlushedObject) {
  struct Case {
    const char* label;
    bool forbid_overwrite;
    bool if_match;       // on an object there before the stream
    std::size_t second;  // bytes written after the flush
    bool replaced;       // by another writer before the close
  };
  // 1000 bytes are written before the flush. One more byte keeps the object at 1001, within a
  // single 1 MiB part, so it is stored with one put; 2 MiB + 3 more bytes make three parts and
  // take the multipart route. Both kinds of commit have to carry the new condition.
  const std::vector<Case> cases = {
      {"forbid overwrite, one put", true, false, 1, false},
      {"forbid overwrite, multipart", true, false, 2 * kMiB + 3, false},
      {"if-match, one put", false, true, 1, false},
      {"if-match, multipart", false, true, 2 * kMiB + 3, false},
      {"replaced after the flush", true, false, 1, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.label);
    const std::string key = "flushed-" + std::to_string(i);
    WriteParameters parameters;
    parameters.write_part_size = kMiB;
    parameters.forbid_overwrite = c.forbid_overwrite;
    if (c.if_match) {
      // The condition names the etag of this first object. The flush replaces the object, so the
      // caller's if-match no longer fits by the time of the close.
      ASSERT_TRUE(emulator_->put_object(kFlat, key, "before"));
      auto head = call(client_->async_head_object(kFlat, key, std::nullopt, std::nullopt));
      ASSERT_TRUE(succeeded(head));
      parameters.if_match = head->first.etag;
    }
    auto stream = client_->put_object(kFlat, key, parameters, std::nullopt);
    ASSERT_TRUE(stream.has_value()) << stream.error().to_string();
    const std::string first = pattern(1000, 1);
    const std::string second = pattern(c.second, 2);
    write_all(**stream, first, kMiB);
    auto flushed = (*stream)->flush(true);
    ASSERT_TRUE(flushed.has_value()) << flushed.error().to_string();
    // The flushed bytes have to be readable as an object while the stream is still open.
    expect_stored(key, first);
    write_all(**stream, second, kMiB);
    if (c.replaced) ASSERT_TRUE(emulator_->put_object(kFlat, key, "other"));
    auto closed = (*stream)->close();
    // The close must fail and leave the other writer's content in place, not overwrite it with the
    // stream's data.
    if (c.replaced) {
      EXPECT_FALSE(closed.has_value());
      expect_stored(key, "other");
      continue;
    }
    ASSERT_TRUE(closed.has_value()) << closed.error().to_string();
    // The final commit holds the flushed bytes as well as the later ones, so it replaces the
    // flushed object with the whole content.
    expect_stored(key, first + second);
  }
}

// Kept buffers are not digested when written: their parts are digested as
// they are sent, and a part the service stores otherwise each time it is
// sent fails the stream.
TEST_F(WriteStreamEmulatorTest, KeptBuffersAreDigestedAsTheyAreSent) {
  // The clean pass has to come first: the fault of the second pass has no limit on its uses and
  // would spoil any upload after it.
  for (bool corrupt : {false, true}) {
    SCOPED_TRACE(corrupt);
    // Separate keys keep the object stored by the clean pass from being found by the check that
    // the failed pass left nothing behind.
    const std::string key = corrupt ? "kept-bad" : "kept";
    if (corrupt) {
      // Every UploadPart answer now reports the same made-up checksum, so sending a part again
      // cannot clear the mismatch.
      ASSERT_TRUE(emulator_->inject(
          R"({"operation": "UploadPart", "times": null,
              "set_headers": {"x-yorv-hash-crc64ecma": "12345"}})"));
    }
    auto stream = put(key, kMiB);
    // Three parts, the last of 300000 bytes, so that the data goes out through UploadPart, where
    // the fault applies.
    const std::string data = pattern(2 * kMiB + 300000, 9);
    auto owner = std::make_shared<const std::string>(data);
    // The span points into the string held by owner, and the shared pointer handed over with it
    // keeps that string alive for as long as the buffer needs it. The two must refer to the same
    // string.
    auto kept = platform::Bytes::from_owner(
        owner, std::span(reinterpret_cast<const std::uint8_t*>(owner->data()), owner->size()));
    // The result is checked only in the clean pass. With the fault, the error may show up in the
    // write already or not before the close, and the close has to report it either way.
    auto written = call(stream->async_write_kept(std::move(kept)));
    auto closed = stream->close();
    if (!corrupt) {
      ASSERT_TRUE(written.has_value()) << written.error().to_string();
      ASSERT_TRUE(closed.has_value()) << closed.error().to_string();
      expect_stored(key, data);
      continue;
    }
    ASSERT_FALSE(closed.has_value());
    // Looking for the checksum text makes sure that the stream failed over the digest and not for
    // some other reason.
    EXPECT_NE(closed.error().message().find("expect crc64"), std::string::npos)
        << closed.error().message();
    EXPECT_FALSE(emulator_->get_object(kFlat, key).has_value());
  }
}

}  // namespace
}  // namespace yorvnativeclient_core::yorv_client::emulator_testing
