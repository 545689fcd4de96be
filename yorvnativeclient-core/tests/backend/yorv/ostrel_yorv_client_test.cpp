// The public backend as a whole: how its two SDK clients are configured,
// which of them serves each operation, what it refuses without a request,
// credential refresh, shutdown and pre-signed URLs.
#include "yorvnativeclient_core/backend/yorv/ostrel_yorv_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/sync/once_latch.h"
#include "support/core_test_support.h"
#include "support/uni_client_yorv_test_support.h"
#include "yorv_sdk/client/credentials.h"

namespace yorvnativeclient_core::uni_client_yorv::testing {
namespace {

using yorv_sdk::HttpMethodType;
using yorvnativeclient_core::testing::eventually;

// One row of the limits table: what the caller gives, and the three values both SDK clients must
// then report in their configs.
struct LimitsCase {
  std::string name;
  // Absent is a case of its own, not the same as zeros: with no limits at all max_idle_connections
  // ends up at 10000, while a given limit of 0 turns into 1024.
  std::optional<ClientLimits> given;
  std::int64_t connection_timeout;
  std::int64_t request_timeout;
  std::uint64_t max_connections;
};

class YorvBackendConstructionTest : public YorvBackendTest {};

TEST_F(YorvBackendConstructionTest, LimitsBelowOneTakeTheSdkDefaults) {
  // Each field is judged by itself. In "mixed" the -1 falls back to 120000 while its neighbours
  // 5000 and 64 are kept, so one bad value does not throw away the rest.
  const std::vector<LimitsCase> cases = {
      {"absent", std::nullopt, 10000, 120000, 10000},
      {"all zero", ClientLimits{0, 0, 0}, 10000, 120000, 1024},
      {"mixed", ClientLimits{5000, -1, 64}, 5000, 120000, 64},
  };
  for (const LimitsCase& c : cases) {
    // A fresh copy for every row, because make_backend takes the options by move.
    OstrelYorvOptions given = options();
    given.limits = c.given;
    auto backend = make_backend(std::move(given));
    ASSERT_NE(backend, nullptr) << c.name;
    // The limits have to reach both clients, so each one's own config is read instead of trusting
    // that they share it.
    for (const auto& client : {backend->read_client(), backend->write_client()}) {
      auto config = client->config();
      EXPECT_EQ(config->connection_timeout, c.connection_timeout) << c.name;
      EXPECT_EQ(config->request_timeout, c.request_timeout) << c.name;
      EXPECT_EQ(config->max_idle_connections, c.max_connections) << c.name;
    }
    run(backend->shutdown());
  }
}

// Every option set here is given a value that can be recognised in the resulting configs, which
// shows that it was carried through to the read and to the write client alike.
TEST_F(YorvBackendConstructionTest, BothClientsGetTheSameSettingsAndPoolsOfTheirOwn) {
  OstrelYorvOptions given = options();
  given.max_retry_count = 7;
  given.enable_crc = false;
  given.dns_cache_async_refresh = false;
  given.user_agent = std::make_pair("app", "2.5");
  given.security_token = "token-1";
  given.enable_verify_ssl = false;
  given.is_custom_domain = true;
  given.file_read_mode = true;
  auto backend = make_backend(std::move(given));
  ASSERT_NE(backend, nullptr);
  // These compare pointers. Distinct SDK clients could still share one HTTP client and thus its
  // connections, so the HTTP clients are compared as well.
  EXPECT_NE(backend->read_client(), backend->write_client());
  EXPECT_NE(backend->read_client()->http_client(), backend->write_client()->http_client());
  for (const auto& client : {backend->read_client(), backend->write_client()}) {
    auto config = client->config();
    EXPECT_EQ(config->region, kRegion);
    EXPECT_EQ(config->max_retry_count, 7);
    EXPECT_FALSE(config->enable_crc);
    EXPECT_FALSE(config->dns_cache_async_refresh);
    EXPECT_FALSE(config->verify_certificates);
    EXPECT_TRUE(config->is_custom_domain);
    EXPECT_TRUE(config->file_reader_mode);
    EXPECT_TRUE(config->auto_content_type);
    // The pair ("app", "2.5") is written as "(app/2.5)" straight after the version. Only this part
    // is searched for, so whatever the SDK puts before the "--" may change freely.
    EXPECT_NE(config->user_agent.find("-- yorv/nativeclient/1.0.0(app/2.5)"), std::string::npos)
        << config->user_agent;
    // Keys are asked of the client itself, the same way for both, so a token that reached only one
    // of them would show up here.
    auto credentials = run(client->load_credentials());
    ASSERT_TRUE(credentials.has_value());
    EXPECT_EQ(credentials->access_key(), kAccessKey);
    EXPECT_EQ(credentials->secret_key(), kSecretKey);
    EXPECT_EQ(credentials->security_token(), "token-1");
  }
  run(backend->shutdown());
}

// The counterpart of the test above: the options are used as the fixture supplies them, and only
// the read client is looked at.
TEST_F(YorvBackendConstructionTest, DefaultsLeaveTheSdkSettingsAndAddNoUserAgentPair) {
  OstrelYorvOptions given = options();
  auto backend = make_backend(std::move(given));
  ASSERT_NE(backend, nullptr);
  auto config = backend->read_client()->config();
  EXPECT_TRUE(config->enable_crc);
  EXPECT_TRUE(config->verify_certificates);
  EXPECT_FALSE(config->is_custom_domain);
  EXPECT_FALSE(config->file_reader_mode);
  EXPECT_FALSE(config->user_agent_pairs.has_value());
  // Matching the end of the string matters: with no pair, nothing may follow the version, not even
  // empty brackets.
  EXPECT_TRUE(config->user_agent.ends_with("-- yorv/nativeclient/1.0.0")) << config->user_agent;
  auto credentials = run(backend->read_client()->load_credentials());
  ASSERT_TRUE(credentials.has_value());
  // A missing token is held as an empty string and not as a failure to load credentials.
  EXPECT_EQ(credentials->security_token(), "");
  run(backend->shutdown());
}

TEST_F(YorvBackendConstructionTest, AnEmptyRegionFailsWithTheSdkError) {
  // A region of nothing but spaces is refused exactly like an empty one.
  for (const char* region : {"", "   "}) {
    OstrelYorvOptions given = options();
    given.region = region;
    // Calls create() directly, since the error is what is examined here and make_backend hands
    // back only the backend.
    auto backend = OstrelYorvClient::create(std::move(given));
    ASSERT_FALSE(backend.has_value()) << '"' << region << '"';
    expect_client_error(backend.error(), "no region specified");
  }
}

TEST_F(YorvBackendConstructionTest, NamesItsCloudTypeAndFolderKey) {
  // Goes through the base interface, so the values checked are those seen by a caller who knows
  // only UniClient.
  const uni_client::UniClient& client = *backend_;
  EXPECT_EQ(client.cloud_type(), 0);
  EXPECT_EQ(client.folder_key(), "x-yorv-directory");
}

// What the backend cannot serve fails at once with its own message, and no
// request reaches the service.
TEST_F(YorvBackendConstructionTest, RefusalsSendNothing) {
  // The log is emptied once, before any call, so the single check at the end covers all the
  // refusals together.
  clear_log();
  // The path does not exist on purpose. Getting the sse message instead of a file error shows that
  // encryption is refused before the file matters.
  const std::string missing_file = "/nonexistent/folder/data.bin";
  // One value of each kind, so that the refusal is seen to depend on sse being set and not on
  // which kind it is.
  std::vector<SSEType> encryptions = {SSEType::CustomerKey{"key", "md5"}, SSEType::KmsKey{"id"},
                                      SSEType::ServiceManaged{}};
  // Pairs a call with the message it must fail with. The calls return different result types, so
  // each lambda drops the value and keeps only success or the error, which lets them share one
  // list.
  struct Refusal {
    std::string message;
    std::function<yorv_sdk::Result<void>()> call;
  };
  std::vector<Refusal> refusals = {
      {"get_bucket_quota not supported for yorv client",
       [&] {
         auto result = run(backend_->get_bucket_quota(std::string(kBucket)));
         return result ? yorv_sdk::Result<void>() : std::unexpected(result.error());
       }},
      {"list_namespaces not supported for yorv client",
       [&] {
         auto result = run(backend_->list_namespaces("instance", 10, "", "", ""));
         return result ? yorv_sdk::Result<void>() : std::unexpected(result.error());
       }},
  };
  // Two entries for each of the three encryptions, plus the two above, make eight refusals in all.
  for (const SSEType& sse : encryptions) {
    // Takes its own copy of sse, while missing_file and the fixture are used by reference when the
    // call is finally made in the loop below.
    refusals.push_back({"append_object_from_file::sse is not supported for yorv client", [&, sse] {
                          WriteParameters parameters;
                          parameters.sse = sse;
                          auto result = run(backend_->append_object_from_file(
                              std::string(kBucket), "appendable", missing_file, -1, 0, 0,
                              parameters, std::nullopt));
                          return result ? yorv_sdk::Result<void>()
                                        : std::unexpected(result.error());
                        }});
    refusals.push_back(
        {"append_object_from_buffer::sse is not supported for yorv client", [&, sse] {
           WriteParameters parameters;
           parameters.sse = sse;
           auto result = run(backend_->append_object_from_buffer(
               std::string(kBucket), "appendable", chunks({"data"}), 4, std::nullopt, std::nullopt,
               parameters, std::nullopt));
           return result ? yorv_sdk::Result<void>() : std::unexpected(result.error());
         }});
  }
  // Nothing has been called until now; the lambdas run here, one after the other.
  for (const Refusal& refusal : refusals) {
    auto result = refusal.call();
    ASSERT_FALSE(result.has_value()) << refusal.message;
    expect_client_error(result.error(), refusal.message);
  }
  EXPECT_TRUE(logged_requests().empty());
}

// Runs every served operation on a backend whose read and write clients sign
// with different keys, and checks from the emulator's log which client sent
// each operation's requests.
class YorvBackendRoutingTest : public YorvBackendTest {
 protected:
  enum class Side { Read, Write };
  // One operation of the routing test. The call returns false when the operation failed, which
  // ends the test, since later steps build on what earlier ones left in the emulator.
  struct Step {
    std::string name;
    Side side;
    std::function<bool()> call;
  };

