// Listing objects: the joining of pages (against scripted pages), and the
// listing operation against the emulator in its single and joined modes.
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <limits>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/emulator_admin.h"
#include "object/test_support.h"
#include "platform/codec/crc.h"
#include "yorv_sdk/object/list_ops.h"

namespace yorv_sdk {
namespace {

using namespace object_ops_testing;
using std::chrono::milliseconds;

// --- Joining, against pages scripted in order ---------------------------------

ListObjectsType2Output page_of(int objects, bool truncated, std::string next_token,
                               std::int64_t key_count = -1, int prefixes = 0) {
  // The serial counts on over the whole process, so each page built gets its own name and request
  // id. That lets a test tell which page the fields of a joined listing came from.
  static int serial = 0;
  ListObjectsType2Output page;
  page.is_truncated = truncated;
  page.next_continuation_token = std::move(next_token);
  // A negative key_count asks for the honest count: 200 objects and 5 prefixes give 205. A page
  // that is to report a negative count therefore has to have the field set after this function
  // returns.
  page.key_count = key_count >= 0 ? key_count : objects + prefixes;
  page.name = "page" + std::to_string(serial);
  page.request_info.request_id = "rid" + std::to_string(serial++);
  // Keys start again at "k0" in every page, so the seam between two joined pages shows in the
  // keys.
  for (int i = 0; i < objects; ++i) page.contents.emplace_back().key = "k" + std::to_string(i);
  for (int i = 0; i < prefixes; ++i) page.common_prefixes.emplace_back().prefix = "p/";
  return page;
}

// Holds copies of the values, since the input a fetcher is handed is a reference that may change
// before the next request.
struct SentPage {
  std::string continuation_token;
  std::int64_t max_keys;
};

// Answers each request with the next scripted result, recording what it asked.
class ScriptedPages {
 public:
  // The script moves from a vector into a deque because the results are taken from the front, one
  // per request.
  explicit ScriptedPages(std::vector<Result<ListObjectsType2Output>> script)
      : script_(script.begin(), script.end()) {}

  // The lambda captures this object by pointer, so the ScriptedPages must outlive the fetcher and
  // must not be moved while it is in use. The lambda is also a coroutine that reads its capture
  // through the closure, so the closure itself has to live until the coroutine has finished.
  internal::ListPageFetcher fetcher() {
    return
        [this](
            const ListObjectsType2Input& input) -> asio::awaitable<Result<ListObjectsType2Output>> {
          // Recorded before the script is looked at, so a request too many is counted even when it
          // is answered with an error.
          sent_.push_back({input.continuation_token, input.max_keys});
          // An exhausted script answers with an error instead of another page, so a loop that asks
          // too often shows up as a failed join.
          if (script_.empty()) co_return client_error("no more scripted pages");
          // The result is moved out first, because pop_front destroys the element it was in.
          Result<ListObjectsType2Output> next = std::move(script_.front());
          script_.pop_front();
          co_return next;
        };
  }
  const std::vector<SentPage>& sent() const { return sent_; }

