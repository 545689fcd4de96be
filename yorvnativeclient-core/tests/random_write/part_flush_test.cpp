// The commit of one part: what each status, upload id and stored object
// leads to, and what failures, giving way and cancellation leave behind.
#include "yorvnativeclient_core/random_write/part_write_stream.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "support/random_write_test_support.h"

namespace yorvnativeclient_core::random_write_testing::part_flush_tests {
namespace {

using Kind = PartWriteStreamStatus::Kind;
using write_testing::server_error;
using Requests = std::vector<std::string>;

// A part of 16 bytes keeps the numbers small: part 1 spans bytes 0 to 15 of the object and part 2
// spans bytes 16 to 31.
constexpr std::int64_t kPart = 16;

// Fixture for committing single parts. Each test builds a context and a part over it, brings the
// part into some status, flushes it on the runtime, and then compares the part's status, the
// stream's status held by the context, and the requests and objects the backend recorded.
class PartFlushTest : public RandomWriteFixture {
 protected:
  void SetUp() override {
    RandomWriteFixture::SetUp();
    // With 40 bytes this object is longer than one part of 16, so its size never equals the length
    // being flushed where it serves as the stored object.
    backend_->put("src", pattern(40, 5));
    src_ = stored_info(*backend_->object("src"), "src");
  }

  // The part shares the context with the test, so what a flush stores there (stream status, object
  // info) can be read back through the test's own pointer.
  std::shared_ptr<PartWriteStream> part_of(std::shared_ptr<WriteContext> ctx,
                                           std::int64_t number = 1) {
    return std::make_shared<PartWriteStream>(std::move(ctx), number);
  }

  // The part is only borrowed, so it must outlive the run. A temporary such as *part_of(ctx) does,
  // because it lives until the end of the calling expression.
  InternalResult<void> flush(PartWriteStream& part, std::int64_t length) {
    return run(*runtime_, part.front_flush(length));
  }

  // Callers take the number of requests just before the step under test and pass it here, so
  // requests made while arranging are left out. With from = 1 and three requests recorded, the
  // names at index 1 and 2 come back; when nothing was added, the list is empty.
  Requests requests_since(std::size_t from) const {
    Requests names;
    const auto all = backend_->requests();
    for (std::size_t i = from; i < all.size(); ++i) names.push_back(all[i].operation);
    return names;
  }

  // Puts the part straight into Uploaded, with no request and no data held. The key, upload id and
  // length are the values a flush weighs against the current stream, so a case makes the record
  // stale by changing just one of them. An empty upload id goes with an object of one part.
  static void set_uploaded(PartWriteStream& part, std::string key, std::string upload_id,
                           std::int64_t length) {
    part.status.emplace(PartWriteStreamStatus::uploaded(
        PartUploadRecord{std::move(key), std::move(upload_id), "old-etag", length, {}},
        std::nullopt, PartData()));
  }

