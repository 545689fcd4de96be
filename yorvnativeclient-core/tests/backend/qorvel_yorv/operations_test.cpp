// The in-house backend's slots that make requests: what each sends, what it
// refuses first, and how the answers become core records.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/codec/crc.h"
#include "support/core_test_support.h"
#include "support/uni_client_qorvel_yorv_test_support.h"

namespace yorvnativeclient_core::uni_client_qorvel_yorv::testing {
namespace {

// Passed wherever a call must be seen to refuse encryption. What the tests look at is that the
// setting is present, not which kind it is.
const SSEType kSseOn{SSEType::ServiceManaged{}};

// Folds a result into one text, so a single comparison covers both the success and the exact error
// message. A call that succeeds where an error was expected then shows up as "success" in the
// failure output.
template <class T>
std::string outcome(const yorv_sdk::Result<T>& result) {
  return result ? std::string("success") : result.error().message();
}

// The checksum starts from 0, so the text is that of the whole data by itself. To match a checksum
// over several chunks or appends, pass the joined bytes.
std::string crc_text(std::string_view data) {
  return std::to_string(platform::crc64(0, data));
}

using yorvnativeclient_core::testing::eventually;

class QorvelOperationsTest : public QorvelBackendTest {};

TEST_F(QorvelOperationsTest, GetsWithTheServiceChecksum) {
  ASSERT_TRUE(stored("k", "0123456789"));
  // With all five optional arguments absent the whole object is asked for. The last five are the
  // version id, the if-match condition, the range, the limiter and the encryption setting.
  auto whole = run(backend_->get_object("bkt", "k", std::nullopt, std::nullopt, std::nullopt,
                                        std::nullopt, std::nullopt));
  ASSERT_TRUE(whole) << outcome(whole);
  EXPECT_EQ(whole->result.crc64, platform::crc64(0, std::string_view("0123456789")));
  // A whole read leaves content_range as empty text, while the ranged read below fills it in. A
  // caller can therefore tell the two kinds of answer apart by this field.
  EXPECT_EQ(whole->result.content_range, "");
  EXPECT_EQ(whole->result.size, 10);
  EXPECT_EQ(run(read_all(whole->body)), "0123456789");

  // Another SDK's limiter is accepted and paces nothing.
  std::optional<RateLimiter> public_limiter =
      RateLimiter(uni_client::YorvLimiter{std::make_shared<platform::RateLimiter>(1, 1)});
  // Both range ends are inclusive: bytes=2-4 of "0123456789" yields the three bytes "234", and the
  // total of 10 follows the slash in content_range. The empty version id and condition must behave
  // as if they were absent.
  auto ranged = run(backend_->get_object("bkt", "k", std::string(), std::string(),
                                         std::string("bytes=2-4"), public_limiter, std::nullopt));
  ASSERT_TRUE(ranged);
  EXPECT_EQ(ranged->result.content_range, "bytes 2-4/10");
  EXPECT_EQ(run(read_all(ranged->body)), "234");
  const auto sent = requests().back();
  EXPECT_FALSE(sent.query_value("versionId")) << "empty texts are not sent";
  EXPECT_FALSE(sent.has_header("x-yorv-if-match"));

  // A get needs the "bytes=" prefix on its range. The source range of upload_part_copy is read
  // more loosely and may leave it out, as PartCopyRanges shows, so the two parsers can't simply be
  // swapped.
  EXPECT_EQ(outcome(run(backend_->get_object("bkt", "k", std::nullopt, std::nullopt,
                                             std::string("0-99"), std::nullopt, std::nullopt))),
            "invalid range format");
}

// The checksum header must be a whole unsigned 64-bit decimal. A leading plus is allowed, and
// 18446744073709551615, the largest such value, still fits. One more overflows, and a sign of
// minus or a trailing letter fails the head instead of giving a partial number.
TEST_F(QorvelOperationsTest, ChecksumHeaderRule) {
  ASSERT_TRUE(stored("k", "x"));
  struct Case {
    std::string header;
    std::string result;
  };
  for (const Case& c :
       {Case{"+42", "42"}, Case{"18446744073709551615", "18446744073709551615"},
        Case{"12a", "parse x-yorv-hash-crc64ecma with input 12a failed"},
        Case{"-1", "parse x-yorv-hash-crc64ecma with input -1 failed"},
        Case{"18446744073709551616",
             "parse x-yorv-hash-crc64ecma with input 18446744073709551616 failed"}}) {
    // The fault is injected anew right before each head, and the test relies on the one from the
    // previous round no longer applying.
    ASSERT_TRUE(emulator_->inject_inhouse(
        R"({"operation": "HeadObject", "set_headers": {"x-yorv-hash-crc64ecma": ")" + c.header +
        R"("}})"));
    auto head = run(backend_->head_object("bkt", "k", std::nullopt, std::nullopt));
    // The parsed number and the error message are brought to the same text form, so one table
    // column can hold either.
    EXPECT_EQ(head ? std::to_string(head->first.crc64) : head.error().message(), c.result);
  }
  ASSERT_TRUE(emulator_->inject_inhouse(
      R"({"operation": "HeadObject", "drop_headers": ["x-yorv-hash-crc64ecma"]})"));
  // An absent header is no error and reads as 0. In the record, an object without a checksum thus
  // looks the same as one whose checksum is 0.
  EXPECT_EQ(run(backend_->head_object("bkt", "k", std::nullopt, std::nullopt))->first.crc64, 0u);
}