 private:
  std::deque<Result<ListObjectsType2Output>> script_;
  std::vector<SentPage> sent_;
};

// The fetcher is a named local so that its closure outlives the coroutines made from it. The
// result is handed back by value once the join is done, so nothing refers to the fetcher
// afterwards.
Result<ListObjectsType2Output> join(const ListObjectsType2Input& input, ScriptedPages& pages) {
  const internal::ListPageFetcher fetch = pages.fetcher();
  return run(internal::join_listing_pages(input, fetch));
}

ListObjectsType2Input input_with(std::int64_t max_keys, std::string token = {}) {
  ListObjectsType2Input input;
  input.bucket = "flat";
  input.max_keys = max_keys;
  input.continuation_token = std::move(token);
  return input;
}

// With no cap given (-1) the budget starts at 1000. The first page counts 300 and leaves 700; the
// second counts 200 objects and 5 prefixes and leaves 495.
TEST(ListingJoin, ShortTruncatedPagesAreJoinedInOrder) {
  ListObjectsType2Output first = page_of(300, true, "t1");
  // Both values are copied now, as the page is moved into the script two lines below.
  const std::string first_name = first.name;
  const std::string first_request_id = first.request_info.request_id;
  ScriptedPages pages({std::move(first), page_of(200, true, "t2", -1, 5), page_of(10, false, "")});
  Result<ListObjectsType2Output> joined = join(input_with(-1, "t0"), pages);
  ASSERT_TRUE(joined.has_value());
  // The budget shrinks by the service's count of every page.
  ASSERT_EQ(pages.sent().size(), 3u);
  // The caller's own token opens the listing; after that each request carries the token of the
  // page before it.
  EXPECT_EQ(pages.sent()[0].continuation_token, "t0");
  EXPECT_EQ(pages.sent()[0].max_keys, 1000);
  EXPECT_EQ(pages.sent()[1].continuation_token, "t1");
  EXPECT_EQ(pages.sent()[1].max_keys, 700);
  EXPECT_EQ(pages.sent()[2].continuation_token, "t2");
  // Prefixes use up the budget as objects do: 700 - 205 = 495.
  EXPECT_EQ(pages.sent()[2].max_keys, 495);

  // The joined count is the sum of the pages' counts, 300 + 205 + 10, while the contents hold the
  // 510 objects without the prefixes.
  EXPECT_EQ(joined->key_count, 515);
  ASSERT_EQ(joined->contents.size(), 510u);
  EXPECT_EQ(joined->contents[299].key, "k299");
  // The second page's first key follows directly on the last key of the first page.
  EXPECT_EQ(joined->contents[300].key, "k0");
  // All five prefixes have the same text, so this also shows that equal prefixes are kept and not
  // merged.
  EXPECT_EQ(joined->common_prefixes.size(), 5u);
  // The truncation flag and the token are the last page's; taking them from the first page would
  // send the caller back to "t1".
  EXPECT_FALSE(joined->is_truncated);
  EXPECT_EQ(joined->next_continuation_token, "");
  // Everything else is the first page's.
  EXPECT_EQ(joined->name, first_name);
  EXPECT_EQ(joined->request_info.request_id, first_request_id);
}

// Each case ends the loop for another reason, and in each the flag and token of the last page
// reach the caller. The cap is used up by the larger of the service's count and the entries
// received: 3 objects and 2 prefixes reported as 1 still fill a cap of 5, though the joined
// key_count stays 1.
TEST(ListingJoin, StopsWhereGoingOnWouldNotEnd) {
  struct Case {
    const char* name;
    std::int64_t max_keys;
    std::vector<ListObjectsType2Output> pages;
    // The number of requests expected, which is the length of the case's own pages without the
    // extra one added below.
    std::size_t requests;
    std::int64_t key_count;
    bool truncated;
    std::string next_token;
  };
  // In the last case the tokens run t1, t2, t1. The second t1 differs from the token just used, so
  // comparing neighbouring tokens would not end the loop; a token has to be checked against all
  // those already followed.
  const Case cases[] = {
      {"untruncated first page", 0, {page_of(3, false, "")}, 1, 3, false, ""},
      {"cap reached by the entries", 5, {page_of(5, true, "t1")}, 1, 5, true, "t1"},
      {"cap reached by the count", 5, {page_of(2, true, "t1", 5)}, 1, 5, true, "t1"},
      {"entries and prefixes fill the cap", 5, {page_of(3, true, "t1", 1, 2)}, 1, 1, true, "t1"},
      {"truncated page without a token", 10, {page_of(0, true, "", 0)}, 1, 0, true, ""},
      {"truncated page repeating its token",
       10,
       {page_of(2, true, "t1"), page_of(0, true, "t1", 0)},
       2,
       2,
       true,
       "t1"},
      {"empty truncated pages whose tokens come round",
       10,
       {page_of(0, true, "t1", 0), page_of(0, true, "t2", 0), page_of(0, true, "t1", 0)},
       3,
       0,
       true,
       "t1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases are const, so their pages are copied into the script and not moved.
    std::vector<Result<ListObjectsType2Output>> script(c.pages.begin(), c.pages.end());
    // A further page would be an error: the loop must not ask for it.
    script.push_back(page_of(1, true, "more"));
    ScriptedPages pages(std::move(script));
    Result<ListObjectsType2Output> joined = join(input_with(c.max_keys), pages);
    ASSERT_TRUE(joined.has_value());
    // The extra page would be answered with success, so it is this count that proves the loop
    // stopped in time.
    EXPECT_EQ(pages.sent().size(), c.requests);
    EXPECT_EQ(joined->key_count, c.key_count);
    EXPECT_EQ(joined->is_truncated, c.truncated);
    EXPECT_EQ(joined->next_continuation_token, c.next_token);
  }
}

// A service count that falls short of the entries a page brought, or is
// out of all reason, neither widens the next request past the cap nor
// wraps the joined count round.
TEST(ListingJoin, CountsThatLieDoNotWidenTheBudget) {
  // Adding this value to itself does not fit in 64 bits, which is signed overflow in a plain
  // addition. The joined count is expected to stay at the lowest value instead.
  constexpr std::int64_t kLowest = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* name;
    std::vector<std::int64_t> counts;  // of pages of 2 objects, truncated
    std::vector<std::int64_t> asked;   // "max-keys" of each request
    std::int64_t key_count;
  };
  // Each page brings 2 objects, so the requests ask for 10, 8 and 6 whatever the page claims.
  // Subtracting a count of -5 would have raised the second request to 15. The joined key_count
  // still sums the claims: -5 - 5 + 0 = -10.
  const Case cases[] = {
      {"a count below the entries", {0, 0}, {10, 8, 6}, 0},
      {"a negative count", {-5, -5}, {10, 8, 6}, -10},
      {"the lowest count twice", {kLowest, kLowest}, {10, 8, 6}, kLowest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Result<ListObjectsType2Output>> script;
    for (std::size_t i = 0; i < c.counts.size(); ++i) {
      // The tokens must differ from page to page, or the join would stop at a repeated one before
      // reaching the later counts.
      ListObjectsType2Output page = page_of(2, true, "t" + std::to_string(i + 1));
      // Set after the page is built, because page_of takes a negative count as a wish for the real
      // one.
      page.key_count = c.counts[i];
      script.push_back(std::move(page));
    }
    // The closing page is empty and counts 0, so it ends the listing without changing the sum or
    // the entries.
    script.push_back(page_of(0, false, "", 0));
    ScriptedPages pages(std::move(script));
    Result<ListObjectsType2Output> joined = join(input_with(10), pages);
    ASSERT_TRUE(joined.has_value());
    // Asserted, so that the loop below does not index past the recorded requests.
    ASSERT_EQ(pages.sent().size(), c.asked.size());
    for (std::size_t i = 0; i < c.asked.size(); ++i) {
      EXPECT_EQ(pages.sent()[i].max_keys, c.asked[i]) << "request " << i;
    }
    EXPECT_EQ(joined->key_count, c.key_count);
    EXPECT_EQ(joined->contents.size(), 4u);
  }
}

// The four objects of the first two pages are lost with the error: the result is either a whole
// joined listing or the error, with no partial listing beside it.
TEST(ListingJoin, AnErrorDropsThePagesJoinedBefore) {
  ScriptedPages pages({page_of(2, true, "t1"), page_of(2, true, "t2"),
                       std::unexpected(YorvError::client_error("denied"))});
  Result<ListObjectsType2Output> joined = join(input_with(100), pages);
  ASSERT_FALSE(joined.has_value());
  EXPECT_EQ(joined.error().message(), "denied");
  // The third request is the one that fails, and none follows it.
  EXPECT_EQ(pages.sent().size(), 3u);
}

// Two pages make the join move on to a new token and a smaller budget, and a max_keys of 0 makes
// it put in the default cap. Each of these has to happen on a copy of the input.
TEST(ListingJoin, TheCallersInputIsNotChanged) {
  ScriptedPages pages({page_of(2, true, "t1"), page_of(1, false, "")});
  ListObjectsType2Input input = input_with(0, "start");
  input.prefix = "p/";
  const ListObjectsType2Input before = input;
  ASSERT_TRUE(join(input, pages).has_value());
  EXPECT_EQ(input.continuation_token, before.continuation_token);
  EXPECT_EQ(input.max_keys, before.max_keys);
  EXPECT_EQ(input.prefix, before.prefix);
}

// --- The operation against the emulator ---------------------------------------

constexpr int kManyObjects = 1100;

// The number is padded to four digits so that the keys sort in numeric order: "many/k0999" comes
// before "many/k1000". The tests rely on this when they take the position of an entry as its
// number. Numbers above 9999 would break the order.
std::string many_key(int i) {
  char key[32];
  std::snprintf(key, sizeof key, "many/k%04d", i);
  return key;
}

// The emulator is static and shared by the tests of the suite, so objects put by one test are
// still there for the next. The tests keep apart by prefix: "docs/" for objects put on the way,
// "many/" for the seeded ones, whose number must stay exact.
class ListOpsTest : public ObjectOpsTest {
 protected:
  // Enough keys under "many/" for a page of the service's largest size and
  // some more.
  static void SetUpTestSuite() {
    std::vector<std::string> args = {
        "--ak", std::string(kAccessKey), "--sk", std::string(kSecretKey), "--bucket", "flat"};
    // Each object takes two arguments, the flag and a text such as "flat/many/k0000=0" that starts
    // with the bucket.
    for (int i = 0; i < kManyObjects; ++i) {
      args.push_back("--seed-object");
      args.push_back("flat/" + many_key(i) + "=0");
    }
    emulator_ = new yorv_test::EmulatorProcess(std::move(args));
  }

  Result<ListObjectsType2Output> list(const YorvClientImpl& client,
                                      const ListObjectsType2Input& input) {
    return run(list_objects_type2(client, input));
  }

  // Gives the first value under the name, and nullopt when the parameter was not sent, which keeps
  // a missing parameter apart from an empty one.
  static std::optional<std::string> query_value(const LoggedRequest& request,
                                                std::string_view name) {
    for (const auto& [n, v] : request.query) {
      if (n == name) return v;
    }
    return std::nullopt;
  }
};

TEST_F(ListOpsTest, SingleRequestReturnsThePageAsParsed) {
  auto client = make_client();
  ASSERT_TRUE(admin_testing::put_object_with_headers(
      *emulator_, "flat", "docs/a.txt", "hello",
      {{"x-yorv-meta-colour", "dark%20blue"}, {"x-yorv-meta-size", "L"}}));
  ASSERT_TRUE(admin_testing::put_object_with_headers(*emulator_, "flat", "docs/b.txt", "hi"));
  ASSERT_TRUE(admin_testing::put_object_with_headers(*emulator_, "flat", "docs/sub/c.txt", ""));
  // Drops the three puts from the log, so that the single request counted below is the listing.
  ASSERT_TRUE(clear_log());
  // Has to exist before the listing runs, as the log lines are read from it at the end.
  platform::log::LogCapture capture;

  ListObjectsType2Input input;
  input.bucket = "flat";
  input.prefix = "docs/";
  // The delimiter folds "docs/sub/c.txt" into the prefix "docs/sub/", which leaves two objects and
  // one prefix and so a key_count of 3.
  input.delimiter = "/";
  input.single_request = true;
  input.fetch_meta = true;
  Result<ListObjectsType2Output> page = list(*client, input);
  ASSERT_TRUE(page.has_value()) << page.error().to_string();
  EXPECT_EQ(page->name, "flat");
  EXPECT_EQ(page->prefix, "docs/");
  EXPECT_FALSE(page->is_truncated);
  EXPECT_EQ(page->key_count, 3);
  ASSERT_EQ(page->common_prefixes.size(), 1u);
  EXPECT_EQ(page->common_prefixes[0].prefix, "docs/sub/");
  ASSERT_EQ(page->contents.size(), 2u);
  const ListedObject& a = page->contents[0];
  EXPECT_EQ(a.key, "docs/a.txt");
  EXPECT_EQ(a.size, 5);
  EXPECT_EQ(a.hash_crc64ecma(), platform::crc64(0, "hello"));
  EXPECT_FALSE(a.owner.id.empty());
  EXPECT_TRUE(a.last_modified.has_value());
  EXPECT_EQ(a.storage_class, StorageClassType::Standard);
  // The value was put as "dark%20blue": metadata comes back decoded and without its header prefix.
  EXPECT_EQ(a.meta, (HeaderMap{{"colour", "dark blue"}, {"size", "L"}}));
  EXPECT_TRUE(page->contents[1].meta.empty());
  EXPECT_EQ(page->request_info.status_code, 200);

  auto requests = logged_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].operation, "ListObjectsType2");
  // There is no "max-keys" because the input left it at its default, and single_request leaves no
  // trace in the query since it only steers the client.
  EXPECT_EQ(requests[0].sorted_query(), (Pairs{{"delimiter", "/"},
                                               {"fetch-meta", "true"},
                                               {"fetch-owner", "true"},
                                               {"list-type", "2"},
                                               {"prefix", "docs/"}}));
  EXPECT_FALSE(requests[0].header("Content-Type").has_value());
  auto lines = loop_lines(capture);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].message.starts_with("do ListObjectsType2 for bucket flat succeed"))
      << lines[0].message;
}

