// The Drell backend's frame: the namespace rule, how its clients are
// configured, the operations answered without a request (constants and
// refusals, in their order), and credentials.
#include "yorvnativeclient_core/backend/drell/ostrel_drell_client.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "ports.h"
#include "support/uni_client_drell_test_support.h"

namespace yorvnativeclient_core::uni_client_drell {
namespace {

using namespace std::chrono_literals;
using testing::run;

// The first hash separates the two halves, and the rest of the string, further hashes included,
// belongs to the second. Either half may be empty, but the hash itself may not be missing.
TEST(DrellNamespace, SplitsAtTheFirstHash) {
  // An empty error means that the split must succeed with the given instance and space; otherwise
  // those two are ignored and the error text is what counts.
  struct Case {
    std::string bucket;
    std::string instance, space, error;
  };
  // For example, "a#b#c" gives "a" and "b#c", while a lone "a#" is accepted with an empty space.
  // An empty string and a string without a hash are told apart by their messages.
  const std::vector<Case> cases = {
      {"a#b", "a", "b", ""}, {"a#b#c", "a", "b#c", ""},       {"#b", "", "b", ""},
      {"a#", "a", "", ""},   {"", "", "", "empty namespace"}, {"abc", "", "", "invalid namespace"},
  };
  for (const Case& c : cases) {
    auto split = split_instance_space(c.bucket);
    if (c.error.empty()) {
      // ASSERT rather than EXPECT, since the next lines dereference the result, which must hold a
      // value.
      ASSERT_TRUE(split) << c.bucket;
      EXPECT_EQ(split->first, c.instance);
      EXPECT_EQ(split->second, c.space);
    } else {
      ASSERT_FALSE(split) << c.bucket;
      // The whole error is compared, so a right message on another kind of error would fail too.
      EXPECT_EQ(split.error(), yorv_sdk::YorvError::client_error(c.error));
    }
  }
}

// A backend whose every request would fail to connect: a refusal made
// before any request is told apart from a request's failure.
class DrellFrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto closed = yorv_test::LoopbackPort::closed();
    ASSERT_TRUE(closed) << closed.error();
    // Held by the fixture and declared before the backend, so the port object is destroyed after
    // the backend that points at it.
    closed_.emplace(std::move(*closed));
    OstrelDrellOptions options;
    options.runtime = testing::backend_test_runtime();
    options.auth_type = yorv_client::AuthType::AccessKey{"AK", "SK", std::nullopt};
    options.region = "north-1";
    options.endpoint = "http://127.0.0.1:" + std::to_string(closed_->port());
    // Without retries, a request sent by mistake fails after one attempt, and its connection error
    // shows up in place of the expected refusal.
    options.max_retry_count = 0;
    backend_ = testing::make_backend(options);
  }
  std::optional<yorv_test::LoopbackPort> closed_;
  std::shared_ptr<OstrelDrellClient> backend_;
};

// Turns results of different types into one string, so that a single table can hold calls with
// different return types. Success becomes "ok", and of an error just the message is kept.
template <class T>
std::string message(const yorv_sdk::Result<T>& result) {
  return result ? std::string("ok") : result.error().message();
}