TEST_F(QorvelOperationsTest, HeadsFillTheObjectRecord) {
  // The object is seeded through the emulator's admin interface, not through the backend. The
  // headers that the head reads back therefore don't depend on how the backend's own puts write
  // them.
  ASSERT_EQ(emulator_->process()
                .admin("PUT", "objects/bkt/k",
                       {{"Content-Type", "text/plain"},
                        {"Cache-Control", "no-cache"},
                        {"Expires", "Thu, 01 Dec 1994 16:00:00 GMT"},
                        {"x-yorv-meta-colour", "red"}},
                       "hello")
                .status,
            200);
  auto head = run(backend_->head_object("bkt", "k", std::nullopt, std::nullopt));
  ASSERT_TRUE(head) << outcome(head);
  const YorvObject& object = head->first;
  EXPECT_EQ(object.size, 5);
  EXPECT_EQ(object.storage_class, yorv_sdk::StorageClassType::Standard);
  EXPECT_EQ(object.object_type, "");
  EXPECT_EQ(object.meta_parameters.content_type, "text/plain");
  EXPECT_EQ(object.meta_parameters.cache_control, "no-cache");
  // The HTTP date becomes a point in time: 1 December 1994 is 9100 days after the epoch, and 9100
  // * 86400 + 16 * 3600 = 786297600 seconds.
  EXPECT_EQ(object.meta_parameters.expires, platform::SystemTime(std::chrono::seconds(786297600)));
  // The header prefix "x-yorv-meta-" is cut off, so x-yorv-meta-colour is stored under the plain
  // name "colour".
  EXPECT_EQ(object.meta_parameters.user_meta, (StringMap{{"colour", "red"}}));
  EXPECT_EQ(head->second.request_id, head->second.headers.at("x-yorv-request-id"));

  ASSERT_TRUE(
      emulator_->inject_inhouse(R"({"operation": "HeadObject", "set_headers": {"Expires": "0"}})"));
  // An Expires value that is no date fails the whole head, even though the rest of the answer is
  // usable. The storage class below is treated more mildly: an unknown name leaves the field empty
  // and the head succeeds.
  EXPECT_EQ(outcome(run(backend_->head_object("bkt", "k", std::nullopt, std::nullopt))),
            "parse date time error with input 0");
  ASSERT_TRUE(emulator_->inject_inhouse(
      R"({"operation": "HeadObject", "set_headers": {"x-yorv-storage-class": "standard"}})"));
  EXPECT_EQ(run(backend_->head_object("bkt", "k", std::nullopt, std::nullopt))->first.storage_class,
            std::nullopt)
      << "the class names are exact";
}

