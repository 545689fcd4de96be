// The file, folder and space operations against the emulator's Drell face:
// what each request carries and what each answer gives.
#include "drell_sdk/file/file_ops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "drell_sdk/client/paths.h"
#include "platform/codec/crc.h"
#include "support/drell_test_support.h"

namespace drell_sdk::file {
namespace file_ops_test {  // named: its types go into runtime tasks

using testing::run;

// Setup and inspection go through the emulator's admin call and its request log, not through
// `client_`, so an operation under test is not used to prove itself. The helpers `put` and
// `stored` work in instance `i1` and space `s1`; a file in another space has to be read with
// `admin` directly.
class DrellFileOpsTest : public testing::EmulatorSuite<DrellFileOpsTest> {
 protected:
  // The content type is added only if no header is named exactly `Content-Type`, compared with
  // case, so callers must use that spelling to replace the default. A failed `ASSERT` leaves only
  // this helper: the failure is recorded, but the calling test runs on.
  void put(std::string_view path, std::string_view data, yorv_test::AdminHeaders headers = {}) {
    if (std::none_of(headers.begin(), headers.end(),
                     [](const auto& header) { return header.first == "Content-Type"; })) {
      headers.emplace_back("Content-Type", "application/octet-stream");
    }
    ASSERT_EQ(emulator_->admin("PUT", "files/i1/s1/" + client::encode_segments(path), headers, data)
                  .status,
              200);
  }
  // Every status other than 200 gives `nullopt`, which the tests read as the file not being there.
  std::optional<std::string> stored(std::string_view path) {
    auto answer = emulator_->admin("GET", "files/i1/s1/" + client::encode_segments(path));
    if (answer.status != 200) return std::nullopt;
    return answer.body;
  }
  // Returns the newest logged request of the operation, so it must be called before the next
  // request of the same kind. The empty log is handled first because `back()` on an empty vector
  // is undefined.
  yorv_test::LoggedRequest last(std::string_view operation) {
    auto log = yorv_test::logged_requests(*emulator_, operation);
    if (log.empty()) yorv_test::stop_test("no request of " + std::string(operation));
    return log.back();
  }
  bool inject(std::string_view fault) { return emulator_->inject(fault); }

