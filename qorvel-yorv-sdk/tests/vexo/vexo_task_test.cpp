/*
 * Tests how a task picks the service entry for a bucket, from the decoded answer up to the request
 * that fetched it. The records tests feed the decoder, the allocator and the gateway templates by
 * hand, with draws passed in as numbers. The fixture tests run a whole task against one emulator
 * shared by the suite and reset before each test, with a manual clock deciding when an answer is
 * old. Naming state has to be set before the call that triggers the request, since a task asks
 * nothing when created.
 */
#include "qorvel_yorv_sdk/vexo/vexo_task.h"

#include <gtest/gtest.h>

#include <map>

#include "support/sdk_test_support.h"

namespace qorvel_yorv_sdk {
namespace {

using namespace std::chrono_literals;
using testing::emulator_agent;
using testing::ManualClock;
using testing::run;

TEST(VexoRecordsTest, DecodingTheAnswer) {
  // Two layers come back: the outer one says whether the text could be decoded, the inner one
  // whether it held any information. The member "extra", which QuibEntry has no place for, does
  // not cause a refusal.
  auto info = decode_quib_info(R"({"quib_info": {"quib": [{"quib": "svc.a", "weight": 2.5, "idc": "dc1",
      "cluster": "c", "extra": [1]}], "endpoint_weight": 1, "update_time": 5}})");
  ASSERT_TRUE(info);
  ASSERT_TRUE(*info);
  EXPECT_EQ((*info)->quib, (std::vector<QuibEntry>{{"svc.a", 2.5f, "dc1", "c"}}));
  EXPECT_EQ((*info)->update_time, 5);
  EXPECT_FALSE(*decode_quib_info(R"({"quib_info": null})"));
  EXPECT_FALSE(*decode_quib_info("{}"));
  // In order: a fractional integer, text after the document, a repeated member and a null list.
  // Null is accepted only one level up, for quib_info as a whole, where it means no information.
  for (std::string_view bad : {R"({"quib_info": {"update_time": 1.5}})", R"({} x)",
                               R"({"quib_info": {}, "quib_info": {}})", R"({"quib_info": {"quib": null}})"}) {
    auto refused = decode_quib_info(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_TRUE(refused.error().message().starts_with("decode QUIBInfo failed: ")) << bad;
  }
}

TEST(VexoRecordsTest, StickyPickAndBlankFields) {
  const QuibEntry defaults{"svc", 100.0f, "dc1", "default"};
  QuibAllocator allocator;
  EXPECT_EQ(allocator.allocate(defaults, 0.9f), defaults) << "no answer: the defaults";
  ASSERT_TRUE(allocator.store({{{"a", 3, "", ""}, {"b", 1, "dc2", "c2"}}, 0, 5}));
  // Weights 3 and 1: a draw below 3/4 picks the first, the rest the second.
  EXPECT_EQ(allocator.allocate(defaults, 0.8f).quib, "b");
  // A fresh draw of 0.1 would land below 3/4 and give "a", so getting "b" shows that the earlier
  // pick is kept and the draw ignored.
  EXPECT_EQ(allocator.allocate(defaults, 0.1f).quib, "b") << "sticky until a newer answer";
  EXPECT_FALSE(allocator.store({{{"c", 1, "", ""}}, 0, 5})) << "not newer";
  EXPECT_FALSE(allocator.store({{{"c", 1, "", ""}}, 0, 4}));
  // Time 6 is newer than 5, so the answer is stored and the kept pick dropped: 0.1 now draws "a",
  // whose blank idc and cluster come from the defaults.
  ASSERT_TRUE(allocator.store({{{"a", 3, "", ""}, {"b", 1, "", ""}}, 0, 6}));
  EXPECT_EQ(allocator.allocate(defaults, 0.1f), (QuibEntry{"a", 3, "dc1", "default"}));

  // A blank name discards the whole entry, its weight 7 included. With a name present, fields are
  // mended one by one: the weight -2 becomes 100.
  EXPECT_EQ(fill_blank_info({"", 7, "x", "y"}, defaults), defaults);
  EXPECT_EQ(fill_blank_info({"svc.a", -2, "", ""}, defaults), (QuibEntry{"svc.a", 100, "dc1", "default"}));

  // Two weights counted as 1 split the draw at 1/2, so 0.49 still falls to the first entry.
  QuibAllocator zeros;
  zeros.store({{{"a", 0, "", ""}, {"b", 0, "", ""}}, 0, 1});
  EXPECT_EQ(zeros.allocate(defaults, 0.49f).quib, "a") << "weight 0 counts 1";
}

TEST(VexoRecordsTest, GatewayTemplates) {
  // The region is recognised in any letter case and inside a longer name; an unknown one gets the
  // host without a region. The {idc} and {bucket} placeholders stay in the result for a later step
  // to fill.
  EXPECT_EQ(choose_yorv_endpoint("NORTH-1A-x"), "http://vexo-gw.north-1.yorv.internal/quib/{idc}/{bucket}");
  EXPECT_EQ(choose_yorv_endpoint("east-1"), "http://vexo-gw.east-1.yorv.internal/quib/{idc}/{bucket}");
  EXPECT_EQ(choose_yorv_endpoint("elsewhere"), "http://vexo-gw.yorv.internal/quib/{idc}/{bucket}");
}

class VexoTaskTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { emulator_ = new yorv_test::InhouseEmulator(1); }
  static void TearDownTestSuite() {
    delete emulator_;
    emulator_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(emulator_->ok()) << emulator_->error();
    ASSERT_TRUE(emulator_->reset());
    clock_ = std::make_shared<ManualClock>();
  }
  // Each call builds its own discovery client, so two tasks share no cached agent answer, though
  // they do share the test's clock. The service name, idc and cluster set here are what allocate
  // falls back to.
  std::shared_ptr<VexoTask> task(std::string bucket, std::optional<std::string> endpoint = std::nullopt) {
    VexoOptions options;
    options.bucket = std::move(bucket);
    options.service_name = "configured";
    options.idc = "dc1";
    options.cluster = "default";
    options.remote_quib = "caller";
    // The gateway is the naming stand-in under another path: it answers
    // 404 there, which is what an unknown gateway does.
    options.endpoint = endpoint ? *endpoint
                                : "http://127.0.0.1:" + std::to_string(emulator_->naming_port()) +
                                      "/gateway/{idc}/{bucket}";
    options.discovery = std::make_shared<qorvel_sd::CachedClient>(emulator_agent(*emulator_, clock_));
    options.clock = clock_;
    options.runtime = testing::test_runtime();
    return *VexoTask::create(std::move(options));
  }

  static yorv_test::InhouseEmulator* emulator_;
  std::shared_ptr<ManualClock> clock_;
};

yorv_test::InhouseEmulator* VexoTaskTest::emulator_ = nullptr;

TEST_F(VexoTaskTest, FirstUseAsksTheNamingService) {
  ASSERT_TRUE(emulator_->set_naming("bkt", "svc.a", 5, "", "c1"));
  auto vexo = task("bkt");
  EXPECT_EQ(emulator_->naming_request_count(), 0) << "creation sends nothing";
  EXPECT_EQ(run(vexo->allocate()), (QuibEntry{"svc.a", 100, "dc1", "c1"}));
  EXPECT_EQ(emulator_->naming_request_count(), 1);
  EXPECT_EQ(run(vexo->allocate()).quib, "svc.a");
  EXPECT_EQ(emulator_->naming_request_count(), 1) << "the next refresh is 30 s away";
  // The new answer carries time 6 because the allocator refuses one that is not newer than the
  // stored 5.
  ASSERT_TRUE(emulator_->set_naming("bkt", "svc.b", 6));
  clock_->advance(30s);
  EXPECT_EQ(run(vexo->allocate()).quib, "svc.a") << "30 s exactly is not older";
  clock_->advance(1ms);
  EXPECT_EQ(run(vexo->allocate()).quib, "svc.b");
  // Two requests in total: one at first use and one at 30.001 s, none at exactly 30 s.
  EXPECT_EQ(emulator_->naming_request_count(), 2);
}

TEST_F(VexoTaskTest, WithoutInformationTheDefaultsAreHandedOut) {
  auto vexo = task("nothing");
  // 404 from the naming service, then from the gateway.
  EXPECT_EQ(run(vexo->allocate()), (QuibEntry{"configured", 100, "dc1", "default"}));
  // Both requests count here because the gateway address uses the naming service's port.
  EXPECT_EQ(emulator_->naming_request_count(), 2);
}

TEST_F(VexoTaskTest, NamingFailures) {
  auto vexo = task("bkt");
  ASSERT_EQ(emulator_->process().admin("PUT", "inhouse/naming", R"({"status": 500})").status, 204);
  // False asks the naming service, true the gateway. Here the status reaches the caller as an
  // error, while allocate below falls back to the defaults.
  auto failed = run(vexo->get_quib_info(false));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "vexo request returned status 500 Internal Server Error");
  EXPECT_EQ(run(vexo->allocate()).quib, "configured") << "allocate never fails";

  // The naming service cannot be found (a task of its own: the first one
  // keeps the agent's answer in its cache).
  ASSERT_TRUE(emulator_->fail_service("yorv.access.vexo", 503, "busy"));
  auto unreachable = run(task("bkt")->lookup_vexo_endpoint());
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().message(), "Message: consul returned 503: busy");
  // A service registered with no endpoints is a successful lookup with an empty list, which has
  // its own error, unlike the agent's 503 above.
  ASSERT_TRUE(emulator_->register_service("yorv.access.vexo", {}));
  EXPECT_EQ(run(task("bkt")->lookup_vexo_endpoint()).error().message(),
            "vexo endpoints: the list of consul endpoints is empty");
}

TEST_F(VexoTaskTest, GatewayGetsTheCheckedBucketEncoded) {
  // The gateway path: bucket and idc percent-encoded.
  auto vexo = task("bkt", "http://127.0.0.1:" + std::to_string(emulator_->naming_port()) +
                              "/vexo/GetQUIBInfo?bucket={bucket}&idc={idc}");
  ASSERT_TRUE(emulator_->set_naming("bkt", "svc.gw", 3));
  // The template points at the naming service's own path, so the entry set for "bkt" comes back
  // only once the placeholders have been filled in.
  auto info = run(vexo->get_quib_info(true));
  ASSERT_TRUE(info);
  ASSERT_TRUE(*info);
  EXPECT_EQ((*info)->quib[0].quib, "svc.gw");
}

}  // namespace
}  // namespace qorvel_yorv_sdk
