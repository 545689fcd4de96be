#pragma once
// The lines of local object-list files, one file after another.
//
// Files are opened read-only on the runtime's blocking pool, exactly at the
// paths given (nothing is expanded or interpreted), and read in blocks. A
// pipe or device is read as its input comes, until its writers are gone;
// opening one never waits for a writer, and stop ends a wait for input.
// Lines are cut at line feeds; one carriage return at the end of a line is
// dropped; after the last line feed, what is left is one more line unless
// it is empty or a lone carriage return. There is no limit on a line's
// length. A line that is not valid UTF-8 gives the error "Unable to decode
// input as UTF8"; a file that cannot be opened or read gives one error item
// with the system's text, and the lines of the next file follow.
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/async.h"

namespace yorvnativeclient_core::common {

// A line, or the display text of an error.
using LineItem = std::expected<std::string, std::string>;

class LineStream {
 public:
  virtual ~LineStream() = default;
  // The next item; nothing once every file has been read.
  virtual asio::awaitable<std::optional<LineItem>> next() = 0;
  // Ends the stream early: a wait for input under way returns, and next
  // gives nothing from then on. Callable from any thread, next running or
  // not.
  virtual void stop() noexcept {}
};

// The line stream of `files` in the order given. At most `concurrency`
// files are open at once; files are opened as they are reached, so one is
// open at a time. An empty list gives a stream that ends at once.
std::unique_ptr<LineStream> new_multi_file_iterator(std::vector<std::string> files,
                                                    std::size_t concurrency);

// Whether `text` is valid UTF-8 (no overlong forms, no surrogates, nothing
// above U+10FFFF).
bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace yorvnativeclient_core::common
