// The public backend's copies, deletes, renames, metadata updates and tags
// against the emulator.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/uni_client_yorv_test_support.h"

namespace yorvnativeclient_core::uni_client_yorv::testing {
namespace {

// Headers whose values differ from one request to the next.
bool varies(const std::string& name) {
  // Entries must be lower case, because the lookup lowercases the name it is given: "X-Yorv-Date"
  // becomes "x-yorv-date" and matches, while an entry written with capitals could not be found.
  static const std::set<std::string> names = {"authorization", "x-yorv-date", "host", "user-agent",
                                              "x-yorv-content-sha256"};
  std::string lower = name;
  // The parameter is an unsigned char because std::tolower is undefined for negative values other
  // than EOF, and a plain char can be negative.
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return names.contains(lower);
}

// Picks the headers whose names begin with the given family and sorts them, so that a test can
// compare the result with a literal list whatever order they were logged in. The match is anchored
// at the start of the name and is case sensitive: "x-yorv-server-side-encryption" does not pick up
// the "x-yorv-copy-source-server-side-encryption" headers, so source and target can be examined
// apart.
Pairs encryption_headers(const LoggedRequest& request, std::string_view family) {
  Pairs found;
  for (const auto& [name, value] : request.headers) {
    if (name.starts_with(family)) found.emplace_back(name, value);
  }
  std::ranges::sort(found);
  return found;
}

// Each test starts with src.txt in kBucket, holding "source-bytes" with a content type and one
// user metadata entry, and with a cleared request log. Tests then call the backend, read the
// logged request to see what went out, and ask the emulator or a second backend call what came of
// it.
class YorvBackendCopiesTest : public YorvBackendTest {
 protected:
  // The fatal assertion is allowed here because the method returns void, but it leaves only this
  // helper: a test that calls it runs on after a failed upload, already marked as failed. The
  // upload stays in the request log, so tests that need an empty log clear it afterwards.
  void put(const std::string& bucket, const std::string& key, std::string_view data,
           WriteParameters parameters = {}, std::optional<MetaParameters> meta = std::nullopt) {
    auto put = run(backend_->put_object_from_buffer(
        bucket, key, chunks({data}), -1, std::move(parameters), std::move(meta), std::nullopt));
    ASSERT_TRUE(put.has_value()) << put.error().to_string();
  }

  // Copies within kBucket, from src.txt unless told otherwise; the source comes last in the list
  // because few tests change it. The log is cleared first, so a test must read the request of one
  // copy before it makes the next.
  yorv_sdk::Result<WithResponse<CopyResult>> copy(
      const std::string& target, std::optional<std::string> meta_directive = std::nullopt,
      WriteParameters parameters = {}, std::optional<MetaParameters> meta = std::nullopt,
      std::optional<SSEType> src_sse = std::nullopt,
      std::optional<std::string> src_if_match = std::nullopt,
      const std::string& source = "src.txt") {
    clear_log();
    // The backend takes the target's bucket and key before the source's. Both are plain strings,
    // so swapping the pairs would still compile and would copy the wrong way.
    return run(backend_->copy_object(std::string(kBucket), target, std::string(kBucket), source,
                                     std::move(src_if_match), std::move(meta_directive),
                                     std::move(parameters), std::move(meta), std::move(src_sse)));
  }

