#pragma once
// Byte buffers shared without copying.
//
// Bytes is an immutable view on reference-counted storage: copies and slices
// share the storage. BytesMut is a growable, uniquely owned buffer that
// freezes into Bytes without copying its contents.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class Bytes {
 public:
  Bytes() = default;
  // Copies the data into fresh storage.
  static Bytes copy_from(std::span<const std::uint8_t> data);
  static Bytes copy_from(std::string_view data);
  // Takes the vector's storage without copying.
  static Bytes from_vector(std::vector<std::uint8_t>&& data);
  static Bytes from_string(std::string&& data);
  // Views `data`, which `owner` keeps alive: the storage is released (or
  // given back to whoever lent it) when the last Bytes sharing it goes.
  // `storage_capacity` is the size of the storage behind `data` for memory
  // accounting; 0 counts just the data.
  static Bytes from_owner(std::shared_ptr<const void> owner, std::span<const std::uint8_t> data,
                          std::size_t storage_capacity = 0);

  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::span<const std::uint8_t> span() const noexcept { return {data_, size_}; }
  std::string_view view() const noexcept { return {reinterpret_cast<const char*>(data_), size_}; }
  const std::uint8_t& operator[](std::size_t i) const noexcept { return data_[i]; }

  // Shares the storage: [offset, offset + length), clamped to the buffer.
  Bytes slice(std::size_t offset, std::size_t length = SIZE_MAX) const;
  // Splits off and returns the first `n` bytes; this keeps the rest.
  Bytes split_to(std::size_t n);
  // Drops the first `n` bytes.
  void advance(std::size_t n);
  void clear() noexcept;

  // What keeps the storage alive (shared by every slice of it).
  const std::shared_ptr<const void>& owner() const noexcept { return owner_; }
  // Capacity of the underlying storage (for memory accounting).
  std::size_t storage_capacity() const noexcept;

 private:
  friend class BytesMut;
  std::shared_ptr<const void> owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

class BytesMut {
 public:
  // Where the memory of a buffer comes from.
  enum class Memory {
    // The allocator's heap: the usual choice.
    heap,
    // Pages mapped from the system for this buffer alone and unmapped when
    // it goes. For large buffers that live long: freed into a heap, they
    // could stay there unused (glibc keeps the free top of each thread's
    // heap up to its trim threshold, which large frees raise to 32 MiB), and
    // a program whose threads come and go would keep that much per heap.
    pages,
    // As `pages`, with every page faulted in at once (the memory reads as
    // zeros), cheaper than the first writes faulting them one by one.
    populated_pages,
  };

  BytesMut() = default;
  explicit BytesMut(std::size_t capacity, Memory memory = Memory::heap);
  BytesMut(BytesMut&& other) noexcept;
  BytesMut& operator=(BytesMut&& other) noexcept;

  std::uint8_t* data() noexcept { return buffer_.get(); }
  const std::uint8_t* data() const noexcept { return buffer_.get(); }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return size_ == 0; }
  std::span<const std::uint8_t> span() const noexcept { return {buffer_.get(), size_}; }

  void reserve(std::size_t capacity);
  void append(std::span<const std::uint8_t> data);
  void append(std::string_view data);
  // Grows or shrinks the contents; new bytes are left uninitialised (they
  // are about to be overwritten, typically by a read).
  void resize(std::size_t size);
  void clear() noexcept { size_ = 0; }

  // Hands the contents over to an immutable Bytes without copying; leaves
  // this buffer empty with no capacity.
  Bytes freeze() &&;

 private:
  // Makes room for at least `needed` bytes, at least doubling the capacity
  // so that repeated appends copy each byte a bounded number of times.
  void grow_for(std::size_t needed);

  // Frees a buffer the way it was allocated: mapped pages (their length
  // kept here) or new[] (a length of 0: value-initialised).
  struct Release {
    std::size_t mapped_length;
    void operator()(std::uint8_t* storage) const noexcept;
  };
  using Storage = std::unique_ptr<std::uint8_t[], Release>;
  static Storage allocate(std::size_t capacity, Memory memory);

  // Heap memory comes from new[] of uint8_t (default-initialised: never
  // zeroed).
  Storage buffer_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace platform
