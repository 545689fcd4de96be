// The stream over local object-list files: the line table, pages with the
// service's metadata or with prefetched streams, shares of the lines, the
// first failure ending the run, close, and an empty list of files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>

#include "support/listing_test_support.h"
#include "support/pipe_probe.h"
#include "support/temp_files.h"
#include "yorvnativeclient_core/listing/iterator_stream.h"
#include "yorvnativeclient_core/read/read_stream.h"

namespace yorvnativeclient_core::testing {
namespace {

using iterator_stream::IteratorPage;
using list_stream::DistributedInfo;
using list_stream::ListOptions;

struct UrlRow {
  std::string line;
  std::string bucket;  // empty: refused with `error`
  std::string key;
  std::string error;
};

TEST(YorvUrl, NamesBucketAndKeyOrRefusesTheLine) {
  const std::vector<UrlRow> rows = {
      {"yorv://b/dir/x.bin", "b", "dir/x.bin", ""},
      {"b/dir/x.bin", "b", "dir/x.bin", ""},
      {"  b/dir/x.bin\r", "b", "dir/x.bin", ""},
      {"\xe3\x80\x80" "b/k\xc2\xa0", "b", "k", ""},  // U+3000 and U+00A0 trimmed
      {"b", "b", "", ""},
      {"b/", "b", "", ""},
      {"b/a//c", "b", "a//c", ""},
      {"b/a b ", "b", "a b", ""},
      {"YORV://b/k", "YORV:", "/b/k", ""},
      {"yorv://b", "b", "", ""},
      {"", "", "", "url is empty"},
      {" \t\x0b ", "", "", "url is empty"},
      {"yorv://", "", "", "bucket is empty"},
      {"/k", "", "", "bucket is empty"},
      {"yorv:///k", "", "", "bucket is empty"},
  };
  for (const UrlRow& row : rows) {
    SCOPED_TRACE(row.line);
    auto named = iterator_stream::split_yorv_url(row.line);
    if (row.bucket.empty()) {
      ASSERT_FALSE(named.has_value());
      EXPECT_EQ(named.error().message(), row.error);
      EXPECT_EQ(named.error().source(), nullptr);
    } else {
      ASSERT_TRUE(named.has_value()) << named.error().to_string();
      EXPECT_EQ(named->first, row.bucket);
      EXPECT_EQ(named->second, row.key);
    }
  }
}

class IteratorTest : public ListingTest {
 protected:
  void SetUp() override {
    backend_->add_bucket("b");
    for (int i = 0; i < 10; ++i) backend_->put("b", numbered("k", i), i);
  }

  std::shared_ptr<iterator_stream::IteratorStream> over(std::vector<std::string> files,
                                                        std::int64_t max_keys,
                                                        ListOptions options = {}) {
    return client_->list_objects_from_local_files(std::move(files), max_keys, options);
  }

  // The keys of every page until the end, or the error that ended it.
  std::pair<std::vector<std::vector<std::string>>, std::optional<std::string>> pages_of(
      iterator_stream::IteratorStream& stream) {
    std::vector<std::vector<std::string>> pages;
    for (int guard = 0; guard < 1000; ++guard) {
      auto page = stream.next();
      if (!page) return {pages, page.error().message()};
      if (!*page) break;
      pages.push_back(keys_of((*page)->objects));
    }
    return {pages, std::nullopt};
  }

  std::string lines(int from, int to) const {
    std::string text;
    for (int i = from; i < to; ++i) text += "b/" + numbered("k", i) + "\n";
    return text;
  }

