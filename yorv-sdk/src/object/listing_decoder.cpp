#include "object/listing_decoder.h"

#include <array>
#include <iterator>
#include <tuple>
#include <utility>

#include "platform/json/stream.h"
#include "request/utf8.h"
#include "yorv_sdk/request/value_readers.h"

namespace yorv_sdk::internal {
namespace {

using Nest = platform::json::StreamHandler::Nest;

int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void* whole_record(void* record) {
  return record;
}

constexpr ListingFieldShape kCommonPrefixFields[] = {
    listing_field<&ListedCommonPrefix::prefix>("Prefix"),
    {"LastModified", ListingFieldKind::prefix_last_modified, &whole_record},
};

// The member being read in a metadata item ("Key", "Value") or in an owner
// ("ID", taken as key), or any other.
enum class MetaMember : unsigned char { other, key, value };

// One item of a "UserMeta" list, its texts decoded into the reader's
// scratch text.
struct MetaItem {
  std::size_t key_at = 0;
  std::size_t key_size = 0;
  std::size_t value_at = 0;
  std::size_t value_size = 0;
  bool usable = true;  // both texts decoded to UTF-8
};

// Fills a page of a given shape from the events of stream_strict. Each open
// JSON object or array that is read (rather than skipped) has a frame; any
// value the DOM decoder would refuse stops the reading.
class ListingReader final : public platform::json::StreamHandler {
 public:
  ListingReader(const ListingRecordShape& shape, void* page) : shape_(shape), page_(page) {}

  Nest begin_object() override {
    if (depth_ == 0) return enter_record(shape_, page_);
    Frame& frame = top();
    switch (frame.type) {
      case FrameType::record:
        if (frame.pending == nullptr) return Nest::skip;
        if (frame.pending->kind != ListingFieldKind::owner) return Nest::stop;
        return enter(Frame{.type = FrameType::owner, .target = field(frame)});
      case FrameType::list:
        return enter_record(*frame.pending->entry, frame.pending->append(frame.target));
      case FrameType::meta_list:
        item_ = MetaItem{};
        return enter(Frame{.type = FrameType::meta_item});
      case FrameType::owner:
      case FrameType::meta_item:
        return frame.member == MetaMember::other ? Nest::skip : Nest::stop;
    }
    return Nest::stop;
  }

  bool key(std::string_view name) override {
    Frame& frame = top();
    if (frame.type == FrameType::record) {
      frame.pending = find_field(frame, name);
    } else if (frame.type == FrameType::meta_item) {
      frame.member = name == "Key"     ? MetaMember::key
                     : name == "Value" ? MetaMember::value
                                       : MetaMember::other;
    } else {  // an owner: names come only in objects
      frame.member = name == "ID" ? MetaMember::key : MetaMember::other;
    }
    return true;
  }

  bool end_object() override {
    if (top().type == FrameType::meta_item) meta_items_.push_back(item_);
    --depth_;
    return true;
  }

  Nest begin_array() override {
    if (depth_ == 0) return Nest::stop;  // not a page: the DOM decoder refuses it
    Frame& frame = top();
    switch (frame.type) {
      case FrameType::record:
        if (frame.pending == nullptr) return Nest::skip;
        if (frame.pending->kind == ListingFieldKind::list) {
          void* list = field(frame);
          frame.pending->clear(list);
          return enter(Frame{.type = FrameType::list, .target = list, .pending = frame.pending});
        }
        if (frame.pending->kind == ListingFieldKind::user_meta) {
          meta_text_.clear();
          meta_items_.clear();
          return enter(Frame{.type = FrameType::meta_list, .target = field(frame)});
        }
        return Nest::stop;
      case FrameType::owner:
      case FrameType::meta_item:
        return frame.member == MetaMember::other ? Nest::skip : Nest::stop;
      case FrameType::list:
      case FrameType::meta_list:
        return Nest::stop;
    }
    return Nest::stop;
  }

  bool end_array() override {
    const Frame& frame = top();
    if (frame.type == FrameType::meta_list) fill_meta(*static_cast<HeaderMap*>(frame.target));
    --depth_;
    return true;
  }

  bool string(std::string_view text) override {
    if (depth_ == 0) return false;
    Frame& frame = top();
    switch (frame.type) {
      case FrameType::record:
        return frame.pending == nullptr || read_text(frame, text);
      case FrameType::owner:
        if (frame.member == MetaMember::key) static_cast<Owner*>(frame.target)->id.assign(text);
        return true;
      case FrameType::meta_item:
        if (frame.member == MetaMember::key) {
          if (text.starts_with(kListedMetaPrefix)) text.remove_prefix(kListedMetaPrefix.size());
          item_.key_at = meta_text_.size();
          item_.usable = append_meta_text(meta_text_, text) && item_.usable;
          item_.key_size = meta_text_.size() - item_.key_at;
        } else if (frame.member == MetaMember::value) {
          item_.value_at = meta_text_.size();
          item_.usable = append_meta_text(meta_text_, text) && item_.usable;
          item_.value_size = meta_text_.size() - item_.value_at;
        }
        return true;
      case FrameType::list:
      case FrameType::meta_list:
        return false;
    }
    return false;
  }