  ObjectInfo src_;
};

struct OnePartCase {
  const char* label;
  // Prepares the context and the part; returns the part's length.
  std::function<std::int64_t(WriteContext&, PartWriteStream&, const ObjectInfo& src)> arrange;
  Requests requests;
  std::optional<std::string> object;  // the bytes stored under "k" afterwards
};

TEST_F(PartFlushTest, AOnePartObjectIsCommittedAsItsStatusAndTheStoredObjectCallFor) {
  const std::string src_data = backend_->object("src")->data;
  const std::vector<OnePartCase> cases = {
      {"empty and clean: one empty put",
       [](WriteContext&, PartWriteStream&, const ObjectInfo&) { return 0; }, {"put_object"}, ""},
      {"empty and clean over an empty stored object: still an empty put",
       [](WriteContext& ctx, PartWriteStream&, const ObjectInfo&) {
         // The stored object has the stream's own key and the very length being flushed, 0, and a
         // put is still expected. For a length above 0 the same match sends nothing, as the next
         // test shows.
         ctx.store_object_info(ObjectInfo{"k", "e", 0, 0});
         return 0;
       },
       {"put_object"}, ""},
      {"clean, stored object of another size: filled from it and put",
       [](WriteContext& ctx, PartWriteStream&, const ObjectInfo& src) {
         // The stored object has 40 bytes and the part 16, so it can't be copied whole: its first
         // 16 bytes are fetched and put under "k".
         ctx.store_object_info(src);
         return kPart;
       },
       {"get_object", "put_object"}, src_data.substr(0, kPart)},
      {"clean, no stored object: zeros put",
       [](WriteContext&, PartWriteStream&, const ObjectInfo&) { return 5; }, {"put_object"},
       std::string(5, '\0')},
      {"dirty: its bytes put",
       [this](WriteContext&, PartWriteStream& part, const ObjectInfo&) {
         // write wants a shared_ptr, but the case only has a reference to a part the loop owns.
         // The deleter that does nothing keeps this second owner from freeing the part a second
         // time.
         write(std::shared_ptr<PartWriteStream>(&part, [](auto*) {}), 0, "hello");
         return 5;
       },
       {"put_object"}, "hello"},
      {"uploaded under the current key: nothing sent",
       [](WriteContext&, PartWriteStream& part, const ObjectInfo&) {
         set_uploaded(part, "k", "", 5);
         return 5;
       },
       {}, std::nullopt},
      {"uploaded under another key: put again",
       [](WriteContext&, PartWriteStream& part, const ObjectInfo&) {
         // Only the key differs from the current one. The record holds no data and the context
         // knows no stored object, so the new put consists of 5 zeros.
         set_uploaded(part, "old-key", "", 5);
         return 5;
       },
       {"put_object"}, std::string(5, '\0')},
  };
  for (const OnePartCase& c : cases) {
    SCOPED_TRACE(c.label);
    // All cases write to the same key, so an object left by the case before could otherwise pass
    // for this one's result.
    backend_->erase("k");
    auto ctx = context(inputs(kPart));
    auto part = part_of(ctx);
    const std::int64_t length = c.arrange(*ctx, *part, src_);
    // Counted after arrange and before the flush, so that only the flush's own requests are
    // compared.
    const std::size_t before = backend_->requests().size();
    auto flushed = flush(*part, length);
    ASSERT_TRUE(flushed.has_value()) << flushed.error().to_string();
    EXPECT_EQ(status_kind(*part), Kind::Uploaded);
    EXPECT_EQ(ctx->load_status()->kind(), WriteStreamStatus::Kind::Opened);
    if (!c.requests.empty()) {
      EXPECT_EQ(requests_since(before), c.requests);
    }
    if (c.object) {
      const auto stored = backend_->object("k");
      ASSERT_TRUE(stored.has_value());
      EXPECT_EQ(stored->data, *c.object);
      // A commit also replaces the context's object info. Key, etag, length and CRC-64 must be
      // those of the object just stored, since later parts and flushes decide by this info whether
      // to copy, fill or skip.
      const auto info = ctx->load_object_info();
      ASSERT_TRUE(info->has_value());
      EXPECT_EQ(**info, (ObjectInfo{"k", stored->etag, length, stored->crc64}));
      EXPECT_EQ(part->status->record().etag, stored->etag);
    }
  }
}

// The length is 12 in the first two steps, equal to the stored size, so the key alone decides
// between a copy and no request. The third step changes the length to 14.
TEST_F(PartFlushTest, ACleanPartOfTheSameSizeIsCopiedFromElsewhereButNotOntoItself) {
  backend_->put("other", pattern(12, 1));
  auto ctx = context(inputs(kPart));
  // The key "other" differs from the stream's "k" while the size matches, which calls for a copy
  // on the server side. The CRC-64 is left out on purpose, to see that the copy does not make one
  // up.
  ctx->store_object_info(ObjectInfo{"other", backend_->object("other")->etag, 12, std::nullopt});
  auto part = part_of(ctx);
  ASSERT_TRUE(flush(*part, 12).has_value());
  // The whole list is compared, not just its tail: objects placed with put on the backend are not
  // recorded as requests.
  EXPECT_EQ(backend_->request_names(), Requests{"copy_object"});
  EXPECT_EQ(backend_->object("k")->data, pattern(12, 1));
  // The copy keeps the CRC-64 the stored object had: none here.
  EXPECT_EQ(**ctx->load_object_info(),
            (ObjectInfo{"k", backend_->object("k")->etag, 12, std::nullopt}));

  // The stored object is this very object: nothing changes, nothing is
  // sent (a copy onto itself would be refused).
  auto same = context(inputs(kPart));
  const ObjectInfo stored = stored_info(*backend_->object("k"), "k");
  same->store_object_info(stored);
  auto clean = part_of(same);
  // This count serves both flushes below. The first adds no request, so it still marks the start
  // of what the longer part sends.
  const std::size_t before = backend_->requests().size();
  ASSERT_TRUE(flush(*clean, 12).has_value());
  EXPECT_TRUE(requests_since(before).empty());
  EXPECT_EQ(status_kind(*clean), Kind::Uploaded);
  EXPECT_EQ(clean->status->record().etag, stored.etag);
  EXPECT_EQ(**same->load_object_info(), stored);

  // Another size: filled from the stored object and put.
  auto longer = part_of(same);
  // The stored object ends at byte 12, so a length of 14 takes 12 bytes from it and 2 zeros after
  // its end.
  ASSERT_TRUE(flush(*longer, 14).has_value());
  EXPECT_EQ(requests_since(before), (Requests{"get_object", "put_object"}));
  EXPECT_EQ(backend_->object("k")->data, pattern(12, 1) + std::string(2, '\0'));
}

// Part 2 spans bytes 16 to 31, so the stored object needs at least 32 bytes for a copy of that
// range. With 31 bytes the part is fetched, filled up with a zero and uploaded.
TEST_F(PartFlushTest, AMultipartPartIsCopiedWhenTheStoredObjectCoversItAndUploadedOtherwise) {
  struct Case {
    const char* label;
    std::int64_t stored_size;
    std::function<void(PartWriteStream&, const std::string& upload_id)> arrange;
    Requests requests;
  };
  // Every case but the second has 32 stored bytes. A part whose upload record is stale is still
  // fetched and uploaded there; only the clean part takes the copy.
  const std::vector<Case> cases = {
      {"covered: part copy", 2 * kPart, [](PartWriteStream&, const std::string&) {},
       {"upload_part_copy"}},
      {"one byte short: filled and uploaded", 2 * kPart - 1,
       [](PartWriteStream&, const std::string&) {}, {"get_object", "upload_part"}},
      {"uploaded under this upload with this length: nothing", 2 * kPart,
       [](PartWriteStream& part, const std::string& id) { set_uploaded(part, "k", id, kPart); },
       {}},
      {"uploaded under an earlier upload: again", 2 * kPart,
       [](PartWriteStream& part, const std::string&) { set_uploaded(part, "k", "earlier", kPart); },
       {"get_object", "upload_part"}},
      {"uploaded with another length: again", 2 * kPart,
       [](PartWriteStream& part, const std::string& id) { set_uploaded(part, "k", id, 3); },
       {"get_object", "upload_part"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    backend_->put("stored", pattern(static_cast<std::size_t>(c.stored_size), 9));
    auto ctx = context(inputs(kPart));
    ctx->store_object_info(stored_info(*backend_->object("stored"), "stored"));
    // The upload must be open before the flush, since a part other than the first is refused
    // without one. It also supplies the id that arrange puts into the record.
    ASSERT_TRUE(run(*runtime_, ctx->create_multipart_upload(false, "")).has_value());
    auto part = part_of(ctx, 2);
    c.arrange(*part, ctx->upload_id());
    const std::size_t before = backend_->requests().size();
    auto flushed = flush(*part, kPart);
    ASSERT_TRUE(flushed.has_value()) << flushed.error().to_string();
    EXPECT_EQ(requests_since(before), c.requests);
    // Whichever way the part got there, its record must carry the current upload id and the full
    // length, including after a stale one was replaced.
    auto uploaded = run(*runtime_, part->get_uploaded_part());
    ASSERT_TRUE(uploaded.has_value());
    EXPECT_EQ(uploaded->upload_id, ctx->upload_id());
    EXPECT_EQ(uploaded->part_number, 2);
    EXPECT_EQ(uploaded->length, kPart);
    if (c.requests == Requests{"upload_part_copy"}) {
      // The range has an inclusive end: part 2 starts at (2 - 1) * 16 = 16 and ends at 16 + 16 - 1
      // = 31.
      EXPECT_EQ(backend_->requests().back().detail, "bytes=16-31");
    }
  }
}

// The part becomes Invalid for either status code; only the stream tells them apart. The error's
// text is kept as the reason in both places.
TEST_F(PartFlushTest, RefusalsMarkThePartInvalidAndTheStreamInvalidFor412ElseAborted) {
  for (const int status : {412, 500}) {
    SCOPED_TRACE(status);
    backend_->set_fault([status](const write_testing::WriteRequest& request)
                            -> std::optional<yorv_sdk::YorvError> {
      if (request.operation == "put_object") return server_error(status, "Refused", "");
      return std::nullopt;
    });
    auto ctx = context(inputs(kPart));
    auto part = part_of(ctx);
    write(part, 0, "abc");
    auto failed = flush(*part, 3);
    ASSERT_FALSE(failed.has_value());
    const std::string text = failed.error().to_string();
    EXPECT_EQ(status_kind(*part), Kind::Invalid);
    EXPECT_EQ(part->status->reason(), text);
    EXPECT_EQ(*ctx->load_status(), status == 412 ? WriteStreamStatus::invalid(text)
                                                 : WriteStreamStatus::aborted(text));
    // The data stays inside Invalid until recycled.
    EXPECT_EQ(with_slot(*part, [](const auto& slot) { return slot->local_ranges; }),
              (RangeList{{0, 3}}));

    // A flush of the Invalid part sends nothing and repeats the reason.
    backend_->set_fault({});
    // The failed flush left the stream Invalid or Aborted, and that would stop the next flush
    // before it looks at the part. Opening it again lets the part's own status answer. The fault
    // is gone too, so a request would now succeed.
    ctx->store_status(WriteStreamStatus::opened());
    const std::size_t before = backend_->requests().size();
    auto again = flush(*part, 3);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().storage()->message(), text);
    EXPECT_TRUE(requests_since(before).empty());
    // A stream refused at its gate touches nothing.
    ctx->store_status(WriteStreamStatus::aborted("gone"));
    // The part still holds its own reason, yet "gone" comes back: the stream's status is checked
    // before the part's.
    EXPECT_EQ(flush(*part, 3).error().storage()->message(), "gone");
  }
}

TEST_F(PartFlushTest, APartThatMustGiveWayKeepsItsStatusAndIsCommittedLater) {
  temp_quota_ = QuotaLimiter::create(200);
  auto ctx = context(inputs(kMiB));  // parts go to files
  auto part = part_of(ctx);
  write(part, 0, "abcd");
  // Taking 190 of 200 leaves at most 10 bytes, too few for a part that has to grow to 100.
  ASSERT_TRUE(temp_quota_->try_reserve_with_primary(190, nullptr));  // others take the rest
  // With this set, the flush returns a yield error when it lacks quota. Unlike a refusal this
  // marks neither part nor stream, so the same flush can be tried again.
  ctx->yielding = true;
  auto yielded = flush(*part, 100);
  ASSERT_FALSE(yielded.has_value());
  EXPECT_TRUE(yielded.error().is_yield());
  EXPECT_EQ(status_kind(*part), Kind::Dirty);
  EXPECT_EQ(ctx->load_status()->kind(), WriteStreamStatus::Kind::Opened);
  EXPECT_TRUE(backend_->requests().empty());

  ctx->yielding = false;
  temp_quota_->release(190);
  auto flushed = flush(*part, 100);
  ASSERT_TRUE(flushed.has_value()) << flushed.error().to_string();
  // The 4 written bytes survived the first attempt, and the other 96 up to the length are zeros.
  EXPECT_EQ(backend_->object("k")->data, "abcd" + std::string(96, '\0'));
}

TEST_F(PartFlushTest, ACancelledFlushMarksTheStreamAbortedAndLeavesThePartAsFarAsItGot) {
  temp_quota_ = QuotaLimiter::create(1000);
  auto ctx = context(inputs(kMiB));
  auto part = part_of(ctx);
  write(part, 0, "abcd");

  // Cancelled while it waits for the part's lock: the part is untouched.
  auto held = part->status_lock.try_write();
  // The test holds the part's status lock, so the flush has to queue for it before it can touch
  // the status.
  ASSERT_TRUE(held.has_value());
  auto waiting = runtime_->spawn(part->front_flush(10));
  // Waiting until the flush is queued makes sure that the abort hits it at the lock and not before
  // it has started.
  ASSERT_TRUE(eventually([&] { return part->status_lock.waiter_count() == 1; }));
  waiting.abort();
  EXPECT_FALSE(waiting.join_blocking().has_value());
  held->unlock();
  // The stream is aborted even though the part lost nothing: cancelling at any of these points
  // counts as a failed flush.
  EXPECT_EQ(*ctx->load_status(),
            WriteStreamStatus::aborted("cancel-safety: front_flush was cancelled or panicked"));
  EXPECT_EQ(status_kind(*part), Kind::Dirty);

  // Cancelled once its status is taken out (here while the fill waits for
  // another holder of the part's data): the slot stays empty, and the
  // part's storage goes with the commit, giving its quota back and its
  // file up.
  ctx->store_status(WriteStreamStatus::opened());
  // The path is read while the slot still exists, because after the commit is dropped the part has
  // no status left to ask.
  const std::string file = *with_slot(*part, [](const auto& slot) {
    return slot->storage->file()->file_path();
  });
  // The data's lock and notify live as long as the data: taken here,
  // before the commit moves the data out of the status.
  auto reader = part->status->data().inner_data().try_read();
  ASSERT_TRUE(reader.has_value());
  platform::Notify& notify = part->status->data().notify();
  auto flushing = runtime_->spawn(part->front_flush(10));
  // A waiter on the data's notify shows that the flush is past the status lock, has taken the
  // status out and now waits for the reader to let go.
  ASSERT_TRUE(eventually([&] { return notify.waiter_count() == 1; }));
  flushing.abort();
  EXPECT_FALSE(flushing.join_blocking().has_value());
  reader->unlock();
  EXPECT_EQ(ctx->load_status()->reason(), "cancel-safety: front_flush was cancelled or panicked");
  // The status taken out is not put back. An empty optional is how later operations recognise a
  // commit that was cut off.
  EXPECT_FALSE(part->status.has_value());
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(file); }));
  EXPECT_EQ(temp_quota_->used(), 0u);
  EXPECT_TRUE(backend_->requests().empty());