  TempFolder folder_;
};

using Pages = std::vector<std::vector<std::string>>;

TEST_F(IteratorTest, WithoutPrefetchEveryObjectCarriesTheServicesMetadata) {
  const std::string file = folder_.write("list", "yorv://b/k-0003\n  b/k-0007\r\n");
  auto stream = over({file}, 1000);
  auto page = stream->next();
  ASSERT_TRUE(page.has_value() && page->has_value()) << page.error().to_string();
  const auto& objects = (*page)->objects;
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[0], backend_->object("b", "k-0003"));
  EXPECT_EQ(objects[1], backend_->object("b", "k-0007"));
  EXPECT_FALSE((*page)->read_streams.has_value());
  EXPECT_EQ(stream->next(), yorv_sdk::Result<std::optional<IteratorPage>>(std::nullopt));
  EXPECT_EQ(backend_->calls_of("head_object").size(), 2u);
}

TEST_F(IteratorTest, ExactlyMaxKeysLinesGiveAFullPageThenAnEmptyLastPage) {
  auto stream = over({folder_.write("list", lines(0, 4))}, 4);
  EXPECT_EQ(pages_of(*stream).first,
            (Pages{{"k-0000", "k-0001", "k-0002", "k-0003"}, {}}));
}

TEST_F(IteratorTest, FilesAreReadInTheOrderGivenAcrossPages) {
  auto stream = over({folder_.write("1", lines(0, 3)), folder_.write("2", lines(3, 8))}, 3);
  EXPECT_EQ(pages_of(*stream).first, (Pages{{"k-0000", "k-0001", "k-0002"},
                                           {"k-0003", "k-0004", "k-0005"},
                                           {"k-0006", "k-0007"}}));
}

TEST_F(IteratorTest, WithPrefetchObjectsComeWithStreamsAndNoHeads) {
  ListOptions options;
  options.prefetch_concurrency = 3;
  auto stream = over({folder_.write("list", lines(0, 10))}, 1000, options);
  std::vector<std::string> keys;
  for (;;) {
    auto page = stream->next();
    ASSERT_TRUE(page.has_value()) << page.error().to_string();
    if (!*page) break;
    const auto& objects = (*page)->objects;
    ASSERT_LE(objects.size(), 3u);
    ASSERT_TRUE((*page)->read_streams.has_value());
    ASSERT_EQ((*page)->read_streams->size(), objects.size());
    for (std::size_t i = 0; i < objects.size(); ++i) {
      EXPECT_EQ(objects[i].size, -1);
      EXPECT_EQ(objects[i].etag, "");
      const auto& read = *(*(*page)->read_streams)[i];
      EXPECT_EQ(read.key(), objects[i].key);
      // Nothing known of the object: the stream learns it itself, from its
      // first fetch (which this backend refuses).
      auto latched = read.object_info()->try_get();
      EXPECT_TRUE(!latched || latched->err.has_value());
      keys.push_back(objects[i].key);
    }
  }
  EXPECT_EQ(keys, backend_->keys("b"));
  EXPECT_TRUE(backend_->calls_of("head_object").empty());
}

TEST_F(IteratorTest, WorkersKeepTheirShareOfTheLinesOfAllFiles) {
  const std::vector<std::string> files = {folder_.write("1", lines(0, 3)),
                                          folder_.write("2", lines(3, 10))};
  struct Case {
    DistributedInfo info;
    std::vector<std::string> keys;
  };
  for (const Case& c :
       {Case{{2, 0, 1, 0}, {"k-0000", "k-0002", "k-0004", "k-0006", "k-0008"}},
        Case{{2, 1, 2, 0}, {"k-0001", "k-0005", "k-0009"}}, Case{{2, 2, 1, 0}, {}}}) {
    ListOptions options;
    options.distributed_info = c.info;
    auto stream = over(files, 1000, options);
    auto [pages, error] = pages_of(*stream);
    EXPECT_FALSE(error.has_value());
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0], c.keys);
  }
}

