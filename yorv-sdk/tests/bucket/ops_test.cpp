// Bucket operations and the bucket-type cache against the emulator.
#include "yorv_sdk/bucket/ops.h"
#include "yorv_sdk/request/cancelled.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "multipart/emulator_support.h"
#include "platform/log/test_capture.h"
#include "yorv_sdk/request/shared_services.h"

namespace yorv_sdk {
namespace {

using std::chrono::milliseconds;
using testing::LoggedRequest;
using testing::run;

// Wraps the bucket operations so that a test gets each outcome back as a Result, errors included.
// Whether an answer came from the cache or from the service is read off the emulator's request
// log.
class BucketOpsTest : public testing::EmulatorOpsTest {
 protected:
  Result<CreateBucketOutput> create(const YorvClientImpl& client, CreateBucketInput input) {
    return run(create_bucket(client, input));
  }
  // An empty `now` takes the ordinary lookup; a callable goes to the variant with a clock, which
  // lets a test reach the expiry time without waiting for it. The name is passed on exactly as
  // given, so blanks in it reach the name check.
  Result<GetBucketTypeOutput> bucket_type(const YorvClientImpl& client, std::string bucket,
                                          std::function<platform::SystemTime()> now = {}) {
    GetBucketTypeInput input;
    input.bucket = std::move(bucket);
    if (!now) return run(get_bucket_type(client, input));
    return run(get_bucket_type_with_clock(client, input, std::move(now)));
  }
  // Counts requests that arrived, not calls made: a call answered from the cache adds nothing, and
  // one that is retried adds one for each attempt. head_bucket() and get_bucket_type() both send
  // HeadBucket and so share this count.
  int head_requests(std::string_view bucket) const {
    int count = 0;
    for (const LoggedRequest& request : logged_requests("HeadBucket")) {
      if (request.bucket == bucket) ++count;
    }
    return count;
  }
};

TEST_F(BucketOpsTest, CreateHeadListDelete) {
  auto client = make_client();
  ASSERT_TRUE(client);
  CreateBucketInput input(" hier-bkt ");
  input.bucket_type = BucketType::Hns;
  input.storage_class = StorageClassType::Ia;
  input.az_redundancy = AzRedundancyType::MultiAz;
  input.project_name = "proj-a";
  input.acl = ACLType::BucketOwnerEntrusted;
  auto created = create(*client, input);
  ASSERT_TRUE(created.has_value()) << created.error().to_string();
  EXPECT_EQ(created->request_info.status_code, 200);
  EXPECT_EQ(created->location, "/hier-bkt");
  auto sent = logged_requests("CreateBucket");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bucket, "hier-bkt");
  EXPECT_EQ(sent[0].header("x-yorv-acl"), "bucket-owner-entrusted");
  // Created with the name alone. The listing below shows it as Fns with no project, which makes it
  // the counterpart of hier-bkt for the filters.
  ASSERT_TRUE(create(*client, CreateBucketInput("flat-bkt")).has_value());

  auto head = run(head_bucket(*client, HeadBucketInput("hier-bkt")));
  ASSERT_TRUE(head.has_value()) << head.error().to_string();
  EXPECT_EQ(head->region, "test-region-1");
  EXPECT_EQ(head->project_name, "proj-a");
  EXPECT_EQ(head->bucket_type, BucketType::Hns);
  EXPECT_EQ(head->storage_class, StorageClassType::Ia);
  EXPECT_EQ(head->az_redundancy, AzRedundancyType::MultiAz);
  EXPECT_FALSE(head->request_info.request_id.empty());

  // An empty project or an absent type leaves that filter off.
  struct Filter {
    std::string project;
    std::optional<BucketType> type;
    std::vector<std::string> names;
  };
  // src-bkt is not created here; the fixture brings it. Names are expected in alphabetical order,
  // although hier-bkt was created before flat-bkt. The last row shows that both filters must
  // match: hier-bkt is in proj-a but is Hns, so proj-a with Fns finds nothing.
  const Filter filters[] = {
      {"", std::nullopt, {"flat-bkt", "hier-bkt", "src-bkt"}},
      {"", BucketType::Hns, {"hier-bkt"}},
      {"proj-a", std::nullopt, {"hier-bkt"}},
      {"proj-a", BucketType::Fns, {}},
  };
  for (const Filter& filter : filters) {
    ListBucketsInput list;
    list.project_name = filter.project;
    list.bucket_type = filter.type;
    auto listed = run(list_buckets(*client, list));
    ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
    std::vector<std::string> names;
    for (const ListedBucket& bucket : listed->buckets) names.push_back(bucket.name);
    EXPECT_EQ(names, filter.names) << filter.project;
    EXPECT_FALSE(listed->owner.id.empty());
  }
  auto all = run(list_buckets(*client, ListBucketsInput()));
  ASSERT_TRUE(all.has_value());
  // The indexes rest on the order checked by the first filter: 0 is flat-bkt, 1 is hier-bkt, 2 is
  // src-bkt.
  EXPECT_EQ(all->buckets[1].bucket_type, BucketType::Hns);
  EXPECT_EQ(all->buckets[0].bucket_type, BucketType::Fns);