  // Later operations find no status: they fail and mark the stream (whose
  // first reason stays).
  ctx->store_status(WriteStreamStatus::opened());
  auto uploaded = run(*runtime_, part->get_uploaded_part());
  ASSERT_FALSE(uploaded.has_value());
  EXPECT_EQ(uploaded.error().message(), kStatusIsNone);
  EXPECT_EQ(ctx->load_status()->reason(), "get_uploaded_part: status is None, likely cancelled");
  // Each operation below needs the stream opened again first, both to get past the gate and
  // because an earlier reason would otherwise stay and hide the new one.
  ctx->store_status(WriteStreamStatus::opened());
  auto recycled = run(*runtime_, part->front_recycle());
  ASSERT_FALSE(recycled.has_value());
  EXPECT_EQ(recycled.error().message(), kStatusIsNone);
  EXPECT_EQ(ctx->load_status()->reason(), "front_recycle: status is None, likely cancelled");
  ctx->store_status(WriteStreamStatus::opened());
  auto flushed = flush(*part, 10);
  ASSERT_FALSE(flushed.has_value());
  EXPECT_EQ(ctx->load_status()->reason(), "do_front_flush: status is None, likely cancelled");
}

TEST_F(PartFlushTest, BrokenInvariantsAreReportedWithoutARequest) {
  auto ctx = context(inputs(kPart));
  // A length must lie between 0 and the part size, so -1 and 17 are the nearest values outside.
  for (const std::int64_t length : {std::int64_t{-1}, kPart + 1}) {
    auto flushed = flush(*part_of(ctx), length);
    ASSERT_FALSE(flushed.has_value());
    EXPECT_TRUE(flushed.error().to_string().find("broken invariant") != std::string::npos);
  }
  // A part other than the first, with no multipart upload open.
  auto second = flush(*part_of(ctx, 2), kPart);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().to_string().find("broken invariant") != std::string::npos);
  EXPECT_TRUE(backend_->requests().empty());
}