TEST_F(IteratorTest, AMalformedLineEndsTheRunButOnlyWhenThisWorkerKeepsIt) {
  const std::string file = folder_.write("list", "b/k-0000\n\nb/k-0002\n/k\n");
  auto [pages, error] = pages_of(*over({file}, 1000));
  EXPECT_TRUE(pages.empty());  // the page being built is lost
  EXPECT_EQ(error, "url is empty");

  ListOptions odd;  // keeps lines 1 and 3: the empty one and "/k"
  odd.distributed_info = DistributedInfo{2, 1, 1, 0};
  EXPECT_EQ(pages_of(*over({file}, 1000, odd)).second, "url is empty");
  ListOptions even;  // keeps lines 0 and 2, never parses the others
  even.distributed_info = DistributedInfo{2, 0, 1, 0};
  EXPECT_EQ(pages_of(*over({file}, 1000, even)),
            (std::pair<Pages, std::optional<std::string>>({{"k-0000", "k-0002"}}, std::nullopt)));
}

TEST_F(IteratorTest, TheFirstFailureSticksAndFullPagesBeforeItAreDelivered) {
  auto stream = over({folder_.write("1", lines(0, 5)), folder_.path("missing"),
                      folder_.write("3", "b/k-0009")},
                     2);
  EXPECT_EQ(keys_of((*stream->next())->objects), (std::vector<std::string>{"k-0000", "k-0001"}));
  EXPECT_EQ(keys_of((*stream->next())->objects), (std::vector<std::string>{"k-0002", "k-0003"}));
  for (int i = 0; i < 3; ++i) {
    auto failed = stream->next();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), "No such file or directory (os error 2)");
  }
}

TEST_F(IteratorTest, AFailedHeadEndsTheRunWithTheServicesError) {
  auto stream = over({folder_.write("list", "b/k-0001\nb/absent\n")}, 1000);
  auto failed = stream->next();
  ASSERT_FALSE(failed.has_value());
  ASSERT_TRUE(failed.error().is_server_error());
  EXPECT_EQ(failed.error().server()->status_code, 404);
}

// Calls waiting for the next page when the run ends: one takes the last
// page, and every other one sees the end, never a lister that died.
TEST_F(IteratorTest, CallsWaitingAtTheEndAllSeeTheEnd) {
  const std::string file = folder_.write("list", lines(0, 7));
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    auto stream = over({file}, 5);
    auto first = stream->next();
    ASSERT_TRUE(first.has_value() && first->has_value());
    expect_one_page_then_ends(race_next(*stream, 6), 6);
  }
}

// Without the mend an empty list of files never yields nor ends, and next
// and close wait for ever.
TEST_F(IteratorTest, AnEmptyListOfFilesEndsCleanly) {
  auto stream = over({}, 1000);
  EXPECT_EQ(pages_of(*stream), (std::pair<Pages, std::optional<std::string>>({{}}, std::nullopt)));
  stream->close();
  auto other = over({}, 1000);
  other->close();
}

TEST_F(IteratorTest, RefusesSharesWithACountOfZero) {
  for (const DistributedInfo& info : {DistributedInfo{0, 0, 1, 0}, DistributedInfo{1, 0, 0, 0}}) {
    ListOptions options;
    options.distributed_info = info;
    auto stream = over({folder_.write("list", lines(0, 3))}, 1000, options);
    for (int i = 0; i < 2; ++i) {
      auto refused = stream->next();
      ASSERT_FALSE(refused.has_value());
      EXPECT_TRUE(refused.error().message().starts_with("distributed_info"));
    }
  }
}

TEST_F(IteratorTest, CloseEndsAListerWaitingForAPermitTheConsumerHolds) {
  ListOptions options;
  options.prefetch_concurrency = 1;
  auto stream = over({folder_.write("list", lines(0, 10))}, 1000, options);
  auto first = stream->next();
  ASSERT_TRUE(first.has_value() && first->has_value());
  stream->close();  // returns although the page's stream keeps its permit
  EXPECT_FALSE(stream->next().has_value());
}

