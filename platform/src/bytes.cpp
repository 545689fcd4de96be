/*
 * Builds and slices views of bytes that share one heap-allocated owner. Data is moved or copied
 * into the owner first, and data_ and size_ are then pointed into it. Slicing and advancing change
 * only that pointer and length, so the storage lives until the last view of it lets go. BytesMut
 * gathers bytes and gives them up as such a view in freeze.
 */
#include "platform/bytes.h"

#include <algorithm>
#include <cstring>

namespace platform {


Bytes Bytes::copy_from(std::span<const std::uint8_t> data) {
  BytesMut buffer(data.size());
  buffer.append(data);
  return std::move(buffer).freeze();
}

Bytes Bytes::copy_from(std::string_view data) {
  return copy_from(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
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
  auto owner = std::make_shared<std::string>(std::move(data));
  Bytes bytes;
  // Read from the string in its final place: a short string may keep its characters inside the
  // object, so a pointer taken before the move would dangle.
  bytes.data_ = reinterpret_cast<const std::uint8_t*>(owner->data());
  bytes.size_ = owner->size();
  bytes.capacity_ = owner->capacity();
  bytes.owner_ = std::move(owner);
  return bytes;
}

Bytes Bytes::slice(std::size_t offset, std::size_t length) const {
  Bytes out = *this;
  // Clamped first, so that size_ - offset cannot wrap below zero: of 10 bytes, slice(8, 5) yields
  // 2 and slice(12, 5) none.
  offset = std::min(offset, size_);
  out.data_ = data_ + offset;
  out.size_ = std::min(length, size_ - offset);
  return out;
}

Bytes Bytes::split_to(std::size_t n) {
  n = std::min(n, size_);
  // Must come before advance, which moves the start past these bytes.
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
  capacity_ = 0;
}

std::size_t Bytes::storage_capacity() const noexcept { return capacity_; }

BytesMut::BytesMut(std::size_t capacity) { buffer_.reserve(capacity); }

void BytesMut::append(std::span<const std::uint8_t> data) {
  buffer_.insert(buffer_.end(), data.begin(), data.end());
}

void BytesMut::append(std::string_view data) {
  append(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()),
                                       data.size()));
}

Bytes BytesMut::freeze() && {
  using Storage = decltype(buffer_);
  auto owner = std::make_shared<Storage>(std::move(buffer_));
  buffer_ = Storage();
  Bytes bytes;
  bytes.data_ = owner->data();
  bytes.size_ = owner->size();
  bytes.capacity_ = owner->capacity();
  bytes.owner_ = std::move(owner);
  return bytes;
}

}  // namespace platform
