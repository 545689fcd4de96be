// The core client's basic operations against the storage-service emulator,
// through the public backend: each one, asynchronously and in its blocking
// form where it has one, sends its request, returns what the service
// answered, and records that request under its action and bucket.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/codec/crc.h"
#include "platform/runtime/runtime.h"
#include "support/yorv_client_emulator_test_support.h"
#include "yorvnativeclient_core/read/read_stream.h"

namespace yorvnativeclient_core::yorv_client::emulator_testing {
namespace {

using O = std::optional<std::string>;

// Keeps the order of the page, so the comparisons below also check the listing order. Common
// prefixes are left out, and an empty page gives an empty vector.
std::vector<std::string> keys_of(const ObjectList& page) {
  std::vector<std::string> keys;
  for (const YorvObject& object : page.objects) keys.push_back(object.key);
  return keys;
}

// Sorts the names, so a comparison doesn't depend on the order in which the service lists its
// buckets. Expected lists must therefore be written in sorted order.
std::vector<std::string> names_of(const std::vector<YorvBucket>& buckets) {
  std::vector<std::string> names;
  for (const YorvBucket& bucket : buckets) names.push_back(bucket.name);
  std::ranges::sort(names);
  return names;
}

// Creates one bucket of each type, examines them and deletes them again, so the steps depend on
// their order. A step returns the response info of its call, and its last braces hold the expected
// action, operation tag, bucket and metric names. After a failed call a step returns an empty
// ResponseInfo instead of reading the missing value.
TEST_F(CoreClientEmulatorTest, BucketOperations) {
  run_steps({
      {"create a flat bucket",
       [&] {
         auto created = call(client_->async_create_bucket("made-flat", "fns"));
         return succeeded(created) ? *created : ResponseInfo{};
       },
       {"CreateBucket", "create_bucket", "made-flat", kSucceeded}},
      {"create a hierarchical bucket, blocking",
       [&] {
         // The blocking form returns its result directly, without the call() helper that the
         // asynchronous form goes through. Creating the second bucket this way covers both forms
         // and leaves a bucket of each type for the steps below.
         auto created = client_->create_bucket("made-tree", "hns");
         return succeeded(created) ? *created : ResponseInfo{};
       },
       {"CreateBucket", "create_bucket", "made-tree", kSucceeded}},
      {"head",
       [&] {
         auto head = call(client_->async_head_bucket("made-tree"));
         if (!succeeded(head)) return ResponseInfo{};
         // The result is a pair: the bucket's description comes first, the response info that the
         // step hands back second.
         EXPECT_EQ(head->first.name, "made-tree");
         EXPECT_EQ(head->first.bucket_type, "hns");
         return head->second;
       },
       {"HeadBucket", "head_bucket", "made-tree", kSucceeded}},
      {"head, blocking",
       [&] {
         auto head = client_->head_bucket("made-flat");
         if (!succeeded(head)) return ResponseInfo{};
         EXPECT_EQ(head->first.bucket_type, "fns");
         return head->second;
       },
       {"HeadBucket", "head_bucket", "made-flat", kSucceeded}},
      {"bucket type is counted as a bucket head",
       [&] {
         auto type = call(client_->async_get_bucket_type("made-tree"));
         if (!succeeded(type)) return ResponseInfo{};
         // The same property that the head reports as the text "hns" arrives here as an enum
         // value. The request behind it is a HeadBucket, as the expected record shows.
         EXPECT_EQ(type->first, yorv_sdk::BucketType::Hns);
         return type->second;
       },
       {"HeadBucket", "head_bucket", "made-tree", kSucceeded}},
      {"bucket type, blocking",
       [&] {
         auto type = client_->get_bucket_type("made-flat");
         if (!succeeded(type)) return ResponseInfo{};
         EXPECT_EQ(type->first, yorv_sdk::BucketType::Fns);
         return type->second;
       },
       {"HeadBucket", "head_bucket", "made-flat", kSucceeded}},
      {"list with a type filter, recorded with the empty bucket",
       [&] {
         auto listed = call(client_->async_list_buckets(O(), O("hns")));
         if (!succeeded(listed)) return ResponseInfo{};
         // Three buckets exist at this point, two of them flat. A result holding just "made-tree"
         // proves that the filter was applied.
         EXPECT_EQ(names_of(listed->first), std::vector<std::string>{"made-tree"});
         return listed->second;
       },
       {"ListBuckets", "list_buckets", "", kSucceeded}},
      {"list, blocking",
       [&] {
         auto listed = client_->list_buckets(O(), O());
         if (!succeeded(listed)) return ResponseInfo{};
         // An exact comparison: a bucket left over from elsewhere would fail it. The fixture's own
         // bucket is listed too, and its name has to sort before "made-flat" for this order to
         // hold.
         EXPECT_EQ(names_of(listed->first),
                   (std::vector<std::string>{kFlat, "made-flat", "made-tree"}));
         return listed->second;
       },
       {"ListBuckets", "list_buckets", "", kSucceeded}},
      {"delete",
       [&] {
         auto deleted = call(client_->async_delete_bucket("made-tree"));
         return succeeded(deleted) ? *deleted : ResponseInfo{};
       },
       {"DeleteBucket", "delete_bucket", "made-tree", kSucceeded}},
      {"delete, blocking",
       [&] {
         auto deleted = client_->delete_bucket("made-flat");
         return succeeded(deleted) ? *deleted : ResponseInfo{};
       },
       {"DeleteBucket", "delete_bucket", "made-flat", kSucceeded}},
      {"both are gone",
       [&] {
         auto listed = client_->list_buckets(O(), O());
         if (!succeeded(listed)) return ResponseInfo{};
         // Back to the starting state with only the fixture's bucket, which confirms the
         // asynchronous and the blocking delete in one listing.
         EXPECT_EQ(names_of(listed->first), std::vector<std::string>{kFlat});
         return listed->second;
       },
       {"ListBuckets", "list_buckets", "", kSucceeded}},
  });
}

// Writes objects from memory and from files, then reads them back through heads, gets and a file
// status. Written content is compared with what the emulator holds, not just with the client's
// answer. Later steps use etags and objects from earlier ones, so the order of the steps matters.
// Writes expect a traffic figure as the last value of their record; reads expect none.
TEST_F(CoreClientEmulatorTest, ObjectWritesAndReads) {
  // 300 * 1024 is 307200 bytes, the total that reappears in the content range of the ranged get.
  // It puts the upload in the "1mb" size class, while the small writes fall under "8kb".
  const std::string big = pattern(300 * 1024);
  const std::string big_path = write_file("big.bin", big);
  const std::string tail_path = write_file("tail.txt", "defgh");
  // Filled in by the put steps and read by later ones. The lambdas capture by reference, so a step
  // sees the value that an earlier step stored.
  std::string big_etag;
  std::string note_etag;
  run_steps({
      {"put from memory chunks: traffic is the declared length",
       [&] {
         // The chunks hold 6 and 5 bytes, matching the declared 11. The checksum and the stored
         // content are those of the joined text, so the split into chunks must leave no trace.
         auto put = call(client_->async_put_object_from_buffer(kFlat, "note.txt",
                                                               chunks_of({"hello ", "world"}), 11,
                                                               WriteParameters(), std::nullopt));
         if (!succeeded(put)) return ResponseInfo{};
         EXPECT_EQ(put->first.crc64, platform::crc64(0, "hello world"));
         EXPECT_EQ(emulator_->get_object(kFlat, "note.txt"), "hello world");
         note_etag = put->first.etag;
         return put->second;
       },
       {"PutObject", "put_object", kFlat, written("8kb"), 11}},
      {"put from memory, blocking, with write settings and metadata",
       [&] {
         // The content type goes in with the write settings and the user metadata as a separate
         // argument. Neither is checked here; the blocking head further down reads both back.
         WriteParameters parameters;
         parameters.content_type = "text/plain";
         MetaParameters meta;
         meta.user_meta = {{"owner", "core"}};
         auto put = client_->put_object_from_buffer(kFlat, "typed.txt", chunks_of({"typed"}), 5,
                                                    parameters, meta);
         if (!succeeded(put)) return ResponseInfo{};
         EXPECT_EQ(emulator_->get_object(kFlat, "typed.txt"), "typed");
         return put->second;
       },
       {"PutObject", "put_object", kFlat, written("8kb"), 5}},
      {"put from a file: timed in the size class of its length",
       [&] {
         // The length is passed beside the path and must agree with the file, which was written
         // from the same string. It is also the expected traffic, 307200 bytes.
         auto put = call(client_->async_put_object_from_file(
             kFlat, "big.bin", big_path, static_cast<std::int64_t>(big.size()), std::nullopt,
             WriteParameters(), std::nullopt));
         if (!succeeded(put)) return ResponseInfo{};
         EXPECT_EQ(put->first.crc64, platform::crc64(0, big));
         EXPECT_EQ(emulator_->get_object(kFlat, "big.bin"), big);
         big_etag = put->first.etag;
         return put->second;
       },
       {"PutObject", "put_object", kFlat, written("1mb"), 300 * 1024}},
      {"head",
       [&] {
         auto head = call(client_->async_head_object(kFlat, "big.bin", O(), std::nullopt));
         if (!succeeded(head)) return ResponseInfo{};
         EXPECT_EQ(head->first.size, static_cast<std::int64_t>(big.size()));
         EXPECT_EQ(head->first.crc64, platform::crc64(0, big));
         // Equal etags show that the head describes the very object which the put reported.
         EXPECT_EQ(head->first.etag, big_etag);
         return head->second;
       },
       {"HeadObject", "head_object", kFlat, kSucceeded}},
      {"head, blocking: the put's settings arrived",
       [&] {
         auto head = client_->head_object(kFlat, "typed.txt", std::nullopt);
         if (!succeeded(head)) return ResponseInfo{};
         EXPECT_EQ(head->first.size, 5);
         // Content type and user metadata were sent through two different parameters of the put
         // but come back together in meta_parameters.
         EXPECT_EQ(head->first.meta_parameters.content_type, "text/plain");
         EXPECT_EQ(head->first.meta_parameters.user_meta, (StringMap{{"owner", "core"}}));
         return head->second;
       },
       {"HeadObject", "head_object", kFlat, kSucceeded}},
      {"get of the whole object: no traffic, whatever the size",
       [&] {
         auto got = call(
             client_->async_get_object_directly(kFlat, "big.bin", O(), O(), O(), std::nullopt));
         if (!succeeded(got)) return ResponseInfo{};
         EXPECT_EQ(got->result.size, static_cast<std::int64_t>(big.size()));
         EXPECT_EQ(got->result.crc64, platform::crc64(0, big));
         // A get without a range has an empty content range, which tells a full answer from a
         // partial one.
         EXPECT_EQ(got->result.content_range, "");
         // The body is a stream, separate from the result's fields, and is read to its end here.
         // Comparing it in full would reveal lost or reordered pieces of the 307200 bytes.
         EXPECT_EQ(read_body(got->body), big);
         return got->response;
       },
       {"GetObject", "get_object", kFlat, kSucceeded}},
      {"ranged get",
       [&] {
         // Both ends of an HTTP range count: 100 to 199 is 199 - 100 + 1 = 100 bytes. The reported
         // size is that of the part, while the object's full 307200 stands after the slash in the
         // content range.
         auto got = call(client_->async_get_object_directly(kFlat, "big.bin", O(), O(),
                                                            O("bytes=100-199"), std::nullopt));
         if (!succeeded(got)) return ResponseInfo{};
         EXPECT_EQ(got->result.content_range, "bytes 100-199/307200");
         EXPECT_EQ(got->result.size, 100);
         EXPECT_EQ(read_body(got->body), big.substr(100, 100));
         return got->response;
       },
       {"GetObject", "get_object", kFlat, kSucceeded}},
      {"get on the condition of the current etag",
       [&] {
         // The matching counterpart of a stale etag, which the service answers with 412: with the
         // etag saved from the put, the condition holds and the content arrives.
         auto got = call(client_->async_get_object_directly(kFlat, "note.txt", O(), O(note_etag),
                                                            O(), std::nullopt));
         if (!succeeded(got)) return ResponseInfo{};
         EXPECT_EQ(read_body(got->body), "hello world");
         return got->response;
       },
       {"GetObject", "get_object", kFlat, kSucceeded}},
      {"file status",
       [&] {
         auto status = call(client_->async_get_file_status(kFlat, "note.txt"));
         if (!succeeded(status)) return ResponseInfo{};
         EXPECT_EQ(status->first.key, "note.txt");
         EXPECT_EQ(status->first.size, 11);
         // This operation gives the checksum as decimal text, unlike put and head, so the expected
         // number is converted before the comparison.
         EXPECT_EQ(status->first.crc64, std::to_string(platform::crc64(0, "hello world")));
         EXPECT_EQ(status->first.etag, note_etag);
         return status->second;
       },
       {"GetFileStatus", "get_file_status", kFlat, kSucceeded}},
      {"append from memory creates the object",
       [&] {
         // Offset 0 on a key that doesn't exist yet starts the object, and there is no prior
         // checksum to pass. The returned next offset, 3, is where the following step must
         // continue.
         auto appended = call(client_->async_append_object_from_buffer(
             kFlat, "log.txt", chunks_of({"abc"}), 3, 0, std::nullopt, WriteParameters()));
         if (!succeeded(appended)) return ResponseInfo{};
         EXPECT_EQ(appended->first.next_append_offset, 3);
         EXPECT_EQ(appended->first.crc64, platform::crc64(0, "abc"));
         return appended->second;
       },
       {"AppendObject", "append_object", kFlat, written("8kb"), 3}},
      {"append from a file at the end, after the prior CRC-64",
       [&] {
         // Continues at offset 3, where the first append ended, so the object grows to 3 + 5 = 8
         // bytes. Given the checksum of "abc", the result's checksum is the one of the whole
         // "abcdefgh", but the expected traffic counts just the 5 bytes sent now.
         auto appended = call(client_->async_append_object_from_file(
             kFlat, "log.txt", tail_path, 5, 3, platform::crc64(0, "abc"), WriteParameters()));
         if (!succeeded(appended)) return ResponseInfo{};
         EXPECT_EQ(appended->first.next_append_offset, 8);
         EXPECT_EQ(appended->first.crc64, platform::crc64(0, "abcdefgh"));
         EXPECT_EQ(emulator_->get_object(kFlat, "log.txt"), "abcdefgh");
         return appended->second;
       },
       {"AppendObject", "append_object", kFlat, written("8kb"), 5}},
  });
}

// Pages through three stored objects, then copies, renames and deletes until none of them is left.
// Each step relies on the keys that the previous ones left behind, and the effects are checked in
// the emulator's own storage.
TEST_F(CoreClientEmulatorTest, ListingCopyRenameAndDeletes) {
  // The keys are chosen for the listing steps: two at the top level, sorted first, and one below
  // "dir/" that a delimiter can fold into a prefix.
  ASSERT_TRUE(emulator_->put_object(kFlat, "a.txt", "alpha"));
  ASSERT_TRUE(emulator_->put_object(kFlat, "b.txt", "bravo"));
  ASSERT_TRUE(emulator_->put_object(kFlat, "dir/c.txt", "charlie"));
  // Set by the first page and used by the next one, so these two steps can't be swapped.
  std::string token;
  run_steps({
      {"first page",
       [&] {
         // A limit of 2 with three keys stored forces a cut: the page is full, marked as
         // truncated, and comes with a token for the rest.
         auto page = call(client_->async_list_objects_no_stream(kFlat, "", 2, O(), O(), O()));
         if (!succeeded(page)) return ResponseInfo{};
         EXPECT_EQ(keys_of(page->first), (std::vector<std::string>{"a.txt", "b.txt"}));
         EXPECT_TRUE(page->first.is_truncated);
         token = page->first.next_continuation_token;
         EXPECT_FALSE(token.empty());
         return page->second;
       },
       {"ListObjectsType2", "list_objects", kFlat, kSucceeded}},
      {"next page from the continuation token",
       [&] {
         // The limit of 10 is more than what remains. Just the third key may appear, so the token
         // must resume after "b.txt" without repeating or skipping a key.
         auto page = call(client_->async_list_objects_no_stream(kFlat, "", 10, O(), O(token), O()));
         if (!succeeded(page)) return ResponseInfo{};
         EXPECT_EQ(keys_of(page->first), std::vector<std::string>{"dir/c.txt"});
         EXPECT_FALSE(page->first.is_truncated);
         return page->second;
       },
       {"ListObjectsType2", "list_objects", kFlat, kSucceeded}},
      {"page with a delimiter and a start",
       [&] {
         auto page =
             call(client_->async_list_objects_no_stream(kFlat, "", 10, O("/"), O(), O("a.txt")));
         if (!succeeded(page)) return ResponseInfo{};
         // The start key itself is excluded, so "a.txt" is missing although it exists. "dir/c.txt"
         // isn't among the objects either, since the delimiter folds it into the prefix "dir/"
         // checked below.
         EXPECT_EQ(keys_of(page->first), std::vector<std::string>{"b.txt"});
         std::vector<std::string> prefixes;
         for (const YorvCommonPrefix& prefix : page->first.common_prefixes) {
           prefixes.push_back(prefix.prefix);
         }
         EXPECT_EQ(prefixes, std::vector<std::string>{"dir/"});
         return page->second;
       },
       {"ListObjectsType2", "list_objects", kFlat, kSucceeded}},
      {"copy names only its target",
       [&] {
         auto copied = call(client_->async_copy_object_directly(kFlat, "a-copy.txt", kFlat, "a.txt",
                                                                O(), O("COPY"), WriteParameters(),
                                                                std::nullopt, std::nullopt));
         if (!succeeded(copied)) return ResponseInfo{};
         EXPECT_FALSE(copied->first.etag.empty());
         // Source and target are in the same bucket, so the copy has to be told apart by its key.
         // The rename that follows needs this copy as its source.
         EXPECT_EQ(emulator_->get_object(kFlat, "a-copy.txt"), "alpha");
         return copied->second;
       },
       {"CopyObject", "copy_object", kFlat, kSucceeded}},
      {"rename",
       [&] {
         auto renamed = call(
             client_->async_rename_object_directly(kFlat, "a-copy.txt", "moved.txt", false, false));
         if (!succeeded(renamed)) return ResponseInfo{};
         EXPECT_EQ(emulator_->get_object(kFlat, "moved.txt"), "alpha");
         // The old key must be gone as well; without this check a plain copy would pass for a
         // rename.
         EXPECT_FALSE(emulator_->get_object(kFlat, "a-copy.txt").has_value());
         return *renamed;
       },
       {"RenameObject", "rename_object", kFlat, kSucceeded}},
      {"delete",
       [&] {
         // Removes the object that the rename produced. The original "a.txt" stays for the batch
         // delete at the end.
         auto deleted = call(client_->async_delete_object(kFlat, "moved.txt", O(), O(), false));
         if (!succeeded(deleted)) return ResponseInfo{};
         EXPECT_FALSE(emulator_->get_object(kFlat, "moved.txt").has_value());
         return *deleted;
       },
       {"DeleteObject", "delete_object", kFlat, kSucceeded}},
      {"delete, blocking",
       [&] {
         auto deleted = client_->delete_object(kFlat, "b.txt", false);
         if (!succeeded(deleted)) return ResponseInfo{};
         EXPECT_FALSE(emulator_->get_object(kFlat, "b.txt").has_value());
         return *deleted;
       },
       {"DeleteObject", "delete_object", kFlat, kSucceeded}},
      {"batch delete",
       [&] {
         // These two keys are what is left of the objects stored by this test. One lies below a
         // prefix, so the batch must take full keys, and both are looked up afterwards because a
         // batch could remove just some of them.
         std::vector<std::string> keys = {"a.txt", "dir/c.txt"};
         auto deleted = call(client_->async_delete_multi_objects(kFlat, std::move(keys)));
         if (!succeeded(deleted)) return ResponseInfo{};
         EXPECT_FALSE(emulator_->get_object(kFlat, "a.txt").has_value());
         EXPECT_FALSE(emulator_->get_object(kFlat, "dir/c.txt").has_value());
         return *deleted;
       },
       {"DeleteMultiObjects", "delete_multi_objects", kFlat, kSucceeded}},
  });
}

// Covers a hierarchical bucket, where a folder can be renamed and deleted as a unit. The one
// object is followed through its keys: dir/a.txt becomes moved/a.txt, then moved/b.txt, and is
// finally removed together with its folder.
TEST_F(CoreClientEmulatorTest, HierarchicalBucketFolders) {
  create_hierarchical_bucket("tree");
  run_steps({
      {"put below a folder",
       [&] {
         // No step creates the folder beforehand; putting an object at a key below "dir/" is
         // enough for the folder rename that follows to find it.
         auto put = call(client_->async_put_object_from_buffer(
             "tree", "dir/a.txt", chunks_of({"leaf"}), 4, WriteParameters(), std::nullopt));
         return succeeded(put) ? put->second : ResponseInfo{};
       },
       {"PutObject", "put_object", "tree", written("8kb"), 4}},
      {"folder rename is recorded under the source folder",
       [&] {
         // Names just the folders, yet the object below must move along. Content is looked up
         // under the new key and its absence under the old one. The request is a RenameObject,
         // like that of an object rename, and the tag "rename_folder" keeps the two apart.
         auto renamed =
             call(client_->async_rename_folder_directly("tree", "dir/", "moved/", true, false));
         if (!succeeded(renamed)) return ResponseInfo{};
         EXPECT_EQ(emulator_->get_object("tree", "moved/a.txt"), "leaf");
         EXPECT_FALSE(emulator_->get_object("tree", "dir/a.txt").has_value());
         return *renamed;
       },
       {"RenameObject", "rename_folder", "tree", kSucceeded}},
      {"object rename inside the folder",
       [&] {
         // Starts from the key that the folder rename left behind, so it also shows that the moved
         // object can be addressed on its own.
         auto renamed = call(client_->async_rename_object_directly("tree", "moved/a.txt",
                                                                   "moved/b.txt", false, false));
         if (!succeeded(renamed)) return ResponseInfo{};
         EXPECT_EQ(emulator_->get_object("tree", "moved/b.txt"), "leaf");
         return *renamed;
       },
       {"RenameObject", "rename_object", "tree", kSucceeded}},
      {"file status of a hierarchical bucket comes from a head",
       [&] {
         // The same client operation sends GetFileStatus for a flat bucket but HeadObject here.
         // The tag stays "get_file_status", so records follow the operation called and not the
         // request that served it.
         auto status = call(client_->async_get_file_status("tree", "moved/b.txt"));
         if (!succeeded(status)) return ResponseInfo{};
         EXPECT_EQ(status->first.size, 4);
         // The checksum is decimal text here as well, although the answer comes from a head, whose
         // own result holds a number.
         EXPECT_EQ(status->first.crc64, std::to_string(platform::crc64(0, "leaf")));
         return status->second;
       },
       {"HeadObject", "get_file_status", "tree", kSucceeded}},
      {"recursive delete of the folder, blocking",
       [&] {
         // The key is the folder and the last argument asks for a recursive delete, needed because
         // "moved/" still holds b.txt. The object's disappearance is the proof, since the folder
         // itself isn't looked up.
         auto deleted = client_->delete_object("tree", "moved/", true);
         if (!succeeded(deleted)) return ResponseInfo{};
         EXPECT_FALSE(emulator_->get_object("tree", "moved/b.txt").has_value());
         return *deleted;
       },
       {"DeleteObject", "delete_object", "tree", kSucceeded}},
  });
}

// Builds one object from three kinds of part (memory, file and a copied range), completes it and
// compares the whole content. Then it starts a second upload, aborts it and checks that neither
// upload stays open. The steps share the upload ids and the list of finished parts, so they must
// run in order.
TEST_F(CoreClientEmulatorTest, MultipartUploadFromEveryPartSourceAndAbort) {
  const std::string source = pattern(300, 1);
  ASSERT_TRUE(emulator_->put_object(kFlat, "source.bin", source));
  // With the 100 bytes copied later, the finished object has 70000 + 5000 + 100 = 75100 bytes. The
  // first part is big enough for the "256kb" size class, while the second stays under "8kb".
  const std::string first = pattern(70000, 2);
  const std::string second = pattern(5000, 3);
  const std::string second_path = write_file("part-2.bin", second);
  std::string upload_id;
  std::string dropped_id;
  // Grows by one entry after each successful part and is handed to the completing call, which
  // needs the number and etag of the parts to join.
  std::vector<CompletedPart> parts;
  run_steps({
      {"create with write settings",
       [&] {
         WriteParameters parameters;
         parameters.content_type = "application/x-parts";
         auto created = call(
             client_->async_create_multipart_upload(kFlat, "parts.bin", parameters, std::nullopt));
         if (!succeeded(created)) return ResponseInfo{};
         // The parts and the completion name this id, so a failure here makes the following steps
         // fail too.
         upload_id = created->first;
         EXPECT_FALSE(upload_id.empty());
         return created->second;
       },
       {"CreateMultipartUpload", "create_multipart_upload", kFlat, kSucceeded}},
      {"part from memory",
       [&] {
         // Splits the part into two views of 35000 bytes each. Taking the rest by subtraction
         // would keep the sum right for an odd length too. The declared size and the expected
         // traffic are the 70000 of both together.
         const std::string_view half(first.data(), first.size() / 2);
         const std::string_view rest(first.data() + half.size(), first.size() - half.size());
         auto part = call(client_->async_upload_part_from_buffer(
             kFlat, "parts.bin", upload_id, 1, chunks_of({half, rest}),
             static_cast<std::int64_t>(first.size()), std::nullopt));
         if (!succeeded(part)) return ResponseInfo{};
         EXPECT_EQ(part->first.part_number, 1);
         EXPECT_EQ(part->first.crc64, platform::crc64(0, first));
         parts.push_back({1, part->first.etag});
         return part->second;
       },
       {"UploadPart", "upload_part", kFlat, written("256kb"), 70000}},
      {"part from a file: traffic is the part size",
       [&] {
         // Part 2 is the whole file, so the declared size is the file's length and the checksum is
         // that of its full content.
         auto part = call(client_->async_upload_part_from_file(
             kFlat, "parts.bin", upload_id, 2, second_path,
             static_cast<std::int64_t>(second.size()), std::nullopt, std::nullopt));
         if (!succeeded(part)) return ResponseInfo{};
         EXPECT_EQ(part->first.crc64, platform::crc64(0, second));
         parts.push_back({2, part->first.etag});
         return part->second;
       },
       {"UploadPart", "upload_part", kFlat, written("8kb"), 5000}},
      {"part copy of a range: no traffic through the client",
       [&] {
         // The range covers bytes 0 to 99, so 100 of the source's 300 bytes become part 3. The
         // service copies them itself, which is why the record expects no traffic, unlike the two
         // uploaded parts.
         auto part = call(client_->async_upload_part_copy(kFlat, "parts.bin", kFlat, "source.bin",
                                                          upload_id, 3, O("bytes=0-99"), O(),
                                                          std::nullopt, std::nullopt));
         if (!succeeded(part)) return ResponseInfo{};
         EXPECT_EQ(part->first.part_number, 3);
         parts.push_back({3, part->first.etag});
         return part->second;
       },
       {"UploadPartCopy", "upload_part_copy", kFlat, kSucceeded}},
      {"complete",
       [&] {
         // The list holds the parts as 1, 2, 3, in rising order, and that order decides the layout
         // of the finished object.
         auto completed = call(client_->async_complete_multipart_upload(
             kFlat, "parts.bin", upload_id, parts, false, O()));
         if (!succeeded(completed)) return ResponseInfo{};
         // Assembled independently of the service: both uploaded parts, then the copied first 100
         // bytes of the source. The checksum must cover this whole content, not one of the parts.
         const std::string whole = first + second + source.substr(0, 100);
         EXPECT_EQ(completed->first.crc64, platform::crc64(0, whole));
         EXPECT_EQ(emulator_->get_object(kFlat, "parts.bin"), whole);
         return completed->second;
       },
       {"CompleteMultipartUpload", "complete_multipart_upload", kFlat, kSucceeded}},
      {"the object has the upload's settings",
       [&] {
         auto head = client_->head_object(kFlat, "parts.bin", std::nullopt);
         if (!succeeded(head)) return ResponseInfo{};
         // The content type was given when the upload was created, and none of the part calls
         // repeated it. Finding it here shows that it was kept until completion.
         EXPECT_EQ(head->first.meta_parameters.content_type, "application/x-parts");
         return head->second;
       },
       {"HeadObject", "head_object", kFlat, kSucceeded}},
      {"create another",
       [&] {
         auto created = call(client_->async_create_multipart_upload(
             kFlat, "dropped.bin", WriteParameters(), std::nullopt));
         if (!succeeded(created)) return ResponseInfo{};
         // Kept apart from the first id, so the abort can't hit the upload that was already
         // completed.
         dropped_id = created->first;
         return created->second;
       },
       {"CreateMultipartUpload", "create_multipart_upload", kFlat, kSucceeded}},
      {"abort it",
       [&] {
         auto aborted =
             call(client_->async_abort_multipart_upload(kFlat, "dropped.bin", dropped_id));
         return succeeded(aborted) ? *aborted : ResponseInfo{};
       },
       {"AbortMultipartUpload", "abort_multipart_upload", kFlat, kSucceeded}},
  });
  // Asks the backend directly which uploads are still open in the bucket. An empty list covers
  // both endings: the completed upload and the aborted one must be gone.
  auto open = backend_testing::run(backend_->list_multipart_uploads(kFlat, "", "", "", 100));
  ASSERT_TRUE(open.has_value()) << open.error().to_string();
  EXPECT_TRUE(open->first.uploads.empty());
  EXPECT_FALSE(emulator_->get_object(kFlat, "dropped.bin").has_value());
}

// Checks which items of a batch cost a head request. An item that brings both etag and size is
// taken as it is; one that lacks either is looked up first. The same checks run for the
// asynchronous and the blocking form, and a last batch shows how a failing head ends the call.
TEST_F(CoreClientEmulatorTest, BatchGetHeadsOnlyItemsMissingSizeOrEtag) {
  const std::string data = pattern(1000, 4);
  ASSERT_TRUE(emulator_->put_object(kFlat, "a.bin", data));
  ASSERT_TRUE(emulator_->put_object(kFlat, "b.bin", data));
  // Fetches the true etag of b.bin for the comparison below. This goes through the backend and
  // before the log and sink are cleared, so it isn't counted among the batch's requests.
  auto head =
      backend_testing::run(backend_->head_object(kFlat, "b.bin", std::nullopt, std::nullopt));
  ASSERT_TRUE(head.has_value()) << head.error().to_string();

  using Batch =
      std::function<yorv_sdk::Result<std::vector<std::shared_ptr<read_stream::ReadStream>>>(
          std::vector<BatchGetItem>)>;
  // Gives both forms one signature, so a single loop body can check them. The remaining arguments
  // are the same in both.
  const std::pair<const char*, Batch> forms[] = {
      {"async",
       [&](std::vector<BatchGetItem> items) {
         return call(client_->async_batch_get_objects(std::move(items), 0, true, false, false,
                                                      std::nullopt, std::nullopt));
       }},
      {"blocking",
       [&](std::vector<BatchGetItem> items) {
         return client_->batch_get_objects(std::move(items), 0, true, false, false, std::nullopt,
                                           std::nullopt);
       }},
  };
  for (const auto& [label, batch_get] : forms) {
    SCOPED_TRACE(label);
    // Needed on each pass: the second form would otherwise find the head request and the records
    // of the first.
    sink_->clear();
    clear_log();
    // The first item has etag and size, the second has an etag but no size, so just the second
    // needs a head. The etag "given" and the checksum 7 are made up, which makes it visible below
    // whether a value was taken from the item or from the service.
    std::vector<BatchGetItem> items = {{kFlat, "a.bin", "\"given\"", 1000, 7},
                                       {kFlat, "b.bin", "\"given\"", std::nullopt, 7}};
    auto streams = batch_get(std::move(items));
    ASSERT_TRUE(streams.has_value()) << streams.error().to_string();
    ASSERT_EQ(streams->size(), 2u);
    // Known at once, without a request of the streams.
    auto given = (*streams)[0]->object_info()->try_get();
    ASSERT_TRUE(given.has_value());
    // The made-up values come back unchanged, so nothing was asked of the service for this item.
    EXPECT_EQ(given->etag, "\"given\"");
    EXPECT_EQ(given->crc64, 7u);
    auto headed = (*streams)[1]->object_info()->try_get();
    ASSERT_TRUE(headed.has_value());
    // For the headed item the service's values win: the true etag, size and checksum replace the
    // "given" and 7 that the caller passed.
    EXPECT_EQ(headed->etag, head->first.etag);
    EXPECT_EQ(headed->size, 1000);
    EXPECT_EQ(headed->crc64, platform::crc64(0, data));
    // Exactly one head, for b.bin. Together with the total of one logged request, it shows that
    // creating the streams didn't start a download.
    EXPECT_EQ(only_request("HeadObject").key, "b.bin");
    EXPECT_EQ(logged_requests().size(), 1u);
    EXPECT_EQ(sink_->names(), kSucceeded);
    EXPECT_EQ(sink_->emitted().front().tags,
              (TagList{{"action", "head_object"}, {"bucket", kFlat}}));
  }

  sink_->clear();
  clear_log();
  // Neither item has an etag or size, so both would need a head. The missing key comes first, so
  // the request log shows whether the batch goes on after a failure.
  std::vector<BatchGetItem> items = {{kFlat, "absent.bin"}, {kFlat, "b.bin"}};
  auto failed = client_->batch_get_objects(std::move(items), 0, true, false, false, std::nullopt,
                                           std::nullopt);
  // The batch fails as a whole: the caller gets the service's error and no streams.
  ASSERT_FALSE(failed.has_value());
  ASSERT_TRUE(failed.error().is_server_error()) << failed.error().to_string();
  EXPECT_EQ(failed.error().server()->status_code, 404);
  // The batch ends at the first failing head.
  EXPECT_EQ(only_request("HeadObject").key, "absent.bin");
  EXPECT_EQ(logged_requests().size(), 1u);
  EXPECT_EQ(sink_->names(), kFailed);
}

// One task's put and read-back of its own key.
asio::awaitable<std::string> put_and_read_back(std::shared_ptr<YorvClient> client, std::string key,
                                               std::string data) {
  // Copies the data into the chunk, so the content can be moved into the put while the string
  // still supplies the declared length. Client, key and data are taken by value, so the coroutine
  // keeps its own while it is suspended.
  std::optional<uni_client::ChunkSequence> content(
      uni_client::ChunkSequence{platform::Bytes::copy_from(data)});
  WriteParameters parameters;
  auto put = co_await client->async_put_object_from_buffer(kFlat, key, std::move(content),
                                                           static_cast<std::int64_t>(data.size()),
                                                           std::move(parameters), std::nullopt);
  // Failures come back as text in place of the content. The comparison in the test then fails and
  // prints the cause, without an exception crossing the task.
  if (!put) co_return "put: " + put.error().to_string();
  auto got = co_await client->async_get_object_directly(kFlat, key, std::nullopt, std::nullopt,
                                                        std::nullopt, std::nullopt);
  if (!got) co_return "get: " + got.error().to_string();
  co_return co_await backend_testing::read_all(got->body);
}

// Runs eight tasks at once over one shared client, each putting and reading its own key. Contents
// must not mix between tasks, and the numbers of requests and success records must add up exactly.
TEST_F(CoreClientEmulatorTest, ConcurrentOperationsEachSendAndRecordTheirOwnRequest) {
  constexpr int kTasks = 8;
  // The coroutine reaches this through the lambda's capture, so the lambda object must outlive it.
  // That holds because it is a named local and block_on waits for the coroutine to finish.
  auto all = [this]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<platform::JoinHandle<std::string>> handles;
    for (int i = 0; i < kTasks; ++i) {
      // The tasks are spawned before the first one is joined, so they can overlap. Key and data
      // both depend on i, which makes content from another task recognisable.
      handles.push_back(client_->runtime->spawn(
          put_and_read_back(client_, "task-" + std::to_string(i), pattern(4096, i))));
    }
    std::vector<std::string> bodies;
    // Joining in the order of spawning keeps the body at index i with task i, whichever task
    // finishes first.
    for (auto& handle : handles) {
      auto body = co_await handle.join();
      // A task that broke down leaves its message in its slot, so the vector keeps eight entries
      // and the indexing below stays valid.
      bodies.push_back(body ? std::move(*body) : "task failed: " + body.error().message);
    }
    co_return bodies;
  };
  auto bodies = client_->runtime->block_on(all());
  ASSERT_TRUE(bodies.has_value()) << bodies.error().message;
  for (int i = 0; i < kTasks; ++i) EXPECT_EQ((*bodies)[i], pattern(4096, i)) << i;