  // Reports a failure under the operation's name and tells the caller whether to go on. It uses
  // EXPECT because an ASSERT macro cannot be used in a function that returns a value. The error
  // text is only evaluated on failure, so a successful result is never asked for its error.
  template <class T>
  static bool succeeded(const yorv_sdk::Result<T>& result, const std::string& name) {
    EXPECT_TRUE(result.has_value()) << name << ": " << result.error().to_string();
    return result.has_value();
  }
};

TEST_F(YorvBackendRoutingTest, EveryOperationRunsOnTheClientOfItsKind) {
  // Both key pairs must be known to the emulator before the first step, as each client signs with
  // its own. The access key in the log is what tells the two clients apart.
  const std::string body =
      R"({"credentials": [{"access_key": "AKREAD", "secret_key": "SKREAD"},
                          {"access_key": "AKWRITE", "secret_key": "SKWRITE"}]})";
  ASSERT_EQ(emulator_->admin("PUT", "auth", body).status, 200);
  // The read client comes first and the write client second; swapping them would turn every
  // expectation below around.
  OstrelYorvClient backend(make_sdk_client("AKREAD", "SKREAD"),
                           make_sdk_client("AKWRITE", "SKWRITE"));
  // Will hold the 12 bytes "file-content". The stream that writes them is a temporary in a
  // statement of its own, so the file is flushed and closed before any step uploads it.
  const std::string file = ::testing::TempDir() + "/routing-part.bin";
  { std::ofstream(file, std::ios::binary) << "file-content"; }
  const std::string flat(kBucket);
  // These three carry results from one step to a later one. The lambdas hold them by reference and
  // read them when called, so they are declared before the steps and must outlive them.
  std::string upload_id;
  std::vector<CompletedPart> parts;
  std::uint64_t appended_crc64 = 0;
  // Builds the step for one part upload: run it, then note the part's etag for the completion
  // step. All parts made this way count as writes.
  auto part_step = [&](const std::string& name, auto&& upload) {
    // The name and the upload are copied into the closure because both arguments are gone by the
    // time the step runs; references to them would dangle. The copied upload still refers to
    // upload_id and the backend, which live on. It is mutable so that the copy may be called even
    // if it is not const.
    return Step{name, Side::Write, [&, name, upload]() mutable {
                  auto result = upload();
                  if (!succeeded(result, name)) return false;
                  // The number follows from how many parts are already noted: with none the first
                  // gets 1, then 2, then 3. This agrees with the numbers written into the uploads
                  // only while those steps keep their order.
                  parts.push_back(CompletedPart{static_cast<std::int64_t>(parts.size()) + 1,
                                                result->first.etag});
                  return true;
                }};
  };

  // The order is part of the test. Buckets come before their objects, a.txt before it is read and
  // copied, d.txt before its tags, the upload before its parts, and the deletions last. "hier"
  // serves the renames, and "spare" exists only to be deleted.
  std::vector<Step> steps = {
      {"create_bucket", Side::Write,
       [&] { return succeeded(run(backend.create_bucket("hier", "hns")), "create_bucket"); }},
      {"create_bucket (second)", Side::Write,
       [&] { return succeeded(run(backend.create_bucket("spare", "")), "create_bucket"); }},
      {"head_bucket", Side::Read,
       [&] { return succeeded(run(backend.head_bucket(flat)), "head_bucket"); }},
      {"get_bucket_type", Side::Read,
       [&] { return succeeded(run(backend.get_bucket_type(flat)), "get_bucket_type"); }},
      {"list_buckets", Side::Read,
       [&] {
         return succeeded(run(backend.list_buckets(std::nullopt, std::nullopt)), "list_buckets");
       }},
      {"put_object_from_buffer", Side::Write,
       [&] {
         // The "hello" stored here is used again: get_object reads it back, copy_object makes
         // d.txt from it, and it becomes the fourth part of "big".
         return succeeded(run(backend.put_object_from_buffer(flat, "a.txt", chunks({"hello"}), -1,
                                                             {}, std::nullopt, std::nullopt)),
                          "put_object_from_buffer");
       }},
      {"put_object_from_stream", Side::Write,
       [&] {
         // Two chunks of 3 bytes each give the length of 6 passed along with the stream.
         ByteStream stream = std::make_shared<ChunkStream>(chunks({"str", "eam"}));
         return succeeded(run(backend.put_object_from_stream(flat, "b.txt", stream, 6, {},
                                                             std::nullopt, std::nullopt)),
                          "put_object_from_stream");
       }},
      {"put_object_from_file", Side::Write,
       [&] {
         return succeeded(run(backend.put_object_from_file(flat, "c.txt", file, -1, std::nullopt,
                                                           {}, std::nullopt, std::nullopt)),
                          "put_object_from_file");
       }},
      {"append_object_from_buffer", Side::Write,
       [&] {
         // The first append creates "log" with 3 bytes and needs neither an offset nor a checksum.
         auto appended = run(backend.append_object_from_buffer(
             flat, "log", chunks({"abc"}), -1, std::nullopt, std::nullopt, {}, std::nullopt));
         if (!succeeded(appended, "append_object_from_buffer")) return false;
         // Kept because the next append starts from the checksum of what is already in the object.
         appended_crc64 = appended->first.crc64;
         return true;
       }},
      {"append_object_from_file", Side::Write,
       [&] {
         // Continues at offset 3, the length of "abc", with the checksum saved by the step before.
         // Run by itself, this step would have nothing to append to.
         return succeeded(run(backend.append_object_from_file(flat, "log", file, -1, 3,
                                                              appended_crc64, {}, std::nullopt)),
                          "append_object_from_file");
       }},
      {"head_object", Side::Read,
       [&] {
         return succeeded(run(backend.head_object(flat, "a.txt", std::nullopt, std::nullopt)),
                          "head_object");
       }},
      {"get_object", Side::Read,
       [&] {
         auto reply = run(backend.get_object(flat, "a.txt", std::nullopt, std::nullopt,
                                             std::nullopt, std::nullopt, std::nullopt));
         if (!succeeded(reply, "get_object")) return false;
         // Reads the body to its end, so the content is checked as well as the reply.
         EXPECT_EQ(run(read_all(reply->body)), "hello");
         return true;
       }},
      {"get_file_status", Side::Read,
       [&] { return succeeded(run(backend.get_file_status(flat, "a.txt")), "get_file_status"); }},
      {"list_objects", Side::Read,
       [&] {
         return succeeded(run(backend.list_objects(flat, "", -1, "", "", "")), "list_objects");
       }},
      {"list_versions", Side::Read,
       [&] {
         return succeeded(run(backend.list_versions(flat, "", -1, "", "", "")), "list_versions");
       }},
      {"copy_object", Side::Write,
       [&] {
         // The destination comes first and the source second: a.txt is copied to d.txt.
         return succeeded(run(backend.copy_object(flat, "d.txt", flat, "a.txt", std::nullopt,
                                                  std::nullopt, {}, std::nullopt, std::nullopt)),
                          "copy_object");
       }},
      {"set_object_meta", Side::Write,
       [&] {
         MetaParameters meta;
         meta.content_type = "text/plain";
         return succeeded(run(backend.set_object_meta(flat, "d.txt", std::nullopt, meta)),
                          "set_object_meta");
       }},
      {"put_object_tags", Side::Write,
       [&] {
         return succeeded(run(backend.put_object_tags(flat, "d.txt", {{"k", "v"}})),
                          "put_object_tags");
       }},
      {"get_object_tags", Side::Read,
       [&] { return succeeded(run(backend.get_object_tags(flat, "d.txt")), "get_object_tags"); }},
      {"delete_object_tags", Side::Write,
       [&] {
         return succeeded(run(backend.delete_object_tags(flat, "d.txt")), "delete_object_tags");
       }},
      {"put into the hierarchical bucket", Side::Write,
       [&] {
         // Puts one object under dir/ so that the two renames after it have something to move.
         return succeeded(run(backend.put_object_from_buffer("hier", "dir/x", chunks({"x"}), -1, {},
                                                             std::nullopt, std::nullopt)),
                          "put_object_from_buffer");
       }},
      {"rename_object", Side::Write,
       [&] {
         return succeeded(run(backend.rename_object("hier", "dir/x", "dir/y", false, false)),
                          "rename_object");
       }},
      {"rename_folder", Side::Write,
       [&] {
         // By now the object is dir/y, so this also depends on the rename of the single object
         // having gone through.
         return succeeded(run(backend.rename_folder("hier", "dir/", "moved/", false, false)),
                          "rename_folder");
       }},
      {"create_multipart_upload", Side::Write,
       [&] {
         auto created = run(backend.create_multipart_upload(flat, "big", {}, std::nullopt));
         if (!succeeded(created, "create_multipart_upload")) return false;
         // The part steps were built before this id existed. They see it because they refer to the
         // variable instead of a copy of its value.
         upload_id = created->first;
         return true;
       }},
      part_step("upload_part_from_buffer",
                [&] {
                  return run(backend.upload_part_from_buffer(flat, "big", upload_id, 1,
                                                             chunks({"part-one"}), -1, std::nullopt,
                                                             std::nullopt));
                }),
      part_step("upload_part_from_stream",
                [&] {
                  // The 8 passed below is the length of "part-two".
                  ByteStream stream = std::make_shared<ChunkStream>(chunks({"part-two"}));
                  return run(backend.upload_part_from_stream(flat, "big", upload_id, 2, stream, 8,
                                                             std::nullopt, std::nullopt));
                }),
      part_step("upload_part_from_file",
                [&] {
                  return run(backend.upload_part_from_file(flat, "big", upload_id, 3, file, -1,
                                                           std::nullopt, std::nullopt,
                                                           std::nullopt));
                }),
      {"upload_part_copy", Side::Write,
       [&] {
         // Copies a.txt in as part 4, which is why the completed object ends in "hello".
         auto copied =
             run(backend.upload_part_copy(flat, "big", flat, "a.txt", upload_id, 4, std::nullopt,
                                          std::nullopt, std::nullopt, std::nullopt));
         if (!succeeded(copied, "upload_part_copy")) return false;
         // Follows the three entries noted by part_step, so the list stays in ascending order from
         // 1 to 4.
         parts.push_back(CompletedPart{4, copied->first.etag});
         return true;
       }},
      {"get_uploaded_part", Side::Read,
       [&] {
         // A single part can be asked for by upload id and number, so this has to run while the
         // upload is still open.
         auto reply = run(backend.get_uploaded_part(flat, "big", upload_id, 1, std::nullopt,
                                                    std::nullopt, std::nullopt));
         if (!succeeded(reply, "get_uploaded_part")) return false;
         EXPECT_EQ(run(read_all(reply->body)), "part-one");
         return true;
       }},
      {"list_multipart_uploads", Side::Read,
       [&] {
         return succeeded(run(backend.list_multipart_uploads(flat, "", "", "", -1)),
                          "list_multipart_uploads");
       }},
      {"complete_multipart_upload", Side::Write,
       [&] {
         return succeeded(run(backend.complete_multipart_upload(flat, "big", upload_id, parts,
                                                                false, std::nullopt)),
                          "complete_multipart_upload");
       }},
      {"abort_multipart_upload", Side::Write,
       [&] {
         // Starts an upload of its own, since the one for "big" has just been completed. Both the
         // creation and the abort are logged under this step, and both belong to the write client.
         auto created = run(backend.create_multipart_upload(flat, "gone", {}, std::nullopt));
         if (!succeeded(created, "create_multipart_upload")) return false;
         return succeeded(run(backend.abort_multipart_upload(flat, "gone", created->first)),
                          "abort_multipart_upload");
       }},
      {"delete_object", Side::Write,
       [&] {
         return succeeded(
             run(backend.delete_object(flat, "d.txt", std::nullopt, std::nullopt, false)),
             "delete_object");
       }},
      {"delete_multi_objects", Side::Write,
       [&] {
         // c.txt is left alone here; the signing check after the loop names it.
         return succeeded(run(backend.delete_multi_objects(flat, {"a.txt", "b.txt"})),
                          "delete_multi_objects");
       }},
      {"delete_bucket", Side::Write,
       [&] { return succeeded(run(backend.delete_bucket("spare")), "delete_bucket"); }},
  };

  for (Step& step : steps) {
    // Emptied before each step, so the log then holds the requests of that step alone.
    clear_log();
    // Stops at the first failure: a step whose groundwork is missing would only add misleading
    // errors.
    ASSERT_TRUE(step.call()) << step.name;
    std::vector<LoggedRequest> requests = logged_requests();
    // Without this an operation that sent nothing would pass, as the loop below would have no
    // request to look at.
    ASSERT_FALSE(requests.empty()) << step.name;
    const std::string expected = step.side == Side::Read ? "AKREAD" : "AKWRITE";
    // An operation may send more than one request, and each of them must carry the keys of the
    // expected client.
    for (const LoggedRequest& request : requests) {
      EXPECT_EQ(request.access_key, expected) << step.name << " sent " << request.operation;
    }
  }

  // The completed object holds the parts in order.
  EXPECT_EQ(emulator_->get_object(flat, "big"), "part-onepart-twofile-contenthello");

  // Signing takes the read client's keys and sends nothing.
  clear_log();
  auto signed_url =
      run(backend.pre_signed_url("GET", flat, "c.txt", 60, {}, {}, "", std::nullopt, false));
  ASSERT_TRUE(signed_url.has_value()) << signed_url.error().to_string();
  // The credential in the URL begins with the access key, so this tells which client signed even
  // though no request was logged.
  EXPECT_NE(signed_url->first.find("X-Yorv-Credential=AKREAD"), std::string::npos)
      << signed_url->first;
  EXPECT_TRUE(logged_requests().empty());
  run(backend.shutdown());
}