  bool integer(std::int64_t value) override {
    if (depth_ == 0) return false;
    Frame& frame = top();
    if (frame.type != FrameType::record) return unclaimed(frame);
    if (frame.pending == nullptr) return true;
    if (frame.pending->kind != ListingFieldKind::int64) return false;
    *static_cast<std::int64_t*>(field(frame)) = value;
    return true;
  }

  bool boolean(bool value) override {
    if (depth_ == 0) return false;
    Frame& frame = top();
    if (frame.type != FrameType::record) return unclaimed(frame);
    if (frame.pending == nullptr) return true;
    if (frame.pending->kind != ListingFieldKind::boolean) return false;
    *static_cast<bool*>(field(frame)) = value;
    return true;
  }

  // No field takes these; only skipped members may hold them.
  bool unsigned_integer(std::uint64_t) override { return skippable(); }
  bool number(double) override { return skippable(); }

  bool null() override {
    if (depth_ == 0) return false;
    Frame& frame = top();
    if (frame.type != FrameType::record) return unclaimed(frame);
    if (frame.pending == nullptr) return true;
    void* target = field(frame);
    switch (frame.pending->kind) {
      case ListingFieldKind::optional_text:
        static_cast<std::optional<std::string>*>(target)->reset();
        return true;
      case ListingFieldKind::storage_class:
        static_cast<std::optional<StorageClassType>*>(target)->reset();
        return true;
      case ListingFieldKind::date:
        static_cast<std::optional<platform::SystemTime>*>(target)->reset();
        return true;
      case ListingFieldKind::prefix_last_modified: {
        auto* prefix = static_cast<ListedCommonPrefix*>(target);
        prefix->last_modified.reset();
        prefix->last_modified_time.reset();
        return true;
      }
      case ListingFieldKind::user_meta:
        static_cast<HeaderMap*>(target)->clear();
        return true;
      default:
        return false;
    }
  }

 private:
  enum class FrameType : unsigned char { record, list, owner, meta_list, meta_item };

  struct MemberOrder;

  struct Frame {
    FrameType type = FrameType::record;
    // The record, vector, Owner or HeaderMap being filled.
    void* target = nullptr;
    // Records: the shape, and the field of the member being read (none for
    // an unknown member). Lists: the list field, for its entries.
    const ListingRecordShape* shape = nullptr;
    const ListingFieldShape* pending = nullptr;
    // Records: the order their members came in last time, and the field
    // matched last (the shape's count before the first member).
    MemberOrder* order = nullptr;
    std::size_t last = 0;
    // Owners and metadata items: the member being read.
    MetaMember member = MetaMember::other;
  };

  // Deepest reading: page, list, entry, metadata list, item.
  static constexpr std::size_t kMaxFrames = 8;
  static constexpr std::size_t kMaxShapes = 4;
  static constexpr std::size_t kMaxOrderedFields = 31;

  // The entries of a list send their members in one order, mostly not the
  // shape's: after each field, the one that followed it last time is tried
  // first, so that a name is mostly found by one comparison.
  struct MemberOrder {
    const ListingRecordShape* shape = nullptr;
    // next[i]: the field tried first after field i; next[count]: the first.
    std::array<std::uint8_t, kMaxOrderedFields + 1> next{};
  };

  Frame& top() { return frames_[depth_ - 1]; }

  Nest enter(Frame frame) {
    if (depth_ == kMaxFrames) return Nest::stop;
    frames_[depth_++] = frame;
    return Nest::enter;
  }

  Nest enter_record(const ListingRecordShape& shape, void* record) {
    return enter(Frame{.type = FrameType::record,
                       .target = record,
                       .shape = &shape,
                       .order = order_of(shape),
                       .last = shape.count});
  }

  MemberOrder* order_of(const ListingRecordShape& shape) {
    if (shape.count > kMaxOrderedFields) return nullptr;
    for (std::size_t i = 0; i < shapes_ordered_; ++i) {
      if (orders_[i].shape == &shape) return &orders_[i];
    }
    if (shapes_ordered_ == kMaxShapes) return nullptr;
    MemberOrder& order = orders_[shapes_ordered_++];
    order.shape = &shape;
    // Until seen otherwise, the shape's own order.
    for (std::size_t i = 0; i < shape.count; ++i) order.next[i] = static_cast<std::uint8_t>(i + 1);
    order.next[shape.count] = 0;
    return &order;
  }

  static void* field(const Frame& frame) { return frame.pending->field(frame.target); }