  client::Client client_ = testing::keys_client(emulator_->endpoint());
};

struct Download {
  std::shared_ptr<types::GetFileOutput> output;
  bool verifies = false;  // before the end of the stream, which ends the check
  std::string bytes;
  std::string error;
};

// Fetches a file and reads its stream to the end. A request that fails is returned as the
// unexpected value, while a failure during reading goes into `error` next to the bytes received so
// far, so a test can check both. Client and input are taken by value, so they live in the
// coroutine's frame across its suspensions.
asio::awaitable<error::Result<Download>> download(client::Client client,
                                                  types::GetFileInput input) {
  auto output = co_await get_file(client, std::move(input));
  if (!output) co_return std::unexpected(std::move(output.error()));
  Download result{*output, (*output)->verifies_crc64(), {}, {}};
  // `next()` has three outcomes: an error, an empty optional at the end of the stream, or a chunk.
  // The error must be tested first, since only a good result may be dereferenced to look for the
  // end.
  for (;;) {
    auto chunk = co_await result.output->next();
    if (!chunk) {
      result.error = chunk.error().message;
      break;
    }
    if (!*chunk) break;
    result.bytes.append((*chunk)->view());
  }
  co_return result;
}

// Addresses `i1/s1`, like the fixture's helpers, so `stored` finds the result. Tests that upload a
// stream pass empty data and then replace `body`.
types::PutFileInput put_input(std::string path, std::string data) {
  types::PutFileInput input;
  input.body = types::Body::bytes(platform::Bytes::from_string(std::move(data)));
  input.instance_id = "i1";
  input.space_id = "s1";
  input.file_path = std::move(path);
  return input;
}

TEST_F(DrellFileOpsTest, DownloadsWholeOrByRangeWithTheFilesMetadata) {
  // The metadata goes in under its full header name and comes back as plain `color`, with the
  // prefix removed.
  put("d/f.bin", "0123456789", {{"x-drell-meta-color", "red"}});
  auto whole = run(download(client_, {"i1", "s1", "d/f.bin"}));
  ASSERT_TRUE(whole) << whole.error().display();
  EXPECT_EQ(whole->bytes, "0123456789");
  EXPECT_EQ(whole->output->size, 10);
  EXPECT_EQ(whole->output->hash_crc64ecma, platform::crc64(0, std::string_view("0123456789")));
  EXPECT_EQ(whole->output->meta, (types::StringMap{{"color", "red"}}));
  EXPECT_TRUE(whole->verifies);
  EXPECT_EQ(whole->output->response_info().status, 200);

  struct Case {
    types::GetFileInput input;
    std::string range_sent;
    std::string bytes;
  };
  // Both ends of a range are inclusive, so 2 and 4 give the three bytes `234`. A start alone reads
  // to the end of the file. An end alone is a suffix length, not a position: 3 becomes `bytes=-3`
  // and gives the last three bytes, `789`.
  const std::vector<Case> cases = {
      {{"i1", "s1", "d/f.bin", 2, 4}, "bytes=2-4", "234"},
      {{"i1", "s1", "d/f.bin", 7, std::nullopt}, "bytes=7-", "789"},
      {{"i1", "s1", "d/f.bin", std::nullopt, 3}, "bytes=-3", "789"},
      {{"i1", "s1", "d/f.bin", 0, 1, "bytes=5-5"}, "bytes=5-5", "5"},  // the text wins
  };
  for (const Case& c : cases) {
    auto ranged = run(download(client_, c.input));
    ASSERT_TRUE(ranged) << c.range_sent;
    EXPECT_EQ(ranged->bytes, c.bytes);
    EXPECT_FALSE(ranged->verifies);  // a range is never checked
    EXPECT_TRUE(ranged->output->content_range());
    EXPECT_EQ(last("GetFile").header("range"), c.range_sent);
  }
  // A Range no header may carry is left out: the whole file comes, unchecked.
  types::GetFileInput bad_range{"i1", "s1", "d/f.bin"};
  // A line break inside a header value would end the header and start another one.
  bad_range.range = "bytes=0-1\r\nx: y";
  auto whole_again = run(download(client_, bad_range));
  ASSERT_TRUE(whole_again);
  EXPECT_EQ(whole_again->bytes, "0123456789");
  EXPECT_FALSE(last("GetFile").has_header("range"));
  // Such an If-Match fails before anything is sent.
  types::GetFileInput bad_match{"i1", "s1", "d/f.bin"};
  // Unlike the range, a condition cannot be dropped quietly: the request would then go ahead
  // unconditionally.
  bad_match.if_match = "a\nb";
  auto refused = run(download(client_, bad_match));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "client error: invalid if-match header: failed to parse header value");
}

TEST_F(DrellFileOpsTest, AWholeDownloadThatDoesNotMatchItsCrc64EndsInAnError) {
  put("f", "0123456789");
  // Changing one byte in place keeps the length at ten, so only the checksum can reveal the
  // damage.
  ASSERT_TRUE(inject(R"({"operation": "GetFile", "body_corrupt_at": 3})"));
  auto corrupt = run(download(client_, {"i1", "s1", "f"}));
  ASSERT_TRUE(corrupt);
  // All ten bytes reach the reader before the mismatch is reported, because the CRC is complete
  // only at the end. A caller must not rely on downloaded data until the stream has ended without
  // an error.
  EXPECT_EQ(corrupt->bytes.size(), 10u);
  // Only the start of the message is compared, as the rest depends on the CRC of the damaged
  // bytes.
  EXPECT_TRUE(corrupt->error.starts_with(
      "CRC64 checksum mismatch: expected " +
      std::to_string(platform::crc64(0, std::string_view("0123456789")))))
      << corrupt->error;
  // Without a check the same bytes pass.
  const client::Client unchecked = testing::make_client(
      emulator_->endpoint(),
      credential::Credentials::static_keys(std::string(testing::kAccessKey),
                                           std::string(testing::kSecretKey)),
      nullptr, [](config::ClientConfig& config) { config.enable_crc64_check = false; });
  // The fault is injected anew so that this download is damaged too; otherwise an empty error
  // would prove nothing about the switched-off check.
  ASSERT_TRUE(inject(R"({"operation": "GetFile", "body_corrupt_at": 3})"));
  auto passed = run(download(unchecked, {"i1", "s1", "f"}));
  ASSERT_TRUE(passed);
  EXPECT_EQ(passed->error, "");
}

TEST_F(DrellFileOpsTest, HeadsFilesAndFolders) {
  put("dir/f", "abc", {{"Content-Type", "text/plain"}});
  auto file = run(head_file(client_, {"i1", "s1", "dir/f"}));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size, 3);
  EXPECT_FALSE(file->is_folder);
  EXPECT_EQ(file->file_type, "File");
  // No folder was created as such: `dir` exists through the file `dir/f`, and it is found with or
  // without the trailing slash.
  for (const char* folder : {"dir", "dir/"}) {
    auto headed = run(head_file(client_, {"i1", "s1", folder}));
    ASSERT_TRUE(headed) << folder;
    EXPECT_TRUE(headed->is_folder) << folder;
    EXPECT_EQ(headed->response_info.header("x-drell-is-folder"), "true");
  }
  // A HEAD answer announces the length a GET would carry, and has no body:
  // a large file is headed like a small one.
  ASSERT_TRUE(
      inject(R"({"operation": "HeadFile", "set_headers": {"Content-Length": "104857600"}})"));
  auto large = run(head_file(client_, {"i1", "s1", "dir/f"}));
  ASSERT_TRUE(large) << large.error().display();
  // The size stays 3 although the announced length is 104857600, so it is not taken from
  // `Content-Length`, which stays readable among the headers.
  EXPECT_EQ(large->size, 3);
  EXPECT_EQ(large->response_info.header("content-length"), "104857600");
}