// The whole word must match once it is in upper case. Nothing is trimmed and no prefix is enough,
// so " put" and "puts" fall back to GET, as does "patch", though it is a real HTTP method.
TEST(PresignMethodTest, UpperCasesThenMatchesTheFourMethodsElseGet) {
  // The upper-casing follows Unicode, not just ASCII: U+017F becomes S, and the single code point
  // U+FB06 becomes the two letters ST, so both words turn into POST. A word that is not valid
  // UTF-8 is no error but ends up as GET too.
  const std::vector<std::pair<std::string, HttpMethodType>> cases = {
      {"put", HttpMethodType::PUT},
      {"Post", HttpMethodType::POST},
      {"DELETE", HttpMethodType::DELETE},
      {"head", HttpMethodType::HEAD},
      {"get", HttpMethodType::GET},
      {"GET", HttpMethodType::GET},
      {"patch", HttpMethodType::GET},
      {"", HttpMethodType::GET},
      {" put", HttpMethodType::GET},
      {"puts", HttpMethodType::GET},
      // Code points whose upper case is ASCII: long s, and the "st" ligature.
      {"po\u017Ft", HttpMethodType::POST},
      {"po\uFB06", HttpMethodType::POST},
      {"p\xC3\xBCt", HttpMethodType::GET},  // u with diaeresis stays itself
      {"pu\xFF", HttpMethodType::GET},      // not UTF-8
  };
  for (const auto& [method, expected] : cases) {
    EXPECT_EQ(presign_method(method), expected) << method;
  }
}

