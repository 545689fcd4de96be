// The shared upload state on its own: the part registry and its gap-free
// checkpoints, the send rule, the creation gate, cancel, and the
// dispatcher's bound.
#include "yorvnativeclient_core/write/upload_context.h"

#include <gtest/gtest.h>

#include "support/write_stream_test_support.h"
#include "yorvnativeclient_core/write/dispatcher.h"

namespace yorvnativeclient_core::write_testing {
namespace {

using resumable_upload::UploadedInfo;
using resumable_upload::UploadedPart;
using write_stream::CheckpointReceiver;
using write_stream::Dispatcher;
using write_stream::MultipartUploadContext;
using write_stream::MultipartUploadMeta;
using write_stream::UploadContext;

// Offsets assume that all parts share one size: part(3) starts at byte 20, and part(2, 7) at byte
// 7. Numbers have to start at 1, since 0 would give a negative offset. The last field just repeats
// the number, so parts differ in every identifying value.
UploadedPart part(std::int64_t number, std::int64_t size = 10) {
  return UploadedPart{"e" + std::to_string(number), number, (number - 1) * size, size,
                      static_cast<std::uint64_t>(number)};
}

// A result of 0 covers three cases: the channel holds an error, nothing was published yet, or the
// checkpoint carries no part list.
std::size_t published_parts(const CheckpointReceiver& receiver) {
  auto value = receiver.borrow();
  if (!value || !*value || !(*value)->uploaded_parts) return 0;
  return (*value)->uploaded_parts->size();
}

class UploadContextTest : public WriteStreamFixture {
 protected:
  // Fills receiver_ only when checkpoints is true, so a test that dereferences receiver_ has to
  // ask for them.
  std::shared_ptr<UploadContext> context(bool checkpoints) {
    UploadContext::Options options;
    options.write_param = std::make_shared<const write_stream::WriteParam>(
        write_stream::WriteParam{WriteParameters{}, "b", "k", std::nullopt, std::nullopt});
    options.client = client_;
    options.metrics = sink_;
    if (checkpoints) {
      auto [sender, receiver] = write_stream::make_checkpoint_channel();
      options.checkpoint_sender.emplace(std::move(sender));
      receiver_.emplace(std::move(receiver));
    }
    return UploadContext::create(std::move(options));
  }

  // Registers a part and publishes, as a part task does.
  void register_part(UploadContext& context, std::int64_t number) {
    // The lock is held over both the registration and the send, so the published list belongs to
    // the registry state just made. The lambda captures by reference, which holds because run()
    // returns only after the body has finished.
    auto body = [&]() -> asio::awaitable<void> {
      auto lock = co_await context.multipart_lock().lock();
      context.multipart_meta().add_object_part(number, part(number));
      // Without a sender guard the part is still registered, only not published.
      if (auto guard = co_await context.get_checkpoint_sender()) {
        UploadContext::send_if_changed(
            *guard, UploadedInfo{"u", context.multipart_meta().get_sequential_object_parts(),
                                 std::nullopt});
      }
    };
    run(*runtime_, body());
  }