// Many more than two keys match, so the page is cut off. In the single mode the flag and token go
// to the caller and are not followed.
TEST_F(ListOpsTest, SingleRequestKeepsATruncatedPage) {
  auto client = make_client();
  ListObjectsType2Input input;
  input.bucket = "flat";
  input.prefix = "many/";
  input.max_keys = 2;
  input.single_request = true;
  Result<ListObjectsType2Output> page = list(*client, input);
  ASSERT_TRUE(page.has_value()) << page.error().to_string();
  EXPECT_TRUE(page->is_truncated);
  EXPECT_FALSE(page->next_continuation_token.empty());
  ASSERT_EQ(page->contents.size(), 2u);

  // The caller goes on from the token.
  input.continuation_token = page->next_continuation_token;
  Result<ListObjectsType2Output> next = list(*client, input);
  ASSERT_TRUE(next.has_value()) << next.error().to_string();
  ASSERT_EQ(next->contents.size(), 2u);
  // The first page held numbers 0 and 1, so going on from its token starts at number 2 with no gap
  // and no repeat.
  EXPECT_EQ(next->contents[0].key, many_key(2));
  // One request for each of the two calls shows that neither followed a token by itself.
  EXPECT_EQ(logged_requests().size(), 2u);
}

// A cap of 1050 gets 1000 entries from the first page and asks for the remaining 50. A cap of 5000
// asks for 4000 more, receives the last 100 and ends untruncated with all 1100.
TEST_F(ListOpsTest, JoinedModeFollowsTokensUpToTheCap) {
  struct Case {
    std::int64_t max_keys;
    // The "max-keys" expected on each request in turn; its length is also the expected number of
    // requests.
    std::vector<std::optional<std::string>> sent_max_keys;
    std::size_t entries;
    bool truncated;
  };
  const Case cases[] = {
      // A full first page of the default cap ends the listing, truncated.
      {-1, {"1000"}, 1000, true},
      {0, {"1000"}, 1000, true},
      // The service gives at most 1000 a page: the rest of a larger cap is
      // asked for with the first page's token.
      {1050, {"1050", "50"}, 1050, true},
      {5000, {"5000", "4000"}, kManyObjects, false},
  };
  auto client = make_client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_keys);
    ASSERT_TRUE(clear_log());
    ListObjectsType2Input input;
    input.bucket = "flat";
    input.prefix = "many/";
    input.max_keys = c.max_keys;
    Result<ListObjectsType2Output> joined = list(*client, input);
    ASSERT_TRUE(joined.has_value()) << joined.error().to_string();
    EXPECT_EQ(joined->contents.size(), c.entries);
    EXPECT_EQ(joined->key_count, static_cast<std::int64_t>(c.entries));
    EXPECT_EQ(joined->is_truncated, c.truncated);
    // A token is present exactly when the listing was cut off.
    EXPECT_EQ(joined->next_continuation_token.empty(), !c.truncated);
    for (std::size_t i = 0; i < joined->contents.size(); ++i) {
      // Stops at the first wrong entry, since one missing key shifts all later ones and would give
      // hundreds of failures.
      if (joined->contents[i].key != many_key(static_cast<int>(i))) {
        ADD_FAILURE() << "entry " << i << " is " << joined->contents[i].key;
        break;
      }
    }
    auto requests = logged_requests();
    ASSERT_EQ(requests.size(), c.sent_max_keys.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
      EXPECT_EQ(query_value(requests[i], "max-keys"), c.sent_max_keys[i]);
      // The first request starts without a token, and each later one must carry one.
      EXPECT_EQ(query_value(requests[i], "continuation-token").has_value(), i > 0);
    }
    EXPECT_EQ(input.max_keys, c.max_keys);
  }
}