TEST_F(QorvelOperationsTest, Listings) {
  // Creates five objects of three bytes under p/, the first being p/0. The page sizes below are
  // chosen against this count of five, so changing it changes what is truncated.
  ASSERT_EQ(emulator_->process()
                .admin("POST", "generate/bkt", R"({"prefix": "p/", "count": 5, "size": 3})")
                .status,
            200);
  ASSERT_TRUE(stored("q/x", "y"));
  // With the delimiter "/" and no prefix, the six keys fold into the two groups p/ and q/, which
  // fit in a page of 3.
  auto page = run(backend_->list_objects("bkt", "", 3, "/", "", ""));
  ASSERT_TRUE(page) << outcome(page);
  EXPECT_EQ(page->first.common_prefixes, (std::vector<YorvCommonPrefix>{{"p/", {}}, {"q/", {}}}));
  // Three of the five keys fit on this page, so it must be marked truncated and carry a token that
  // leads on to the remaining two.
  auto files = run(backend_->list_objects("bkt", "p/", 3, "", "", ""));
  ASSERT_TRUE(files);
  ASSERT_EQ(files->first.objects.size(), 3u);
  EXPECT_TRUE(files->first.is_truncated);
  const YorvObject& first = files->first.objects[0];
  EXPECT_EQ(first.bucket, "bkt");
  EXPECT_EQ(first.key, "p/0");
  EXPECT_EQ(first.size, 3);
  // The length 3 is given because the literal begins with a NUL byte. Without it the string would
  // end there, and the checksum would be that of empty data.
  EXPECT_EQ(std::to_string(first.crc64), crc_text(std::string("\x00\x01\x02", 3)));
  EXPECT_TRUE(first.last_modified);
  EXPECT_EQ(first.storage_class, yorv_sdk::StorageClassType::Standard);
  // Continues from the token of the page before, with the same prefix: 3 + 2 = 5 keys, and the
  // listing ends.
  auto rest =
      run(backend_->list_objects("bkt", "p/", -1, "", files->first.next_continuation_token, ""));
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->first.objects.size(), 2u);
  EXPECT_FALSE(rest->first.is_truncated);
  EXPECT_FALSE(requests().back().query_value("max-keys")) << "-1 sends no max-keys";
  EXPECT_EQ(requests().back().query_value("fetch-meta"), "true");

  auto versions = run(backend_->list_versions("bkt", "p/", 2, "", "", ""));
  ASSERT_TRUE(versions) << outcome(versions);
  EXPECT_EQ(versions->first.versions.size(), 2u);
  EXPECT_TRUE(versions->first.is_truncated);
  // The key marker and the version marker are passed on together, since a page may end in the
  // middle of one key's versions. Two versions came first, so three are left.
  auto next = run(backend_->list_versions("bkt", "p/", 10, "", versions->first.next_key_marker,
                                          versions->first.next_version_id_marker));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->first.versions.size(), 3u) << "the markers lead to the rest";
}

TEST_F(QorvelOperationsTest, PutsTakeTheirSettings) {
  // The content type is set both here and in the metadata, with different values, to show which
  // one wins. The write parameters come first; the metadata's type is used when they have none, as
  // the second put shows.
  WriteParameters write;
  write.content_type = "text/plain";
  write.forbid_overwrite = true;
  MetaParameters meta;
  meta.content_type = "image/png";
  meta.content_disposition = "attachment";
  meta.cache_control = "never sent";
  meta.user_meta = {{"k", "v"}};
  // A length of -1 leaves the size to be worked out from the data. The two chunks "he" and "llo"
  // are stored as one object, and the returned checksum covers both.
  auto put = run(backend_->put_object_from_buffer("bkt", "a", chunks({"he", "llo"}), -1, write,
                                                  meta, std::nullopt));
  ASSERT_TRUE(put) << outcome(put);
  EXPECT_EQ(std::to_string(put->first.crc64), crc_text("hello"));
  const auto sent = requests().back();
  EXPECT_EQ(sent.header("Content-Type"), "text/plain");
  EXPECT_EQ(sent.header("Content-Disposition"), "attachment");
  EXPECT_EQ(sent.header("x-yorv-forbid-overwrite"), "true");
  EXPECT_EQ(sent.header("x-yorv-meta-k"), "v");
  // A put passes on the metadata's disposition and user entries but drops its cache control.
  // Callers who set it get neither an error nor the header.
  EXPECT_FALSE(sent.has_header("Cache-Control"));
  EXPECT_EQ(object("a"), "hello");
  // Forbidden to overwrite: the service refuses, the object stays.
  auto again = run(backend_->put_object_from_stream(
      "bkt", "a", ByteStream(std::make_shared<ChunkStream>(chunks({"x"}))), 1, write, std::nullopt,
      std::nullopt));
  // The put is answered with 409 because "a" exists and overwriting is forbidden. That the error
  // has a server part shows the refusal came from the service and not from a local check.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().server()->status_code, 409);

  // With no type in the write parameters, the next put must fall back to image/png from the
  // metadata.
  write.content_type.reset();
  write.forbid_overwrite = false;
  // The length is -1 for a stream too, so its end is what sets the size: "str" and "eam" are
  // stored as the six bytes "stream".
  ASSERT_TRUE(run(backend_->put_object_from_stream(
      "bkt", "b", ByteStream(std::make_shared<ChunkStream>(chunks({"str", "eam"}))), -1, write,
      meta, std::nullopt)));
  EXPECT_EQ(requests().back().header("Content-Type"), "image/png");
  EXPECT_EQ(object("b"), "stream");

  // mkstemp writes the chosen name over the X characters, so this has to be a writable array and
  // not a pointer to a literal. It also creates the file, and the descriptor is closed because
  // just the name is needed.
  char name[] = "/tmp/qorvel_backend_put_XXXXXX";
  const int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file. A named stream could still hold the text in its buffer when the put reads the file.
  std::ofstream(name, std::ios::binary) << "file data";
  ASSERT_TRUE(run(backend_->put_object_from_file("bkt", "c", name, -1, std::nullopt, write,
                                                 std::nullopt, std::nullopt)));
  // With -1 the length is taken from the file: "file data" is 9 bytes.
  EXPECT_EQ(requests().back().header("Content-Length"), "9");
  EXPECT_FALSE(requests().back().has_header("Content-MD5"));
  std::filesystem::remove(name);
  EXPECT_EQ(object("c"), "file data");
}

