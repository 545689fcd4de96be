/*
 * Holds byte storage in two stages: BytesMut fills a growable buffer it alone owns, then freeze()
 * hands that storage, uncopied, to a Bytes, which is a pointer and size plus a shared owner.
 * Slicing, splitting and advancing a Bytes only move the pointer and size, so even a tiny slice
 * keeps the whole storage alive. Storage comes from new[] or from mmap, and the deleter's
 * mapped_length records which, with 0 meaning new[].
 */
#include "platform/base/bytes.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace platform {

// The buffer is sized exactly, so append() never regrows it. Empty input allocates no buffer, and
// freeze() then returns an empty Bytes.
Bytes Bytes::copy_from(std::span<const std::uint8_t> data) {
  BytesMut buffer(data.size());
  buffer.append(data);
  return std::move(buffer).freeze();
}

Bytes Bytes::copy_from(std::string_view data) {
  return copy_from(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()),
                                                 data.size()));
}

Bytes Bytes::from_vector(std::vector<std::uint8_t>&& data) {
  auto owner = std::make_shared<std::vector<std::uint8_t>>(std::move(data));
  Bytes bytes;
  bytes.data_ = owner->data();
  bytes.size_ = owner->size();
  bytes.capacity_ = owner->capacity();
  bytes.owner_ = std::move(owner);
  return bytes;
}

Bytes Bytes::from_string(std::string&& data) {
  // The string moves to its final place before its address is taken: a short string keeps its
  // characters inside the object, so a pointer taken earlier would dangle.
  auto owner = std::make_shared<std::string>(std::move(data));
  Bytes bytes;
  bytes.data_ = reinterpret_cast<const std::uint8_t*>(owner->data());
  bytes.size_ = owner->size();
  bytes.capacity_ = owner->capacity();
  bytes.owner_ = std::move(owner);
  return bytes;
}

Bytes Bytes::from_owner(std::shared_ptr<const void> owner, std::span<const std::uint8_t> data,
                        std::size_t storage_capacity) {
  Bytes bytes;
  bytes.owner_ = std::move(owner);
  bytes.data_ = data.data();
  bytes.size_ = data.size();
  // A storage_capacity of 0 means the caller gave none, so the viewed size stands in.
  bytes.capacity_ = storage_capacity != 0 ? storage_capacity : data.size();
  return bytes;
}

Bytes Bytes::slice(std::size_t offset, std::size_t length) const {
  Bytes out = *this;
  // Clamping the offset first keeps size_ - offset from wrapping. With size 10, slice(8, 5) gives
  // 2 bytes and slice(12, 5) gives none.
  offset = std::min(offset, size_);
  out.data_ = data_ + offset;
  out.size_ = std::min(length, size_ - offset);
  return out;
}

Bytes Bytes::split_to(std::size_t n) {
  n = std::min(n, size_);
  // The head must be taken before advance() moves data_ past it.
  Bytes head = slice(0, n);
  advance(n);
  return head;
}

void Bytes::advance(std::size_t n) {
  n = std::min(n, size_);
  data_ += n;
  size_ -= n;
}

void Bytes::clear() noexcept {
  owner_.reset();
  data_ = nullptr;
  size_ = 0;
  // Capacity describes the whole storage, which is why slice() and advance() leave it alone and
  // only dropping the owner resets it.
  capacity_ = 0;
}

std::size_t Bytes::storage_capacity() const noexcept {
  return capacity_;
}

BytesMut::BytesMut(std::size_t capacity, Memory memory) {
  if (memory == Memory::heap) {
    reserve(capacity);
    return;
  }
  buffer_ = allocate(capacity, memory);
  capacity_ = capacity;
}

void BytesMut::Release::operator()(std::uint8_t* storage) const noexcept {
  if (mapped_length != 0) {
    ::munmap(storage, mapped_length);
  } else {
    delete[] storage;
  }
}

BytesMut::Storage BytesMut::allocate(std::size_t capacity, Memory memory) {
  // new[] without an initialiser leaves the bytes as they are: no zeroing
  // of memory that is about to be written.
  if (memory == Memory::heap || capacity == 0) return Storage(new std::uint8_t[capacity]);
  const int flags =
      MAP_PRIVATE | MAP_ANONYMOUS | (memory == Memory::populated_pages ? MAP_POPULATE : 0);
  void* pages = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, flags, -1, 0);
  if (pages == MAP_FAILED) throw std::bad_alloc();
  return Storage(static_cast<std::uint8_t*>(pages), Release{capacity});
}

BytesMut::BytesMut(BytesMut&& other) noexcept
    : buffer_(std::move(other.buffer_)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {
  // Moving a unique_ptr copies this deleter, leaving the old mapped_length behind; without the
  // reset, a later reserve() on the emptied source would choose mapped pages.
  other.buffer_.get_deleter() = Release{};
}

BytesMut& BytesMut::operator=(BytesMut&& other) noexcept {
  if (this != &other) {
    buffer_ = std::move(other.buffer_);
    other.buffer_.get_deleter() = Release{};
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void BytesMut::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return;
  // A mapped buffer grows into mapped pages too.
  Storage grown = allocate(capacity, buffer_.get_deleter().mapped_length != 0 ? Memory::pages
                                                                              : Memory::heap);
  if (size_ != 0) std::memcpy(grown.get(), buffer_.get(), size_);
  buffer_ = std::move(grown);
  capacity_ = capacity;
}

void BytesMut::grow_for(std::size_t needed) {
  if (needed <= capacity_) return;
  // Doubling keeps repeated appends cheap: from capacity 100, needing 101 gives 200, while needing
  // 500 gives 500. The SIZE_MAX / 2 test stops the doubling from wrapping.
  reserve(std::max(needed, capacity_ <= SIZE_MAX / 2 ? 2 * capacity_ : SIZE_MAX));
}

void BytesMut::append(std::span<const std::uint8_t> data) {
  if (data.empty()) return;
  grow_for(size_ + data.size());
  std::memcpy(buffer_.get() + size_, data.data(), data.size());
  size_ += data.size();
}

void BytesMut::append(std::string_view data) {
  append(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()),
                                       data.size()));
}

// Bytes gained by growing are not initialised here, so write them before reading; shrinking keeps
// the capacity.
void BytesMut::resize(std::size_t size) {
  grow_for(size);
  size_ = size;
}

Bytes BytesMut::freeze() && {
  if (!buffer_) return Bytes();
  const std::uint8_t* data = buffer_.get();
  std::size_t size = std::exchange(size_, 0);
  std::size_t capacity = std::exchange(capacity_, 0);
  // The deleter is copied out so that the shared owner frees the storage the way it was allocated,
  // and this buffer goes back to heap mode.
  const Release release = std::exchange(buffer_.get_deleter(), Release{});
  std::shared_ptr<const void> owner(buffer_.release(), [release](const void* storage) {
    release(static_cast<std::uint8_t*>(const_cast<void*>(storage)));
  });
  return Bytes::from_owner(std::move(owner), {data, size}, capacity);
}

}  // namespace platform