  // The base class sets up first, since put already works through its backend_. A fatal failure
  // inside put while SetUp runs keeps the test body from starting. The final clear removes the
  // upload of src.txt from what the tests see.
  void SetUp() override {
    YorvBackendTest::SetUp();
    MetaParameters meta;
    meta.content_type = "text/plain";
    meta.user_meta = {{"origin", "source"}};
    put(std::string(kBucket), "src.txt", "source-bytes", {}, meta);
    clear_log();
  }
};

TEST_F(YorvBackendCopiesTest, CopyReturnsTheNewObjectsEtag) {
  auto copied = copy("dst.txt");
  ASSERT_TRUE(copied.has_value()) << copied.error().to_string();
  LoggedRequest request = only_request("CopyObject");
  EXPECT_EQ(copied->second.request_id, request.request_id);
  EXPECT_EQ(copied->second.status_code, 200);
  // Reads the bytes from the emulator itself, so this check does not rest on the backend's own
  // read path.
  EXPECT_EQ(emulator_->get_object(kBucket, "dst.txt"), "source-bytes");
  auto head =
      run(backend_->head_object(std::string(kBucket), "dst.txt", std::nullopt, std::nullopt));
  ASSERT_TRUE(head.has_value());
  // The etag in the copy's answer is held against the one a separate head request reports for the
  // target, so no literal value is needed.
  EXPECT_EQ(copied->first.etag, head->first.etag);
  // The source is named by bucket and key alone.
  EXPECT_EQ(request.header("x-yorv-copy-source"), std::string(kBucket) + "/src.txt");
}

TEST_F(YorvBackendCopiesTest, OnlyTheExactDirectiveNamesAreSent) {
  // This directive sits inside the metadata, not in the copy's own directive argument. The last
  // case passes it with no directive argument and expects no header.
  MetaParameters replacing;
  replacing.metadata_directive = yorv_sdk::MetadataDirectiveType::Replace;
  // An unset value in sent means that the header must be absent. The directive is matched by exact
  // spelling: "COPY" goes out as given, while "copy" is dropped and the copy still succeeds.
  struct Case {
    std::optional<std::string> meta_directive;
    std::optional<MetaParameters> meta;
    std::optional<std::string> sent;
  };
  const std::vector<Case> cases = {
      {"COPY", std::nullopt, "COPY"},
      {"REPLACE", std::nullopt, "REPLACE"},
      {"REPLACE_NEW", std::nullopt, "REPLACE_NEW"},
      {"copy", std::nullopt, std::nullopt},
      {"Replace", std::nullopt, std::nullopt},
      // The metadata's own directive plays no part in a copy.
      {std::nullopt, replacing, std::nullopt},
  };
  for (const Case& c : cases) {
    // Reusing dst.txt is harmless, because a copy without conditions overwrites it, and the
    // helper's clearing of the log leaves one CopyObject request per case.
    auto copied = copy("dst.txt", c.meta_directive, {}, c.meta);
    ASSERT_TRUE(copied.has_value())
        << c.meta_directive.value_or("-") << ": " << copied.error().to_string();
    EXPECT_EQ(only_request("CopyObject").header("x-yorv-metadata-directive"), c.sent)
        << c.meta_directive.value_or("-");
  }
}

// Checks the settings twice: first as headers of the request, then, for the content type and user
// metadata, as what a head request reads back from the target.
TEST_F(YorvBackendCopiesTest, CopySendsTheWriteSettingsAndReplacedMetadata) {
  WriteParameters parameters;
  parameters.storage_class = "ARCHIVE_FR";
  parameters.website_redirect_location = "/there";
  parameters.forbid_overwrite = true;
  MetaParameters meta;
  meta.content_type = "application/json";
  meta.cache_control = "no-store";
  meta.user_meta = {{"origin", "copy"}};
  auto copied = copy("dst.txt", "REPLACE", parameters, meta);
  ASSERT_TRUE(copied.has_value()) << copied.error().to_string();
  LoggedRequest request = only_request("CopyObject");
  EXPECT_EQ(request.header("x-yorv-storage-class"), "ARCHIVE_FR");
  EXPECT_EQ(request.header("x-yorv-website-redirect-location"), "/there");
  EXPECT_EQ(request.header("x-yorv-forbid-overwrite"), "true");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header("Cache-Control"), "no-store");
  EXPECT_EQ(request.header("x-yorv-meta-origin"), "copy");

  auto head =
      run(backend_->head_object(std::string(kBucket), "dst.txt", std::nullopt, std::nullopt));
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->first.meta_parameters.content_type, "application/json");
  // The whole map is compared, so an entry carried over from the source would fail the test;
  // src.txt has origin "source" and the replacement says "copy". The extra parentheses keep the
  // macro from splitting its arguments at the comma inside the braces.
  EXPECT_EQ(head->first.meta_parameters.user_meta, (StringMap{{"origin", "copy"}}));

  // The write settings' content type wins; a class the service does not
  // name sends none.
  WriteParameters typed;
  // The metadata passed below still says application/json, so a request with text/csv shows which
  // of the two settings takes precedence.
  typed.content_type = "text/csv";
  typed.storage_class = "FROZEN";
  auto retyped = copy("dst2.txt", "REPLACE", typed, meta);
  ASSERT_TRUE(retyped.has_value()) << retyped.error().to_string();
  request = only_request("CopyObject");
  EXPECT_EQ(request.header("Content-Type"), "text/csv");
  EXPECT_FALSE(request.header("x-yorv-storage-class").has_value());
}