// A 403 on the second page is final: two requests and an error, though the first page had arrived.
// A 503 is tried again for that page alone, which makes three requests and a full listing.
TEST_F(ListOpsTest, JoinedModeFailsOrRecoversWithItsPages) {
  struct Case {
    int status;
    std::optional<int> failure;  // status of the operation's error, none when it succeeds
    std::size_t requests;
  };
  for (const Case& c : {Case{403, 403, 2}, Case{503, std::nullopt, 3}}) {
    SCOPED_TRACE(c.status);
    auto client = make_client();
    ASSERT_TRUE(clear_log());
    // The second page fails once.
    ASSERT_TRUE(emulator_->inject(R"({"operation": "ListObjectsType2", "skip": 1, "status": )" +
                                  std::to_string(c.status) + "}"));
    ListObjectsType2Input input;
    input.bucket = "flat";
    input.prefix = "many/";
    // More than one page holds, so that there is a second request for the fault to hit.
    input.max_keys = 1050;
    Result<ListObjectsType2Output> joined = list(*client, input);
    if (c.failure) {
      ASSERT_FALSE(joined.has_value());
      ASSERT_TRUE(joined.error().is_server_error());
      EXPECT_EQ(joined.error().server()->status_code, *c.failure);
    } else {
      ASSERT_TRUE(joined.has_value()) << joined.error().to_string();
      EXPECT_EQ(joined->contents.size(), 1050u);
      // Together with the size this shows that the retried page joined on at the right place, with
      // no entry lost or doubled.
      EXPECT_EQ(joined->contents.back().key, many_key(1049));
    }
    EXPECT_EQ(logged_requests().size(), c.requests);
    // Faults live in the shared emulator and would otherwise reach the next case.
    ASSERT_TRUE(emulator_->clear_faults());
  }
}

