// Concurrent credential refreshes of the backends that hold several SDK
// clients: once they have all returned, every client, and every client
// built afterwards, signs with the keys of one and the same refresh.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "support/uni_client_yorv_test_support.h"
#include "yorvnativeclient_core/backend/drell/ostrel_drell_client.h"
#include "yorvnativeclient_core/backend/qorvel_yorv/qorvel_yorv_client.h"
#include "yorvnativeclient_core/backend/yorv/ostrel_yorv_client.h"

namespace yorvnativeclient_core::uni_client {
namespace {

using uni_client_yorv::testing::backend_test_runtime;
using uni_client_yorv::testing::run;

// Nothing listens there: building the clients sends nothing.
constexpr std::string_view kEndpoint = "http://localhost:9";

// A refresh run to its end on the calling thread, so that the two threads
// of a round refresh at the same moment rather than when the runtime
// picks their tasks up.
bool refresh_here(asio::io_context& context, const UniClient& backend, std::string ak) {
  std::optional<yorv_sdk::Result<void>> outcome;
  asio::co_spawn(context, backend.refresh_credential(std::move(ak), "SK", std::nullopt),
                 [&](std::exception_ptr error, yorv_sdk::Result<void> result) {
                   if (!error) outcome = std::move(result);
                 });
  context.restart();
  context.run();
  return outcome && *outcome;
}

// Lets `parties` threads go on together: each waits, spinning, until all
// have arrived, so that none of them is still waking up when the others
// have done their work. `round` counts from 1.
class StartLine {
 public:
  explicit StartLine(int parties) : parties_(parties) {}
  void arrive_and_wait(int round) {
    arrived_.fetch_add(1);
    while (arrived_.load() < parties_ * round) std::this_thread::yield();
  }