TEST_F(YorvBackendCopiesTest, CopyConditionsOnSourceAndTarget) {
  // The quotation marks belong to the etag value and are expected in the header exactly as passed.
  auto stale_source =
      copy("dst.txt", std::nullopt, {}, std::nullopt, std::nullopt, "\"not-the-etag\"");
  ASSERT_FALSE(stale_source.has_value());
  ASSERT_TRUE(stale_source.error().is_server_error());
  EXPECT_EQ(stale_source.error().server()->status_code, 412);
  EXPECT_EQ(only_request("CopyObject").header("x-yorv-copy-source-if-match"), "\"not-the-etag\"");

  // Creates the target first, so the condition that follows is compared with an existing object's
  // etag and fails by mismatch, not because there is nothing to compare.
  ASSERT_TRUE(copy("dst.txt").has_value());
  WriteParameters guarded;
  guarded.if_match = "\"not-the-etag\"";
  auto stale_target = copy("dst.txt", std::nullopt, guarded);
  ASSERT_FALSE(stale_target.has_value());
  EXPECT_EQ(only_request("CopyObject").header("x-yorv-if-match"), "\"not-the-etag\"");
}

TEST_F(YorvBackendCopiesTest, EncryptionOfTheTargetAndKeyOfTheSource) {
  // Source and target get keys of their own, so that the header checks can tell which side a key
  // was presented for. The source object has to be stored with its key before the copy can present
  // it.
  const SSEType::CustomerKey source_key = test_customer_key('s');
  WriteParameters encrypted;
  encrypted.sse = source_key;
  put(std::string(kBucket), "secret.txt", "secret-bytes", encrypted);

  const SSEType::CustomerKey target_key = test_customer_key('t');
  WriteParameters target;
  target.sse = target_key;
  auto copied = copy("secret-copy.txt", std::nullopt, target, std::nullopt, source_key,
                     std::nullopt, "secret.txt");
  ASSERT_TRUE(copied.has_value()) << copied.error().to_string();
  LoggedRequest request = only_request("CopyObject");
  // Comparing the complete sorted list also catches surplus headers of the family. The expected
  // entries are in sorted order: algorithm, key, key-md5.
  EXPECT_EQ(
      encryption_headers(request, "x-yorv-copy-source-server-side-encryption"),
      (Pairs{{"x-yorv-copy-source-server-side-encryption-customer-algorithm", "AES256"},
             {"x-yorv-copy-source-server-side-encryption-customer-key", source_key.key},
             {"x-yorv-copy-source-server-side-encryption-customer-key-md5", source_key.key_md5}}));
  // With a customer key, the bare x-yorv-server-side-encryption header must not appear; this
  // prefix would pick it up as a fourth entry and the comparison would fail.
  EXPECT_EQ(encryption_headers(request, "x-yorv-server-side-encryption"),
            (Pairs{{"x-yorv-server-side-encryption-customer-algorithm", "AES256"},
                   {"x-yorv-server-side-encryption-customer-key", target_key.key},
                   {"x-yorv-server-side-encryption-customer-key-md5", target_key.key_md5}}));

  // The target may take any kind; the source presents only a customer key.
  for (const SSEType& kind :
       {SSEType(SSEType::KmsKey{"kms-1"}), SSEType(SSEType::ServiceManaged{})}) {
    WriteParameters managed;
    managed.sse = kind;
    // The same kind is given for target and source. src.txt was stored without encryption
    // settings, and the copy succeeds because nothing is presented for the source.
    auto plain = copy("managed.txt", std::nullopt, managed, std::nullopt, kind);
    ASSERT_TRUE(plain.has_value()) << plain.error().to_string();
    request = only_request("CopyObject");
    EXPECT_TRUE(encryption_headers(request, "x-yorv-copy-source-server-side").empty());
    // A KMS key is announced as "kms" and service-managed encryption as "AES256", the name that
    // customer keys put in their separate algorithm header.
    EXPECT_EQ(request.header("x-yorv-server-side-encryption"),
              kind.kms_key() != nullptr ? "kms" : "AES256");
  }
}

