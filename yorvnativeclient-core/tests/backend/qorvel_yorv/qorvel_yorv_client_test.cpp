// The in-house backend as a whole: its caches of SDK clients by bucket,
// how each client is configured and keyed, and the slots that need no
// request.
#include "yorvnativeclient_core/backend/qorvel_yorv/qorvel_yorv_client.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "support/uni_client_qorvel_yorv_test_support.h"

namespace yorvnativeclient_core::uni_client_qorvel_yorv::testing {
namespace {

class QorvelFrameTest : public QorvelBackendTest {};

const SSEType kSse{SSEType::ServiceManaged{}};

// A discovery agent that takes one lookup and answers it, with one
// endpoint, only once released: a client build waits on it.
class HeldAgent {
 public:
  // Port 0 lets the system pick a free port, which address() then reports. The thread starts using
  // the other members at once, so they must all be built before it.
  explicit HeldAgent(std::uint16_t endpoint_port)
      : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}),
        thread_([this, endpoint_port] { serve(endpoint_port); }) {}
  // Ends the thread from whatever point it has reached: waiting to accept, or waiting for release.
  // The join comes last, since the members that the thread uses are destroyed right after it.
  ~HeldAgent() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
      if (!asked_) {
        // Nobody asked: a connection of our own ends the wait to accept.
        boost::asio::ip::tcp::socket wake(io_);
        boost::system::error_code ignored;
        // Connecting while holding the mutex can't deadlock, because the system completes the
        // connection without the serving thread. The socket closes as the block ends, so the
        // thread's read fails and it leaves without answering.
        wake.connect(acceptor_.local_endpoint(), ignored);
      }
    }
    changed_.notify_all();
    thread_.join();
  }
  std::string address() const {
    return fmt::format("127.0.0.1:{}", acceptor_.local_endpoint().port());
  }
  // True once the lookup arrived; false when `done` came first.
  bool wait_for_lookup(const std::function<bool()>& done) {
    std::unique_lock lock(mutex_);
    // The mutex is held while `done` is called, so `done` must not call back into this agent. It
    // is looked at again only after a notification, which is what notify() is for.
    changed_.wait(lock, [&] { return asked_ || done(); });
    return asked_;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }
  // Wakes wait_for_lookup to look at its `done` again.
  void notify() {
    { std::lock_guard lock(mutex_); }
    // Passing through the mutex first closes a gap: a waiter that has just found `done` false but
    // is not yet asleep would otherwise miss this wake-up and wait for good.
    changed_.notify_all();
  }

 private:
  // Runs on the agent's own thread and handles a single connection. It reads the request head,
  // announces it, sleeps until released and then answers.
  void serve(std::uint16_t endpoint_port) {
    boost::system::error_code error;
    boost::asio::ip::tcp::socket socket(io_);
    acceptor_.accept(socket, error);
    std::string head;
    if (!error)
      boost::asio::read_until(socket, boost::asio::dynamic_buffer(head), "\r\n\r\n", error);
    {
      std::unique_lock lock(mutex_);
      // Set only when a whole request head was read. A connection that closes early, such as the
      // destructor's own, doesn't count as a lookup.
      if (!error) asked_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
    }
    if (error) return;
    const std::string body =
        fmt::format(R"([{{"Host": "127.0.0.1", "Port": {}, "Tags": {{}}}}])", endpoint_port);
    const std::string answer = fmt::format(
        "HTTP/1.1 200 OK\r\nX-Consul-Result-Hash: held\r\nContent-Type: application/json\r\n"
        "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
        body.size(), body);
    boost::asio::write(socket, boost::asio::buffer(answer), error);
  }

  // Used for blocking calls alone, so nothing has to run it. It is declared before the acceptor
  // because the acceptor is built on it.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool asked_ = false;
  bool released_ = false;
  // Declared last so that it is built last: the mutex, the condition variable and both flags exist
  // before serve() can touch them.
  std::thread thread_;
};