  // Member names are short: comparing in place beats a call to memcmp.
  static bool same_tail(std::string_view a, std::string_view b) {
    for (std::size_t i = 8; i < a.size(); ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }

  static bool matches(const ListingFieldShape& field, std::uint64_t head, std::string_view name) {
    return field.head == head && field.name.size() == name.size() && same_tail(field.name, name);
  }

  // The search starts at the field expected after the last one and goes
  // round the shape once.
  static const ListingFieldShape* find_field(Frame& frame, std::string_view name) {
    const std::uint64_t head = listing_name_head(name);
    const ListingFieldShape* fields = frame.shape->fields;
    const std::size_t count = frame.shape->count;
    std::size_t at = frame.order != nullptr ? frame.order->next[frame.last] : 0;
    for (std::size_t tried = 0; tried < count; ++tried) {
      if (at == count) at = 0;
      if (matches(fields[at], head, name)) {
        if (frame.order != nullptr) frame.order->next[frame.last] = static_cast<std::uint8_t>(at);
        frame.last = at;
        return &fields[at];
      }
      ++at;
    }
    return nullptr;
  }

  // A scalar in an owner or metadata item is fine only in an unknown member;
  // in a list it stands where a record belongs.
  static bool unclaimed(const Frame& frame) {
    return (frame.type == FrameType::owner || frame.type == FrameType::meta_item) &&
           frame.member == MetaMember::other;
  }

  bool skippable() {
    if (depth_ == 0) return false;
    const Frame& frame = top();
    if (frame.type == FrameType::record) return frame.pending == nullptr;
    return unclaimed(frame);
  }

  bool read_text(const Frame& frame, std::string_view text) {
    void* target = field(frame);
    switch (frame.pending->kind) {
      case ListingFieldKind::text:
        static_cast<std::string*>(target)->assign(text);
        return true;
      case ListingFieldKind::optional_text:
        static_cast<std::optional<std::string>*>(target)->emplace(text);
        return true;
      case ListingFieldKind::storage_class: {
        std::optional<StorageClassType> storage_class = storage_class_from(text);
        if (!storage_class) return false;
        *static_cast<std::optional<StorageClassType>*>(target) = storage_class;
        return true;
      }
      case ListingFieldKind::date:
        return read_date(text, *static_cast<std::optional<platform::SystemTime>*>(target));
      case ListingFieldKind::prefix_last_modified: {
        auto* prefix = static_cast<ListedCommonPrefix*>(target);
        prefix->last_modified.emplace(text);
        return read_date(text, prefix->last_modified_time);
      }
      default:
        return false;
    }
  }

  static bool read_date(std::string_view text, std::optional<platform::SystemTime>& out) {
    Result<std::optional<platform::SystemTime>> converted = parse_date_time_iso8601(text);
    if (!converted) return false;
    out = *converted;
    return true;
  }

  // The map gets room for every item, as the DOM decoder gives it; a later
  // item replaces an earlier one of the same name.
  void fill_meta(HeaderMap& meta) {
    meta.clear();
    meta.reserve(meta_items_.size());
    const std::string_view text = meta_text_;
    for (const MetaItem& item : meta_items_) {
      if (!item.usable) continue;
      const std::string_view key = text.substr(item.key_at, item.key_size);
      const std::string_view value = text.substr(item.value_at, item.value_size);
      auto [at, inserted] = meta.emplace(std::piecewise_construct, std::forward_as_tuple(key),
                                         std::forward_as_tuple(value));
      if (!inserted) at->second.assign(value);
    }
  }

  const ListingRecordShape& shape_;
  void* page_;
  std::array<Frame, kMaxFrames> frames_;
  std::size_t depth_ = 0;
  std::array<MemberOrder, kMaxShapes> orders_;
  std::size_t shapes_ordered_ = 0;
  // The decoded texts and items of the "UserMeta" list being read.
  std::string meta_text_;
  std::vector<MetaItem> meta_items_;
  MetaItem item_;
};

}  // namespace

constexpr ListingRecordShape kListedCommonPrefixShape{kCommonPrefixFields,
                                                      std::size(kCommonPrefixFields)};

bool append_meta_text(std::string& out, std::string_view text) {
  const std::size_t percent = text.find('%');
  if (percent == std::string_view::npos) {
    out.append(text);
    return true;
  }
  // Decoding never lengthens a text: write in place, then cut to size.
  const std::size_t start = out.size();
  out.resize(start + text.size());
  char* const first = out.data() + start;
  char* write = first;
  bool decoded = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_digit(text[i + 1]);
      const int low = hex_digit(text[i + 2]);
      if (high >= 0 && low >= 0) {
        *write++ = static_cast<char>(high * 16 + low);
        i += 2;
        decoded = true;
        continue;
      }
    }
    *write++ = text[i];
  }
  const std::size_t size = static_cast<std::size_t>(write - first);
  out.resize(start + size);
  return !decoded || !detail::find_utf8_problem(std::string_view(first, size));
}

bool read_listing_stream(std::string_view text, const ListingRecordShape& shape, void* page) {
  ListingReader reader(shape, page);
  return platform::json::stream_strict(text, reader).has_value();
}

}  // namespace yorv_sdk::internal