TEST_F(YorvBackendCopiesTest, DeleteSendsOnlyTheConditionsGiven) {
  auto deleted = run(
      backend_->delete_object(std::string(kBucket), "src.txt", std::nullopt, std::nullopt, false));
  ASSERT_TRUE(deleted.has_value()) << deleted.error().to_string();
  LoggedRequest request = only_request("DeleteObject");
  EXPECT_EQ(deleted->request_id, request.request_id);
  // An unset version and a recursive flag of false leave no trace in the query; the flag is not
  // sent as "false".
  EXPECT_TRUE(request.query.empty());
  EXPECT_FALSE(request.header("x-yorv-if-match").has_value());
  EXPECT_FALSE(emulator_->get_object(kBucket, "src.txt").has_value());

  clear_log();
  // The outcome is deliberately not looked at: "other" was never written, and the test needs just
  // the request that carries the version, the condition and the recursive flag.
  run(backend_->delete_object(std::string(kBucket), "other", "v-1", "\"etag\"", true));
  request = only_request("DeleteObject");
  EXPECT_EQ(request.query_value("versionId"), "v-1");
  EXPECT_EQ(request.query_value("recursive"), "true");
  EXPECT_EQ(request.header("x-yorv-if-match"), "\"etag\"");
}

TEST_F(YorvBackendCopiesTest, RecursiveDeleteRemovesAFolderWithItsContents) {
  // The bucket has to exist before the uploads below. The key checked at the end lies two levels
  // down, so removing the direct children of dir/ would not be enough.
  create_hierarchical_bucket("tree");
  put("tree", "dir/a", "a");
  put("tree", "dir/sub/b", "b");
  auto deleted = run(backend_->delete_object("tree", "dir/", std::nullopt, std::nullopt, true));
  ASSERT_TRUE(deleted.has_value()) << deleted.error().to_string();
  EXPECT_FALSE(emulator_->get_object("tree", "dir/sub/b").has_value());
}

TEST_F(YorvBackendCopiesTest, BatchDeleteSucceedsOnlyWhenEveryKeyWent) {
  put(std::string(kBucket), "b.txt", "b");
  auto deleted = run(backend_->delete_multi_objects(std::string(kBucket), {"src.txt", "b.txt"}));
  ASSERT_TRUE(deleted.has_value()) << deleted.error().to_string();
  EXPECT_EQ(deleted->request_id, only_request("DeleteMultiObjects").request_id);
  EXPECT_FALSE(emulator_->get_object(kBucket, "b.txt").has_value());

  // Clearing here makes the final check speak for the empty call alone: the backend answers with a
  // client error and no request leaves.
  clear_log();
  auto empty = run(backend_->delete_multi_objects(std::string(kBucket), {}));
  ASSERT_FALSE(empty.has_value());
  expect_client_error(empty.error(), "empty objects for delete");
  EXPECT_TRUE(logged_requests().empty());
}