template <class T>
std::string error_text(const yorv_sdk::Result<T>& result) {
  return result ? std::string("success") : result.error().message();
}

TEST_F(QorvelFrameTest, RefusedSlotsSendNothing) {
  const QorvelYorvClient& b = *backend_;
  // The calls run while this list is being built, and the loop below merely compares texts. The
  // recursive delete names an empty bucket too, which shows that the flag is refused before the
  // bucket is looked at.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {error_text(run(b.create_bucket("bkt", "fns"))),
       "create_bucket not supported for qorvel_yorv client"},
      {error_text(run(b.delete_bucket("bkt"))),
       "delete_bucket not supported for qorvel_yorv client"},
      {error_text(run(b.head_bucket("bkt"))), "head_bucket not supported for qorvel_yorv client"},
      {error_text(run(b.get_bucket_quota("bkt"))),
       "get_bucket_quota not supported for qorvel_yorv client"},
      {error_text(run(b.list_buckets(std::nullopt, std::nullopt))),
       "list_buckets not supported for qorvel_yorv client"},
      {error_text(run(b.list_namespaces("i", 1, "", "", ""))),
       "list_namespaces not supported for qorvel_yorv client"},
      {error_text(run(b.rename_folder("bkt", "a/", "b/", false, false))),
       "rename_folder not supported for qorvel_yorv client"},
      {error_text(run(b.put_object_tags("bkt", "k", {}))),
       "put_object_tags not supported for qorvel_yorv client"},
      {error_text(run(b.get_object_tags("bkt", "k"))),
       "get_object_tags not supported for qorvel_yorv client"},
      {error_text(run(b.delete_object_tags("bkt", "k"))),
       "delete_object_tags not supported for qorvel_yorv client"},
      {error_text(run(b.pre_signed_url("GET", "bkt", "k", 60, {}, {}, "", std::nullopt, false))),
       "pre_signed_url not supported for qorvel_yorv client"},
      {error_text(run(b.delete_object("", "k", std::nullopt, std::nullopt, true))),
       "delete_object::recursive is not supported for qorvel_yorv client"},
      {error_text(run(b.rename_object("bkt", "a", "b", true, false))),
       "rename_object::recursive_mkdir is not supported for qorvel_yorv client"},
      {error_text(run(
           b.get_object("bkt", "k", std::nullopt, std::nullopt, std::nullopt, std::nullopt, kSse))),
       "get_object::sse is not supported for qorvel_yorv client"},
      {error_text(run(b.get_uploaded_part("bkt", "k", "u", 1, std::nullopt, std::nullopt, kSse))),
       "get_uploaded_part::sse is not supported for qorvel_yorv client"},
      {error_text(run(b.head_object("bkt", "k", std::nullopt, kSse))),
       "head_object::sse is not supported for qorvel_yorv client"},
  };
  for (const auto& [got, expected] : refused) EXPECT_EQ(got, expected);
  EXPECT_TRUE(requests().empty());
  // The refusals come before the cache is asked for a client, so an unsupported call leaves
  // nothing behind for its bucket.
  EXPECT_EQ(backend_->reads().cached() + backend_->writes().cached(), 0u) << "no client was built";
}

TEST_F(QorvelFrameTest, SlotsWithoutRequests) {
  // The bucket doesn't exist, and the answer is Fns all the same: the type is fixed for this
  // backend and not looked up.
  auto type = run(backend_->get_bucket_type("no-such-bucket"));
  ASSERT_TRUE(type);
  EXPECT_EQ(type->first, yorv_sdk::BucketType::Fns);
  EXPECT_EQ(type->second, ResponseInfo{});
  EXPECT_EQ(backend_->cloud_type(), 2);
  EXPECT_EQ(backend_->folder_key(), "x-yorv-directory");
  EXPECT_TRUE(run(backend_->refresh_credential("a", "b", std::nullopt)))
      << "no client yet: still success";
  run(backend_->shutdown());
  EXPECT_TRUE(stored("k", "x"));
  // The keys "a" and "b" given above would sign the next client built. They have to be replaced by
  // valid ones before the head below can succeed.
  EXPECT_TRUE(run(backend_->refresh_credential(std::string(yorv_test::InhouseEmulator::kAccessKey),
                                               std::string(yorv_test::InhouseEmulator::kSecretKey),
                                               std::nullopt)));
  EXPECT_TRUE(run(backend_->head_object("bkt", "k", std::nullopt, std::nullopt)))
      << "works after shutdown";
  // Only the head reached the service. The bucket type, both refreshes and the shutdown sent
  // nothing.
  EXPECT_TRUE(requests().size() == 1);
}

