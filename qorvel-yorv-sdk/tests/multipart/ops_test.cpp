/*
 * Drives multipart uploads end to end through the client against an emulator shared by the whole
 * suite. A test starts an upload, passes the returned upload id to the part calls, then completes
 * or aborts it, so the order of calls matters. Completion needs the etags that the part calls
 * returned. SetUp resets the emulator and builds a fresh client per test, which keeps stored
 * objects and recorded sleeps from leaking between tests.
 */
#include "qorvel_yorv_sdk/multipart/ops.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/codec/crc.h"
#include "qorvel_yorv_sdk/object/ops.h"
#include "support/sdk_test_support.h"

namespace qorvel_yorv_sdk {
namespace {

using testing::run;

class MultipartOpsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { emulator_ = new yorv_test::InhouseEmulator(1, false); }
  static void TearDownTestSuite() {
    delete emulator_;
    emulator_ = nullptr;
  }
  // A failed ASSERT here keeps the test body from running, so client() is not dereferenced when no
  // client was made.
  void SetUp() override {
    ASSERT_TRUE(emulator_->ok()) << emulator_->error();
    ASSERT_TRUE(emulator_->reset());
    ASSERT_TRUE(emulator_->create_bucket("bkt"));
    made_ = testing::make_client(*emulator_, "bkt");
    ASSERT_TRUE(made_.client);
  }
  const YorvClientImpl& client() const { return *made_.client; }

  static yorv_test::InhouseEmulator* emulator_;
  testing::TestClient made_;
};

// The static member needs this definition outside the class. It stays null until SetUpTestSuite
// runs.
yorv_test::InhouseEmulator* MultipartOpsTest::emulator_ = nullptr;

TEST_F(MultipartOpsTest, PartsFromBuffersFilesStreamsAndCopies) {
  ASSERT_TRUE(emulator_->process().put_object("bkt", "source", "0123456789"));
  CreateMultipartUploadInput create;
  create.key = "big key";
  create.content_type = "text/plain";
  auto upload = run(create_multipart_upload(client(), create));
  ASSERT_TRUE(upload) << upload.error().to_string();
  ASSERT_FALSE(upload->upload_id.empty());

  UploadPartFromBufferInput buffer;
  buffer.key = "big key";
  buffer.upload_id = upload->upload_id;
  // The part is given as two pieces, "ab" and "c". The checksum below is that of "abc", so the
  // pieces must be joined in order. No part number is set here, and the answer shows that it
  // defaults to 1.
  buffer.bytes_list = std::vector<platform::Bytes>{platform::Bytes::copy_from(std::string_view("ab")),
                                                   platform::Bytes::copy_from(std::string_view("c"))};
  auto first = run(upload_part_from_buffer(client(), buffer));
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->part_number, 1);
  EXPECT_FALSE(first->etag.empty());
  EXPECT_EQ(first->request_info.header.at("x-yorv-hash-crc64ecma"),
            std::to_string(platform::crc64(0, std::string_view("abc"))));

  // mkstemp rewrites the X characters in place, so the name must be a writable array and not a
  // pointer to a literal.
  char name[] = "/tmp/qorvel_part_file_XXXXXX";
  const int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the upload opens it.
  std::ofstream(name, std::ios::binary) << "xxdefyy";
  UploadPartFromFileInput file;
  file.key = "big key";
  file.upload_id = upload->upload_id;
  file.part_number = 2;
  file.file_path = name;
  // Skipping 2 bytes of "xxdefyy" and taking 3 sends "def"; a wrong offset or size would let an x
  // or y into the object.
  file.offset = 2;
  file.part_size = 3;
  auto second = run(upload_part_from_file(client(), file));
  std::filesystem::remove(name);
  ASSERT_TRUE(second) << second.error().to_string();

  UploadPartInput stream;
  stream.key = "big key";
  stream.upload_id = upload->upload_id;
  stream.part_number = 3;
  stream.content_length = 2;
  stream.content->stream = InternalReader::of_buffer(platform::Bytes::copy_from(std::string_view("gh")));
  auto third = run(upload_part(client(), stream));
  ASSERT_TRUE(third) << third.error().to_string();

  UploadPartCopyInput copy;
  copy.key = "big key";
  copy.upload_id = upload->upload_id;
  copy.part_number = 4;
  copy.src_key = "source";
  // Bytes 7 to 9 of "0123456789" make this part "789".
  copy.start_offset = 7;
  copy.part_size = 3;
  auto fourth = run(upload_part_copy(client(), copy));
  ASSERT_TRUE(fourth) << fourth.error().to_string();
  EXPECT_EQ(fourth->part_number, 4);

  ListMultipartUploadsInput listing;
  auto listed = run(list_multipart_uploads(client(), listing));
  ASSERT_TRUE(listed) << listed.error().to_string();
  ASSERT_EQ(listed->uploads.size(), 1u);
  EXPECT_EQ(listed->uploads[0].key, "big key");
  EXPECT_TRUE(listed->uploads[0].initiated_time);

  CompleteMultipartUploadInput complete;
  complete.key = "big key";
  complete.upload_id = upload->upload_id;
  // The parts join in number order: "abc", "def", "gh" and "789" give the 11 bytes checked below.
  complete.parts = {{1, first->etag}, {2, second->etag}, {3, third->etag}, {4, fourth->etag}};
  auto completed = run(complete_multipart_upload(client(), complete));
  ASSERT_TRUE(completed) << completed.error().to_string();
  EXPECT_EQ(completed->request_info.header.at("x-yorv-hash-crc64ecma"),
            std::to_string(platform::crc64(0, std::string_view("abcdefgh789"))));
  EXPECT_EQ(emulator_->process().get_object("bkt", "big key"), "abcdefgh789");
}

TEST_F(MultipartOpsTest, AbortAndRefusals) {
  CreateMultipartUploadInput create;
  create.key = "k";
  auto upload = run(create_multipart_upload(client(), create));
  ASSERT_TRUE(upload);
  AbortMultipartUploadInput abort;
  abort.key = "k";
  abort.upload_id = upload->upload_id;
  ASSERT_TRUE(run(abort_multipart_upload(client(), abort)));
  EXPECT_FALSE(run(abort_multipart_upload(client(), abort))) << "gone";
  // The key is still valid here, so the upload id is what gets refused. Clearing the key as well
  // then changes the message, which shows that the key is tested before the upload id.
  abort.upload_id.clear();
  EXPECT_EQ(run(abort_multipart_upload(client(), abort)).error().message(), "empty upload id");
  abort.key.clear();
  EXPECT_EQ(run(abort_multipart_upload(client(), abort)).error().message(), "invalid object name");
  CompleteMultipartUploadInput complete;
  complete.key = "k";
  // This id was already aborted, yet the error is about the empty parts list, so that check comes
  // before the upload is looked up.
  complete.upload_id = upload->upload_id;
  EXPECT_EQ(run(complete_multipart_upload(client(), complete)).error().message(),
            "empty parts for complete multipart upload");
  EXPECT_TRUE(made_.runtime->sleeps().empty()) << "refused inputs are not retried";
}

}  // namespace
}  // namespace qorvel_yorv_sdk