TEST_F(QorvelOperationsTest, WriteRefusalsComeFirst) {
  // Breaks both rules at once, a lower-case storage class and encryption. The error that comes
  // back therefore tells which check runs first.
  WriteParameters lower;
  lower.storage_class = "standard";
  lower.sse = kSseOn;
  WriteParameters sse_only;
  sse_only.sse = kSseOn;
  WriteParameters standard;
  standard.storage_class = "STANDARD";
  // Storage class before encryption, both before the bucket.
  EXPECT_EQ(outcome(run(backend_->put_object_from_buffer("", "a", chunks({"x"}), -1, lower,
                                                         std::nullopt, std::nullopt))),
            "put_object_from_buffer::storage_class is not supported for qorvel_yorv client");
  // The bucket is empty here as well, which would be an error of its own. Getting the encryption
  // error shows that the settings are checked before the bucket.
  EXPECT_EQ(outcome(run(backend_->append_object_from_buffer("", "a", chunks({"x"}), -1, 0,
                                                            std::nullopt, sse_only, std::nullopt))),
            "append_object_from_buffer::sse is not supported for qorvel_yorv client");
  EXPECT_EQ(outcome(run(backend_->create_multipart_upload("bkt", "a", lower, std::nullopt))),
            "create_multipart_upload::storage_class is not supported for qorvel_yorv client");
  // The refusals above are all local. A request in the log would mean that a check had moved
  // behind the sending.
  EXPECT_TRUE(requests().empty());
  ASSERT_TRUE(run(backend_->put_object_from_buffer("bkt", "a", chunks({"x"}), -1, standard,
                                                   std::nullopt, std::nullopt)));
  EXPECT_FALSE(requests().back().has_header("x-yorv-storage-class")) << "STANDARD is not sent";
}