TEST_F(PartFlushTest, RecyclingReleasesTheDataAndTurnsAnUploadedPartClean) {
  auto ctx = context(inputs(kPart));
  auto part = part_of(ctx);
  write(part, 0, "abc");
  // Recycling gives up the data, not the status: a part written but never committed stays Dirty
  // with an empty slot.
  ASSERT_TRUE(run(*runtime_, part->front_recycle()).has_value());
  EXPECT_EQ(status_kind(*part), Kind::Dirty);
  EXPECT_EQ(with_slot(*part, [](const auto& slot) { return slot.has_value(); }), false);

  write(part, 0, "xyz");
  ASSERT_TRUE(flush(*part, 3).has_value());
  // After a commit the data is held by the stored object, so the recycled part can go back to
  // Clean.
  ASSERT_TRUE(run(*runtime_, part->front_recycle()).has_value());
  EXPECT_EQ(status_kind(*part), Kind::Clean);
  EXPECT_EQ(with_slot(*part, [](const auto& slot) { return slot.has_value(); }), false);
  ASSERT_TRUE(run(*runtime_, part->front_recycle()).has_value());
  EXPECT_EQ(status_kind(*part), Kind::Clean);
  // Recycling drops the upload record along with the data, so a part has to be flushed again
  // before it can report an upload.
  EXPECT_EQ(run(*runtime_, part->get_uploaded_part()).error().message(), "status is not uploaded");
}

}  // namespace
}  // namespace yorvnativeclient_core::random_write_testing::part_flush_tests