TEST_F(QorvelFrameTest, OneClientPerBucketAndSet) {
  ASSERT_TRUE(stored("k", "x"));
  ASSERT_TRUE(run(backend_->head_object("bkt", "k", std::nullopt, std::nullopt)));
  // The second head on the same bucket must find the client of the first, so the count stays at 1.
  ASSERT_TRUE(run(backend_->head_object("bkt", "k", std::nullopt, std::nullopt)));
  EXPECT_EQ(backend_->reads().cached(), 1u);
  EXPECT_EQ(backend_->writes().cached(), 0u);
  // Deletes use a set of clients separate from that of heads, so the same bucket now has one
  // client in each. It also removes "k", which the 404s below depend on.
  ASSERT_TRUE(run(backend_->delete_object("bkt", "k", std::nullopt, std::nullopt, false)));
  EXPECT_EQ(backend_->writes().cached(), 1u);
  // Many first requests at once: every one gets the one client kept.
  auto fresh = make_backend(options());
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // An error with a server part means that the thread got a working client and a real answer.
      // A failed client build would give a local error and not be counted.
      if (run(fresh->get_file_status("bkt", "k")).error().server()) ++ok;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(ok.load(), 8) << "each got the service's 404";
  // Eight threads raced to make the first client for one bucket, and a single one was kept.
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
  // An address without a scheme is used over plain HTTP. A missing endpoint is found out when a
  // client is built, not when the backend is made.
  const std::vector<Case> cases = {
      {"http://" + emulator_->face_address(), "success"},
      {emulator_->face_address(), "success"},
      {"https://" + emulator_->face_address(), "Request failed"},  // the face speaks plain HTTP
      {std::nullopt, "endpoint is None"},
  };
  for (const Case& c : cases) {
    QorvelYorvOptions given = options();
    given.service_domain_type = yorv_client::ServiceDomainType::Endpoint{"north-1", c.endpoint};
    // Without retries the failing https case returns after its first attempt.
    given.max_retry_count = 0;
    auto backend = make_backend(std::move(given));
    const std::string got =
        error_text(run(backend->head_object("bkt", "k", std::nullopt, std::nullopt)));
    // Only the start is compared, since the text of a failed connection may go on with details.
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
  // The bucket name takes the place of the access key when the secret is empty, which the log of
  // the emulator confirms below.
  bucket_keyed.sk.clear();
  EXPECT_TRUE(run(make_backend(bucket_keyed)->head_object("bkt", "k", std::nullopt, std::nullopt)));
  EXPECT_EQ(requests().back().access_key, "bkt");

  // Keys refreshed before a bucket's first use sign its client too.
  QorvelYorvOptions wrong = options();
  wrong.ak = "WRONG";
  wrong.sk = "WRONG";
  auto backend = make_backend(wrong);
  // This refused head also leaves a client with the wrong keys in the reads set. The refresh must
  // reach that client as well as those built later.
  auto refused = run(backend->head_object("bkt", "k", std::nullopt, std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().server()->status_code, 403);
  ASSERT_TRUE(run(backend->refresh_credential(std::string(yorv_test::InhouseEmulator::kAccessKey),
                                              std::string(yorv_test::InhouseEmulator::kSecretKey),
                                              std::nullopt)));
  EXPECT_TRUE(run(backend->head_object("bkt", "k", std::nullopt, std::nullopt)))
      << "a cached client";
  EXPECT_TRUE(run(backend->delete_object("bkt", "k", std::nullopt, std::nullopt, false)))
      << "the writes set's first client, built after the refresh";
}

TEST_F(QorvelFrameTest, KeysRefreshedWhileAClientIsBuiltReachIt) {
  ASSERT_TRUE(stored("k", "x"));
  // The agent will answer with the emulator's first port, so the client, once built, talks to the
  // real test service.
  HeldAgent agent(emulator_->faces()[0]);
  QorvelYorvOptions given = options();
  given.ak = "STALE";
  given.sk = "STALE";
  given.service_domain_type = yorv_client::ServiceDomainType::Quib{
      "svc", std::nullopt, std::nullopt, std::nullopt, std::nullopt, false};
  given.discovery.discovery =
      std::make_shared<qorvel_sd::CachedClient>(*qorvel_sd::make_agent_context(
          agent.address(), std::chrono::seconds(5), backend_test_runtime(), nullptr));
  // A plain lookup of the service name, without the naming service.
  ::setenv("YORV_FORCE_QUIB", "true", 1);
  auto backend = make_backend(std::move(given));
  std::atomic<bool> done{false};
  std::optional<yorv_sdk::Result<WithResponse<YorvObject>>> head;
  std::thread first([&] {
    head = run(backend->head_object("bkt", "k", std::nullopt, std::nullopt));
    done = true;
    // Needed when the head ends without any lookup: the waiting test thread would otherwise sleep
    // on, as nothing else would wake it.
    agent.notify();
  });
  // The build took the keys and waits for discovery: refresh them now.
  const bool held = agent.wait_for_lookup([&] { return done.load(); });
  if (held) {
    EXPECT_TRUE(run(backend->refresh_credential(std::string(yorv_test::InhouseEmulator::kAccessKey),
                                                std::string(yorv_test::InhouseEmulator::kSecretKey),
                                                std::nullopt)));
  }
  // Released whether or not a lookup was seen, because the head can't finish before its discovery
  // is answered and the join would hang.
  agent.release();
  first.join();
  ::unsetenv("YORV_FORCE_QUIB");
  // The asserts wait until after the join. One that failed earlier would return from the test with
  // the thread still joinable, which ends the whole program.
  ASSERT_TRUE(held) << "the build asked no agent";
  ASSERT_TRUE(head);
  EXPECT_TRUE(*head) << head->error().to_string();
  ASSERT_FALSE(requests().empty());
  // The access key in the log is the refreshed one, so the keys taken when the build began were
  // replaced before the client signed anything.
  EXPECT_EQ(requests().back().access_key, yorv_test::InhouseEmulator::kAccessKey);
}

TEST_F(QorvelFrameTest, DiscoveredThroughTheNamingService) {
  ASSERT_TRUE(stored("k", "x"));
  ASSERT_TRUE(emulator_->register_service("svc.bkt", emulator_->faces()));
  ASSERT_TRUE(emulator_->set_naming("bkt", "svc.bkt"));
  QorvelYorvOptions given = options();
  // No service is registered under "configured". The head can succeed only by asking the naming
  // service, which maps the bucket to "svc.bkt".
  given.service_domain_type = yorv_client::ServiceDomainType::Quib{
      "configured", std::string("dc1"), std::nullopt, std::nullopt, std::nullopt, true};
  given.discovery.discovery =
      std::make_shared<qorvel_sd::CachedClient>(*qorvel_sd::make_agent_context(
          emulator_->agent_address(), std::chrono::seconds(5), backend_test_runtime(), nullptr));
  auto backend = make_backend(std::move(given));
  auto head = run(backend->head_object("bkt", "k", std::nullopt, std::nullopt));
  EXPECT_TRUE(head) << head.error().to_string();
  // One head costs one naming request.
  EXPECT_EQ(emulator_->naming_request_count(), 1);
}

}  // namespace
}  // namespace yorvnativeclient_core::uni_client_qorvel_yorv::testing