TEST_F(DrellFileOpsTest, UploadsWithMetadataContentTypeAndTheirCrc64) {
  // A metadata name gets the `x-drell-meta-` prefix unless it already has it in some case, and is
  // sent once under it. An entry whose value holds a line break is left out without failing the
  // upload.
  types::PutFileInput input = put_input("up/file.txt", "hello");
  // A value beyond ASCII goes out as it is and is signed as empty text.
  input.meta = types::StringMap{{"color", "red"},
                                {"X-Drell-Meta-Size", "big"},
                                {"bad\nname", "v"},
                                {"broken", "a\nb"},
                                {"accent", "caf\xC3\xA9"}};
  input.auto_index = true;
  auto answer = run(put_file(client_, std::move(input)));
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ(answer->hash_crc64ecma, platform::crc64(0, std::string_view("hello")));
  EXPECT_EQ(answer->file_path, "up/file.txt");
  EXPECT_EQ(answer->size, 5);
  const auto sent = last("PutFile");
  EXPECT_EQ(sent.header("x-drell-meta-color"), "red");
  EXPECT_EQ(sent.header("x-drell-meta-size"), "big");
  EXPECT_FALSE(sent.has_header("x-drell-meta-broken"));
  EXPECT_TRUE(sent.has_header("x-drell-meta-accent"));
  // The input sets no content type: it follows from the `.txt` ending of the path.
  EXPECT_EQ(sent.header("content-type"), "text/plain");
  EXPECT_EQ(sent.query_value("autoIndex"), "true");
  EXPECT_EQ(stored("up/file.txt"), "hello");

  // Chunks cut at the stated length; a stream of known length.
  types::PutFileInput chunks;
  chunks.body = types::Body::chunks({platform::Bytes::copy_from(std::string_view("abc")),
                                     platform::Bytes::copy_from(std::string_view("def"))});
  // The chunks hold six bytes and the length says four, so `abc` goes out whole and `def` is cut
  // to `d`.
  chunks.content_length = 4;
  chunks.instance_id = "i1";
  chunks.space_id = "s1";
  chunks.file_path = "cut";
  ASSERT_TRUE(run(put_file(client_, std::move(chunks))));
  EXPECT_EQ(stored("cut"), "abcd");
  types::PutFileInput streamed = put_input("streamed", "");
  streamed.body = types::Body::stream(
      std::make_shared<testing::ChunkSource>(std::vector<std::string>{"ab", "cd"}));
  streamed.content_length = 4;
  ASSERT_TRUE(run(put_file(client_, std::move(streamed))));
  EXPECT_EQ(stored("streamed"), "abcd");
  // A stream longer than it said fails; nothing reaches the file.
  types::PutFileInput longer = put_input("longer", "");
  longer.body = types::Body::stream(
      std::make_shared<testing::ChunkSource>(std::vector<std::string>{"ab", "cd", "ef"}));
  // The stream brings six bytes for a stated four. Where chunks in memory are cut to the length, a
  // stream is refused.
  longer.content_length = 4;
  EXPECT_FALSE(run(put_file(client_, std::move(longer))));
  EXPECT_EQ(stored("longer"), std::nullopt);
}

