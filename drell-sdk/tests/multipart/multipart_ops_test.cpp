// A multipart upload against the emulator's Drell face: start, parts from
// memory, a file and a stream, a part copied on the service, the parts
// read back, completion; abort; answers refused by their checks.
#include "drell_sdk/multipart/multipart_ops.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "drell_sdk/file/file_ops.h"
#include "platform/codec/crc.h"
#include "platform/text/ids.h"
#include "support/drell_test_support.h"

namespace drell_sdk::multipart {
namespace {

using testing::run;

class DrellMultipartTest : public testing::EmulatorSuite<DrellMultipartTest> {
 protected:
  yorv_test::LoggedRequest last(std::string_view operation) {
    auto log = yorv_test::logged_requests(*emulator_, operation);
    if (log.empty()) yorv_test::stop_test("no request of " + std::string(operation));
    return log.back();
  }

  client::Client client_ = testing::keys_client(emulator_->endpoint());
};

// The path is fixed to the file of the first test. An upload started for another path must
// overwrite `file_path` after this call, as the one for `y` does.
types::UploadPartInput part(std::string upload_id, std::int32_t number, types::Body body) {
  types::UploadPartInput input;
  input.body = std::move(body);
  input.instance_id = "i1";
  input.space_id = "s1";
  input.file_path = "big/data.csv";
  input.upload_id = std::move(upload_id);
  input.part_number = number;
  return input;
}

TEST_F(DrellMultipartTest, PartsFromEverySourceMakeTheFile) {
  ASSERT_EQ(emulator_->admin("PUT", "files/i1/s1/source", "SOURCE-BYTES").status, 200);
  auto started = run(initiate_multipart_upload(client_, {"i1", "s1", "big/data.csv"}));
  ASSERT_TRUE(started) << started.error().display();
  EXPECT_EQ(started->instance_id, "i1");
  // No content type was given, so `text/csv` is derived from the `.csv` ending and sent in a JSON
  // body. The log is compared by size only: 26 bytes.
  EXPECT_EQ(last("InitiateMultipartUpload").body_size,
            static_cast<std::int64_t>(std::string_view(R"({"ContentType":"text/csv"})").size()));
  const std::string upload = started->upload_id;

  // The random name keeps runs that share the temporary directory apart.
  const auto dir = std::filesystem::temp_directory_path() / ("drell-mpu-" + platform::uuid_v4());
  std::filesystem::create_directories(dir);
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the upload reads it.
  std::ofstream((dir / "p2").string()) << "22222-and-more";

  auto first = run(upload_part(
      client_,
      part(upload, 1, types::Body::bytes(platform::Bytes::copy_from(std::string_view("11111"))))));
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->hash_crc64ecma, platform::crc64(0, std::string_view("11111")));
  EXPECT_EQ(last("UploadPart").header("content-type"), "application/octet-stream");
  EXPECT_EQ(last("UploadPart").query,
            (yorv_test::NameValues{{"uploadId", upload}, {"partNumber", "1"}}));
  types::UploadPartInput from_file = part(upload, 2, types::Body::file((dir / "p2").string()));
  from_file.content_length = 5;  // the first 5 bytes of the file
  auto second = run(upload_part(client_, std::move(from_file)));
  ASSERT_TRUE(second) << second.error().display();
  // No length is stated for this stream, and its two chunks of 2 and 3 bytes still make one part.
  auto third =
      run(upload_part(client_, part(upload, 3,
                                    types::Body::stream(std::make_shared<testing::ChunkSource>(
                                        std::vector<std::string>{"33", "333"})))));
  ASSERT_TRUE(third) << third.error().display();
  // The members are filled by position, so a new one in the struct shifts these values. The range
  // is inclusive: `bytes=0-5` takes six bytes, `SOURCE`, out of `SOURCE-BYTES`. The space of the
  // source is left unset, and the file is found in the upload's own space.
  types::UploadPartCopyInput copy{
      "i1",         "s1",     "big/data.csv", upload,       4,
      std::nullopt, "source", std::nullopt,   std::nullopt, "bytes=0-5"};
  auto fourth = run(upload_part_copy(client_, copy));
  ASSERT_TRUE(fourth) << fourth.error().display();

  // An uploaded part can be read back before completion.
  auto read_back =
      run(file::get_file(client_, {"i1", "s1", "big/data.csv", std::nullopt, std::nullopt,
                                   std::nullopt, std::nullopt, upload, 2}));
  ASSERT_TRUE(read_back) << read_back.error().display();
  EXPECT_EQ(last("GetFile").query,
            (yorv_test::NameValues{{"uploadId", upload}, {"partNumber", "2"}}));

