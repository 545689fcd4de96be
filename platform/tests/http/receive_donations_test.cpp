// Lent receive buffers: a body that fills one lands in it and reaches the
// reader as one chunk viewing it whole; one that cannot fill it, or a queue
// too short to hold it, leaves it lent; a lent buffer is never filled twice
// and its owner is let go of once its chunks are; a body that stalls does
// not keep what it sent from a waiting reader.
#include "platform/http/receive_donations.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "http/test_support.h"
#include "platform/http/client.h"
#include "quiet_fork.h"

namespace platform::http::testing {
namespace {

constexpr std::size_t kLent = 1 << 20;

// Buffers to lend, each of whose owners counts its release. The memory and
// the count live as long as the last owner: a transfer may let go of one
// on its runtime thread after the test is done with it.
class Lender {
 public:
  explicit Lender(std::size_t count) : state_(std::make_shared<State>()) {
    state_->memory.assign(count, std::vector<std::uint8_t>(kLent));
  }
  std::shared_ptr<const void> owner(std::size_t index) {
    return std::shared_ptr<const void>(state_->memory.at(index).data(),
                                       [state = state_](const void*) { ++state->released; });
  }
  std::uint8_t* data(std::size_t index) { return state_->memory.at(index).data(); }
  void lend_all(ReceiveDonations& box) {
    for (std::size_t i = 0; i < state_->memory.size(); ++i) {
      ASSERT_TRUE(box.lend(owner(i), data(i)));
    }
  }
  bool holds(const Bytes& chunk) const {
    for (const auto& buffer : state_->memory) {
      if (chunk.data() >= buffer.data() && chunk.data() < buffer.data() + buffer.size()) {
        return true;
      }
    }
    return false;
  }
  int released() const { return state_->released.load(); }

