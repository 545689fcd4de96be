// The Drell backend's writes against the emulator's Drell face: uploads of
// whole objects and of parts from every source, multipart uploads, copies,
// metadata, deletes and renames of files and folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/codec/crc.h"
#include "platform/log/test_capture.h"
#include "platform/text/ids.h"
#include "support/uni_client_drell_test_support.h"

namespace yorvnativeclient_core::uni_client_drell {
namespace {

using testing::chunks;
using testing::ChunkStream;
using testing::kBucket;
using testing::kOther;
using testing::make_backend;
using testing::run;

// Runs the backend's write calls and checks each by what the emulator then stores, what it logged
// of the request, or the error that came back. Data reaches the backend as chunks in memory, as a
// ChunkStream or as a file from local_file, which lives in a directory made for each test and
// removed after it. Multipart steps are chained by the upload id and the etags that earlier calls
// return. Several tests build on the files their own earlier steps left, so reordering steps
// changes the results.
class DrellWritesTest : public testing::DrellBackendTest {
 protected:
  void SetUp() override {
    testing::DrellBackendTest::SetUp();
    // A fresh id in the name keeps tests that run at the same time from sharing, and later
    // removing, one directory.
    dir_ = std::filesystem::temp_directory_path() / ("drell-writes-" + platform::uuid_v4());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The output stream is a temporary that closes at the end of its statement, so the content is on
  // disk before the path is returned. Binary mode keeps the bytes as given.
  std::string local_file(std::string_view content) {
    const std::string path = (dir_ / platform::uuid_v4()).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::filesystem::path dir_;
};

TEST_F(DrellWritesTest, WholeObjectsFromBuffersStreamsAndFiles) {
  // A length of -1 states none: the chunks are sent whole and joined in order, "ab" and "cd"
  // becoming "abcd".
  auto buffered =
      run(backend_->put_object_from_buffer(kBucket, "b.bin", chunks({"ab", "cd"}), -1, {}, {}, {}));
  ASSERT_TRUE(buffered) << buffered.error().to_string();
  EXPECT_EQ(buffered->first.crc64, platform::crc64(0, std::string_view("abcd")));
  EXPECT_FALSE(buffered->first.etag.empty());
  EXPECT_EQ(stored("i1/s1/b.bin"), "abcd");
  EXPECT_EQ(log("PutFile").back().header("content-type"), "application/octet-stream");

  // No chunks at all makes an empty object, not an error.
  ASSERT_TRUE(run(backend_->put_object_from_buffer(kBucket, "empty", {}, -1, {}, {}, {})));
  EXPECT_EQ(stored("i1/s1/empty"), "");

  auto streamed = run(backend_->put_object_from_stream(
      kBucket, "s.txt", ByteStream(std::make_shared<ChunkStream>(chunks({"x", "yz"}))), 3, {}, {},
      {}));
  ASSERT_TRUE(streamed) << streamed.error().to_string();
  EXPECT_EQ(stored("i1/s1/s.txt"), "xyz");
  // With no type given, the key's extension decides: ".txt" gives text/plain here, and ".bin"
  // above gives the generic type.
  EXPECT_EQ(log("PutFile").back().header("content-type"), "text/plain");

  // A stream that holds more than its stated length fails the upload; the
  // rest of the caller's data is never silently dropped.
  auto longer = run(backend_->put_object_from_stream(
      kBucket, "longer", ByteStream(std::make_shared<ChunkStream>(chunks({"12", "34"}))), 3, {}, {},
      {}));
  ASSERT_FALSE(longer);
  // The chunks hold four bytes against a stated three. Not even the first three may be left behind
  // under the key.
  EXPECT_EQ(stored("i1/s1/longer"), std::nullopt);

  const std::string path = local_file("file content");
  // The capture has to exist before the upload, as the warning about the unused MD5 is logged
  // during the call.
  platform::log::LogCapture capture("common=warn");
  ASSERT_TRUE(run(backend_->put_object_from_file(kBucket, "whole", path, -1, "md5", {}, {}, {})));
  EXPECT_EQ(stored("i1/s1/whole"), "file content");
  EXPECT_TRUE(capture.contains(
      "put_object_from_file::content_md5 is ignored for drell client, bucket: i1#s1, key: whole"));
  // For files, -1 takes the whole content, 5 takes the first five bytes (the space included), and
  // 0 means an empty object, not "no limit".
  ASSERT_TRUE(run(backend_->put_object_from_file(kBucket, "first5", path, 5, {}, {}, {}, {})));
  EXPECT_EQ(stored("i1/s1/first5"), "file ");
  ASSERT_TRUE(run(backend_->put_object_from_file(kBucket, "none", path, 0, {}, {}, {}, {})));
  EXPECT_EQ(stored("i1/s1/none"), "");
  auto missing = run(
      backend_->put_object_from_file(kBucket, "m", (dir_ / "missing").string(), 3, {}, {}, {}, {}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "client error: failed to prepare body: No such file or directory");
}

TEST_F(DrellWritesTest, ContentTypeAndMetadataOfAnUpload) {
  // One upload: the type set in the write parameters and the metadata go in; sent_type and
  // sent_meta are the headers expected on the wire.
  struct Case {
    std::string key;
    std::optional<std::string> write_type;
    std::optional<MetaParameters> meta;
    std::string sent_type;
    std::optional<std::string> sent_meta;
  };
  MetaParameters plain;
  plain.content_type = "text/plain";
  MetaParameters with_user;
  with_user.user_meta = {{"color", "red"}};
  // The order of choice shows in the rows. A non-empty write type wins ("d"); an unset or empty
  // one gives way to the metadata's type ("b", "c"). The extension is consulted only when both the
  // write type and the metadata are absent ("a.png"). Metadata that names no type therefore sends
  // an empty one ("f").
  const std::vector<Case> cases = {
      {"a.png", std::nullopt, std::nullopt, "image/png", std::nullopt},
      {"a.unknownext", std::nullopt, std::nullopt, "application/octet-stream", std::nullopt},
      {"b", std::nullopt, plain, "text/plain", std::nullopt},
      {"c", "", plain, "text/plain", std::nullopt},
      {"d", "image/png", plain, "image/png", std::nullopt},
      {"e.png", "", std::nullopt, "", std::nullopt},  // an empty type is sent, none looked up
      {"f", std::nullopt, with_user, "", "red"},
  };
  for (const Case& c : cases) {
    WriteParameters write;
    write.content_type = c.write_type;
    write.storage_class = "STANDARD";
    ASSERT_TRUE(
        run(backend_->put_object_from_buffer(kBucket, c.key, chunks({"x"}), 1, write, c.meta, {})))
        << c.key;
    const auto sent = log("PutFile").back();
    EXPECT_EQ(sent.header("content-type").value_or("<none>"), c.sent_type) << c.key;
    EXPECT_EQ(sent.header("x-drell-meta-color"), c.sent_meta) << c.key;
  }
}

TEST_F(DrellWritesTest, MultipartUploadFromEveryKindOfPart) {
  put("i1/s1/src", "SOURCE-DATA");
  MetaParameters meta;
  meta.user_meta = {{"k", "v"}};
  auto started = run(backend_->create_multipart_upload(kBucket, "big.csv", {}, meta));
  ASSERT_TRUE(started) << started.error().to_string();
  // Each later call on this upload needs this id along with the same key.
  const std::string upload = started->first;

  auto first = run(backend_->upload_part_from_buffer(kBucket, "big.csv", upload, 1,
                                                     chunks({"11", "111"}), 5, {}, {}));
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->first.part_number, 1);
  EXPECT_EQ(first->first.crc64, platform::crc64(0, std::string_view("11111")));
  // The file holds 13 bytes, but a length of 5 uploads just "22222".
  const std::string path = local_file("22222-ignored");
  auto second = run(backend_->upload_part_from_file(
      kBucket, "big.csv", upload, (std::int64_t{1} << 32) + 2, path, 5, {}, {}, {}));
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(second->first.part_number, 2);  // the low 32 bits went out
  auto third = run(backend_->upload_part_from_stream(
      kBucket, "big.csv", upload, 3, ByteStream(std::make_shared<ChunkStream>(chunks({"333"}))), 3,
      {}, {}));
  ASSERT_TRUE(third) << third.error().to_string();
  // Range 0-5 includes both ends, so six bytes, "SOURCE", are copied out of "SOURCE-DATA".
  auto fourth = run(backend_->upload_part_copy(kBucket, "big.csv", kBucket, "src", upload, 4,
                                               "bytes=0-5", {}, {}, {}));
  ASSERT_TRUE(fourth) << fourth.error().to_string();
  EXPECT_EQ(fourth->first.part_number, 4);

  // An uploaded part can be read back before the upload is completed; its number is 2, the value
  // that was actually sent.
  auto part = run(backend_->get_uploaded_part(kBucket, "big.csv", upload, 2, {}, {}, {}));
  ASSERT_TRUE(part) << part.error().to_string();
  EXPECT_EQ(run(testing::read_all(part->body)), "22222");

  // Completion lists each part number with the etag its own upload returned.
  auto done = run(backend_->complete_multipart_upload(kBucket, "big.csv", upload,
                                                      {{1, first->first.etag},
                                                       {2, second->first.etag},
                                                       {3, third->first.etag},
                                                       {4, fourth->first.etag}},
                                                      false, {}));
  ASSERT_TRUE(done) << done.error().to_string();
  // The parts join in number order: 5 + 5 + 3 + 6 = 19 bytes. The checksum covers the joined
  // object, not the single parts.
  const std::string expected = "1111122222333SOURCE";
  EXPECT_EQ(done->first.crc64, platform::crc64(0, expected));
  EXPECT_EQ(stored("i1/s1/big.csv"), expected);

  auto again = run(backend_->create_multipart_upload(kBucket, "gone", {}, {}));
  ASSERT_TRUE(again);
  ASSERT_TRUE(run(backend_->abort_multipart_upload(kBucket, "gone", again->first)));
  // Aborting ends the id's life, so a part sent with it afterwards is refused by the service.
  auto aborted = run(backend_->upload_part_from_buffer(kBucket, "gone", again->first, 1,
                                                       chunks({"x"}), 1, {}, {}));
  ASSERT_FALSE(aborted);
  EXPECT_EQ(aborted.error().server()->code, "NoSuchUpload");
}

TEST_F(DrellWritesTest, CopiesWithinAnInstanceAndSetsMetadata) {
  put("i1/s2/src.txt", "copied bytes");
  auto copied =
      run(backend_->copy_object(kBucket, "dst.txt", kOther, "src.txt", {}, "COPY", {}, {}, {}));
  ASSERT_TRUE(copied) << copied.error().to_string();
  EXPECT_EQ(copied->first.etag, "");  // the service names none
  EXPECT_EQ(stored("i1/s1/dst.txt"), "copied bytes");
  const auto sent = log("CopyFile").back();
  // The request is addressed to the source file, in space s2, and not to the destination.
  EXPECT_EQ(sent.path, "/v1/instances/i1/spaces/s2/files/src.txt:copy");

  // Source and destination may differ in space, as above, but not in instance: here i1 against i2.
  auto other_instance =
      run(backend_->copy_object("i2#s1", "dst", kBucket, "dst.txt", {}, {}, {}, {}, {}));
  ASSERT_FALSE(other_instance);
  EXPECT_EQ(other_instance.error().message(),
            "copy_object::src_instance_id must be same as instance_id");

  MetaParameters meta;
  meta.content_type = "text/csv";
  meta.user_meta = {{"k", "v"}};
  ASSERT_TRUE(run(backend_->set_object_meta(kBucket, "dst.txt", {}, meta)));
  auto headed = run(backend_->head_object(kBucket, "dst.txt", {}, {}));
  ASSERT_TRUE(headed);
  EXPECT_EQ(headed->first.meta_parameters.content_type, "text/csv");
  EXPECT_EQ(headed->first.meta_parameters.user_meta, (StringMap{{"k", "v"}}));
}

TEST_F(DrellWritesTest, DeletesAndRenamesFilesAndFolders) {
  for (const char* path : {"d/1", "d/2", "d/e/3", "x", "y", "z"}) {
    put(std::string("i1/s1/") + path, "data");
  }
  ASSERT_TRUE(run(backend_->rename_object(kBucket, "x", "moved/x", false, false)));
  EXPECT_EQ(stored("i1/s1/moved/x"), "data");
  // "z" already exists, so the rename is refused with a conflict, and both files remain for the
  // batch below.
  auto taken = run(backend_->rename_object(kBucket, "y", "z", false, true));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().server()->status_code, 409);

  // Renaming a folder carries nested files along, "d/e/3" becoming "f/e/3", and leaves nothing
  // under the old name.
  ASSERT_TRUE(run(backend_->rename_folder(kBucket, "d/", "f/", false, false)));
  EXPECT_EQ(stored("i1/s1/f/e/3"), "data");
  EXPECT_EQ(stored("i1/s1/d/1"), std::nullopt);

  // A batch stops at its first failure; the keys before it stay deleted.
  auto batch = run(backend_->delete_multi_objects(kBucket, {"y", "missing", "z"}));
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().server()->status_code, 404);
  EXPECT_EQ(stored("i1/s1/y"), std::nullopt);
  EXPECT_EQ(stored("i1/s1/z"), "data");
  // One request went out for "y" and one for "missing"; none was sent for "z". The count holds
  // because nothing earlier in this test deletes a file.
  EXPECT_EQ(log("DeleteFile").size(), 2u);