  auto deleted = run(delete_bucket(*client, DeleteBucketInput("hier-bkt")));
  ASSERT_TRUE(deleted.has_value()) << deleted.error().to_string();
  EXPECT_EQ(deleted->request_info.status_code, 204);

  // A missing bucket: HEAD has no error body, and a 404 is not retried.
  auto gone = run(head_bucket(*client, HeadBucketInput("hier-bkt")));
  ASSERT_FALSE(gone.has_value());
  ASSERT_TRUE(gone.error().is_server_error());
  EXPECT_EQ(gone.error().server()->status_code, 404);
  EXPECT_EQ(gone.error().message(), "unexpected status code: 404");
  // One request from the successful head_bucket() above and one from the call that got the 404; a
  // retry would have made it three or more.
  EXPECT_EQ(head_requests("hier-bkt"), 2);
  EXPECT_TRUE(runtime_->sleeps().empty());
}

TEST_F(BucketOpsTest, RefusalsOfNamesAndOfTheService) {
  auto client = make_client();
  ASSERT_TRUE(client);
  // Checked before anything is sent, and logged nowhere.
  platform::log::LogCapture capture;
  // Two characters, one short of the minimum. The capture starts after the client is made, so the
  // check for no records covers this call alone.
  auto refused = run(head_bucket(*client, HeadBucketInput("ab")));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "invalid bucket name, the length must be [3, 63]");
  EXPECT_TRUE(logged_requests().empty());
  EXPECT_TRUE(capture.records().empty());

  // A bucket that still holds objects stays.
  auto busy = run(delete_bucket(*client, DeleteBucketInput("src-bkt")));
  ASSERT_FALSE(busy.has_value());
  ASSERT_TRUE(busy.error().is_server_error());
  EXPECT_EQ(busy.error().server()->status_code, 409);
  EXPECT_EQ(busy.error().server()->code, "BucketNotEmpty");
  // The name is taken, since the refused delete left the bucket in place, so creating it conflicts
  // as well.
  auto again = create(*client, CreateBucketInput("src-bkt"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().server()->status_code, 409);
}

TEST_F(BucketOpsTest, NamesAreSentTrimmedAndLoggedAsGiven) {
  auto client = make_client();
  ASSERT_TRUE(client);
  platform::log::LogCapture capture;
  auto created = create(*client, CreateBucketInput(" new-bkt "));
  ASSERT_TRUE(created.has_value()) << created.error().to_string();
  auto sent = logged_requests("CreateBucket");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bucket, "new-bkt");
  // Only the name: none of the optional headers.
  for (const char* name : {"x-yorv-acl", "x-yorv-storage-class", "x-yorv-az-redundancy",
                           "x-yorv-project-name", "x-yorv-tagging", "x-yorv-bucket-type"}) {
    // An option left unset must send no header at all; a header with an empty value would fail
    // here too.
    EXPECT_FALSE(sent[0].has_header(name)) << name;
  }
  bool logged = false;
  for (const auto& record : capture.records()) {
    if (record.target != get_common_log_target()) continue;
    // The two blanks on each side of the name are the point: one belongs to the message, the other
    // to the name as the caller wrote it, " new-bkt ". A trimmed name would leave single blanks
    // and not match. One matching record is enough, and the rest of the message is left open.
    logged = logged || record.message.starts_with("do CreateBucket for bucket  new-bkt  succeed");
  }
  EXPECT_TRUE(logged);
}