TEST_F(DrellFileOpsTest, ListsFoldersAndFilesPageByPage) {
  for (const char* path : {"a/1", "a/2", "a/b/3", "a/c/4", "z"}) put(path, "x");
  // The limit of 3 counts files and folders together: `a/1`, `a/2` and the folder `a/b/` fill the
  // page, which leaves `a/c/` for the next one. The file `z` lies outside the prefix.
  types::ListFilesInput input{"i1", "s1", "a/", "/", std::nullopt, 3};
  auto first = run(list_files(client_, input));
  ASSERT_TRUE(first) << first.error().display();
  std::vector<std::string> names;
  for (const auto& f : first->files) names.push_back(f.file_path);
  for (const auto& f : first->folders) names.push_back(f.folder);
  EXPECT_EQ(names, (std::vector<std::string>{"a/1", "a/2", "a/b/"}));
  EXPECT_TRUE(first->is_truncated);
  EXPECT_EQ(last("ListFiles").query,
            (yorv_test::NameValues{{"prefix", "a/"}, {"delimiter", "/"}, {"limit", "3"}}));
  // Only the marker changes between pages; prefix, delimiter and limit stay, so the second page
  // continues the same listing.
  input.marker = first->next_marker;
  auto second = run(list_files(client_, input));
  ASSERT_TRUE(second);
  ASSERT_EQ(second->folders.size(), 1u);
  EXPECT_EQ(second->folders[0].folder, "a/c/");
  EXPECT_FALSE(second->is_truncated);
  EXPECT_EQ(second->response_info.status, 200);
  // No optional member: no query at all.
  ASSERT_TRUE(run(list_files(client_, {"i1", "s1"})));
  EXPECT_TRUE(last("ListFiles").query.empty());
}