TEST_F(YorvBackendCopiesTest, BatchDeleteThatLeavesKeysBehindNamesThem) {
  put(std::string(kBucket), "b.txt", "b");
  // At 1025 characters this key is refused with KeyTooLongError. It stands between two keys that
  // can be deleted, so the failure is neither the first nor the last of the batch.
  const std::string too_long(1025, 'k');
  auto partial =
      run(backend_->delete_multi_objects(std::string(kBucket), {"b.txt", too_long, "src.txt"}));
  ASSERT_FALSE(partial.has_value());
  const yorv_sdk::YorvServerError* answer = partial.error().server();
  // server() gives a pointer that is null when the error did not come from the service, so this
  // must be a fatal check before the fields are read.
  ASSERT_NE(answer, nullptr) << partial.error().to_string();
  EXPECT_EQ(answer->message,
            "delete_multi_objects failed for 1 of 3 keys: " + too_long + " (KeyTooLongError)");
  // The answer that reported the failure can be traced.
  const LoggedRequest logged = only_request("DeleteMultiObjects");
  EXPECT_FALSE(logged.request_id.empty());
  EXPECT_EQ(answer->request_id, logged.request_id);
  // The HTTP request itself succeeded and the refusal of one key was reported inside its answer,
  // hence an error result that carries status 200. Code and key are those of the key that failed.
  EXPECT_EQ(answer->status_code, 200);
  EXPECT_EQ(answer->code, "KeyTooLongError");
  EXPECT_EQ(answer->key, too_long);
  // An error from a batch delete does not mean that nothing happened: the acceptable keys are
  // gone.
  EXPECT_FALSE(emulator_->get_object(kBucket, "b.txt").has_value());

  std::vector<std::string> keys;
  // Seven distinct refused keys, from 1025 times 'a' to 1025 times 'g'. The message names the
  // first five, keys[0] to keys[4], and counts the rest: 7 - 5 gives "and 2 more".
  for (char c = 'a'; c < 'a' + 7; ++c) keys.push_back(std::string(1025, c));
  auto many = run(backend_->delete_multi_objects(std::string(kBucket), keys));
  ASSERT_FALSE(many.has_value());
  const std::string& message = many.error().message();
  EXPECT_TRUE(message.starts_with("delete_multi_objects failed for 7 of 7 keys: " + keys[0] +
                                  " (KeyTooLongError), " + keys[1]))
      << message.substr(0, 80);
  EXPECT_TRUE(message.ends_with(keys[4] + " (KeyTooLongError) and 2 more"))
      << message.substr(message.size() - 40);
}

TEST_F(YorvBackendCopiesTest, AFolderRenameIsTheRenameOfTheFoldersKey) {
  create_hierarchical_bucket("tree");
  // Runs one rename from the same starting state and returns its request without the headers that
  // vary, so that the two calls can be compared field by field. The upload comes first in each run
  // because the rename of the previous run moved the source away.
  auto request_of = [&](bool folder) {
    put("tree", "from/x", "x");
    clear_log();
    // The two flags are recursive mkdir, then forbid overwrite, as the header checks at the end of
    // this test show.
    auto renamed = folder ? run(backend_->rename_folder("tree", "from/", "to/", true, false))
                          : run(backend_->rename_object("tree", "from/", "to/", true, false));
    EXPECT_TRUE(renamed.has_value()) << renamed.error().to_string();
    EXPECT_EQ(renamed->request_id, only_request("RenameObject").request_id);
    LoggedRequest request = only_request("RenameObject");
    EXPECT_EQ(emulator_->get_object("tree", "to/x"), "x");
    // Empties the target folder, so that the second run meets the same bucket as the first. The
    // request was copied out of the log beforehand.
    run(backend_->delete_object("tree", "to/", std::nullopt, std::nullopt, true));
    // Date, authorization and the like differ between two otherwise equal requests and would make
    // the header comparison fail.
    std::erase_if(request.headers, [](const auto& header) { return varies(header.first); });
    return request;
  };
  LoggedRequest object = request_of(false);
  LoggedRequest folder = request_of(true);
  EXPECT_EQ(object.method, folder.method);
  EXPECT_EQ(object.key, folder.key);
  EXPECT_EQ(object.query, folder.query);
  EXPECT_EQ(object.headers, folder.headers);
  // The new name travels in the query, while the request's key stays that of the source. A false
  // forbid-overwrite flag sends no header at all.
  EXPECT_EQ(folder.query_value("name"), "to/");
  EXPECT_EQ(folder.header("x-yorv-recursive-mkdir"), "true");
  EXPECT_FALSE(folder.header("x-yorv-forbid-overwrite").has_value());
}

TEST_F(YorvBackendCopiesTest, RenameFlagsAndTheSdksCheck) {
  // The rename needs an existing target to run into; with overwriting forbidden, the service
  // answers 409.
  put(std::string(kBucket), "taken.txt", "t");
  clear_log();
  auto refused =
      run(backend_->rename_object(std::string(kBucket), "src.txt", "taken.txt", false, true));
  ASSERT_FALSE(refused.has_value());
  ASSERT_TRUE(refused.error().is_server_error());
  EXPECT_EQ(refused.error().server()->status_code, 409);
  LoggedRequest request = only_request("RenameObject");
  EXPECT_EQ(request.header("x-yorv-forbid-overwrite"), "true");
  EXPECT_FALSE(request.header("x-yorv-recursive-mkdir").has_value());

  // An empty new key is refused before a request is made, which the cleared log proves. The folder
  // call serves here, so it shares the check with the object rename.
  clear_log();
  auto empty = run(backend_->rename_folder(std::string(kBucket), "src.txt", "", false, false));
  ASSERT_FALSE(empty.has_value());
  expect_client_error(empty.error(), "empty new key");
  EXPECT_TRUE(logged_requests().empty());
}

