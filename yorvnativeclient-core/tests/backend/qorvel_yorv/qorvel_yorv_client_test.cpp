// The in-house backend as a whole: its caches of SDK clients by bucket,
// how each client is configured and keyed, and the slots that need no
// request.
#include "yorvnativeclient_core/backend/qorvel_yorv/qorvel_yorv_client.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "support/uni_client_qorvel_yorv_test_support.h"

namespace yorvnativeclient_core::uni_client_qorvel_yorv::testing {
namespace {

class QorvelFrameTest : public QorvelBackendTest {};

const SSEType kSse{SSEType::ServiceManaged{}};

template <class T>
std::string error_text(const yorv_sdk::Result<T>& result) {
  return result ? std::string("success") : result.error().message();
}

TEST_F(QorvelFrameTest, RefusedSlotsSendNothing) {
  const QorvelYorvClient& b = *backend_;
  const std::vector<std::pair<std::string, std::string>> refused = {
      {error_text(run(b.create_bucket("bkt", "fns"))), "create_bucket not supported for qorvel_yorv client"},
      {error_text(run(b.delete_bucket("bkt"))), "delete_bucket not supported for qorvel_yorv client"},
      {error_text(run(b.head_bucket("bkt"))), "head_bucket not supported for qorvel_yorv client"},
      {error_text(run(b.get_bucket_quota("bkt"))), "get_bucket_quota not supported for qorvel_yorv client"},
      {error_text(run(b.list_buckets(std::nullopt, std::nullopt))), "list_buckets not supported for qorvel_yorv client"},
      {error_text(run(b.list_namespaces("i", 1, "", "", ""))), "list_namespaces not supported for qorvel_yorv client"},
      {error_text(run(b.rename_folder("bkt", "a/", "b/", false, false))), "rename_folder not supported for qorvel_yorv client"},
      {error_text(run(b.put_object_tags("bkt", "k", {}))), "put_object_tags not supported for qorvel_yorv client"},
      {error_text(run(b.get_object_tags("bkt", "k"))), "get_object_tags not supported for qorvel_yorv client"},
      {error_text(run(b.delete_object_tags("bkt", "k"))), "delete_object_tags not supported for qorvel_yorv client"},
      {error_text(run(b.pre_signed_url("GET", "bkt", "k", 60, {}, {}, "", std::nullopt, false))),
       "pre_signed_url not supported for qorvel_yorv client"},
      {error_text(run(b.delete_object("", "k", std::nullopt, std::nullopt, true))),
       "delete_object::recursive is not supported for qorvel_yorv client"},
      {error_text(run(b.rename_object("bkt", "a", "b", true, false))),
       "rename_object::recursive_mkdir is not supported for qorvel_yorv client"},
      {error_text(run(b.get_object("bkt", "k", std::nullopt, std::nullopt, std::nullopt, std::nullopt, kSse))),
       "get_object::sse is not supported for qorvel_yorv client"},
      {error_text(run(b.get_uploaded_part("bkt", "k", "u", 1, std::nullopt, std::nullopt, kSse))),
       "get_uploaded_part::sse is not supported for qorvel_yorv client"},
      {error_text(run(b.head_object("bkt", "k", std::nullopt, kSse))),
       "head_object::sse is not supported for qorvel_yorv client"},
  };
  for (const auto& [got, expected] : refused) EXPECT_EQ(got, expected);
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(backend_->reads().cached() + backend_->writes().cached(), 0u) << "no client was built";
}

TEST_F(QorvelFrameTest, SlotsWithoutRequests) {
  auto type = run(backend_->get_bucket_type("no-such-bucket"));
  ASSERT_TRUE(type);
  EXPECT_EQ(type->first, yorv_sdk::BucketType::Fns);
  EXPECT_EQ(type->second, ResponseInfo{});
  EXPECT_EQ(backend_->cloud_type(), 2);
  EXPECT_EQ(backend_->folder_key(), "x-yorv-directory");
  EXPECT_TRUE(run(backend_->refresh_credential("a", "b", std::nullopt))) << "no client yet: still success";
  run(backend_->shutdown());
  EXPECT_TRUE(stored("k", "x"));
  EXPECT_TRUE(run(backend_->refresh_credential(std::string(yorv_test::InhouseEmulator::kAccessKey),
                                               std::string(yorv_test::InhouseEmulator::kSecretKey),
                                               std::nullopt)));
  EXPECT_TRUE(run(backend_->head_object("bkt", "k", std::nullopt, std::nullopt))) << "works after shutdown";
  EXPECT_TRUE(requests().size() == 1);
}

TEST_F(QorvelFrameTest, OneClientPerBucketAndSet) {
  ASSERT_TRUE(stored("k", "x"));
  ASSERT_TRUE(run(backend_->head_object("bkt", "k", std::nullopt, std::nullopt)));
  ASSERT_TRUE(run(backend_->head_object("bkt", "k", std::nullopt, std::nullopt)));
  EXPECT_EQ(backend_->reads().cached(), 1u);
  EXPECT_EQ(backend_->writes().cached(), 0u);
  ASSERT_TRUE(run(backend_->delete_object("bkt", "k", std::nullopt, std::nullopt, false)));
  EXPECT_EQ(backend_->writes().cached(), 1u);
  // Many first requests at once: every one gets the one client kept.
  auto fresh = make_backend(options());
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (run(fresh->get_file_status("bkt", "k")).error().server()) ++ok;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(ok.load(), 8) << "each got the service's 404";
  EXPECT_EQ(fresh->reads().cached(), 1u);

  auto empty = run(backend_->head_object("", "k", std::nullopt, std::nullopt));
  EXPECT_EQ(error_text(empty), "bucket is empty");
}

TEST_F(QorvelFrameTest, EndpointForms) {
  ASSERT_TRUE(stored("k", "x"));
  struct Case {
    std::optional<std::string> endpoint;
    std::string outcome;  // "success" or the error
  };
  const std::vector<Case> cases = {
      {"http://" + emulator_->face_address(), "success"},
      {emulator_->face_address(), "success"},
      {"https://" + emulator_->face_address(), "Request failed"},  // the face speaks plain HTTP
      {std::nullopt, "endpoint is None"},
  };
  for (const Case& c : cases) {
    QorvelYorvOptions given = options();
    given.service_domain_type = yorv_client::ServiceDomainType::Endpoint{"north-1", c.endpoint};
    given.max_retry_count = 0;
    auto backend = make_backend(std::move(given));
    const std::string got = error_text(run(backend->head_object("bkt", "k", std::nullopt, std::nullopt)));
    EXPECT_TRUE(got.starts_with(c.outcome)) << got;
    if (!c.endpoint) {
      EXPECT_EQ(error_text(run(backend->head_object("bkt", "k", std::nullopt, std::nullopt))),
                "endpoint is None")
          << "nothing cached: the next operation tries again";
    }
  }
}

TEST_F(QorvelFrameTest, KeysOfTheClients) {
  ASSERT_TRUE(stored("k", "x"));
  // Without a secret key the bucket and the access key sign.
  QorvelYorvOptions bucket_keyed = options();
  bucket_keyed.sk.clear();
  EXPECT_TRUE(run(make_backend(bucket_keyed)->head_object("bkt", "k", std::nullopt, std::nullopt)));
  EXPECT_EQ(requests().back().access_key, "bkt");

  // Keys refreshed before a bucket's first use sign its client too.
  QorvelYorvOptions wrong = options();
  wrong.ak = "WRONG";
  wrong.sk = "WRONG";
  auto backend = make_backend(wrong);
  auto refused = run(backend->head_object("bkt", "k", std::nullopt, std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().server()->status_code, 403);
  ASSERT_TRUE(run(backend->refresh_credential(std::string(yorv_test::InhouseEmulator::kAccessKey),
                                              std::string(yorv_test::InhouseEmulator::kSecretKey),
                                              std::nullopt)));
  EXPECT_TRUE(run(backend->head_object("bkt", "k", std::nullopt, std::nullopt))) << "a cached client";
  EXPECT_TRUE(run(backend->delete_object("bkt", "k", std::nullopt, std::nullopt, false)))
      << "the writes set's first client, built after the refresh";
}

TEST_F(QorvelFrameTest, DiscoveredThroughTheNamingService) {
  ASSERT_TRUE(stored("k", "x"));
  ASSERT_TRUE(emulator_->register_service("svc.bkt", emulator_->faces()));
  ASSERT_TRUE(emulator_->set_naming("bkt", "svc.bkt"));
  QorvelYorvOptions given = options();
  given.service_domain_type =
      yorv_client::ServiceDomainType::Quib{"configured", std::string("dc1"), std::nullopt,
                                           std::nullopt, std::nullopt, true};
  given.discovery.discovery = std::make_shared<qorvel_sd::CachedClient>(
      *qorvel_sd::make_agent_context(emulator_->agent_address(), std::chrono::seconds(5),
                                     backend_test_runtime(), nullptr));
  auto backend = make_backend(std::move(given));
  auto head = run(backend->head_object("bkt", "k", std::nullopt, std::nullopt));
  EXPECT_TRUE(head) << head.error().to_string();
  EXPECT_EQ(emulator_->naming_request_count(), 1);
}

}  // namespace
}  // namespace yorvnativeclient_core::uni_client_qorvel_yorv::testing