// A condition that cannot go out as a header value fails the call before
// any request: left out, the request would act on whatever the object is.
TEST_F(QorvelOperationsTest, ConditionsThatCannotBeSentAreRefused) {
  // Objects placed by stored() don't appear in requests(), so the log can still be expected to be
  // empty at the end.
  ASSERT_TRUE(stored("k", "kept"));
  // Written out as it stands, this value would end its own header line and start a second header,
  // which would switch off the overwrite guard.
  const std::string line_break = "\"etag\"\r\nx-yorv-forbid-overwrite: false";
  // The literal is split because a hex escape takes in as many hex digits as follow. In one piece,
  // "\x01b" would be the single character 0x1B and not the byte 1 followed by a b.
  const std::string control = "a\x01"
                              "b";
  WriteParameters broken;
  broken.if_match = line_break;
  WriteParameters controlled;
  controlled.if_match = control;
  const std::string if_match_break =
      "invalid value of header x-yorv-if-match: it holds a line break or NUL";
  const std::string if_match_control =
      "invalid value of header x-yorv-if-match: it holds a control character";
  const std::string source_break =
      "invalid value of header x-yorv-copy-source-if-match: it holds a line break or NUL";
  // The call is kept as a function so that it runs in the loop below, where its slot name can be
  // attached to a failure.
  struct Case {
    std::string slot;
    std::function<std::string()> call;
    std::string error;
  };
  const QorvelYorvClient& b = *backend_;
  // The other arguments are chosen to be acceptable as far as possible, so the condition is what
  // stops the call: the append offset 4 is the length of "kept", and the stream length 3 is that
  // of "new". The lambdas refer to locals of this test and must run before it returns.
  const std::vector<Case> cases = {
      {"get_object",
       [&] {
         return outcome(run(b.get_object("bkt", "k", std::nullopt, line_break, std::nullopt,
                                         std::nullopt, std::nullopt)));
       },
       if_match_break},
      {"delete_object",
       [&] { return outcome(run(b.delete_object("bkt", "k", std::nullopt, control, false))); },
       if_match_control},
      {"put_object_from_buffer",
       [&] {
         return outcome(run(b.put_object_from_buffer("bkt", "k", chunks({"new"}), -1, broken,
                                                     std::nullopt, std::nullopt)));
       },
       if_match_break},
      {"put_object_from_stream",
       [&] {
         return outcome(run(b.put_object_from_stream(
             "bkt", "k", ByteStream(std::make_shared<ChunkStream>(chunks({"new"}))), 3, controlled,
             std::nullopt, std::nullopt)));
       },
       if_match_control},
      {"append_object_from_buffer",
       [&] {
         return outcome(run(b.append_object_from_buffer("bkt", "k", chunks({"new"}), -1, 4,
                                                        std::nullopt, broken, std::nullopt)));
       },
       if_match_break},
      {"create_multipart_upload",
       [&] {
         return outcome(run(b.create_multipart_upload("bkt", "k", controlled, std::nullopt)));
       },
       if_match_control},
      {"copy_object (target)",
       [&] {
         // Copies "k" onto itself with the condition on the target, which goes under the plain
         // if-match header. A condition on the source has its own header and error text, as the
         // next case shows.
         return outcome(run(b.copy_object("bkt", "k", "", "k", std::nullopt, std::nullopt,
                                          broken, std::nullopt, std::nullopt)));
       },
       if_match_break},
      {"copy_object (source)",
       [&] {
         return outcome(run(b.copy_object("bkt", "dst", "", "k", line_break, std::nullopt, {},
                                          std::nullopt, std::nullopt)));
       },
       source_break},
      {"upload_part_copy",
       [&] {
         // The upload id is made up and was not created by any call. That does no harm here,
         // because the condition is refused before the service could look the id up.
         return outcome(run(b.upload_part_copy("bkt", "dst", "bkt", "k", "upload", 1,
                                               std::string("bytes=0-1"), line_break,
                                               std::nullopt, std::nullopt)));
       },
       source_break},
      {"complete_multipart_upload",
       [&] {
         return outcome(run(b.complete_multipart_upload("bkt", "k", "upload", {{1, "e"}}, false,
                                                        line_break)));
       },
       if_match_break},
  };
  // EXPECT is used and not ASSERT, so one slot that lets a bad condition through doesn't hide the
  // results of those after it.
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.error) << c.slot;
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(object("k"), "kept");
  EXPECT_FALSE(object("dst"));
}

TEST_F(QorvelOperationsTest, Appends) {
  // Without an offset the append begins at 0 and says so in the query. The returned next offset, 3
  // after "abc", is where the following append has to start.
  auto first = run(backend_->append_object_from_buffer(
      "bkt", "log", chunks({"abc"}), -1, std::nullopt, std::nullopt, {}, std::nullopt));
  ASSERT_TRUE(first) << outcome(first);
  EXPECT_EQ(first->first.next_append_offset, 3);
  EXPECT_EQ(requests().back().query_value("offset"), "0");
  // The checksum of the first append is handed in along with offset 3. The one returned is then
  // that of the whole object "abcde", not of the new bytes "de".
  auto second = run(backend_->append_object_from_buffer("bkt", "log", chunks({"de"}), -1, 3,
                                                        first->first.crc64, {}, std::nullopt));
  ASSERT_TRUE(second) << outcome(second);
  EXPECT_EQ(std::to_string(second->first.crc64), crc_text("abcde"));
  // The two -1 values differ in meaning. As a length it asks for the size of the data; as an
  // offset it is an error and is not taken for the end of the object.
  EXPECT_EQ(outcome(run(backend_->append_object_from_buffer("bkt", "log", chunks({"f"}), -1, -1,
                                                            std::nullopt, {}, std::nullopt))),
            "invalid offset for append object");
  EXPECT_EQ(object("log"), "abcde");
}

