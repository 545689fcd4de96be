/*
 * Checks SHA-256, HMAC-SHA-256 and MD5 against published vectors, and then their different call
 * forms against each other. Hashers fed whole, in uneven pieces or byte by byte must end at the
 * expected digest, and a finished or moved SHA-256 hasher must carry on correctly. HMAC is also
 * tried over its text and byte overloads and from several threads at once. The vectors are written
 * in hex, so the tests depend on the hex functions too.
 */
#include "platform/codec/digest.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/codec/encoding.h"

namespace platform {
namespace {

// A malformed literal fails the test but still yields an empty vector, because gtest's ASSERT
// macros cannot be used in a function that returns a value.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
  auto bytes = hex_decode(hex);
  EXPECT_TRUE(bytes.has_value()) << hex;
  return bytes.value_or(std::vector<std::uint8_t>{});
}

struct DigestCase {
  std::string message;
  std::string expected_hex;
};

TEST(Sha256, KnownVectors) {
  const std::vector<DigestCase> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex_lower(sha256(c.message)), c.expected_hex) << c.message;
    Sha256 incremental;
    EXPECT_EQ(hex_lower(incremental.update(c.message).finish()), c.expected_hex) << c.message;
  }
}

TEST(Sha256, IncrementalMatchesOneShotAcrossPiecesAndRestartsAfterFinish) {
  // A million "a" (FIPS 180 long vector) fed in uneven pieces that straddle blocks.
  const std::string million(1'000'000, 'a');
  Sha256 hasher;
  std::size_t offset = 0;
  // The sizes run 1, 4, 13, 40, 121 and on, so the first pieces end at bytes 1, 5, 18, 58 and 179,
  // none of them on the edge of a 64-byte block. The last piece is cut to what is left.
  for (std::size_t piece = 1; offset < million.size(); piece = piece * 3 + 1) {
    const std::size_t n = std::min(piece, million.size() - offset);
    hasher.update(std::string_view(million).substr(offset, n));
    // One-shot digests on the same thread must not disturb the running state.
    (void)sha256("interleaved");
    offset += n;
  }
  EXPECT_EQ(hex_lower(hasher.finish()),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // finish leaves the hasher at the start of a new message, so no reset is called. The next line
  // then finishes with no input at all and must give the digest of the empty string.
  EXPECT_EQ(hasher.update("abc").finish(), sha256("abc"));
  EXPECT_EQ(hasher.finish(), sha256(""));
}

TEST(Sha256, MovedHasherKeepsItsState) {
  Sha256 first;
  first.update("ab");
  // "ab" is less than a block, so the move must carry over the bytes still waiting as well as the
  // running hash values.
  Sha256 second = std::move(first);
  second.update("c");
  EXPECT_EQ(second.finish(), sha256("abc"));
}

// Keys and data are held as bytes because several of the vectors are not text.
struct HmacCase {
  const char* name;
  std::vector<std::uint8_t> key;
  std::vector<std::uint8_t> data;
  std::string expected_hex;
};

// RFC 4231 test cases 1-4, 6 and 7 (5 is a truncated output).
std::vector<HmacCase> rfc4231_cases() {
  // The view ends before the literal's terminating NUL, which would otherwise become part of the
  // key or data and change the digest.
  auto text = [](std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  return {
      {"case1", std::vector<std::uint8_t>(20, 0x0b), text("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"case2", text("Jefe"), text("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"case3", std::vector<std::uint8_t>(20, 0xaa), std::vector<std::uint8_t>(50, 0xdd),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"case4", from_hex("0102030405060708090a0b0c0d0e0f10111213141516171819"),
       std::vector<std::uint8_t>(50, 0xcd),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"case6 key longer than a block", std::vector<std::uint8_t>(131, 0xaa),
       text("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"case7 key and data longer than a block", std::vector<std::uint8_t>(131, 0xaa),
       text("This is a test using a larger than block-size key and a larger than block-size "
            "data. The key needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
}

TEST(HmacSha256, Rfc4231Vectors) {
  for (const auto& c : rfc4231_cases()) {
    EXPECT_EQ(hex_lower(hmac_sha256(c.key, c.data)), c.expected_hex) << c.name;
  }
}

TEST(HmacSha256, OverloadsAgreeAndADigestKeysTheNextStep) {
  const std::string key = "secret";
  const std::string data = "20240102";
  const std::vector<std::uint8_t> key_bytes(key.begin(), key.end());
  const std::vector<std::uint8_t> data_bytes(data.begin(), data.end());
  // The same key and data go through the text, byte and mixed overloads, and all must reach this
  // value.
  const Sha256Digest first = hmac_sha256(key, data);
  EXPECT_EQ(first, hmac_sha256(key_bytes, data_bytes));
  EXPECT_EQ(first, hmac_sha256(key_bytes, data));
  EXPECT_EQ(first, hmac_sha256(key, data_bytes));

  // A key of exactly one block is used as is; one byte longer is hashed first.
  const std::string block_key(64, 'k');
  const std::string long_key(65, 'k');
  // If a 64-byte key were hashed first, both sides would be equal, so the inequality shows that it
  // is not. With 65 bytes the two sides must agree.
  EXPECT_NE(hmac_sha256(block_key, "m"), hmac_sha256(sha256(block_key), "m"));
  EXPECT_EQ(hmac_sha256(long_key, "m"), hmac_sha256(sha256(long_key), "m"));

  // The digest goes in as 32 raw key bytes, not as hex; the text built from the same bytes must
  // therefore act as the same key.
  const Sha256Digest second = hmac_sha256(first, "region");
  const std::string first_as_text(first.begin(), first.end());
  EXPECT_EQ(second, hmac_sha256(first_as_text, "region"));
  EXPECT_EQ(hex_lower(hmac_sha256("", "")),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(HmacSha256, ThreadsGetTheSameAnswers) {
  const auto cases = rfc4231_cases();
  std::vector<std::thread> threads;
  // One counter for each thread, all made before the threads start, so no two threads write to the
  // same element and the vector never moves.
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it. The rest is shared by reference
    // and stays alive until the joins below.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 500; ++round) {
        for (const auto& c : cases) {
          // Counts mismatches instead of reporting each one, so 500 rounds of six cases end in a
          // single check for each thread.
          if (hex_lower(hmac_sha256(c.key, c.data)) != c.expected_hex) ++mismatches[t];
        }
      }
    });
  }
  // The counters may be read only after the joins, and a std::thread destroyed while still
  // joinable would end the process.
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

TEST(Md5, Rfc1321Vectors) {
  const std::vector<DigestCase> cases = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex_lower(md5(c.message)), c.expected_hex) << c.message;
    Md5 incremental;
    // The view points at the loop's own copy of the character, so update has to take the byte in
    // before it returns.
    for (char ch : c.message) incremental.update(std::string_view(&ch, 1));
    EXPECT_EQ(hex_lower(incremental.finish()), c.expected_hex) << c.message;
  }
}

}  // namespace
}  // namespace platform