// Covers answers that need no service: fixed values first, then a table of refusals. Where a row
// breaks two rules at once, the message it expects shows which rule is checked first.
TEST_F(DrellFrameTest, ConstantsAndOperationsTheServiceCannotServe) {
  EXPECT_EQ(backend_->cloud_type(), 1);
  EXPECT_EQ(backend_->folder_key(), "x-drell-is-folder");
  // The name has no hash and would not split as a namespace, yet the call succeeds: the type is a
  // constant and the bucket is not parsed.
  auto type = run(backend_->get_bucket_type("no-hash"));
  ASSERT_TRUE(type);
  EXPECT_EQ(type->first, yorv_sdk::BucketType::Hns);
  // No request was made, so the response details are still the default ones.
  EXPECT_EQ(type->second, ResponseInfo{});
  // Shut down before the table runs: the refusals below, and the empty delete that succeeds, must
  // not depend on an open backend.
  run(backend_->shutdown());

  const OstrelDrellClient& b = *backend_;
  // The call is wrapped in a function so that it runs in the loop at the end, not while the table
  // is being built. The lambdas capture by reference, which is sound because the backend outlives
  // the table.
  struct Case {
    std::string operation;
    std::function<std::string()> call;
    std::string expected;
  };
  // "abc" is a bad namespace and "i#s" a good one. A row with "abc" that expects a parameter's
  // refusal therefore proves that the parameter is checked before the split. An empty string
  // passed as a version still counts as a version given; leaving it out takes {}.
  const std::vector<Case> cases = {
      {"create_bucket", [&] { return message(run(b.create_bucket("i#s", "hns"))); },
       "create_bucket not supported for drell client"},
      {"delete_bucket", [&] { return message(run(b.delete_bucket("i#s"))); },
       "delete_bucket not supported for drell client"},
      {"head_bucket", [&] { return message(run(b.head_bucket("i#s"))); },
       "head_bucket not supported for drell client"},
      {"list_buckets", [&] { return message(run(b.list_buckets(std::nullopt, std::nullopt))); },
       "list_buckets not supported for drell client"},
      {"list_versions", [&] { return message(run(b.list_versions("i#s", "", 10, "", "", ""))); },
       "list_versions not supported for drell client"},
      {"get_object_tags", [&] { return message(run(b.get_object_tags("i#s", "k"))); },
       "get_object_tags not supported for drell client"},
      {"put_object_tags", [&] { return message(run(b.put_object_tags("i#s", "k", {}))); },
       "put_object_tags not supported for drell client"},
      {"delete_object_tags", [&] { return message(run(b.delete_object_tags("i#s", "k"))); },
       "delete_object_tags not supported for drell client"},
      {"list_multipart_uploads",
       [&] { return message(run(b.list_multipart_uploads("i#s", "", "", "", 10))); },
       "list_multipart_uploads not supported for drell client"},
      {"pre_signed_url",
       [&] { return message(run(b.pre_signed_url("GET", "i#s", "k", 60, {}, {}, "", {}, false))); },
       "pre_signed_url not supported for drell client"},
      // Appends split the namespace first.
      {"append to a bad namespace",
       [&] { return message(run(b.append_object_from_buffer("abc", "k", {}, 0, {}, {}, {}, {}))); },
       "invalid namespace"},
      {"append",
       [&] { return message(run(b.append_object_from_file("a#b", "k", "/f", 0, {}, {}, {}, {}))); },
       "append_object_from_file not supported for drell client"},
      // Refused parameters come before the namespace.
      {"head with a version", [&] { return message(run(b.head_object("abc", "k", "", {}))); },
       "head_object::version_id|sse is not supported for drell client"},
      {"get with encryption",
       [&] {
         // Encryption and namespace are both wrong here, and the encryption is named. The next row
         // drops the encryption, and the same bucket then fails on its namespace.
         return message(
             run(b.get_object("abc", "k", {}, {}, {}, {}, SSEType(SSEType::ServiceManaged{}))));
       },
       "get_object::version_id|sse is not supported for drell client"},
      {"get of a bad namespace",
       [&] { return message(run(b.get_object("abc", "k", {}, {}, {}, {}, {}))); },
       "invalid namespace"},
      {"uploaded part with encryption",
       [&] {
         // The namespace is good here, so this row shows the refusal itself and says nothing about
         // its place in the order.
         return message(run(
             b.get_uploaded_part("i#s", "k", "u", 1, {}, {}, SSEType(SSEType::ServiceManaged{}))));
       },
       "get_uploaded_part::sse is not supported for drell client"},
      {"list after a key", [&] { return message(run(b.list_objects("abc", "", 10, "", "", "x"))); },
       "list_objects::start_after is not supported for drell client"},
      {"delete a version", [&] { return message(run(b.delete_object("abc", "k", "", {}, false))); },
       "delete_object::version_id is not supported for drell client"},
      {"rename with parents",
       [&] { return message(run(b.rename_object("abc", "a", "b", true, false))); },
       "rename_object::recursive_mkdir is not supported for drell client"},
      {"rename a folder with parents",
       [&] { return message(run(b.rename_folder("abc", "a/", "b/", true, false))); },
       "rename_folder::recursive_mkdir is not supported for drell client"},
      {"complete with a condition",
       [&] { return message(run(b.complete_multipart_upload("abc", "k", "u", {}, false, ""))); },
       "complete_multipart_upload::forbid_overwrite|if_match is not supported for drell client"},
      {"part copy from another namespace",
       [&] {
         // The two buckets differ in letter case alone, which is enough to make them different.
         // Encryption is set as well, so the bucket comparison must come before the encryption
         // check.
         return message(run(b.upload_part_copy("i#s", "k", "i#S", "src", "u", 1, {}, {},
                                               SSEType(SSEType::ServiceManaged{}), {})));
       },
       "upload_part_copy::src_bucket must be same as bucket for drell client"},
      {"part copy with encryption",
       [&] {
         // Equal buckets get past the comparison although "abc" is no namespace, and the source
         // encryption is refused next. The row after this one has neither fault and reaches the
         // split, which rejects the empty name.
         return message(run(b.upload_part_copy("abc", "k", "abc", "src", "u", 1, {}, {}, {},
                                               SSEType(SSEType::ServiceManaged{}))));
       },
       "upload_part_copy::sse|src_sse is not supported for drell client"},
      {"part copy of a bad namespace",
       [&] { return message(run(b.upload_part_copy("", "k", "", "src", "u", 1, {}, {}, {}, {}))); },
       "empty namespace"},
      {"set metadata of a version",
       [&] { return message(run(b.set_object_meta("abc", "k", "", MetaParameters{}))); },
       "set_object_meta::version_id is not supported for drell client"},
      {"set expiry",
       [&] {
         MetaParameters meta;
         // The time itself does not matter: being set is what gets the field refused. The message
         // lists the whole group of fields, not the one that was given.
         meta.expires = platform::now_utc();
         return message(run(b.set_object_meta("abc", "k", {}, meta)));
       },
       "set_object_meta::cache_control|content_disposition|content_encoding|content_language|"
       "expires|metadata_directive is not supported for drell client"},
      {"delete nothing", [&] { return message(run(b.delete_multi_objects("abc", {}))); }, "ok"},
      {"delete from a bad namespace",
       [&] { return message(run(b.delete_multi_objects("abc", {"k"}))); }, "invalid namespace"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the operation name tells which row
  // failed. The last two rows differ in their key list: an empty list returns "ok" before the bad
  // namespace is looked at, while one key brings out the error.
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.expected) << c.operation;
}

// Pins the order of checks for writes and copies by giving several bad arguments at once and
// expecting the message of the first check. Changing that order changes the errors callers see,
// even though the same calls are refused.
TEST_F(DrellFrameTest, WritesRefuseTheirParametersInOrder) {
  const OstrelDrellClient& b = *backend_;
  WriteParameters lower_case;
  // Letter case counts: this spelling is refused as a storage class, while "STANDARD" below passes
  // that check and lets the next one speak.
  lower_case.storage_class = "standard";
  WriteParameters standard_if_match;
  standard_if_match.storage_class = "STANDARD";
  // Set but empty, which differs from unset: the presence of the value is what gets refused.
  standard_if_match.if_match = "";
  MetaParameters with_cache;
  with_cache.cache_control = "no-cache";
  struct Case {
    std::string name;
    std::function<std::string()> call;
    std::string expected;
  };
  // The final two rows cover the namespaces of a copy. With "abc" as target and an empty source,
  // the message is the target's, so the target is split first. With "i1#s1" and "I1#s2", both
  // split well but their instances differ by case, which is refused.
  const std::vector<Case> cases = {
      {"storage class first",
       [&] {
         // Three faults in one call: the storage class, the namespace and the cache metadata. The
         // storage class wins.
         return message(
             run(b.put_object_from_buffer("abc", "k", {}, -1, lower_case, with_cache, {})));
       },
       "put_object_from_buffer::storage_class is not supported for drell client"},
      {"an empty if-match",
       [&] {
         // The storage class is accepted this time, so the if-match is reported, still ahead of
         // the bad namespace.
         return message(
             run(b.put_object_from_stream("abc", "k", {}, -1, standard_if_match, {}, {})));
       },
       "put_object_from_stream::forbid_overwrite|if_match|sse is not supported for drell client"},
      {"the namespace before the metadata",
       [&] {
         // Namespace and metadata are both bad, and the namespace is reported. The next row
         // repeats the call with a good namespace, so that the metadata check is reached.
         return message(run(b.put_object_from_file("abc", "k", "/f", -1, {}, {}, with_cache, {})));
       },
       "invalid namespace"},
      {"content headers",
       [&] {
         return message(run(b.put_object_from_file("a#b", "k", "/f", -1, {}, {}, with_cache, {})));
       },
       "put_object_from_file::cache_control|content_disposition|content_encoding|"
       "content_language|expires is not supported for drell client"},
      {"multipart start",
       [&] { return message(run(b.create_multipart_upload("a#b", "k", {}, with_cache))); },
       "create_multipart_upload::cache_control|content_disposition|content_encoding|"
       "content_language|expires is not supported for drell client"},
      {"part with encryption",
       [&] {
         // The namespace is bad too, so a part's encryption is checked before its namespace is
         // split.
         return message(run(b.upload_part_from_buffer("abc", "k", "u", 1, {}, 0, {},
                                                      SSEType(SSEType::KmsKey{"k"}))));
       },
       "upload_part_from_buffer::sse is not supported for drell client"},
      {"copy: storage class before the rest",
       [&] {
         // Passing a MetaParameters object is itself refused for a copy, as a later row shows, but
         // the storage class is reported before it.
         MetaParameters meta;
         return message(
             run(b.copy_object("a#b", "k", "a#b", "s", {}, "COPY", lower_case, meta, {})));
       },
       "copy_object::storage_class is not supported for drell client"},
      {"copy: the directive",
       [&] {
         return message(run(b.copy_object("a#b", "k", "a#b", "s", {}, "REPLACE", {}, {}, {})));
       },
       "copy_object::meta_directive is not supported for drell client"},
      {"copy: write settings",
       [&] {
         // The content type alone is enough to bring the message for the whole group of write
         // settings.
         WriteParameters typed;
         typed.content_type = "text/plain";
         return message(run(b.copy_object("a#b", "k", "a#b", "s", {}, {}, typed, {}, {})));
       },
       "copy_object::content_type|forbid_overwrite|if_match|sse|src_sse is not supported for "
       "drell client"},
      {"copy: any metadata",
       [&] {
         // No field is set in this object. For a copy its mere presence is refused, unlike the
         // other writes above, whose message names particular fields.
         return message(
             run(b.copy_object("a#b", "k", "a#b", "s", {}, {}, {}, MetaParameters{}, {})));
       },
       "copy_object::meta_parameters is not supported for drell client"},
      {"copy: the target namespace first",
       [&] { return message(run(b.copy_object("abc", "k", "", "s", {}, {}, {}, {}, {}))); },
       "invalid namespace"},
      {"copy: across instances (letter case counts)",
       [&] { return message(run(b.copy_object("i1#s1", "k", "I1#s2", "s", {}, {}, {}, {}, {}))); },
       "copy_object::src_instance_id must be same as instance_id"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.expected) << c.name;
}

// Builds backends from core options and reads the settings back from the SDK clients'
// configuration. Nothing is sent, so the endpoint needs no listener. The same options object is
// reused and altered step by step, and values not touched carry over to the later backends.
TEST(DrellConstruction, ClientsTakeTheCoresSettings) {
  OstrelDrellOptions options;
  options.auth_type = yorv_client::AuthType::AccessKey{"AK", "SK", std::nullopt};
  options.endpoint = "http://127.0.0.1:1";
  options.region = "east-1";
  // The sum is 4294967301; dropping the bits above the low 32 leaves 5, the retry count expected
  // below.
  options.max_retry_count = (std::int64_t{1} << 32) + 5;  // only the low 32 bits count
  options.enable_crc = false;
  // The first two are milliseconds, read back as 5 s to connect and 60 s for a request. The third
  // is the number of idle connections kept per host.
  options.timeouts = yorv_client::Timeouts{5000, 60000, 100};
  options.user_agent = std::pair<std::string, std::string>("app", "2.0");
  options.blocking_file_io = true;
  auto backend = OstrelDrellClient::create(options);
  ASSERT_TRUE(backend);
  // Reads and writes go through separate clients, so both are checked: a setting passed to just
  // one of them would otherwise go unnoticed.
  for (const drell_sdk::client::Client* client :
       {&(*backend)->read_client(), &(*backend)->write_client()}) {
    const drell_sdk::config::ClientConfig& config = client->config();
    EXPECT_EQ(config.region, "east-1");
    EXPECT_EQ(config.retry.max_retries, 5u);
    EXPECT_EQ(config.retry.base_delay, 100ms);
    EXPECT_EQ(config.connect_timeout, 5s);
    EXPECT_EQ(config.request_timeout, 60s);
    EXPECT_EQ(config.pool_max_idle_per_host, 100u);
    EXPECT_FALSE(config.enable_crc64_check);
    // The option has the opposite sense: blocking file access given as true must arrive as
    // asynchronous file access false.
    EXPECT_FALSE(config.async_file_io);
    EXPECT_TRUE(config.auto_content_type);
    // Only the end is compared, since the SDK's own text may stand before it. The pair given above
    // becomes "app/2.0" inside the parentheses.
    EXPECT_TRUE(config.user_agent.ends_with(" -- yorv/nativeclient/1.0.0(app/2.0)"))
        << config.user_agent;
  }
  // The two clients have their own connection pools.
  EXPECT_NE((*backend)->read_client().http(), (*backend)->write_client().http());

  // Unset is not zero: without timeouts the client gets 120 s per request, 10 s to connect and
  // 10000 idle connections per host, and without the file setting its file access is asynchronous.
  options.timeouts.reset();
  options.blocking_file_io.reset();
  auto defaults = OstrelDrellClient::create(options);
  ASSERT_TRUE(defaults);
  EXPECT_EQ((*defaults)->read_client().config().request_timeout, 120s);
  EXPECT_EQ((*defaults)->read_client().config().connect_timeout, 10s);
  EXPECT_EQ((*defaults)->read_client().config().pool_max_idle_per_host, 10000u);
  EXPECT_TRUE((*defaults)->read_client().config().async_file_io);

  // Only the low 32 bits count, and a count below 0 is no retry at all:
  // its low bits would retry a failing call for ever.
  const std::pair<std::int64_t, std::uint32_t> retries[] = {
      {3, 3}, {0, 0}, {-1, 0}, {std::numeric_limits<std::int64_t>::min(), 0}};
  // The -1 row is the telling one: its low 32 bits are all ones, which would be 4294967295
  // retries. The smallest value has 32 zero bits at its low end, so it gives 0 by either rule.
  for (const auto& [given, taken] : retries) {
    options.max_retry_count = given;
    auto made = OstrelDrellClient::create(options);
    ASSERT_TRUE(made);
    EXPECT_EQ((*made)->write_client().config().retry.max_retries, taken) << given;
  }
}

// Follows OAuth from construction to a refused swap: a refresh token is required, an access token
// is not, and access keys cannot replace the tokens later.
TEST(DrellConstruction, OAuthCredentialsNeedARefreshTokenAndKeepTheirOwnRenewal) {
  OstrelDrellOptions options;
  options.endpoint = "http://127.0.0.1:1";
  // A present access token does not make up for the missing refresh token, and the failure comes
  // at creation, before a call is made.
  options.auth_type = yorv_client::AuthType::OAuth{"at", std::nullopt};
  auto refused = OstrelDrellClient::create(options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), yorv_sdk::YorvError::client_error(
                                 "client error: oauth: refresh_token must not be empty"));

  // The reverse is accepted: the access token may be empty as long as there is a refresh token to
  // obtain one with.
  options.auth_type = yorv_client::AuthType::OAuth{"", std::string("rt")};
  auto backend = OstrelDrellClient::create(options);
  ASSERT_TRUE(backend);
  // Both clients share one token state.
  EXPECT_EQ((*backend)->read_client().credentials()->oauth()->token_requests(), 0u);
  // The arguments are an access key pair, which does not fit a backend built on OAuth, so the call
  // must fail.
  auto swapped = run((*backend)->refresh_credential("AK", "SK", std::nullopt));
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().message(),
            "refresh_credential not supported for drell client with oauth credentials");
  // The refusal leaves the credentials as they were: the write client still holds OAuth tokens,
  // not the keys just offered.
  EXPECT_NE((*backend)->write_client().credentials()->oauth(), nullptr);
}

}  // namespace
}  // namespace yorvnativeclient_core::uni_client_drell
