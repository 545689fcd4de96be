// Shared byte buffers: views that share storage, growable buffers that
// freeze without copying, and storage lent by an owner.
#include "platform/base/bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "mapped_memory.h"

namespace platform {
namespace {

// Byte i holds first + i modulo 256, so a view that starts at the wrong offset shows up as wrong
// contents. The values repeat after 256 bytes.
std::vector<std::uint8_t> counting(std::size_t size, std::uint8_t first = 0) {
  std::vector<std::uint8_t> data(size);
  std::iota(data.begin(), data.end(), first);
  return data;
}

std::vector<std::uint8_t> contents(const Bytes& bytes) {
  return std::vector<std::uint8_t>(bytes.data(), bytes.data() + bytes.size());
}

// Storage whose release is observable.
struct Lent {
  // The flag is borrowed and written by the destructor, so it must outlive every reference to this
  // object.
  Lent(std::vector<std::uint8_t> contents, bool* flag)
      : data(std::move(contents)), released(flag) {}
  ~Lent() { *released = true; }
  std::vector<std::uint8_t> data;
  bool* released;
};

// One slice request against a 100-byte buffer, and the range it should come down to after
// clamping.
struct SliceCase {
  std::string name;
  std::size_t offset;
  std::size_t length;
  std::size_t expected_offset;
  std::size_t expected_size;
};

TEST(BytesTest, SlicesShareStorageAndClampToTheBuffer) {
  const std::vector<SliceCase> cases = {
      {"middle", 10, 20, 10, 20},
      {"to the end", 90, SIZE_MAX, 90, 10},
      {"length past the end", 95, 50, 95, 5},
      {"whole", 0, SIZE_MAX, 0, 100},
      {"empty at the end", 100, 5, 100, 0},
      {"offset past the end", 150, 5, 100, 0},
  };
  const auto data = counting(100);
  const Bytes bytes = Bytes::copy_from(std::span(data.data(), data.size()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes slice = bytes.slice(c.offset, c.length);
    EXPECT_EQ(slice.size(), c.expected_size);
    // Equal addresses prove that nothing was copied. For an offset of 150 this also pins the empty
    // slice to the end of the buffer, data() + 100.
    EXPECT_EQ(slice.data(), bytes.data() + c.expected_offset);
    EXPECT_EQ(contents(slice),
              std::vector<std::uint8_t>(data.begin() + c.expected_offset,
                                        data.begin() + c.expected_offset + c.expected_size));
    // A slice reports the capacity of the whole storage, because even a short slice keeps all of
    // it alive.
    EXPECT_EQ(slice.storage_capacity(), bytes.storage_capacity());
  }
}

TEST(BytesTest, SplitToHandsOverTheHeadAndKeepsTheRest) {
  const auto data = counting(10);
  Bytes bytes = Bytes::copy_from(std::span(data.data(), data.size()));
  const std::uint8_t* start = bytes.data();

  Bytes head = bytes.split_to(3);
  EXPECT_EQ(contents(head), std::vector<std::uint8_t>({0, 1, 2}));
  EXPECT_EQ(head.data(), start);
  EXPECT_EQ(contents(bytes), std::vector<std::uint8_t>({3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(bytes.data(), start + 3);

  Bytes rest = bytes.split_to(100);  // more than is left: all of it
  EXPECT_EQ(contents(rest), std::vector<std::uint8_t>({3, 4, 5, 6, 7, 8, 9}));
  EXPECT_TRUE(bytes.empty());
  EXPECT_TRUE(bytes.split_to(1).empty());

  rest.advance(5);
  EXPECT_EQ(contents(rest), std::vector<std::uint8_t>({8, 9}));
  // Only two bytes are left, so advancing by 5 has to stop at the end instead of running past it.
  rest.advance(5);
  EXPECT_TRUE(rest.empty());
}

TEST(BytesTest, FreezeHandsOverTheBufferWithoutCopying) {
  BytesMut buffer(64);
  buffer.append(std::string_view("frozen"));
  // The six bytes fit the capacity of 64 asked for, so this is the address the frozen view must
  // show.
  const std::uint8_t* storage = buffer.data();

  Bytes frozen = std::move(buffer).freeze();
  EXPECT_EQ(frozen.data(), storage);
  EXPECT_EQ(frozen.view(), "frozen");
  EXPECT_EQ(frozen.storage_capacity(), 64u);
  // Size and capacity must both drop to zero. A source that still believed in its 64 bytes would
  // write the next append into storage now owned by the frozen view.
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(buffer.capacity(), 0u);

  // The emptied buffer is usable again and does not touch the frozen one.
  buffer.append(std::string_view("again"));
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(buffer.data()), buffer.size()), "again");
  EXPECT_EQ(frozen.view(), "frozen");

  // A buffer that was never given any bytes must freeze as well, to an empty view.
  EXPECT_TRUE(BytesMut().freeze().empty());
}

TEST(BytesTest, MovedFromBufferIsEmpty) {
  BytesMut source;
  source.append(std::string_view("contents"));
  BytesMut moved(std::move(source));
  EXPECT_EQ(moved.size(), 8u);
  EXPECT_EQ(source.size(), 0u);
  EXPECT_EQ(source.capacity(), 0u);
  source.append(std::string_view("x"));  // must not write through a stale size

  BytesMut assigned;
  assigned.append(std::string_view("old"));
  // The target already holds "old", so the assignment has to replace contents and not just fill an
  // empty buffer.
  assigned = std::move(moved);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(assigned.data()), assigned.size()),
            "contents");
  EXPECT_EQ(moved.size(), 0u);
  EXPECT_EQ(moved.capacity(), 0u);
}

TEST(BytesTest, AppendKeepsEveryByteAcrossGrowth) {
  // Sizes that cross the capacity at odd points, and one large span.
  const std::vector<std::size_t> sizes = {0, 1, 7, 16, 1000, 3 * 1024 * 1024 + 5, 3, 0, 65536};
  BytesMut buffer;
  std::vector<std::uint8_t> expected;
  std::uint8_t next = 0;
  for (std::size_t size : sizes) {
    auto piece = counting(size, next);
    // Each piece starts 37 above the one before, wrapping at 256, so bytes that end up in the
    // wrong place after a growth do not pass for the right ones.
    next = static_cast<std::uint8_t>(next + 37);
    buffer.append(std::span(piece.data(), piece.size()));
    expected.insert(expected.end(), piece.begin(), piece.end());
    // This stops the test on a mismatch, because the comparison after the loop reads
    // expected.size() bytes from the buffer and would run past a shorter one.
    ASSERT_EQ(buffer.size(), expected.size());
    ASSERT_GE(buffer.capacity(), buffer.size());
  }
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer.data()));
  Bytes frozen = std::move(buffer).freeze();
  EXPECT_EQ(contents(frozen), expected);
}

