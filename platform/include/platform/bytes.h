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
#include <utility>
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

  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::span<const std::uint8_t> span() const noexcept { return {data_, size_}; }
  std::string_view view() const noexcept {
    return {reinterpret_cast<const char*>(data_), size_};
  }
  const std::uint8_t& operator[](std::size_t i) const noexcept { return data_[i]; }

  // Shares the storage: [offset, offset + length), clamped to the buffer.
  Bytes slice(std::size_t offset, std::size_t length = SIZE_MAX) const;
  // Splits off and returns the first `n` bytes; this keeps the rest.
  Bytes split_to(std::size_t n);
  // Drops the first `n` bytes.
  void advance(std::size_t n);
  void clear() noexcept;

  // Capacity of the underlying storage (for memory accounting).
  std::size_t storage_capacity() const noexcept;

 private:
  friend class BytesMut;
  std::shared_ptr<const void> owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

namespace detail {
// Allocator whose value-initialisation is default-initialisation, so that
// growing a byte buffer does not zero memory that is overwritten next.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  using std::allocator<T>::allocator;
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    std::allocator_traits<std::allocator<T>>::construct(static_cast<std::allocator<T>&>(*this), p,
                                                        std::forward<Args>(args)...);
  }
};
}  // namespace detail

class BytesMut {
 public:
  BytesMut() = default;
  explicit BytesMut(std::size_t capacity);
  BytesMut(BytesMut&&) noexcept = default;
  BytesMut& operator=(BytesMut&&) noexcept = default;

  std::uint8_t* data() noexcept { return buffer_.data(); }
  const std::uint8_t* data() const noexcept { return buffer_.data(); }
  std::size_t size() const noexcept { return buffer_.size(); }
  std::size_t capacity() const noexcept { return buffer_.capacity(); }
  bool empty() const noexcept { return buffer_.empty(); }
  std::span<const std::uint8_t> span() const noexcept { return {buffer_.data(), buffer_.size()}; }

  void reserve(std::size_t capacity) { buffer_.reserve(capacity); }
  void append(std::span<const std::uint8_t> data);
  void append(std::string_view data);
  // Grows or shrinks the contents; new bytes are left uninitialised (they
  // are about to be overwritten, typically by a read).
  void resize(std::size_t size) { buffer_.resize(size); }
  void clear() noexcept { buffer_.clear(); }

  // Hands the contents over to an immutable Bytes without copying; leaves
  // this buffer empty with no capacity.
  Bytes freeze() &&;

 private:
  std::vector<std::uint8_t, detail::DefaultInitAllocator<std::uint8_t>> buffer_;
};

}  // namespace platform