TEST_F(YorvBackendCopiesTest, SetMetaReplacesTheDescription) {
  MetaParameters meta;
  meta.content_type = "text/markdown";
  meta.cache_control = "private";
  meta.content_disposition = "inline";
  meta.content_encoding = "identity";
  meta.content_language = "de";
  // An HTTP date has no fractions of a second, so a time built from whole seconds can come back
  // equal in the comparison below.
  meta.expires = platform::SystemTime(std::chrono::seconds(1893553445));
  meta.user_meta = {{"state", "new"}};
  meta.metadata_directive = yorv_sdk::MetadataDirectiveType::Replace;
  auto updated =
      run(backend_->set_object_meta(std::string(kBucket), "src.txt", std::nullopt, meta));
  ASSERT_TRUE(updated.has_value()) << updated.error().to_string();
  LoggedRequest request = only_request("SetObjectMeta");
  EXPECT_EQ(updated->request_id, request.request_id);
  EXPECT_EQ(request.header("x-yorv-metadata-directive"), "REPLACE");
  EXPECT_FALSE(request.query_value("versionId").has_value());

  auto head =
      run(backend_->head_object(std::string(kBucket), "src.txt", std::nullopt, std::nullopt));
  ASSERT_TRUE(head.has_value());
  MetaParameters expected = meta;
  // The directive tells the service how to treat the metadata and is not part of what a head
  // request returns. With it unset, the whole structure can be compared, which also shows that the
  // source's origin entry was replaced.
  expected.metadata_directive.reset();
  EXPECT_EQ(head->first.meta_parameters, expected);

  clear_log();
  // The version is made up and the result ignored; only the query and the missing directive header
  // matter. Metadata without a directive sends none, it does not fall back to "REPLACE".
  run(backend_->set_object_meta(std::string(kBucket), "src.txt", "v-2", MetaParameters{}));
  request = only_request("SetObjectMeta");
  EXPECT_EQ(request.query_value("versionId"), "v-2");
  EXPECT_FALSE(request.header("x-yorv-metadata-directive").has_value());
}

TEST_F(YorvBackendCopiesTest, TagsArePutAndDeleted) {
  auto tagged = run(backend_->put_object_tags(std::string(kBucket), "src.txt",
                                              {{"team", "core"}, {"tier", "1"}}));
  ASSERT_TRUE(tagged.has_value()) << tagged.error().to_string();
  EXPECT_EQ(tagged->request_id, only_request("PutObjectTagging").request_id);
  auto read = run(backend_->get_object_tags(std::string(kBucket), "src.txt"));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->first, (StringMap{{"team", "core"}, {"tier", "1"}}));

  // An empty map is a request for an empty set.
  clear_log();
  ASSERT_TRUE(run(backend_->put_object_tags(std::string(kBucket), "src.txt", {})).has_value());
  // Comparing the complete list of operations shows that the empty map was sent as a put and not
  // turned into a delete.
  EXPECT_EQ(logged_operations(), std::vector<std::string>{"PutObjectTagging"});
  read = run(backend_->get_object_tags(std::string(kBucket), "src.txt"));
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->first.empty());

  // Stores a tag again, since the set is empty at this point and the delete below would otherwise
  // have nothing to remove.
  ASSERT_TRUE(
      run(backend_->put_object_tags(std::string(kBucket), "src.txt", {{"a", "b"}})).has_value());
  clear_log();
  auto removed = run(backend_->delete_object_tags(std::string(kBucket), "src.txt"));
  ASSERT_TRUE(removed.has_value()) << removed.error().to_string();
  LoggedRequest request = only_request("DeleteObjectTagging");
  EXPECT_EQ(removed->request_id, request.request_id);
  EXPECT_FALSE(request.query_value("versionId").has_value());
  read = run(backend_->get_object_tags(std::string(kBucket), "src.txt"));
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->first.empty());
}

}  // namespace
}  // namespace yorvnativeclient_core::uni_client_yorv::testing