TEST(BytesTest, ReservedRoomIsFilledInPlace) {
  BytesMut buffer;
  buffer.reserve(1 << 20);
  const std::uint8_t* storage = buffer.data();
  auto piece = counting(4096);
  // 256 pieces of 4096 bytes make exactly 1 << 20, so the last append uses up the reserved room
  // without any reason to move the storage.
  for (int i = 0; i < 256; ++i) buffer.append(std::span(piece.data(), piece.size()));
  EXPECT_EQ(buffer.data(), storage);
  EXPECT_EQ(buffer.size(), 1u << 20);

  // resize keeps what is there and grows past the capacity.
  buffer.resize(10);
  buffer.resize((1 << 20) + 10);
  // Only ten bytes were in the buffer when it grew, so only those are sure to equal the start of
  // the piece.
  EXPECT_TRUE(std::equal(piece.begin(), piece.begin() + 10, buffer.data()));
  EXPECT_EQ(buffer.size(), (1u << 20) + 10);
  buffer.clear();
  EXPECT_TRUE(buffer.empty());
  // clear drops the contents but keeps the storage for reuse.
  EXPECT_GE(buffer.capacity(), (1u << 20) + 10);
}

TEST(BytesTest, FromOwnerKeepsTheStorageUntilTheLastViewGoes) {
  bool released = false;
  auto lent = std::make_shared<Lent>(counting(32), &released);
  // The view covers bytes 8 to 23 of the 32 lent, so its first value is 8, and the slice(4, 4)
  // taken below starts at 12.
  std::span<const std::uint8_t> view(lent->data.data() + 8, 16);

  // The full 32 bytes are passed as the capacity, not the 16 in view, since that is how much
  // memory the view holds on to.
  Bytes bytes = Bytes::from_owner(lent, view, lent->data.size());
  // With the local pointer gone, only the Bytes objects keep the owner alive, so the flag tells
  // when the last of them lets go.
  lent.reset();
  EXPECT_EQ(bytes.data(), view.data());
  EXPECT_EQ(bytes.size(), 16u);
  EXPECT_EQ(bytes.storage_capacity(), 32u);

  Bytes slice = bytes.slice(4, 4);
  Bytes copy = bytes;
  // The views are dropped one by one, the original first, to show that a four-byte slice alone is
  // enough to hold the storage.
  bytes.clear();
  EXPECT_FALSE(released);
  copy = Bytes();
  EXPECT_FALSE(released);
  EXPECT_EQ(contents(slice), std::vector<std::uint8_t>({12, 13, 14, 15}));
  slice = Bytes();
  EXPECT_TRUE(released);
}

TEST(BytesTest, FromOwnerCountsTheDataWithoutACapacity) {
  auto owner = std::make_shared<std::vector<std::uint8_t>>(counting(10));
  Bytes bytes = Bytes::from_owner(owner, std::span(owner->data(), 4));
  // Without a capacity argument the four bytes of the span are counted, although the vector behind
  // them holds ten.
  EXPECT_EQ(bytes.storage_capacity(), 4u);
}