// A next that waits for a page holds the stream's lock while the lister
// waits for a permit the consumer holds: close must end both waits.
TEST_F(IteratorTest, CloseEndsANextWaitingOnAListerThatWaitsForAPermit) {
  hold_every_read();
  ListOptions options;
  options.prefetch_concurrency = 1;
  auto stream = over({folder_.write("list", lines(0, 10))}, 1000, options);
  auto first = stream->next();
  ASSERT_TRUE(first.has_value() && first->has_value());
  std::optional<yorv_sdk::Result<std::optional<IteratorPage>>> second;
  std::thread waiting([&] { second = stream->next(); });
  ASSERT_TRUE(eventually([&] { return stream->waiting_nexts() == 1; }));
  stream->close();
  waiting.join();
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->has_value());
}

// A stream dropped (or closed) while its lister looks lines up stops the
// lister at the next line: nobody would take the page it fills, and a close
// waits for it.
TEST_F(IteratorTest, ADroppedStreamStopsTheLookUpsOfTheRestOfThePage) {
  std::string text;
  for (int i = 0; i < 1000; ++i) text += lines(0, 10);
  const long unused = client_.use_count();
  backend_->hold_operation("head_object");
  auto stream = over({folder_.write("list", text)}, 10000);
  ASSERT_TRUE(eventually([&] { return backend_->waiting("head_object") == 1; }));
  stream.reset();
  backend_->release_operation("head_object");
  // The lister holds the client until it ends.
  ASSERT_TRUE(eventually([&] { return client_.use_count() == unused; }));
  EXPECT_LT(backend_->calls_of("head_object").size(), 10000u);
}

TEST_F(IteratorTest, AfterCloseEveryNextIsRefused) {
  auto stream = over({folder_.write("list", lines(0, 10))}, 1);
  ASSERT_TRUE(stream->next().has_value());
  stream->close();
  stream->close();  // returns at once
  for (int i = 0; i < 2; ++i) {
    auto refused = stream->next();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "UrlStream is closed");
  }
}

// A pipe in the list whose input does not come (nobody opened it for
// writing, or the writer went quiet mid-line) keeps the lister waiting for
// its next line: closing or dropping the stream must still end the lister.
TEST_F(IteratorTest, ClosingOrDroppingEndsAListerWaitingOnAPipe) {
  struct Row {
    const char* label;
    bool writer;  // the test holds the pipe open for writing
    std::string written;
    bool drop;  // the stream is dropped instead of closed
  };
  const std::vector<Row> rows = {
      {"close, nobody writes", false, "", false},
      {"close, the writer is quiet mid-line", true, "b/k-0000", false},
      {"drop, nobody writes", false, "", true},
      {"drop, the writer is quiet mid-line", true, "b/k-0000", true},
  };
  int number = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string fifo = folder_.path("pipe-" + std::to_string(number++));
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    int own = -1;
    if (row.writer) {
      own = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(own, 0);
      ASSERT_EQ(::write(own, row.written.data(), row.written.size()),
                static_cast<ssize_t>(row.written.size()));
    }
    const long unused = client_.use_count();
    const int own_count = opened_on(fifo);
    auto stream = over({fifo}, 1000);
    // The lister has the pipe open and has taken what was written.
    EXPECT_TRUE(eventually(
        [&] { return opened_on(fifo) == own_count + 1 && (own < 0 || unread(own) == 0); }));
    std::atomic<bool> closed{false};
    std::thread closing([&] {
      if (row.drop) {
        stream.reset();
      } else {
        stream->close();
      }
      closed = true;
    });
    // The lister holds the client until it ends.
    const bool ended =
        eventually([&] { return closed.load() && client_.use_count() == unused; });
    EXPECT_TRUE(ended);
    if (!ended) {
      // A writer that comes and goes ends a wait nothing else ended.
      const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
    }
    if (own >= 0) ::close(own);
    closing.join();
    EXPECT_TRUE(eventually([&] { return client_.use_count() == unused; }));
  }
}

}  // namespace
}  // namespace yorvnativeclient_core::testing