  // One put and one get for each of the 8 tasks, 16 requests in total. A retry or a lost entry
  // would change the number.
  EXPECT_EQ(logged_requests().size(), 2u * kTasks);
  std::map<std::string, int> successes;
  for (const testing::Emitted& emitted : sink_->emitted()) {
    // Relies on the action being the first tag, as in the tag list compared in the batch get test.
    // Its value becomes the key of the count.
    if (emitted.name == "uniclient.req.succeed") ++successes[emitted.tags.at(0).second];
  }
  // Comparing whole maps also rules out successes recorded under another action, besides fixing
  // the count at 8 for each of the two.
  EXPECT_EQ(successes,
            (std::map<std::string, int>{{"get_object", kTasks}, {"put_object", kTasks}}));
}

// Builds a client without a shared runtime and takes it through a full life cycle with blocking
// calls alone: bucket, object, head, deletes and close.
TEST_F(CoreClientEmulatorTest, BlockingConstructionOnItsOwnRuntimeServesTheBlockingForms) {
  YorvClientOptions options = client_options(emulator_->endpoint());
  // Clearing the shared runtime makes the client set up its own, here asked for with two threads.
  // The check against the test runtime below confirms that it isn't using that one after all.
  options.shared_runtime = nullptr;
  options.runtime_threads = 2;
  auto built = YorvClient::with_cloud_type(std::move(options));
  ASSERT_TRUE(built.has_value()) << built.error().to_string();
  std::shared_ptr<YorvClient> client = std::move(*built);
  ASSERT_NE(client->runtime, backend_testing::backend_test_runtime());

  // The calls build on each other: the bucket must exist before the put, and the object is removed
  // before its bucket.
  ASSERT_TRUE(client->create_bucket("own", "fns").has_value());
  auto put = client->put_object_from_buffer("own", "k", chunks_of({"own bytes"}), 9,
                                            WriteParameters(), std::nullopt);
  ASSERT_TRUE(put.has_value()) << put.error().to_string();
  auto head = client->head_object("own", "k", std::nullopt);
  ASSERT_TRUE(head.has_value()) << head.error().to_string();
  EXPECT_EQ(head->first.crc64, put->first.crc64);
  // Looks at the emulator's storage as well, since equal checksums from put and head alone
  // wouldn't show what was stored.
  EXPECT_EQ(emulator_->get_object("own", "k"), "own bytes");
  ASSERT_TRUE(client->delete_object("own", "k", false).has_value());
  ASSERT_TRUE(client->delete_bucket("own").has_value());
  // The full list in order: one request for each of the five calls, and no extra one from building
  // the client.
  EXPECT_EQ(logged_operations(),
            (std::vector<std::string>{"CreateBucket", "PutObject", "HeadObject", "DeleteObject",
                                      "DeleteBucket"}));
  // Once closed, the client must refuse even a head of a bucket that exists. The log is cleared in
  // between, so an empty log afterwards speaks for that last call alone.
  client->close(false);
  clear_log();
  auto closed = client->head_bucket(kFlat);
  ASSERT_FALSE(closed.has_value());
  expect_client_error(closed.error(), kClientClosed);
  EXPECT_TRUE(logged_requests().empty());
}

}  // namespace
}  // namespace yorvnativeclient_core::yorv_client::emulator_testing