 private:
  struct State {
    std::vector<std::vector<std::uint8_t>> memory;
    std::atomic<int> released{0};
  };
  std::shared_ptr<State> state_;
};

class HttpReceiveDonationsTest : public HttpServerTest {
 protected:
  std::shared_ptr<Client> client_with(std::shared_ptr<ReceiveDonations> box,
                                      std::size_t queue = 4 * kLent) {
    ClientOptions options;
    options.receive_buffer_size = 64 * 1024;
    options.body_queue_bytes = queue;
    options.receive_donations = std::move(box);
    return make_client(runtime_, options);
  }
};

TEST_F(HttpReceiveDonationsTest, ABodyFillsLentBuffersWholeOneChunkEach) {
  auto box = std::make_shared<ReceiveDonations>(kLent, 8);
  Lender lender(4);
  lender.lend_all(*box);
  auto client = client_with(box);
  // Three lent buffers' worth and a tail that cannot fill a fourth, in the
  // server's pieces of 100,000 bytes: curl hands them over in many calls.
  const std::size_t size = 3 * kLent + 1000;
  std::vector<Bytes> chunks = chunks_of(client, "/bytes/" + std::to_string(size) + "?piece=100000");
  expect_pattern(chunks, size);

  std::size_t whole = 0;
  for (const Bytes& chunk : chunks) {
    if (!lender.holds(chunk)) continue;
    // A chunk in a lent buffer is the whole buffer.
    EXPECT_EQ(chunk.size(), kLent);
    EXPECT_EQ(chunk.storage_capacity(), kLent);
    ++whole;
  }
  EXPECT_EQ(whole, 3u);
  EXPECT_EQ(box->taken(), 3u);
  EXPECT_EQ(box->held(), 1u);
  EXPECT_EQ(lender.released(), 0);
  chunks.clear();
  // The filled buffers are let go of with their chunks, never reused.
  ASSERT_TRUE(eventually([&] { return client->active_transfers() == 0; }));
  EXPECT_EQ(lender.released(), 3);
  box->clear();
  EXPECT_EQ(lender.released(), 4);
  EXPECT_EQ(box->held(), 0u);
}

TEST_F(HttpReceiveDonationsTest, LentBuffersWaitWhenTheyCannotBeFilledOrHeld) {
  struct Case {
    const char* name;
    std::string path;
    std::size_t queue;
  };
  const Case cases[] = {
      {"a body shorter than a buffer", "/bytes/" + std::to_string(kLent - 1), 4 * kLent},
      {"a body of unknown length", "/bytes/" + std::to_string(3 * kLent) + "?chunked=1",
       4 * kLent},
      {"a queue that cannot hold two buffers", "/bytes/" + std::to_string(3 * kLent),
       2 * kLent - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto box = std::make_shared<ReceiveDonations>(kLent, 2);
    Lender lender(2);
    lender.lend_all(*box);
    auto client = client_with(box, c.queue);
    std::vector<Bytes> chunks = chunks_of(client, c.path);
    for (const Bytes& chunk : chunks) EXPECT_FALSE(lender.holds(chunk));
    EXPECT_EQ(box->taken(), 0u);
    EXPECT_EQ(box->held(), 2u);
  }
}

TEST_F(HttpReceiveDonationsTest, AStalledBodyHandsItsBytesToAWaitingReader) {
  auto box = std::make_shared<ReceiveDonations>(kLent, 1);
  Lender lender(1);
  lender.lend_all(*box);
  auto client = client_with(box);
  // The server sends 300,000 bytes of a body it declares four times as
  // long, then stalls: the lent buffer never fills.
  const std::size_t sent = 300000;
  run([&]() -> asio::awaitable<void> {
    auto response = co_await client->send(Request("GET", url("/stall/" + std::to_string(sent))));
    EXPECT_TRUE(response.has_value());
    if (!response) co_return;
    std::uint64_t offset = 0;
    while (offset < sent) {
      auto chunk = co_await response->body().next();
      EXPECT_TRUE(chunk.has_value() && *chunk);
      if (!chunk || !*chunk) co_return;
      EXPECT_TRUE(lender.holds(**chunk));
      EXPECT_EQ(pattern_mismatch((*chunk)->span(), offset), -1);
      offset += (*chunk)->size();
    }
    EXPECT_EQ(offset, sent);
  }());
  EXPECT_EQ(box->taken(), 1u);
  // The response is gone: its transfer stops and lets go of the buffer.
  EXPECT_TRUE(eventually([&] { return client->active_transfers() == 0; }));
  EXPECT_TRUE(eventually([&] { return lender.released() == 1; }));
}

TEST(ReceiveDonations, HoldsNoMoreThanItsLimitAndLetsGoOnClear) {
  ReceiveDonations box(kLent, 2);
  Lender lender(3);
  EXPECT_TRUE(box.lend(lender.owner(0), lender.data(0)));
  EXPECT_TRUE(box.lend(lender.owner(1), lender.data(1)));
  // Refused: the box is full, and the owner is not kept.
  EXPECT_FALSE(box.lend(lender.owner(2), lender.data(2)));
  EXPECT_EQ(lender.released(), 1);
  EXPECT_FALSE(box.lend(nullptr, lender.data(2)));
  EXPECT_EQ(box.held(), 2u);

  std::optional<ReceiveDonations::Lease> lease = box.take();
  ASSERT_TRUE(lease.has_value());
  EXPECT_EQ(box.taken(), 1u);
  box.clear();
  EXPECT_EQ(lender.released(), 2);
  EXPECT_FALSE(box.take().has_value());
  lease.reset();
  EXPECT_EQ(lender.released(), 3);
}

// A forked child has none of its parent's threads: a box whose lock one of
// them held at the fork would stay locked there. The child takes from a
// box of its own, which holds none of the parent's buffers.
TEST(ReceiveDonations, AForkedChildHasABoxOfItsOwn) {
  const std::shared_ptr<ReceiveDonations> parent = shared_receive_donations();
  EXPECT_EQ(shared_receive_donations().get(), parent.get());
  Lender lender(1);
  ASSERT_TRUE(parent->lend(lender.owner(0), lender.data(0)));
  const std::size_t held = parent->held();
  const pid_t child = yorv_test::quiet_fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::shared_ptr<ReceiveDonations> own = shared_receive_donations();
    const bool fresh = own.get() != parent.get() && own->held() == 0 &&
                       own.get() == shared_receive_donations().get();
    _exit(fresh ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(parent->held(), held);
  parent->clear();
}

}  // namespace
}  // namespace platform::http::testing