  std::optional<CheckpointReceiver> receiver_;
};

TEST_F(UploadContextTest, CheckpointsOnlyEverListAGapFreePrefix) {
  auto shared = context(true);
  std::vector<std::size_t> seen;
  // Part 2 alone leaves 1 missing, so nothing is listed; 1 closes the gap and both appear. Part 4
  // waits behind the missing 3, so the count stays at 2 until 3 arrives and raises it to 4.
  for (std::int64_t number : {2, 1, 4, 3}) {
    register_part(*shared, number);
    seen.push_back(published_parts(*receiver_));
  }
  EXPECT_EQ(seen, (std::vector<std::size_t>{0, 2, 2, 4}));
}

TEST_F(UploadContextTest, TheRegistryHandsItsPartsOutSortedOnce) {
  MultipartUploadMeta meta(std::nullopt);
  EXPECT_EQ(meta.capacity_hint(), 16u);
  for (std::int64_t number : {3, 1, 2}) meta.add_object_part(number, part(number));
  meta.add_object_part(2, part(2, 7));  // replaces
  // An empty registry gives no list at all rather than an empty one.
  EXPECT_FALSE(MultipartUploadMeta(std::nullopt).get_sequential_object_parts());
  auto [parts, total] = meta.get_sorted_object_parts();
  std::vector<std::int64_t> numbers;
  for (const auto& p : parts) numbers.push_back(p.part_number);
  EXPECT_EQ(numbers, (std::vector<std::int64_t>{1, 2, 3}));
  // 10 + 7 + 10: the replaced part counts with its new size only. Keeping both versions of part 2
  // would give 37.
  EXPECT_EQ(total, 27);
  // The first call took the parts out, so a second one finds neither parts nor bytes.
  auto [again, none] = meta.get_sorted_object_parts();
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(none, 0);
}

TEST_F(UploadContextTest, ACancelRecordsTheFirstReasonOnlyAndItsErrorStaysPublished) {
  auto shared = context(true);
  register_part(*shared, 1);
  // An empty reason is recorded as "user cancel", and the later "second" does not displace it.
  run(*runtime_, shared->cancel(""));
  run(*runtime_, shared->cancel("second"));
  EXPECT_EQ(*shared->check_aborted(), "user cancel");
  EXPECT_TRUE(shared->is_aborted());
  // A part that finishes after the cancel still tries to publish. The error has to survive that,
  // or a reader would see an ordinary checkpoint for a cancelled upload.
  register_part(*shared, 2);
  auto value = receiver_->borrow();
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error().message(), "user cancel");
  // No upload was open: nothing was sent.
  EXPECT_TRUE(backend_->requests().empty());
  run(*runtime_, shared->close());
  run(*runtime_, shared->close());
  EXPECT_TRUE(receiver_->is_closed());
}

TEST_F(UploadContextTest, TheSendRuleKeepsRepeatsOutAndLetsCompletionsIn) {
  auto [sender, receiver] = write_stream::make_checkpoint_channel();
  resumable_upload::UploadedParts one{{1, part(1)}};
  // Each send is compared with the value before it, so the order of these calls matters. The same
  // parts are refused when repeated but pass once a completed object is added; after an error even
  // that completion is refused.
  EXPECT_TRUE(sender.send_if_changed(UploadedInfo{"u", std::nullopt, std::nullopt}));
  EXPECT_TRUE(sender.send_if_changed(UploadedInfo{"u", one, std::nullopt}));
  EXPECT_FALSE(sender.send_if_changed(UploadedInfo{"u", one, std::nullopt}));
  EXPECT_TRUE(sender.send_if_changed(
      UploadedInfo{"u", one, resumable_upload::CompletedObject{"etag", 10, 1}}));
  sender.send_error(yorv_sdk::YorvError::client_error("gone"));
  EXPECT_FALSE(sender.send_if_changed(
      UploadedInfo{"u", one, resumable_upload::CompletedObject{"etag", 10, 1}}));
}

TEST_F(UploadContextTest, TheCreationGateKeepsItsFirstKind) {
  MultipartUploadContext gate;
  // Zero and negative kinds do not settle the gate: 0 then -1 leaves it at 0, and a positive kind
  // can still follow. The first positive one stays, so 2 cannot replace 1.
  gate.kick_off(0);
  gate.kick_off(-1);
  EXPECT_EQ(gate.kind(), 0);
  gate.kick_off(1);
  gate.kick_off(2);
  EXPECT_EQ(gate.kind(), 1);
  platform::Notify abort;
  // The gate is already kicked off, so the wait returns its kind although abort is never notified.
  EXPECT_EQ(run(*runtime_, gate.wait_kicked_off(abort)), 1);
}

TEST_F(UploadContextTest, TheDispatcherIsBoundedAndRefusesOnceClosed) {
  // Larger parts get fewer slots. Both figures fit 100 MiB divided by the part size and rounded
  // up: 100 / 8 = 12.5 gives 13, and 100 / 100 gives 1.
  EXPECT_EQ(Dispatcher::capacity_for(8388608), 13u);
  EXPECT_EQ(Dispatcher::capacity_for(104857600), 1u);
  auto dispatcher = std::make_shared<Dispatcher>(1);
  auto copy = [](std::int64_t first) {
    return store::Part::copy(store::CopyPartContext{"b", "k", "e", first, first + 9});
  };
  // This part takes the only slot. With nothing pulling, the next push has to wait.
  EXPECT_TRUE(run(*runtime_, dispatcher->push(copy(0))).queued);
  // A push that waits for room is refused, with its part, by the close.
  auto waiting = runtime_->spawn(dispatcher->push(copy(10)));
  EXPECT_FALSE(waiting.is_finished());
  dispatcher->close();
  dispatcher->close();
  auto refused = waiting.join_blocking();
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(refused->queued);
  ASSERT_TRUE(refused->part.has_value());
  EXPECT_EQ(refused->part->copy_part_context->first_byte, 10);
  // Only the part that got into the queue is counted, not the refused one.
  EXPECT_EQ(dispatcher->pushed(), 1u);
  // Closing keeps what was already queued: the first pull still returns the part at byte 0, and
  // only the next one reports the end.
  auto drained = run(*runtime_, dispatcher->pull());
  ASSERT_TRUE(drained.has_value());
  EXPECT_EQ(drained->copy_part_context->first_byte, 0);
  EXPECT_FALSE(run(*runtime_, dispatcher->pull()).has_value());
}

}  // namespace
}  // namespace yorvnativeclient_core::write_testing
