#pragma once
// What the kernel says of a range of this process's addresses: whether it is
// mapped at all, and whether its pages are in memory. Tests use it to see
// memory handed back to the system, which a heap keeps mapped.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace yorv_test {

// The pages covering [data, data + size): a residency byte each, or nothing
// when some page of the range is not mapped (mincore's ENOMEM).
inline bool page_residency(const void* data, std::size_t size, std::vector<unsigned char>& pages) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(data) & ~(page - 1);
  const auto end = reinterpret_cast<std::uintptr_t>(data) + std::max<std::size_t>(size, 1);
  pages.assign((end - begin + page - 1) / page, 0);
  return ::mincore(reinterpret_cast<void*>(begin), end - begin, pages.data()) == 0;
}

inline bool is_mapped(const void* data, std::size_t size) {
  std::vector<unsigned char> pages;
  return page_residency(data, size, pages);
}

// Mapped, and every page of it in memory.
inline bool is_resident(const void* data, std::size_t size) {
  std::vector<unsigned char> pages;
  return page_residency(data, size, pages) &&
         std::all_of(pages.begin(), pages.end(), [](unsigned char p) { return (p & 1) != 0; });
}

}  // namespace yorv_test
