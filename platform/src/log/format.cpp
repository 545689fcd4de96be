/*
 * Builds one text line per log record: time, level, the optional columns, then the message and its
 * name=value fields. append_line asks size_bound for the most the line can take, makes room once
 * and lets write_line fill it through Cursor, which checks no bounds. size_bound and write_line
 * must therefore change together, because a column missing from the bound could be written past
 * the end of the buffer.
 */
#include "platform/log/format.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "platform/log/time.h"

namespace platform::log {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
// Upper bound of the colour codes one line carries.
constexpr std::size_t kColorBytes = 3 * (4 + 5) + 8;
// The largest 64-bit value, 18446744073709551615, has 20 digits.
constexpr std::size_t kMaxDigits = 20;

std::string_view level_color(Level level) {
  switch (level) {
    case Level::error:
      return "\x1b[31m";
    case Level::warn:
      return "\x1b[33m";
    case Level::info:
      return "\x1b[32m";
    case Level::debug:
      return "\x1b[34m";
    case Level::trace:
      return "\x1b[35m";
    case Level::off:
      break;
  }
  return {};
}

// Control bytes of outside text (keys, server ids) would end the line and
// forge another record, or reach a terminal: they are written escaped. A tab
// breaks neither and stays.
bool needs_escape(unsigned char c) noexcept { return (c < 0x20 && c != '\t') || c == 0x7f; }

std::size_t escaped_size(std::string_view text) noexcept {
  std::size_t size = text.size();
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (!needs_escape(byte)) continue;
    // Must agree with put_escaped: a line break grows from one byte to two, other control bytes to
    // four, as in \x1b. "a", newline, "b" thus counts 4.
    size += byte == '\n' || byte == '\r' ? 1 : 3;
  }
  return size;
}

// Writes through a pointer into space reserved up front: one size check per
// line instead of one per column.
class Cursor {
 public:
  explicit Cursor(char* at) : at_(at) {}
  void put(std::string_view text) {
    std::memcpy(at_, text.data(), text.size());
    at_ += text.size();
  }
  void put(char c) { *at_++ = c; }
  void put_escaped(std::string_view text) {
    constexpr char kHex[] = "0123456789abcdef";
    std::size_t clean = 0;  // start of the bytes not yet written
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto byte = static_cast<unsigned char>(text[i]);
      if (!needs_escape(byte)) continue;
      // Copies the run of plain bytes before the escaped one in a single step. For "ab", newline,
      // "cd" this writes "ab" at i = 2, clean becomes 3, and the call after the loop writes "cd".
      put(text.substr(clean, i - clean));
      clean = i + 1;
      if (byte == '\n') {
        put("\\n");
      } else if (byte == '\r') {
        put("\\r");
      } else {
        put("\\x");
        put(kHex[byte >> 4]);
        put(kHex[byte & 0xf]);
      }
    }
    put(text.substr(clean));
  }
  void put_number(std::uint64_t value) { at_ = std::to_chars(at_, at_ + kMaxDigits, value).ptr; }
  void put_timestamp(std::int64_t unix_nanos) { at_ = write_rfc3339_micros(at_, unix_nanos); }
  char* at() const { return at_; }

 private:
  char* at_;
};

std::size_t size_bound(const Record& record, const LineFormat& format) {
  // The timestamp, a space, the level padded to five characters, and a space. A level name longer
  // than five would exceed this.
  std::size_t bound = kRfc3339MicrosLength + 1 + 5 + 1;
  // "ThreadId(" is 9 bytes and ") " is 2.
  if (format.with_thread_id) bound += 11 + kMaxDigits;
  bound += record.target.size() + 2;
  if (format.with_module_path) bound += record.module_path.size() + 2;
  // Covers the longest form, file, ':', line, ':' and a space; the form with the line alone needs
  // less.
  if (format.source != SourcePosition::none) bound += record.file.size() + 3 + kMaxDigits;
  bound += escaped_size(record.message);
  for (const Field& field : record.fields) {
    bound += field.name.size() + escaped_size(field.value) + 2;
  }
  bound += 1;
  // The codes written come to at most 25 bytes: 8 around the time, 9 around the level and 8 around
  // the target. kColorBytes is 35.
  if (format.ansi_colors) bound += kColorBytes;
  return bound;
}

void write_line(Cursor& out, const Record& record, const LineFormat& format) {
  const bool colors = format.ansi_colors;

  if (colors) out.put(kDim);
  out.put_timestamp(record.unix_nanos);
  if (colors) out.put(kReset);
  out.put(' ');

  if (colors) out.put(level_color(record.level));
  const std::string_view level = level_name(record.level);
  // Pads on the left, so a four-letter level gets one extra space and the columns after it line
  // up.
  for (std::size_t pad = level.size(); pad < 5; ++pad) out.put(' ');
  out.put(level);
  if (colors) out.put(kReset);
  out.put(' ');

  if (format.with_thread_id) {
    out.put("ThreadId(");
    out.put_number(record.thread_id);
    out.put(") ");
  }
  if (!record.target.empty()) {
    if (colors) out.put(kDim);
    out.put(record.target);
    out.put(':');
    if (colors) out.put(kReset);
    out.put(' ');
  }
  if (format.with_module_path && !record.module_path.empty()) {
    out.put(record.module_path);
    out.put(": ");
  }
  switch (format.source) {
    case SourcePosition::none:
      break;
    case SourcePosition::line:
      if (record.line != 0) {
        out.put_number(record.line);
        out.put(": ");
      }
      break;
    case SourcePosition::file_and_line:
      if (!record.file.empty()) {
        out.put(record.file);
        out.put(':');
        if (record.line != 0) {
          out.put_number(record.line);
          out.put(':');
        }
        out.put(' ');
      }
      break;
  }

  out.put_escaped(record.message);
  for (const Field& field : record.fields) {
    out.put(' ');
    out.put(field.name);
    out.put('=');
    out.put_escaped(field.value);
  }
  out.put('\n');
}

}  // namespace

bool resolve_colors(ColorMode mode) {
  switch (mode) {
    case ColorMode::never:
      return false;
    case ColorMode::always:
      return true;
    case ColorMode::unless_no_color: {
      const char* no_color = std::getenv("NO_COLOR");
      // A NO_COLOR variable that is set but empty counts as not set.
      return no_color == nullptr || *no_color == '\0';
    }
  }
  return false;
}

void append_line(std::string& out, const Record& record, const LineFormat& format) {
  const std::size_t old_size = out.size();
  // Growing the string may move its storage, so no text in the record may point into out. The
  // existing characters are kept, and the callback returns the final length counted from the start
  // of the string: with 10 old bytes, a bound of 120 and a line of 80, it returns 90 and the
  // unused 40 are dropped. The callback must not throw.
  out.resize_and_overwrite(old_size + size_bound(record, format), [&](char* data, std::size_t) {
    Cursor cursor(data + old_size);
    write_line(cursor, record, format);
    return static_cast<std::size_t>(cursor.at() - data);
  });
}

std::string format_line(const Record& record, const LineFormat& format) {
  std::string line;
  append_line(line, record, format);
  return line;
}

}  // namespace platform::log