 private:
  const int parties_;
  std::atomic<int> arrived_{0};
};

std::string access_key_of(const std::shared_ptr<qorvel_yorv_sdk::YorvClientImpl>& client) {
  return client->credentials()->first;
}

uni_client_qorvel_yorv::QorvelYorvOptions qorvel_options() {
  uni_client_qorvel_yorv::QorvelYorvOptions options;
  options.runtime = backend_test_runtime();
  options.service_domain_type =
      yorv_client::ServiceDomainType::Endpoint{"north-1", std::string(kEndpoint)};
  options.ak = "AK";
  options.sk = "SK";
  return options;
}

// The access key of a set's client of `bucket`, built if need be.
std::string qorvel_key(const uni_client_qorvel_yorv::BucketClients& clients, std::string bucket) {
  auto client = run(clients.get_client(std::move(bucket)));
  return client ? access_key_of(*client) : "no client: " + client.error().to_string();
}

// A backend and the access keys of all its SDK clients.
struct Subject {
  std::shared_ptr<UniClient> backend;
  std::function<std::vector<std::string>()> keys;
};

struct BackendCase {
  std::string name;
  std::function<Subject()> make;
};

std::vector<BackendCase> backend_cases() {
  return {
      {"public",
       [] {
         uni_client_yorv::OstrelYorvOptions options;
         options.runtime = backend_test_runtime();
         options.region = "test-region";
         options.endpoint = std::string(kEndpoint);
         options.ak = "AK";
         options.sk = "SK";
         options.dns_cache_async_refresh = false;
         auto backend = uni_client_yorv::OstrelYorvClient::create(std::move(options));
         if (!backend) {
           ADD_FAILURE() << backend.error().to_string();
           return Subject{};
         }
         const auto* raw = backend->get();
         return Subject{*backend, [raw] {
                          return std::vector<std::string>{
                              raw->write_client()->key_credentials()->access_key(),
                              raw->read_client()->key_credentials()->access_key()};
                        }};
       }},
      {"in-house",
       [] {
         auto backend = std::make_shared<uni_client_qorvel_yorv::QorvelYorvClient>(qorvel_options());
         const auto* raw = backend.get();
         // Two buckets' clients in each set.
         auto keys = [raw] {
           std::vector<std::string> out;
           for (const auto* set : {&raw->writes(), &raw->reads()}) {
             for (const char* bucket : {"b1", "b2"}) out.push_back(qorvel_key(*set, bucket));
           }
           return out;
         };
         keys();
         return Subject{backend, keys};
       }},
      {"drell",
       [] {
         uni_client_drell::OstrelDrellOptions options;
         options.runtime = backend_test_runtime();
         options.auth_type = yorv_client::AuthType::AccessKey{"AK", "SK", std::nullopt};
         options.region = "north-1";
         options.endpoint = std::string(kEndpoint);
         auto backend = uni_client_drell::OstrelDrellClient::create(std::move(options));
         if (!backend) {
           ADD_FAILURE() << backend.error().to_string();
           return Subject{};
         }
         const auto* raw = backend->get();
         return Subject{*backend, [raw] {
                          std::vector<std::string> out;
                          for (const auto* client : {&raw->write_client(), &raw->read_client()}) {
                            out.push_back(client->credentials()->keys()->access_key);
                          }
                          return out;
                        }};
       }},
  };
}

TEST(BackendRefreshTest, ConcurrentRefreshesLeaveOneSetOfKeys) {
  constexpr int kRounds = 20000;
  for (const BackendCase& c : backend_cases()) {
    SCOPED_TRACE(c.name);
    const Subject subject = c.make();
    ASSERT_TRUE(subject.backend);
    int mixed = 0;
    std::string example;
    std::atomic<int> failed{0};
    int round_number = 0;
    auto check = [&]() noexcept {
      ++round_number;
      const std::vector<std::string> keys = subject.keys();
      const std::set<std::string> distinct(keys.begin(), keys.end());
      const std::set<std::string> refreshed = {"A" + std::to_string(round_number),
                                               "B" + std::to_string(round_number)};
      if (distinct.size() != 1 || !refreshed.contains(*distinct.begin())) {
        if (mixed++ == 0) {
          for (const std::string& key : keys) example += key + " ";
        }
      }
    };
    StartLine start(2);
    std::barrier end(2, check);
    auto refresher = [&](char name) {
      asio::io_context context;
      for (int i = 1; i <= kRounds; ++i) {
        start.arrive_and_wait(i);
        if (!refresh_here(context, *subject.backend, name + std::to_string(i))) ++failed;
        end.arrive_and_wait();
      }
    };
    std::thread first(refresher, 'A');
    std::thread second(refresher, 'B');
    first.join();
    second.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(mixed, 0) << "rounds with mixed keys; the first: " << example;
    run(subject.backend->shutdown());
  }
}

// The in-house backend's sets build a bucket's client on its first use,
// from the keys of the last refresh: one built while two refreshes run,
// and one built after them, sign like the clients cached before.
TEST(BackendRefreshTest, InHouseClientsBuiltDuringAndAfterRefreshesGetTheLastKeys) {
  constexpr int kRounds = 5000;
  int mixed = 0;
  std::string example;
  std::atomic<int> failed{0};
  for (int i = 1; i <= kRounds; ++i) {
    uni_client_qorvel_yorv::QorvelYorvClient backend(qorvel_options());
    const auto& writes = backend.writes();
    const auto& reads = backend.reads();
    ASSERT_EQ(qorvel_key(writes, "cached"), "AK");
    StartLine start(3);
    auto refresher = [&](char name) {
      asio::io_context context;
      start.arrive_and_wait(1);
      if (!refresh_here(context, backend, name + std::to_string(i))) ++failed;
    };
    std::thread first(refresher, 'A');
    std::thread second(refresher, 'B');
    std::thread builder([&] {
      start.arrive_and_wait(1);
      if (!run(writes.get_client("during"))) ++failed;
    });
    first.join();
    second.join();
    builder.join();
    const std::vector<std::string> keys = {qorvel_key(writes, "cached"),
                                           qorvel_key(writes, "during"),
                                           qorvel_key(writes, "after"), qorvel_key(reads, "after")};
    if (std::set<std::string>(keys.begin(), keys.end()).size() != 1 && mixed++ == 0) {
      for (const std::string& key : keys) example += key + " ";
    }
  }
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(mixed, 0) << "rounds with mixed keys; the first (cached, during, after, reads): "
                      << example;
}

}  // namespace
}  // namespace yorvnativeclient_core::uni_client