class YorvBackendPresignTest : public YorvBackendTest {
 protected:
  // Sends `method` to the signed URL with its signed headers.
  int send_signed(const SignedUrl& signed_url, const std::string& method, std::string body = {}) {
    // Uses the URL exactly as it was signed and sends the request through the bare HTTP client, so
    // the only signature on it is the one made by pre_signed_url.
    platform::http::Request request(method, signed_url.first);
    // Headers that went into the signature have to be sent along, or the service could not arrive
    // at the same signature.
    for (const auto& [name, value] : signed_url.second) {
      EXPECT_TRUE(request.add_header(name, value).has_value()) << name;
    }
    // An empty body means that neither a body nor a Content-Length header is set by this helper.
    if (!body.empty()) {
      // The size is taken before the next statement moves the string away.
      EXPECT_TRUE(request.add_header("Content-Length", std::to_string(body.size())).has_value());
      request.body = platform::http::Body::bytes(platform::Bytes::from_string(std::move(body)));
    }
    auto response = run(backend_->read_client()->http_client()->send(std::move(request)));
    EXPECT_TRUE(response.has_value()) << (response ? "" : response.error().message);
    // 0 is no HTTP status, so a request that got no response cannot be mistaken for any status a
    // test expects.
    return response ? response->status() : 0;
  }
};