TEST_F(BucketOpsTest, RetriesFollowIdempotence) {
  auto client = make_client();
  ASSERT_TRUE(client);
  ASSERT_TRUE(create(*client, CreateBucketInput("retry-bkt")).has_value());
  // `attempts` is the total number of requests, the first included: 4 means one request and three
  // retries, 1 means no retry.
  struct Case {
    std::string operation;
    int status;
    int attempts;
  };
  // 408 and 500 end the non-idempotent ones at once (they may have been
  // carried out); 503 is retried for all.
  const Case cases[] = {
      {"HeadBucket", 408, 4},   {"ListBuckets", 408, 4},  {"CreateBucket", 408, 1},
      {"DeleteBucket", 408, 1}, {"DeleteBucket", 503, 4}, {"CreateBucket", 500, 1},
      {"HeadBucket", 500, 4},
  };
  for (const Case& c : cases) {
    // Resetting also empties the request log, so each case counts from zero. Without it the
    // DeleteBucket case with 503 would find five requests, its own four and the one of the 408
    // case before it.
    ASSERT_TRUE(emulator_->reset());
    ASSERT_TRUE(emulator_->put_object("retry-bkt", "keep", "x"));
    // With `times` null the fault does not wear out: all four attempts of a retried operation get
    // the same status, and the caller sees it in the end.
    ASSERT_TRUE(emulator_->inject(R"({"operation": ")" + c.operation + R"(", "status": )" +
                                  std::to_string(c.status) + R"(, "times": null})"));
    // The recorded sleeps belong to the test runtime and keep adding up across the cases, so each
    // case looks only at the growth since this point.
    auto before = runtime_->sleeps().size();
    std::optional<YorvError> error;
    if (c.operation == "HeadBucket") {
      error = run(head_bucket(*client, HeadBucketInput("retry-bkt"))).error();
    } else if (c.operation == "ListBuckets") {
      error = run(list_buckets(*client, ListBucketsInput())).error();
    } else if (c.operation == "CreateBucket") {
      error = create(*client, CreateBucketInput("other-bkt")).error();
    } else {
      error = run(delete_bucket(*client, DeleteBucketInput("retry-bkt"))).error();
    }
    ASSERT_TRUE(error->is_server_error()) << c.operation;
    EXPECT_EQ(error->server()->status_code, c.status) << c.operation;
    EXPECT_EQ(static_cast<int>(logged_requests(c.operation).size()), c.attempts)
        << c.operation << " " << c.status;
    // A wait lies between two attempts, never after the last: four attempts give three sleeps, a
    // single attempt gives none.
    EXPECT_EQ(static_cast<int>(runtime_->sleeps().size() - before), c.attempts - 1)
        << c.operation << " " << c.status;
  }
  // Retry-After sets the least wait.
  ASSERT_TRUE(emulator_->reset());
  ASSERT_TRUE(emulator_->inject(R"({"operation": "HeadBucket", "status": 503, "retry_after": 2})"));
  auto before = runtime_->sleeps().size();
  // The fault above names no `times` and is used up by the first attempt, so the second succeeds
  // after exactly one wait.
  ASSERT_TRUE(run(head_bucket(*client, HeadBucketInput("src-bkt"))).has_value());
  ASSERT_EQ(runtime_->sleeps().size(), before + 1);
  EXPECT_EQ(runtime_->sleeps().back(), milliseconds(2000));
}

TEST_F(BucketOpsTest, BucketTypeIsCachedPerClient) {
  auto client = make_client();
  ASSERT_TRUE(client);
  CreateBucketInput input("typed-bkt");
  input.bucket_type = BucketType::Hns;
  input.storage_class = StorageClassType::Archive;
  ASSERT_TRUE(create(*client, input).has_value());

  // The lookup reads the real clock at some unknown moment between `before` and `after`. An entry
  // lives 600 to 840 seconds, so the lower bound is taken from `before` and the upper one from
  // `after`.
  const platform::SystemTime before = platform::now_utc();
  auto first = bucket_type(*client, "typed-bkt");
  const platform::SystemTime after = platform::now_utc();
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_EQ(first->bucket_type, BucketType::Hns);
  EXPECT_EQ(first->storage_class, StorageClassType::Archive);
  EXPECT_EQ(first->region, "test-region-1");
  EXPECT_GE(first->expire_at, before + std::chrono::seconds(600));
  EXPECT_LE(first->expire_at, after + std::chrono::seconds(840));

  auto second = bucket_type(*client, "typed-bkt");
  ASSERT_TRUE(second.has_value());
  // The whole output is compared, not just the type: a hit hands back the stored answer as it was.
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(head_requests("typed-bkt"), 1);

  // Creating and deleting leaves the cache alone: the old answer holds.
  ASSERT_TRUE(run(delete_bucket(*client, DeleteBucketInput("typed-bkt"))).has_value());
  CreateBucketInput flat("typed-bkt");
  flat.bucket_type = BucketType::Fns;
  ASSERT_TRUE(create(*client, flat).has_value());
  // The service now holds an Fns bucket of this name, but the entry made above has at least 600
  // seconds to live and still says Hns.
  EXPECT_EQ(bucket_type(*client, "typed-bkt")->bucket_type, BucketType::Hns);
  // Another client has a cache of its own.
  auto other = make_client();
  EXPECT_EQ(bucket_type(*other, "typed-bkt")->bucket_type, BucketType::Fns);
  // One request for each client: the first client's only miss and the second client's own.
  EXPECT_EQ(head_requests("typed-bkt"), 2);
}

