// Touch and mkdir over the in-memory backend: what each puts, in which
// order, and when it looks up or asks the bucket type.
#include <gtest/gtest.h>

#include "support/listing_test_support.h"

namespace yorvnativeclient_core::testing {
namespace {

// Checks the exact order of requests behind touch and mkdir, since the order decides which folder
// markers exist when a step fails. SetUp creates an empty flat bucket and an empty hierarchical
// one. Tests run the client and compare trace(), or the recorded puts, with what is expected.
// Mkdir works through a path from the top level down, and its two flags decide whether each level
// is looked up and whether parents are put.
class TouchMkdirTest : public ListingTest {
 protected:
  void SetUp() override {
    backend_->add_bucket("flat");
    backend_->add_bucket("tree", true);
  }

  // "operation key" of every call since the last clear.
  std::vector<std::string> trace() const {
    std::vector<std::string> out;
    for (const BackendCall& call : backend_->calls()) {
      // The space is added even when the key is empty, which is why the bucket-type question
      // appears in the expected lists as "get_bucket_type " with a space at the end.
      out.push_back(call.operation + " " + call.key);
    }
    return out;
  }
};

TEST_F(TouchMkdirTest, TouchPutsOneEmptyObjectAndReplacesWhatWasThere) {
  // An object of size 10 is already there, so the size of 0 read afterwards shows that touch
  // replaced it.
  backend_->put("flat", "k", 10);
  auto etag = client_->touch("flat", "k", std::string("text/plain"), std::nullopt);
  ASSERT_TRUE(etag.has_value()) << etag.error().to_string();
  EXPECT_EQ(*etag, backend_->object("flat", "k").etag);
  EXPECT_EQ(backend_->object("flat", "k").size, 0);
  auto plain = client_->touch("flat", "dir/", std::nullopt, std::nullopt);
  ASSERT_TRUE(plain.has_value());
  const auto puts = backend_->calls_of("put_object");
  ASSERT_EQ(puts.size(), 2u);
  // No body at all, a length of 0, and the content type only when given.
  EXPECT_EQ(puts[0].extra, "text/plain|0|none");
  EXPECT_EQ(puts[1].extra, "|0|none");
  EXPECT_EQ(backend_->calls().size(), 2u);  // no lookup
  // The put is recorded like any other, with its byte count of 0.
  EXPECT_EQ(sink_->names().front(), "counter uniclient.req.succeed");
}

TEST_F(TouchMkdirTest, TouchGivesThePutsErrorUnchanged) {
  backend_->fail("put_object", scripted_server_error(507, "InsufficientStorage"));
  auto failed = client_->touch("flat", "k", std::nullopt, std::nullopt);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().server()->status_code, 507);
}

// One mkdir call and the full trace it must leave. The rows run in order on the same backend, so
// markers put by earlier rows are still there for later ones. A row with check_exists therefore
// needs a path that no earlier row has created, as x/y/z is.
struct MkdirCase {
  const char* label;
  std::string bucket;
  std::string folder;
  // With this set, a flat bucket gets a marker per level and a hierarchical one only the last. The
  // bucket type is asked only when there is a parent to put, so a single level such as "a" goes
  // straight to its put.
  bool create_parents;
  // Looks up each level from the top, even when the parents are not to be put: x/y/z takes three
  // lookups and then one put.
  bool check_exists;
  std::vector<std::string> trace;
};

TEST_F(TouchMkdirTest, MkdirPutsTheLevelsItIsAskedFor) {
  const std::vector<MkdirCase> cases = {
      {"no flags", "flat", "a/b", false, false, {"put_object a/b/"}},
      {"no second slash", "flat", "a/b/", false, false, {"put_object a/b/"}},
      {"parents, flat", "flat", "a/b/c", true, false,
       {"get_bucket_type ", "put_object a/", "put_object a/b/", "put_object a/b/c/"}},
      {"parents, hierarchical", "tree", "a/b/c", true, false,
       {"get_bucket_type ", "put_object a/b/c/"}},
      {"parents of one level", "flat", "a", true, false, {"put_object a/"}},
      {"check only", "flat", "x/y/z", false, true,
       {"get_file_status x/", "get_file_status x/y/", "get_file_status x/y/z/",
        "put_object x/y/z/"}},
      {"empty segments are levels", "flat", "e//f", true, false,
       {"get_bucket_type ", "put_object e/", "put_object e//", "put_object e//f/"}},
      {"a leading slash", "flat", "/g", true, false,
       {"get_bucket_type ", "put_object /", "put_object /g/"}},
      {"the slash alone", "flat", "/", true, false, {"put_object /"}},
  };
  for (const MkdirCase& c : cases) {
    SCOPED_TRACE(c.label);
    backend_->clear_calls();
    auto etag = client_->mkdir(c.bucket, c.folder, std::nullopt, std::nullopt, c.create_parents,
                               c.check_exists);
    ASSERT_TRUE(etag.has_value()) << etag.error().to_string();
    EXPECT_EQ(trace(), c.trace);
    // The etag of the whole folder's marker, the last one put.
    const auto puts = backend_->calls_of("put_object");
    EXPECT_EQ(*etag, backend_->object(c.bucket, puts.back().key).etag);
  }
}

TEST_F(TouchMkdirTest, CheckExistsStopsAtTheFirstLevelThatExists) {
  // No marker a/ is stored, but a/x below it makes a/ a folder, and that already counts as
  // existing.
  backend_->put("flat", "a/x");
  backend_->clear_calls();
  auto failed = client_->mkdir("flat", "a/b/c", std::nullopt, std::nullopt, true, true);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "check_exists error: a/ is exists");
  ASSERT_NE(failed.error().source(), nullptr);
  EXPECT_EQ(failed.error().source()->kind, yorv_sdk::GenericErrorKind::DefaultError);
  EXPECT_EQ(failed.error().source()->text, "-1");
  // The first lookup ends the call, before the bucket type is asked or anything is put.
  EXPECT_EQ(trace(), (std::vector<std::string>{"get_file_status a/"}));

  // Levels are looked up and put in turn: z/ is put before z/b/ is asked.
  backend_->clear_calls();
  ASSERT_TRUE(client_->mkdir("flat", "z/b", std::nullopt, std::nullopt, true, true).has_value());
  // The bucket type is asked once, after the first lookup has found nothing and just before the
  // first parent is put. The last level needs no second question.
  EXPECT_EQ(trace(), (std::vector<std::string>{"get_file_status z/", "get_bucket_type ",
                                               "put_object z/", "get_file_status z/b/",
                                               "put_object z/b/"}));
}

TEST_F(TouchMkdirTest, MkdirRefusesAnEmptyFolderAndStopsAtTheFirstFailure) {
  // Both flags are set, yet the empty name is refused before any lookup or put.
  auto empty = client_->mkdir("flat", "", std::nullopt, std::nullopt, true, true);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "folder is empty");
  EXPECT_TRUE(backend_->calls().empty());

  backend_->fail("put_object", scripted_server_error(403, "AccessDenied"));
  auto denied = client_->mkdir("flat", "a/b/c", std::nullopt, std::nullopt, true, false);
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().server()->status_code, 403);
  // Three puts were due on this flat bucket. The one for a/ failed, so a/b/ and a/b/c/ were never
  // tried.
  EXPECT_EQ(backend_->calls_of("put_object").size(), 1u);
}

}  // namespace
}  // namespace yorvnativeclient_core::testing
