#pragma once
// A core client over the in-memory listing backend, for the tests of the
// listing streams and the file-system operations, with helpers that read
// pages as key lists.
#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/memory_listing_backend.h"
#include "support/yorv_client_test_support.h"
#include "yorvnativeclient_core/client/yorv_client.h"
#include "yorvnativeclient_core/listing/list_stream.h"
#include "yorvnativeclient_core/testing/fault_uni_client.h"

namespace yorvnativeclient_core::testing {

template <class Objects>
std::vector<std::string> keys_of(const Objects& objects) {
  std::vector<std::string> keys;
  for (const YorvObject& object : objects) keys.push_back(object.key);
  return keys;
}

// What `callers` next calls made at once on one stream gave: pages, ends,
// and the messages of the errors.
struct NextRace {
  int pages = 0;
  int ends = 0;
  std::vector<std::string> errors;
};

template <class Stream>
NextRace race_next(Stream& stream, int callers) {
  NextRace race;
  std::mutex mutex;
  std::latch start(callers);
  std::vector<std::thread> threads;
  for (int i = 0; i < callers; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      auto page = stream.next();
      std::lock_guard lock(mutex);
      if (!page) {
        race.errors.push_back(page.error().message());
      } else if (*page) {
        ++race.pages;
      } else {
        ++race.ends;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  return race;
}

// A race at a stream's last page: one caller took it, the others the end.
inline void expect_one_page_then_ends(const NextRace& race, int callers) {
  EXPECT_EQ(race.pages, 1);
  EXPECT_EQ(race.ends, callers - 1);
  EXPECT_EQ(race.errors, std::vector<std::string>());
}

// "name-0000", "name-0001", ...: keys that sort in their numeric order.
inline std::string numbered(std::string_view name, int index) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%04d", index);
  return std::string(name) + "-" + digits;
}

class ListingTest : public ::testing::Test {
 protected:
  std::shared_ptr<list_stream::ListStream> list(std::string prefix, std::int64_t max_keys,
                                                std::string delimiter = "",
                                                bool recursive = false,
                                                list_stream::ListOptions options = {},
                                                std::string token = "",
                                                std::string start_after = "") {
    return client_->list_objects("b", std::move(prefix), max_keys, std::move(delimiter),
                                 recursive, std::move(token), std::move(start_after), options);
  }

  // Every page until the end; fails the test on an error. Prefetched read
  // streams are checked against their objects and dropped (a list that is
  // still present, now empty), so that their permits go back and the
  // lister can go on.
  std::vector<list_stream::ListPage> drain(list_stream::ListStream& stream) {
    std::vector<list_stream::ListPage> pages;
    for (int guard = 0; guard < 100000; ++guard) {
      auto page = stream.next();
      EXPECT_TRUE(page.has_value()) << page.error().to_string();
      if (!page || !*page) break;
      if ((*page)->read_streams) {
        EXPECT_EQ((*page)->read_streams->size(), (*page)->objects.size());
        (*page)->read_streams->clear();
      }
      pages.push_back(std::move(**page));
    }
    return pages;
  }

  // Reads that never answer: a prefetched stream's first fetch keeps its
  // permit for the rest of the test.
  void hold_every_read() {
    auto slow = std::make_shared<FaultUniClient>(backend_);
    slow->set_latency(std::chrono::hours(1), {});
    client_->uni_client = std::move(slow);
  }

  std::vector<std::string> all_keys(list_stream::ListStream& stream) {
    std::vector<std::string> keys;
    for (const auto& page : drain(stream)) {
      for (const YorvObject& object : page.objects) keys.push_back(object.key);
    }
    return keys;
  }

  std::shared_ptr<platform::Runtime> runtime_ = test_runtime();
  std::shared_ptr<MemoryListingBackend> backend_ = std::make_shared<MemoryListingBackend>();
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<yorv_client::YorvClient> client_ =
      yorv_client::testing::client_over(backend_, runtime_, sink_);
};

}  // namespace yorvnativeclient_core::testing