TEST_F(YorvBackendPresignTest, TheSignedMethodIsTheOnlyOneTheServiceAccepts) {
  // The method is given in lower case, yet the URL must be good for a real PUT.
  auto signed_url = run(backend_->pre_signed_url("put", std::string(kBucket), "upload.bin", 600, {},
                                                 {}, "", std::nullopt, false));
  ASSERT_TRUE(signed_url.has_value()) << signed_url.error().to_string();
  // The log is not cleared first, so this counts on it being empty when the test starts.
  EXPECT_TRUE(logged_requests().empty());

  // The method is part of what is signed, so the same URL is refused for a GET. The PUT that
  // follows shows that the URL itself was in order.
  EXPECT_EQ(send_signed(*signed_url, "GET"), 403);
  EXPECT_EQ(send_signed(*signed_url, "PUT", "signed-body"), 200);
  EXPECT_EQ(emulator_->get_object(kBucket, "upload.bin"), "signed-body");

  // Any other word signs a GET.
  auto get_url = run(backend_->pre_signed_url("fetch", std::string(kBucket), "upload.bin", 600, {},
                                              {}, "", std::nullopt, false));
  ASSERT_TRUE(get_url.has_value());
  // Succeeds only because the PUT above has stored upload.bin.
  EXPECT_EQ(send_signed(*get_url, "GET"), 200);
}