TEST_F(QorvelOperationsTest, CopiesRenamesAndDeletes) {
  ASSERT_TRUE(stored("src", "payload"));
  // Copies stay within one bucket. The source bucket must repeat the target's name or be left
  // empty, as the calls below do.
  EXPECT_EQ(outcome(run(backend_->copy_object("bkt", "dst", "other", "src", std::nullopt,
                                              std::nullopt, {}, std::nullopt, std::nullopt))),
            "copy_object::src_bucket must be equal to bucket");
  EXPECT_EQ(
      outcome(run(backend_->copy_object("bkt", "dst", "", "src", std::nullopt,
                                        std::string("REPLACE"), {}, std::nullopt, std::nullopt))),
      "copy_object::meta_directive is not supported for qorvel_yorv client");
  EXPECT_EQ(outcome(run(backend_->copy_object("bkt", "dst", "", "src", std::nullopt, std::nullopt,
                                              {}, std::nullopt, kSseOn))),
            "copy_object::sse|src_sse is not supported for qorvel_yorv client");
  // COPY is accepted because it asks for what the service does anyway, so no directive header is
  // sent. REPLACE, refused above, would need support that this backend lacks.
  auto copied = run(backend_->copy_object("bkt", "dst", "", "src", std::nullopt,
                                          std::string("COPY"), {}, std::nullopt, std::nullopt));
  ASSERT_TRUE(copied) << outcome(copied);
  EXPECT_EQ(copied->first.etag, "");
  EXPECT_FALSE(requests().back().has_header("x-yorv-metadata-directive"));
  EXPECT_EQ(object("dst"), "payload");

  // The last two arguments are recursive_mkdir, which this backend refuses when set, and the ban
  // on overwriting the target.
  auto renamed = run(backend_->rename_object("bkt", "dst", "moved", false, true));
  ASSERT_TRUE(renamed) << outcome(renamed);
  EXPECT_FALSE(object("dst"));
  EXPECT_EQ(object("moved"), "payload");
  const auto log = requests();
  // A rename is carried out as a copy followed by a delete of the source. The delete is the last
  // entry in the log and the copy the one before it, and the caller is given the copy's id.
  EXPECT_EQ(renamed->request_id, log[log.size() - 2].request_id) << "the copy's request id";
  // The copy is refused because "moved" exists, and the delete must then not follow. If it did,
  // the source would be lost without having been copied.
  auto refused = run(backend_->rename_object("bkt", "src", "moved", false, true));
  ASSERT_FALSE(refused) << "the target exists";
  EXPECT_EQ(object("src"), "payload") << "the source stays";

  // An empty key list succeeds with a blank ResponseInfo, as there is no answer to take one from.
  EXPECT_EQ(run(backend_->delete_multi_objects("bkt", {})).value(), ResponseInfo{});
  ASSERT_TRUE(stored("a", "1"));
  ASSERT_TRUE(stored("c", "3"));
  // The fault is tied to key "b", the middle of the three, so one key comes before the failure and
  // one after.
  ASSERT_TRUE(
      emulator_->inject_inhouse(R"({"operation": "DeleteObject", "key": "b", "status": 403})"));
  // Keys are deleted in the order given and the first failure ends the call. What was deleted
  // before it stays deleted, so an error doesn't mean that nothing changed.
  auto multi = run(backend_->delete_multi_objects("bkt", {"a", "b", "c"}));
  ASSERT_FALSE(multi);
  EXPECT_FALSE(object("a"));
  EXPECT_EQ(object("c"), "3") << "keys after the failure are not attempted";
}

// A source rewritten while the rename copied it is not the object copied:
// the delete is refused and both stay, the new source and the copy.
TEST_F(QorvelOperationsTest, ARenameKeepsASourceRewrittenAfterItsCopy) {
  ASSERT_TRUE(stored("src", "v1"));
  // The copy is carried out, its answer held until the faults are cleared.
  ASSERT_TRUE(emulator_->inject_inhouse(R"({"operation": "CopyObject", "head_delay": 60})"));
  // The rename runs as a task of its own, because it stays blocked on the held answer while this
  // thread rewrites the source.
  auto renaming =
      backend_test_runtime()->spawn(backend_->rename_object("bkt", "src", "dst", false, false));
  // Seeing "v1" under the target proves that the copy is done. Rewriting the source before that
  // could let the copy pick up "v2", and the test would no longer cover the gap between copy and
  // delete.
  ASSERT_TRUE(eventually([&] { return object("dst") == "v1"; }));
  ASSERT_TRUE(stored("src", "v2"));
  // Clearing the faults lets the copy's answer through, so the rename goes on to its delete. This
  // has to come after the rewrite.
  ASSERT_TRUE(emulator_->clear_inhouse_faults());
  auto renamed = yorv_test::value_or_stop(renaming.join_blocking(), "the rename task failed");
  ASSERT_FALSE(renamed) << "the rewritten source was deleted";
  // An error raised locally has no server part, so this is checked before the status is read
  // through the pointer.
  ASSERT_NE(renamed.error().server(), nullptr) << renamed.error().to_string();
  // 412 means that a condition sent with the request did not hold: the delete is tied to the
  // source as it was before the rewrite.
  EXPECT_EQ(renamed.error().server()->status_code, 412);
  EXPECT_EQ(object("src"), "v2");
  EXPECT_EQ(object("dst"), "v1");
}