TEST(BytesTest, CopiesAreIndependentOfTheirSource) {
  std::string text = "source text";
  Bytes copied = Bytes::copy_from(text);
  text[0] = 'X';
  EXPECT_EQ(copied.view(), "source text");
  EXPECT_TRUE(Bytes::copy_from(std::string_view()).empty());

  std::vector<std::uint8_t> vector = counting(5);
  const std::uint8_t* storage = vector.data();
  Bytes taken = Bytes::from_vector(std::move(vector));
  // Moving a vector hands over its heap block, so the address noted before the move must come back
  // unchanged.
  EXPECT_EQ(taken.data(), storage);
  EXPECT_EQ(contents(taken), counting(5));
}

// Buffers of mapped pages: the same bytes as a heap buffer, and their pages
// go back to the system when the last owner goes (the heap would keep them).
class MappedBytesTest : public ::testing::TestWithParam<BytesMut::Memory> {};

TEST_P(MappedBytesTest, HoldTheBytesAndUnmapWithTheLastOwner) {
  // 12,293 bytes, deliberately not a whole number of pages: the capacity must still be the size
  // asked for and not the rounded mapping.
  constexpr std::size_t kSize = 3 * 4096 + 5;
  BytesMut buffer(kSize, GetParam());
  ASSERT_EQ(buffer.capacity(), kSize);
  EXPECT_EQ(buffer.size(), 0u);
  const std::uint8_t* first = buffer.data();
  // The later checks that the pages are gone mean something only if they were seen as mapped
  // first, so the test stops here otherwise.
  ASSERT_TRUE(yorv_test::is_mapped(first, kSize));

  const auto piece = counting(kSize);
  buffer.append(std::span(piece.data(), piece.size()));
  EXPECT_EQ(buffer.data(), first);

  // Growing copies the bytes into new pages and unmaps the old ones.
  buffer.append(std::span(piece.data(), piece.size()));
  // The old pointer dangles from here on; it serves only as an address to ask about and must not
  // be read.
  EXPECT_FALSE(yorv_test::is_mapped(first, kSize));
  const std::uint8_t* grown = buffer.data();
  const std::size_t grown_capacity = buffer.capacity();
  ASSERT_GE(grown_capacity, 2 * kSize);

  // Frozen, the pages live as long as any view of them.
  Bytes frozen = std::move(buffer).freeze();
  EXPECT_EQ(frozen.data(), grown);
  EXPECT_EQ(frozen.storage_capacity(), grown_capacity);
  // The second append began at kSize, so the slice from there to the end holds the piece once
  // more.
  Bytes second_half = frozen.slice(kSize);
  frozen.clear();
  EXPECT_EQ(contents(second_half), piece);
  // The whole range has to stay mapped, including the first half that no view covers any more,
  // because pages are released together.
  EXPECT_TRUE(yorv_test::is_mapped(grown, grown_capacity));
  second_half.clear();
  EXPECT_FALSE(yorv_test::is_mapped(grown, grown_capacity));

  // A buffer dropped unfrozen unmaps too; one moved away leaves its source
  // empty and usable.
  BytesMut dropped(kSize, GetParam());
  const std::uint8_t* dropped_data = dropped.data();
  BytesMut moved(std::move(dropped));
  EXPECT_EQ(moved.data(), dropped_data);
  EXPECT_EQ(dropped.capacity(), 0u);
  dropped.append(std::string_view("again"));
  EXPECT_EQ(dropped.size(), 5u);
  // Assigning an empty buffer makes the target let go of the pages it took over, which are the
  // ones at dropped_data.
  moved = BytesMut();
  EXPECT_FALSE(yorv_test::is_mapped(dropped_data, kSize));
}

TEST(BytesTest, PopulatedPagesAreInMemoryAndZeroedFromTheStart) {
  constexpr std::size_t kSize = 64 * 4096;
  BytesMut populated(kSize, BytesMut::Memory::populated_pages);
  // This is asked before anything is written, since a write would itself bring the pages in and
  // hide a buffer that was not populated.
  EXPECT_TRUE(yorv_test::is_resident(populated.data(), kSize));
  // Growing the size to the full capacity exposes bytes that were never written, and those must
  // read as zero.
  populated.resize(kSize);
  EXPECT_TRUE(std::all_of(populated.data(), populated.data() + kSize,
                          [](std::uint8_t byte) { return byte == 0; }));

  // Pages merely mapped come in as they are first written.
  BytesMut mapped(kSize, BytesMut::Memory::pages);
  EXPECT_TRUE(yorv_test::is_mapped(mapped.data(), kSize));
  EXPECT_FALSE(yorv_test::is_resident(mapped.data(), kSize));
}

// Runs the parameterized test once for each kind of page memory. The function names the runs Pages
// and Populated, where gtest would otherwise number them.
INSTANTIATE_TEST_SUITE_P(Memory, MappedBytesTest,
                         ::testing::Values(BytesMut::Memory::pages,
                                           BytesMut::Memory::populated_pages),
                         [](const auto& info) {
                           return info.param == BytesMut::Memory::pages ? std::string("Pages")
                                                                        : std::string("Populated");
                         });

}  // namespace
}  // namespace platform
