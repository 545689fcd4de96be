// Whole-pass integrity of read streams: the CRC-64 of a pass from offset 0
// is checked by the read that hands out the object's last byte, whatever
// its size; without a CRC-64 from the caller the stream takes the one the
// answers carry and requires them to agree; a cut body is resumed from the
// byte where it stopped; a failed read does not leave the rest of the pass
// unverified.
#include <gtest/gtest.h>

#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "support/read_test_support.h"

namespace yorvnativeclient_core::read_stream::testing {
namespace {

// What a caller tells the stream when opening it.
enum class Facts { Everything, EtagAndSize, Nothing };

const char* facts_label(Facts facts) {
  switch (facts) {
    case Facts::Everything:
      return "etag, size and crc64 given";
    case Facts::EtagAndSize:
      return "etag and size given";
    case Facts::Nothing:
      return "nothing given";
  }
  return "";
}

class ReadIntegrityTest : public ReadFixture {
 protected:
  std::shared_ptr<ReadStream> open_with(const std::string& key, Facts facts) {
    std::optional<std::string> etag;
    std::optional<std::int64_t> size;
    std::optional<std::uint64_t> crc64;
    if (facts != Facts::Nothing) {
      auto object = memory_->stat("b", key);
      EXPECT_TRUE(object.has_value());
      etag = object->etag;
      size = object->size;
      if (facts == Facts::Everything) crc64 = object->crc64;
    }
    return run(*runtime_, client_->async_get_object("b", key, etag, size, crc64, false, false,
                                                    false, std::nullopt, std::nullopt,
                                                    std::nullopt));
  }