TEST_F(QorvelOperationsTest, ARenameOfASourceHeadedWithoutAnEtagStillMovesIt) {
  ASSERT_TRUE(stored("src", "v1"));
  // Drops the ETag from the rename's head of the source. With no etag there is nothing to tie the
  // delete to, and the rename must still finish instead of failing or leaving both objects.
  ASSERT_TRUE(
      emulator_->inject_inhouse(R"({"operation": "HeadObject", "drop_headers": ["ETag"]})"));
  auto renamed = run(backend_->rename_object("bkt", "src", "dst", false, false));
  ASSERT_TRUE(renamed) << outcome(renamed);
  EXPECT_FALSE(object("src"));
  EXPECT_EQ(object("dst"), "v1");
}

TEST_F(QorvelOperationsTest, MetadataUpdates) {
  ASSERT_TRUE(stored("k", "x"));
  MetaParameters meta;
  // Even Copy, the directive that copy_object tolerates, is refused here.
  meta.metadata_directive = yorv_sdk::MetadataDirectiveType::Copy;
  EXPECT_EQ(outcome(run(backend_->set_object_meta("bkt", "k", std::nullopt, meta))),
            "set_object_meta::metadata_directive is not supported for qorvel_yorv client");
  meta.metadata_directive.reset();
  meta.content_type = "text/csv";
  // The value is the UTF-8 text of a word with two accented letters. It must survive the trip
  // through a header unchanged, while the key comes back in lower case, "Name" as "name".
  meta.user_meta = {{"Name", "\xC3\xA9t\xC3\xA9"}};
  ASSERT_TRUE(run(backend_->set_object_meta("bkt", "k", std::nullopt, meta)));
  const auto sent = requests().back();
  // Metadata fields that were not set are left out of the request and not sent as empty values.
  EXPECT_FALSE(sent.has_header("Expires"));
  EXPECT_FALSE(sent.has_header("Cache-Control"));
  auto head = run(backend_->head_object("bkt", "k", std::nullopt, std::nullopt));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->first.meta_parameters.content_type, "text/csv");
  EXPECT_EQ(head->first.meta_parameters.user_meta, (StringMap{{"name", "\xC3\xA9t\xC3\xA9"}}));
}

TEST_F(QorvelOperationsTest, MultipartLifecycle) {
  // The four parts take their data from a buffer, a stream, a file and this object: "abc", "de",
  // "fgh" and "789". Joined in order of part number they give the eleven bytes "abcdefgh789".
  ASSERT_TRUE(stored("source", "0123456789"));
  auto upload = run(backend_->create_multipart_upload("bkt", "big", {}, std::nullopt));
  ASSERT_TRUE(upload) << outcome(upload);
  const std::string& id = upload->first;
  auto one = run(backend_->upload_part_from_buffer("bkt", "big", id, 1, chunks({"ab", "c"}), -1,
                                                   std::nullopt, std::nullopt, std::nullopt));
  ASSERT_TRUE(one) << outcome(one);
  EXPECT_EQ(std::to_string(one->first.crc64), crc_text("abc"));
  auto two = run(backend_->upload_part_from_stream(
      "bkt", "big", id, 2, ByteStream(std::make_shared<ChunkStream>(chunks({"de"}))), 2,
      std::nullopt, std::nullopt));
  ASSERT_TRUE(two) << outcome(two);
  char name[] = "/tmp/qorvel_backend_part_XXXXXX";
  const int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ::close(fd);
  std::ofstream(name, std::ios::binary) << "fghij";
  // The length 3 limits the part to the start of the file, so "fgh" is uploaded and "ij" is left
  // out.
  auto three = run(backend_->upload_part_from_file("bkt", "big", id, 3, name, 3, std::nullopt,
                                                   std::nullopt, std::nullopt));
  std::filesystem::remove(name);
  ASSERT_TRUE(three) << outcome(three);
  auto four =
      run(backend_->upload_part_copy("bkt", "big", "bkt", "source", id, 4, std::string("bytes=7-9"),
                                     std::nullopt, std::nullopt, std::nullopt));
  ASSERT_TRUE(four) << outcome(four);
  EXPECT_EQ(four->first.part_number, 4);
  // Both ends of the range count, so bytes=7-9 gives a part size of 9 - 7 + 1 = 3.
  EXPECT_EQ(requests().back().query_value("partSize"), "3");

  // The upload has to be listed before it is completed, while it is still pending.
  auto listed = run(backend_->list_multipart_uploads("bkt", "", "", "", -1));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->first.uploads, (std::vector<YorvMultipartUpload>{{"big", id}}));

  // Each part number is paired with the etag that its own upload returned, which is why all four
  // results are kept until here.
  auto parts = std::vector<uni_client::CompletedPart>{
      {1, one->first.etag}, {2, two->first.etag}, {3, three->first.etag}, {4, four->first.etag}};
  auto done =
      run(backend_->complete_multipart_upload("bkt", "big", id, parts, false, std::nullopt));
  ASSERT_TRUE(done) << outcome(done);
  EXPECT_EQ(std::to_string(done->first.crc64), crc_text("abcdefgh789"));
  EXPECT_FALSE(done->first.etag.empty());
  EXPECT_EQ(object("big"), "abcdefgh789");
  // The empty part list is refused by the backend itself, with its own message, although the
  // upload id has already been used up.
  EXPECT_EQ(
      outcome(run(backend_->complete_multipart_upload("bkt", "big", id, {}, false, std::nullopt))),
      "empty parts for complete multipart upload");

  auto other = run(backend_->create_multipart_upload("bkt", "other", {}, std::nullopt));
  ASSERT_TRUE(other);
  EXPECT_TRUE(run(backend_->abort_multipart_upload("bkt", "other", other->first)));
  // The first abort removed the upload, so a second one fails. Aborting can't be repeated and
  // expected to succeed.
  EXPECT_FALSE(run(backend_->abort_multipart_upload("bkt", "other", other->first)));
}