TEST_F(BucketOpsTest, BucketTypeEntryExpires) {
  auto client = make_client();
  ASSERT_TRUE(client);
  // Atomic because the clock below may be read on whichever thread runs the lookup. The lambda
  // refers to this variable, so a new value stored here is what the next lookup takes as the
  // current time.
  std::atomic<std::int64_t> now_ns{platform::now_utc().time_since_epoch().count()};
  auto clock = [&] { return platform::SystemTime(std::chrono::nanoseconds(now_ns.load())); };

  auto first = bucket_type(*client, "src-bkt", clock);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  // Served up to its expiry time, to the nanosecond.
  now_ns = first->expire_at.time_since_epoch().count();
  auto at_expiry = bucket_type(*client, "src-bkt", clock);
  ASSERT_TRUE(at_expiry.has_value());
  // The request id comes with the HeadBucket answer, so an equal id means the stored answer was
  // served, and a different one means a new request.
  EXPECT_EQ(at_expiry->request_info.request_id, first->request_info.request_id);
  EXPECT_EQ(head_requests("src-bkt"), 1);

  // One nanosecond past expire_at is enough to make the entry stale.
  now_ns += 1;
  auto renewed = bucket_type(*client, "src-bkt", clock);
  ASSERT_TRUE(renewed.has_value());
  EXPECT_NE(renewed->request_info.request_id, first->request_info.request_id);
  // The new expiry is reckoned from the clock passed in, not from the system time. That clock
  // stands still between the steps, so both bounds can use the same reading.
  EXPECT_GE(renewed->expire_at, clock() + std::chrono::seconds(600));
  EXPECT_LE(renewed->expire_at, clock() + std::chrono::seconds(840));
  EXPECT_EQ(head_requests("src-bkt"), 2);
}

TEST_F(BucketOpsTest, BucketTypeRefusalsAreNotCached) {
  // The name is checked untrimmed, whatever the custom-domain setting.
  auto custom = make_client([](ConfigHolder& config) { config.is_custom_domain = true; });
  ASSERT_TRUE(custom);
  // The first name would be valid once trimmed, as other operations do; here its leading blank
  // counts as an illegal character. The second fails on its capitals and underscore. Both are
  // within the length limits, so only the character check can refuse them.
  for (const char* name : {" src-bkt", "Src_Bkt"}) {
    auto refused = bucket_type(*custom, name);
    ASSERT_FALSE(refused.has_value()) << name;
    EXPECT_EQ(refused.error().message(), "invalid bucket name, the character set is illegal");
  }
  EXPECT_TRUE(logged_requests().empty());

  auto client = make_client();
  ASSERT_TRUE(client);
  for (int i = 0; i < 2; ++i) {
    auto missing = bucket_type(*client, "no-such-bkt");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "unexpected status code: 404");
  }
  // One request for each lookup. A remembered refusal would leave the count at 1, and a retried
  // 404 would push it above 2.
  EXPECT_EQ(head_requests("no-such-bkt"), 2);
}