  // Reads from offset 0 up to `size` and stops there, as the common loop
  // does: the bytes read, or the first error with the offset that met it.
  struct UpToSize {
    std::string bytes;
    std::optional<yorv_sdk::YorvError> error;
  };
  static UpToSize read_up_to(ReadStream& stream, std::int64_t size, std::int64_t length,
                             bool read_once) {
    UpToSize out;
    while (static_cast<std::int64_t>(out.bytes.size()) < size) {
      auto piece = stream.read(static_cast<std::int64_t>(out.bytes.size()), length, read_once);
      if (!piece) {
        out.error = piece.error();
        return out;
      }
      if (!*piece) break;
      out.bytes.append((*piece)->view());
    }
    return out;
  }

};

// A damaged byte reaches no reader that reads to the size without an error:
// the read that hands out the last byte fails, small or large, read once
// or filled, whatever the caller told of the object.
TEST_F(ReadIntegrityTest, TheReadThatDeliversTheLastByteChecksThePass) {
  struct Style {
    const char* label;
    std::int64_t length;
    bool read_once;
  };
  const Style styles[] = {
      {"small reads, read once", 65536, true},
      {"large reads, read once", 1179648, true},
      {"filled reads", 700000, false},
      {"one read of the whole object", 3 * kMiB + 5, false},
  };
  const std::int64_t size = 3 * kMiB + 5;
  const std::string data = put("k", static_cast<std::size_t>(size), 3);
  for (Facts facts : {Facts::Everything, Facts::EtagAndSize, Facts::Nothing}) {
    for (const Style& style : styles) {
      SCOPED_TRACE(std::string(facts_label(facts)) + ", " + style.label);
      faults_->clear();
      auto stream = open_with("k", facts);
      // One byte of the first answer is damaged.
      faults_->inject({GetFault::CorruptByte, std::nullopt, 17, 0, 1});
      UpToSize read = read_up_to(*stream, size, style.length, style.read_once);
      ASSERT_TRUE(read.error.has_value()) << "a damaged pass read without an error";
      EXPECT_EQ(read.error->message().rfind("[read_stream] mismatched crc64, expected ", 0), 0u)
          << read.error->message();
      // Every later read of the pass fails the same way.
      auto later = stream->read(size, 100, false);
      ASSERT_FALSE(later.has_value());
      EXPECT_EQ(later.error().message(), read.error->message());
      // A new pass from offset 0 reads the right bytes and checks them.
      UpToSize again = read_up_to(*stream, size, style.length, style.read_once);
      ASSERT_FALSE(again.error.has_value()) << again.error->to_string();
      EXPECT_TRUE(again.bytes == data);
    }
  }
}

// A reader that looked elsewhere first (a footer, the last bytes, a sample)
// and then reads the whole object from offset 0 starts the pipeline afresh
// there: that pass is checked like a first one. Without damage it reads
// the object with no error.
TEST_F(ReadIntegrityTest, APassFromOffsetZeroAfterReadsElsewhereIsChecked) {
  const std::int64_t size = 3 * kMiB + 5;
  const std::string data = put("k", static_cast<std::size_t>(size), 6);
  struct Before {
    const char* label;
    std::vector<std::pair<std::int64_t, std::int64_t>> reads;  // offset, length
  };
  const Before befores[] = {
      {"a read in the middle", {{kMiB + 7, 4096}}},
      {"the last bytes", {{size - 100, 100}}},
      {"the end, then the middle", {{size - 8, 8}, {2 * kMiB, 70000}}},
  };
  for (Facts facts : {Facts::Everything, Facts::EtagAndSize, Facts::Nothing}) {
    for (const Before& before : befores) {
      for (const bool damaged : {true, false}) {
        SCOPED_TRACE(std::string(facts_label(facts)) + ", " + before.label +
                     (damaged ? ", damaged" : ", sound"));
        faults_->clear();
        auto stream = open_with("k", facts);
        for (const auto& [offset, length] : before.reads) {
          auto piece = stream->read(offset, length, false);
          ASSERT_TRUE(piece.has_value()) << piece.error().to_string();
          ASSERT_TRUE(piece->has_value());
          EXPECT_EQ((*piece)->view(), std::string_view(data).substr(offset, length));
        }
        if (damaged) faults_->inject({GetFault::CorruptByte, std::nullopt, 17, 0, 1});
        UpToSize read = read_up_to(*stream, size, 700000, false);
        if (damaged) {
          ASSERT_TRUE(read.error.has_value()) << "a damaged pass read without an error";
          EXPECT_EQ(read.error->message().rfind("[read_stream] mismatched crc64, expected ", 0),
                    0u)
              << read.error->message();
        } else {
          ASSERT_FALSE(read.error.has_value()) << read.error->to_string();
          EXPECT_TRUE(read.bytes == data);
        }
      }
    }
  }
}

// A first read past the end learns the size from the refused range, which
// names no etag. When the object is then replaced, the stream must not cut
// the new object's bytes at the old size: another size fails the read; the
// same size is read as the new object, and the stream stays on it.
TEST_F(ReadIntegrityTest, AStreamThatLearnedOnlyTheSizeReadsOneObject) {
  const std::int64_t size = 100000;
  put("k", static_cast<std::size_t>(size), 1);
  {
    SCOPED_TRACE("replaced by a larger object");
    auto stream = open_with("k", Facts::Nothing);
    auto past = stream->read(size, 10, false);
    ASSERT_TRUE(past.has_value()) << past.error().to_string();
    EXPECT_FALSE(past->has_value());
    put("k", 3 * static_cast<std::size_t>(size), 2);
    auto read = stream->read(47, 4096, false);
    ASSERT_FALSE(read.has_value()) << "read " << (*read ? (**read).size() : 0) << " bytes";
    EXPECT_NE(read.error().message().find("was replaced while it was read"), std::string::npos)
        << read.error().message();
  }
  {
    SCOPED_TRACE("replaced by an object of the same size");
    put("k", static_cast<std::size_t>(size), 1);
    auto stream = open_with("k", Facts::Nothing);
    auto past = stream->read(size + 5, 10, false);
    ASSERT_TRUE(past.has_value()) << past.error().to_string();
    const std::string replaced = put("k", static_cast<std::size_t>(size), 3);
    auto read = stream->read(47, 4096, false);
    ASSERT_TRUE(read.has_value() && read->has_value()) << read.error().to_string();
    EXPECT_EQ((*read)->view(), std::string_view(replaced).substr(47, 4096));
    // Replaced once more: the stream is on the object it began to read.
    put("k", static_cast<std::size_t>(size), 4);
    auto later = stream->read(80000, 4096, false);
    if (later.has_value()) {
      ASSERT_TRUE(later->has_value());
      EXPECT_EQ((*later)->view(), std::string_view(replaced).substr(80000, 4096));
    }
  }
}

// Without a CRC-64 from the caller the answers' must agree. A wrong one
// fails the read that meets it, in the middle of a pass or at its end; the
// read asked again continues with the CRC-64 the next answer tells, and the
// pass ends verified. A CRC-64 the caller gave is the reference: answers
// that tell another do not fail the pass, the bytes decide.
TEST_F(ReadIntegrityTest, AnswersMustAgreeOnTheCrc64UnlessTheCallerGaveIt) {
  const std::string data = put("k", 3 * kMiB + 5, 4);
  const std::uint64_t wrong = memory_->stat("b", "k")->crc64 ^ 0x5a5a;
  struct Case {
    const char* label;
    Facts facts;
    int wrong_answer;  // which get tells the wrong CRC-64 (0: the first)
    bool fails_once;
  };
  const Case cases[] = {
      {"first answer wrong, etag and size given", Facts::EtagAndSize, 0, true},
      {"a later answer wrong, etag and size given", Facts::EtagAndSize, 1, true},
      {"first answer wrong, nothing given", Facts::Nothing, 0, true},
      {"a later answer wrong, nothing given", Facts::Nothing, 1, true},
      {"an answer wrong, crc64 given", Facts::Everything, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    faults_->clear();
    auto stream = open_with("k", c.facts);
    if (c.wrong_answer > 0) {
      faults_->inject({GetFault::ShortBody, std::nullopt, 1 << 30, 0, c.wrong_answer});
    }
    faults_->inject({GetFault::WrongCrc64, std::nullopt, 0, static_cast<std::int64_t>(wrong), 1});
    int failures = 0;
    std::string out;
    while (true) {
      auto piece = stream->read(static_cast<std::int64_t>(out.size()), 700000, false);
      if (!piece) {
        ++failures;
        ASSERT_LE(failures, 2) << piece.error().to_string();
        const std::string& message = piece.error().message();
        EXPECT_TRUE(message.find("crc64 of object [k] in bucket [b] differs between answers") !=
                        std::string::npos ||
                    message.find("mismatched crc64") != std::string::npos)
            << message;
        if (message.find("mismatched crc64") != std::string::npos) out.clear();
        continue;
      }
      if (!*piece) break;
      const std::string_view got = (*piece)->view();
      ASSERT_EQ(got, std::string_view(data).substr(out.size(), got.size()));
      out.append(got);
    }
    EXPECT_EQ(failures > 0, c.fails_once);
    EXPECT_TRUE(out == data);
    EXPECT_EQ(stream->crc64(), memory_->stat("b", "k")->crc64);
  }
}

// One range read in one pass whose only answer told a wrong CRC-64: the
// pass fails at its end, and the next pass from offset 0 believes the next
// answer.
TEST_F(ReadIntegrityTest, ALearnedCrc64ThatTheBytesDenyIsForgotten) {
  const std::string data = put("k", 300000, 5);
  const std::uint64_t wrong = memory_->stat("b", "k")->crc64 ^ 1;
  auto stream = open_with("k", Facts::EtagAndSize);
  faults_->inject({GetFault::WrongCrc64, std::nullopt, 0, static_cast<std::int64_t>(wrong), 1});
  auto first = read_all(*stream, 65536);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().message().rfind("[read_stream] mismatched crc64, expected " +
                                              std::to_string(wrong),
                                          0),
            0u)
      << first.error().message();
  auto second = read_all(*stream, 65536);
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  EXPECT_EQ(*second, data);
}

// A body cut after some bytes is resumed from the byte where it stopped,
// with a ranged get that names the etag: no byte is fetched twice. The
// resumes share the get's retries: one more cut than that fails the read.
TEST_F(ReadIntegrityTest, ACutBodyIsResumedFromTheByteWhereItStopped) {
  const std::string data = put("k", 2 * kMiB, 6);
  const std::string etag = memory_->stat("b", "k")->etag;
  for (GetFault kind : {GetFault::CutBody, GetFault::ShortBody}) {
    SCOPED_TRACE(kind == GetFault::CutBody ? "cut" : "short");
    faults_->clear();
    faults_->clear_log();
    auto stream = open_with("k", Facts::Everything);
    faults_->inject({kind, std::nullopt, 300000, 0, 1});
    auto first = stream->read(0, kMiB, false);
    ASSERT_TRUE(first.has_value() && first->has_value()) << first.error().to_string();
    EXPECT_EQ((*first)->view(), std::string_view(data).substr(0, kMiB));
    const std::vector<std::string> gets = faults_->get_log();
    ASSERT_GE(gets.size(), 2u);
    EXPECT_EQ(gets[0], "k bytes=0-1048575");
    EXPECT_EQ(gets[1], "k bytes=300000-1048575");
    EXPECT_EQ(faults_->if_match_log()[1], std::optional<std::string>(etag));
    // The range's CRC-64 spans both answers: the pass ends verified.
    auto rest = stream->read(kMiB, kMiB, false);
    ASSERT_TRUE(rest.has_value() && rest->has_value()) << rest.error().to_string();
    EXPECT_EQ((*rest)->view(), std::string_view(data).substr(kMiB));
    auto end = stream->read(2 * kMiB, kMiB, false);
    ASSERT_TRUE(end.has_value()) << end.error().to_string();
    EXPECT_FALSE(end->has_value());
  }
  for (int cuts : {3, 4}) {
    SCOPED_TRACE(cuts);
    faults_->clear();
    faults_->clear_log();
    auto stream = open_with("k", Facts::Everything);
    faults_->inject({GetFault::CutBody, std::nullopt, 100000, 0, cuts});
    auto read = stream->read(0, kMiB, false);
    const std::vector<std::string> gets = faults_->get_log();
    ASSERT_GE(gets.size(), 4u);
    for (int at = 0; at < 4; ++at) {
      EXPECT_EQ(gets[at], "k bytes=" + std::to_string(at * 100000) + "-1048575");
    }
    if (cuts == 3) {
      ASSERT_TRUE(read.has_value() && read->has_value()) << read.error().to_string();
      EXPECT_EQ((*read)->view(), std::string_view(data).substr(0, kMiB));
    } else {
      EXPECT_EQ(gets.size(), 4u);
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().message().rfind("read object [k] in bucket [b] failed, ", 0), 0u)
          << read.error().message();
    }
  }
}

// A read that fails after it took whole ranges, or in the middle of one,
// is asked again at its offset: the stream goes back to a range boundary
// whose CRC-64 it knows, so the pass stays verified. A damaged byte later
// in the pass is still found; without one the pass ends clean.
TEST_F(ReadIntegrityTest, AFailedReadKeepsThePassVerified) {
  const std::string data = put("k", 10 * kMiB + 77, 7);
  struct Case {
    const char* label;
    InjectedFault failure;
  };
  const Case cases[] = {
      {"a range's request fails", {GetFault::Fail, status_error(404, "NoSuchKey"), 0, 0, 1}},
      {"a range's body is cut beyond its retries", {GetFault::CutBody, std::nullopt, 50000, 0, 4}},
  };
  for (const Case& c : cases) {
    for (bool damaged : {false, true}) {
      SCOPED_TRACE(std::string(c.label) + (damaged ? ", a later byte damaged" : ""));
      faults_->clear();
      auto stream = open_with("k", Facts::Everything);
      faults_->inject({GetFault::ShortBody, std::nullopt, 1 << 30, 0, 1});
      faults_->inject(c.failure);
      if (damaged) faults_->inject({GetFault::CorruptByte, std::nullopt, 4321, 0, 1});
      auto read = read_through(*stream, data, 700000);
      if (damaged) {
        ASSERT_FALSE(read.has_value()) << "a damaged pass read without an error";
        EXPECT_EQ(read.error().message().rfind("[read_stream] mismatched crc64", 0), 0u)
            << read.error().message();
      } else {
        ASSERT_TRUE(read.has_value()) << read.error().to_string();
        EXPECT_TRUE(*read == data);
      }
    }
  }
}

// A range asked with the stream's etag and answered with another is of
// another object; the same tag written with or without its quotes or weak
// mark is not, nor is an answer that names none.
TEST(AnsweredEtagTest, OnlyAnotherTagNamesAnotherObject) {
  struct Case {
    const char* answered;
    const char* asked;
    bool another;
  };
  const Case cases[] = {
      {"\"abc\"", "\"abc\"", false}, {"abc", "\"abc\"", false},
      {"W/\"abc\"", "abc", false},    {"", "\"abc\"", false},
      {"\"abd\"", "\"abc\"", true}, {"abc-2", "abc", true},
      {"\"\"", "abc", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.answered) + " asked as " + c.asked);
    EXPECT_EQ(names_another_etag(c.answered, c.asked), c.another);
  }
}