TEST_F(YorvBackendPresignTest, PassesTheSigningArgumentsOn) {
  // Expiry not above 0 means an hour.
  auto signed_url = run(backend_->pre_signed_url("GET", std::string(kBucket), "k", 0, {}, {}, "",
                                                 std::nullopt, false));
  ASSERT_TRUE(signed_url.has_value());
  // The 0 given above becomes 3600, so the expiry is counted in seconds.
  EXPECT_NE(signed_url->first.find("X-Yorv-Expires=3600"), std::string::npos) << signed_url->first;

  // Extra query parameters travel in the URL; signed headers come back.
  auto with_extras = run(backend_->pre_signed_url(
      "GET", std::string(kBucket), "k", 60, {{"x-yorv-meta-a", "1"}, {"X-Custom", "2"}},
      {{"response-content-type", "text/plain"}}, "", std::nullopt, false));
  ASSERT_TRUE(with_extras.has_value());
  // The slash of the value has to be percent-encoded in the query, hence %2F.
  EXPECT_NE(with_extras->first.find("response-content-type=text%2Fplain"), std::string::npos)
      << with_extras->first;
  // With the last argument false, the x-yorv- header is signed and returned, to be sent with the
  // request.
  EXPECT_EQ(with_extras->second.count("x-yorv-meta-a"), 1u);
  // %3B is the encoded semicolon between header names. The name comes straight after host, so
  // X-Custom does not stand between them.
  EXPECT_NE(with_extras->first.find("X-Yorv-SignedHeaders=host%3Bx-yorv-meta-a"), std::string::npos)
      << with_extras->first;

  // The last argument is now true, which brings X-Custom into the signature as well, listed in
  // lower case.
  auto all_signed = run(backend_->pre_signed_url("GET", std::string(kBucket), "k", 60,
                                                 {{"X-Custom", "2"}}, {}, "", std::nullopt, true));
  ASSERT_TRUE(all_signed.has_value());
  EXPECT_NE(all_signed->first.find("X-Yorv-SignedHeaders=host%3Bx-custom"), std::string::npos)
      << all_signed->first;

  // A custom domain given here overrides the client's setting: the bucket
  // no longer leads the host.
  auto custom = run(backend_->pre_signed_url("GET", std::string(kBucket), "k", 60, {}, {},
                                             "cdn.example.com", true, false));
  ASSERT_TRUE(custom.has_value()) << custom.error().to_string();
  // The key follows the host directly, so the bucket is in neither the host nor the path.
  EXPECT_TRUE(custom->first.starts_with("https://cdn.example.com/k?")) << custom->first;
  EXPECT_TRUE(logged_requests().empty());
}