  // Each part number is paired with the etag its own upload returned, including the copied part,
  // and the list runs in ascending order.
  auto done = run(complete_multipart_upload(
      client_, {"i1",
                "s1",
                "big/data.csv",
                upload,
                {{1, first->etag}, {2, second->etag}, {3, third->etag}, {4, fourth->etag}}}));
  ASSERT_TRUE(done) << done.error().display();
  // Three parts of 5 bytes and one of 6 make 21 bytes. The CRC covers the joined file, not the
  // parts one by one.
  const std::string expected = "111112222233333SOURCE";
  EXPECT_EQ(done->hash_crc64ecma, platform::crc64(0, expected));
  EXPECT_EQ(done->size, static_cast<std::int64_t>(expected.size()));
  EXPECT_EQ(emulator_->admin("GET", "files/i1/s1/big/data.csv").body, expected);
  std::filesystem::remove_all(dir);
}

TEST_F(DrellMultipartTest, AbortAndRefusedAnswers) {
  auto started = run(initiate_multipart_upload(client_, {"i1", "s1", "x", "", std::nullopt}));
  ASSERT_TRUE(started);
  // A content type given as empty text is sent as such, not left out or derived.
  EXPECT_EQ(last("InitiateMultipartUpload").body_size, 18);  // {"ContentType":""}
  ASSERT_TRUE(run(abort_multipart_upload(client_, {"i1", "s1", "x", started->upload_id})));
  EXPECT_EQ(last("AbortMultipartUpload").query,
            (yorv_test::NameValues{{"uploadId", started->upload_id}}));
  // The first abort ended the upload, so its id is now unknown to the service and the second one
  // fails.
  auto gone = run(abort_multipart_upload(client_, {"i1", "s1", "x", started->upload_id}));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().server()->code, "NoSuchUpload");

  auto again = run(initiate_multipart_upload(client_, {"i1", "s1", "y"}));
  ASSERT_TRUE(again);
  // The status 200 passes the status check, but the embedded error lacks the fields of a copy
  // result. It therefore surfaces as a JSON error about a missing field, not as a server error.
  ASSERT_TRUE(emulator_->inject(R"({"operation": "UploadPartCopy", "status": 200,
                                    "embedded_error": true})"));
  ASSERT_EQ(emulator_->admin("PUT", "files/i1/s1/src", "abc").status, 200);
  auto no_tag =
      run(upload_part_copy(client_, {"i1", "s1", "y", again->upload_id, 1, std::nullopt, "src"}));
  ASSERT_FALSE(no_tag);
  EXPECT_EQ(no_tag.error().display(), "json error: missing field `FilePath`");
  // A part whose CRC-64 the service states otherwise fails.
  ASSERT_EQ(emulator_->admin("PUT", "answers", R"({"crc_skew": 1})").status, 200);
  // From here on the service states each CRC one too high. The setting is not a single fault: it
  // also covers the `put_file` below.
  types::UploadPartInput seventh = part(
      again->upload_id, 7, types::Body::bytes(platform::Bytes::copy_from(std::string_view("abc"))));
  seventh.file_path = "y";
  auto mismatch = run(upload_part(client_, std::move(seventh)));
  ASSERT_FALSE(mismatch);
  const std::uint64_t sent = platform::crc64(0, std::string_view("abc"));
  // The expected value is the CRC of the bytes sent, and the other is what the service stated, one
  // higher.
  EXPECT_EQ(mismatch.error().display(),
            "client error: CRC64 checksum mismatch for part 7: expected " + std::to_string(sent) +
                ", got " + std::to_string(sent + 1));
  types::PutFileInput whole;
  whole.body = types::Body::bytes(platform::Bytes::copy_from(std::string_view("abc")));
  whole.instance_id = "i1";
  whole.space_id = "s1";
  whole.file_path = "whole";
  auto whole_mismatch = run(file::put_file(client_, std::move(whole)));
  ASSERT_FALSE(whole_mismatch);
  // A whole upload makes the same comparison, but its message names no part.
  EXPECT_EQ(whole_mismatch.error().display(), "client error: CRC64 checksum mismatch: expected " +
                                                  std::to_string(sent) + ", got " +
                                                  std::to_string(sent + 1));
}

}  // namespace
}  // namespace drell_sdk::multipart