TEST_F(QorvelOperationsTest, PartCopyRanges) {
  struct Case {
    std::optional<std::string> range;
    std::string error;
  };
  // After an optional "bytes=", the range is split at its first dash. That makes "1-2-3" a start
  // of 1 and an end of "2-3", and "-5" an empty start and not the last five bytes. Blanks are not
  // trimmed, and numbers too large for the type are reported apart from bad digits.
  const std::vector<Case> cases = {
      {std::nullopt, "upload_part_copy::copy_source_range is required for qorvel_yorv client"},
      {"bytes=100", "upload_part_copy::copy_source_range must be in format bytes=start-end"},
      {"bytes=", "upload_part_copy::copy_source_range must be in format bytes=start-end"},
      {"bytes=-5", "parse start_offset with input  failed, cannot parse integer from empty string"},
      {"bytes=5-", "parse end_offset with input  failed, cannot parse integer from empty string"},
      {"bytes= 1-2", "parse start_offset with input  1 failed, invalid digit found in string"},
      {"bytes=1-2-3", "parse end_offset with input 2-3 failed, invalid digit found in string"},
      {"bytes=1-99999999999999999999",
       "parse end_offset with input 99999999999999999999 failed, number too large to fit in target "
       "type"},
      {"bytes=10-9", "upload_part_copy::end_offset must be greater than start_offset"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(run(backend_->upload_part_copy("bkt", "k", "bkt", "s", "u", 1, c.range,
                                                     std::nullopt, std::nullopt, std::nullopt))),
              c.error);
  }
  // Unlike copy_object, this slot doesn't take an empty source bucket to mean the same one. The
  // range given is a readable one, so the bucket is what fails.
  EXPECT_EQ(outcome(run(backend_->upload_part_copy("bkt", "k", "", "s", "u", 1, std::string("0-1"),
                                                   std::nullopt, std::nullopt, std::nullopt))),
            "upload_part_copy::src_bucket must be same as bucket for qorvel_yorv client");
  // The range is missing here too, yet the encryption error is the one returned, so encryption is
  // checked before the range.
  EXPECT_EQ(outcome(run(backend_->upload_part_copy("bkt", "k", "bkt", "s", "u", 1, std::nullopt,
                                                   std::nullopt, kSseOn, std::nullopt))),
            "upload_part_copy::sse|src_sse is not supported for qorvel_yorv client");
  EXPECT_TRUE(requests().empty());
  // Without "bytes=", and with plus signs, the range still reads.
  ASSERT_TRUE(stored("s", "0123456789"));
  auto upload = run(backend_->create_multipart_upload("bkt", "k", {}, std::nullopt));
  ASSERT_TRUE(upload);
  // "+0-+9" reads as 0 to 9, and 9 - 0 + 1 gives the part size of 10 checked below.
  ASSERT_TRUE(
      run(backend_->upload_part_copy("bkt", "k", "bkt", "s", upload->first, 1, std::string("+0-+9"),
                                     std::nullopt, std::nullopt, std::nullopt)));
  EXPECT_EQ(requests().back().query_value("partSize"), "10");
}

}  // namespace
}  // namespace yorvnativeclient_core::uni_client_qorvel_yorv::testing