// Runs an SDK client's background tasks on the test runtime and holds each
// one, once its body has ended, until the gate is set: a shutdown then
// waits in its join.
class GatedRuntime final : public yorv_sdk::AsyncRuntime {
 public:
  // Every task is wrapped before it reaches the real runtime, so joining the returned handle waits
  // for the gate as well as for the task.
  platform::JoinHandle<void> spawn(asio::awaitable<void> task) override {
    auto body = held(std::move(task), gate);
    return backend_test_runtime()->spawn(std::move(body));
  }
  asio::awaitable<void> sleep(std::chrono::nanoseconds duration) override {
    co_await platform::sleep(duration);
  }
  std::shared_ptr<platform::Runtime> platform_runtime() override { return backend_test_runtime(); }

  // Public so that a test can count the tasks waiting at it and release them.
  std::shared_ptr<platform::OnceLatch> gate = std::make_shared<platform::OnceLatch>();

 private:
  // Static and given its own share of the gate, so the coroutine never touches this object and the
  // latch lives as long as any task waits on it.
  static asio::awaitable<void> held(asio::awaitable<void> task,
                                    std::shared_ptr<platform::OnceLatch> gate) {
    // The body runs to its end first; only then does the task wait, so the SDK's own work is not
    // held up by the gate.
    co_await std::move(task);
    co_await gate->wait();
  }
};

class YorvBackendCredentialsTest : public YorvBackendTest {
 protected:
  // Returns an empty string if loading fails, which matches none of the keys compared with it.
  static std::string access_key_of(const yorv_sdk::YorvClientImpl& client) {
    auto credentials = run(client.load_credentials());
    EXPECT_TRUE(credentials.has_value());
    return credentials ? credentials->access_key() : std::string();
  }

  // Its background task runs on `runtime`, by default the test runtime.
  std::shared_ptr<yorv_sdk::YorvClientImpl> make_provider_client(
      std::shared_ptr<yorv_sdk::AsyncRuntime> runtime = nullptr) const {
    // A null runtime stands for the default, the shared test runtime without a gate.
    if (!runtime)
      runtime = std::make_shared<yorv_sdk::PlatformAsyncRuntime>(backend_test_runtime());
    yorv_sdk::YorvClientBuilder builder;
    // The keys come from a provider object instead of being set on the client. The tests below
    // rely on such a client refusing to have its credentials replaced.
    builder.region(std::string(kRegion))
        .endpoint(emulator_->endpoint())
        .credentials_provider(std::make_shared<yorv_sdk::CommonCredentialsProvider>(
            yorv_sdk::CommonCredentials(std::string(kAccessKey), std::string(kSecretKey), "")))
        .runtime(std::move(runtime));
    // The shutdown test waits for exactly one task at the gate, so a change to what this client
    // runs in the background also changes what that test has to expect.
    builder.config().dns_cache_async_refresh = false;
    auto client = std::move(builder).build();
    EXPECT_TRUE(client.has_value());
    // A failed build has already been reported above; the caller then gets null.
    return client ? *client : nullptr;
  }
};