  auto deleted = run(backend_->delete_object(kBucket, "z", {}, {}, false));
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status_code, 204);
  // This delete goes out as a folder delete, which takes the nested files too. The match condition
  // passed in is dropped and not sent as a header.
  ASSERT_TRUE(run(backend_->delete_object(kBucket, "f/", {}, "ignored", true)));
  EXPECT_FALSE(log("DeleteFolder").back().has_header("if-match"));
  EXPECT_EQ(stored("i1/s1/f/e/3"), std::nullopt);
  // Of the six files at the start, just "x" survives, under its new name; the others went with the
  // batch, the single delete and the folder.
  auto listed = run(backend_->list_objects(kBucket, "", 100, "", "", ""));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->first.objects.size(), 1u);
  EXPECT_EQ(listed->first.objects[0].key, "moved/x");
}

TEST_F(DrellWritesTest, StaticKeysCanBeReplaced) {
  put("i1/s1/f", "x");
  // The local variable hides the fixture's method of the same name, hence the explicit this->.
  auto options = this->options();
  options.auth_type = yorv_client::AuthType::AccessKey{"AKDRELLBACKEND", "wrong", std::nullopt};
  auto backend = make_backend(std::move(options));
  // The wrong secret makes the first head fail. The same backend object then succeeds after the
  // refresh, for a read as well as a delete, so new keys take effect without building another
  // backend.
  EXPECT_FALSE(run(backend->head_object(kBucket, "f", {}, {})));
  ASSERT_TRUE(run(backend->refresh_credential("AKDRELLBACKEND", "SKDRELLBACKEND", std::nullopt)));
  EXPECT_TRUE(run(backend->head_object(kBucket, "f", {}, {})));
  EXPECT_TRUE(run(backend->delete_object(kBucket, "f", {}, {}, false)));
}

}  // namespace
}  // namespace yorvnativeclient_core::uni_client_drell