// An etag given without a size names the object to read: ranges are asked
// with it until an answer sets the latch, and an answer that names no etag
// latches the given one, so that later ranges stay pinned to it.
TEST(GivenEtagTest, AnEtagGivenAloneIsAskedWithUntilTheLatchHoldsOne) {
  ObjectInfo alone("bkt", "key", std::nullopt, std::string("\"e1\""), std::nullopt, std::nullopt);
  EXPECT_FALSE(alone.is_set());
  EXPECT_EQ(alone.request_etag(), std::optional<std::string>("\"e1\""));
  alone.set_etag_size("", 10, 0, std::nullopt);
  EXPECT_EQ(alone.try_get_etag(), std::optional<std::string>("\"e1\""));
  EXPECT_EQ(alone.request_etag(), std::optional<std::string>("\"e1\""));

  ObjectInfo answered("bkt", "key", std::nullopt, std::string("e1"), std::nullopt, std::nullopt);
  answered.set_etag_size("\"e1\"", 10, 0, std::nullopt);
  EXPECT_EQ(answered.request_etag(), std::optional<std::string>("\"e1\""));

  ObjectInfo failed("bkt", "key", std::nullopt, std::string("e1"), std::nullopt, std::nullopt);
  failed.set_unknown(std::nullopt);
  EXPECT_EQ(failed.try_get_etag(), std::optional<std::string>(""));
  EXPECT_EQ(failed.request_etag(), std::nullopt);

  ObjectInfo none("bkt", "key", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(none.request_etag(), std::nullopt);
}

TEST(GivenEtagTest, TheReplacedErrorNamesBothTagsOnlyForAnotherObject) {
  EXPECT_FALSE(replaced_while_read("bkt", "key", "\"e1\"", "e1").has_value());
  EXPECT_FALSE(replaced_while_read("bkt", "key", "", "e2").has_value());
  auto replaced = replaced_while_read("bkt", "key", "e1", "e2");
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(replaced->message(),
            "object [key] in bucket [bkt] was replaced while it was read: asked for etag e1, "
            "answered with etag e2");
}

}  // namespace
}  // namespace yorvnativeclient_core::read_stream::testing