TEST_F(YorvBackendCredentialsTest, NewKeysSignTheRequestsOfBothClients) {
  // The refresh succeeds before the emulator has been told of the new keys, so it does not depend
  // on the service accepting them.
  ASSERT_TRUE(run(backend_->refresh_credential("AKNEW", "SKNEW", "token-2")).has_value());
  const std::string auth = R"({"credentials": [{"access_key": "AKNEW", "secret_key": "SKNEW",
                                                "security_token": "token-2"}]})";
  ASSERT_EQ(emulator_->admin("PUT", "auth", auth).status, 200);
  // Drops what was logged earlier, so that all requests looked at below were sent after the
  // refresh.
  clear_log();
  ASSERT_TRUE(run(backend_->create_bucket("renewed", "")).has_value());  // write client
  ASSERT_TRUE(run(backend_->head_bucket("renewed")).has_value());        // read client
  for (const LoggedRequest& request : logged_requests()) {
    EXPECT_EQ(request.access_key, "AKNEW") << request.operation;
    EXPECT_EQ(request.header("x-yorv-security-token"), "token-2") << request.operation;
  }
}

TEST_F(YorvBackendCredentialsTest, AbsentTokenInstallsAnEmptyOne) {
  OstrelYorvOptions given = options();
  given.security_token = "old-token";
  auto backend = make_backend(std::move(given));
  ASSERT_NE(backend, nullptr);
  // No token given means "no token", not "keep the old one": "old-token" must not be sent along
  // with the new keys.
  ASSERT_TRUE(run(backend->refresh_credential("AK2", "SK2", std::nullopt)).has_value());
  for (const auto& client : {backend->read_client(), backend->write_client()}) {
    auto credentials = run(client->load_credentials());
    ASSERT_TRUE(credentials.has_value());
    EXPECT_EQ(credentials->access_key(), "AK2");
    EXPECT_EQ(credentials->security_token(), "");
  }
  run(backend->shutdown());
}

// Together with the next test this fixes the order of a refresh: the write client first, then the
// read client only if that worked.
TEST_F(YorvBackendCredentialsTest, AWriteClientThatRefusesChangesNeitherClient) {
  auto read = make_sdk_client(std::string(kAccessKey), std::string(kSecretKey));
  OstrelYorvClient backend(read, make_provider_client());
  auto refreshed = run(backend.refresh_credential("AKNEW", "SKNEW", std::nullopt));
  ASSERT_FALSE(refreshed.has_value());
  expect_client_error(refreshed.error(), "refresh credentials failed");
  // The read client could have taken the new keys, so its old key shows that it was never asked.
  EXPECT_EQ(access_key_of(*read), kAccessKey);
  run(backend.shutdown());
}

// A refresh is not undone halfway. When the read client refuses, the write client already has the
// new keys and keeps them, so after an error the two may sign with different ones.
TEST_F(YorvBackendCredentialsTest, AReadClientThatRefusesLeavesTheWriteClientRenewed) {
  auto write = make_sdk_client(std::string(kAccessKey), std::string(kSecretKey));
  OstrelYorvClient backend(make_provider_client(), write);
  auto refreshed = run(backend.refresh_credential("AKNEW", "SKNEW", std::nullopt));
  ASSERT_FALSE(refreshed.has_value());
  // The same message as when the write client refuses, so the error does not tell a caller which
  // of the two it was.
  expect_client_error(refreshed.error(), "refresh credentials failed");
  EXPECT_EQ(access_key_of(*write), "AKNEW");
  run(backend.shutdown());
}

TEST_F(YorvBackendCredentialsTest, ShutdownCutShortInTheReadClientStillClosesTheWriteClient) {
  auto gated = std::make_shared<GatedRuntime>();
  auto write = make_sdk_client(std::string(kAccessKey), std::string(kSecretKey));
  // Only the read client has the gated runtime, so the shutdown gets stuck there while the write
  // client could close without waiting.
  OstrelYorvClient backend(make_provider_client(gated), write);

  // Spawned instead of run to its end, because it cannot finish while the gate is shut and the
  // test needs a handle to abort it.
  auto shutting = backend_test_runtime()->spawn(backend.shutdown());
  // One waiter means that the read client's background task has ended its body and is held at the
  // gate, so the shutdown has got that far. Aborting earlier could hit it before it had begun.
  ASSERT_TRUE(eventually([&] { return gated->gate->waiter_count() == 1; }));
  // The join on the next line waits until the aborted coroutine is really gone; without it the
  // check of the write client could come too soon.
  shutting.abort();
  (void)shutting.join_blocking();
  EXPECT_TRUE(write->is_closed());

  // Lets the held task end before the second shutdown, which might otherwise wait for it again.
  gated->gate->set();
  run(backend.shutdown());
}

TEST_F(YorvBackendCredentialsTest, ShutdownClosesBothClientsAndMayBeRepeated) {
  run(backend_->shutdown());
  EXPECT_TRUE(backend_->read_client()->is_closed());
  EXPECT_TRUE(backend_->write_client()->is_closed());
  // The second call finds both clients closed already and must still come to an end.
  run(backend_->shutdown());
}

}  // namespace
}  // namespace yorvnativeclient_core::uni_client_yorv::testing