// A bad bucket name is refused before anything is sent. A lasting 500 gives four requests with
// three waits between them, while a missing bucket and an unreadable body are not retried.
TEST_F(ListOpsTest, RefusalsAndFailuresOfOneRequest) {
  struct Case {
    const char* name;
    std::string bucket;
    const char* fault;  // JSON, or null
    // The start of the expected message; when empty, the message is not checked.
    std::string message;
    std::size_t requests;
    std::size_t waits;
  };
  const Case cases[] = {
      {"invalid bucket name", "No_Such", nullptr, "invalid bucket name", 0, 0},
      {"missing bucket", "absent", nullptr, "", 1, 0},
      {"server failure retried", "flat", R"({"operation": "ListObjectsType2", "status": 500,
                                            "times": null})",
       "", 4, 3},
      {"body that is not JSON", "flat",
       R"({"operation": "ListObjectsType2", "body_corrupt_at": 0})", "parse json error", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = make_client();
    ASSERT_TRUE(clear_log());
    if (c.fault != nullptr) {
      ASSERT_TRUE(emulator_->inject(c.fault));
    }
    // The runtime's list of sleeps grows over the cases, so each case counts from where it began.
    const std::size_t waits_before = runtime_->sleeps().size();
    platform::log::LogCapture capture;
    ListObjectsType2Input input;
    input.bucket = c.bucket;
    input.single_request = true;
    Result<ListObjectsType2Output> page = list(*client, input);
    ASSERT_FALSE(page.has_value());
    if (!c.message.empty()) {
      EXPECT_TRUE(page.error().message().starts_with(c.message)) << page.error().to_string();
    }
    EXPECT_EQ(logged_requests().size(), c.requests);
    // One log line is written per request sent, so the refused name leaves none.
    EXPECT_EQ(loop_lines(capture).size(), c.requests);
    EXPECT_EQ(runtime_->sleeps().size() - waits_before, c.waits);
    ASSERT_TRUE(emulator_->clear_faults());
  }
}

}  // namespace
}  // namespace yorv_sdk