TEST_F(DrellFileOpsTest, DeletesRenamesCopiesAndSetsMetadata) {
  // The steps below build on each other: the folder rename supplies `e/x`, the file rename turns
  // it into `e/z`, and the copies and `set_meta` then need that file.
  put("f", "data");
  put("d/x", "1");
  put("d/y", "2");

  auto deleted = run(delete_file(client_, {"i1", "s1", "f", std::string()}));
  ASSERT_FALSE(deleted);  // an empty If-Match is sent, and does not match
  EXPECT_EQ(last("DeleteFile").header("if-match"), "");
  // This succeeds only because the refused delete above left the file in place. An unset condition
  // sends no header at all, unlike an empty one.
  ASSERT_TRUE(run(delete_file(client_, {"i1", "s1", "f", std::nullopt})));
  EXPECT_FALSE(last("DeleteFile").has_header("if-match"));
  EXPECT_EQ(stored("f"), std::nullopt);

  ASSERT_TRUE(run(rename_folder(client_, {"i1", "s1", "d/", "e/", false})));
  EXPECT_EQ(stored("e/x"), "1");
  EXPECT_EQ(last("RenameFolder").method, "POST");
  auto renamed = run(rename_file(client_, {"i1", "s1", "e/x", "e/z", true}));
  ASSERT_TRUE(renamed);
  EXPECT_EQ(stored("e/z"), "1");

  auto copied = run(copy_file(client_, {"i1", "s1", "e/z", "s2", "copy/z", std::nullopt, false}));
  ASSERT_TRUE(copied) << copied.error().display();
  EXPECT_EQ(emulator_->admin("GET", "files/i1/s2/copy/z").body, "1");
  auto bad_condition =
      run(copy_file(client_, {"i1", "s1", "e/z", "s2", "copy/w", std::string("a\rb"), false}));
  ASSERT_FALSE(bad_condition);
  EXPECT_EQ(bad_condition.error().display(),
            "client error: invalid copy-source-if-match header: failed to parse header value");
  // A copy can fail inside an answer of status 200, so the HTTP status alone does not prove it.
  // The status text in the body is checked as well; here it is empty, and nothing follows the
  // colon in the message.
  ASSERT_TRUE(inject(R"({"operation": "CopyFile", "status": 200, "embedded_error": true})"));
  auto no_status =
      run(copy_file(client_, {"i1", "s1", "e/z", "s2", "copy/v", std::nullopt, false}));
  ASSERT_FALSE(no_status);
  EXPECT_EQ(no_status.error().display(),
            "invalid response: copy_file response status is not Success: ");

  ASSERT_TRUE(run(set_meta(
      client_, {"i1", "s1", "e/z", "text/csv", types::StringMap{{"k", "v"}}, std::nullopt})));
  // The change is read back by a separate HEAD, which shows that the service kept it.
  auto headed = run(head_file(client_, {"i1", "s1", "e/z"}));
  ASSERT_TRUE(headed);
  EXPECT_EQ(headed->content_type, "text/csv");
  EXPECT_EQ(headed->meta, (types::StringMap{{"k", "v"}}));

  ASSERT_TRUE(run(delete_folder(client_, {"i1", "s1", "e/"})));
  // `e/y` came from `d/y` with the folder rename and was not touched since, so its absence shows
  // that the files in the folder go with it.
  EXPECT_EQ(stored("e/y"), std::nullopt);
}

TEST_F(DrellFileOpsTest, SpacesAndTheirQuota) {
  ASSERT_EQ(emulator_
                ->admin("PUT", "spaces/i1/s3",
                        R"({"owner_type":"user","owner_id":"u1","meta":{"k":"v"},)"
                        R"("quota":{"Quota":"100","StorageSizeQuota":"200"}})")
                .status,
            204);
  // There are three spaces with the new `s3`: a limit of 2 truncates the first page and leaves one
  // for the second, recognised by its owner `u1`.
  auto page = run(list_spaces(client_, {"i1", 2}));
  ASSERT_TRUE(page) << page.error().display();
  ASSERT_EQ(page->spaces.size(), 2u);
  EXPECT_TRUE(page->is_truncated);
  EXPECT_EQ(last("ListSpaces").query, (yorv_test::NameValues{{"limit", "2"}}));
  auto rest = run(list_spaces(client_, {"i1", 2, page->next_marker}));
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->spaces.size(), 1u);
  EXPECT_EQ(rest->spaces[0].owner_id, "u1");
  auto space = run(get_space(client_, "i1", "s3"));
  ASSERT_TRUE(space);
  // Quota and usage figures are text, not numbers, hence the comparison with strings.
  EXPECT_EQ(space->space.quota->quota, "100");
  EXPECT_EQ(space->space.usage->storage_size_used, "0");
}

}  // namespace file_ops_test
}  // namespace drell_sdk::file