TEST_F(BucketOpsTest, ConcurrentMissesOfOneBucketShareOneHead) {
  auto client = make_client();
  ASSERT_TRUE(client);
  // Slow enough that the lookups overlap; the count holds either way.
  ASSERT_TRUE(emulator_->inject(R"({"operation": "HeadBucket", "head_delay": 0.3})"));
  GetBucketTypeInput input;
  input.bucket = "src-bkt";
  std::vector<platform::JoinHandle<Result<GetBucketTypeOutput>>> lookups;
  // spawn() returns without waiting for the lookup, so all eight can be under way before the first
  // join below.
  for (int i = 0; i < 8; ++i) {
    lookups.push_back(testing::ops_runtime()->spawn(get_bucket_type(*client, input)));
  }
  std::optional<GetBucketTypeOutput> first;
  for (auto& lookup : lookups) {
    // Two layers: the outer result says whether the task itself ended properly, the inner one is
    // the answer of the lookup.
    auto result = lookup.join_blocking();
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->has_value()) << result->error().to_string();
    if (!first) first = **result;
    EXPECT_EQ(**result, *first);
  }
  // A lookup that overlaps the first waits for its answer, and one that starts later finds it in
  // the cache, so neither sends a request.
  EXPECT_EQ(head_requests("src-bkt"), 1);
}

// Covers what lookups running at the same time do to one another: those of different buckets must
// not wait for each other, while those of the same bucket take turns.
class BucketTypeLockTest : public BucketOpsTest {
 protected:
  // Waits until the emulator has seen `expected` HeadBucket requests for
  // the bucket (a deadlock guard, not a speed check).
  bool wait_for_heads(std::string_view bucket, int expected) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Stops at `expected` or more, so a test that needs the exact number has to check it
    // separately.
    while (head_requests(bucket) < expected) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
  }
};

TEST_F(BucketTypeLockTest, SlowLookupHoldsUpNoOtherBucket) {
  auto client = make_client();
  ASSERT_TRUE(client);
  ASSERT_TRUE(create(*client, CreateBucketInput("cached-bkt")).has_value());
  ASSERT_TRUE(create(*client, CreateBucketInput("fresh-bkt")).has_value());
  // Puts cached-bkt into the cache. fresh-bkt is created but not looked up, so its first lookup
  // below is a miss.
  ASSERT_TRUE(bucket_type(*client, "cached-bkt").has_value());
  // The HeadBucket of src-bkt is answered only after 60 s: it is in flight
  // for the whole test.
  ASSERT_TRUE(
      emulator_->inject(R"({"operation": "HeadBucket", "bucket": "src-bkt", "head_delay": 60})"));
  GetBucketTypeInput slow_input;
  slow_input.bucket = "src-bkt";
  auto slow = testing::ops_runtime()->spawn(get_bucket_type(*client, slow_input));
  // Without this wait the lookups below could run before the slow one had started, and would then
  // show nothing about being held up.
  ASSERT_TRUE(wait_for_heads("src-bkt", 1));

  // A hit and a miss of other buckets end while it is still in flight.
  auto hit = bucket_type(*client, "cached-bkt");
  ASSERT_TRUE(hit.has_value()) << hit.error().to_string();
  auto miss = bucket_type(*client, "fresh-bkt");
  ASSERT_TRUE(miss.has_value()) << miss.error().to_string();
  // Confirms that the slow lookup was in flight during both the hit and the miss.
  EXPECT_FALSE(slow.is_finished());

  // A second lookup of the slow bucket waits for the first rather than
  // sending its own; when the first is abandoned, it sends one itself.
  auto waiting = testing::ops_runtime()->spawn(get_bucket_type(*client, slow_input));
  EXPECT_EQ(head_requests("src-bkt"), 1);
  // Ends the first lookup long before its 60 s are over, which hands the turn to the waiting one.
  slow.abort();
  auto abandoned = slow.join_blocking();
  // The abandoned caller gets an error value, not an exception.
  ASSERT_TRUE(abandoned.has_value()) << abandoned.error().message;
  ASSERT_FALSE(abandoned->has_value());
  EXPECT_EQ(abandoned->error(), cancelled_error());
  auto served = waiting.join_blocking();
  ASSERT_TRUE(served.has_value());
  ASSERT_TRUE(served->has_value()) << served->error().to_string();
  // The abandoned request and the one the waiting lookup sent for itself.
  EXPECT_EQ(head_requests("src-bkt"), 2);
  // Its answer is cached for the next lookup.
  ASSERT_TRUE(bucket_type(*client, "src-bkt").has_value());
  EXPECT_EQ(head_requests("src-bkt"), 2);
}

}  // namespace
}  // namespace yorv_sdk
